/*
 * Checks the event engine from schedule text to visible effect, on a clock the tests move by hand.
 * Text is compiled into records and route lists, then engine passes and condition queries are made
 * at chosen moments. Recording hooks take the mailer's place and turn the actions they override
 * into strings in one list, so that both order and repetition can be compared. An engine remembers
 * what it has already run, so the order of calls within a test matters. Where a restart is tested,
 * a second fixture plays the new process and gets the old state only through the map file.
 */
#include "events/event_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

// A Sunday midnight on the local clock (4 January 1970 plus 2900 weeks).
constexpr int64_t kSunday = 259200 + int64_t{7 * 86400} * 2900;

// Day 0 is Sunday and day 6 Saturday, the numbering the schedule's own day prefixes use. For
// example at(1, 12, 0) is kSunday + 86400 + 43200, Monday noon. Plain addition is enough because
// the hooks return UTC unchanged as local time, so no daylight shift can move a result.
int64_t at(int day, int hour, int minute) {
  return kSunday + day * 86400 + hour * 3600 + minute * 60;
}

// The mailer's side as the tests see it: the clock is local already, node
// conditions are address masks, actions are recorded.
class RecordingHooks : public EventHooks {
 public:
  // Identity mapping: the engine follows local time, so without it the expected hours would depend
  // on the time zone of the machine running the tests.
  int64_t local_time(int64_t utc) override { return utc; }
  void report_error_line(const std::string& file, int line) override {
    // Only the file name is kept, so expectations such as "more.ctl:2" hold wherever the temporary
    // directory lies.
    errors.push_back(path_file(file) + ":" + std::to_string(line));
  }
  void report(std::string_view text) override { reports.emplace_back(text); }
  // Anything without '<' counts as well formed, which is just enough to let the "2:5020/<1>" line
  // be refused.
  bool condition_valid(std::string_view text) override {
    return text.find('<') == std::string_view::npos;
  }
  // The condition is a list of masks separated by blanks, and one matching word is enough. An
  // empty condition gives false here, so an event without a node list holds for a node only if the
  // engine decides that without relying on this answer; the LIMITIN 5 line further down depends on
  // it.
  bool node_matches(std::string_view condition, const Address& a) override {
    bool result = false;
    std::string_view rest = condition;
    for (;;) {
      std::string_view word = next_word(rest, &rest);
      if (word.empty()) break;
      if (match_address_mask(own, word, a) != 0) result = true;
    }
    return result;
  }
  const OwnAddresses& own_addresses() override { return own; }
  void log(std::string_view text) override { logged.emplace_back(text); }
  void set_exit_code(int code) override { exit_code = code; }
  bool exit_code_set() override { return exit_code != 0; }
  // The flavour is written as its number, so a plain poll reads "poll 2:5020/1 0". An empty node
  // list leaves a trailing blank, which is why a repack without nodes is expected as "repack ".
  void poll(std::string_view nodes, uint16_t flavour) override {
    ran.push_back("poll " + std::string(nodes) + " " + std::to_string(flavour));
  }
  void repack(std::string_view nodes) override { ran.push_back("repack " + std::string(nodes)); }
  void exec(std::string_view command) override { ran.push_back("exec " + std::string(command)); }
  void set(std::string_view s) override { ran.push_back("set " + std::string(s)); }
  void change_flavour(std::string_view nodes, uint16_t flavour) override {
    ran.push_back("flavour " + std::string(nodes) + " " + std::to_string(flavour));
  }
  // The question itself is recorded before the answer is given, so a test can tell a cancelled
  // catch-up from one that was never offered. Returning false is the operator's cancel.
  bool confirm_missed(std::string_view name, std::string_view) override {
    ran.push_back("missed " + std::string(name));
    return !cancel_missed;
  }

  OwnAddresses own;
  std::vector<std::string> errors, reports, logged, ran;
  int exit_code = 0;
  bool cancel_missed = false;
};

