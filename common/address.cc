// FidoNet 4D addresses: typed text forms, printed forms, masks and the
// system's own addresses.
#include "common/address.h"

#include <cstdio>

#include "common/text.h"

namespace korvex {
namespace {

// Longest text taken into the working buffer of parse_address.
constexpr size_t kParseBufferMax = 48;
// Longest text taken by the reduced parser.
constexpr size_t kReducedBufferMax = 39;
// Longest alias name printed by format_address.
constexpr size_t kAliasNameMax = 59;
// Longest number read by parse_address.
constexpr size_t kNumberMax = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_char(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Converts a run like atoi does (optional sign, digits; anything else ends
// it) and keeps the low 16 bits, as a signed 16-bit store would.
int16_t to_int16(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  uint32_t v = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  if (negative) v = 0u - v;
  return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
}

// A "%hd" conversion at *pos: blanks skipped, optional sign, at least one
// digit. Wide values keep their low 16 bits. False when no digit is there.
bool scan_hd(std::string_view s, size_t* pos, int16_t* out) {
  size_t i = *pos;
  while (i < s.size() && is_blank(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == digits) return false;
  *out = to_int16(s.substr(start, i - start));
  *pos = i;
  return true;
}

// Matches a literal character of a scanf format.
bool scan_char(std::string_view s, size_t* pos, char c) {
  if (*pos < s.size() && s[*pos] == c) {
    ++*pos;
    return true;
  }
  return false;
}

// Reads "a<sep1>b<sep2>c..." with scanf semantics: every field must be
// present; text after the last field is not examined.
bool scan_fields(std::string_view s, std::string_view separators, int16_t* const* fields,
                 size_t count) {
  size_t pos = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0 && !scan_char(s, &pos, separators[k - 1])) return false;
    if (!scan_hd(s, &pos, fields[k])) return false;
  }
  return true;
}

// Step 14: fields read as runs of digits and '-', at most kNumberMax
// characters each; other characters between them are skipped; a field with
// no number left is 0. flags gets the bits of fields followed by '#'.
void read_numbers(std::string_view s, int16_t* const* fields, const int* bits, size_t count,
                  int* flags) {
  size_t pos = 0;
  for (size_t k = 0; k < count; ++k) {
    while (pos < s.size() && !is_digit(s[pos]) && s[pos] != '-') ++pos;
    if (pos >= s.size()) {
      *fields[k] = 0;
      continue;
    }
    size_t start = pos;
    while (pos < s.size() && (is_digit(s[pos]) || s[pos] == '-')) ++pos;
    size_t len = pos - start;
    if (len > kNumberMax) len = kNumberMax;
    *fields[k] = to_int16(s.substr(start, len));
    if (pos < s.size() && s[pos] == '#') *flags |= bits[k];
  }
}

const AddressAlias* find_alias_by_name(const OwnAddresses& own, std::string_view name) {
  for (const AddressAlias& alias : own.aliases) {
    if (iequals(alias.name, name)) return &alias;
  }
  return nullptr;
}

// The own addresses in lookup order: main first, then the AKAs up to the
// first entry of zone 0.
template <typename Fn>
bool for_each_own(const OwnAddresses& own, Fn fn) {
  if (fn(own.main.address)) return true;
  for (const AddressWithDomain& aka : own.akas) {
    if (aka.address.zone == 0) break;
    if (fn(aka.address)) return true;
  }
  return false;
}

bool field_wild(int16_t v) { return v == kAnyField || v == kKeepField; }

}  // namespace

int parse_address(const OwnAddresses& own, std::string_view text, Address* out,
                  std::string* domain, int* prefix_flags) {
  const Address& main = own.main.address;
  if (prefix_flags != nullptr) *prefix_flags = 0;
  if (domain != nullptr) domain->clear();

  // Surrounding blanks.
  text = trim(text);
  if (text.empty()) return -1;

  // The queue cursor entry.
  if (text == "\\") {
    if (!own.has_queue_cursor) return -1;
    *out = own.queue_cursor;
    return 0;
  }

  // 0xEE is the cp866 letter on the '.' key of a Russian keyboard
  // layout: typed with the wrong layout it still means '.'.
  std::string work(text);
  for (char& c : work) {
    if (static_cast<unsigned char>(c) == 0xEE) c = '.';
  }

  // A bare number is a node of the main net.
  std::string buf;
  if (work.find_first_of("./:") == std::string::npos && is_digit(work[0])) buf.push_back('/');

  // Leading '.' dropped; at most 48 characters taken.
  std::string_view rest(work);
  if (!rest.empty() && rest[0] == '.') rest.remove_prefix(1);
  buf.append(rest.substr(0, kParseBufferMax));

  // "All" and "Boss".
  if (iequals(buf, "All")) {
    buf = "*:*/*.*";
  } else if (iequals(buf, "Boss")) {
    if (main.point == 0) return -1;
    buf.assign(1, '/');
    buf.append(std::to_string(main.node));
    buf.append(".0");
  }

  // Alias names.
  if (const AddressAlias* alias = find_alias_by_name(own, buf)) {
    *out = alias->address;
    return 0;
  }

  // Domain.
  size_t at = buf.find('@');
  if (at != std::string::npos) {
    if (domain != nullptr) *domain = buf.substr(at + 1, kMaxDomain);
    buf.resize(at);
  }

  // Leading minus; something to read.
  if (!buf.empty() && buf[0] == '-') return -1;
  if (buf.find_first_of("0123456789*") == std::string::npos) return -1;

  // "/node" forms: the node of the main net, point 0 or every point.
  if (buf[0] == '/') {
    buf.erase(0, 1);
    if (!has_char(buf, '.')) buf += (!buf.empty() && buf[0] == '*') ? ".*" : ".0";
  }

  // Wildcards.
  std::string w;
  for (size_t i = 0; i < buf.size(); ++i) {
    char c = buf[i];
    bool after_digit = i > 0 && is_digit(buf[i - 1]);
    if (c == '%') {
      if (after_digit) return -1;
      w += "-3";
    } else if (c == '*') {
      w += after_digit ? "#" : "-1";
    } else {
      w.push_back(c);
    }
  }
  if (w.empty()) return -1;

  // Only digits and separators remain.
  for (char c : w) {
    if (!is_digit(c) && c != '/' && c != ':' && c != '.' && c != '-' && c != '#') return -1;
  }

  // Point of a net/node text.
  size_t slash = w.find('/');
  if (!has_char(w, '.') && slash != std::string::npos) {
    w += (w.find("-1", slash) != std::string::npos) ? ".-1" : ".0";
  }

  // Fields by form.
  Address a = main;
  int flags = 0;
  if (has_char(w, ':')) {
    int16_t* f[] = {&a.zone, &a.net, &a.node, &a.point};
    const int b[] = {kPrefixZone, kPrefixNet, kPrefixNode, kPrefixPoint};
    read_numbers(w, f, b, 4, &flags);
  } else if (has_char(w, '/')) {
    int16_t* f[] = {&a.net, &a.node, &a.point};
    const int b[] = {kPrefixNet, kPrefixNode, kPrefixPoint};
    read_numbers(w, f, b, 3, &flags);
  } else if (has_char(w, '.')) {
    int16_t* f[] = {&a.node, &a.point};
    const int b[] = {kPrefixNode, kPrefixPoint};
    read_numbers(w, f, b, 2, &flags);
  } else {
    int16_t* f[] = {&a.point};
    const int b[] = {kPrefixPoint};
    read_numbers(w, f, b, 1, &flags);
  }
  *out = a;
  if (prefix_flags != nullptr) *prefix_flags = flags;
  return 0;
}

std::string format_address(const Address& a, std::string_view domain) {
  return format_address(OwnAddresses{}, a, domain, false, false);
}

std::string format_address(const OwnAddresses& own, const Address& a, std::string_view domain,
                           bool short_form, bool use_alias) {
  if (use_alias) {
    for (const AddressAlias& alias : own.aliases) {
      if (alias.address == a) return alias.name.substr(0, kAliasNameMax);
    }
  }
  char buf[64];
  if (short_form && a.zone == own.main.address.zone) {
    if (a.point == 0) {
      std::snprintf(buf, sizeof buf, "%d/%d", a.net, a.node);
    } else {
      std::snprintf(buf, sizeof buf, "%d/%d.%d", a.net, a.node, a.point);
    }
  } else if (a.point == 0) {
    std::snprintf(buf, sizeof buf, "%d:%d/%d", a.zone, a.net, a.node);
  } else {
    std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  }
  std::string out(buf);
  if (!domain.empty()) {
    out.push_back('@');
    out.append(domain);
  }
  return out;
}

int match_address_mask(const OwnAddresses& own, std::string_view mask, const Address& a) {
  Address m;
  int flags = 0;
  if (parse_address(own, mask, &m, nullptr, &flags) != 0) return 0;
  int16_t* mf[] = {&m.zone, &m.net, &m.node, &m.point};
  const int16_t af[] = {a.zone, a.net, a.node, a.point};
  const int bits[] = {kPrefixZone, kPrefixNet, kPrefixNode, kPrefixPoint};
  for (int k = 0; k < 4; ++k) {
    if (!(flags & bits[k])) continue;
    std::string mtext = std::to_string(*mf[k]);
    std::string atext = std::to_string(af[k]);
    if (atext.compare(0, mtext.size(), mtext) != 0) return 0;
    *mf[k] = kAnyField;
  }
  if (m == a) return 2;
  for (int k = 0; k < 4; ++k) {
    bool ok = *mf[k] == af[k] || field_wild(*mf[k]);
    // Zone and point of an address may themselves be unknown (-1).
    if ((k == 0 || k == 3) && af[k] == kAnyField) ok = true;
    if (!ok) return 0;
  }
  return 1;
}

bool is_own_address(const OwnAddresses& own, const Address& a) {
  if (a == kBareNumber) return false;
  auto eq = [](int16_t want, int16_t have) { return want == kAnyField || want == have; };
  return for_each_own(own, [&](const Address& o) {
    return eq(a.zone, o.zone) && eq(a.net, o.net) && eq(a.node, o.node) && eq(a.point, o.point);
  });
}

int own_node_relation(const OwnAddresses& own, int16_t zone, int16_t net, int16_t node) {
  int result = 0;
  for_each_own(own, [&](const Address& o) {
    if (o.zone != zone || o.net != net || o.node != node) return false;
    if (o.point == 0) {
      result = 2;
      return true;
    }
    result = 1;
    return false;
  });
  return result;
}

AddressWithDomain own_address_for_zone(const OwnAddresses& own, int16_t zone) {
  if (zone == own.main.address.zone) return own.main;
  for (const AddressWithDomain& aka : own.akas) {
    if (aka.address.zone == 0) break;
    if (aka.address.zone == zone) return aka;
  }
  return own.main;
}

int parse_main_address(std::string_view text, AddressWithDomain* out) {
  text = trim(text);
  std::string_view addr = text;
  std::string domain;
  size_t at = text.find('@');
  if (at != std::string_view::npos) {
    addr = text.substr(0, at);
    domain = std::string(trim(text.substr(at + 1)).substr(0, kMaxDomain));
  }
  Address a;
  bool ok;
  if (has_char(addr, ':')) {
    if (has_char(addr, '.')) {
      int16_t* f[] = {&a.zone, &a.net, &a.node, &a.point};
      ok = scan_fields(addr, ":/.", f, 4);
    } else {
      int16_t* f[] = {&a.zone, &a.net, &a.node};
      ok = scan_fields(addr, ":/", f, 3);
      a.point = 0;
    }
  } else {
    a.zone = 2;
    if (has_char(addr, '.')) {
      int16_t* f[] = {&a.net, &a.node, &a.point};
      ok = scan_fields(addr, "/.", f, 3);
    } else {
      int16_t* f[] = {&a.net, &a.node};
      ok = scan_fields(addr, "/", f, 2);
      a.point = 0;
    }
  }
  // A form read only in part would leave fields unset: refuse it.
  if (!ok) return -1;
  out->address = a;
  out->domain = std::move(domain);
  return 0;
}

int parse_address_reduced(std::string_view text, int16_t default_zone, int16_t default_net,
                          int16_t default_node, Address* out) {
  std::string buf(trim_left(text).substr(0, kReducedBufferMax));
  size_t at = buf.find('@');
  if (at != std::string::npos) buf.resize(at);

  if (!buf.empty() && buf[0] == '/') {
    buf.erase(0, 1);
    if (!has_char(buf, '.')) buf += (!buf.empty() && buf[0] == '*') ? ".*" : ".0";
  }
  std::string w;
  for (char c : buf) {
    if (c == '*') {
      w += "-1";
    } else {
      w.push_back(c);
    }
  }
  if (w.empty()) return -1;
  // This parser knows no prefix wildcards, so '#' is refused with the rest.
  for (char c : w) {
    if (!is_digit(c) && c != '/' && c != ':' && c != '.' && c != '-') return -1;
  }
  if (w.find_first_of("./:") == std::string::npos && is_digit(w[0])) w += ".0";
  size_t slash = w.find('/');
  if (!has_char(w, '.') && slash != std::string::npos) {
    w += (w.find("-1", slash) != std::string::npos) ? ".-1" : ".0";
  }

  Address a{default_zone, default_net, default_node, 0};
  bool ok;
  if (has_char(w, ':')) {
    int16_t* f4[] = {&a.zone, &a.net, &a.node, &a.point};
    ok = scan_fields(w, ":/.", f4, 4);
    if (!ok) {
      a.point = 0;
      ok = scan_fields(w, ":/", f4, 3);
    }
  } else if (has_char(w, '/')) {
    int16_t* f3[] = {&a.net, &a.node, &a.point};
    ok = scan_fields(w, "/.", f3, 3);
    if (!ok) {
      a.point = 0;
      ok = scan_fields(w, "/", f3, 2);
    }
  } else if (w[0] == '.') {
    size_t pos = 1;
    ok = scan_hd(w, &pos, &a.point);
  } else {
    int16_t* f2[] = {&a.node, &a.point};
    ok = scan_fields(w, ".", f2, 2);
  }
  if (!ok) return -1;
  *out = a;
  return 0;
}

int add_aka_words(OwnAddresses& own, std::string_view words) {
  std::string_view rest = words;
  for (;;) {
    std::string_view word = next_word(rest, &rest);
    if (word.empty()) return 0;
    AddressWithDomain aka;
    if (parse_address(own, word, &aka.address, &aka.domain) != 0) return -1;
    if (own.akas.size() < static_cast<size_t>(kMaxAkas)) own.akas.push_back(std::move(aka));
  }
}

int parse_address_alias_line(const OwnAddresses& own, std::string_view line, AddressAlias* out) {
  line = trim(line);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return -1;
  std::string_view name = trim_left(line.substr(blank + 1));
  if (name.empty()) return -1;
  // The list being read is not yet in force: names do not resolve to names.
  OwnAddresses defaults;
  defaults.main = own.main;
  Address a;
  if (parse_address(defaults, line.substr(0, blank), &a) != 0) return -1;
  if (a.zone < 0 || a.net < 0 || a.node < 0 || a.point < 0) return -1;
  out->address = a;
  out->name = std::string(name);
  return 0;
}

}  // namespace korvex
