/*
 * Supplies the process-wide real clock and turns a count of seconds into a calendar date by
 * integer arithmetic alone, with no time-zone lookup.
 */
#include "common/clock.h"

#include <chrono>
#include <thread>

namespace korvex {
namespace {

class SystemClock : public Clock {
 public:
  int64_t now_seconds() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t now_hundredths() override {
    using namespace std::chrono;
    // A steady clock does not jump when the system time is set, so differences stay usable as
    // intervals.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 10;
  }
  void sleep_ms(int ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

CivilTime civil_time(int64_t t) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Division truncates towards zero, so times before 1970 are moved to the previous day: -1
  // becomes day -1, second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, which puts the leap day at the end of a year.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they take the next number.
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

}  // namespace korvex
