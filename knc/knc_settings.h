// knc's settings: the control file "knc.ctl", and the address parser the
// compiler uses for the control file, "Boss" lines and test-mode input.
// Thread rules: plain data and pure functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace korvex {

inline constexpr int kKncMaxLists = 32;
inline constexpr int kKncMaxFlags = 32;
inline constexpr int kKncMaxZones = 40;
inline constexpr int kKncMaxReduced = 10;
// Control lines are read with the configuration-line rules, 98 characters.
inline constexpr size_t kKncControlLineMax = 98;

enum class ReducedMode { kNone = 0, kZone = 1, kNet = 2, kRegion = 3 };

struct ListPattern {
  std::string text;
  int line = 0;  // control-file line that gave it
};

struct KncSettings {
  Address own{1, 1, 1, 1};               // defaults for lines before the first Zone/Host
  std::string nodelist_dir;              // with trailing '/'; "" is the current directory
  std::vector<ListPattern> patterns;     // in the order given
  std::vector<std::string> flags;        // flag file paths or "\SEM\name", as written
  std::vector<int16_t> excluded_zones;   // lines of these zones give no record
  std::vector<int16_t> included_zones;   // when any: all other zones are skipped
  ReducedMode reduced = ReducedMode::kNone;
  std::vector<int> reduced_numbers;      // at most kKncMaxReduced
};

// Reads an address typed for knc: trailing and leading blanks dropped; a
// leading '.' makes the rest a point of the own node; a leading '/' a node of
// the own net; '*' reads as -1; parts not written come from own (those after
// the last written part of a "zone:net" form are 0). False for an empty or
// malformed text.
[[nodiscard]] bool parse_knc_address(std::string_view text, const Address& own, Address* out);

// Reads the control file's text into *settings (reset first). Problems
// (a bad address, a zone number that is not a number, too many entries) go
// to `err` as "<file>:<line>: <message>". With verbose, each line is echoed
// to `out` as "<keyword>=<value>".
void read_knc_control(std::string_view text, std::string_view file_name, KncSettings* settings,
                      bool verbose, FILE* out, FILE* err);

// True for a flag that names a semaphore ("\SEM\name", the prefix without
// regard to case); the semaphore's name is the text after the last '\'.
[[nodiscard]] bool is_semaphore_flag(std::string_view flag);
[[nodiscard]] std::string semaphore_flag_name(std::string_view flag);

// "Zone", "Net" or "Region".
[[nodiscard]] const char* reduced_mode_name(ReducedMode mode);

}  // namespace korvex
