// The mailer around a mail session: busy flags, sounds, the title, commands
// and the PROCESS marks, as the session layer asks for them. One instance per
// session. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "outbound/busy_flags.h"
#include "session/mail_session.h"

namespace korvex {

// The outbound directories and the busy-flag options of this task, from the
// configuration and the command line.
OutboundDirs outbound_dirs();
BusyFlagOptions busy_flag_options();

// Start-up: removes this task's own busy flags left by a run that died.
void remove_stale_busy_flags(Clock& clock);

class ModemDialogue;
class ModemLine;

// The outbound's calls into the mailer during a session.
class CoreSendListHooks : public SendListHooks {
 public:
  // The stored netmail messages come with the netmail folder; until it is
  // there no message is kept on disk and nothing is marked (with -G the
  // number is logged).
  void mark_message_sent(uint16_t number) override;
  // Node conditions of the send list (file boxes) through the node lookup.
  int match_node_condition(std::string_view condition, const Address& a) override;
};

// A node condition for the remote through the running task's node lookup
// (masks only when no queue runs yet): 0 no match, 1 match, 2 exact.
int mailer_node_condition(std::string_view condition, const Address& a);

// The remote's SET statements of the substitution list, applied as
// run-time keywords once its address is known.
void apply_node_settings(const Address& remote);

class CoreSessionHooks : public MailSessionHooks {
 public:
  explicit CoreSessionHooks(Clock& clock);
  ~CoreSessionHooks() override;

  // The dialogue and the line the session runs on (DTR, hang-up); either
  // may be null.
  void set_modem(ModemDialogue* modem) { modem_ = modem; }
  void set_line(ModemLine* line) { line_ = line; }
  // Where the operator's keys come from during the transfer (0: none).
  void set_key_source(std::function<int()> poll_key) { poll_key_ = std::move(poll_key); }

  int run_command(const std::string& command, const std::string& file) override;
  bool set_busy(const Address& a) override;
  void remove_busy(const Address& a) override;
  void sound(std::string_view event) override;
  void set_title(std::string_view text) override;
  std::vector<ProcessTrigger>* process_triggers() override;
  void session_finished(bool ok, const std::vector<Address>& addresses) override;
  void hang_up(int ms) override;
  void modem_hang_up() override;
  void remove_hold_markers(const Address& node) override;
  void create_hold_marker(const Address& node, const char* extension) override;
  int transfer_key() override { return poll_key_ ? poll_key_() : 0; }
  SendListHooks* send_list_hooks() override { return &send_list_hooks_; }
  bool node_matches(std::string_view condition, const Address& node) override {
    return mailer_node_condition(condition, node) != 0;
  }

 private:
  Clock& clock_;
  OutboundDirs dirs_;
  std::unique_ptr<BusyFlags> busy_;
  ModemDialogue* modem_ = nullptr;
  ModemLine* line_ = nullptr;
  std::function<int()> poll_key_;
  CoreSendListHooks send_list_hooks_;
};

}  // namespace korvex
