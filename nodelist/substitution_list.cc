#include "nodelist/substitution_list.h"

#include <algorithm>
#include <cstdlib>

#include "common/config_line.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "config/time_window.h"
#include "lang/message_names.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// The limits below cut longer text without a message; this one is handed to the line reader.
constexpr size_t kSubstLineMax = 299;
constexpr size_t kMaxPhone = 58;
constexpr size_t kMaxDial = 38;
constexpr size_t kMaxPrepare = 99;
constexpr size_t kMaxPassword = 39;

// "0:00-24:00": always open; "0:00-0:00": never.
constexpr std::string_view kAlways = "0:00-24:00";
// apply() compares window texts with kAlways to decide on the CM capability, so window_word() must
// return exactly these spellings.
constexpr std::string_view kNever = "0:00-0:00";

// Setting a flag adds all of bits, clearing it removes own alone: "V32B" sets bits 8 and 7,
// "~V32B" clears only bit 8.
struct FlagName {
  std::string_view name;
  bool line;       // a line flag, else a capability
  uint32_t bits;   // its own bit and the ones it implies
  uint32_t own;    // its own bit (what "~" clears)
};

// Capability bits: HST 0, PEP 1, ZYX 2, Pvt 3, Z19 4, CM 5, MNP 6, V32 7,
// V32B 8, V42 9, V42B 10, H16 11, VFC 14, V32T 15, V34 17, FAX 18, V110L 19,
// V110H 20, X75 21, V120L 22, V120H 23.
constexpr uint32_t B(int bit) { return 1u << bit; }
// Names must be in upper case, since decode_flags() raises its input and then compares exactly.
// Several names may share a bit, as H16, H19 and H21 do; clearing one of them clears it for all.
constexpr FlagName kFlags[] = {
    {"HST", false, B(0) | B(6) | B(9) | B(10), B(0)},
    {"H14", false, B(0) | B(6) | B(9) | B(10), B(0)},
    {"PEP", false, B(1), B(1)},
    {"ZYX", false, B(2) | B(6) | B(7) | B(8) | B(9) | B(10), B(2)},
    {"PVT", false, B(3), B(3)},
    {"Z19", false, B(4) | B(2) | B(6) | B(7) | B(8) | B(9) | B(10), B(4)},
    {"CM", false, B(5), B(5)},
    {"MNP", false, B(6), B(6)},
    {"V32", false, B(7), B(7)},
    {"V32B", false, B(8) | B(7), B(8)},
    {"V42", false, B(9) | B(6), B(9)},
    {"V42B", false, B(10) | B(6) | B(9), B(10)},
    {"H16", false, B(11) | B(0) | B(6) | B(9) | B(10), B(11)},
    {"H19", false, B(11) | B(0) | B(6) | B(9) | B(10), B(11)},
    {"H21", false, B(11) | B(0) | B(6) | B(9) | B(10), B(11)},
    {"VFC", false, B(14) | B(7) | B(8), B(14)},
    {"V32T", false, B(15) | B(7) | B(8), B(15)},
    {"V34", false, B(17) | B(7) | B(8), B(17)},
    {"FAX", false, B(18), B(18)},
    {"V110L", false, B(19), B(19)},
    {"ISDNA", false, B(19), B(19)},
    {"UISDNA", false, B(19), B(19)},
    {"V110H", false, B(20), B(20)},
    {"ISDNB", false, B(20), B(20)},
    {"UISDNB", false, B(20), B(20)},
    {"X75", false, B(21), B(21)},
    {"ISDNC", false, B(21), B(21)},
    {"UISDNC", false, B(21), B(21)},
    {"V120L", false, B(22), B(22)},
    {"V120H", false, B(23), B(23)},
    {"SHORTEMSI", true, kLineShortEmsi, kLineShortEmsi},
    {"YOOHOO", true, kLineYooHoo, kLineYooHoo},
    {"ZPAUSE", true, kLineZPause, kLineZPause},
    {"DOWN", true, kLineDown, kLineDown},
    {"XMA", true, 0x400, 0x400},
    {"BSN", true, 0x800, 0x800},
    {"VMP", true, 0x1000, 0x1000},
    {"TEL", true, 0x2000, 0x2000},
    {"BND", true, 0x4000, 0x4000},
};

