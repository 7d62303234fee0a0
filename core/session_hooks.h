// The mailer around a mail session: busy flags, sounds, the title, commands,
// the PROCESS marks, the operator's keys, ExternMail programs, the refusals
// the queue counts and our waiting traffic, as the session layer asks for
// them. One instance per session. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/port_vector.h"
#include "outbound/busy_flags.h"
#include "serial/modem_line.h"
#include "session/mail_session.h"

namespace korvex {

class LoopServices;
class ModemDialogue;
class ModemLine;
class SessionRequests;

// Start-up: removes this task's own busy flags left by a run that died.
void remove_stale_busy_flags(Clock& clock);

// The outbound directories and the busy-flag options of the configuration.
[[nodiscard]] OutboundDirs configured_outbound_dirs();
[[nodiscard]] BusyFlagOptions configured_busy_flag_options();

// "*A" (the address), "*N" (the number), "*T" (the task), "*B" (the
// connection speed) and "*I" (our process id) in a configured command; other
// "*" pairs stay as written. Addresses are numbers only, so nothing a remote
// sends can change the command beyond them.
[[nodiscard]] std::string expand_session_macros(std::string_view text, const Address* address,
                                                int number, unsigned long speed);

// Where the session's hooks reach the running mailer. Any pointer may be
// null (tests, a bare session): that part is then absent.
struct SessionSurroundings {
  LoopServices* services = nullptr;  // keys
  PortVector* port = nullptr;        // Alt-H purges the output
  ModemLine* line = nullptr;         // DTR, hang-up
  ModemDialogue* modem = nullptr;    // the modem's own hang-up
  unsigned long speed = 0;           // the connection's speed
};

// The outbound's calls into the mailer during a session.
class CoreSendListHooks : public SendListHooks {
 public:
  // Marks the stored netmail message Sent through the task's packer (with
  // -G the number is logged too).
  void mark_message_sent(uint16_t number) override;
  // The schedule: MAILONLY and the other condition events, DELAYFILES.
  bool event_holds(const Address& a, EventTest kind) override;
  bool file_delayed(std::string_view name, const Address& a) override;
  // Node conditions of the send list (file boxes) through the node lookup.
  int match_node_condition(std::string_view condition, const Address& a) override;
  // The request report and traffic, through the session's request server.
  void write_request_report(int64_t kb) override;
  void add_request_traffic(int64_t kb) override;

  SessionRequests* requests = nullptr;  // the session's request server, once made
};

// A node condition for the remote through the running task's node lookup
// (masks only when no queue runs yet): 0 no match, 1 match, 2 exact.
int mailer_node_condition(std::string_view condition, const Address& a);

// The remote's SET statements of the substitution list, applied as
// run-time keywords once its address is known.
void apply_node_settings(const Address& remote);

class CoreSessionHooks : public MailSessionHooks {
 public:
  explicit CoreSessionHooks(Clock& clock, SessionSurroundings around = {});
  ~CoreSessionHooks() override;

  // Where the operator's keys come from during the transfer (0: none).
  void set_key_source(std::function<int()> poll_key) { poll_key_ = std::move(poll_key); }

  int run_command(const std::string& command, const std::string& file) override;
  bool set_busy(const Address& a) override;
  void remove_busy(const Address& a) override;
  void sound(std::string_view event) override;
  void set_title(std::string_view text) override;
  // The handshake's and the transfer's own texts on the status line.
  void show_status(std::string_view text) override;
  std::vector<ProcessTrigger>* process_triggers() override;
  void session_finished(bool ok, const std::vector<Address>& addresses) override;
  void hang_up(int ms) override;
  void modem_hang_up() override;
  void remove_hold_markers(const Address& node) override;
  void create_hold_marker(const Address& node, const char* extension) override;
  int transfer_key() override { return poll_key_ ? poll_key_() : 0; }
  SendListHooks* send_list_hooks() override { return &send_list_hooks_; }
  bool node_matches(const OwnAddresses&, std::string_view condition, const Address& node) override {
    return mailer_node_condition(condition, node) != 0;
  }

  bool operator_key() override;
  int run_extern_mailer(int index, const ExternMailEntry& entry, const Address& remote) override;
  void run_handshake_timeout(bool error_corrected) override;
  void drop_dtr(int ms) override;
  void record_refusal(const Address& a, SessionRefusal refusal) override;
  WaitingTraffic waiting_traffic(const std::vector<Address>& addresses) override;
  bool set_clock(int64_t seconds) override;
  bool is_listed(const Address& a) override;
  std::vector<Address> shared_addresses(const Address& remote) override;
  // The schedule's BREAK, LIMITIN / LIMITOUT, RESTOREIN / RESTOREOUT events.
  bool break_event_due(const Address& remote) override;
  int session_limit_minutes(const Address& remote, bool calling) override;
  std::optional<uint32_t> restore_event(const Address& node, bool restore_out) override;
  void create_poll(const Address& node, uint16_t attributes, int mode) override;
  // File requests through the session's request server.
  int serve_requests(const SessionFacts& facts, SendList& list) override;
  void serve_request_line(const SessionFacts& facts, SendList& list, std::string_view line,
                          bool first) override;

  // The line still has its carrier (true with no port to ask).
  bool carrier_present();
  // A received packet (or an FTS-0001 session's mail) imported at once.
  void import_packets(const std::string& mask) override;

  // The operator hung up with Alt-H during this session.
  bool hung_up_by_operator() const { return hung_up_; }

 private:
  Clock& clock_;
  SessionSurroundings around_;
  OutboundDirs dirs_;
  std::unique_ptr<BusyFlags> busy_;
  std::function<int()> poll_key_;
  CoreSendListHooks send_list_hooks_;
  std::unique_ptr<SessionRequests> requests_;
  bool hung_up_ = false;
};

}  // namespace korvex
