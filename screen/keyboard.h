// The keyboard thread: reads the raw terminal, decodes keys into the key-ahead
// queue and notices a changed window size. Threads: start/stop from the main
// thread; the thread only pushes keys and sets the resize flag.
#pragma once

#include <atomic>
#include <thread>

#include "screen/key_decoder.h"
#include "screen/key_queue.h"

namespace korvex {

// How long an ESC waits for the rest of its sequence before it counts as Esc.
inline constexpr int kEscapeDelayMs = 40;

class Keyboard {
 public:
  // input_fd: the terminal to read (-1: none); watch_size: follow the size of
  // the terminal on standard output.
  Keyboard(int input_fd, bool watch_size, KeyQueues& queues, bool utf8);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  void start();
  // Signals the thread and waits for it (it notices within 100 ms).
  void stop();
  bool running() const { return thread_.joinable(); }

  // True once after the window size changed.
  bool take_resize() { return resized_.exchange(false); }
  // Keys dropped because the key-ahead queue was full.
  int dropped() const { return dropped_.load(); }

 private:
  void run();

  int input_fd_;
  bool watch_size_;
  KeyQueues& queues_;
  bool utf8_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> resized_{false};
  std::atomic<int> dropped_{0};
};

}  // namespace korvex