struct Fixture {
  // The own address is set before any text is loaded, because a route line that targets
  // 2:5020/9999 has to be refused as pointing at ourselves. The clock starts on Monday at noon, so
  // tests that set no time of their own run at that moment.
  Fixture() : engine(clock, hooks) {
    hooks.own.main = {{2, 5020, 9999, 0}, ""};
    clock.set_seconds(at(1, 12, 0));
  }
  int load(std::string_view text) {
    return engine.load_events_text(text, "/etc/korvex/EVENTS.CTL");
  }
  void set_time(int64_t t) { clock.set_seconds(t); }

  // The engine keeps references to the clock and the hooks, so both are declared before it:
  // members are constructed in this order and destroyed in reverse, and the engine never outlives
  // what it refers to.
  FakeClock clock;
  RecordingHooks hooks;
  EventEngine engine;
};

// One schedule line and the first record it must give. Times are packed with the hour in the high
// byte and the minute in the low one, so 0x091E is 9:30. Days run from 0 to 6, and both are -1 for
// a periodic event. For a line with several records only the count covers the later ones. Rows
// with -1 leave the other fields at their defaults, since the loop does not look at them.
struct LineCase {
  const char* line;
  int records;  // -1: an error line
  uint16_t kind = 0;
  uint16_t start = 0, end = 0;
  int16_t start_day = 0, end_day = 0;
  uint16_t parameter = 0;
  uint8_t flags = 0;
  const char* text = "";
};

TEST(EventFile, EveryLineFormCompilesToItsRecords) {
  // A start without an end lasts an hour: 22:00 gives 0x1600 to 0x1700, and a daily 23:30 wraps to
  // 0:30. With a single day named the window stays inside that day, so 3.23:10 ends at 23:59
  // (0x173B). Day 7 is folded to Sunday, 0. For P.01:30 the start field holds the period, 1:30
  // (0x011E), not a time of day. A missing time means the whole day for HOLD but is an error for
  // POLL and LIMITIN, and the number of EXIT may stand before or after the time.
  const LineCase kCases[] = {
      {"POLL 2:5020/100 22:00", 1, kEvPoll, 0x1600, 0x1700, 0, 6, 0, 0, "2:5020/100"},
      {"POLL 2:5020/100", -1},
      {"poll (crash imm) 2:5020/100 2:5020/101 8:00-9:30", 1, kEvPoll, 0x0800, 0x091E, 0, 6,
       kFlavourCrash | kFlavourImmediate, 0, "2:5020/100 2:5020/101"},
      {"HOLD (500) 2:5020/*", 1, kEvHold, 0, kEndOfDay, 0, 6, 500, 0, "2:5020/*"},
      {"EXIT 21:00 100", 1, kEvExit, 0x1500, 0x1600, 0, 6, 100, 0, ""},
      {"EXIT 100 21:00", 1, kEvExit, 0x1500, 0x1600, 0, 6, 100, 0, ""},
      {"FLAVOR (CRASH) 2:5020/* 1.08:00-5.17:00", 1, kEvFlavour, 0x0800, 0x1100, 1, 5,
       kFlavourCrash, 0, "2:5020/*"},
      {"REPACK P.01:30", 1, kEvRepack, 0x011E, 0x021E, -1, -1, 0, 0, ""},
      {"POLL 2:5020/1 23:30", 1, kEvPoll, 0x171E, 0x001E, 0, 6, 0, 0, "2:5020/1"},
      {"POLL 2:5020/1 3.23:10", 1, kEvPoll, 0x170A, 0x173B, 3, 3, 0, 0, "2:5020/1"},
      {"POLL 2:5020/1 7.10:00", 1, kEvPoll, 0x0A00, 0x0B00, 0, 0, 0, 0, "2:5020/1"},
      {"POLL 2:5020/1 22:00-24:00", 1, kEvPoll, 0x1600, kEndOfDay, 0, 6, 0, 0, "2:5020/1"},
      {"POLL 2:5020/1 6:00,18:00", 2, kEvPoll, 0x0600, 0x0700, 0, 6, 0, 0, "2:5020/1"},
      {"Start EXEC knc -q", 1, kEvExec, 0, kEndOfDay, 0, 6, 0, kEventStart, "knc -q"},
      {"Critical Start SET Log_Buffer 0 1:00", 2, kEvSet, 0, kEndOfDay, 0, 6, 0,
       kEventCritical | kEventStart, "Log_Buffer 0"},
      {"LIMITOUT 30 2:5020/*", 1, kEvLimitOut, 0, kEndOfDay, 0, 6, 30, 0, "2:5020/*"},
      {"LIMITIN 10 20:00-21:00", 1, kEvLimitIn, 0x1400, 0x1500, 0, 6, 10, 0, ""},
      {"LIMITIN 10", -1},
      {"DELAYFILES *.ZIP 2:5020/*", 1, kEvDelayFiles, 0, kEndOfDay, 0, 6, 0, 0, "*.ZIP 2:5020/*"},
      {"MAILONLY 2:5020/* 9:00-18:00", 1, kEvMailOnly, 0x0900, 0x1200, 0, 6, 0, 0, "2:5020/*"},
      {"BREAK 3:00", 1, kEvBreak, 0x0300, 0x0400, 0, 6, 0, 0, ""},
      {"KEYMACRO 9:00 #", -1},
      {"HOLD", -1},
      {"HOLD ", -1},
      {"HOLDS 2:5020/1", -1},
      {"FROBNICATE 2:5020/1 10:00", -1},
      {"POLL 2:5020/1 25:00", -1},
      {"POLL 2:5020/1 12:61", -1},
      {"POLL 2:5020/1 1.10:00-12:00", -1},
      {"POLL 2:5020/1 P.00:00", -1},
      {"EXIT", -1},
      {"EXIT 21:x0", -1},
      {"HOLD 2:5020/<1>", -1},
      {"MAILONLY", -1},
  };
  for (const LineCase& c : kCases) {
    SCOPED_TRACE(c.line);
    // A new engine for each row, so neither records nor reported errors carry over from the line
    // before.
    Fixture f;
    const int errors = f.load(c.line);
    if (c.records < 0) {
      EXPECT_EQ(errors, 1);
      EXPECT_TRUE(f.engine.events().empty());
      ASSERT_EQ(f.hooks.errors.size(), 1u);
      EXPECT_EQ(f.hooks.errors[0], "EVENTS.CTL:1");
      continue;
    }
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(f.engine.events().size(), static_cast<size_t>(c.records));
    const EventRecord& e = f.engine.events().front();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.start, c.start);
    EXPECT_EQ(e.end, c.end);
    EXPECT_EQ(e.start_day, c.start_day);
    EXPECT_EQ(e.end_day, c.end_day);
    EXPECT_EQ(e.parameter, c.parameter);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.magic, kEventMagic);
    // The CRC covers exactly the stored text, after flags, parameter and times have been taken
    // off. The engine compares the two later to detect a record changed in memory.
    EXPECT_EQ(e.text_crc, event_text_crc(c.text));
    // Zero means that the event has not run yet, so it may run as soon as its window is open.
    EXPECT_EQ(e.next_allowed, 0u);
  }
}