// Compares only the beginning of the word, ignoring case, so "PHONES" counts as PHONE. A new
// statement must not begin with the name of one tested before it.
bool word_is(std::string_view word, std::string_view statement) {
  return word.size() >= statement.size() && iequals(word.substr(0, statement.size()), statement);
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A window word of TIME/FTIME: "CM" anywhere means always, none means never.
std::string window_word(std::string_view word) {
  if (word.empty()) return std::string(kNever);
  if (oem_upper(word).find("CM") != std::string::npos) return std::string(kAlways);
  return std::string(word);
}

// A text that does not parse gives no windows at all, not the part read before the error.
TimeWindows parse_windows(const std::string& text) {
  TimeWindows w;
  if (!parse_time_windows(text, &w)) w.clear();
  return w;
}

// The last matching word decides, so order matters: for 2:5020/101 "All !2:5020/101" gives false
// and "!2:5020/101 All" gives true. An empty list matches nothing, and a lone "!" is passed over.
bool mask_list_matches(std::string_view list, const OwnAddresses& own, const Address& a) {
  bool result = false;
  std::string_view rest;
  for (std::string_view w = next_word(list, &rest); !w.empty(); w = next_word(rest, &rest)) {
    const bool invert = w[0] == '!' || w[0] == '~';
    if (invert) w.remove_prefix(1);
    if (w.empty()) continue;
    if (iequals(w, "All") || match_address_mask(own, w, a) > 0) result = !invert;
  }
  return result;
}

}  // namespace

// A field of -1 in the pattern matches any value; only the pattern may hold such wildcards, the
// address is compared as it is.
bool pattern_matches(const Address& p, const Address& a) {
  return (p.zone == -1 || p.zone == a.zone) && (p.net == -1 || p.net == a.net) &&
         (p.node == -1 || p.node == a.node) && (p.point == -1 || p.point == a.point);
}

void decode_flags(std::string_view text, uint32_t* capabilities, uint32_t* line_flags,
                  const std::vector<UserFlag>* user_flags) {
  // Text past 199 characters is ignored. The words below are views into this copy, so it has to
  // outlive the loop.
  std::string upper = oem_upper(text.substr(0, 199));
  for (char& c : upper) {
    if (c == ',') c = ' ';
  }
  std::string_view rest;
  for (std::string_view w = next_word(upper, &rest); !w.empty(); w = next_word(rest, &rest)) {
    const bool negate = w[0] == '~' || w[0] == '!';
    if (negate) w.remove_prefix(1);
    for (const FlagName& f : kFlags) {
      if (w != f.name) continue;
      uint32_t* word = f.line ? line_flags : capabilities;
      if (negate) {
        // Words act from left to right: "V34,~V32" first sets bits 17, 8 and 7, then clears 7,
        // leaving V34 and V32B. FAX cannot be negated; "~FAX" changes nothing.
        if (f.name != "FAX") *word &= ~f.own;
      } else {
        *word |= f.bits;
      }
    }
    if (user_flags == nullptr) continue;
    // User flags come on top of the table: a name found in both sets both, and here the bit always
    // goes to the capabilities.
    for (const UserFlag& f : *user_flags) {
      if (w != f.name) continue;
      if (negate) {
        *capabilities &= ~f.bit;
      } else {
        *capabilities |= f.bit;
      }
    }
  }
}

