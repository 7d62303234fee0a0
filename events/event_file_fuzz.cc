// Arbitrary bytes as an event file: every record the reader keeps has a
// valid window, days and text CRC, and engine passes over a week of clock
// times neither crash nor run an event twice in one window.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "events/event_engine.h"

namespace {

class FuzzHooks : public korvex::EventHooks {
 public:
  bool read_file(const std::string&, std::string*) override { return false; }
  int64_t local_time(int64_t utc) override { return utc; }
  bool node_matches(std::string_view condition, const korvex::Address&) override {
    return condition.size() % 2 == 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  const std::string text(reinterpret_cast<const char*>(data), size);
  FakeClock clock;
  FuzzHooks hooks;
  EventEngine engine(clock, hooks);
  (void)engine.load_events_text(text, "EVENTS.CTL");
  for (const EventRecord& e : engine.events()) {
    if (e.magic != kEventMagic || e.text_crc != event_text_crc(e.text)) __builtin_trap();
    if (packed_minutes(e.start) > 1440 || packed_minutes(e.end) > 1440) __builtin_trap();
    if (e.start_day < -1 || e.start_day > 6 || e.end_day < -1 || e.end_day > 6) __builtin_trap();
  }
  const int64_t sunday = 259200 + int64_t{7 * 86400} * 2900;
  for (int64_t t = sunday; t < sunday + 7 * 86400; t += 3 * 3600 + 7 * 60) {
    clock.set_seconds(t);
    int passes = 0;
    while (engine.run_events(false) > 0) {
      if (++passes > static_cast<int>(engine.events().size())) __builtin_trap();
    }
    (void)engine.event_holds({2, 5020, 1, 0}, kEvHold, 10);
    (void)engine.break_due({2, 5020, 1, 0});
    (void)engine.file_delayed("A.ZIP", {2, 5020, 1, 0});
  }
  return 0;
}
