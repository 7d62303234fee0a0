// Start-up and shutdown of korvex: the program entry, the exit code, and the
// state the whole run shares (system directory, task, command line, time
// zone). Main thread only, except that the exit code may be set anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/address.h"

#include "core/options.h"
#include "platform/platform.h"

namespace korvex {

inline constexpr int kVersion = 2604;
inline constexpr const char* kPlatformSuffix = ".NT";
// The largest task number: two hexadecimal digits name a task's files.
inline constexpr int kMaxTaskNumber = 255;

struct CoreState {
  CommandLine command_line;
  std::string system_directory;  // with a trailing '/'
  std::string log_file = "KORVEX.LOG";
  std::string event_file;        // "<sysdir>EVENTS.CTL"
  TimeZoneInfo time_zone;
  int64_t start_time = 0;
  int64_t activity_time = 0;     // the last user activity
  bool crash_marker_existed = false;
  bool screen_started = false;
  bool port_opened = false;
  std::optional<Address> session_remote;  // the remote of the last session, when known
};

CoreState& core_state();

// Stores the exit code; the main loop ends at its next test.
void set_exit_code(int code);
[[nodiscard]] int exit_code();
// Stores the code, runs the shutdown at once and ends the process with it.
[[noreturn]] void abort_with(int code);
// Ends the process with the code without the shutdown steps (the crash
// marker stays), after the log is flushed and every thread has ended: a
// thread still running at exit would turn the errorlevel into SIGABRT.
[[noreturn]] void exit_at_once(int code);

// The system directory: KORVEX, else the directory of an absolute program
// path, else the current directory; always with a trailing '/'.
std::string find_system_directory(const char* argv0);

// The whole run: start-up, main loop, shutdown. Returns the errorlevel.
int korvex_main(int argc, char** argv);

}  // namespace korvex