TEST(EventFile, BadLinesAreReportedWithFileAndLineAndTheRestCompiles) {
  Fixture f;
  TempTree tree;
  tree.write("more.ctl", "POLL 2:5020/7 10:00\nNOSUCH 1\n");
  const std::string text =
      "; schedule\n"
      "POLL 2:5020/1 25:00\n"
      "Define NET 2:5020\n"
      "HOLD NET/5\n"
      "Include " +
      tree.path("more.ctl") +
      "\n"
      "EXIT 12:61\n"
      "POLL 2:5020/2 10:00\n"
      "POLL 2:5020/3 10:30-11:30\n";  // overlaps the one before: both hold
  EXPECT_EQ(f.engine.load_events_text(text, tree.path("EVENTS.CTL")), 3);
  EXPECT_EQ(f.hooks.errors,
            (std::vector<std::string>{"EVENTS.CTL:2", "more.ctl:2", "EVENTS.CTL:6"}));
  // Included events take the place of the Include line, so the order is 5, 7, 2, 3. The first
  // comes from "HOLD NET/5" and shows that the Define is replaced before the line is compiled.
  ASSERT_EQ(f.engine.events().size(), 4u);
  EXPECT_EQ(f.engine.events()[0].text, "2:5020/5");
  EXPECT_EQ(f.engine.events()[1].text, "2:5020/7");
  EXPECT_EQ(f.engine.events()[3].text, "2:5020/3");
}

