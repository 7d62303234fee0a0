// The key-ahead queue (typed keys) and the stuffed-key queue (key macros,
// Ctrl-Break). Threads: push_typed and stuff_key from any thread; reading
// (key_waiting, get_key, take_key, clear_keys) from the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/clock.h"
#include "screen/key_codes.h"

namespace korvex {

inline constexpr int kKeyQueueSize = 100;
// A key macro may hold at most this many keys.
inline constexpr int kMaxMacroKeys = 99;

enum class KeyQueueResult : int {
  kOk = 0,
  kFull = -1,
};

class KeyQueues {
 public:
  explicit KeyQueues(Clock& clock) : clock_(clock) {}

  // Keyboard thread: queues a typed key; dropped (false) when 100 are queued.
  bool push_typed(KeyCode code);
  // Appends to the stuffed-key queue; kFull when 100 are queued.
  [[nodiscard]] KeyQueueResult stuff_key(KeyCode code);
  // Reads a macro text ("<Alt-X>", other characters as themselves), leading
  // blanks skipped, and stuffs its keys in order until the queue is full.
  // kFull (nothing stuffed) when the text holds more than 99 keys.
  [[nodiscard]] KeyQueueResult feed_key_macro(std::string_view text);

  // True when a stuffed or typed key is available.
  bool key_waiting() const;
  // Takes the next key (stuffed first) without waiting; kKeyNone when none.
  KeyCode take_key();
  // Takes the next key, waiting while none is available: each idle pass runs
  // the idle hook (when set) and sleeps 50 ms on the clock.
  KeyCode get_key();
  bool last_key_was_stuffed() const { return last_stuffed_; }
  // Empties the typed-key queue.
  void clear_keys();
  // Seconds of the last key taken (0 before the first).
  int64_t activity_time() const { return activity_time_; }
  void set_activity_time(int64_t seconds) { activity_time_ = seconds; }

  // Called on each idle pass of get_key (resize handling, clock display).
  void set_idle_hook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

  int typed_count() const;
  int stuffed_count() const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  // Typed keys: the newest at position 0, the oldest at count-1.
  std::array<KeyCode, kKeyQueueSize> typed_{};
  int typed_count_ = 0;
  // Stuffed keys: the oldest at position 0.
  std::array<KeyCode, kKeyQueueSize> stuffed_{};
  int stuffed_count_ = 0;
  bool last_stuffed_ = false;
  int64_t activity_time_ = 0;
  std::function<void()> idle_hook_;
};

}  // namespace korvex
