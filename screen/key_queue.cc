/*
 * Merges two bounded key queues into one stream: typed keys and keys stuffed by the program.
 * take_key serves the stuffed queue first, and get_key polls key_waiting around the idle hook
 * until something arrives. The mutex guards both arrays and their counts; last_stuffed_,
 * activity_time_ and the hook are read without it, so they belong to the reading thread.
 */
#include "screen/key_queue.h"

#include <vector>

#include "screen/key_names.h"

namespace korvex {

bool KeyQueues::push_typed(KeyCode code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (typed_count_ >= kKeyQueueSize) return false;
  // Shifting makes room at 0, so that take_key can remove the oldest typed key just by lowering
  // the count.
  for (int i = typed_count_; i > 0; --i) typed_[i] = typed_[i - 1];
  typed_[0] = code;
  ++typed_count_;
  return true;
}

KeyQueueResult KeyQueues::stuff_key(KeyCode code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stuffed_count_ >= kKeyQueueSize) return KeyQueueResult::kFull;
  stuffed_[stuffed_count_++] = code;
  return KeyQueueResult::kOk;
}

KeyQueueResult KeyQueues::feed_key_macro(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The text is decoded in full before any key is stuffed, so a refused macro leaves the queue as
  // it was.
  std::vector<KeyCode> keys;
  size_t i = 0;
  while (i < text.size()) {
    KeyCode code;
    if (text[i] == '<') {
      size_t close = text.find('>', i);
      size_t end = close == std::string_view::npos ? text.size() : close + 1;
      code = parse_key_name(text.substr(i, end - i));
      i = end;
    } else {
      code = static_cast<unsigned char>(text[i]);
      ++i;
    }
    // A name that reads as no key at all stands for nothing.
    if (code == kKeyNone) continue;
    if (static_cast<int>(keys.size()) >= kMaxMacroKeys) return KeyQueueResult::kFull;
    keys.push_back(code);
  }
  // One lock for the whole loop keeps stuffed keys of other threads from landing between the keys
  // of the macro.
  std::lock_guard<std::mutex> lock(mutex_);
  for (KeyCode code : keys) {
    if (stuffed_count_ >= kKeyQueueSize) break;
    stuffed_[stuffed_count_++] = code;
  }
  return KeyQueueResult::kOk;
}

bool KeyQueues::key_waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stuffed_count_ > 0 || typed_count_ > 0;
}

KeyCode KeyQueues::take_key() {
  KeyCode code = kKeyNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stuffed_count_ > 0) {
      code = stuffed_[0];
      for (int i = 1; i < stuffed_count_; ++i) stuffed_[i - 1] = stuffed_[i];
      --stuffed_count_;
      last_stuffed_ = true;
    } else if (typed_count_ > 0) {
      code = typed_[--typed_count_];
      last_stuffed_ = false;
    } else {
      return kKeyNone;
    }
  }
  activity_time_ = clock_.now_seconds();
  return code;
}

KeyCode KeyQueues::get_key() {
  for (;;) {
    if (key_waiting()) return take_key();
    // The mutex must not be held here: it is not recursive, and a hook that pushes a key locks it
    // again.
    if (idle_hook_) idle_hook_();
    if (key_waiting()) continue;
    clock_.sleep_ms(50);
  }
}

void KeyQueues::clear_keys() {
  std::lock_guard<std::mutex> lock(mutex_);
  typed_count_ = 0;
}

int KeyQueues::typed_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return typed_count_;
}

int KeyQueues::stuffed_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stuffed_count_;
}

}  // namespace korvex
