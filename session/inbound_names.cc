/*
 * Turns names offered by a remote into local ones and judges received files by name and time
 * stamp. An offer runs through a fixed chain of replacing, cutting and trimming steps, where later
 * steps rely on what earlier ones removed. If the local name is taken, the rename functions step
 * one character of it, all using the same position. Mask tests go from a set of lists to one list,
 * then to its masks in order, and end in a glob over upper-cased text. Nothing is kept between
 * calls, and files are reached only through the reader a caller passes in.
 */
#include "session/inbound_names.h"

#include <ctime>

#include "common/text.h"

namespace korvex {
namespace {

// Characters that no DOS or Win32 file name may hold, besides the
// separators: a received name carrying them is not a name we can keep.
bool forbidden_in_name(unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up do not turn negative and get caught by
  // the < 0x20 test.
  return c < 0x20 || c == 0x7F || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|' || c == ':';
}

bool is_upper_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Glob with '?' / '%' for one character and '*' for any run; both sides are
// already folded to upper case.
bool glob(std::string_view p, std::string_view s) {
  // star remembers the latest '*' and mark the place in the name where the text after it was last
  // tried. On a mismatch the star swallows one more character and matching resumes behind it. With
  // "*.ZIP" and "A.B.ZIP" the first dot fails at 'B', and the match succeeds once the star holds
  // "A.B".
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == '%' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The name is used up here, so anything left in the mask other than '*' still wants a character
  // and fails the match.
  return pi == p.size();
}

// Applied to mask and name alike, which is why "*.*" also matches README: it is compared as
// "README.".
std::string with_dot(std::string_view text) {
  std::string s = oem_upper(text);
  if (s.find('.') == std::string::npos) s.push_back('.');
  return s;
}

constexpr const char* kWeekdays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// The masks "ARCMAIL" stands for: "????????.MO?" and so on.
std::vector<std::string> arcmail_masks(bool negated) {
  std::vector<std::string> masks;
  for (const char* day : kWeekdays) {
    // Eight '?' demand a base of exactly eight characters, so SHORT.MO0 is no match, while the
    // last '?' accepts both SA1 and SAT.
    masks.push_back(std::string(negated ? "!" : "") + "????????." + day + "?");
  }
  return masks;
}

// Applies the masks in order; the last matching one decides.
bool masks_decide(const std::vector<std::string>& masks, std::string_view name) {
  // A name that no mask touches stays unmatched, so a list made only of "!" masks matches nothing.
  bool result = false;
  for (const std::string& m : masks) {
    std::string_view mask = m;
    bool negated = !mask.empty() && mask[0] == '!';
    if (negated) mask.remove_prefix(1);
    if (mask.empty()) continue;
    if (rx_mask_match(mask, name)) result = !negated;
  }
  return result;
}

}  // namespace

// The base ends at the first dot but the extension starts after the last one, so middle parts
// vanish: "my file.tar.gz" gives "my_file.gz". Of a long extension the tail is kept, so "text"
// becomes "ext".
std::string reduce_to_8_3(std::string_view name) {
  std::string out;
  size_t first_dot = name.find('.');
  std::string_view base = name.substr(0, first_dot);
  out.append(base.substr(0, 8));
  if (first_dot != std::string_view::npos) {
    size_t last_dot = name.rfind('.');
    std::string_view ext = name.substr(last_dot + 1);
    if (ext.size() > 3) ext = ext.substr(ext.size() - 3);
    out.push_back('.');
    out.append(ext);
  }
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

CleanedName clean_offered_name(std::string_view offered, bool long_names) {
  CleanedName r;
  std::string s;
  s.reserve(offered.size());
  for (char c : offered) {
    if (c == '|' || c == ':') c = '_';
    // Folding both separators into one lets a single rfind find the last of either kind.
    if (c == '/') c = '\\';
    s.push_back(c);
  }
  size_t slash = s.rfind('\\');
  if (slash != std::string::npos) {
    // Set even when nothing follows the separator: "dir/" reports a directory and ends up as
    // NONAME.
    r.had_directory = true;
    s.erase(0, slash + 1);
  }
  for (char& c : s) {
    if (forbidden_in_name(static_cast<unsigned char>(c))) c = '_';
  }
  // Win32 drops trailing dots and blanks; a leading dot would turn the name
  // into the hidden twin of another file here.
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // This has to precede the 8.3 reduction: "...x.pkt" has its first dot at index 0 and would
  // otherwise reduce to ".pkt".
  size_t lead = s.find_first_not_of(". ");
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  if (!long_names) {
    s = reduce_to_8_3(s);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  }
  if (s.size() > kMaxLocalName) {
    // Keep the extension: it is what the tossers look at.
    size_t dot = s.rfind('.');
    // An extension counts only up to 16 bytes including its dot; a longer one is cut along with
    // the rest.
    std::string ext = dot != std::string::npos && s.size() - dot <= 16 ? s.substr(dot) : "";
    s = s.substr(0, kMaxLocalName - ext.size()) + ext;
  }
  if (s.empty()) s = "NONAME";
  r.name = oem_upper(s);
  // The comparison is with the whole offer, so a dropped directory counts as a change as well.
  r.changed = !iequals(r.name, offered);
  return r;
}

char next_rename_char(char c) {
  // This case and the next join digits and capitals into a ring of 36, so 35 steps visit all the
  // others before the start comes round again.
  if (c == '9') return 'A';
  if (c == 'Z') return '0';
  if (is_upper_alnum(c)) return static_cast<char>(c + 1);
  return '0';
}

size_t rename_position(std::string_view name, bool work_dir) {
  // Zero is no valid index into an empty name; both callers below test for empty before they use
  // it.
  if (name.empty()) return 0;
  // "00010002.REQ" has 12 characters and its dot at 8, so position 7 changes. The minimum of five
  // guarantees a character before the dot.
  if (work_dir && name.size() >= 5 && name[name.size() - 4] == '.') return name.size() - 5;
  return name.size() - 1;
}

std::string rename_candidate(std::string_view name, bool work_dir, int n) {
  std::string s(name);
  if (s.empty()) return s;
  size_t at = rename_position(s, work_dir);
  // Counting starts from the original name each time, so n is absolute: "FILE.ZIP" with n = 11
  // passes Z and gives "FILE.ZI0".
  for (int i = 0; i < n; ++i) s[at] = next_rename_char(s[at]);
  return s;
}

std::string rename_wildcard(std::string_view name, bool work_dir) {
  std::string s(name);
  if (!s.empty()) s[rename_position(s, work_dir)] = '?';
  return s;
}

bool rx_mask_match(std::string_view mask, std::string_view name) {
  return glob(with_dot(mask), with_dot(name));
}

bool rx_list_matches(std::string_view list, std::string_view name,
                     const ListFileReader& read_list) {
  std::string_view text = trim(list);
  if (text.empty()) return false;
  // The keywords count only as the whole text; next to other words they are ordinary masks.
  if (iequals(text, "ARCMAIL")) return masks_decide(arcmail_masks(false), name);
  if (iequals(text, "NOARCMAIL")) {
    // "*.*" first accepts every name, then the seven weekday masks take archives out again,
    // relying on the last match deciding.
    std::vector<std::string> masks{"*.*"};
    for (std::string& m : arcmail_masks(true)) masks.push_back(std::move(m));
    return masks_decide(masks, name);
  }
  if (text[0] == '@') {
    if (!read_list) return false;
    std::optional<std::vector<std::string>> lines = read_list(std::string(trim(text.substr(1))));
    if (!lines) return false;
    for (const std::string& line : *lines) {
      std::string_view l = trim(line);
      // A list file holds lists, not further list files.
      if (l.empty() || l[0] == ';' || l[0] == '@') continue;
      // Each line is decided by itself, so a "!" mask on one line cannot undo a match on another.
      if (rx_list_matches(l, name, {})) return true;
    }
    return false;
  }
  std::vector<std::string> masks;
  std::string_view rest = text;
  for (;;) {
    std::string_view word = next_word(rest, &rest);
    if (word.empty()) break;
    masks.emplace_back(word);
  }
  return masks_decide(masks, name);
}

bool rx_lists_match(const std::vector<std::string>& lists, std::string_view name,
                    const ListFileReader& read_list) {
  for (const std::string& l : lists) {
    if (rx_list_matches(l, name, read_list)) return true;
  }
  return false;
}

std::optional<DosStamp> dos_stamp(int64_t unix_time) {
  std::time_t t = static_cast<std::time_t>(unix_time);
  // Detects a time_t too narrow for the value, which the cast would have altered.
  if (static_cast<int64_t>(t) != unix_time) return std::nullopt;
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  DosStamp d;
  // The year part is multiplied, not shifted, because it is negative before 1980: 1 January 1971
  // gives 1 + 32 - 4608 = -4575.
  d.date = tm.tm_mday + ((tm.tm_mon + 1) << 5) + ((tm.tm_year + 1900 - 1980) * 512);
  d.time = (tm.tm_hour << 11) + (tm.tm_min << 5) + (tm.tm_sec + 1) / 2;
  return d;
}

bool dos_stamps_match(const DosStamp& a, const DosStamp& b) {
  // Setting the low bit on both sides hides it: 16 and 17 both become 17, while 18 becomes 19.
  return a.date == b.date && (a.time | 1) == (b.time | 1);
}

bool is_mail_archive(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  // The first character is skipped, so XVVVVVVV.SU9 passes although X lies beyond V.
  for (size_t i = 1; i < dot; ++i) {
    char c = oem_toupper(name[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'V'))) return false;
  }
  std::string_view ext = name.substr(dot);
  for (const char* day : kWeekdays) {
    std::string probe = std::string(".") + day;
    if (ifind(ext, probe) != std::string_view::npos) return true;
  }
  return false;
}

bool is_tic_file(std::string_view name) {
  return name.size() >= 4 && name[name.size() - 4] == '.' && iends_with(name, "IC");
}

ReceivedKind classify_received(std::string_view name) {
  // The packet test goes first and wins for a name such as 0A1B.PKT.MO0, which would also pass as
  // a mail archive.
  if (ifind(name, ".PKT") != std::string_view::npos) return ReceivedKind::kPacket;
  if (is_mail_archive(name)) return ReceivedKind::kMailArchive;
  if (is_tic_file(name)) return ReceivedKind::kTic;
  return ReceivedKind::kOther;
}

bool parse_request_name(std::string_view name, uint16_t* net, uint16_t* node) {
  size_t dot = name.find('.');
  // This also rejects a name without a dot, since npos is not 8. The extension is not looked at.
  if (dot != 8) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = oem_toupper(name[i]);
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Eight digits of four bits fill the 32 bits exactly; the upper half is the net, the lower the
    // node.
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  *net = static_cast<uint16_t>(value >> 16);
  *node = static_cast<uint16_t>(value & 0xFFFF);
  return true;
}

std::string printable_name(std::string_view name) {
  std::string s;
  for (char c : name.substr(0, 80)) {
    // Unsigned again, so bytes from 0x80 up pass unchanged and do not become '?'.
    unsigned char u = static_cast<unsigned char>(c);
    s.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  return s;
}

}  // namespace korvex
