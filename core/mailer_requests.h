// The file-request server as the running mailer uses it: the request
// directories and magic names read with the configuration, and the server
// of the current session with its links into the mailer (node conditions,
// FREQ_Time, configured commands, the carrier, the status line). Main
// thread only (the session runs on it).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "freq/request_server.h"
#include "session/session_files.h"

namespace korvex {

class CoreSessionHooks;

// The lists of FREQ_DIR and FREQ_NDX, read again when their files change.
RequestLists& request_lists();
// The configuration's hook: reads the two side files (forced: whatever their times).
void reload_request_lists(bool forced);

// The request server of one session.
class SessionRequests : public RequestHooks {
 public:
  explicit SessionRequests(CoreSessionHooks& owner) : owner_(owner) {}

  // The request lists of the work directory; the files added to list.
  int serve(const SessionFacts& facts, SendList& list);
  // One request line of Janus.
  void serve_line(const SessionFacts& facts, SendList& list, std::string_view line, bool first);
  // The report after the answers went out, and the traffic they made.
  void write_report(int64_t kb);
  void add_traffic(int64_t kb);

  // --- RequestHooks
  bool carrier() override;
  bool in_request_time() override;
  int match_node_condition(std::string_view condition, const Address& a) override;
  int run_command(const std::string& command, const std::string& file) override;
  void status(std::string_view text) override;

 private:
  RequestServer& server_for(const SessionFacts& facts, SendList& list);

  CoreSessionHooks& owner_;
  std::unique_ptr<RequestServer> server_;
  SendList* list_ = nullptr;
};

}  // namespace korvex
