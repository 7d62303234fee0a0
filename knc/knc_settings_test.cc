// knc's control file, address parser, switches and list patterns.
#include "knc/knc_settings.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "knc/knc_program.h"
#include "knc/knc_test_support.h"
#include "knc/list_files.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

TEST(KncAddressTest, FormsAndDefaultsFromTheOwnAddress) {
  // The net and node differ from those of most cases, so a part wrongly taken from the own
  // address, or wrongly not taken, shows in the result.
  const Address own{2, 5020, 16, 1};
  struct Case {
    const char* text;
    bool ok;
    Address want;
  } const kCases[] = {
      {"2:5020/15.1", true, {2, 5020, 15, 1}},
      {"1:100/1", true, {1, 100, 1, 0}},
      {"  3:50/7  ", true, {3, 50, 7, 0}},
      {"5030/1", true, {2, 5030, 1, 0}},
      {"5030/1.4", true, {2, 5030, 1, 4}},
      {"15.3", true, {2, 5020, 15, 3}},
      {"7", true, {2, 5020, 16, 7}},     // a bare number is a point of the own node
      {".9", true, {2, 5020, 16, 9}},
      {"/15", true, {2, 5020, 15, 0}},   // a node of the own net
      {"2:*/*", true, {2, -1, -1, 0}},
      {"2:5020", true, {2, 5020, 0, 0}}, // a form cut short: the rest is 0
      {"2:5020/100@fidonet", true, {2, 5020, 100, 0}},
      {"", false, {}},
      {"   ", false, {}},
      {"abc", false, {}},
      {"2:5020/15x", false, {}},
      {"2:99999/1", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Address a;
    // Also run for the texts that must be refused; for those only the return value is checked, as
    // the address has no meaning then.
    ASSERT_EQ(parse_knc_address(c.text, own, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.want);
    }
  }
}

// One control text covers the keywords with their aliases, both separators and mixed case, then
// single lines check the reduced modes and the reset.
TEST(KncControlTest, KeywordsValuesAndDefaults) {
  // The PATH line has a tab, while read_knc_control splits only at a blank or "=", so this passes
  // only if the line reader hands the tab on as a blank.
  const char* text =
      "; knc control file\n"
      "address 2:5020/16.1\n"
      "PATH\t..\\nodelist   ; backslashes are read as slashes\n"
      "NODELIST NODELIST.999\n"
      "pointlist=POINTS.*\n"
      "LIST extra.lst\n"
      "Flag \\SEM\\KNC_DONE\n"
      "flag /tmp/nodelist.new\n"
      "NOZONE 3\n"
      "-ZONE 4\n"
      "ZONE 2\n"
      "+zone 1\n"
      "USEZONE x\n"
      "ReducedList net 5020 5030\n"
      "Unknown keyword\n"
      "Empty\n";
  KncSettings s;
  Capture out, err;
  read_knc_control(text, "knc.ctl", &s, true, out.file(), err.file());
  EXPECT_EQ(s.own, (Address{2, 5020, 16, 1}));
  EXPECT_EQ(s.nodelist_dir, "../nodelist/");
  ASSERT_EQ(s.patterns.size(), 3u);
  EXPECT_EQ(s.patterns[0].text, "NODELIST.999");
  EXPECT_EQ(s.patterns[0].line, 4);
  EXPECT_EQ(s.patterns[1].text, "POINTS.*");
  EXPECT_EQ(s.patterns[2].text, "extra.lst");
  EXPECT_EQ(s.flags, (std::vector<std::string>{"\\SEM\\KNC_DONE", "/tmp/nodelist.new"}));
  EXPECT_EQ(s.excluded_zones, (std::vector<int16_t>{3, 4}));
  // Zones keep the order of their lines, and the refused "x" adds nothing.
  EXPECT_EQ(s.included_zones, (std::vector<int16_t>{2, 1}));
  EXPECT_EQ(s.reduced, ReducedMode::kNet);
  // "NET 5020 5030" is cut after its fourth character, which leaves the two numbers.
  EXPECT_EQ(s.reduced_numbers, (std::vector<int>{5020, 5030}));
  // Comparing the whole stream also shows that the unknown keyword and the keyword without a value
  // are passed over without a message.
  EXPECT_EQ(err.text(), "knc.ctl:13: \"x\" is not a zone number\n");
  EXPECT_NE(out.text().find("<pointlist>=<POINTS.*>\n"), std::string::npos);
  // The echo still has the backslash that nodelist_dir above no longer has.
  EXPECT_NE(out.text().find("<PATH>=<..\\nodelist>\n"), std::string::npos);

  struct Mode {
    const char* line;
    ReducedMode mode;
    std::vector<int> numbers;
  } const kModes[] = {
      {"ReducedList Zone 2 3", ReducedMode::kZone, {2, 3}},
      {"ReducedList regions 50 46", ReducedMode::kRegion, {50, 46}},
      {"ReducedList NET 1 2 3 4 5 6 7 8 9 10 11 12", ReducedMode::kNet,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"ReducedList nothing", ReducedMode::kNone, {}},
  };
  // The same settings object serves every round, so numbers left from the round before would show:
  // the last line names no mode and must come out empty after a round that stored ten. That round
  // gives twelve numbers, of which the first ten stay.
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.line);
    read_knc_control(m.line, "knc.ctl", &s, false, out.file(), err.file());
    EXPECT_EQ(s.reduced, m.mode);
    EXPECT_EQ(s.reduced_numbers, m.numbers);
  }
  // Read again: everything back to the defaults.
  read_knc_control("", "knc.ctl", &s, false, out.file(), err.file());
  EXPECT_EQ(s.own, (Address{1, 1, 1, 1}));
  EXPECT_TRUE(s.patterns.empty());
  EXPECT_TRUE(s.nodelist_dir.empty());
}

