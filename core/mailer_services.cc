#include "core/mailer_services.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/log_sink.h"
#include "common/settings.h"
#include "core/configuration.h"
#include "core/console_title.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/mailer_queue.h"
#include "core/session_hooks.h"
#include "core/modem_host_impl.h"
#include "core/sound.h"
#include "outbound/node_outbound.h"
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
  const bool reloaded = state.loaded_mtime != before || forced;
  if (reloaded && mailer_queue() != nullptr) mailer_queue()->configure();
  return reloaded ? 1 : 0;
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

// ---------------------------------------------------------------- queue

namespace {

// A timed queue flag set from the keyboard lasts this long (seconds).
int32_t key_flag_seconds() { return std::max<int32_t>(settings().ch_interval, 60); }

}  // namespace

void MailerServices::rescan_marked_nodes() {
  if (MailerQueue* q = mailer_queue()) q->queue().rescan_marked_nodes();
}

void MailerServices::scan_outbound() {
  if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
}

void MailerServices::scan_netmail() {
  // The netmail scan of the master is where the outbound scan runs.
  if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
}

void MailerServices::refresh_outbound() {
  if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
}

void MailerServices::rescan_outbound() {
  if (MailerQueue* q = mailer_queue()) q->queue().rebuild_queue(true);
}

bool MailerServices::queue_empty() {
  MailerQueue* q = mailer_queue();
  return q == nullptr || q->queue().empty();
}

int MailerServices::callable_entries() {
  MailerQueue* q = mailer_queue();
  return q == nullptr ? 0 : q->queue().callable_count();
}

void MailerServices::sort_queue_when_marked() {
  if (MailerQueue* q = mailer_queue()) q->queue().sort_when_marked();
}

bool MailerServices::next_call(DialRequest* request) {
  MailerQueue* q = mailer_queue();
  return q != nullptr && q->next_call(request);
}

void MailerServices::done_calling() {
  if (MailerQueue* q = mailer_queue()) q->done_calling();
}

void MailerServices::remember_queue_cursor() {
  MailerQueue* q = mailer_queue();
  after_cursor_ = q == nullptr ? std::nullopt : q->queue().entry_after_cursor();
}

void MailerServices::restore_queue_cursor() {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  CallQueue& queue = q->queue();
  if (after_cursor_ && queue.find(*after_cursor_) != nullptr) {
    queue.set_cursor(after_cursor_);
  } else {
    queue.set_cursor(queue.empty() ? std::nullopt
                                   : std::optional<Address>(queue.entries().front().address));
  }
}

void MailerServices::remove_finished_entries() {
  if (MailerQueue* q = mailer_queue()) q->queue().remove_finished_entries();
}

void MailerServices::redraw_queue() {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !screen_active()) return;
  int cursor = -1;
  std::vector<std::string> lines = q->window_lines(&cursor);
  // The window shows ten lines: those around the cursor.
  constexpr int kLines = 10;
  const int first = std::clamp(cursor - kLines / 2, 0,
                               std::max(0, static_cast<int>(lines.size()) - kLines));
  std::vector<std::string> shown(lines.begin() + std::min<size_t>(first, lines.size()),
                                 lines.begin() + std::min<size_t>(first + kLines, lines.size()));
  korvex::set_queue_view(std::move(shown), cursor < 0 ? -1 : cursor - first);
}

void MailerServices::toggle_queue_flag(int flag) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !q->queue().cursor()) return;
  const Address a = *q->queue().cursor();
  const uint16_t f = static_cast<uint16_t>(flag);
  if (q->queue().qflag_test(a, f)) {
    q->queue().qflag_clear(a, f);
  } else {
    q->queue().qflag_set(a, f, key_flag_seconds());
  }
  redraw_queue();
}

void MailerServices::set_queue_flag(std::string_view address, int flag, bool set) {
  MailerQueue* q = mailer_queue();
  Address a;
  if (q == nullptr || parse_address(own_addresses(), address, &a) != 0) return;
  if (set) {
    q->queue().qflag_set(a, static_cast<uint16_t>(flag), key_flag_seconds());
  } else {
    q->queue().qflag_clear(a, static_cast<uint16_t>(flag));
  }
  redraw_queue();
}

void MailerServices::move_queue_cursor(KeyCode key) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  const int size = static_cast<int>(q->queue().entries().size());
  int delta = 0;
  if (key == kKeyUp || key == kKeyLeft) delta = -1;
  if (key == kKeyDown || key == kKeyRight) delta = 1;
  if (key == kKeyPgUp) delta = -10;
  if (key == kKeyPgDn) delta = 10;
  if (key == kKeyHome) delta = -size;
  if (key == kKeyEnd) delta = size;
  q->queue().move_cursor(delta);
  redraw_queue();
}

void MailerServices::remove_cursor_outbound() {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !q->queue().cursor()) return;
  const Address a = *q->queue().cursor();
  (void)purge_own_outbound(outbound_dirs(), a, settings().task_master);
  q->queue().rescan_node(a);
  redraw_queue();
}

void MailerServices::change_cursor_flavour(char flavour) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !q->queue().cursor()) return;
  uint16_t argument = kFlavourArgMail | kFlavourArgFiles;
  const char f = static_cast<char>(std::toupper(static_cast<unsigned char>(flavour)));
  if (f == 'C') argument |= kFlavourArgCrash;
  if (f == 'H') argument |= kFlavourArgHold;
  if (f != 'N' && f != 'C' && f != 'H') return;
  (void)q->queue().queue_apply(format_address(*q->queue().cursor()), kApplyChangeFlavour,
                               argument);
  redraw_queue();
}

bool MailerServices::request_immediate_call(std::string_view target, bool next_line) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return false;
  if (!target.empty() && target[0] == '#') {
    if (target.size() < 2) return false;
    q->queue().request_bare_number(target.substr(1));
    return true;
  }
  Address a;
  if (parse_address(own_addresses(), target, &a) != 0) return false;
  q->queue().request_immediate(a, next_line);
  return true;
}

void MailerServices::immediate_call_ended() {
  if (MailerQueue* q = mailer_queue()) q->queue().clear_immediate_request();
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
  g_running_modem = &modem;
  loop.start();
  loop.run();
  g_running_modem = nullptr;
}

}  // namespace korvex
