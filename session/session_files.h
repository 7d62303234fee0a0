// The session's file handling: the TransferHost every protocol engine talks
// to (send list walk, inbound decision, write-behind receiving, received-file
// step), the session lists INBOUND.TMP / OUTBOUND.TMP, the session
// information file, the transfer limits and restore_poll. One per session,
// used from the session thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "outbound/send_list.h"
#include "platform/platform.h"
#include "protocols/transfer_host.h"
#include "session/send_list_source.h"
#include "session/session_state.h"

namespace korvex {

// What the session knows when the transfer starts.
struct SessionFacts {
  bool calling = false;            // this side placed the call
  bool manual_call = false;        // the operator's manual call
  bool from_queue = false;         // the call was picked from the call queue
  bool protected_session = false;  // the security list has a password for the remote
  Address remote_main;
  std::vector<Address> remote_akas;
  std::string remote_sysop;
  bool remote_listed = false;
  int64_t connect_speed = 0;           // bits per second
  ProtocolCode protocol = kProtocolZedZap;
  SendRestriction send_restriction = kSendFree;
  std::vector<Address> own_addresses;  // [0] is our main address
  Address presented_address;           // our address presented to this remote
  std::string work_dir;                // with a trailing '/'; see choose_work_dir
  int min_cps_in = 0;                  // of the connection (0: no minimum)
  int min_cps_out = 0;
  bool debug = false;  // the debug switch: handle and size lines
  // A received request list is ours whatever its name (binkp: the session
  // has one remote and one of us; binkd sends request lists under a random name).
  bool requests_any_name = false;
};

// The work directory: the per-task directory inside PACKETS when there is
// one, else Sys_Path.
std::string choose_work_dir(const Settings& s);

// The parts of the mailer around the session that this code calls.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // Runs one command of a PROCESS statement (macros expanded for `file`);
  // kRunStop (-2) stops the list.
  virtual int run_command(const std::string& command, const std::string& file) = 0;
  // True once the program's exit code is set (stops command runs).
  virtual bool exit_code_set() { return false; }
  // Imports the work directory's packets matching mask now.
  virtual void import_packets(const std::string& mask) { (void)mask; }
  // Drops DTR for ms milliseconds (the transfer then sees no carrier).
  virtual void hang_up(int ms) { (void)ms; }
  // Purges the line and runs the modem's hang-up with DTR down 2 seconds.
  virtual void modem_hang_up() { hang_up(2000); }
  // Hold markers of a node in the own outbound (".HAT", ".HFR", ".HXT").
  virtual void remove_hold_markers(const Address& node) { (void)node; }
  virtual void create_hold_marker(const Address& node, const char* extension) {
    (void)node;
    (void)extension;
  }
  // Events: a BREAK due for the remote; the session limit in minutes of
  // LIMITOUT (calling) or LIMITIN events (0 none); the flavour options of a
  // RESTOREOUT / RESTOREIN event holding for a node.
  virtual bool break_event_due(const Address& remote) {
    (void)remote;
    return false;
  }
  virtual int session_limit_minutes(const Address& remote, bool calling) {
    (void)remote;
    (void)calling;
    return 0;
  }
  virtual std::optional<uint32_t> restore_event(const Address& node, bool restore_out) {
    (void)node;
    (void)restore_out;
    return std::nullopt;
  }
  // Creates a poll message to "SysOp", subject "Poll", as the POLL event does.
  virtual void create_poll(const Address& node, uint16_t attributes, int mode) {
    (void)node;
    (void)attributes;
    (void)mode;
  }
  // The current manual call target, and the queue entry under the cursor.
  virtual std::optional<Address> manual_call_target() { return std::nullopt; }
  virtual std::optional<Address> queue_cursor_node() { return std::nullopt; }
  // Free bytes where dir lives (tests make a disk look full).
  virtual std::optional<uint64_t> disk_free(const std::string& dir);
  // Lines of an "@file" mask list.
  virtual std::optional<std::vector<std::string>> read_list_file(const std::string& path);
  // File requests: the request lists received into the work directory are
  // answered now, the files found joining list. Returns the files added.
  virtual int serve_requests(const SessionFacts& facts, SendList& list) {
    (void)facts;
    (void)list;
    return 0;
  }
  // One request line received by Janus (first: the session's first).
  virtual void serve_request_line(const SessionFacts& facts, SendList& list, std::string_view line,
                                  bool first) {
    (void)facts;
    (void)list;
    (void)line;
    (void)first;
  }
};

inline constexpr int kRunStop = -2;

// Session counters (reset at every transfer phase).
struct SessionCounters {
  int64_t bytes_sent = 0;
  int64_t bytes_received = 0;
  int64_t seconds_sending = 0;
  int64_t seconds_receiving = 0;
  int files_sent = 0;
  int files_received = 0;
  int64_t remote_remaining = 0;  // bytes the remote announced and has not sent
  int64_t to_send = 0;           // bytes still to send
};

class SessionFiles : public TransferHost {
 public:
  // triggers: the PROCESS trigger statements whose run marks and byte counts
  // this session sets (the main loop runs what is left marked after the
  // session); may be null.
  SessionFiles(const Settings& settings, SessionFacts facts, SessionServices& services,
               Clock& clock, std::vector<ProcessTrigger>* triggers = nullptr);

