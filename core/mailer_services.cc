#include "core/mailer_services.h"

#include <memory>

#include "common/log_sink.h"
#include "common/settings.h"
#include "core/configuration.h"
#include "core/console_title.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/modem_host_impl.h"
#include "core/sound.h"
#include "platform/platform.h"
#include "screen/console.h"
#include "serial/serial_port.h"

namespace korvex {
namespace {

// The tunes of the sound thread in the order of its code bits.
constexpr const char* kTuneOrder[10] = {"Connect", "Begin", "End",   "unpack", "Chat",
                                        "human",   "abort", "error", "Tick",   "Ring"};

SoundSettings sound_settings(const Settings& s) {
  SoundSettings out;
  out.mask = s.sound;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < kSoundEventCount; ++j) {
      if (std::string_view(kTuneOrder[i]) == kSoundEvents[j]) out.tunes[i] = s.sound_of[j];
    }
  }
  return out;
}

// Stands for a line when no port is configured: nothing is ever there.
class NoLine : public ModemLine {
 public:
  bool set_dtr(bool on) override { return on; }
  void set_carrier_seen(bool) override {}
  void set_current_speed(long) override {}
  long current_speed() const override { return 0; }
  bool configured() const override { return false; }
  bool is_open() const override { return false; }
  int reopen() override { return -1; }
};

ModemDialogue* g_running_modem = nullptr;

}  // namespace

ModemDialogue* running_modem() { return g_running_modem; }

int MailerServices::exit_code() {
  // Without a keyboard SIGTERM is the operator's Alt-X.
  if (korvex::exit_code() == 0 && terminate_requested()) korvex::set_exit_code(10);
  return korvex::exit_code();
}

void MailerServices::set_exit_code(int code) { korvex::set_exit_code(code); }

bool MailerServices::key_waiting() { return key_ready(); }

KeyCode MailerServices::take_key() {
  core_state().activity_time = now_seconds();
  return key_queues().take_key();
}

void MailerServices::drop_type_ahead() { key_queues().clear_keys(); }
bool MailerServices::screen_key(KeyCode key) { return handle_screen_key(key); }
bool MailerServices::screen_hidden() { return korvex::screen_hidden(); }

void MailerServices::show_status(std::string_view text) {
  if (screen_active()) korvex::show_status(text);
}

void MailerServices::set_title(std::string_view text) {
  console_title("%.*s", static_cast<int>(text.size()), text.data());
}

void MailerServices::set_countdown(std::string_view text) {
  if (screen_active()) korvex::set_countdown(text);
}

void MailerServices::toggle_port_status() { korvex::toggle_port_status(); }

std::string MailerServices::prompt(std::string_view title, std::string_view label) {
  if (!screen_active()) return {};
  return screen_prompt_line(title, label, 70);
}

void MailerServices::sound(uint16_t code) { request_sound(code, sound_settings(settings())); }

int64_t MailerServices::activity_time() { return core_state().activity_time; }

bool MailerServices::open_port() { return port_ != nullptr && port_->open() == 0; }

void MailerServices::close_port() {
  if (port_ != nullptr) port_->close();
}

// Runs each command of a list through the external program runner until one
// sets the exit code.
int MailerServices::run_command_list(const CommandList& list, bool interactive) {
  int result = 0;
  for (const ProcessCommand& command : list) {
    // The loop re-initialises the modem itself where it needs to.
    (void)interactive;
    result = korvex::run_external(command.text, false);
    if (exit_code() != 0) break;
  }
  return result;
}

void MailerServices::run_command(std::string_view command) {
  if (!command.empty()) korvex::run_external(command, false);
}

int MailerServices::reload_configuration() {
  ConfigState& state = config_state();
  const int64_t before = state.loaded_mtime;
  const bool forced = state.force_reload;
  if (load_configuration(false) != ConfigResult::kOk) return -1;
  return state.loaded_mtime != before || forced ? 1 : 0;
}

void MailerServices::forget_configuration_time() { config_state().loaded_mtime = 0; }

bool MailerServices::configuration_changed_in_memory() {
  return config_state().changed_in_memory;
}

bool MailerServices::apply_keyword(std::string_view keyword, std::string_view value) {
  if (!keyword.empty() && keyword[0] == '@') {
    ConfigReading reading(program_config());
    const std::string path =
        resolve_file_name(config_state(), std::string(keyword.substr(1)));
    return read_configuration_file(reading, path) == ConfigResult::kOk;
  }
  return korvex::apply_keyword(keyword, value, false, true) == ConfigResult::kOk;
}

ModemSettings MailerServices::modem_settings(const Settings& settings) {
  ModemSettings m = modem_settings_from(settings);
  const CommandLine& cl = core_state().command_line;
  m.no_dash = cl.no_dash;
  m.log_modem_lines = cl.trace_modem_responses;
  m.quiet_dial_log = cl.trace_modem_dialogue;
  m.log_error_correction = cl.extended_log;
  return m;
}

std::string MailerServices::system_directory() { return core_state().system_directory; }

int MailerServices::run_external(std::string_view command) {
  return korvex::run_external(command, true);
}

int MailerServices::task_number() {
  return config_state().task_number < 0 ? 1 : config_state().task_number;
}

void main_loop(SerialPort* port) {
  Clock& clock = system_clock();
  MailerServices services(port);
  // Without a port the loop still needs a line to ask: one that is never there.
  std::unique_ptr<SerialPort> no_port;
  NoLine no_line;
  std::unique_ptr<SerialModemLine> serial_line;
  ModemLine* line = &no_line;
  if (port != nullptr) {
    serial_line = std::make_unique<SerialModemLine>(*port);
    line = serial_line.get();
  } else {
    no_port = std::make_unique<SerialPort>(PortOptions{});
    port = no_port.get();
  }
  LoopModemHost host(services, clock, *port);
  ModemDialogue modem(*port, *line, clock, host, services.modem_settings(settings()));
  LoopState state;
  MainLoop loop(settings(), clock, services, state, modem, *line, *port);
  host.set_loop(&loop);
  host.set_modem(&modem);
  host.set_line(line);
  g_running_modem = &modem;
  loop.start();
  loop.run();
  g_running_modem = nullptr;
}

}  // namespace korvex
