// Collects log lines in memory for tests (thread-safe). Install in a test,
// read the lines, uninstall at its end.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log_sink.h"

namespace korvex::testing {

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    previous_ = set_log_sink(&LogCapture::sink);
  }
  ~LogCapture() { set_log_sink(previous_); }
  // Forgets the lines collected so far.
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  // True when some line contains every part.
  static bool has(std::initializer_list<std::string> parts) {
    for (const auto& line : all()) {
      bool all_in = true;
      for (const auto& p : parts) all_in = all_in && line.find(p) != std::string::npos;
      if (all_in) return true;
    }
    return false;
  }
  static std::string joined() {
    std::string out;
    for (const auto& l : all()) out += l + "\n";
    return out;
  }

 private:
  static void sink(uint16_t, const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  LogSink previous_;
};

}  // namespace korvex::testing
