#include "core/reload.h"

#include "common/log_sink.h"
#include "config/configuration.h"
#include "core/console_title.h"
#include "core/log.h"
#include "core/mailer_queue.h"
#include "platform/platform.h"
#include "serial/modem_dialogue.h"
#include "serial/serial_port.h"

namespace korvex {
namespace {

// The last load that failed, so that a file left broken is reported once.
struct FailedLoad {
  bool failed = false;
  int64_t mtime = 0;
};

FailedLoad& failed_load() {
  static FailedLoad f;
  return f;
}

std::string configuration_path(const ConfigState& state) {
  std::string path = path_from_config(state.config_file);
  if (!path_is_rooted(path)) path = state.system_directory + path;
  return path;
}

}  // namespace

SettingsHolders& settings_holders() {
  static SettingsHolders holders;
  return holders;
}

ReloadResult reload_if_changed() {
  ConfigState& state = config_state();
  FailedLoad& failed = failed_load();
  const uint64_t generation = state.generation;
  const int64_t loaded_mtime = state.loaded_mtime;
  const std::string path = configuration_path(state);
  const int64_t mtime = file_exists(path) ? file_mtime(path) : -1;
  // The same broken file again: try it quietly.
  const bool again = failed.failed && failed.mtime == mtime;
  ConfigReporter reporter = state.hooks.report;
  if (again) state.hooks.report = [](bool, ReportKind, const std::string&) {};
  const ConfigResult result = load_configuration(false);
  state.hooks.report = reporter;
  if (result != ConfigResult::kOk) {
    // A half-written file may be finished within the same second: look at it
    // again next time whatever its time says.
    state.loaded_mtime = loaded_mtime;
    state.exit_code = 0;
    if (!again) {
      log_line(kConfigErrorColour, "Configuration %s not loaded; the settings in use stay",
               path.c_str());
    }
    failed.failed = true;
    failed.mtime = mtime;
    return ReloadResult::kFailed;
  }
  failed.failed = false;
  if (state.generation == generation) return ReloadResult::kUnchanged;
  publish_settings();
  return ReloadResult::kReloaded;
}

void publish_settings() {
  const Settings& s = settings();
  SettingsHolders& h = settings_holders();
  if (h.port != nullptr) {
    PortOptions o;
    o.baud = static_cast<long>(s.baud);
    o.lock_baud = static_cast<long>(s.lock_baud);
    o.hardware_flow = s.hardware_flow;
    o.carrier_delay = s.carrier_delay;
    o.break_mode = s.break_mode;
    h.port->update_options(o);
  }
  if (h.modem != nullptr) {
    const std::string old_init = h.modem->settings().init1;
    h.modem->set_settings(h.modem_settings ? h.modem_settings(s) : modem_settings_from(s));
    // A new initialisation string is sent at once.
    if (h.modem->settings().init1 != old_init) h.modem->state().last_modem_reply = 1;
  }
  set_log_file(s.log.empty() ? h.default_log : s.log);
  set_title_prefix(s.title_prefix);
  if (MailerQueue* queue = mailer_queue()) queue->configure();
}

}  // namespace korvex
