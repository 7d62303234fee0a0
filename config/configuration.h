// The configuration loader: reads KORVEX.CTL with its includes, defines, task
// conditions and PROCESS lists into Settings, reloads it when the file
// changes, and applies single keywords at run time. Used by start-up, the
// main loop, events, netmail set commands, per-node statements and scripts.
// Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "platform/platform.h"

namespace korvex {

enum class ConfigResult : int {
  kOk = 0,
  kInvalid = -1,     // unknown keyword or invalid value (or a failed load)
  kNoMemory = -2,    // memory ran out while storing a value
  kCannotRead = -4,  // a file could not be opened, or includes nested too deep
};

// Colour of configuration error lines in the log.
inline constexpr uint16_t kConfigErrorColour = 0x0C;

inline constexpr int kMaxIncludeDepth = 10;
inline constexpr int kMaxDefines = 50;
inline constexpr size_t kMaxValueLength = 99;

enum class ReportKind { kInfo, kError };

// Where the loader's texts go. first_call: start-up (console); otherwise
// errors are logged and information belongs on the status line.
using ConfigReporter = std::function<void(bool first_call, ReportKind kind, const std::string&)>;

// Connections to the Parts that are not the loader's own. Every hook may be
// empty; the defaults noted are used then.
struct ConfigHooks {
  ConfigReporter report;              // empty: stdout at start-up, log_line later
  std::function<void(int ms)> pause;  // wait for a key or ms milliseconds; empty: none
  std::function<Status(std::string_view)> make_dirs;                // empty: platform make_dirs
  std::function<Status(std::string_view, std::string*)> read_text;  // empty: platform read_file
  std::function<void(const std::string&)> log_file_changed;         // `Log` was set
  std::function<void(bool forced)> reload_event_file;               // events: re-read if changed
  std::function<void(bool forced)> reload_subst_list;               // nodelist: SUBSTLIST
  std::function<void(bool forced)> reload_freq_files;               // freq: FREQ_NDX / FREQ_DIR
  std::function<void()> configuration_changed;    // events: the configuration was loaded
  std::function<void()> main_address_changed;     // screen: redraw the address display
  std::function<void(Settings&)> modem_defaults;  // serial: default modem tables and responses
};

// Name and modification time of a side file at its last reading.
struct SideFileStamp {
  std::string path;
  int64_t mtime = -1;
};

// Program-wide state of configuration loading.
struct ConfigState {
  std::string system_directory;            // with trailing '/'; set by start-up
  int16_t task_number = -1;                // from -N; a negative value becomes 1 at load
  std::string config_file = "KORVEX.CTL";  // relative names are in the system directory
  int exit_code = 0;                // kExitNoResources after a failed load; start-up copies it
  bool force_reload = false;        // reload the file and every side file
  bool changed_in_memory = false;   // run-time set statements changed settings
  bool config_error = false;        // an error line was reported (read by the event reader)
  bool loading = false;             // a load is in progress
  bool loaded = false;              // a load has succeeded
  int64_t loaded_mtime = 0;         // modification time of the loaded file
  uint64_t generation = 0;          // counts the loads that replaced the settings
  bool packets_on_network = false;  // PACKETS lies on a network file system
  bool freq_files_set = false;      // FREQ_NDX / FREQ_DIR set during the last reading
  SideFileStamp security, free_poll, colours, aliases;
  ConfigHooks hooks;
};

// The program-wide own addresses, settings and loading state (one instance
// each), which program_config() joins.
OwnAddresses& own_addresses();
Settings& settings();
ConfigState& config_state();

// The objects one load or one keyword works on: the program-wide ones, or
// explicit ones in tests.
struct ConfigTarget {
  Settings& settings;
  OwnAddresses& own;
  ConfigState& state;
};

ConfigTarget program_config();

// One define of the configuration: upper-case name and macro value.
struct Define {
  std::string name;
  std::string value;
};

// Which PROCESS list "#" lines are appended to.
enum class CurrentList { kNone, kHook, kTrigger, kFlag };

// The state of one reading of the configuration (with its includes).
struct ConfigReading {
  explicit ConfigReading(ConfigTarget t, bool first = false) : target(t), first_call(first) {}
  ConfigTarget target;
  bool first_call = false;
  int depth = 0;
  std::vector<Define> defines;  // longest name first
  CurrentList current = CurrentList::kNone;
  size_t current_index = 0;     // hook number or list index
  bool errors_in_file = false;  // an error line was reported in the file being read
};

// Loads the configuration when its file changed (or a reload is forced), then
// lets each side file reload itself. kInvalid (kExitNoResources) on failure.
[[nodiscard]] ConfigResult load_configuration(bool first_call);
[[nodiscard]] ConfigResult load_configuration(ConfigTarget target, bool first_call);

// Reads one configuration file (and its includes) into r.target.
[[nodiscard]] ConfigResult read_configuration_file(ConfigReading& r, const std::string& path);
// Reads configuration text already in memory; name is used in error lines.
[[nodiscard]] ConfigResult read_configuration_text(ConfigReading& r, std::string_view text,
                                                   const std::string& name);

// Interprets one keyword. at_run_time: a set statement (PORT is refused).
[[nodiscard]] ConfigResult apply_keyword(std::string_view keyword, std::string_view value,
                                         bool first_call, bool at_run_time);
[[nodiscard]] ConfigResult apply_keyword(ConfigTarget target, std::string_view keyword,
                                         std::string_view value, bool first_call, bool at_run_time);

// Environment (%NAME%, %TASKNO%, %PLATFORM%) then define substitution.
std::string substitute(const ConfigState& state, const std::vector<Define>& defines,
                       std::string_view value);

// Splits leading "[...]" condition lists off a line. Returns false when the
// line does not apply; *rest is the line proper.
bool line_conditions_apply(std::string_view line, bool master, int task_number,
                           std::string_view* rest);

// Reports a configuration line error ("%s %d %s%s") and sets the error flag.
void report_line_error(ConfigState& state, bool first_call, int line, std::string_view file);
// Reads a whole configuration or side file (through hooks.read_text when set).
Status read_config_file(const ConfigState& state, std::string_view path, std::string* out);
// Shows a text through the reporter (console at start-up).
void report(ConfigState& state, bool first_call, ReportKind kind, const std::string& text);

// A file name as the File keywords take it: with no '/' and no drive letter
// it is put in the system directory; a '\\' reads as '/'.
std::string resolve_file_name(const ConfigState& state, std::string_view value);
// A directory as the Directory keywords take it: relative names go under the
// system directory; a trailing '/' is added.
std::string resolve_directory(const ConfigState& state, std::string_view value);

}  // namespace korvex
