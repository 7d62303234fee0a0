/*
 * Checks the parser and both minute queries, mostly with tables whose rows are traced so that a
 * failure names its row. The query tests build their windows with parse_time_windows, so they
 * depend on the parser as well.
 */
#include "config/time_window.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(TimeWindowTest, ParsesWindowsWithAndWithoutDays) {
  struct Case {
    const char* text;
    TimeWindows expected;
  };
  const Case kCases[] = {
      {"22:00-06:00", {{0, 22, 0, 6, 6, 0}}},
      {"1.09:00-5.18:00", {{1, 9, 0, 5, 18, 0}}},
      {"0:00-0:00", {{0, 0, 0, 6, 0, 0}}},
      {"8.10:30-9.11:15", {{0, 10, 30, 0, 11, 15}}},  // days 7 and above count as 0
      {"1:00-2:00,3:00-4:00  5:00-6:00",
       {{0, 1, 0, 6, 2, 0}, {0, 3, 0, 6, 4, 0}, {0, 5, 0, 6, 6, 0}}},
      {"", {}},
      {" , ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts with an unrelated window, so the rows that expect no windows prove that success
    // replaces the old content instead of adding to it.
    TimeWindows out{{9, 9, 9, 9, 9, 9}};
    ASSERT_TRUE(parse_time_windows(c.text, &out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(TimeWindowTest, RefusesMalformedWindowsAndKeepsOutput) {
  // The last entry has a good window before the bad one, so it would catch a parser that stores
  // windows as it reads them. "1.-2:00" has a day without an hour, and "-10:00" has no start
  // point.
  const char* kBad[] = {"25:00-01:00",  "10:00",  "10:00-",        "ab", "10:60-11:00", "1.-2:00",
                        "10:00-11:00x", "-10:00", "10:00-11:00,12"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    TimeWindows out = always_window();
    EXPECT_FALSE(parse_time_windows(text, &out));
    EXPECT_EQ(out, always_window());
  }
}

TEST(TimeWindowTest, MinutesLeftInWindow) {
  TimeWindows night, weekdays, never, always = always_window(), over_weekend;
  ASSERT_TRUE(parse_time_windows("22:00-06:00", &night));
  ASSERT_TRUE(parse_time_windows("1.09:00-5.18:00", &weekdays));
  ASSERT_TRUE(parse_time_windows("0:00-0:00", &never));
  // Days 5 to 1 wrap past Saturday, and 24:00 is minute 1440, so each of these days is covered to
  // its end.
  ASSERT_TRUE(parse_time_windows("5.00:00-1.24:00", &over_weekend));
  struct Case {
    const char* name;
    const TimeWindows* windows;
    int day, hour, minute;
    int expected;
  };
  // Sunday 23:30 is minute 1410, so the night window leaves 360 + 1440 - 1410 = 390. The end
  // minute itself is outside: 05:59 gives 1 and 06:00 gives 0.
  const Case kCases[] = {
      {"night at 22:00", &night, 1, 22, 0, 480},
      {"night at 05:59", &night, 3, 5, 59, 1},
      {"night ends at 06:00", &night, 3, 6, 0, 0},
      {"night not yet at 21:59", &night, 6, 21, 59, 0},
      {"night on Sunday 23:30", &night, 0, 23, 30, 390},
      {"weekdays Monday 9:00", &weekdays, 1, 9, 0, 540},
      {"weekdays Friday 17:59", &weekdays, 5, 17, 59, 1},
      {"weekdays Friday 18:00", &weekdays, 5, 18, 0, 0},
      {"weekdays Wednesday 8:59", &weekdays, 3, 8, 59, 0},
      {"weekdays Saturday", &weekdays, 6, 10, 0, 0},
      {"weekdays Sunday", &weekdays, 0, 10, 0, 0},
      {"never at midnight", &never, 0, 0, 0, 0},
      {"never at noon", &never, 3, 12, 0, 0},
      {"always Sunday 0:00", &always, 0, 0, 0, 1440},
      {"always Saturday 23:59", &always, 6, 23, 59, 1},
      {"days wrap over the week: Saturday", &over_weekend, 6, 12, 0, 720},
      {"days wrap over the week: Monday", &over_weekend, 1, 0, 0, 1440},
      {"days wrap over the week: Wednesday", &over_weekend, 3, 12, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minutes_left_in_window(*c.windows, c.day, c.hour, c.minute), c.expected);
  }
}

TEST(TimeWindowTest, FirstApplyingWindowDecides) {
  TimeWindows w;
  ASSERT_TRUE(parse_time_windows("10:00-11:00 10:00-12:00", &w));
  // Both windows hold 10:30; the second alone would give 90.
  EXPECT_EQ(minutes_left_in_window(w, 2, 10, 30), 30);
  // At 11:30 the first window has ended, so the search goes on to the second.
  EXPECT_EQ(minutes_left_in_window(w, 2, 11, 30), 30);
  EXPECT_EQ(minutes_left_in_window({}, 2, 11, 30), 0);
}

TEST(TimeWindowTest, SecondsFormUsesDayOfWeek) {
  // 1970-01-01 was a Thursday (day 4); 10:30 into it.
  TimeWindows thursday, friday;
  ASSERT_TRUE(parse_time_windows("4.10:00-4.11:00", &thursday));
  ASSERT_TRUE(parse_time_windows("5.10:00-5.11:00", &friday));
  EXPECT_EQ(minutes_left_in_window(thursday, int64_t{10 * 3600 + 30 * 60}), 30);
  EXPECT_EQ(minutes_left_in_window(friday, int64_t{10 * 3600 + 30 * 60}), 0);
  // 86400 seconds move the date on to Friday, and 10:00 is the first minute of the window, which
  // leaves the full 60.
  EXPECT_EQ(minutes_left_in_window(friday, int64_t{86400 + 10 * 3600}), 60);
}

}  // namespace
}  // namespace korvex
