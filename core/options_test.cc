/*
 * Checks the option parser through its public functions, mostly by way of a parse helper that
 * builds an argument vector and returns a fresh CommandLine. The cases pin down behaviour that
 * depends on test order, fixed offsets and clamping, where a small change in the parser would
 * alter results unnoticed.
 */
#include "core/options.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

CommandLine parse(std::initializer_list<const char*> args) {
  // The first entry stands for the program name, which the parser skips.
  std::vector<const char*> argv{"korvex"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandLine cl;
  parse_command_line(static_cast<int>(argv.size()), argv.data(), &cl);
  return cl;
}

TEST(Options, SlashBecomesDashAndNameFollowsTheLetterDirectly) {
  CommandLine cl = parse({"/c:\\mail\\k.ctl"});
  // The value starts at index 2 whatever stands there, so in "/c:\mail\k.ctl" the colon becomes
  // part of the name.
  EXPECT_EQ(cl.config_file, ":\\mail\\k.ctl");
  cl = parse({"-Cc:\\mail\\k.ctl"});
  EXPECT_EQ(cl.config_file, "c:\\mail\\k.ctl");
}

TEST(Options, FileNamesKeepTheirCaseOnLinux) {
  CommandLine cl = parse({"-C/home/Fido/korvex.ctl", "-v/opt/k/Korvex.lng"});
  EXPECT_EQ(cl.config_file, "/home/Fido/korvex.ctl");
  EXPECT_EQ(cl.language_file, "/opt/k/Korvex.lng");
}

TEST(Options, ContainsMatchingFollowsTableOrder) {
  // The log option's path contains "-I", which is tested first.
  CommandLine cl = parse({"-LC:\\K-IN\\KORVEX.LOG"});
  EXPECT_TRUE(cl.fresh_events_map);
  EXPECT_TRUE(cl.log_file.empty());
}

TEST(Options, PriorityNumbersAreReadAtAFixedOffset) {
  // Each case also checks that the other two priorities stay unset. A number out of range, such as
  // 7, gives 0 and not kPriorityUnset, so a default would not replace it later.
  struct Case {
    const char* arg;
    int tx, main, rx;
  } const kCases[] = {
      {"-TXPRIORITY=2", 2, kPriorityUnset, kPriorityUnset},
      {"-TXPRIORITY2", 0, kPriorityUnset, kPriorityUnset},
      {"-TXPRIORITY=7", 0, kPriorityUnset, kPriorityUnset},
      {"-MAINPRIORITY:1", kPriorityUnset, 1, kPriorityUnset},
      {"-RXPRIORITY=-2", kPriorityUnset, kPriorityUnset, -2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    CommandLine cl = parse({c.arg});
    EXPECT_EQ(cl.tx_priority, c.tx);
    EXPECT_EQ(cl.main_priority, c.main);
    EXPECT_EQ(cl.rx_priority, c.rx);
  }
  CommandLine cl = parse({});
  default_priorities(&cl);
  EXPECT_EQ(cl.main_priority, 1);
  EXPECT_EQ(cl.tx_priority, 1);
  EXPECT_EQ(cl.rx_priority, 2);
}

TEST(Options, PriorityClass) {
  EXPECT_EQ(parse({"-PRIORITYCLASS=1"}).priority_class, PriorityClass::kNormal);
  EXPECT_EQ(parse({"-PRIORITYCLASS=0"}).priority_class, PriorityClass::kIdle);
  EXPECT_EQ(parse({"-PRIORITYCLASS=3"}).priority_class, PriorityClass::kRealtime);
  EXPECT_EQ(parse({"-PRIORITYCLASS"}).priority_class, PriorityClass::kNormal);
}

TEST(Options, CacheSlots) {
  EXPECT_EQ(parse({}).cache_slots, 160);
  // A bare "-T" means 5 slots, which differs from the 160 used when the option is absent.
  EXPECT_EQ(parse({"-T"}).cache_slots, 5);
  EXPECT_EQ(parse({"-T500"}).cache_slots, 400);
  EXPECT_EQ(parse({"-T-3"}).cache_slots, 2);
  EXPECT_EQ(parse({"-T30"}).cache_slots, 30);
}

TEST(Options, TaskNumberHideKeyTerminalAndDiagnostics) {
  // Lower-case letters work after "-D" as well. "-nopm" also contains "-N" once upper-cased, but
  // its own test comes first, so the task number stays 2.
  CommandLine cl = parse({"-N2", "-B11520", "-D1fb", "-nopm"});
  EXPECT_EQ(cl.task_number, 2);
  EXPECT_EQ(cl.hide_key, 11520);
  EXPECT_TRUE(cl.trace_modem_dialogue);
  EXPECT_TRUE(cl.full_paths_in_log);
  EXPECT_TRUE(cl.accept_own_address);
  EXPECT_FALSE(cl.trace_packets);
  EXPECT_TRUE(cl.no_title);
  cl = parse({"-TTatz"});
  EXPECT_TRUE(cl.terminal_only);
  EXPECT_EQ(cl.terminal_text, "atz");
  EXPECT_EQ(parse({"-whatever"}).task_number, -1);  // "-W": accepted, no effect
}

TEST(Options, StopsAtANullArgument) {
  // The count of 4 includes the entry after the null, so only the null check keeps "-N4" from
  // replacing 3.
  const char* argv[] = {"korvex", "-N3", nullptr, "-N4"};
  CommandLine cl;
  parse_command_line(4, argv, &cl);
  EXPECT_EQ(cl.task_number, 3);
}

}  // namespace
}  // namespace korvex
