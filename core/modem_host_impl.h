// The modem dialogue's view of the mailer during the main loop: keys, the
// screen, sounds and commands through LoopServices, and the mail session
// that runs on each connection. Main thread only.
#pragma once

#include <memory>

#include "common/clock.h"
#include "common/port_vector.h"
#include "outbound/busy_flags.h"
#include "serial/modem_host.h"
#include "serial/modem_line.h"

namespace korvex {

class LoopServices;
class MainLoop;
class ModemDialogue;
class MailSession;
class CoreSessionHooks;
class MailerScripts;

// Longest time the stand-in handshake keeps a connection up.
inline constexpr int kHandshakeStandInSeconds = 10;

class LoopModemHost : public ModemHost {
 public:
  LoopModemHost(LoopServices& services, Clock& clock, PortVector& port);
  ~LoopModemHost() override;
  // The loop whose immediate call a dial may end.
  void set_loop(MainLoop* loop) { loop_ = loop; }
  // The dialogue whose connection the session runs on.
  void set_modem(ModemDialogue* modem) { modem_ = modem; }
  // The line whose DTR the operator's Alt-H drops.
  void set_line(ModemLine* line) { line_ = line; }

  bool key_waiting() override;
  int poll_key() override;
  void drop_type_ahead() override;
  bool exit_requested() override;
  void end_immediate_call() override;
  void show_status(std::string_view text) override;
  void set_title(std::string_view text) override;
  void end_screen_saver() override;
  void sound(std::string_view event) override;
  void run_modem_action(const ExternResponse& entry) override;
  int bbs_handoff() override;
  void run_command(std::string_view command) override;
  int handshake(SessionRole role) override;
  bool transfer(SessionRole role) override;
  int64_t waiting_traffic(std::string_view condition) override;
  void remove_stale_busy_flags() override;
  bool mark_node_busy(const Address& node) override;
  void release_node_busy(const Address& node) override;
  void begin_session(SessionRole role) override;
  void count_attempt(const Address& node, bool immediate) override;
  void count_handshake_failure(const Address& node) override;
  void count_session_abort(const Address& node) override;
  void call_succeeded(const Address& node) override;
  // The answer script, or the dialled node's call script (Call_Script, as
  // the node's own statements leave it); false when none was loaded.
  bool run_script(SessionRole role) override;

 private:
  LoopServices& services_;
  Clock& clock_;
  PortVector& port_;
  MainLoop* loop_ = nullptr;
  ModemDialogue* modem_ = nullptr;
  ModemLine* line_ = nullptr;
  Address called_;  // the node being dialled
  // The called node's own settings were applied (before its call script).
  bool node_settings_applied_ = false;
  std::unique_ptr<MailerScripts> scripts_;
  // The call flag of the node being dialled, held until the attempt ends.
  std::unique_ptr<BusyFlags> call_flag_;
  // The session from its handshake to the end of its transfer.
  std::unique_ptr<CoreSessionHooks> session_hooks_;
  std::unique_ptr<MailSession> session_;
};

}  // namespace korvex