TEST(EventFile, EmptyAndHugeFilesAndDeepIncludes) {
  Fixture f;
  EXPECT_EQ(f.load(""), 0);
  EXPECT_TRUE(f.engine.events().empty());

  std::string huge;
  for (int i = 0; i < 20000; ++i) {
    // Every thousandth line has an impossible time, which makes 20 bad lines and 20000 - 20 =
    // 19980 records.
    huge += (i % 1000 == 999) ? "POLL 1:2/3 99:99\n" : "HOLD 2:5020/" + std::to_string(i) + "\n";
  }
  huge += std::string(5000, 'x') + "\n";  // an overlong line is read in pieces
  // A lower bound only, because the overlong line may add more than one error depending on how
  // many pieces it is read in.
  EXPECT_GE(f.load(huge), 20);
  EXPECT_EQ(f.engine.events().size(), 19980u);

  // An include of itself stops at the nesting limit with a report.
  TempTree tree;
  tree.write("self.ctl", "Include " + tree.path("self.ctl") + "\nHOLD 2:5020/1\n");
  Fixture g;
  // Reaching the nesting limit goes to the operator as a text and is not counted as an error line,
  // hence 0.
  EXPECT_EQ(g.engine.load_events(tree.path("self.ctl")), 0);
  // The HOLD line after the Include is compiled once for each time the file is read: the outer
  // reading and ten nested ones, 11 in all.
  EXPECT_EQ(g.engine.events().size(), 11u);
  ASSERT_FALSE(g.hooks.reports.empty());
}

TEST(EventFile, RelativeTimesCountFromTheReading) {
  Fixture f;
  // The clock has to be set before loading, because the offset is added while the text is read:
  // 13:55 + 0:10 gives 14:05.
  f.set_time(at(2, 13, 55));
  ASSERT_EQ(f.load("Relative REPACK 0:10\nRelative HOLD 2:5020/1 10:30-11:00"), 0);
  EXPECT_EQ(f.engine.events()[0].start, 0x0E05);  // 14:05-15:05
  EXPECT_EQ(f.engine.events()[0].end, 0x0F05);
  EXPECT_EQ(f.engine.events()[1].start, 0x0019);  // 10:30 + 13:55 loses a day: 00:25
  EXPECT_EQ(f.engine.events()[1].end, 0x0037);
}

TEST(EventFile, RouteLinesBuildTheirLists) {
  Fixture f;
  const std::string text =
      "MAIL-FOR 2:5020/* Hub\n"
      "FILES-FOR 2:5020/* 2:5020/0\n"
      "ALL-FROM 2:5030/* Host 22:00-6:00\n"
      "SHARE 2:5040/1 2:5040/2\n"
      "SHARE 2:5040/3 2:5040/4 8:00-9:00\n"
      "MAIL-FOR Hub\n"                   // no node list
      "MAIL-FOR 2:5020/* 2:5020/9999\n"  // our own address
      "MAIL-FOR 2:5020/* 2:5020/*\n"     // a wildcard target
      "MAIL-FOR 2:5020/* | 2:5020/1\n";
  // The four refused lines are the last four. ALL-FROM goes into both lists, which is why the mail
  // routes and the file routes each have two entries from one line of their own and this shared
  // one.
  EXPECT_EQ(f.load(text), 4);
  ASSERT_EQ(f.engine.mail_routes().size(), 2u);
  EXPECT_EQ(f.engine.mail_routes()[0].target,
            (Address{kRouteHub, kRouteHub, kRouteHub, kRouteHub}));
  EXPECT_EQ(f.engine.mail_routes()[0].window, "0:00-24:00");
  EXPECT_TRUE(f.engine.mail_routes()[1].origin);
  EXPECT_EQ(f.engine.mail_routes()[1].window, "22:00-6:00");
  EXPECT_EQ(f.engine.mail_routes()[1].target,
            (Address{kRouteHost, kRouteHost, kRouteHost, kRouteHost}));
  ASSERT_EQ(f.engine.file_routes().size(), 2u);
  EXPECT_EQ(f.engine.file_routes()[0].target, (Address{2, 5020, 0, 0}));
  ASSERT_EQ(f.engine.shares().size(), 2u);
  EXPECT_TRUE(f.engine.events().empty());
  // Shares hold for their nodes inside their windows.
  EXPECT_EQ(f.engine.shared_addresses({2, 5040, 1, 0}), (std::vector<Address>{{2, 5040, 2, 0}}));
  // The second share is open from 8:00 to 9:00 only. The clock still stands at noon here, and the
  // same query succeeds once it is moved to 8:30.
  EXPECT_TRUE(f.engine.shared_addresses({2, 5040, 3, 0}).empty());
  f.set_time(at(1, 8, 30));
  EXPECT_EQ(f.engine.shared_addresses({2, 5040, 3, 0}), (std::vector<Address>{{2, 5040, 4, 0}}));
}

