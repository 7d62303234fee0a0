// The main loop: the wait between call attempts (cycle head, wait, answer,
// call and post-session work), the modem supervision and the key table.
// Everything outside the loop reaches it through LoopServices, the modem
// dialogue and the port vector, and time comes from a Clock, so tests drive
// it with fakes. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "common/settings.h"
#include "core/key_table.h"
#include "screen/key_codes.h"
#include "serial/modem_dialogue.h"
#include "serial/modem_host.h"
#include "serial/modem_line.h"
#include "serial/modem_settings.h"

namespace korvex {

class SerialPort;

// Results of the event engine run.
inline constexpr int kEventsExit = 9;

// The rest of the mailer as the loop sees it. Each hook not yet served by
// its subsystem has a harmless default: nothing to do, nothing queued.
class LoopServices {
 public:
  virtual ~LoopServices() = default;

  // Exit code (program-wide).
  virtual int exit_code() = 0;
  virtual void set_exit_code(int code) = 0;

  // Keyboard: keys typed and stuffed (SIGTERM arrives as Alt-X when headless).
  virtual bool key_waiting() { return false; }
  virtual KeyCode take_key() { return kKeyNone; }
  virtual void drop_type_ahead() {}
  // The screen's own keys (hide key, log view); true when used up there.
  virtual bool screen_key(KeyCode key) { return false; }
  virtual bool screen_hidden() { return false; }
  // True with no terminal: no typed keys to answer quickly, so an idle pass
  // may wait longer (a stuffed key or SIGTERM is taken at the next pass).
  virtual bool headless() { return false; }

  // Screen.
  virtual void show_status(std::string_view text) {}
  virtual void set_title(std::string_view text) {}
  virtual void set_countdown(std::string_view text) {}
  virtual void redraw_queue() {}
  virtual void end_screen_saver() {}
  virtual bool screen_saver_running() { return false; }
  virtual void advance_screen_saver() {}
  virtual void toggle_port_status() {}
  // Asks for one value; empty when cancelled or headless.
  virtual std::string prompt(std::string_view title, std::string_view label) { return {}; }
  // Asks for several values in one pop-up; false when cancelled (Esc at any
  // of them) or headless.
  virtual bool prompt_fields(std::string_view title, const std::vector<std::string>& labels,
                             std::vector<std::string>* values) {
    return false;
  }
  // A scrolling text window (the key table of F1).
  virtual void show_text(std::string_view title, const std::vector<std::string>& lines) {}
  // Ctrl-Enter: the node information of the queue cursor entry; the lookup
  // keys: of a typed address.
  virtual void show_node_info(bool ask_address) {}
  // Enter: K-QUEUE.EXE of the system directory, when there is one.
  virtual void run_queue_editor() {}
  // Alt-F1: the Key definitions written to USERKEYS.TMP and shown.
  virtual void show_user_keys() {}
  virtual void sound(uint16_t code) {}
  // The last keyboard activity (seconds), for the screen saver.
  virtual int64_t activity_time() { return 0; }

  // The port beside the dialogue: one open attempt, and closing.
  virtual bool open_port() { return true; }
  virtual void close_port() {}

  // Busy flags, semaphores and the queue (run until they return 0).
  virtual int semaphore_pass() { return 0; }
  virtual void rescan_marked_nodes() {}
  // Events: 0 nothing done, kEventsExit exit, other values something done.
  virtual int run_events() { return 0; }
  // Alt-Backspace: the events map to the log, and saved.
  virtual void log_events_map() {}
  // The nodelist-changed report (cleared by taking it).
  virtual bool take_nodelist_changed() { return false; }

  // Outbound and queue.
  virtual void scan_outbound() {}        // slave tasks
  virtual void refresh_outbound() {}     // before answering
  virtual void rescan_outbound() {}      // Alt-Y: everything
  // True once a call queue is kept; until then PROCESS Empty_queue has no
  // queue to watch and never runs.
  virtual bool queue_kept() { return false; }
  virtual bool queue_empty() { return true; }
  virtual int callable_entries() { return 0; }
  virtual void sort_queue_when_marked() {}
  // The next node to call with its dialling data; false when none.
  virtual bool next_call(DialRequest* request) { return false; }
  virtual void remember_queue_cursor() {}
  virtual void restore_queue_cursor() {}
  virtual void remove_finished_entries() {}
  // The attempt at the node next_call gave is over (its call flag goes).
  virtual void done_calling() {}
  // The queue keys: a flag of the cursor entry toggled, a flag set or
  // cleared for a typed address, the cursor moved, the cursor entry's
  // outbound removed or its flavour changed ('N', 'C' or 'H').
  virtual void toggle_queue_flag(int flag) {}
  virtual void set_queue_flag(std::string_view address, int flag, bool set) {}
  virtual void move_queue_cursor(KeyCode key) {}
  virtual void remove_cursor_outbound() {}
  virtual void change_cursor_flavour(char flavour) {}
  // An immediate call to a typed address, or to "#number"; false when the
  // queue cannot take it. The loop tells when the call is over.
  virtual bool request_immediate_call(std::string_view target, bool next_line) { return false; }
  virtual void immediate_call_ended() {}