SubstitutionList parse_substitution_list(std::string_view text, const OwnAddresses& own,
                                         std::vector<int>* error_lines) {
  SubstitutionList list;
  ConfigLineReader reader(text);
  reader.set_line_max(kSubstLineMax);
  std::string line;
  // Runs parallel to list.entries: an accepted line adds one element to each, which the second
  // loop relies on.
  std::vector<std::string> texts;
  while (reader.next(&line)) {
    if (line.empty() || line[0] == '[' || word_is(line, "Include") || word_is(line, "Define")) {
      continue;
    }
    if (line[0] == '#') {
      // A "#" line continues the last accepted entry, with a blank between so that words do not
      // run together. Before the first entry it is dropped.
      if (!texts.empty()) texts.back() += " " + line.substr(1);
      continue;
    }
    // The address ends at the first "=" or blank. A line with an address alone is still an entry,
    // with empty statements.
    const size_t sep = line.find_first_of("= ");
    const std::string address = line.substr(0, sep);
    Address a;
    if (parse_address(own, address, &a) != 0) {
      if (error_lines != nullptr) error_lines->push_back(reader.line_number());
      continue;
    }
    list.entries.push_back({a, {}});
    texts.push_back(sep == std::string::npos ? std::string() : line.substr(sep + 1));
  }
  // PASSWORD and BOX belong to the session and the outbound: taken out of
  // the statements, the rest kept word by word.
  for (size_t i = 0; i < list.entries.size(); ++i) {
    // This waits until all lines are read, because a continuation line may bring a PASSWORD or
    // BOX, or the argument of one.
    SubstEntry& e = list.entries[i];
    std::string kept;
    std::string_view rest;
    for (std::string_view w = next_word(texts[i], &rest); !w.empty(); w = next_word(rest, &rest)) {
      if (iequals(w, "PASSWORD") || iequals(w, "PSW")) {
        std::string_view pw = next_word(rest, &rest);
        if (!pw.empty()) {
          SecurityEntry s{e.pattern, oem_upper(cut(pw, kMaxPassword))};
          // A later password for the same pattern replaces the earlier one. Patterns with
          // wildcards may have passwords, unlike boxes.
          std::erase_if(list.passwords,
                        [&](const SecurityEntry& x) { return x.address == e.pattern; });
          list.passwords.push_back(std::move(s));
        }
        continue;
      }
      if (iequals(w, "BOX")) {
        std::string_view dir = next_word(rest, &rest);
        // A box needs an exact address. With a wildcard pattern the directory has still been
        // consumed, so it is not left among the statements.
        if (!dir.empty() && e.exact()) {
          list.boxes.push_back({e.pattern, path_with_slash(path_from_config(dir))});
        }
        continue;
      }
      if (!kept.empty()) kept += ' ';
      kept += w;
    }
    e.text = std::move(kept);
  }
  return list;
}

void SubstitutionLookup::reload(bool forced) {
  const std::string& path = settings_.substlist;
  if (path.empty()) {
    if (!path_.empty() || !list_.entries.empty()) list_replaced();
    list_ = {};
    path_.clear();
    return;
  }
  const int64_t mtime = file_mtime(path);
  // A time of 0 never counts as unchanged, so the file is then tried again on every call.
  if (!forced && path == path_ && mtime == mtime_ && mtime != 0) return;
  path_ = path;
  mtime_ = mtime;
  std::string text;
  if (!read_file(path, &text).ok()) {
    log_line(kDefaultLogColour, "%s %s", message(kMsgCannotOpen), path.c_str());
    // An unreadable file empties the list; the entries of the previous one do not stay in force.
    list_ = {};
    list_replaced();
    return;
  }
  log_line(kDefaultLogColour, "%s %s", message(kMsgReading), path.c_str());
  std::vector<int> errors;
  list_ = parse_substitution_list(text, own_, &errors);
  for (int line : errors) {
    log_line(kDefaultLogColour, "%s(%d): not an address", path.c_str(), line);
  }
  list_replaced();
}

bool SubstitutionLookup::apply_entries(const Address& a, NodeRecord* r, std::string* call_text,
                                       bool listed) {
  // Drops the hidden lines of an earlier pass, which would otherwise be added a second time.
  if (r->lines.size() > 1) r->lines.resize(1);
  for (const SubstEntry& e : list_.entries) {
    if (!pattern_matches(e.pattern, a)) continue;
    // For an unlisted node patterns are passed over, so only an exact entry can make it known, and
    // the result says whether one was found.
    if (!listed && !e.exact()) continue;
    apply(e, r, call_text);
    // The exact entry ends the walk: patterns above it have been applied, those below it are not.
    if (e.exact()) return true;
  }
  return false;
}

