// Reading the configuration again while the mailer runs, and handing the new
// settings to everything that keeps its own copy of them: the port driver,
// the modem dialogue, the log writer and the console title. Used by the main
// loop, the external program runner and start-up. Main thread only.
#pragma once

#include <functional>

#include "common/settings.h"
#include "serial/modem_settings.h"

namespace korvex {

class ModemDialogue;
class SerialPort;

enum class ReloadResult { kUnchanged, kReloaded, kFailed };

// Loads the configuration when its file changed (or a reload is forced). A
// load that fails keeps the settings in use; it is logged the first time,
// and the next call tries the file again. Whether a failure ends the run is
// the caller's decision.
[[nodiscard]] ReloadResult reload_if_changed();

// The objects that copy settings; null when there is none yet.
struct SettingsHolders {
  SerialPort* port = nullptr;
  ModemDialogue* modem = nullptr;
  // The dialogue's settings from the configuration (with the command line's
  // modem options); empty: modem_settings_from.
  std::function<ModemSettings(const Settings&)> modem_settings;
  std::string default_log;  // the log file when `Log` is not given
};
SettingsHolders& settings_holders();

// Hands the current settings to every holder.
void publish_settings();

}  // namespace korvex
