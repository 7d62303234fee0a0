// korvex_dial: one outgoing call from a korvex installation, for the
// end-to-end tests and the demo until the call queue hands the main loop its
// nodes. It starts like the mailer (KORVEX.LNG and KORVEX.CTL of the system
// directory KORVEX, the log, the configured port), then runs the mailer's
// own main loop, modem dialogue and mail session with a queue of one node:
//   korvex_dial ADDRESS PHONE [-N<task>] [-K<seconds>:<keys>] [-R]
// PHONE goes after the dial prefix (for the virtual modem "127.0.0.1:PORT").
// -N runs as that task number (default 1); -K stuffs a key macro
// ("<Alt-H>") into the keyboard's stuffed-key queue that many seconds after
// the start, as a key macro of the operator would; -R paces the virtual
// modem to its reported speed, as a real line would.
// Errorlevel 0 when a session ran to its post-session work, 1 when the call
// or the handshake failed, 2 for a bad start. Single-threaded main.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/address.h"
#include "common/log_sink.h"
#include "common/port_vector.h"
#include "common/settings.h"
#include "config/configuration.h"
#include "core/language.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/mailer_services.h"
#include "core/modem_host_impl.h"
#include "platform/platform.h"
#include "screen/console.h"
#include "serial/modem_line.h"
#include "serial/modem_settings.h"
#include "serial/serial_port.h"

namespace korvex {
namespace {

// The mailer's services with a queue that holds one node: handed over at
// the first ask; the run ends at the first semaphore pass after the call.
class OneCallServices : public MailerServices {
 public:
  OneCallServices(SerialPort* port, DialRequest request)
      : MailerServices(port), request_(std::move(request)) {}

  bool queue_empty() override { return asked_ > 0; }
  int callable_entries() override { return asked_ > 0 ? 0 : 1; }
  bool next_call(DialRequest* request) override {
    if (asked_++ > 0) return false;
    *request = request_;
    return true;
  }
  int semaphore_pass() override {
    if (asked_ > 0) set_exit_code(kDone);
    return 0;
  }
  // Reached only after a session.
  void import_netmail() override { session_ran = true; }

  static constexpr int kDone = 100;
  bool session_ran = false;

 private:
  DialRequest request_;
  int asked_ = 0;
};

PortOptions port_options(const Settings& s) {
  PortOptions o;
  o.port = s.port_name;
  o.baud = static_cast<long>(s.baud);
  o.lock_baud = static_cast<long>(s.lock_baud);
  o.hardware_flow = s.hardware_flow;
  o.carrier_delay = s.carrier_delay;
  o.port_share = s.port_share;
  o.break_mode = s.break_mode;
  return o;
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: korvex_dial ADDRESS PHONE [-N<task>] [-K<seconds>:<keys>] (KORVEX names "
                 "the system directory)\n");
    return 2;
  }
  int task = 1;
  int stuff_after_s = -1;
  bool paced = false;
  std::string stuff_keys;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-N", 0) == 0) {
      task = std::atoi(arg.c_str() + 2);
    } else if (arg == "-R") {
      paced = true;
    } else if (arg.rfind("-K", 0) == 0 && arg.find(':') != std::string::npos) {
      stuff_after_s = std::atoi(arg.c_str() + 2);
      stuff_keys = arg.substr(arg.find(':') + 1);
    } else {
      std::fprintf(stderr, "korvex_dial: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  CoreState& core = core_state();
  ConfigState& config = config_state();
  core.time_zone = init_time_zone();
  core.start_time = now_seconds();
  core.system_directory = find_system_directory(nullptr);
  std::string reason;
  if (load_language_file(core.system_directory + "KORVEX.LNG", &reason) !=
      LanguageResult::kAccepted) {
    std::fprintf(stderr, "korvex_dial: cannot load %sKORVEX.LNG %s\n",
                 core.system_directory.c_str(), reason.c_str());
    return 2;
  }
  config.system_directory = core.system_directory;
  config.task_number = static_cast<int16_t>(task);
  config.config_file = core.system_directory + "KORVEX.CTL";
  core.log_file = core.system_directory + "KORVEX.LOG";
  set_log_file(core.log_file);
  install_log_writer();
  config.hooks.modem_defaults = apply_modem_defaults;
  if (load_configuration(true) != ConfigResult::kOk) return 2;
  const Settings& s = settings();

  DialRequest request;
  if (parse_address(own_addresses(), argv[1], &request.address) != 0) {
    std::fprintf(stderr, "korvex_dial: bad address %s\n", argv[1]);
    return 2;
  }
  request.phone = argv[2];
  if (s.port_name.empty()) {
    std::fprintf(stderr, "korvex_dial: no PORT in %s\n", config.config_file.c_str());
    return 2;
  }
  PortOptions options = port_options(s);
  options.modem_rate_limit = paced;
  SerialPort port(options);
  if (port.allocate() != 0 || port.open() != 0) {
    std::fprintf(stderr, "korvex_dial: cannot open %s\n", s.port_name.c_str());
    return 2;
  }
  log_line(kDefaultLogColour, "korvex_dial: calling %s at %s", argv[1], argv[2]);

  // The mailer's main loop (as main_loop() builds it) with the one-call queue.
  Clock& clock = system_clock();
  OneCallServices services(&port, request);
  SerialModemLine line(port);
  LoopModemHost host(services, clock, port);
  ModemDialogue modem(port, line, clock, host, services.modem_settings(settings()));
  LoopState state;
  MainLoop loop(settings(), clock, services, state, modem, line, port);
  host.set_loop(&loop);
  host.set_modem(&modem);
  host.set_line(&line);
  loop.start_immediate_call(1, 0);
  std::thread stuffer;
  if (stuff_after_s >= 0) {
    stuffer = std::thread([stuff_after_s, stuff_keys] {
      std::this_thread::sleep_for(std::chrono::seconds(stuff_after_s));
      (void)feed_key_macro(stuff_keys);
    });
  }
  loop.start();
  loop.run();
  if (stuffer.joinable()) stuffer.join();

  const int code = exit_code();
  port.set_dtr(false);
  port.close();
  flush_log_buffer();
  if (code != OneCallServices::kDone) return 1;
  return services.session_ran ? 0 : 1;
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) { return korvex::run(argc, argv); }
