// Sleep flags and watched flags (PROCESS_Flag): files or named semaphores
// that other programs set to pause a task or to have it run commands. Used
// by the main loop between and during sessions; main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

// One PROCESS_Flag entry, its flag text taken apart.
struct WatchedFlag {
  std::string name;        // as configured, without the prefixes
  std::string path;        // the file (Flag_Dir when the name has no directory)
  std::string semaphore;   // the semaphore name for "\SEM..." names, else empty
  bool in_session = false; // '%': also examined during a session
  bool inverted = false;   // '!': fires when the flag is absent
  bool changed = false;    // '+': fires when the file's time changed
  bool sleep = false;      // the action is "Sleep"
  CommandList commands;
  int64_t last_mtime = -1; // '+': the time seen last
};

// Reads one PROCESS_Flag entry ("%!NAME" and its command list).
[[nodiscard]] WatchedFlag parse_watched_flag(const ProcessFlag& entry, const OutboundDirs& dirs);

// What the flags do to the rest of the task.
class TaskLocksHost {
 public:
  virtual ~TaskLocksHost() = default;
  virtual void end_screen_saver() {}
  // Discards pending input of the serial port.
  virtual void purge_port_input() {}
  virtual void reset_wait_timers() {}
  // Runs an entry's commands; false when an action asks the pass to stop.
  virtual bool run_command_list(const CommandList& /*commands*/) { return true; }
  virtual void status_line(const std::string& /*text*/) {}
  virtual void monitor_pipe(const std::string& /*text*/) {}
  // True once an exit code is set.
  virtual bool exit_code_set() { return false; }
  virtual void set_error_state(int /*state*/) {}
};

class WatchedFlags {
 public:
  WatchedFlags(const OutboundDirs& dirs, int16_t task, BusyFlags& semaphores,
               TaskLocksHost& host);

  // Replaces the list (at every configuration reading).
  void set_flags(std::vector<WatchedFlag> flags);
  // PACKETS lies on a network drive (noted when the configuration is read).
  void set_packets_remote(bool remote) { packets_remote_ = remote; }

  // The sleep test of one flag file: asleep while it exists (inverted:
  // while it does not). Returns the asleep state.
  bool sleep_check(const std::string& flag_file, bool inverted);
  // One pass over the list; 1 when an entry fired (call again), else 0.
  int watched_flags_pass(bool in_session);

  bool asleep() const { return asleep_; }
  // Flag_Dir "IS_SLEEP." + '`' + task in two hexadecimal digits.
  [[nodiscard]] std::string sleep_marker_path() const;

 private:
  OutboundDirs dirs_;
  int16_t task_;
  BusyFlags& semaphores_;
  TaskLocksHost& host_;
  std::vector<WatchedFlag> flags_;
  uint64_t generation_ = 0;
  bool packets_remote_ = false;
  bool asleep_ = false;
};

}  // namespace korvex
