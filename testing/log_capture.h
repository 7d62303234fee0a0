// Collects log lines in memory while alive (thread-safe): tests look for a
// line, or make sure a secret never shows. With kNumberedMessages the
// language messages read "#<number>", so a test can look for a message by
// its number. Thread rules: the sink may be called from several threads.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_sink.h"
#include "common/messages.h"

namespace korvex::testing {

class LogCapture {
 public:
  enum Messages { kKeepMessages, kNumberedMessages };
  explicit LogCapture(Messages messages = kKeepMessages);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string> lines();
  // The colour each line was logged in, in the order of lines().
  static std::vector<uint16_t> colours();
  // Every line, each followed by '\n'.
  static std::string all();
  static std::string joined() { return all(); }
  static bool contains(std::string_view text);
  // True when some line contains every part.
  static bool has(std::initializer_list<std::string_view> parts);
  // Forgets the lines caught so far.
  static void clear();

 private:
  static void sink(uint16_t colour, const char* text);
  LogSink previous_sink_;
  MessageProvider previous_provider_ = nullptr;
  bool numbered_;
};

}  // namespace korvex::testing