// What runs and what holds, hour by hour over a week.
TEST(EventSchedule, DayAndTimeTableAgainstWhatRunsAndHolds) {
  const std::string text =
      "POLL 2:5020/1 22:00\n"                     // 0: daily 22:00-23:00
      "POLL 2:5020/2 23:30\n"                     // 1: daily across midnight 23:30-0:30
      "FLAVOR (HOLD) 2:5020/3 1.08:00-5.17:00\n"  // 2: weekdays 08:00-17:00
      "EXEC nightly 6.02:00-6.03:00\n"            // 3: Saturdays only
      "MAILONLY 2:5020/* 20:00-8:00\n";           // condition, across midnight
  struct Step {
    int day, hour, minute;
    const char* runs;  // the action that runs at this moment, "" none
    bool mail_only;
  };
  const Step kSteps[] = {
      {1, 7, 59, "", true},
      {1, 8, 0, "flavour 2:5020/3 512", false},
      {1, 9, 0, "", false},  // done until Tuesday 08:00
      {1, 21, 59, "", true},
      {1, 22, 0, "poll 2:5020/1 0", true},
      {1, 22, 30, "", true},  // once per window
      {1, 23, 0, "", true},   // the window has ended
      {1, 23, 45, "poll 2:5020/2 0", true},
      {2, 0, 15, "", true},  // still its window, already ran
      {2, 8, 0, "flavour 2:5020/3 512", false},
      {6, 2, 30, "exec nightly", true},
      {6, 8, 30, "", false},  // no flavour on Saturday
      {6, 22, 10, "poll 2:5020/1 0", true},
      {0, 2, 30, "", true},  // no exec on Sunday
  };
  Fixture f;
  ASSERT_EQ(f.load(text), 0);
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::to_string(s.day) + " " + std::to_string(s.hour) + ":" +
                 std::to_string(s.minute));
    f.set_time(at(s.day, s.hour, s.minute));
    f.hooks.ran.clear();
    // A pass carries out at most one event, so passes are repeated until none is left. The loop
    // ends only because an event that ran is barred until its next start.
    while (f.engine.run_events(false) > 0) {
    }
    EXPECT_EQ(f.hooks.ran.empty() ? std::string() : f.hooks.ran.front(), s.runs);
    // Checking the front alone would miss a second action at the same moment, or the same one run
    // twice.
    EXPECT_LE(f.hooks.ran.size(), 1u);
    EXPECT_EQ(f.engine.event_holds({2, 5020, 7, 0}, kEvMailOnly), s.mail_only);
    // Asked at every step, inside and outside the window: a node that is not on the list is never
    // held, whatever the hour.
    EXPECT_FALSE(f.engine.event_holds({2, 5030, 7, 0}, kEvMailOnly));
  }
}

