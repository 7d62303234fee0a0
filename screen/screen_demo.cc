// screen_demo: the main screen with a few log lines and a queue, driven by the
// keyboard. Alt-X ends with errorlevel 10, Alt-K hides and shows the screen,
// Alt-M switches the log view, Alt-P asks for an address, Shift-B keeps the
// program busy for a while (keys pile up meanwhile), other keys are logged by
// name. Used by the terminal tests of the screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "platform/platform.h"
#include "screen/console.h"
#include "screen/key_names.h"

namespace {

// SIGHUP (or a second SIGTERM) ends the process at once: put the terminal
// back first.
void on_close() { korvex::screen_restore_for_signal(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvex;
  bool fail_start = false;
  ScreenOptions options;
  options.title = " Korvex 2604.NT demo ";
  const char* pid_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--conagent") == 0) options.update_thread = true;
    else if (strcmp(argv[i], "--hidden") == 0) options.start_hidden = true;
    else if (strcmp(argv[i], "--no-port-status") == 0) options.port_status = false;
    else if (strcmp(argv[i], "--fail-start") == 0) fail_start = true;
    else if (strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc) pid_file = argv[++i];
  }
  if (pid_file != nullptr) {
    if (FILE* f = fopen(pid_file, "w")) {
      fprintf(f, "%d\n", process_id());
      fclose(f);
    }
  }
  // The mailer's signal plan: the first SIGTERM is the operator's Alt-X.
  install_signal_handlers(nullptr, on_close);

  ScreenStart start = init_screen(options);
  if (start == ScreenStart::kHeadless) {
    printf("screen_demo: no terminal, nothing to show\n");
    return 0;
  }
  if (start == ScreenStart::kFailed) {
    printf("Error: Unable to initialize video system.\n");
    return 1;
  }
  if (fail_start) {
    // A start-up failure after the screen came up: the process ends through
    // exit() without the shutdown steps.
    printf("screen_demo: failing on purpose\n");
    exit(1);
  }

  set_console_title("Korvex demo");
  show_status("Waiting for a call or event");
  PortStatus port;
  port.port = 1;
  port.speed = 38400;
  port.bits = kPortDtr | kPortCarrierSeen;
  set_port_status(port);
  set_queue_view({"2:5020/1042\tnormal    12k mail", "2:5020/9999\tcrash      3k files",
                  "2:463/68\thold       1k mail", "1:275/100.7\timmediate  poll"},
                 0);
  screen_log_line(0x0F, "Korvex screen demo started");
  screen_log_line(kDefaultLogColour, "Scanning outbound");
  // Cyrillic text in code page 866: "Привет, мир".
  screen_log_line(0x0A, "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0");
  screen_log_line(0x0C, "Modem did not answer, retrying");

  int exit_code = 0;
  int64_t next_call = system_clock().now_seconds() + 60;
  while (exit_code == 0) {
    if (terminate_requested()) {
      exit_code = kExitOperator;
      break;
    }
    int64_t left = next_call - system_clock().now_seconds();
    if (left < 0) {
      next_call = system_clock().now_seconds() + 60;
      left = 60;
    }
    char countdown[32];
    snprintf(countdown, sizeof countdown, " %02d:%02d  ", static_cast<int>(left / 60),
             static_cast<int>(left % 60));
    set_countdown(countdown);
    if (!key_ready()) {
      system_clock().sleep_ms(50);
      continue;
    }
    KeyCode key = get_key();
    if (handle_screen_key(key)) continue;
    switch (key) {
      case kKeyAltX:
      case kKeyAltQ:
        exit_code = kExitOperator;
        break;
      case kKeyAltP: {
        std::string address = screen_prompt_line(" Poll ", "Address to poll:", 40);
        if (!address.empty()) screen_log_line(kDefaultLogColour, ("Poll for " + address).c_str());
        break;
      }
      case 'B': {
        screen_log_line(kDefaultLogColour, "Busy");
        system_clock().sleep_ms(1500);
        int n = 0;
        while (key_ready()) {
          get_key();
          ++n;
        }
        char line[64];
        snprintf(line, sizeof line, "Drained %d keys", n);
        screen_log_line(kDefaultLogColour, line);
        break;
      }
      default:
        screen_log_line(kDefaultLogColour, ("Key " + key_name(key)).c_str());
        break;
    }
  }
  show_status("Errorlevel 10");
  shutdown_screen();
  printf("\n\nscreen_demo: errorlevel %d\n", exit_code);
  return exit_code;
}
