// The modem dialogue's view of the mailer during the main loop: keys, the
// screen, sounds and commands through LoopServices. The session hooks stay
// empty until the session layer is joined to the loop: the handshake logs
// that no session can run and waits for the caller to go. Main thread only.
#pragma once

#include "common/clock.h"
#include "serial/modem_host.h"
#include "serial/port_vector.h"

namespace korvex {

class LoopServices;
class MainLoop;

// Longest time the stand-in handshake keeps a connection up.
inline constexpr int kHandshakeStandInSeconds = 10;

class LoopModemHost : public ModemHost {
 public:
  LoopModemHost(LoopServices& services, Clock& clock, PortVector& port)
      : services_(services), clock_(clock), port_(port) {}
  // The loop whose immediate call a dial may end.
  void set_loop(MainLoop* loop) { loop_ = loop; }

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
  void run_command(std::string_view command) override;
  int handshake(CallRole role) override;

 private:
  LoopServices& services_;
  Clock& clock_;
  PortVector& port_;
  MainLoop* loop_ = nullptr;
};

}  // namespace korvex
