// The sound notifier: a thread that plays short tunes for events (connect,
// session begin and end, errors, ...). On a terminal a tone is the terminal
// bell; headless it stays silent. Requests come from any thread; a new one
// overwrites a pending one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace korvex {

struct Tone {
  int frequency = 0;  // Hz; outside 26..32766 it is a pause
  int duration_ms = 0;
};

// Reads a tune text: repeat count (capped at 30), then groups of start
// frequency, step, duration and number of tones. Returns the tones of the
// whole tune, repeats included.
std::vector<Tone> parse_tune(std::string_view text);

struct SoundSettings {
  uint16_t mask = kSoundAll;   // `Sound`
  std::string tunes[10];       // `SoundOf`, in code bit order (Connect .. Ring)
};

// Starts the thread; `audible` is false when headless. Failure is ignored.
void start_sound_thread(bool audible, bool extended_log);
// Requests a sound when its bit is in the mask.
void request_sound(uint16_t code, const SoundSettings& settings);
// Ends the thread (request kSoundStop, then waits up to 500 ms).
void stop_sound_thread();

}  // namespace korvex
