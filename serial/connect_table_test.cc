/*
 * Checks the path from reply line to entry to connection parameters, first with the built-in table
 * and then with entries replaced, added or out of range. The cases concentrate on texts that are
 * prefixes of longer numbers, on the order of a merged table, and on the limits applied to an
 * entry's numbers. Each test builds its own table, so they can run in any order.
 */
#include "serial/connect_table.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(ConnectTable, ReplyLinesPickTheEntryOfTheirOwnSpeed) {
  const std::vector<ConnectEntry> table = builtin_connect_table();
  struct Case {
    const char* line;
    uint32_t speed;
    // False means the speed was read from the digits in the line and the entry pointer stays null.
    bool from_entry;
  };
  const Case kCases[] = {
      {"CONNECT 9600/ARQ", 9600, true},      // not 960 or another
      {"CONNECT 9600", 9600, true},
      {"CONNECT", 300, true},                // a bare CONNECT is 300
      {"CONNECT 12000/V42", 12000, true},    // not the 1200 entry
      {"CONNECT 24000", 24000, true},        // not the 2400 entry
      {"CONNECT 2400/REL", 2400, true},
      {"CONNECT 33600/LAPM/V42BIS", 33600, true},
      {"CONNECT 1200", 1200, true},
      {"CONNECT 115200", 115200, false},     // no entry: the line's own speed
      {"CONNECT 96000", 96000, false},       // "CONNECT 9600" runs on into 96000
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    ConnectMatch m = match_connect(c.line, table);
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.speed, c.speed);
    EXPECT_EQ(m.entry != nullptr, c.from_entry);
  }
  // None of these holds CONNECT, so neither the entry search nor the reading of digits can give a
  // speed.
  for (const char* line : {"NO CARRIER", "RING", "OK", "BUSY", ""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(match_connect(line, table).matched);
  }
}

TEST(ConnectTable, ConfiguredEntriesReplaceOrExtendTheBuiltInOnes) {
  ConnectEntry replaced;
  replaced.speed = 9600;
  replaced.text = "CARRIER 9600";
  replaced.numbers = {2048, 256, 20, 100, 200};
  ConnectEntry added;
  added.speed = 115200;
  added.text = "CONNECT 115200";
  std::vector<ConnectEntry> table = merge_connect_table({replaced, added});
  ASSERT_EQ(table.size(), builtin_connect_table().size() + 1);
  EXPECT_EQ(table.front().speed, 115200u);
  // Strictly falling speeds also prove that 9600 was replaced and not added a second time.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_GT(table[i - 1].speed, table[i].speed);
  // Without CONNECT in the line there is no fallback speed, so only the replaced text can match.
  ConnectMatch m = match_connect("CARRIER 9600", table);
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.speed, 9600u);
  EXPECT_EQ(match_connect("CONNECT 115200", table).entry->speed, 115200u);
  ConnectionParameters p = connection_parameters(9600, false, table);
  EXPECT_EQ(p.max_block, 2048);
  EXPECT_EQ(p.start_block, 256);
  EXPECT_EQ(p.timeout, 20);
  EXPECT_EQ(p.min_cps_in, 100);
  EXPECT_EQ(p.min_cps_out, 200);
}

TEST(ConnectTable, ParametersFollowTheEntryLimitsAndErrorCorrection) {
  std::vector<ConnectEntry> table = builtin_connect_table();
  ConnectEntry odd;
  odd.speed = 4242;
  odd.text = "CONNECT 4242";
  // The first three numbers each break a limit: no maximum block, a start block above 8192, a
  // time-out below 6.
  odd.numbers = {0, 9000, 3, 0, 0};
  table.push_back(odd);
  struct Case {
    uint32_t speed;
    bool ec;
    int max_block, start_block, timeout, short_timeout;
    LinkType link;
  };
  // The 2400 entry has a time-out of 15, so error correction gives 45 for both values; without it
  // the short one is 5 whatever the entry holds.
  const Case kCases[] = {
      {9600, true, 4096, 512, 30, 30, kLinkErrorCorrected},  // tripled time-out
      {9600, false, 4096, 512, 10, 5, kLinkPlain},
      {300, false, 512, 64, 25, 5, kLinkPlain},
      {2400, true, 2048, 512, 45, 45, kLinkErrorCorrected},
      {77777, false, 8192, 512, 10, 5, kLinkPlain},          // no entry: defaults
      {4242, false, 8192, 8192, 5, 5, kLinkPlain},           // 0 -> 8192, >8192 -> 8192, <6 -> 5
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.speed);
    ConnectionParameters p = connection_parameters(c.speed, c.ec, table);
    EXPECT_EQ(p.max_block, c.max_block);
    EXPECT_EQ(p.start_block, c.start_block);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.short_timeout, c.short_timeout);
    EXPECT_EQ(p.link_type, c.link);
  }
}

}  // namespace
}  // namespace korvex
