/*
 * Runs one command text from start to finish: the prefixes are parsed, the port is closed or
 * locked, the console is handed over, the child is waited for, and then things are taken back in a
 * fixed order. The rest of the mailer is reached through an ExternalEnvironment, either passed in
 * or the one kept in g_environment. A failed configuration reload or port reopening ends the run
 * early through exit_now.
 */
#include "core/external.h"

#include <cstdio>
#include <cstdlib>

#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "platform/platform.h"

namespace korvex {
namespace {

ExternalEnvironment g_default_environment;
// Not owned: an installed environment must outlive its use here. It is never null, since a null
// installation falls back to the default object.
ExternalEnvironment* g_environment = &g_default_environment;

// The interpreter as the child will see it: COMSPEC, else the POSIX shell.
std::string interpreter() { return get_env("COMSPEC").value_or("/bin/sh"); }

}  // namespace

// std::exit does not unwind the stack, so the locals of run_external are not destroyed. An
// override may return, which is why run_external has a return after each call.
void ExternalEnvironment::exit_now(int code) { std::exit(code); }

ExternalCommand parse_external_command(std::string_view text) {
  ExternalCommand cmd;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  // Prefixes may come in any order and may repeat; ':' is dropped without setting a flag. The
  // first other character, a blank included, starts the command line: "!%:dir" gives close_port,
  // keep_screen and "dir", but "! %dir" gives close_port and " %dir".
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '!') cmd.close_port = true;
    else if (c == '%') cmd.keep_screen = true;
    else if (c == '+') cmd.continue_answer = true;
    else if (c == '=') cmd.queue_flags_trip = true;
    else if (c == '?') cmd.announce = true;
    else if (c == ':') continue;
    else break;
  }
  cmd.command_line = std::string(text.substr(i));
  return cmd;
}

void set_external_environment(ExternalEnvironment* env) {
  g_environment = env != nullptr ? env : &g_default_environment;
}

int run_external(std::string_view text, bool reinit) {
  return run_external(*g_environment, text, reinit);
}

int run_external(ExternalEnvironment& env, std::string_view text, bool reinit) {
  env.end_screen_saver();
  size_t start = text.find_first_not_of(' ');
  // A blank text counts as success. A text of prefixes alone, such as "!", goes on with an empty
  // command line.
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);

  env.close_nodelist();
  ExternalCommand cmd = parse_external_command(text);

  // Taken before close_port, because the reopening decision below needs the state from before the
  // child ran.
  bool was_open = env.port_open();
  if (was_open && !env.carrier() && env.busy_hang_off()) env.send_offhook();
  bool locked = false;
  if (cmd.close_port) {
    env.close_port();
  } else {
    locked = env.lock_port(200);
  }
  std::string cwd = current_dir();

  log_line(kDefaultLogColour, "%s %s%s", message(kMsgRunning), "", cmd.command_line.c_str());
  flush_log();
  bool terminal = env.terminal_active();
  if (!terminal) {
    char status[128];
    snprintf(status, sizeof status, "! %s%-57.57s", "", cmd.command_line.c_str());
    env.status_line(status);
  }
  char title[64];
  snprintf(title, sizeof title, "%-.55s", cmd.command_line.c_str());
  env.set_title(title);
  env.save_screen(!cmd.keep_screen);
  if (cmd.queue_flags_trip) env.write_queue_flags();

  env.suspend_input_threads();
  // Said on the terminal the child gets (the main screen is gone now); the
  // operator's shell starts on a cleared screen.
  const bool shell = iequals(cmd.command_line, interpreter());
  if (cmd.announce || shell) {
    const char* clear = shell && stdout_is_tty() ? "\033[H\033[2J" : "";
    env.print_console(std::string(clear) + "\n\n" + message(kMsgTypeExitToReturn) + "\n");
  }
  sleep_ms(150);
  RunOptions options;
  // The child inherits the environment, the user's TZ included, unchanged.
  options.inherit_fd = cmd.close_port ? -1 : env.port_fd();
  int status = run_command(cmd.command_line, options);
  env.resume_input_threads();

  change_dir(cwd);
  if (locked) env.unlock_port();
  env.restore_title();

  if (!terminal && !env.configuration_changed_in_memory()) {
    if (!env.reload_configuration()) {
      env.close_port();
      env.print_console(std::string(message(kMsgExitErrorlevel)) + " 2.\n");
      env.exit_now(kExitNoResources);
      return 2;
    }
  }
  // Only a configured port is reopened: a "!" command in a mailer without a
  // port has nothing to give back.
  if (cmd.close_port && env.port_configured() && (was_open || !env.keep_port_closed())) {
    // Reached when the port was open before, or when keep_port_closed() does not ask for a closed
    // one to stay so.
    if (!env.reopen_port()) {
      env.print_console(std::string(message(kMsgCannotReopenPort)) + "\n");
      env.print_console(std::string(message(kMsgExitErrorlevel)) + " 7.\n");
      env.exit_now(kExitPortFailure);
      return 7;
    }
  }
  env.restore_screen();
  // An interpreter that could not be started counts as status 255.
  int code = status == kRunNotStarted ? 255 : (status & 0xFF);
  // By now code is within 0..255: a status of 256 has become 0, and 255 may also be the child's
  // own result.
  log_line(kDefaultLogColour, "%s %d", message(kMsgExternalErrorlevel), code);
  if (!terminal) {
    char text_status[32];
    snprintf(text_status, sizeof text_status, "ErrLvl %d", code);
    env.status_line(text_status);
  }
  env.check_nodelist();
  env.reset_ring_counter();
  // Tested afresh rather than remembered from send_offhook, and placed after the reopening so that
  // a port closed by '!' can be used again.
  if (env.port_open() && !env.carrier() && !terminal && env.busy_hang_off()) env.send_onhook();
  if (reinit && !terminal && env.port_configured() &&
      (env.port_open() || !env.keep_port_closed())) {
    env.hang_up_and_init_modem();
    env.rescan_netmail();
  }
  env.redraw_port_status();
  if (cmd.queue_flags_trip) env.read_queue_flags();
  env.drop_typeahead();
  flush_log();
  // With '+' the child's status is only logged and shown; the caller gets the answer's result
  // instead.
  if (cmd.continue_answer) return env.answer_connected();
  return code;
}

}  // namespace korvex
