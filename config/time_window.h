// Time windows of the configuration (ANSWER, Call_Time, FREQ_Time, BBS_TIME,
// node call windows): parsing "[d.]hh:mm-[d.]hh:mm" lists and the test
// "minutes left in the current window". Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/settings.h"

namespace korvex {

// Parses a list of windows separated by ',' or blanks. A start without a day
// is day 0, an end without a day day 6; days 7 and above count as 0. An empty
// text gives no windows. Returns false (out untouched) on a malformed window.
[[nodiscard]] bool parse_time_windows(std::string_view text, TimeWindows* out);

// Minutes left until the end of the first window that applies at the given
// day of week (0 Sunday), hour and minute; 0 when none applies. A window
// whose start and end times are equal never applies.
[[nodiscard]] int minutes_left_in_window(const TimeWindows& windows, int weekday, int hour,
                                         int minute);
// The same for a time in seconds since the epoch (the process runs on GMT0,
// so this is local time).
[[nodiscard]] int minutes_left_in_window(const TimeWindows& windows, int64_t now_seconds);

}  // namespace korvex
