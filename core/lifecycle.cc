#include "core/lifecycle.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "common/address.h"
#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/port_vector.h"
#include "common/settings.h"
#include "config/configuration.h"
#include "core/binkp_line.h"
#include "core/console_title.h"
#include "core/external.h"
#include "core/language.h"
#include "core/log.h"
#include "core/mailer_environment.h"
#include "core/mailer_events.h"
#include "core/mailer_queue.h"
#include "core/mailer_requests.h"
#include "core/main_loop.h"
#include "core/reload.h"
#include "core/session_hooks.h"
#include "core/sound.h"
#include "core/task_files.h"
#include "lang/message_names.h"
#include "screen/console.h"
#include "serial/modem_settings.h"
#include "serial/serial_port.h"

namespace korvex {
namespace {

std::atomic<int> g_exit_code{0};
std::unique_ptr<SerialPort> g_port;
std::unique_ptr<MailerQueue> g_queue;

// Buffers the lookup code will use; sized here so that a machine short of
// memory fails at start, not in the middle of a session.
constexpr size_t kHandshakeBuffer = 8292;
constexpr size_t kLookupHeader = 1440;
constexpr size_t kNodeRecord = 5202;
constexpr size_t kCacheSlot = 418;
constexpr uint64_t kMinimumFreeSpace = 32768;

// "<message 199> N." on the console and the end of the process.
[[noreturn]] void fail_at_start(int code) {
  printf("%s %d.\n", message(kMsgExitErrorlevel), code);
  fflush(stdout);
  exit_at_once(code);
}

// A name with no directory part lives in the system directory.
std::string absolute_name(const std::string& name, const std::string& system_dir) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return path_from_config(name);
  }
  if (name.size() >= 2 && name[1] == ':') return name;
  return system_dir + name;
}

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

bool port_configured(const Settings& s) { return s.port_index >= 0 || !s.port_name.empty(); }

// SIGHUP, a second SIGTERM and the crash signals: the terminal as it was
// (modes, screen, title) before the process dies.
void on_close_signal() {
  screen_restore_for_signal();
  restore_terminal_title_from_signal();
}

void log_status(const char* text, const char* path) {
  std::string line = std::string(text) + " " + path;
  if (screen_active()) {
    show_status(line);
  } else {
    fprintf(stderr, "%s\n", line.c_str());
  }
}

