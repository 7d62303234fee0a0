/*
 * Exercises flag parsing, the watched-flag pass and the sleep state against real files in a
 * temporary tree. Each test builds a World, whose Host writes every recorded callback into one
 * event list, so a test can check both what was called and in which order. Log texts are compared
 * in English through the installed message provider.
 */
#include "outbound/task_locks.h"

#include <gtest/gtest.h>

#include "outbound/testing/english_messages.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// Records callbacks as short strings such as "run cmd" or "error 6". It leaves exit_code_set at
// its default, so no pass here ends because of an exit code.
class Host : public TaskLocksHost {
 public:
  void end_screen_saver() override { events.push_back("saver"); }
  void purge_port_input() override { events.push_back("purge"); }
  void reset_wait_timers() override { events.push_back("timers"); }
  bool run_command_list(const CommandList& commands) override {
    for (const ProcessCommand& c : commands) events.push_back("run " + c.text);
    if (on_run) on_run();
    return !stop;
  }
  void status_line(const std::string& text) override { events.push_back("status " + text); }
  void monitor_pipe(const std::string& text) override { events.push_back("monitor " + text); }
  void set_error_state(int state) override { events.push_back("error " + std::to_string(state)); }

  std::vector<std::string> events;
  // Called after the commands are recorded and before run_command_list returns, which lets a test
  // change the list while a pass is still using it.
  std::function<void()> on_run;
  // When set, run_command_list returns false, as an action that asks the pass to stop would.
  bool stop = false;
};

// Member order matters: dirs is built from t, sems needs dirs and clock, and watched needs all of
// dirs, sems and host. The task number is 10, which shows up as 0A in the sleep marker's name.
struct World {
  TempTree t;
  OutboundDirs dirs;
  FakeClock clock;
  BusyFlags sems;
  Host host;
  WatchedFlags watched;
  testing::EnglishMessages english;

  World()
      : dirs(make_dirs(t)), sems(dirs, BusyFlagOptions{}, clock), watched(dirs, 10, sems, host) {}
  static OutboundDirs make_dirs(const TempTree& t) {
    t.mkdir("flags");
    t.mkdir("packets");
    OutboundDirs d;
    d.flag_dir = t.path("flags/");
    d.packets = t.path("packets/");
    return d;
  }
  // Goes through the real parser, so the tests use the same prefix syntax as the configuration.
  WatchedFlag flag(const std::string& text, const std::string& command = "cmd") const {
    return parse_watched_flag({text, {{command, 0}}}, dirs);
  }
};

TEST(WatchedFlags, FlagTextsAreTakenApart) {
  World w;
  struct Case {
    const char* text;
    std::string path;
    std::string semaphore;
    bool in_session, inverted, changed;
  };
  // Bare names land in the flag directory, names with a separator or drive keep their own, and the
  // SEM prefix is accepted in either case with an empty path.
  const Case kCases[] = {
      {"go.flg", w.t.path("flags/go.flg"), "", false, false, false},
      {"%!go.flg", w.t.path("flags/go.flg"), "", true, true, false},
      {"!%+go.flg", w.t.path("flags/go.flg"), "", true, true, true},
      {"/var/spool/x.flg", "/var/spool/x.flg", "", false, false, false},
      {"C:\\FD\\X.FLG", "C:/FD/X.FLG", "", false, false, false},
      {"\\SEMNodelist", "", "KORVEX_SEM_SEMNodelist", false, false, false},
      {"%\\semX", "", "KORVEX_SEM_semX", true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    WatchedFlag f = w.flag(c.text);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.semaphore, c.semaphore);
    EXPECT_EQ(f.in_session, c.in_session);
    EXPECT_EQ(f.inverted, c.inverted);
    EXPECT_EQ(f.changed, c.changed);
    EXPECT_FALSE(f.sleep);
  }
  // The action name is matched without regard to case.
  EXPECT_TRUE(w.flag("pause.flg", "sleep").sleep);
}