TEST(EventSchedule, PeriodicAndStartEvents) {
  Fixture f;
  ASSERT_EQ(f.load("REPACK P.01:30\nStart EXEC hello\nStart POLL 2:5020/1\n"), 0);
  // A start pass takes only events marked Start. The periodic REPACK is due as well but is absent
  // from the list; it first runs in the normal passes below.
  EXPECT_EQ(f.engine.run_events_until_idle(true, ""), kEventsRan);
  EXPECT_EQ(f.hooks.ran, (std::vector<std::string>{"exec hello", "poll 2:5020/1 0"}));
  EXPECT_EQ(f.engine.run_events(true), 0);  // never again

  int repacks = 0;
  // Ten-minute steps hit each multiple of the 90-minute period exactly, at 0, 90, 180, 270 and 360
  // minutes. Both ends are included, so six hours give five runs and not four.
  for (int minutes = 0; minutes <= 6 * 60; minutes += 10) {
    f.set_time(at(1, 12, 0) + minutes * 60);
    f.hooks.ran.clear();
    (void)f.engine.run_events_until_idle(false, "");
    for (const std::string& r : f.hooks.ran) {
      EXPECT_EQ(r, "repack ");
      ++repacks;
    }
  }
  EXPECT_EQ(repacks, 5);  // at 0, 1:30, 3:00, 4:30 and 6:00
}

TEST(EventSchedule, ExitSetsTheErrorlevel) {
  Fixture f;
  ASSERT_EQ(f.load("EXIT 21:00 100"), 0);
  f.set_time(at(3, 20, 59));
  EXPECT_EQ(f.engine.run_events_until_idle(false, ""), 0);
  f.set_time(at(3, 21, 0));
  // The window opens at its first minute: nothing at 20:59, the exit at 21:00. The result tells
  // the caller to stop, while the errorlevel 100 reaches the mailer through the hook.
  EXPECT_EQ(f.engine.run_events_until_idle(false, ""), kEventsExited);
  EXPECT_EQ(f.hooks.exit_code, 100);
}

TEST(EventSchedule, CriticalEventMissedWhileDownRunsAtStart) {
  TempTree tree;
  const std::string map = tree.path("EVENTS.$01");
  const std::string text = "Critical POLL 2:5020/1 21:00\nPOLL 2:5020/2 21:00\n";
  {
    Fixture f;
    ASSERT_EQ(f.load(text), 0);
    f.set_time(at(2, 20, 0));
    EXPECT_EQ(f.engine.run_events_until_idle(false, map), 0);
    // The passes before this write the map only if something ran, and nothing did at 20:00, so it
    // is saved explicitly.
    ASSERT_TRUE(f.engine.save_events_map(map));
    // The map's file time serves as the time of the last run when none is known. It must be put on
    // the test's clock, otherwise the real time of writing would decide what counts as missed.
    ASSERT_TRUE(set_file_mtime(map, at(2, 20, 0)).ok());
  }
  struct Case {
    int64_t now;
    bool cancel;
    int result;
    std::vector<std::string> ran;
  };
  // Both polls had their window from 21:00 to 22:00, but only the Critical one is caught up. The
  // plain poll to 2:5020/2 is simply lost until the next day, so it appears in no expected list.
  const Case kCases[] = {
      {at(2, 23, 0), false, kEvPoll, {"missed Poll", "poll 2:5020/1 0"}},
      {at(2, 23, 0), true, kEventsCancelled, {"missed Poll"}},
      {at(2, 21, 30), false, 0, {}},  // the window is not over: not missed
      {at(3, 1, 0), false, kEvPoll, {"missed Poll", "poll 2:5020/1 0"}},  // over midnight
  };
  for (const Case& c : kCases) {
    Fixture f;
    ASSERT_EQ(f.load(text), 0);
    f.engine.load_map(map);
    f.set_time(c.now);
    f.hooks.cancel_missed = c.cancel;
    // The result 0 also shows that the start pass neither asks about the missed event nor uses it
    // up; that is left to the first normal pass.
    EXPECT_EQ(f.engine.run_events_until_idle(true, ""), 0);  // the start pass comes first
    if (c.now == at(2, 21, 30)) {
      // Inside the window both run as usual, no catch-up needed.
      EXPECT_EQ(f.engine.run_events(false), kEvPoll);
      continue;
    }
    EXPECT_EQ(f.engine.run_events(false), c.result);
    EXPECT_EQ(f.hooks.ran, c.ran);
    if (c.cancel) {
      // A cancelled catch-up counts as settled, or the operator would be asked again on every
      // pass.
      EXPECT_EQ(f.engine.run_events(false), 0);  // asked once only
    }
  }
}

