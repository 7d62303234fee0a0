/*
 * Runs one background thread that waits for terminal input, decodes it and pushes the keys to
 * KeyQueues, comparing the window size on each pass when asked to. Control comes in through stop_;
 * results leave through the queues and the resized_ and dropped_ atomics.
 */
#include "screen/keyboard.h"

#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/tty_io.h"

namespace korvex {

Keyboard::Keyboard(int input_fd, bool watch_size, KeyQueues& queues, bool utf8)
    : input_fd_(input_fd), watch_size_(watch_size), queues_(queues), utf8_(utf8) {}

// A std::thread destroyed while joinable ends the program, so the join has to come first.
Keyboard::~Keyboard() { stop(); }

void Keyboard::start() {
  if (thread_.joinable()) return;
  // Cleared again so that a keyboard once stopped can be started anew.
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
}

void Keyboard::stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
}

void Keyboard::run() {
  KeyDecoder decoder(utf8_);
  std::vector<KeyCode> keys;
  uint8_t buf[256];
  TerminalSize size;
  if (watch_size_) size = terminal_size().value_or(size);
  bool input_open = input_fd_ >= 0;
  while (!stop_.load()) {
    int n = 0;
    // A pending decoder shortens the wait to 40 ms; if nothing follows, the flush below gives out
    // what it holds, such as a lone ESC.
    int timeout = decoder.pending() ? kEscapeDelayMs : 100;
    if (input_open) {
      n = read_with_timeout(input_fd_, buf, sizeof buf, timeout);
      if (n < 0) input_open = false;  // end of input: watch the size only
    } else {
      // Sleep through poll on nothing.
      read_with_timeout(-1, buf, 0, timeout);
    }
    keys.clear();
    if (n > 0) {
      decoder.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), &keys);
    } else if (decoder.pending()) {
      decoder.flush(&keys);
    }
    for (KeyCode k : keys) {
      if (!queues_.push_typed(k)) dropped_.fetch_add(1);
    }
    if (watch_size_) {
      std::optional<TerminalSize> now = terminal_size();
      if (now && (now->rows != size.rows || now->columns != size.columns)) {
        size = *now;
        resized_.store(true);
      }
    }
  }
}

}  // namespace korvex
