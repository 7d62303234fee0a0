#include "core/sound.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log_sink.h"
#include "platform/platform.h"
#include "platform/tty_io.h"

namespace korvex {
namespace {

struct SoundState {
  std::mutex mutex;
  std::condition_variable wake;
  uint16_t request = 0;
  std::string tune;  // the tune text of the pending request
  bool running = false;
  bool audible = false;
  bool extended_log = false;
  std::thread thread;
};

// Never destroyed: a thread left inside a long tune at exit must not find
// its mutex gone, and a std::thread destroyed while joinable ends the
// process with SIGABRT.
SoundState& state() {
  static SoundState* s = new SoundState;
  return *s;
}

std::vector<long> numbers(std::string_view text) {
  std::vector<long> out;
  std::string s(text);
  for (char& c : s) {
    if (c == ',') c = ' ';
  }
  const char* p = s.c_str();
  while (*p) {
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    out.push_back(v);
    p = end;
  }
  return out;
}

void play(const std::vector<Tone>& tones, bool audible) {
  bool rang = false;
  for (const Tone& t : tones) {
    // The terminal bell has one pitch: ring it once per tune, keep the timing.
    if (audible && !rang && t.frequency >= 26 && t.frequency <= 32766) {
      ring_bell();
      rang = true;
    }
    sleep_ms(t.duration_ms);
  }
}

void sound_thread() {
  SoundState& s = state();
  for (;;) {
    std::unique_lock lock(s.mutex);
    s.wake.wait(lock, [&] { return s.request != 0; });
    uint16_t code = s.request;
    std::string tune = s.tune;
    s.request = 0;
    lock.unlock();
    if (code == kSoundStop) {
      if (s.extended_log) log_line(kDefaultLogColour, "Sound thread terminated");
      return;
    }
    play(parse_tune(tune), s.audible);
  }
}

int tune_index(uint16_t code) {
  for (int i = 0; i < 10; ++i) {
    if (code == (1u << i)) return i;
  }
  return -1;
}

}  // namespace

std::vector<Tone> parse_tune(std::string_view text) {
  std::vector<Tone> tones;
  std::string trimmed(text);
  for (char& c : trimmed) {
    if (c == ',') c = ' ';
  }
  size_t first = trimmed.find_first_not_of(' ');
  if (first == std::string::npos) return tones;
  // Without anything after the repeat count the tune is empty.
  if (trimmed.find(' ', first) == std::string::npos) return tones;
  std::vector<long> n = numbers(trimmed);
  if (n.empty()) return tones;
  long repeat = n[0] > 30 ? 30 : n[0];
  for (long r = 0; r < repeat; ++r) {
    // A group with fewer than three numbers ends the pass.
    for (size_t i = 1; n.size() >= i + 3; i += 4) {
      long freq = n[i], step = n[i + 1], duration = n[i + 2];
      long count = i + 3 < n.size() ? n[i + 3] : 0;
      if (duration < 5) {
        duration *= 5;
        step *= 5;
        count /= 5;
      }
      if (count > 10000) count = 10000;
      for (long k = 0; k < count; ++k) {
        tones.push_back({static_cast<int>(freq), static_cast<int>(duration < 5 ? 5 : duration)});
        freq += step;
      }
    }
  }
  return tones;
}

void start_sound_thread(bool audible, bool extended_log) {
  SoundState& s = state();
  if (s.running) return;
  s.audible = audible;
  s.extended_log = extended_log;
  s.request = 0;
  s.thread = std::thread(sound_thread);
  s.running = true;
}

void request_sound(uint16_t code, const SoundSettings& settings) {
  SoundState& s = state();
  if (!s.running || (settings.mask & code) == 0) return;
  int index = tune_index(code);
  std::lock_guard lock(s.mutex);
  s.request = code;
  s.tune = index >= 0 ? settings.tunes[index] : "";
  s.wake.notify_one();
}

void stop_sound_thread() {
  SoundState& s = state();
  if (!s.running) return;
  {
    std::lock_guard lock(s.mutex);
    s.request = kSoundStop;
    s.wake.notify_one();
  }
  // The thread may be inside a long tune; give it 500 ms, then leave it.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lock(s.mutex);
      if (s.request == 0) break;
    }
    sleep_ms(10);
  }
  bool acknowledged;
  {
    std::lock_guard lock(s.mutex);
    acknowledged = s.request == 0;
  }
  if (s.thread.joinable()) {
    if (acknowledged) {
      s.thread.join();
    } else {
      s.thread.detach();
    }
  }
  s.running = false;
}

}  // namespace korvex
