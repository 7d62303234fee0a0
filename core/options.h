// The command line of korvex: the option table, tested in its fixed order
// with "contains" and "prefix" matching. Used by start-up only (main thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

inline constexpr int kPriorityUnset = -99;

enum class PriorityClass { kIdle, kNormal, kHigh, kRealtime };

struct CommandLine {
  bool fresh_events_map = false;     // -I
  bool start_hidden = false;         // -K
  bool no_title = false;             // -NOPM
  bool network_fs = false;           // -NETWARE, -NETWORK
  bool console_agent = false;        // -CONAGENT
  bool no_dash = false;              // -NODASH
  int tx_priority = kPriorityUnset;  // -TXPRIORITY
  int main_priority = kPriorityUnset;
  int rx_priority = kPriorityUnset;
  PriorityClass priority_class = PriorityClass::kNormal;
  uint16_t hide_key = 0x2500;        // -B, Alt-K
  std::string config_file;           // -C (empty: default)
  std::string language_file;         // -V (empty: none given)
  std::string log_file;              // -L (empty: default)
  bool extended_log = false;         // -G
  bool terminal_only = false;        // -TT
  std::string terminal_text;         // text after -TT, at most 119 characters
  int cache_slots = 160;             // -T
  bool save_lookup_cache = false;    // -X
  bool quiet_queue = false;          // -M
  int task_number = -1;              // -N
  bool port_status_off = false;      // -S
  bool protocol_debug = false;       // -Z
  bool fast_netmail = false;         // -F
  // -D letters
  bool trace_modem_dialogue = false;  // 1
  bool full_paths_in_log = false;     // F
  bool trace_packets = false;         // P
  bool accept_own_address = false;    // B
  bool trace_modem_responses = false; // M
};

// Reads arguments 1..argc-1 (stopping at a null one) into *out, which keeps
// its defaults for options not given.
void parse_command_line(int argc, const char* const* argv, CommandLine* out);

// The same for one already upper-cased-or-not argument (for tests).
void apply_argument(const std::string& arg, CommandLine* out);

// Replaces unset thread priorities by their defaults: main 1, tx 1, rx 2.
void default_priorities(CommandLine* cl);

}  // namespace korvex
