/*
 * Turns the program's arguments into fields of a CommandLine. parse_command_line hands them one by
 * one to apply_argument, which walks a chain of tests and stops at the first that matches. Number
 * scans report failure instead of throwing, so each option picks its own fallback.
 * default_priorities belongs after parsing, since it fills only what is still unset.
 */
#include "core/options.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace korvex {
namespace {

// A decimal scan as sscanf("%d") does it: optional blanks and sign, digits.
bool scan_int(std::string_view s, int* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // Without a digit *out is left untouched, so callers can rely on the value they put there
  // beforehand. Text after the digits is ignored: "30x" gives 30.
  if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
  long value = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = value * 10 + (s[i] - '0');
    // The cap keeps the result within an int while the remaining digits are still consumed:
    // "2000000000" gives 1000000000.
    if (value > 1'000'000'000) value = 1'000'000'000;
  }
  *out = static_cast<int>(negative ? -value : value);
  return true;
}

// Thread priority: a number after the option and one separator; -2..2, else 0.
int read_priority(std::string_view arg, size_t option_length) {
  int value = 0;
  size_t offset = option_length + 1;
  // The size test keeps substr from throwing when nothing follows the name. For "-TXPRIORITY=2"
  // offset 12 holds the "2"; for "-TXPRIORITY2" offset 12 is already the end of the text, so no
  // digit is found and the result is 0.
  if (offset > arg.size() || !scan_int(arg.substr(offset), &value)) return 0;
  return (value >= -2 && value <= 2) ? value : 0;
}

// Text following the option at `pos` (where it was found).
std::string_view after(std::string_view arg, size_t pos, size_t length) {
  return arg.substr(pos + length);
}

}  // namespace

// The order of the tests matters because longer names contain shorter ones: "-NOPM" and "-NETWARE"
// must come before "-N", "-MAINPRIORITY" before "-M", "-TXPRIORITY" and "-TT" before "-T". An
// argument that matches nothing leaves *cl as it was.
void apply_argument(const std::string& raw, CommandLine* cl) {
  std::string upper = raw;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!upper.empty() && upper[0] == '/') upper[0] = '-';
  std::string_view arg = upper;
  // Options are matched on the upper-cased text, but file names and texts
  // are taken from the argument as typed: Linux file names keep their case.
  std::string typed = raw;
  if (!typed.empty() && typed[0] == '/') typed[0] = '-';
  auto contains = [&](std::string_view opt) { return arg.find(opt); };
  auto prefix = [&](std::string_view opt) { return arg.substr(0, opt.size()) == opt; };
  size_t at;

  if (contains("-I") != std::string_view::npos) { cl->fresh_events_map = true; return; }
  if (contains("-K") != std::string_view::npos) { cl->start_hidden = true; return; }
  if (contains("-NOPM") != std::string_view::npos) { cl->no_title = true; return; }
  if (contains("-HERCULES") != std::string_view::npos) return;
  if (contains("-NETWARE") != std::string_view::npos) { cl->network_fs = true; return; }
  if (contains("-CONAGENT") != std::string_view::npos) { cl->console_agent = true; return; }
  if (contains("-NETWORK") != std::string_view::npos) { cl->network_fs = true; return; }
  if (contains("-NODASH") != std::string_view::npos) { cl->no_dash = true; return; }
  // The priority numbers are read at a fixed offset from the argument's
  // start, so exactly one separator must follow the option name.
  if (contains("-TXPRIORITY") != std::string_view::npos) {
    cl->tx_priority = read_priority(arg, 11);
    return;
  }
  if (contains("-MAINPRIORITY") != std::string_view::npos) {
    cl->main_priority = read_priority(arg, 13);
    return;
  }
  if (contains("-RXPRIORITY") != std::string_view::npos) {
    cl->rx_priority = read_priority(arg, 11);
    return;
  }
  if (contains("-PRIORITYCLASS") != std::string_view::npos) {
    int value = 1;
    // The name takes 14 characters and the separator one, so the number starts at 15. A missing
    // number counts as 1, and values other than 0, 2 and 3 also give kNormal.
    if (arg.size() < 15 || !scan_int(arg.substr(15), &value)) value = 1;
    cl->priority_class = value == 0   ? PriorityClass::kIdle
                         : value == 2 ? PriorityClass::kHigh
                         : value == 3 ? PriorityClass::kRealtime
                                      : PriorityClass::kNormal;
    return;
  }
  if ((at = contains("-B")) != std::string_view::npos) {
    int code = 0;
    if (scan_int(after(arg, at, 2), &code)) cl->hide_key = static_cast<uint16_t>(code);
    return;
  }
  if (prefix("-C")) { cl->config_file = typed.substr(2); return; }
  if (prefix("-V")) { cl->language_file = typed.substr(2); return; }
  if (prefix("-L")) { cl->log_file = typed.substr(2); return; }
  if (contains("-G") != std::string_view::npos) { cl->extended_log = true; return; }
  if (prefix("-TT")) {
    cl->terminal_only = true;
    cl->terminal_text = typed.substr(3, 119);
    return;
  }
  if ((at = contains("-T")) != std::string_view::npos) {
    int slots = 5;
    if (!scan_int(after(arg, at, 2), &slots)) slots = 5;
    // Too large a count is cut to 400, but a negative one becomes 2, not 0. An explicit 0 passes
    // both tests and stays 0.
    if (slots > 400) slots = 400;
    if (slots < 0) slots = 2;
    cl->cache_slots = slots;
    return;
  }
  if (contains("-W") != std::string_view::npos) return;
  if (contains("-2F") != std::string_view::npos) return;
  if (contains("-X") != std::string_view::npos) { cl->save_lookup_cache = true; return; }
  if (contains("-M") != std::string_view::npos) { cl->quiet_queue = true; return; }
  if ((at = contains("-N")) != std::string_view::npos) {
    int task = 0;
    if (scan_int(after(arg, at, 2), &task)) cl->task_number = static_cast<int16_t>(task);
    return;
  }
  if (contains("-S") != std::string_view::npos) { cl->port_status_off = true; return; }
  if (contains("-Z") != std::string_view::npos) { cl->protocol_debug = true; return; }
  if (contains("-F") != std::string_view::npos) { cl->fast_netmail = true; return; }
  if ((at = contains("-D")) != std::string_view::npos) {
    // The letters may be combined in any order, and letters without a meaning here are ignored.
    std::string_view letters = after(arg, at, 2);
    if (letters.find('1') != std::string_view::npos) cl->trace_modem_dialogue = true;
    if (letters.find('F') != std::string_view::npos) cl->full_paths_in_log = true;
    if (letters.find('P') != std::string_view::npos) cl->trace_packets = true;
    if (letters.find('B') != std::string_view::npos) cl->accept_own_address = true;
    if (letters.find('M') != std::string_view::npos) cl->trace_modem_responses = true;
    return;
  }
}

void parse_command_line(int argc, const char* const* argv, CommandLine* cl) {
  // Entry 0 is the program name. When a value option is repeated, the later argument wins.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) break;
    apply_argument(argv[i], cl);
  }
}

void default_priorities(CommandLine* cl) {
  // kPriorityUnset lies outside the accepted range -2..2, so a priority given as 0 is kept and not
  // mistaken for a missing one.
  if (cl->main_priority == kPriorityUnset) cl->main_priority = 1;
  if (cl->tx_priority == kPriorityUnset) cl->tx_priority = 1;
  if (cl->rx_priority == kPriorityUnset) cl->rx_priority = 2;
}

}  // namespace korvex
