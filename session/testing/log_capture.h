// Captures log lines and numbers the language messages for tests ("#37"),
// so that tests can look for a message or make sure a secret never shows.
// Thread rules: the sink may be called from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_sink.h"
#include "common/messages.h"

namespace korvex {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  std::string all();  // every line, each followed by '\n'
  bool contains(std::string_view text);

 private:
  static void sink(uint16_t colour, const char* text);
  LogSink previous_sink_;
  MessageProvider previous_provider_;
};

}  // namespace korvex
