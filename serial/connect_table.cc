/*
 * Turns a modem's reply line into a line speed, and that speed into the block sizes and time-outs
 * of a connection. The built-in rows are copied into a table, configured entries are laid over
 * them, and match_connect searches the result by reply text. The speed it finds is then the key by
 * which connection_parameters looks for an entry again, this time by exact number. No state is
 * kept between calls, but a match points into the caller's table.
 */
#include "serial/connect_table.h"

#include <algorithm>
#include <cctype>

namespace korvex {
namespace {

struct Builtin {
  uint32_t speed;
  const char* text;
  int max_block;
  int start_block;
  int timeout;
};

// Rows run from the highest speed down, and match_connect takes the first hit, so the bare CONNECT
// comes last as the least specific text.
constexpr Builtin kBuiltin[] = {
    {64000, "CONNECT 64000", 8192, 1024, 10}, {57600, "CONNECT 57600", 8192, 1024, 10},
    {38400, "CONNECT 38400", 8192, 1024, 10}, {33600, "CONNECT 33600", 8192, 1024, 10},
    {31200, "CONNECT 31200", 8192, 1024, 10}, {28800, "CONNECT 28800", 8192, 1024, 10},
    {26400, "CONNECT 26400", 8192, 512, 10},  {24000, "CONNECT 24000", 8192, 512, 10},
    {21600, "CONNECT 21600", 8192, 512, 10},  {19200, "CONNECT 19200", 8192, 512, 10},
    {16800, "CONNECT 16800", 8192, 512, 10},  {14400, "CONNECT 14400", 8192, 512, 10},
    {12000, "CONNECT 12000", 8192, 512, 10},  {9600, "CONNECT 9600", 4096, 512, 10},
    {7200, "CONNECT 7200", 4096, 512, 10},    {4800, "CONNECT 4800", 2048, 512, 10},
    {2400, "CONNECT 2400", 2048, 512, 15},    {1200, "CONNECT 1200", 1024, 64, 18},
    {300, "CONNECT", 512, 64, 25},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The speed a "CONNECT <digits>" line reports, 0 when it gives none.
uint32_t reported_speed(std::string_view line) {
  size_t at = line.find("CONNECT");
  if (at == std::string_view::npos) return 0;
  size_t i = at + 7;
  while (i < line.size() && line[i] == ' ') ++i;
  uint64_t speed = 0;
  size_t digits = 0;
  // Stopping at nine digits keeps the value at 999999999 or less, so the cast to 32 bits loses
  // nothing.
  while (i < line.size() && is_digit(line[i]) && digits < 9) {
    speed = speed * 10 + static_cast<uint64_t>(line[i] - '0');
    ++i;
    ++digits;
  }
  return static_cast<uint32_t>(speed);
}

// Whether the occurrence of text ending at end is followed by a further
// number: more digits after a text ending in a digit, or blanks and a digit
// after a text without one.
bool runs_on(std::string_view line, std::string_view text, size_t end) {
  if (end >= line.size()) return false;
  // CONNECT 9600 ends at index 12 of CONNECT 96000, where another 0 follows, so it runs on; in
  // CONNECT 9600/ARQ a slash follows and the match stands.
  if (!text.empty() && is_digit(text.back())) return is_digit(line[end]);
  size_t i = end;
  while (i < line.size() && line[i] == ' ') ++i;
  return i > end && i < line.size() && is_digit(line[i]);
}

}  // namespace

std::vector<ConnectEntry> builtin_connect_table() {
  std::vector<ConnectEntry> table;
  for (const Builtin& b : kBuiltin) {
    ConnectEntry e;
    e.speed = b.speed;
    e.text = b.text;
    e.numbers = {b.max_block, b.start_block, b.timeout, 0, 0};
    table.push_back(e);
  }
  return table;
}

std::vector<ConnectEntry> merge_connect_table(const std::vector<ConnectEntry>& configured) {
  std::vector<ConnectEntry> table = builtin_connect_table();
  for (const ConnectEntry& c : configured) {
    // The search also covers entries appended earlier in this loop, so of two configured entries
    // with one speed the later wins.
    auto same = std::find_if(table.begin(), table.end(),
                             [&](const ConnectEntry& e) { return e.speed == c.speed; });
    if (same != table.end()) {
      *same = c;
    } else {
      table.push_back(c);
    }
  }
  std::stable_sort(table.begin(), table.end(),
                   [](const ConnectEntry& a, const ConnectEntry& b) { return a.speed > b.speed; });
  return table;
}

ConnectMatch match_connect(std::string_view line, const std::vector<ConnectEntry>& table) {
  ConnectMatch m;
  for (const ConnectEntry& e : table) {
    // An empty text would be found in every line; such an entry still serves
    // connection_parameters, which looks at the speed alone.
    if (e.text.empty()) continue;
    for (size_t at = line.find(e.text); at != std::string_view::npos;
         at = line.find(e.text, at + 1)) {
      if (runs_on(line, e.text, at + e.text.size())) continue;
      m.matched = true;
      m.speed = e.speed;
      // Points into table, so it is valid only while the caller keeps that vector alive and
      // unchanged.
      m.entry = &e;
      return m;
    }
  }
  uint32_t speed = reported_speed(line);
  if (speed != 0) {
    m.matched = true;
    m.speed = speed;
  }
  return m;
}

ConnectionParameters connection_parameters(uint32_t speed, bool error_corrected,
                                           const std::vector<ConnectEntry>& table) {
  ConnectionParameters p;
  p.speed = speed;
  p.error_corrected = error_corrected;
  p.link_type = error_corrected ? kLinkErrorCorrected : kLinkPlain;
  for (const ConnectEntry& e : table) {
    if (e.speed != speed) continue;
    p.max_block = e.numbers[kConnectMaxBlock];
    p.start_block = e.numbers[kConnectStartBlock];
    p.timeout = e.numbers[kConnectTimeout];
    p.min_cps_in = e.numbers[kConnectMinCpsIn];
    p.min_cps_out = e.numbers[kConnectMinCpsOut];
    break;
  }
  if (p.max_block <= 0 || p.max_block > 8192) p.max_block = 8192;
  if (p.start_block > 8192) p.start_block = 8192;
  // A start block of 0 or less would stall the sender; use the default.
  if (p.start_block <= 0) p.start_block = 512;
  // Applied before the tripling: a configured 3 becomes 5, then 15 with error correction.
  if (p.timeout < 6) p.timeout = 5;
  if (error_corrected) p.timeout *= 3;
  p.short_timeout = error_corrected ? p.timeout : 5;
  return p;
}

}  // namespace korvex