TEST(KncControlTest, SemaphoreFlags) {
  EXPECT_TRUE(is_semaphore_flag("\\SEM\\KNC_DONE"));
  EXPECT_TRUE(is_semaphore_flag("\\sem\\x"));
  // The letters alone are not enough; the flag must begin with the backslash prefix.
  EXPECT_FALSE(is_semaphore_flag("/tmp/sem"));
  EXPECT_EQ(semaphore_flag_name("\\SEM\\KNC_DONE"), "KNC_DONE");
  // The name starts after the last backslash, not after the prefix.
  EXPECT_EQ(semaphore_flag_name("\\SEM\\a\\b"), "b");
}

// No arguments at all ask for help. "-Silent" counts as -S, since only the first two characters
// matter, and "/" works like "-". After -T the rest is ignored, so -C and -F leave compile and
// force unset. Stray words and a lone "-" change nothing.
TEST(KncSwitchesTest, FirstTwoCharactersSlashesAndTestModeEndsTheLine) {
  struct Case {
    std::vector<std::string> args;
    KncSwitches want;
  } const kCases[] = {
      {{}, {.help = true}},
      {{"-?"}, {.help = true}},
      {{"/h"}, {.help = true}},
      {{"-c"}, {.compile = true}},
      {{"/F", "-Silent", "-o"}, {.silent = true, .verbose = true, .force = true}},
      {{"-R"}, {.regions = true}},
      {{"-T", "-C", "-F"}, {.test = true}},
      {{"-C", "stray", "x", "-"}, {.compile = true}},
  };
  for (const Case& c : kCases) {
    KncSwitches s = parse_knc_switches(c.args);
    // Compared field by field, so a failure names the switch that differs.
    EXPECT_EQ(s.help, c.want.help);
    EXPECT_EQ(s.silent, c.want.silent);
    EXPECT_EQ(s.verbose, c.want.verbose);
    EXPECT_EQ(s.compile, c.want.compile);
    EXPECT_EQ(s.force, c.want.force);
    EXPECT_EQ(s.regions, c.want.regions);
    EXPECT_EQ(s.test, c.want.test);
  }
}