TEST(WatchedFlags, PresentFlagIsConsumedAndItsCommandsRun) {
  World w;
  w.watched.set_flags({w.flag("go.flg", "poll 2:5020/1")});
  LogCapture log;
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  w.t.write("flags/go.flg", "");
  EXPECT_EQ(w.watched.watched_flags_pass(false), 1);
  EXPECT_FALSE(w.t.exists("flags/go.flg"));
  EXPECT_EQ(w.host.events, std::vector<std::string>{"run poll 2:5020/1"});
  EXPECT_TRUE(log.contains("Flag found: go.flg")) << log.all();
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
}

// Firing creates the missing file, which is why the second pass is quiet; deleting it arms the
// entry again.
TEST(WatchedFlags, InvertedFlagFiresOnceUntilRemoved) {
  World w;
  w.watched.set_flags({w.flag("!here.flg")});
  LogCapture log;
  EXPECT_EQ(w.watched.watched_flags_pass(false), 1);
  EXPECT_TRUE(w.t.exists("flags/here.flg"));
  EXPECT_TRUE(log.contains("Flag absent: here.flg")) << log.all();
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  ASSERT_TRUE(remove_file(w.t.path("flags/here.flg")).ok());
  EXPECT_EQ(w.watched.watched_flags_pass(false), 1);
}

TEST(WatchedFlags, ChangedFlagFiresOnANewTimeAndStays) {
  World w;
  w.t.write("flags/nodelist.upd", "");
  // Fixed times, 1000 and later 2000, make the change certain however quickly the test runs.
  ASSERT_TRUE(set_file_mtime(w.t.path("flags/nodelist.upd"), 1000).ok());
  w.watched.set_flags({w.flag("+nodelist.upd")});
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);  // learns the time
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  ASSERT_TRUE(set_file_mtime(w.t.path("flags/nodelist.upd"), 2000).ok());
  EXPECT_EQ(w.watched.watched_flags_pass(false), 1);
  EXPECT_TRUE(w.t.exists("flags/nodelist.upd"));
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
}

TEST(WatchedFlags, DuringASessionOnlyMarkedEntriesCount) {
  World w;
  w.t.write("flags/a.flg", "");
  w.t.write("flags/b.flg", "");
  w.watched.set_flags({w.flag("a.flg", "A"), w.flag("%b.flg", "B")});
  // The unmarked a.flg comes first in the list and exists, yet is passed over and left on disk.
  EXPECT_EQ(w.watched.watched_flags_pass(true), 1);
  EXPECT_EQ(w.watched.watched_flags_pass(true), 0);
  EXPECT_EQ(w.host.events, std::vector<std::string>{"run B"});
  EXPECT_TRUE(w.t.exists("flags/a.flg"));
}

TEST(WatchedFlags, SemaphoreFlagIsDrained) {
  World w;
  // The process id keeps test runs side by side from sharing a semaphore, and the unlink below
  // clears a leftover of the same name.
  std::string text = "\\SEMwatch" + std::to_string(process_id());
  std::string name = semaphore_name_for_path(text);
  (void)semaphore_unlink(name);
  w.watched.set_flags({w.flag(text)});
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  {
    BusyFlags other(w.dirs, BusyFlagOptions{}, w.clock);
    // Created twice, yet a single pass must leave the semaphore testing as absent, and the pass
    // after it must not fire.
    ASSERT_EQ(other.semaphore_create(name), 0);
    ASSERT_EQ(other.semaphore_create(name), 0);
    EXPECT_EQ(w.watched.watched_flags_pass(false), 1);
    EXPECT_FALSE(w.sems.semaphore_test(name));
  }
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  EXPECT_TRUE(semaphore_unlink(name).ok());
}