void SubstitutionLookup::apply(const SubstEntry& entry, NodeRecord* r, std::string* call_text) {
  // Index of the line the statements act on: 0 until the first HIDDEN, then the line it opened.
  size_t current = 0;
  std::string_view text = entry.text;
  std::string_view rest;
  for (std::string_view w = next_word(text, &rest); !w.empty(); w = next_word(rest, &rest)) {
    DialLine& line = r->lines[current];
    if (word_is(w, "PREPARE") || word_is(w, "PREDIAL")) {
      r->prepare = cut(rest, kMaxPrepare);
      r->lines[0].line_flags |= kLinePrepareText;
      break;
    }
    if (word_is(w, "WAIT")) {
      r->wait = static_cast<int16_t>(std::atoi(std::string(next_word(rest, &rest)).c_str()));
    } else if (word_is(w, "PHONE")) {
      std::string_view number = next_word(rest, &rest);
      // Only an exact entry may set the number, or one pattern would give many nodes the same
      // phone. The word is consumed either way.
      if (entry.exact()) line.phone = cut(number, kMaxPhone);
    } else if (word_is(w, "SET")) {
      (void)next_word(rest, &rest);
    } else if (word_is(w, "DIAL")) {
      line.dial = cut(next_word(rest, &rest), kMaxDial);
    } else if (word_is(w, "FLAGS")) {
      // Takes a single word, so several flags must be joined by commas: "FLAGS V34,ZYX".
      decode_flags(next_word(rest, &rest), &line.capabilities, &line.line_flags,
                   &settings_.user_flags);
    } else if (word_is(w, "HIDDEN")) {
      std::string_view number = next_word(rest, &rest);
      std::string prefix;
      if (iequals(number, "_address")) {
        prefix = "[addr] ";
        number = next_word(rest, &rest);
      }
      // Adding a line can move the others in memory, so the reference taken above is not used
      // after this. At kMaxDialLines nothing is added, and a further HIDDEN overwrites the last
      // line.
      if (r->lines.size() < static_cast<size_t>(kMaxDialLines)) r->lines.emplace_back();
      current = r->lines.size() - 1;
      r->lines[current] = DialLine{};
      r->lines[current].phone = cut(prefix + std::string(number), kMaxPhone);
    } else if (word_is(w, "TIME") || word_is(w, "FTIME")) {
      const bool request = word_is(w, "FTIME");
      const std::string windows = window_word(next_word(rest, &rest));
      // Holds for "CM" and for a written "0:00-24:00" alike, as both arrive here as the same text.
      if (windows == kAlways) r->lines[current].capabilities |= B(5);
      if (current == 0 && !request) {
        *call_text = windows;
      } else if (request) {
        r->lines[current].request_windows = parse_windows(windows);
      } else {
        r->lines[current].call_windows = parse_windows(windows);
      }
    } else if (iequals(w, "CM")) {
      line.capabilities |= B(5);
      if (current == 0) {
        *call_text = std::string(kAlways);
      } else {
        line.call_windows = parse_windows(std::string(kAlways));
      }
    } else if (word_is(w, "SPEED")) {
      r->baud = std::atoi(std::string(next_word(rest, &rest)).c_str());
    }
  }
}

bool SubstitutionLookup::lookup_node_resolved(const Address& a, NodeRecord* out) {
  // Without a compiled nodelist every node is unlisted: only an entry of
  // its exact address makes it known, patterns then add to it.
  const SubstEntry* exact = nullptr;
  for (const SubstEntry& e : list_.entries) {
    if (e.exact() && e.pattern == a) {
      exact = &e;
      break;
    }
  }
  if (exact == nullptr || a == kBareNumber) return false;
  NodeRecord r;
  r.address = a;
  r.baud = static_cast<int32_t>(settings_.baud);
  r.selected = kNoLineSelected;
  std::string call_text;
  apply(*exact, &r, &call_text);
  // Taken only after apply(), which may grow r.lines and move its elements.
  DialLine& line0 = r.lines[0];
  if (line0.phone.empty()) call_text = std::string(kNever);
  if (call_text.empty()) {
    for (const DefaultOnlineHours& d : settings_.default_oh) {
      // The first match wins and an empty node list matches every node, so entries after such a
      // one are not reached.
      if (d.nodes.empty() || mask_list_matches(d.nodes, own_, a)) {
        call_text = d.text;
        break;
      }
    }
  }
  line0.call_windows = parse_windows(call_text);
  *out = std::move(r);
  return true;
}

bool SubstitutionLookup::window_open(const TimeWindows& windows) {
  // Call windows are written on the local clock.
  return minutes_left_in_window(windows, local_seconds(clock_.now_seconds())) > 0;
}

// Gives the exact entries in file order; an address entered twice appears twice.
std::vector<Address> SubstitutionLookup::known_addresses() {
  std::vector<Address> out;
  for (const SubstEntry& e : list_.entries) {
    if (e.exact()) out.push_back(e.pattern);
  }
  return out;
}

}  // namespace korvex
