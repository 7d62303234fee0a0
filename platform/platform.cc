// The OS-independent part of the platform layer: path texts, name folding and
// wildcard matching. The system calls live in platform_posix.cc.
#include "platform/platform.h"

namespace korvex {

// Works on texts alone, without a system call: splits, joins and converts paths, compares and
// matches names, and derives the hidden and semaphore forms of a name. One folding rule,
// fold_upper, underlies both names_equal and the wildcard matcher, so the two agree on which
// letters are the same. The functions share no state, and the strings they return own their text,
// so a result may outlive the views passed in.
std::string path_join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string path_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

std::string path_file(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool path_is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

bool path_is_rooted(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '\\') return true;
  unsigned char c = static_cast<unsigned char>(text[0]);
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && text.size() >= 2 && text[1] == ':';
}

std::string path_from_config(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string path_with_slash(std::string_view dir) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

std::string strip_trailing_dots(std::string_view name) {
  // These two are directory references, not names; without this test the loop below would reduce
  // both to an empty text. A longer run such as "..." does become empty.
  if (name == "." || name == "..") return std::string(name);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

unsigned char fold_upper(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // Code page 866: a..p at 0xA0-0xAF, r..ya at 0xE0-0xEF, then the pairs
  // Yo, Ukrainian Ie, Yi and short U at 0xF0-0xF7 (upper case even).
  if (c >= 0xA0 && c <= 0xAF) return static_cast<unsigned char>(c - 0x20);
  // Upper case runs on from 0x80 to 0x9F while lower case is split into two blocks, hence a second
  // offset: 0xE0 - 0x50 = 0x90.
  if (c >= 0xE0 && c <= 0xEF) return static_cast<unsigned char>(c - 0x50);
  if (c >= 0xF0 && c <= 0xF7 && (c & 1)) return static_cast<unsigned char>(c - 1);
  return c;
}

bool names_equal(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_upper(static_cast<unsigned char>(a[i])) !=
        fold_upper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

// Iterative glob with one backtrack point, which is enough for '*'.
bool glob(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() &&
               (p[pi] == '?' || fold_upper(static_cast<unsigned char>(p[pi])) ==
                                    fold_upper(static_cast<unsigned char>(s[si])))) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // Let the last '*' swallow one more byte and retry behind it. With "*ab" and "aab" the 'b'
      // fails at the second 'a', mark goes from 0 to 1, and "ab" then matches.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (glob(pattern, name)) return true;
  // As in DOS, "NAME.*" also matches a NAME without any extension.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos) {
    // "NODE.*" on "node" fails above for want of a dot, then matches here as "NODE".
    return glob(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

std::string hidden_path(std::string_view visible_path) {
  return path_dir(visible_path) + "." + path_file(visible_path);
}

std::string semaphore_posix_name(std::string_view name) {
  std::string out = "/";
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    out.push_back(keep ? c : '_');
    // The size includes the leading '/', so stopping at 251 keeps 250 bytes of the name.
    if (out.size() >= 251) break;
  }
  return out;
}

}  // namespace korvex