// Gives each test a scratch directory whose files have chosen modification times, and runs
// resolve_list_patterns on it.
class ListDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("knc-lists");
    ASSERT_FALSE(dir_.empty());
    // put joins directory and name by plain concatenation, so the slash must be there.
    dir_ += "/";
  }
  void TearDown() override { testing::remove_tree(dir_); }
  void put(const std::string& name, int64_t mtime) {
    // The content is the same for every file, as the resolver goes by name, type and time only.
    ASSERT_TRUE(write_file(dir_ + name, ",1,a,b,c,1-1,300\r\n").ok());
    ASSERT_TRUE(set_file_mtime(dir_ + name, mtime).ok());
  }
  std::vector<std::string> resolve(const std::vector<std::string>& patterns, std::string* report) {
    KncSettings s;
    s.nodelist_dir = dir_;
    int line = 1;
    // Patterns are numbered from 1 as if each stood on its own control line, so a number in the
    // report is the pattern's position.
    for (const std::string& p : patterns) s.patterns.push_back({p, line++});
    Capture err;
    std::vector<std::string> names;
    for (const ResolvedList& l : resolve_list_patterns(s, "knc.ctl", err.file())) {
      names.push_back(l.name);
    }
    *report = err.text();
    return names;
  }
  std::string dir_;
};

// The dates run against the numbers: 123 is ten days newer than 130 and must win. The ZIP, A30 and
// two-digit files are newer still, so any of them would win if the check for three digits let it
// through.
TEST_F(ListDir, NumberedSeriesTakesTheNewestByDateWhateverItsNumber) {
  const int64_t day = 86400;
  put("NODELIST.123", 1'700'000'000 + 10 * day);
  put("NODELIST.130", 1'700'000'000);
  put("NODELIST.ZIP", 1'700'000'000 + 20 * day);
  put("NODELIST.A30", 1'700'000'000 + 30 * day);
  put("nodelist.12", 1'700'000'000 + 40 * day);
  std::string report;
  EXPECT_EQ(resolve({"NODELIST.999"}, &report), (std::vector<std::string>{"NODELIST.123"}));
  EXPECT_EQ(report, "Incorporating list NODELIST.123\n");
  // A newer edition in lower case is found all the same.
  put("nodelist.131", 1'700'000'000 + 11 * day);
  EXPECT_EQ(resolve({"NODELIST.999"}, &report), (std::vector<std::string>{"nodelist.131"}));
  // On the same date the later time wins.
  put("NODELIST.140", 1'700'000'000 + 11 * day + 60);
  // Sixty seconds is well above the two-second step of DOS times, so the two files do not compare
  // as equal.
  EXPECT_EQ(resolve({"nodelist.999"}, &report), (std::vector<std::string>{"NODELIST.140"}));
}

TEST_F(ListDir, WildcardNeverTakesArchivesReducedListsOrIndexFiles) {
  for (const char* name : {"NODELIST.123", "NODELIST.ZIP", "NODELIST.RED", "nodelist.arj",
                           "NODELIST.BAK", "NODELIST.V8", "NODELIST.IDX", "NODELIST.rar"}) {
    put(name, 1'700'000'000);
  }
  put("POINTS.001", 1'700'000'000);
  // A directory can match the wildcard as well and must be passed over.
  ASSERT_TRUE(make_dirs(dir_ + "NODELIST.DIR").ok());
  std::string report;
  // "*.123" finds NODELIST.123 a second time; it is taken once and gives no message, since the
  // pattern did match something.
  EXPECT_EQ(resolve({"NODELIST.*", "*.123", "points.*"}, &report),
            (std::vector<std::string>{"NODELIST.123", "POINTS.001"}));
  EXPECT_EQ(report, "Incorporating list NODELIST.123\nIncorporating list POINTS.001\n");
}

TEST_F(ListDir, PatternsThatNameNothingAreReportedWithTheirLine) {
  put("NODELIST.123", 1'700'000'000);
  put("A_NAME_TOO_LONG_FOR_THE_INDEX.LST", 1'700'000'000);
  std::string report;
  // "A_NAME*" does match a file, so it gets the message about the length and not the one about no
  // match.
  EXPECT_EQ(resolve({"MISSING.LST", "NODELIST.123", "SEGMENT.999", "A_NAME*"}, &report),
            (std::vector<std::string>{"NODELIST.123"}));
  EXPECT_EQ(report,
            "knc.ctl:1: no list matches \"MISSING.LST\"\n"
            "Incorporating list NODELIST.123\n"
            "knc.ctl:3: no list matches \"SEGMENT.999\"\n"
            "knc.ctl:4: A_NAME_TOO_LONG_FOR_THE_INDEX.LST: name longer than 19 characters, left "
            "out\n");
}

}  // namespace
}  // namespace korvex
