/*
 * Redirects the process-wide log sink into memory and, on request, replaces message texts by their
 * numbers. The sink is a plain function without an object, so the captured lines live in globals
 * shared by every LogCapture. Constructing one empties them; destroying one restores the earlier
 * hooks but keeps the lines.
 */
#include "testing/log_capture.h"

#include <mutex>

namespace korvex::testing {
namespace {

// Guards both vectors, which grow and clear together so that equal indices belong to the same
// line.
std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<uint16_t> g_colours;

const char* numbered_message(int n) {
  // The texts are static because callers receive bare pointers into them; call_once lets several
  // threads ask first.
  static std::string texts[kMessageCount + 3];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int k = 0; k < kMessageCount + 3; ++k) texts[k] = "#" + std::to_string(k);
  });
  if (n < 0 || n >= kMessageCount + 3) return "#?";
  return texts[n].c_str();
}

}  // namespace

LogCapture::LogCapture(Messages messages) : numbered_(messages == kNumberedMessages) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
    g_colours.clear();
  }
  previous_sink_ = set_log_sink(&LogCapture::sink);
  if (numbered_) previous_provider_ = set_message_provider(&numbered_message);
}

LogCapture::~LogCapture() {
  // Nested captures must end in reverse order, or an outdated sink would be put back.
  set_log_sink(previous_sink_);
  if (numbered_) set_message_provider(previous_provider_);
}

void LogCapture::sink(uint16_t colour, const char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(text);
  g_colours.push_back(colour);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.clear();
  g_colours.clear();
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

std::vector<uint16_t> LogCapture::colours() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_colours;
}

std::string LogCapture::all() {
  std::string s;
  for (const std::string& l : lines()) s += l + "\n";
  return s;
}

// Searches the joined text, so a match may span a line break, unlike in has.
bool LogCapture::contains(std::string_view text) { return all().find(text) != std::string::npos; }

bool LogCapture::has(std::initializer_list<std::string_view> parts) {
  for (const std::string& line : lines()) {
    bool all_in = true;
    for (std::string_view p : parts) all_in = all_in && line.find(p) != std::string::npos;
    if (all_in) return true;
  }
  return false;
}

}  // namespace korvex::testing