// The first log line of a run: when the log was last written and whether
// the run before ended normally.
void write_start_line(const CoreState& core) {
  int64_t mtime = file_mtime(log_file_name());
  const char* text = message(core.crash_marker_existed ? kMsgStartedAfterCrash : kMsgStarted);
  if (mtime == 0 || text[0] == '\0') return;
  time_t t = static_cast<time_t>(local_seconds(mtime));
  struct tm tm;
  gmtime_r(&t, &tm);
  // The year is printed in full: years since 1900 read as "126" today.
  log_line(kDefaultLogColour, "Korvex %d%s, %s %02d/%02d/%d %02d:%02d", kVersion, kPlatformSuffix,
           text, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

// The end of a run but the console's last words: the status line, the
// saved queue and its flags, the port, the log buffer, the sound thread and
// the crash marker.
void shutdown_steps(int code) {
  CoreState& core = core_state();
  ConfigState& config = config_state();
  if (screen_active())
    show_status(std::string(message(kMsgExitingErrorlevel)) + " " + std::to_string(code));
  // The queue survives the run, except in a slave task or after a disk-full end.
  MailerQueue* queue = mailer_queue();
  if (queue != nullptr) queue->save(code);
  log_line(kDefaultLogColour, "%s %d", message(kMsgExitErrorlevel), code);
  if (MailerEvents* events = mailer_events()) {
    if (core.command_line.extended_log) events->log_map();
    events->save_map();
  }
  if (queue != nullptr) queue->write_flags();
  restore_terminal_title();
  mailer_environment().set_port(nullptr);
  settings_holders().port = nullptr;
  if (g_port) {
    g_port->set_dtr(false);
    g_port->close();
  }
  flush_log_buffer();
  stop_sound_thread();
  remove_crash_marker(core.system_directory, config.task_number < 0 ? 1 : config.task_number);
}

void final_words(int code) {
  if (core_state().screen_started) shutdown_screen();
  core_state().screen_started = false;
  sleep_ms(30);
  printf("\n\nHave a nice Windows(32)! Errorlevel %d.\n", code);
  fflush(stdout);
}

}  // namespace

CoreState& core_state() {
  static CoreState state;
  return state;
}

void set_exit_code(int code) { g_exit_code = code; }
int exit_code() { return g_exit_code; }

void exit_at_once(int code) {
  flush_log_buffer();
  mailer_environment().set_port(nullptr);
  settings_holders().port = nullptr;
  if (g_port) g_port->close();
  stop_sound_thread();
  if (core_state().screen_started) shutdown_screen();
  core_state().screen_started = false;
  std::exit(code);
}

void abort_with(int code) {
  set_exit_code(code);
  shutdown_steps(code);
  final_words(code);
  std::exit(code);
}

std::string find_system_directory(const char* argv0) {
  std::optional<std::string> env = get_env("KORVEX");
  std::string dir;
  if (env && !env->empty()) {
    dir = path_from_config(*env);
  } else if (argv0 != nullptr && path_is_absolute(argv0)) {
    dir = path_dir(argv0);
  } else {
    dir = current_dir();
  }
  return path_with_slash(dir);
}

namespace {

// The banner on the console; the console's control events from now on.
std::string announce_start() {
  char banner[64];
  snprintf(banner, sizeof banner, "Korvex %d%s", kVersion, kPlatformSuffix);
  printf("\n\n\n%s\n", banner);
  fflush(stdout);
  install_signal_handlers(nullptr, on_close_signal);
  install_crash_handlers(on_close_signal);
  return banner;
}

// Time zone, start time, system directory, random seed, event file name and
// the command line; false (told on the console) for a command line this
// version cannot run.
bool read_surroundings(CoreState& core, int argc, char** argv) {
  core.time_zone = init_time_zone();
  core.start_time = now_seconds();
  core.system_directory = find_system_directory(argc > 0 ? argv[0] : nullptr);
  srand(static_cast<unsigned>(core.start_time + 16 * process_id()));
  core.event_file = core.system_directory + "EVENTS.CTL";
  parse_command_line(argc, argv, &core.command_line);
  const CommandLine& cl = core.command_line;
  // Files private to a task carry its number in two hexadecimal digits.
  if (cl.task_number > kMaxTaskNumber) {
    printf("Error: task number %d is too large; tasks are numbered 0 to %d.\n", cl.task_number,
           kMaxTaskNumber);
    return false;
  }
  if (cl.terminal_only) {
    printf("Error: the terminal-only run (-TT) is not available in this version.\n");
    return false;
  }
  return true;
}

// Loads the language file; false (told on the console) when it is refused.
bool load_language(const CoreState& core) {
  const CommandLine& cl = core.command_line;
  std::string reason;
  std::string language = language_file_name(cl.language_file, core.system_directory);
  if (load_language_file(language, &reason) == LanguageResult::kAccepted) return true;
  printf("Error: Can't accept Korvex message file %s\n",
         cl.language_file.empty() ? "KORVEX.LNG" : cl.language_file.c_str());
  if (!reason.empty()) printf("%s\n", reason.c_str());
  return false;
}

// The thread priorities of the command line; an idle class runs the process
// at a lower priority.
void set_priorities(CoreState& core) {
  default_priorities(&core.command_line);
  if (core.command_line.priority_class == PriorityClass::kIdle) set_nice(10);
}

// The task number for the configuration, and the crash marker that exists
// while this run is in progress.
void mark_run_started(CoreState& core, ConfigState& config) {
  const CommandLine& cl = core.command_line;
  config.system_directory = core.system_directory;
  config.task_number = static_cast<int16_t>(cl.task_number);
  core.crash_marker_existed =
      create_crash_marker(core.system_directory, cl.task_number < 0 ? 1 : cl.task_number);
}

// The configuration and log file names, relative ones in the system
// directory.
void name_files(CoreState& core, ConfigState& config) {
  const CommandLine& cl = core.command_line;
  if (!cl.config_file.empty()) config.config_file = cl.config_file;
  config.config_file = absolute_name(config.config_file, core.system_directory);
  // Files copied from other systems often arrive in lower case (korvex.ctl).
  if (!file_exists(config.config_file)) {
    if (auto found = resolve_path_case(config.config_file)) config.config_file = *found;
  }
  if (!cl.log_file.empty()) core.log_file = cl.log_file;
  core.log_file = absolute_name(core.log_file, core.system_directory);
}

// The working buffers, reserved now so that a machine short of memory fails
// at start (their users arrive later); the caller keeps them for the run.
std::vector<uint8_t> reserve_working_buffers(const CommandLine& cl) {
  std::vector<uint8_t> working;
  working.reserve(kHandshakeBuffer + kLookupHeader + kNodeRecord +
                  kCacheSlot * static_cast<size_t>(cl.cache_slots));
  printf("%s %d\n", message(kMsgCacheSlots), cl.cache_slots);
  return working;
}

// Ends the start when the system directory's disk is nearly full.
void check_free_space(const CoreState& core) {
  std::optional<uint64_t> free_space = disk_free(core.system_directory);
  if (free_space && *free_space < kMinimumFreeSpace) {
    printf("%s\n", message(kMsgLowDiskSpace));
    fail_at_start(kExitDiskFull);
  }
}

// The log writer, the external program runner's view of the mailer and the
// configuration's hooks.
void start_logging(const CoreState& core, ConfigState& config) {
  set_log_file(core.log_file);
  install_log_writer();
  set_log_status_hook(log_status);
  set_external_environment(&mailer_environment());
  config.hooks.modem_defaults = apply_modem_defaults;
  // A Set of `Log` takes effect at once; one read from the file only when
  // the whole load succeeds (publish_settings).
  config.hooks.log_file_changed = [](const std::string& path) {
    if (!config_state().loading && !path.empty()) set_log_file(path);
  };
  // The schedule is read with the configuration's side files.
  if (mailer_events() == nullptr) {
    static MailerEvents events(system_clock());
    set_mailer_events(&events);
  }
  config.hooks.reload_event_file = [](bool forced) {
    if (MailerEvents* ev = mailer_events()) ev->reload(forced);
  };
  config.hooks.configuration_changed = [] {
    if (MailerEvents* ev = mailer_events()) ev->configuration_changed();
  };
  config.hooks.reload_subst_list = [](bool forced) {
    if (MailerQueue* q = mailer_queue()) q->lookup().reload(forced);
  };
  config.hooks.reload_freq_files = reload_request_lists;
  settings_holders().default_log = core.log_file;
}

// Loads the configuration (or ends the start) and applies what the log
// buffer and the console title take from it.
Settings& load_settings(const CommandLine& cl) {
  if (load_configuration(true) != ConfigResult::kOk) fail_at_start(kExitNoResources);
  Settings& s = settings();
  if (s.log_buffer > 0) {
    printf(message(kMsgLogBuffer), s.log_buffer / 1024);
    printf("\n");
    set_log_buffer_size(s.log_buffer);
  }
  set_console_title_disabled(cl.no_title);
  publish_settings();
  return s;
}

// Opens the configured port, or ends the start when it cannot be.
void open_port(const Settings& s, CoreState& core) {
  if (!port_configured(s)) return;
  std::string binkp_host;
  int binkp_port = 0;
  // A binkp line listens on TCP: no serial port to open.
  if (binkp_listen_address(s.port_name, &binkp_host, &binkp_port)) return;
  g_port = std::make_unique<SerialPort>(port_options(s));
  if (g_port->allocate() != 0) {
    printf("%s\n", message(kMsgCannotAllocatePort));
    fail_at_start(kExitNoResources);
  }
  if (g_port->open() != 0) {
    printf("%s\n", message(kMsgCannotOpenPort));
    g_port.reset();
    fail_at_start(kExitPortFailure);
  }
  mailer_environment().set_port(g_port.get());
  settings_holders().port = g_port.get();
  core.port_opened = true;
}

// The main screen (nothing to do without a terminal); false when the
// console cannot be used.
bool start_screen(CoreState& core, const std::string& banner) {
  const CommandLine& cl = core.command_line;
  ScreenOptions screen_options;
  screen_options.update_thread = cl.console_agent;
  screen_options.start_hidden = cl.start_hidden;
  screen_options.hide_key = cl.hide_key;
  screen_options.port_status = !cl.port_status_off;
  screen_options.utc_offset = core.time_zone.utc_offset;
  ScreenStart started = init_screen(screen_options);
  if (started == ScreenStart::kFailed) {
    printf("Error: Unable to initialize video system.\n");
    return false;
  }
  core.screen_started = started == ScreenStart::kStarted;
  if (core.screen_started) {
    set_log_window_hook(screen_log_line);
    console_title("%s", banner.c_str());
  }
  return true;
}

// This task's own busy flags left by a run that died go; the call queue is
// restored or scanned, with the queue flags the operator set in the run
// before.
void restore_task_state() {
  remove_stale_busy_flags(system_clock());
  g_queue = std::make_unique<MailerQueue>(system_clock());
  set_mailer_queue(g_queue.get());
  g_queue->restore();
}

}  // namespace

int korvex_main(int argc, char** argv) {
  CoreState& core = core_state();
  ConfigState& config = config_state();

  const std::string banner = announce_start();
  if (!read_surroundings(core, argc, argv)) return kExitStartFailure;
  if (!load_language(core)) return kExitStartFailure;
  set_priorities(core);
  mark_run_started(core, config);
  name_files(core, config);
  const std::vector<uint8_t> working = reserve_working_buffers(core.command_line);
  check_free_space(core);
  start_logging(core, config);
  const Settings& s = load_settings(core.command_line);
  open_port(s, core);
  start_sound_thread(stdout_is_tty(), core.command_line.extended_log);
  if (!start_screen(core, banner)) return kExitStartFailure;
  write_start_line(core);
  restore_task_state();

  // The modem's first initialisation happens in the main loop.
  core.activity_time = now_seconds();
  main_loop(g_port.get());

  int code = exit_code();
  shutdown_steps(code);
  final_words(code);
  return code;
}

}  // namespace korvex