TEST(EventsMap, NextAllowedTimesSurviveARestartAndAChangedFile) {
  TempTree tree;
  const std::string map = tree.path("EVENTS.$01");
  Fixture f;
  ASSERT_EQ(f.load("POLL 2:5020/1 22:00\nStart EXEC hi\nPOLL 2:5020/2 22:00\n"), 0);
  f.set_time(at(1, 22, 5));
  EXPECT_EQ(f.engine.run_events_until_idle(false, map), kEventsRan);
  EXPECT_EQ(f.hooks.ran.size(), 2u);
  EXPECT_EQ(file_size(map), 2 * 29);  // the Start event is not saved

  // Read again with one more event in front: the two that ran stay done.
  Fixture g;
  // Saved records are matched by key and not by position. Here the windows are all alike, so the
  // text CRC within the key is what tells the three polls apart, and only the new one is free to
  // run.
  ASSERT_EQ(
      g.load("HOLD 2:5020/9\nPOLL 2:5020/1 22:00\nPOLL 2:5020/3 22:00\nPOLL 2:5020/2 22:00\n"), 0);
  g.engine.load_map(map);
  g.set_time(at(1, 22, 30));
  while (g.engine.run_events(false) > 0) {
  }
  EXPECT_EQ(g.hooks.ran, (std::vector<std::string>{"poll 2:5020/3 0"}));
}

TEST(EventsMap, DamagedMapIsIgnoredAndWrittenAnew) {
  TempTree tree;
  const std::string map = tree.path("EVENTS.$01");
  Fixture f;
  ASSERT_EQ(f.load("POLL 2:5020/1 22:00\n"), 0);
  f.set_time(at(1, 22, 5));
  ASSERT_EQ(f.engine.run_events_until_idle(false, map), kEventsRan);
  std::string good;
  ASSERT_TRUE(read_file(map, &good).ok());

  std::string bad_magic = good;
  // Byte 23 is the low byte of the magic 0x3F9D that closes the used part of a record.
  bad_magic[23] = 0;
  // The cases are a record cut short, a length that is no multiple of 29, a wrong magic, and three
  // records of the right length whose magic is wrong throughout.
  const std::string kDamaged[] = {good.substr(0, 20), good + "x", bad_magic,
                                  std::string(29 * 3, '\xFF')};
  for (const std::string& damaged : kDamaged) {
    ASSERT_TRUE(write_file(map, damaged).ok());
    Fixture g;
    ASSERT_EQ(g.load("POLL 2:5020/1 22:00\n"), 0);
    g.engine.load_map(map);
    // A refused map must not lend its file time either, so the last run stays unknown.
    EXPECT_EQ(g.engine.previous_run(), 0);
    g.set_time(at(1, 22, 30));
    EXPECT_EQ(g.engine.run_events_until_idle(false, map), kEventsRan);  // runs again
    std::string rewritten;
    ASSERT_TRUE(read_file(map, &rewritten).ok());
    EXPECT_EQ(rewritten.size(), 29u);
    EXPECT_EQ(static_cast<uint8_t>(rewritten[23]), 0x9D);
  }
}

TEST(EventsMap, RecordLayoutIsLittleEndian) {
  EventRecord e;
  e.kind = kEvPoll;
  e.start = 0x1600;
  e.end = 0x1700;
  e.start_day = -1;
  e.end_day = 6;
  e.parameter = 0x8002;
  e.flags = kEventCritical;
  e.text_crc = 0x31C3;
  e.next_allowed = 0x11223344;
  // The first 15 bytes, up to and including the CRC, are the key. The next-allowed time starts at
  // byte 15 and the magic stands at 23 and 24. A changed offset would make saved maps unreadable.
  const auto b = encode_event_record(e);
  const uint8_t kWant[29] = {2,    0,    0, 0x16, 0,    0x17, 0xFF, 0xFF, 6,    0,
                             0x02, 0x80, 1, 0xC3, 0x31, 0x44, 0x33, 0x22, 0x11, 0,
                             0,    0,    0, 0x9D, 0x3F, 0,    0,    0,    0};
  EXPECT_EQ(0, std::memcmp(b.data(), kWant, 29));
  const EventRecord d = decode_event_record(b);
  EXPECT_TRUE(same_event_key(d, e));
  EXPECT_EQ(d.next_allowed, e.next_allowed);
  // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits, so it pins the
  // polynomial and the start value.
  EXPECT_EQ(event_text_crc("123456789"), 0x31C3);
}

