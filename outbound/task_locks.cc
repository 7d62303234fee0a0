/*
 * Turns configured flag entries into watched files or semaphores and polls them. A pass walks the
 * list in order, lets Sleep entries switch the task between asleep and awake, and stops at the
 * first other entry that fires and can be consumed, running its commands through the host. Those
 * commands may replace the list in mid-pass, which a generation counter reveals.
 */
#include "outbound/task_locks.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"

namespace korvex {

namespace {

bool is_semaphore_name(std::string_view name) {
  return name.size() >= 4 && (name[0] == '\\' || name[0] == '/') &&
         iequals(name.substr(1, 3), "SEM");
}

}  // namespace

// Fills either the path or the semaphore name, never both; the pass tells the two kinds apart by
// which one is empty.
WatchedFlag parse_watched_flag(const ProcessFlag& entry, const OutboundDirs& dirs) {
  WatchedFlag w;
  std::string_view s = trim(entry.name);
  // Prefixes may come in any order: "!%+go.flg" sets all three marks and leaves "go.flg".
  while (!s.empty() && (s[0] == '%' || s[0] == '!' || s[0] == '+')) {
    if (s[0] == '%') w.in_session = true;
    if (s[0] == '!') w.inverted = true;
    if (s[0] == '+') w.changed = true;
    s.remove_prefix(1);
  }
  w.name = std::string(s);
  if (is_semaphore_name(s)) {
    w.semaphore = semaphore_name_for_path(s);
  } else if (s.find_first_of("\\/:") == std::string_view::npos) {
    w.path = path_join(dirs.flag_dir, s);
  } else {
    w.path = path_from_config(s);
  }
  w.commands = entry.commands;
  // Only the first command decides; a Sleep entry's further commands are not run by the pass.
  w.sleep = !entry.commands.empty() && iequals(trim(entry.commands.front().text), "Sleep");
  return w;
}

WatchedFlags::WatchedFlags(const OutboundDirs& dirs, int16_t task, BusyFlags& semaphores,
                           TaskLocksHost& host)
    : dirs_(dirs), task_(task), semaphores_(semaphores), host_(host) {}

void WatchedFlags::set_flags(std::vector<WatchedFlag> flags) {
  flags_ = std::move(flags);
  ++generation_;
}

std::string WatchedFlags::sleep_marker_path() const {
  char name[16];
  std::snprintf(name, sizeof name, "IS_SLEEP.`%02X", static_cast<unsigned>(static_cast<uint8_t>(task_)));
  return path_join(dirs_.flag_dir, name);
}

bool WatchedFlags::sleep_check(const std::string& flag_file, bool inverted) {
  // Plain flags hold while the file exists, inverted ones while it does not. Only a change against
  // asleep_ acts, so repeated calls do not log or purge again.
  bool condition = file_exists(flag_file) != inverted;
  if (condition && !asleep_) {
    host_.end_screen_saver();
    log_line(kDefaultLogColour, "%s", message(kMsgGoingToSleep));
    if (!dirs_.flag_dir.empty()) (void)write_file(sleep_marker_path(), "");
    host_.purge_port_input();
    asleep_ = true;
  } else if (!condition && asleep_) {
    log_line(kDefaultLogColour, "%s", message(kMsgWakingUp));
    if (!dirs_.flag_dir.empty()) (void)remove_file(sleep_marker_path());
    host_.purge_port_input();
    host_.reset_wait_timers();
    asleep_ = false;
  }
  return asleep_;
}

int WatchedFlags::watched_flags_pass(bool in_session) {
  if (!in_session && packets_remote_ && !dirs_.packets.empty()) {
    std::vector<DirEntry> probe;
    if (!list_dir(dirs_.packets, "*", &probe).ok()) {
      host_.set_error_state(6);
      return 0;
    }
  }
  // Remembered so that a set_flags call made by the commands can be noticed after they return.
  uint64_t generation = generation_;
  for (size_t i = 0; i < flags_.size(); ++i) {
    WatchedFlag& w = flags_[i];
    if (in_session && !w.in_session) continue;
    if (w.sleep) {
      if (!w.path.empty()) (void)sleep_check(w.path, w.inverted);
      continue;
    }
    bool present = false;
    bool fires = false;
    if (!w.semaphore.empty()) {
      present = semaphores_.semaphore_test(w.semaphore);
      fires = present != w.inverted;
    } else if (w.changed) {
      int64_t mtime = file_exists(w.path) ? file_mtime(w.path) : -1;
      fires = w.last_mtime >= 0 && mtime >= 0 && mtime != w.last_mtime;
      // The first look only learns the time.
      if (w.last_mtime < 0 && mtime >= 0) fires = false;
      // A vanished file stores -1, so when it comes back its time is learned anew without firing.
      w.last_mtime = mtime;
      present = true;
    } else {
      present = file_exists(w.path);
      fires = present != w.inverted;
    }
    if (!fires) continue;

    bool consumed = true;
    // Consuming flips the state that fired: a present flag is removed, an absent one created.
    // Otherwise the entry would fire again on the next pass. A '+' entry keeps its file, as the
    // stored time already prevents that.
    if (!w.changed) {
      if (present) {
        if (!w.semaphore.empty()) {
          semaphores_.semaphore_remove(w.semaphore);
          consumed = !semaphores_.semaphore_test(w.semaphore);
        } else {
          consumed = remove_file(w.path).ok();
        }
      } else if (!w.semaphore.empty()) {
        consumed = semaphores_.semaphore_create(w.semaphore) == 0;
      } else {
        consumed = create_exclusive(w.path).ok();
      }
    }
    // The commands are not run for a flag that stays as it was, since they would repeat on every
    // pass; later entries still get their turn.
    if (!consumed) {
      char text[400];
      std::snprintf(text, sizeof text, message(kMsgCannotChangeFlag),
                    message(present ? kMsgRemove : kMsgCreate), w.name.c_str());
      if (present) host_.status_line(text);
      host_.monitor_pipe(text);
      continue;
    }
    log_line(kDefaultLogColour, "%s %s",
             message(present && !w.inverted ? kMsgFlagFound : kMsgFlagAbsent), w.name.c_str());
    CommandList commands = w.commands;  // the list may be replaced by the commands
    if (!host_.run_command_list(commands)) return 0;
    // After a replacement w refers to a destroyed element, so nothing here may touch it again.
    if (generation != generation_ || host_.exit_code_set()) return 0;
    return 1;
  }
  return 0;
}

}  // namespace korvex
