// What the modem dialogue asks of the rest of the mailer: keys, the screen,
// sounds, busy flags, the queue's counters, scripts and the session itself.
// The main loop implements it; every hook has a harmless default so that
// tests override only what they watch. Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/session_types.h"
#include "common/settings.h"

namespace korvex {

// PC key codes the dialogue reacts to (low byte: ASCII).
enum ModemKey : int {
  kModemKeyEsc = 0x1B,
  kModemKeySpace = 0x20,
  kModemKeyPlus = '+',
  kModemKeyMinus = '-',
  kModemKeyAltQ = 0x1000,
  kModemKeyAltX = 0x2D00,
  kModemKeyShiftTab = 0x0F00,
  kModemKeyCtrlTab = 0x9400,
};

// The selected dialling line of the node to call (from the node record).
struct DialRequest {
  Address address;            // kBareNumber for a bare phone number
  std::string phone;          // translated phone number of the selected line
  std::string own_prefix;     // the line's own dial command, empty for none
  uint32_t modem_flags = 0;   // capability flags of the selected line
  uint32_t line0_flags = 0;   // line flags of line 0 (0x08: PREPARE)
  uint32_t line_flags = 0;    // line flags of the selected line (0x20: YooHoo only)
  std::string prepare;        // prepare text
  int line_number = 0;        // selected line
  int line_count = 1;         // lines in use
  int wait_time_s = 0;        // the node's own dial time, 0 for TIME_DIAL
  bool immediate = false;     // an immediate call
};

inline constexpr uint32_t kLinePrepare = 0x08;

class ModemHost {
 public:
  virtual ~ModemHost() = default;

  // Keyboard and exit code.
  virtual bool key_waiting() { return false; }
  virtual int poll_key() { return 0; }  // 0 when none
  virtual void drop_type_ahead() {}
  virtual bool exit_requested() { return false; }
  virtual void end_immediate_call() {}

  // Screen, title, sounds, monitor pipe.
  virtual void show_status(std::string_view text) {}
  virtual void set_title(std::string_view text) {}
  virtual void end_screen_saver() {}
  virtual void redraw_status_area() {}
  virtual void sound(std::string_view event) {}  // "Connect", "Ring", "human", ...
  virtual void monitor(std::string_view line) {}

  // A due user response (Extern entry) runs its action.
  virtual void run_modem_action(const ExternResponse& entry) {}
  // Bytes waiting in the queue for a node condition (FreePoll).
  virtual int64_t waiting_traffic(std::string_view condition) { return 0; }
  // A command (the node's prepare text).
  virtual void run_command(std::string_view command) {}

  // Busy flags of this task and of the node called. mark_node_busy is false
  // when another task is calling or serving the node: it is not dialled.
  virtual void remove_stale_busy_flags() {}
  virtual bool mark_node_busy(const Address& node) { return true; }
  virtual void release_node_busy(const Address& node) {}

  // Queue counters.
  virtual void count_attempt(const Address& node, bool immediate) {}
  virtual void count_handshake_failure(const Address& node) {}
  virtual void count_session_abort(const Address& node) {}
  virtual void call_succeeded(const Address& node) {}
  virtual void mark_connected(const Address& node) {}

  // The session: the dial or answer script (false when none could be
  // loaded), session preparation (busy flags, temporary files), the
  // handshake and the transfer phase (true on success). The transfer hook
  // writes the summary, prepares the transfer, runs the protocol and cleans
  // up the busy flags, queue flags and outbound scan.
  virtual bool run_script(SessionRole role) { return false; }
  virtual void begin_session(SessionRole role) {}
  virtual int handshake(SessionRole role) { return SESSION_FAILED; }
  virtual bool transfer(SessionRole role) { return false; }
  // Answering handed to the BBS; returns the outcome.
  virtual int bbs_handoff() { return SESSION_FAILED; }
  // A fax call: subsystem 10 takes the line.
  virtual void fax_answer() {}
};

}  // namespace korvex
