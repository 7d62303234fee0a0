/*
 * Turns the two side files into lists of directories and aliases. Each load call asks
 * side_file_due() whether to read; a text that was read is parsed and replaces the whole list, and
 * in all other cases the list in use stays. RequestServer takes its permitted roots from the
 * directories when it is constructed, so load them before that.
 */
#include "freq/request_lists.h"

#include "common/config_line.h"
#include "common/log_sink.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr size_t kDirLineMax = 89;
constexpr size_t kAliasLineMax = 197;
// A side file beyond this is not a list a sysop wrote.
constexpr int64_t kMaxSideFile = 4 << 20;

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

int selection_of(std::string_view word) {
  if (names_equal(word, "Oldest")) return kSelectOldest;
  if (names_equal(word, "Newest") || names_equal(word, "Latest")) return kSelectNewest;
  if (names_equal(word, "Biggest") || names_equal(word, "Largest")) return kSelectBiggest;
  if (names_equal(word, "Smallest")) return kSelectSmallest;
  // An unknown word is no error: the alias then sends all its matches.
  return kSelectAll;
}

// Reads a side file if it is due; false when it is not read.
bool side_file_due(const std::string& path, bool forced, std::string* last_path,
                   int64_t* last_mtime, std::string* text) {
  if (path.empty()) return false;
  const std::optional<FileInfo> info = file_info(path);
  if (!info || info->is_dir) {
    log_line(kDefaultLogColour, "File %s not found", path.c_str());
    return false;
  }
  // Both path and time must be the same to skip the read, so a changed setting is noticed even if
  // the times agree. They are stored only after a successful read, and a failed one is tried again
  // at the next call.
  if (!forced && *last_path == path && *last_mtime == info->mtime) return false;
  if (info->size > kMaxSideFile) {
    log_line(kDefaultLogColour, "%s: %lld bytes, not a request list; not read", path.c_str(),
             static_cast<long long>(info->size));
    return false;
  }
  const Status st = read_file(path, text);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
    return false;
  }
  *last_path = path;
  *last_mtime = info->mtime;
  return true;
}

}  // namespace

std::vector<RequestDir> parse_request_dirs(std::string_view text) {
  std::vector<RequestDir> out;
  ConfigLineReader reader(text);
  reader.set_line_max(kDirLineMax);
  std::string line;
  while (reader.next(&line)) {
    std::string_view s = line;
    size_t end = s.find_first_of(" |");
    if (end == std::string_view::npos) end = s.size();
    RequestDir d;
    std::string_view first = s.substr(0, end);
    if (!first.empty() && first[0] == '@') {
      d.index_path = path_from_config(first.substr(1));
      if (d.index_path.empty()) continue;
    } else {
      d.dir = path_with_slash(path_from_config(first));
      if (d.dir.empty()) continue;
    }
    size_t i = end;
    while (i < s.size() && (s[i] == ' ' || s[i] == '|')) ++i;
    // The bar decides what the next word is. "/pub/new |KEY cond" gives the password KEY and the
    // condition "cond"; "/pub/new cond" has no bar, and all the rest is the condition.
    if (s.find('|') != std::string_view::npos) {
      size_t word_end = s.find(' ', i);
      if (word_end == std::string_view::npos) word_end = s.size();
      d.password = std::string(s.substr(i, word_end - i));
      i = skip_blanks(s, word_end);
    }
    d.condition = std::string(s.substr(i));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<RequestAlias> parse_request_aliases(std::string_view text) {
  std::vector<RequestAlias> out;
  ConfigLineReader reader(text);
  reader.set_line_max(kAliasLineMax);
  std::string line;
  while (reader.next(&line)) {
    std::string_view s = line;
    if (!s.empty() && s[0] == '@') s.remove_prefix(1);
    const size_t end = s.find_first_of("= ");
    // A line without a separator, or with nothing before it, names no alias.
    if (end == std::string_view::npos || end == 0) continue;
    RequestAlias a;
    a.name = std::string(s.substr(0, end));
    size_t i = end;
    while (i < s.size() && (s[i] == ' ' || s[i] == '=')) ++i;
    if (i < s.size() && s[i] == '(') {
      const size_t close = s.find(')', i);
      // "NEWS=(Newest)/lists/news.* make" gives the selection, then the path "/lists/news.*" and
      // the command "make". Without the closing bracket the text stays part of the path.
      if (close != std::string_view::npos) {
        a.selection = selection_of(s.substr(i + 1, close - i - 1));
        i = skip_blanks(s, close + 1);
      }
    }
    size_t path_end = s.find(' ', i);
    if (path_end == std::string_view::npos) path_end = s.size();
    a.path = path_from_config(s.substr(i, path_end - i));
    if (a.path.empty()) continue;
    a.command = std::string(s.substr(skip_blanks(s, path_end)));
    out.push_back(std::move(a));
  }
  return out;
}

bool RequestLists::load_request_dirs(const std::string& path, bool forced) {
  std::string text;
  // Each list has its own path and time, so reading one file does not hide a change in the other.
  if (!side_file_due(path, forced, &dirs_path_, &dirs_mtime_, &text)) return false;
  dirs_ = parse_request_dirs(text);
  return true;
}

bool RequestLists::load_request_aliases(const std::string& path, bool forced) {
  std::string text;
  if (!side_file_due(path, forced, &aliases_path_, &aliases_mtime_, &text)) return false;
  aliases_ = parse_request_aliases(text);
  return true;
}

}  // namespace korvex
