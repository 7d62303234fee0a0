// The file-request server of one session: the request lists a remote sent
// (or the request lines Janus hands over one by one) are answered from the
// request directories, request indexes and magic names within the limits
// per session, day, week and month; the files found join the session's send
// list, and the reports go back to the requester as robot netmail. An
// external request processor can take the place of all this. One per
// session, used by the session's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "freq/request_line.h"
#include "freq/request_lists.h"
#include "freq/request_traffic.h"
#include "outbound/send_list.h"

namespace korvex {

// Most request lines answered in one request phase: a longer list is cut
// there (logged), so that a hostile list cannot keep the line busy.
inline constexpr int kMaxRequestLines = 500;

// What the server knows of the session.
struct RequestSession {
  Address remote;
  std::string remote_sysop;      // to name of the reports
  std::string work_dir;          // with a trailing '/'
  int64_t speed = 0;             // connection speed, bits per second
  bool send_restricted = false;  // the remote holds what we send
  OwnAddresses own;              // our main address names the lists and signs the reports
  std::string packet_password;   // for the report packets
  bool extended_log = false;     // -G: extended diagnostics, requests read without carrier
};

// What the server asks of the mailer around it.
class RequestHooks {
 public:
  virtual ~RequestHooks() = default;
  virtual bool carrier() { return true; }
  // The current time lies in FREQ_TIME.
  virtual bool in_request_time() { return true; }
  // Node condition test: 0 no match, 1 match, 2 exact match.
  virtual int match_node_condition(std::string_view condition, const Address& a) {
    return condition.empty() ? 1 : 0;
  }
  // Runs a configured command with the macros of the requester and file
  // (an alias command, the external processor); its exit code.
  virtual int run_command(const std::string& command, const std::string& file) {
    (void)command;
    (void)file;
    return 0;
  }
  virtual void status(std::string_view text) { (void)text; }
};

class RequestServer {
 public:
  RequestServer(const Settings& settings, const RequestLists& lists, RequestSession session,
                RequestHooks& hooks, SendList& list, Clock& clock);

  // Answers every request list ("*.RQ") of the work directory. Returns 1
  // when they were processed here, 0 when there were none (or the external
  // processor's result).
  int serve_requests();
  // One request line (Janus); first for the session's first request.
  int serve_request_line(std::string_view line, bool first);
  // One upper-cased request line; -1 when the requester may not be served
  // now (reading stops).
  int answer_request_line(std::string_view line);
  // Completes FAILED.TXT and PENDED.TXT with the limit summary for kb
  // kilobytes sent and turns them into the report packets.
  int write_request_report(int64_t kb);
  // Adds the kilobytes sent for the requests to the requester's traffic.
  void add_request_traffic(int64_t kb);

  // Files that joined the send list since the server was made.
  int files_added() const { return files_added_; }
  int failures() const { return failures_; }

 private:
  enum class Checks { kPathOnly, kDirectory, kAliasPattern, kAliasList };
  enum class Verdict { kAccepted, kTooOld, kLimit };

  int external_processor();
  void start_phase();
  void open_reports();
  // Writes the two report files (each only when it has something to say).
  void close_reports(bool found, bool summary);
  void fail_access(int msg);
  void fail(std::string_view name, int msg);
  Verdict consider(const std::string& path, int64_t size, int64_t mtime, Checks checks);
  bool directory_search(const RequestLine& r, bool privileged);
  bool alias_search(const RequestLine& r);
  void path_search(const RequestLine& r);
  bool inside_request_dirs(const std::string& path);
  bool reading_allowed();
  std::string work_file(std::string_view name) const;
  int64_t today_midnight() const;
  void add_report_packet(const char* name);

  const Settings& settings_;
  const RequestLists& lists_;
  RequestSession session_;
  RequestHooks& hooks_;
  SendList& list_;
  Clock& clock_;

  // Counters of the request phase.
  int files_found_ = 0;
  int64_t bytes_found_ = 0;
  int failures_ = 0;
  int files_counted_ = 0;
  int64_t minutes_ = 0;
  int answers_ = 0;
  RequestTraffic used_;
  bool privileged_ = false;
  int64_t newer_than_ = 0;

  std::string failed_;  // texts of FAILED.TXT and PENDED.TXT being made
  std::string pended_;
  int files_added_ = 0;
  std::vector<std::string> allowed_roots_;  // request directories, links resolved
};

}  // namespace korvex
