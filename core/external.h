// The external program runner: every program the mailer starts goes through
// run_external, which hands over the console and, when asked, the port, runs
// the command through the interpreter, waits, and takes everything back.
// Main thread only.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Prefix characters of a command text.
struct ExternalCommand {
  bool close_port = false;       // '!'
  bool keep_screen = false;      // '%'
  bool continue_answer = false;  // '+'
  bool queue_flags_trip = false; // '='
  bool announce = false;         // '?'
  std::string command_line;      // what remains after the prefixes
};

// Splits leading blanks and the prefix characters off a command text.
ExternalCommand parse_external_command(std::string_view text);

// What run_external needs from the rest of the mailer. Every hook has a
// harmless default so that tests and early start-up can use a bare one.
class ExternalEnvironment {
 public:
  virtual ~ExternalEnvironment() = default;
  virtual void end_screen_saver() {}
  virtual void close_nodelist() {}
  virtual void check_nodelist() {}
  virtual bool port_open() { return false; }
  virtual bool carrier() { return false; }
  virtual void send_offhook() {}
  virtual void send_onhook() {}
  virtual void close_port() {}
  virtual bool reopen_port() { return true; }
  virtual bool lock_port(int ms) { return false; }
  virtual void unlock_port() {}
  virtual int port_fd() { return -1; }
  virtual bool terminal_active() { return false; }
  virtual void status_line(const std::string& text) {}
  virtual void save_screen(bool clear) {}
  virtual void restore_screen() {}
  virtual void suspend_input_threads() {}
  virtual void resume_input_threads() {}
  virtual void set_title(const std::string& text) {}
  virtual void restore_title() {}
  virtual void print_console(const std::string& text) {}
  virtual void write_queue_flags() {}
  virtual void read_queue_flags() {}
  // Reloads the configuration when its file changed; false when the load failed.
  virtual bool reload_configuration() { return true; }
  virtual bool configuration_changed_in_memory() { return false; }
  virtual void reset_ring_counter() {}
  virtual void hang_up_and_init_modem() {}
  virtual void rescan_netmail() {}
  virtual void redraw_port_status() {}
  virtual void drop_typeahead() {}
  virtual int answer_connected() { return 0; }
  // Ends the process at once with the code (no shutdown steps).
  virtual void exit_now(int code);
  // Settings read by the runner.
  virtual bool busy_hang_off() { return false; }
  virtual bool keep_port_closed() { return false; }
  virtual bool port_configured() { return false; }
};

// Runs a command text (prefixes and command line). Returns the child's exit
// status (0..255), or with '+' the result of the answer operation. With
// reinit the modem is re-initialised and the netmail rescanned afterwards.
int run_external(ExternalEnvironment& env, std::string_view text, bool reinit);

// The environment installed by start-up, used by the one-argument form.
void set_external_environment(ExternalEnvironment* env);
int run_external(std::string_view text, bool reinit);

}  // namespace korvex
