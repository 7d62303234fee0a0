#include "screen/keyboard.h"

#include <vector>

#include "screen/tty_io.h"

namespace korvex {

Keyboard::Keyboard(int input_fd, int size_fd, KeyQueues& queues, bool utf8)
    : input_fd_(input_fd), size_fd_(size_fd), queues_(queues), utf8_(utf8) {}

Keyboard::~Keyboard() { stop(); }

void Keyboard::start() {
  if (thread_.joinable()) return;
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
  int rows = 0;
  int cols = 0;
  if (size_fd_ >= 0) window_size(size_fd_, &rows, &cols);
  bool input_open = input_fd_ >= 0;
  while (!stop_.load()) {
    int n = 0;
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
    int r = 0;
    int c = 0;
    if (size_fd_ >= 0 && window_size(size_fd_, &r, &c) && (r != rows || c != cols)) {
      rows = r;
      cols = c;
      resized_.store(true);
    }
  }
}

}  // namespace korvex