TEST(EventTests, HoldsLimitsBreaksAndDelays) {
  Fixture f;
  ASSERT_EQ(f.load("HOLD (500) 2:5020/*\n"
                   "LIMITOUT 30 2:5020/*\nLIMITOUT 10 2:5020/1\nLIMITIN 5 0:00-24:00\n"
                   "BREAK 2:5020/1 12:00-13:00\n"
                   "DELAYFILES *.ZIP 2:5020/*\n"
                   "RESTOREOUT (CRASH) 2:5020/*\n"),
            0);
  f.set_time(at(1, 12, 10));
  uint16_t p = 0;
  EXPECT_TRUE(f.engine.event_holds({2, 5020, 1, 0}, kEvHold, 100, &p));
  EXPECT_EQ(p, 500);
  // The parameter has to exceed the value asked for: 500 is above 100 but not above 600.
  EXPECT_FALSE(f.engine.event_holds({2, 5020, 1, 0}, kEvHold, 600));
  EXPECT_FALSE(f.engine.event_holds({2, 5030, 1, 0}, kEvHold, 0));
  EXPECT_FALSE(f.engine.event_holds(kBareNumber, kEvHold, 0));
  EXPECT_TRUE(f.engine.event_holds({2, 5020, 1, 0}, kEvRestoreOut, 0, &p));
  EXPECT_EQ(p, kFlavourCrash);

  // Both LIMITOUT lines match node 1 and the smaller limit wins, 10 over 30. Node 2 matches only
  // the wildcard line.
  EXPECT_EQ(f.engine.session_limit({2, 5020, 1, 0}, false), 10);
  EXPECT_EQ(f.engine.session_limit({2, 5020, 2, 0}, false), 30);
  EXPECT_EQ(f.engine.session_limit({2, 5030, 2, 0}, false), 0);
  EXPECT_EQ(f.engine.session_limit({2, 5030, 2, 0}, true), 5);

  // Asking for any node uses up every BREAK event whose window is open, so the matching node gets
  // false right afterwards and has to wait for the next day's window.
  EXPECT_FALSE(f.engine.break_due({2, 5020, 2, 0}));  // not this node, but the break is used
  EXPECT_FALSE(f.engine.break_due({2, 5020, 1, 0}));
  f.set_time(at(2, 12, 0));
  EXPECT_TRUE(f.engine.break_due({2, 5020, 1, 0}));
  EXPECT_FALSE(f.engine.break_due({2, 5020, 1, 0}));  // once per window

  EXPECT_TRUE(f.engine.file_delayed("FILES.ZIP", {2, 5020, 1, 0}));
  EXPECT_EQ(f.hooks.logged.back(), "Sending of FILES.ZIP is delayed");
  EXPECT_FALSE(f.engine.file_delayed("FILES.TXT", {2, 5020, 1, 0}));
  EXPECT_FALSE(f.engine.file_delayed("FILES.ZIP", {2, 5030, 1, 0}));
}

// The first round damages the magic, the second changes the text while its stored CRC stays as it
// was. Either way the pass must end in an exit before the poll is carried out, since a damaged
// record could name the wrong node.
TEST(EventTests, CorruptEventInMemoryEndsWithExitCodeOne) {
  for (int damage = 0; damage < 2; ++damage) {
    Fixture f;
    ASSERT_EQ(f.load("POLL 2:5020/1 12:00-13:00\n"), 0);
    f.set_time(at(1, 12, 30));
    EventRecord& e = f.engine.mutable_events()[0];
    if (damage == 0) {
      e.magic = 0x1234;
    } else {
      e.text = "2:5020/2";
    }
    EXPECT_EQ(f.engine.run_events(false), kEventsExited);
    EXPECT_EQ(f.hooks.exit_code, 1);
    EXPECT_TRUE(f.hooks.ran.empty());
    EXPECT_FALSE(f.hooks.logged.empty());
  }
}

}  // namespace
}  // namespace korvex