  // Netmail.
  virtual void scan_netmail() {}
  virtual void import_netmail() {}       // after a session
  virtual void pack_netmail() {}

  // Commands.
  virtual int run_command_list(const CommandList& list, bool interactive) { return 0; }
  virtual void run_command(std::string_view command) {}
  virtual void clear_run_marks() {}
  // PROCESS Session and the lists whose trigger was marked in the session.
  virtual void run_session_lists() {}

  // Configuration: reloads the file when it changed; -1 the load failed,
  // 0 nothing changed, 1 reloaded.
  virtual int reload_configuration() { return 0; }
  virtual void forget_configuration_time() {}
  virtual bool configuration_changed_in_memory() { return false; }
  // Applies a configuration line typed at the keyboard.
  virtual bool apply_keyword(std::string_view keyword, std::string_view value) { return false; }

  // The dialogue's settings from the configuration (with the command line's
  // modem options).
  virtual ModemSettings modem_settings(const Settings& settings);

  // A pseudo-random number (the spread of the wait).
  virtual int random();

  // The system directory (K-QUEUE.EXE lives there).
  virtual std::string system_directory() { return {}; }
  virtual int run_external(std::string_view command) { return 0; }
  virtual int task_number() { return 1; }
};

// State the loop owns beside the dialogue's ring count and reply times.
struct LoopState {
  int immediate_call = 0;        // non-zero during an immediate call (9999: typed number)
  int64_t immediate_expiry = 0;  // seconds; 0 none
  bool asleep = false;           // held asleep by the sleep semaphore
  int64_t wait_start = 0;        // T0, seconds
  int wait = 0;                  // W, seconds
  int64_t last_reload_check = 0; // hundredths
};

// The wait between call attempts: base, spread by d = S - (random mod 2S)
// when that leaves it positive, divided by the callable entries in dynamic
// mode (at least 1 second).
[[nodiscard]] int compute_wait(int base, int spread, bool dynamic, int callable, int random);

// True when the time lies inside one of the windows.
[[nodiscard]] bool inside_windows(const TimeWindows& windows, int64_t now_seconds);

class MainLoop {
 public:
  MainLoop(Settings& settings, Clock& clock, LoopServices& services, LoopState& state,
           ModemDialogue& modem, ModemLine& line, PortVector& port);

  // Start-up's last modem step: initialise and read the modem's answer.
  void start();
  // Runs until the exit code is set or the events say exit.
  void run();

  // Handles one key as the wait does; the place to continue (tests).
  enum class Place { kHead, kWait, kWaitKeys, kAnswer, kAnswerNow, kCall, kReturn };
  Place handle_key(KeyCode key);

  // Starts or ends an immediate call (the queue and netmail commands).
  void start_immediate_call(int value, int64_t expiry_seconds);
  void end_immediate_call();

 private:
  Place cycle_head();
  Place wait_pass();
  Place wait_keys_and_events();
  Place answer(bool now);
  Place answer_tail();
  Place call();
  bool post_session();  // false: return from the loop
  Place supervise_modem();
  void idle_on_line(int ms);
  bool modem_failure();  // true: the loop ends (kExitNoModem)
  Place handle_keys_waiting();
  void maybe_reload();
  void reload_modem_settings();
  bool run_semaphores_and_events(bool with_events);  // false: return
  void reload_configuration();
  bool in_answer();
  bool rings();
  bool exit_set();
  int64_t now() { return clock_.now_seconds(); }
  // The local wall clock of the windows a sysop configures (ANSWER, Call_Time).
  int64_t local_now();
  // A key whose function this version lacks: said on the status line (kept
  // there) and in the log.
  void not_available(KeyAction action);
  void apply_keyword_from_keyboard();
  void show_waiting();

  Settings& settings_;
  Clock& clock_;
  LoopServices& services_;
  LoopState& state_;
  ModemDialogue& modem_;
  ModemLine& line_;
  PortVector& port_;
  bool events_exit_ = false;
};

// The program's main loop over the installed port (null when no port is
// configured): the modem's start-up initialisation, then the loop.
void main_loop(SerialPort* port);

// The modem dialogue of the running loop (the external program runner resets
// its ring count and hangs it up); null outside main_loop.
ModemDialogue* running_modem();

}  // namespace korvex
