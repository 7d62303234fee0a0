/*
 * Reloads the lists that live in files of their own: passwords, free polls, colours and address
 * aliases. Each reload first compares the path and file time with a stamp kept in the state and
 * returns at once when nothing changed; otherwise it empties the old list, reads the file and
 * stores what the parser accepts. Three of the paths come from the settings, so their keywords
 * must be applied before the reload, while the colour file is looked for in the system directory.
 */
#include "config/side_files.h"

#include <cstdio>

#include "common/binary_io.h"
#include "common/config_line.h"
#include "common/messages.h"
#include "common/text.h"
#include "config/keyword_table.h"
#include "lang/message_names.h"

namespace korvex {
namespace {

// True when the file must be read again; updates the stamp. An empty path
// (keyword not set) counts as changed once, so the list is emptied.
bool needs_reading(SideFileStamp* stamp, const std::string& path, bool forced) {
  // -1 stands for no path and 0 for a file that isn't found, so a file that disappears or turns up
  // later counts as a change.
  int64_t mtime = -1;
  if (!path.empty()) {
    std::optional<std::string> real = resolve_path_case(path);
    mtime = real ? file_mtime(*real) : 0;
  }
  // The path is compared as well, since another file may carry the same time.
  if (!forced && stamp->path == path && stamp->mtime == mtime) return false;
  // The stamp is set before the file is read, so a missing file is reported once and not on each
  // later check.
  stamp->path = path;
  stamp->mtime = mtime;
  return true;
}

// Reads a side file, announcing it; a missing file is reported, followed by
// a pause, and gives false.
bool read_side_file(ConfigTarget t, bool first_call, const std::string& path, std::string* text) {
  char line[600];
  if (!read_config_file(t.state, path, text).ok()) {
    std::snprintf(line, sizeof line, "%s %s", message(kMsgCannotOpen), path.c_str());
    report(t.state, first_call, ReportKind::kError, line);
    if (t.state.hooks.pause) t.state.hooks.pause(first_call ? 3000 : 400);
    return false;
  }
  std::snprintf(line, sizeof line, "%s %s", message(kMsgReading), path.c_str());
  report(t.state, first_call, ReportKind::kInfo, line);
  return true;
}

}  // namespace

// Appends to out and skips lines it can't use. For "2:5020/1 = secret more" the address ends at
// index 8, the equals sign is dropped and "secret" is kept.
void parse_security_list(const OwnAddresses& own, std::string_view text,
                         std::vector<SecurityEntry>* out) {
  ConfigLineReader reader(text);
  std::string line;
  while (reader.next(&line)) {
    std::string_view v = line;
    size_t p = v.find_first_of("= ");
    if (p == std::string_view::npos || p == 0) continue;
    std::string_view rest = trim_left(v.substr(p));
    if (!rest.empty() && rest[0] == '=') rest = trim_left(rest.substr(1));
    std::string_view passwords = next_word(rest, nullptr).substr(0, 39);
    if (passwords.empty()) continue;
    SecurityEntry e;
    if (parse_address(own, v.substr(0, p), &e.address) != 0) continue;
    e.passwords = std::string(passwords);
    out->push_back(std::move(e));
  }
}

void parse_free_poll_list(std::string_view text, std::vector<FreePollEntry>* out) {
  ConfigLineReader reader(text);
  std::string line;
  while (reader.next(&line)) {
    std::string_view rest = line;
    std::string_view mask = next_word(rest, &rest);
    std::string_view size = next_word(rest, &rest);
    std::string_view seconds = next_word(rest, &rest);
    // All four parts are needed; the condition is everything after the third word.
    if (mask.empty() || size.empty() || seconds.empty() || rest.empty()) continue;
    FreePollEntry e;
    e.caller_id = std::string(mask);
    // A size that isn't a number counts as 0 and doesn't drop the line.
    int64_t kb = read_decimal(size).value_or(0);
    int64_t bytes = kb * 1024;
    // 2097152 kilobytes are 2147483648 bytes, one more than fits, and are stored as 2147483647.
    e.size = bytes > INT32_MAX   ? INT32_MAX
             : bytes < INT32_MIN ? INT32_MIN
                                 : static_cast<int32_t>(bytes);
    int64_t secs = read_decimal(seconds).value_or(0);
    e.seconds = secs > INT32_MAX   ? INT32_MAX
                : secs < INT32_MIN ? INT32_MIN
                                   : static_cast<int32_t>(secs);
    e.condition = std::string(rest);
    out->push_back(std::move(e));
  }
}

bool parse_colour_file(std::span<const uint8_t> bytes, std::vector<uint8_t>* out) {
  ByteReader in(bytes);
  if (in.le16() != kColourFileMagic || in.failed()) return false;
  std::vector<uint8_t> colours;
  // Words beyond kColourCount are ignored, and a shorter file gives a shorter list and still
  // succeeds.
  while (colours.size() < static_cast<size_t>(kColourCount)) {
    uint16_t word = in.le16();
    if (in.failed()) break;
    colours.push_back(static_cast<uint8_t>(word & 0xFF));
  }
  *out = std::move(colours);
  return true;
}

void reload_security(ConfigTarget t, bool first_call, bool forced) {
  const std::string& path = t.settings.security;
  if (!needs_reading(&t.state.security, path, forced)) return;
  // Cleared before reading, so an unset keyword or an unreadable file leaves no old passwords in
  // force.
  t.settings.security_list.clear();
  std::string text;
  if (path.empty() || !read_side_file(t, first_call, path, &text)) return;
  parse_security_list(t.own, text, &t.settings.security_list);
}

void reload_free_poll(ConfigTarget t, bool first_call, bool forced) {
  const std::string& path = t.settings.free_poll;
  if (!needs_reading(&t.state.free_poll, path, forced)) return;
  t.settings.free_poll_list.clear();
  std::string text;
  if (path.empty() || !read_side_file(t, first_call, path, &text)) return;
  parse_free_poll_list(text, &t.settings.free_poll_list);
}

// Reads even when the stamp matches, and renews the stamp, so an unforced reload right after it
// does nothing.
void read_free_poll_now(ConfigTarget t, bool first_call) { reload_free_poll(t, first_call, true); }

void reload_colours(ConfigTarget t, bool first_call, bool forced) {
  std::string path = t.state.system_directory + kColourFileName;
  if (!needs_reading(&t.state.colours, path, forced)) return;
  std::string bytes;
  std::vector<uint8_t> colours;
  // A missing file or one of another format leaves the built-in colours.
  if (read_config_file(t.state, path, &bytes).ok() &&
      parse_colour_file({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &colours)) {
    t.settings.colours = std::move(colours);
  } else {
    t.settings.colours.clear();
  }
}

void reload_address_aliases(ConfigTarget t, bool first_call, bool forced) {
  const std::string& path = t.settings.address_aliases;
  if (!needs_reading(&t.state.aliases, path, forced)) return;
  // The parser below is given t.own, so the old aliases are removed before the new ones are
  // parsed.
  t.own.aliases.clear();
  std::string text;
  if (path.empty() || !read_side_file(t, first_call, path, &text)) return;
  std::vector<AddressAlias> aliases;
  std::vector<int> error_lines;
  parse_address_aliases(t.own, text, &aliases, &error_lines);
  // Bad lines are reported by number; the entries that were parsed are stored all the same.
  for (int line : error_lines) report_line_error(t.state, first_call, line, path);
  t.own.aliases = std::move(aliases);
}

}  // namespace korvex