  // After the handshake: cleans the work directory, chooses the inbound,
  // takes the send list (null or HAT: nothing to send).
  void prepare_transfer(SendListSource* send_list);

  // --- TransferHost
  bool next_file_to_send(OutgoingEntry* entry) override;
  bool next_request_to_send(OutgoingEntry* entry) override;
  bool stat_outgoing(const std::string& path, int64_t* size, int64_t* mtime) override;
  std::unique_ptr<OutgoingFile> open_outgoing_file(const std::string& path,
                                                   const std::string& send_as) override;
  void file_sent(const OutgoingEntry& entry, const SendReport& report) override;
  IncomingDecision decide_incoming(std::string_view name, int64_t length, int64_t mtime) override {
    return decide_incoming_file(name, length, mtime);
  }
  std::unique_ptr<IncomingFile> open_incoming_file(const IncomingDecision& decision) override;
  void file_received(const ReceiveReport& report) override;
  bool abort_requested() override { return abort_; }
  void progress(bool sending, int64_t position, int64_t length) override;

  // Where an offered file goes: receive (path, resume offset; offset ==
  // length means it is complete already) or refuse.
  IncomingDecision decide_incoming_file(std::string_view offered, int64_t length,
                                        int64_t unix_time);
  // The received-file step: requests, packets, INBOUND.TMP, PROCESS marks
  // and the Imm runs.
  void finish_received_file(const std::string& path, int64_t length);
  // Appends path to a session list ("INBOUND.TMP": in the work directory).
  void add_to_session_list(const std::string& path, const std::string& list_name);
  // Runs the marked statements with the mode bit (kTriggerImm, kTriggerOnline)
  // and clears their marks.
  void run_marked(uint8_t mode);
  // The session information file (FLAG_Session); false when it cannot be written.
  bool write_session_info();
  void remove_session_info();
  // Minimum speed, session length and BREAK checks (at most every 10 s).
  void check_transfer_limits(bool sending, int64_t position, int64_t length);
  // After an unfinished receive: a poll when a RESTOREOUT/RESTOREIN event asks.
  void restore_poll();

  // Stops the transfer (the hang-up key).
  void request_abort() { abort_ = true; }
  // The operator's skip key: the incoming file is dropped (RxSkipManual).
  void request_skip() { skip_requested_ = true; }
  bool take_skip_request() override {
    bool r = skip_requested_;
    skip_requested_ = false;
    return r;
  }
  // Chat: characters for the remote (two ENQ ask it to open its chat), and
  // what the remote types, shown a line at a time.
  void queue_chat(std::string_view text) { chat_out_.append(text); }
  std::string take_chat_output() override {
    std::string out;
    out.swap(chat_out_);
    return out;
  }
  void chat_input(std::span<const uint8_t> bytes) override;
  const std::string& inbound() const { return inbound_; }
  const std::string& work_dir() const { return facts_.work_dir; }
  const SessionFacts& facts() const { return facts_; }
  const SessionCounters& counters() const { return counters_; }
  // The exit code the session asks for (3: disk full), 0 none.
  int pending_exit_code() const { return pending_exit_code_; }

 private:
  // Hands a send-list entry to the protocol; false when it is passed over.
  bool hand_out(SendItem e, OutgoingEntry* entry);
  struct Pending {
    std::string path;
    std::string name;
    int64_t length = 0;
    int64_t offset = 0;
    int64_t mtime = 0;
    bool resume_visible = false;
    bool replace_visible = false;
    bool work_dir = false;
    bool skip_listed = false;
    bool complete = false;       // here whole already
    std::shared_ptr<File> twin;  // the hidden file, opened and locked
  };

  IncomingDecision refuse();
  bool move_out_of_way(const std::string& dir, const std::string& existing, const std::string& name,
                       bool work_dir);
  void handle_request(const std::string& path);
  void mark_triggers(const std::string& path, const std::string& name, int64_t length);
  std::string session_list_path(const std::string& list_name) const;
  std::string session_info_path() const;

  const Settings& settings_;
  SessionFacts facts_;
  SessionServices& services_;
  Clock& clock_;
  std::vector<ProcessTrigger>* triggers_;

  std::string inbound_;
  SendListSource* send_list_ = nullptr;
  bool second_pass_ = false;
  int64_t next_ref_ = 1;
  std::map<int64_t, SendItem> handed_;  // entries given to the engine by ref
  Pending pending_;
  SessionCounters counters_;
  bool abort_ = false;
  bool skip_requested_ = false;
  std::string chat_out_;
  std::string chat_in_;   // the remote's line being typed
  int chat_enq_run_ = 0;  // ENQ bytes in a row from the remote
  int pending_exit_code_ = 0;
  int decide_retries_ = 0;        // looks again after a name taken meanwhile
  int64_t session_start_ = 0;     // seconds
  int64_t last_limit_check_ = 0;  // hundredths
  int64_t file_started_ = 0;      // seconds, current file
  int64_t file_start_pos_ = 0;
};

}  // namespace korvex
