// Time as the mailer counts it: seconds, and hundredths of a second for short
// intervals. Engines and loops take a Clock& so tests can run time-outs fast.
// Thread rules: SystemClock is safe from any thread; FakeClock is for tests.
#pragma once

#include <cstdint>

namespace korvex {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch (the process runs with TZ=GMT0).
  virtual int64_t now_seconds() = 0;
  // Hundredths of a second on a monotonic scale.
  virtual int64_t now_hundredths() = 0;
  // Sleeps (a fake clock advances instead).
  virtual void sleep_ms(int ms) = 0;
};

// The real clock.
Clock& system_clock();

// A settable clock for tests: time moves only when told to (or by sleep_ms).
class FakeClock : public Clock {
 public:
  int64_t now_seconds() override { return seconds_ + hundredths_ / 100; }
  int64_t now_hundredths() override { return hundredths_; }
  void sleep_ms(int ms) override { advance_ms(ms); }
  void advance_ms(int64_t ms) { hundredths_ += ms / 10; }
  void set_seconds(int64_t s) { seconds_ = s; }

 private:
  int64_t seconds_ = 1'700'000'000;
  int64_t hundredths_ = 0;
};

// Calendar date and time of seconds counted from 1970 (proleptic
// Gregorian, no zone applied: pass local seconds for local time).
struct CivilTime {
  int year, month, day, hour, minute, second;
};
[[nodiscard]] CivilTime civil_time(int64_t seconds);

}  // namespace korvex