TEST(WatchedFlags, FlagThatCannotBeConsumedIsReportedAndPassedOver) {
  World w;
  w.t.mkdir("flags/stuck.flg");  // a directory: cannot be removed as a file
  w.t.write("flags/next.flg", "");
  w.watched.set_flags({w.flag("stuck.flg", "S"), w.flag("next.flg", "N")});
  // The result 1 comes from next.flg: the stuck entry is reported but neither runs its command nor
  // ends the pass.
  EXPECT_EQ(w.watched.watched_flags_pass(false), 1);
  EXPECT_EQ(w.host.events,
            (std::vector<std::string>{"status Unable to remove flag stuck.flg",
                                      "monitor Unable to remove flag stuck.flg", "run N"}));
}

TEST(WatchedFlags, PassStopsWhenTheListIsReplacedOrAnActionAsks) {
  World w;
  w.t.write("flags/a.flg", "");
  w.watched.set_flags({w.flag("a.flg")});
  // Destroys the entry whose commands are running, so the pass must work from its own copy and
  // return 0.
  w.host.on_run = [&] { w.watched.set_flags({}); };
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  w.t.write("flags/a.flg", "");
  w.watched.set_flags({w.flag("a.flg")});
  // Clearing the callback leaves the stop request as the only reason for the second 0. The flag is
  // still consumed, because that happens before the commands run.
  w.host.on_run = nullptr;
  w.host.stop = true;
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  EXPECT_FALSE(w.t.exists("flags/a.flg"));
}

TEST(WatchedFlags, UnreachableNetworkPacketsDirectorySetsErrorState) {
  World w;
  w.dirs.packets = w.t.path("gone/");
  // A separate object is needed because WatchedFlags copies the directories when constructed, so
  // w.watched would still use the old packets path.
  WatchedFlags watched(w.dirs, 1, w.sems, w.host);
  watched.set_packets_remote(true);
  // This absent inverted flag would fire if the list were reached; the lone error event shows that
  // the pass ended before it.
  watched.set_flags({w.flag("!x.flg")});
  EXPECT_EQ(watched.watched_flags_pass(false), 0);
  EXPECT_EQ(w.host.events, std::vector<std::string>{"error 6"});
}

TEST(SleepFlags, TaskSleepsWhileTheFlagExists) {
  World w;
  std::string flag = w.t.path("flags/sleep.all");
  EXPECT_EQ(w.watched.sleep_marker_path(), w.t.path("flags/IS_SLEEP.`0A"));
  LogCapture log;
  EXPECT_FALSE(w.watched.sleep_check(flag, false));
  w.t.write("flags/sleep.all", "");
  EXPECT_TRUE(w.watched.sleep_check(flag, false));
  EXPECT_TRUE(w.t.exists("flags/IS_SLEEP.`0A"));
  // A repeated check while asleep adds no events, as the next expectation shows.
  EXPECT_TRUE(w.watched.sleep_check(flag, false));
  EXPECT_EQ(w.host.events, (std::vector<std::string>{"saver", "purge"}));
  ASSERT_TRUE(remove_file(flag).ok());
  EXPECT_FALSE(w.watched.sleep_check(flag, false));
  EXPECT_FALSE(w.t.exists("flags/IS_SLEEP.`0A"));
  EXPECT_EQ(w.host.events, (std::vector<std::string>{"saver", "purge", "purge", "timers"}));
  EXPECT_TRUE(log.contains("Going to sleep")) << log.all();
  EXPECT_TRUE(log.contains("Waking up")) << log.all();
  // Inverted: asleep while the flag is absent; the pass hands Sleep entries over.
  w.watched.set_flags({w.flag("!awake.flg", "Sleep")});
  // Sleep entries change the state without counting as fired, so the pass returns 0 both when
  // falling asleep and when waking.
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  EXPECT_TRUE(w.watched.asleep());
  w.t.write("flags/awake.flg", "");
  EXPECT_EQ(w.watched.watched_flags_pass(false), 0);
  EXPECT_FALSE(w.watched.asleep());
}

}  // namespace
}  // namespace korvex
