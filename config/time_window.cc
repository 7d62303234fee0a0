/*
 * Turns window lists into TimeWindow entries and tells how many minutes are left in the window
 * open at a given moment. The parser walks the text with one position that read_number and
 * read_point move forward, and hands over its list only when the whole text is good. The query
 * treats days and times apart: a window is a daily span repeated on each day of its range, so
 * 1.09:00-5.18:00 means 9 to 18 o'clock on days 1 to 5, not one long stretch.
 */
#include "config/time_window.h"

#include <ctime>

#include "common/text.h"

namespace korvex {
namespace {

// Reads 1..3 digits at *pos; false when there is none.
bool read_number(std::string_view s, size_t* pos, int* value) {
  size_t p = *pos;
  int v = 0;
  int digits = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 3) {
    v = v * 10 + (s[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0) return false;
  *pos = p;
  *value = v;
  return true;
}

// One "[d.]hh:mm" point; the day is left alone when not written.
bool read_point(std::string_view s, size_t* pos, int* day, int* hour, int* minute) {
  // The first number is an hour unless a '.' follows, so it is read before its meaning is known:
  // "5.18:00" gives day 5, hour 18.
  int first = 0;
  if (!read_number(s, pos, &first)) return false;
  if (*pos < s.size() && s[*pos] == '.') {
    ++*pos;
    *day = first >= 7 ? 0 : first;
    if (!read_number(s, pos, hour)) return false;
  } else {
    *hour = first;
  }
  if (*pos >= s.size() || s[*pos] != ':') return false;
  ++*pos;
  if (!read_number(s, pos, minute)) return false;
  // Hour 24 passes, so a window can end at 24:00, which is minute 1440.
  return *hour <= 24 && *minute <= 59;
}

}  // namespace

bool parse_time_windows(std::string_view text, TimeWindows* out) {
  TimeWindows result;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && (text[pos] == ',' || is_blank(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    int start_day = 0, start_hour = 0, start_minute = 0;
    int end_day = 6, end_hour = 0, end_minute = 0;
    if (!read_point(text, &pos, &start_day, &start_hour, &start_minute)) return false;
    if (pos >= text.size() || text[pos] != '-') return false;
    ++pos;
    if (!read_point(text, &pos, &end_day, &end_hour, &end_minute)) return false;
    if (pos < text.size() && text[pos] != ',' && !is_blank(text[pos])) return false;
    result.push_back(TimeWindow{static_cast<uint8_t>(start_day), static_cast<uint8_t>(start_hour),
                                static_cast<uint8_t>(start_minute), static_cast<uint8_t>(end_day),
                                static_cast<uint8_t>(end_hour), static_cast<uint8_t>(end_minute)});
  }
  *out = std::move(result);
  return true;
}

int minutes_left_in_window(const TimeWindows& windows, int weekday, int hour, int minute) {
  const int now = hour * 60 + minute;
  for (const TimeWindow& w : windows) {
    // A day range may wrap over the end of the week: 5 to 1 holds for days 5, 6, 0 and 1.
    const bool day_ok = w.start_day <= w.end_day ? weekday >= w.start_day && weekday <= w.end_day
                                                 : weekday >= w.start_day || weekday <= w.end_day;
    if (!day_ok) continue;
    const int start = w.start_hour * 60 + w.start_minute;
    const int end = w.end_hour * 60 + w.end_minute;
    if (start == end) continue;
    if (start < end) {
      if (now >= start && now < end) return end - now;
    } else {  // over midnight
      // For 22:00-06:00 at 22:30 this is 360 + 1440 - 1350 = 450 minutes.
      if (now >= start) return end + 24 * 60 - now;
      if (now < end) return end - now;
    }
  }
  return 0;
}

int minutes_left_in_window(const TimeWindows& windows, int64_t now_seconds) {
  time_t t = static_cast<time_t>(now_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return minutes_left_in_window(windows, tm.tm_wday, tm.tm_hour, tm.tm_min);
}

}  // namespace korvex
