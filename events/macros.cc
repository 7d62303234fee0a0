/*
 * Expands the star macros of a command in one pass from left to right, and quotes text for the
 * shell. Path and file values go through shell_word before they join the output, while numbers,
 * times and addresses go in bare. Inserted values are not scanned again, so a star inside a file
 * name stays literal. The length limit acts in three places: the loop condition, the check on
 * quoted values and the final cut.
 */
#include "events/macros.h"

#include <cstdio>

#include "common/clock.h"

namespace korvex {
namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-' || c == '/' || c == '+';
}

}  // namespace

std::string shell_word(std::string_view text) {
  // Empty text is not plain, so it becomes a pair of quotes and still counts as one argument.
  bool plain = !text.empty();
  for (char c : text) plain = plain && plain_char(c);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string expand_macros(std::string_view text, const MacroContext& context,
                          const MacroValues& v) {
  std::string out;
  char buffer[64];
  for (size_t i = 0; i < text.size() && out.size() < kMaxExpandedCommand; ++i) {
    if (text[i] != '*' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const Address& a = context.address;
    const CivilTime now = civil_time(v.local_seconds);
    std::string value;
    switch (text[i + 1]) {
      case 'A':
        std::snprintf(buffer, sizeof buffer, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
        value = buffer;
        break;
      case 'D': value = v.bso_dir.empty() ? std::string() : shell_word(v.bso_dir); break;
      case 'X': value = v.own_path.empty() ? std::string() : shell_word(v.own_path); break;
      case 'P': value = std::to_string(v.port_number); break;
      case 'O': value = std::to_string(v.port_handle); break;
      case 'I': value = std::to_string(v.process_id); break;
      case 'M':
        std::snprintf(buffer, sizeof buffer, "%02d:%02d", now.hour, now.minute);
        value = buffer;
        break;
      case 'C':
        std::snprintf(buffer, sizeof buffer, "%02d/%02d/%d", now.day, now.month, now.year);
        value = buffer;
        break;
      case 'Y':
        // The year is counted from 1900, so 2026 prints as 126.
        std::snprintf(buffer, sizeof buffer, "%02d-%02d-%02d", now.month, now.day,
                      now.year - 1900);
        value = buffer;
        break;
      case 'N': value = std::to_string(context.number); break;
      case 'L': value = std::to_string(v.lock_baud); break;
      case 'B': value = std::to_string(v.speed); break;
      case 'T': value = std::to_string(v.task); break;
      case 'F':
      case '@': value = context.file.empty() ? std::string() : shell_word(context.file); break;
      case 'G': value = v.log_file.empty() ? std::string() : shell_word(v.log_file); break;
      case 'H': value = std::to_string(v.bbs_minutes); break;
      default:
        // Writes just the star. The next character gets its own turn, so in "**A" the second star
        // still starts a macro.
        out += text[i];
        continue;
    }
    // A quoted value is never cut: half a quote would swallow the rest of
    // the line. The expansion ends before it instead.
    if (!value.empty() && value.front() == '\'' &&
        out.size() + value.size() > kMaxExpandedCommand) {
      break;
    }
    out += value;
    ++i;
  }
  // An unquoted value is added whole and may overshoot the limit; it is cut here.
  if (out.size() > kMaxExpandedCommand) out.resize(kMaxExpandedCommand);
  return out;
}

}  // namespace korvex
