/*
 * Collects log text in one process-wide list while a capture object lives, with message texts
 * replaced by their numbers; destruction restores the previous sink and provider but leaves the
 * lines readable.
 */
#include "session/testing/log_capture.h"

#include <cstdio>

namespace korvex {
namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

const char* numbered_message(int n) {
  // Static and filled once, so returned pointers outlive the call: 7 gives "#7", out of range
  // "#?".
  static std::string texts[kMessageCount + 3];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int k = 0; k < kMessageCount + 3; ++k) texts[k] = "#" + std::to_string(k);
  });
  if (n < 0 || n >= kMessageCount + 3) return "#?";
  return texts[n].c_str();
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
  }
  previous_sink_ = set_log_sink(&LogCapture::sink);
  previous_provider_ = set_message_provider(&numbered_message);
}

LogCapture::~LogCapture() {
  set_log_sink(previous_sink_);
  set_message_provider(previous_provider_);
}

void LogCapture::sink(uint16_t, const char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(text);
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

std::string LogCapture::all() {
  std::string s;
  // Walks a copy, so other threads can log meanwhile.
  for (const std::string& l : lines()) s += l + "\n";
  return s;
}

// A match may span lines, as all() joins them with newlines.
bool LogCapture::contains(std::string_view text) { return all().find(text) != std::string::npos; }

}  // namespace korvex
