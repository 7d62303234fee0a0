/*
 * Turns a node address into a complete record for a call: phone, flags, and call and request
 * windows. A lookup tries an in-memory cache ordered by recent use, then the nodelist index, and
 * lays configured entries over the line it finds, or builds the record from those entries when no
 * line can be had. Some conditions in the settings are matched against the record while it is
 * still being built. One process can write the cache to a shared file that others load. A changed
 * index empties the cache, so records from two lists do not mix.
 */
#include "nodelist/node_lookup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/binary_io.h"
#include "common/config_line.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "config/time_window.h"
#include "lang/message_names.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// Kept as text so that these fixed hours go through the same window parser as hours from the
// settings or the nodelist.
constexpr std::string_view kAlways = "0:00-24:00";
constexpr std::string_view kNever = "0:00-0:00";
constexpr uint32_t kCapPvt = 1u << 3;
constexpr uint32_t kCapCm = 1u << 5;
constexpr uint32_t kCapV32 = 1u << 7;
constexpr size_t kSysopMax = 39;
constexpr size_t kPhoneMax = 59;
constexpr size_t kTranslatedMax = 39;
constexpr size_t kConditionMax = 199;
constexpr size_t kConditionFileLine = 180;
// A new index is looked for at most this often (seconds) between reloads.
constexpr int64_t kIndexCheckSeconds = 30;

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Capability display names by bit; empty: not shown.
constexpr std::string_view kCapNames[24] = {
    "HST",  "PEP",  "ZYX", "Pvt",   "Z19",   "CM",  "MNP",   "V32",
    "V32B", "V42",  "V42B", "H16",  "",      "PVT", "VFC",   "V32T",
    "",     "V34",  "",    "V110L", "V110H", "X75", "V120L", "V120H"};

struct LineFlagName {
  uint32_t bit;
  std::string_view name;
};
constexpr LineFlagName kLineNames[] = {
    {0x10, "ShortEMSI"}, {0x20, "YooHoo"}, {0x80, "Zpause"},  {0x100, "Down"}, {0x400, "XMA"},
    {0x800, "BSN"},      {0x1000, "VMP"},  {0x2000, "TEL"},   {0x4000, "BND"}};

// The nodelist flags a condition can test, in the order they are tried.
struct ConditionFlag {
  std::string_view name;
  uint32_t bit;
};
// Names are matched as prefixes and the first hit wins, so a longer name must stand before its own
// beginning: V42B before V42, and V32T and V32B before V32. Put the other way round, a test for
// V32B would look at the V32 bit.
constexpr ConditionFlag kConditionFlags[] = {
    {"CM", 1u << 5},     {"HST", 1u << 0},    {"H16", 1u << 11},   {"PEP", 1u << 1},
    {"Pvt", 1u << 3},    {"ZYX", 1u << 2},    {"Z19", 1u << 4},    {"MNP", 1u << 6},
    {"V42B", 1u << 10},  {"V42", 1u << 9},    {"VFC", 1u << 14},   {"V110L", 1u << 19},
    {"ISDNA", 1u << 19}, {"V110H", 1u << 20}, {"ISDNB", 1u << 20}, {"X75", 1u << 21},
    {"ISDNC", 1u << 21}, {"V120L", 1u << 22}, {"V120H", 1u << 23}, {"V32T", 1u << 15},
    {"V32B", 1u << 8},   {"V32", 1u << 7},    {"V34", 1u << 17}};

// Packs the four numbers into 16 bits each. The cast to an unsigned 16-bit value comes first,
// because widening a negative number directly would set the bits of the fields above it.
// 2:5020/15.0 becomes 0x0002139C000F0000.
uint64_t cache_key(const Address& a) {
  return (static_cast<uint64_t>(static_cast<uint16_t>(a.zone)) << 48) |
         (static_cast<uint64_t>(static_cast<uint16_t>(a.net)) << 32) |
         (static_cast<uint64_t>(static_cast<uint16_t>(a.node)) << 16) |
         static_cast<uint64_t>(static_cast<uint16_t>(a.point));
}

int hours_of(int32_t utc_offset_seconds) { return utc_offset_seconds / 3600; }

// An hour moved by the offset, brought into 0..23.
int local_hour(int utc_hour, int offset) { return ((utc_hour + offset) % 24 + 24) % 24; }

// "d.hhmm-d.hhmm" windows after "OH" or "FR" and one separator character, up
// to the next comma, separated by '/'. Appended while the text is below
// limit characters.
void read_hour_flag(std::string_view flags, std::string_view word, bool spread_days, size_t limit,
                    bool stop_above, std::string* out) {
  const size_t at = flags.find(word);
  if (at == std::string_view::npos) return;
  // Cut at the next comma so that digits of a later flag cannot be read as part of this one. p
  // then starts behind the word and its one separator, whatever that character is.
  std::string_view seg = flags.substr(at);
  seg = seg.substr(0, seg.find(','));
  size_t p = word.size() + 1;
  if (p < seg.size() && seg[p] == '*') return;
  auto number = [&](size_t digits, int* v) {
    *v = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (p >= seg.size() || !is_digit_char(seg[p])) return false;
      *v = *v * 10 + (seg[p++] - '0');
    }
    return true;
  };
  for (;;) {
    int d1 = 0, t1 = 0, d2 = 0, t2 = 0;
    if (!number(1, &d1) || p >= seg.size() || seg[p++] != '.' || !number(4, &t1)) return;
    if (p >= seg.size() || seg[p++] != '-') return;
    if (!number(1, &d2) || p >= seg.size() || seg[p++] != '.' || !number(4, &t2)) return;
    // Day 0 at both ends names no particular day; for OH it is spread over days 1 to 7.
    // 0.2200-0.0600 is thus written as "1.22:0-7.6:0 ", while FR keeps its zeros.
    if (spread_days && d1 == 0 && d2 == 0) {
      d1 = 1;
      d2 = 7;
    }
    if (t1 / 100 > 24 || t1 % 100 > 59 || t2 / 100 > 24 || t2 % 100 > 59) return;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d:%d-%d.%d:%d ", d1, t1 / 100, t1 % 100, d2, t2 / 100,
                  t2 % 100);
    *out += buf;
    // The two forms used here, at least 31 and more than 30, stop at the same length. The test
    // follows the append, so the text can pass the limit: windows of 13 characters give 13, 26,
    // 39, and the third is the last.
    if (stop_above ? out->size() > limit : out->size() >= limit) return;
    if (p >= seg.size() || seg[p] != '/') return;
    ++p;
  }
}

// The zone mail hour flags, first present wins: the hour (UTC) and the next,
// on the local clock.
void zone_mail_hour(std::string_view flags, int offset, std::string* out) {
  // Tried in ascending order, so with several flags present the earliest UTC hour counts. The
  // comma belongs to the searched text, which works because the flags string begins with one.
  static constexpr int kHours[] = {0, 1, 2, 8, 9, 18, 20};
  for (int h : kHours) {
    char hash[8], bang[8];
    std::snprintf(hash, sizeof hash, ",#%02d", h);
    std::snprintf(bang, sizeof bang, ",!%02d", h);
    if (flags.find(hash) == std::string_view::npos && flags.find(bang) == std::string_view::npos) {
      continue;
    }
    // With #02 and an offset of 3 this is 5, giving ",5:00-6:00". At 23 the end is written 24:00,
    // not 0:00.
    const int start = local_hour(h, offset);
    char buf[32];
    std::snprintf(buf, sizeof buf, ",%d:00-%d:00", start, start + 1);
    *out += buf;
    return;
  }
}

// The "Txy" online time: x and y letters, A = 0:00 UTC, a = 0:30.
void t_flag(std::string_view flags, int offset, std::string* out) {
  size_t at = flags.find(",T");
  if (at == std::string_view::npos) at = flags.find("UT");
  if (at == std::string_view::npos || at + 4 > flags.size()) return;
  const char x = flags[at + 2];
  const char y = flags[at + 3];
  if (at + 4 < flags.size() && flags[at + 4] != ',') return;
  if (!is_letter(x) || !is_letter(y)) return;
  // The letter gives the hour and its case the half hour. With an offset of 3, x = A is 3:0 and y
  // = b is 4:30, appended as ",3:0-4:30".
  auto hour = [&](char c) { return local_hour(std::toupper(static_cast<unsigned char>(c)) - 'A', offset); };
  auto minute = [](char c) { return std::islower(static_cast<unsigned char>(c)) ? 30 : 0; };
  char buf[48];
  std::snprintf(buf, sizeof buf, ",%d:%d-%d:%d", hour(x), minute(x), hour(y), minute(y));
  *out += buf;
}

// A language message that takes one text: the loader checks each text
// takes the arguments its number is documented with.
std::string message_with_text(int number, const char* text) {
  char buffer[400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer, sizeof buffer, message(number), text);
#pragma GCC diagnostic pop
  return buffer;
}

std::string status_text(int message_number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-50.50s", message(message_number));
  return buf;
}

TimeWindows windows_of(const std::string& text) {
  TimeWindows w;
  if (!parse_time_windows(text, &w)) w.clear();
  return w;
}

}  // namespace

// ---------------------------------------------------------------- phones

std::string translate_phone(std::string_view number, const Settings& s) {
  while (!number.empty() && is_blank(number.front())) number.remove_prefix(1);
  if (number.empty()) return {};
  std::string work;
  // A number that opens with a bracket lacks its country code, so the configured one is put in
  // front: (095)111 with country 7 becomes 7-095)111, and the loop below turns the other bracket
  // into a hyphen.
  if (number.front() == '(') {
    work = std::to_string(s.country) + "-" + std::string(number.substr(1));
  } else {
    work = std::string(number);
  }
  for (char& c : work) {
    if (c == '(' || c == ')') c = '-';
  }
  std::string result;
  bool matched = false;
  bool ended = false;
  // The first entry whose from text begins the number wins, so their order in the settings
  // matters. An entry with an empty from closes the table and also decides, through ended, how an
  // untranslated number of the own country is written.
  for (const DialTranslation& t : s.dial_translations) {
    if (t.from.empty()) {
      ended = true;
      break;
    }
    if (work.compare(0, t.from.size(), t.from) != 0) continue;
    // The bar splits the replacement into a part before and a part after the rest of the number:
    // with from 7-095- and to 8|W, 7-095-1234567 becomes 81234567W. Without a bar, npos takes the
    // whole text as the front part.
    const size_t bar = t.to.find('|');
    result = t.to.substr(0, bar) + work.substr(t.from.size());
    if (bar != std::string::npos) result += t.to.substr(bar + 1);
    if (result.size() > kTranslatedMax) result.resize(kTranslatedMax);
    matched = true;
    break;
  }
  if (!matched) {
    const int code = is_digit_char(number.front()) ? std::atoi(std::string(number).c_str()) : 0;
    if (code != s.country) {
      result = s.dial_international + std::string(number);
    } else {
      result = ended ? work : std::string(number);
    }
  }
  if (!s.dial_insert.empty()) {
    std::string inserted;
    // Puts the insert character after each character but a hyphen: with a comma, 12-3 becomes
    // 1,2,-3,. This step comes last, so it also reaches translated and international numbers.
    for (char c : result) {
      inserted += c;
      if (c != '-') inserted += s.dial_insert.front();
    }
    result = std::move(inserted);
  }
  return result;
}

bool dialable_phone(std::string_view phone) {
  for (char c : phone) {
    if (is_digit_char(c) || is_letter(c)) continue;
    if (std::string_view("-.:*#@!()_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string flags_text(uint32_t capabilities, uint32_t line_flags,
                       const std::vector<UserFlag>& user_flags) {
  std::string out;
  auto add = [&](std::string_view name) {
    if (!out.empty()) out += ',';
    out += name;
  };
  for (int bit = 0; bit < 24; ++bit) {
    if ((capabilities & (1u << bit)) != 0 && !kCapNames[bit].empty()) add(kCapNames[bit]);
  }
  for (const UserFlag& f : user_flags) {
    if ((capabilities & f.bit) != 0) add(f.name);
  }
  for (const LineFlagName& f : kLineNames) {
    if ((line_flags & f.bit) != 0) add(f.name);
  }
  return out;
}

// ---------------------------------------------------------------- nodelist line

bool parse_nodelist_line(std::string_view line, const Settings& s,
                         const std::function<std::string()>& default_oh, NodeRecord* r,
                         NodelistLine* out) {
  // The result is gathered in n and handed over only on success, but r is filled as parsing goes
  // on. A false return can leave r half changed, so the caller must drop it.
  NodelistLine n;
  DialLine& l0 = r->lines.front();
  if (istarts_with(line, "Hold") || istarts_with(line, "Down")) {
    n.dialable = false;
    l0.line_flags |= kLineDown;
  } else if (istarts_with(line, "Pvt")) {
    n.dialable = false;
    l0.capabilities |= kCapPvt;
  }
  size_t p = 0;
  for (int k = 0; k < 4; ++k) {
    p = line.find(',', p);
    if (p == std::string_view::npos) return false;
    ++p;
  }
  // Sysop: the fifth field, its comma within 39 characters.
  size_t end = line.find(',', p);
  if (end == std::string_view::npos || end - p + 1 > kSysopMax) return false;
  std::string sysop(line.substr(p, end - p));
  std::replace(sysop.begin(), sysop.end(), '_', ' ');
  if (!sysop.empty()) r->sysop = sysop;
  p = end + 1;
  // Phone: the sixth field, its comma within 59 characters.
  end = line.find(',', p);
  if (end == std::string_view::npos || end - p + 1 > kPhoneMax) return false;
  std::string_view phone = line.substr(p, end - p);
  // Checked before the dialable test, so an unpublished number counts as having no phone and is
  // not reported as one with bad characters.
  if (ifind(phone, "UN") != std::string_view::npos || phone.empty() ||
      !is_digit_char(phone.front())) {
    n.dialable = false;
  } else if (!dialable_phone(phone)) {
    n.dialable = false;
    n.phone_refused = true;
  } else {
    l0.phone = translate_phone(phone, s);
    // Looked for again because a dial translation can itself put this word in place of a number.
    if (ifind(l0.phone, "Unpublished") != std::string::npos) {
      l0.phone.clear();
      n.dialable = false;
    }
  }
  if (!n.dialable) l0.phone.clear();
  p = end + 1;
  // Baud rate, then the flags from the comma on.
  end = line.find(',', p);
  const std::string baud(line.substr(p, std::min<size_t>(end == std::string_view::npos
                                                             ? line.size() - p
                                                             : end - p,
                                                         39)));
  r->baud = std::atoi(baud.c_str());
  if (end != std::string_view::npos) {
    // Starts at the comma itself, since the searches for ",CM" and ",#02" depend on a comma before
    // even the first flag.
    n.flags = std::string(line.substr(end));
    decode_flags(n.flags, &l0.capabilities, &l0.line_flags, &s.user_flags);
  }
  if (r->baud == 9600) l0.capabilities |= kCapV32;

  // Call windows.
  const int offset = hours_of(s.utc_offset);
  // The order settles conflicts: no phone beats the flags, CM beats OH, and the default hours with
  // the mail hour apply when neither is present. The online time of t_flag is then added to
  // whichever text was chosen.
  if (!n.dialable || l0.phone.empty()) {
    n.call_text = std::string(kNever);
  } else if (n.flags.find(",CM") != std::string::npos) {
    l0.capabilities |= kCapCm;
    n.call_text = std::string(kAlways);
  } else if (n.flags.find("OH") != std::string::npos) {
    read_hour_flag(n.flags, "OH", true, 31, false, &n.call_text);
  } else {
    if (default_oh) n.call_text = default_oh();
    zone_mail_hour(n.flags, offset, &n.call_text);
  }
  t_flag(n.flags, offset, &n.call_text);
  // Request windows.
  read_hour_flag(n.flags, "FR", false, 30, true, &n.request_text);
  *out = std::move(n);
  return true;
}

// ---------------------------------------------------------------- shared cache

namespace {

constexpr size_t kLineSize = 308;
constexpr size_t kLinesAt = 274;
// The last 4 bytes of a block stay unused, so it holds 96 / 6 = 16 windows; put_windows drops the
// ones beyond that.
constexpr size_t kWindowBytes = 100;

void put_text(std::string* out, size_t at, size_t size, std::string_view text) {
  // Cut to leave one byte; since the record starts as zeros, that byte is the terminator. The text
  // is replaced in place, so the record keeps its size.
  const size_t n = std::min(text.size(), size - 1);
  out->replace(at, n, text.substr(0, n));
}

std::string get_text(std::string_view bytes, size_t at, size_t size) {
  std::string_view field = bytes.substr(at, size);
  return std::string(field.substr(0, std::min(field.find('\0'), size - 1)));
}

void put_windows(std::string* out, size_t at, const TimeWindows& w) {
  // Six bytes a window; a window of zeros ends the list.
  for (size_t i = 0; i < w.size() && (i + 1) * 6 <= kWindowBytes - 4; ++i) {
    const TimeWindow& t = w[i];
    const char b[6] = {static_cast<char>(t.start_day), static_cast<char>(t.start_hour),
                       static_cast<char>(t.start_minute), static_cast<char>(t.end_day),
                       static_cast<char>(t.end_hour), static_cast<char>(t.end_minute)};
    out->replace(at + i * 6, 6, b, 6);
  }
}

TimeWindows get_windows(std::string_view bytes, size_t at) {
  TimeWindows w;
  for (size_t i = 0; (i + 1) * 6 <= kWindowBytes - 4; ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at + i * 6);
    TimeWindow t{b[0], b[1], b[2], b[3], b[4], b[5]};
    if (t == TimeWindow{0, 0, 0, 0, 0, 0}) break;
    // A window out of range ends the list as the zero window does; the ones before it are kept.
    if (t.start_day > 7 || t.end_day > 7 || t.start_hour > 24 || t.end_hour > 24 ||
        t.start_minute > 59 || t.end_minute > 59) {
      break;
    }
    w.push_back(t);
  }
  return w;
}

}  // namespace

std::string encode_node_record(const NodeRecord& r) {
  // Filled with zeros first, so gaps between fields and unused lines are the same for equal
  // records, and texts come out terminated.
  std::string out(kNodeRecordSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  put_le16(p + 0, static_cast<uint16_t>(r.address.zone));
  put_le16(p + 2, static_cast<uint16_t>(r.address.net));
  put_le16(p + 4, static_cast<uint16_t>(r.address.node));
  put_le16(p + 6, static_cast<uint16_t>(r.address.point));
  put_text(&out, 24, 40, r.sysop);
  put_text(&out, 64, 100, r.prepare);
  put_text(&out, 164, 100, r.call_script);
  put_le32(p + 264, static_cast<uint32_t>(r.baud));
  put_le16(p + 268, static_cast<uint16_t>(r.wait));
  const size_t lines = std::min<size_t>(r.lines.size(), kMaxDialLines);
  p[272] = static_cast<uint8_t>(lines);
  p[273] = static_cast<uint8_t>(r.selected);
  for (size_t i = 0; i < lines; ++i) {
    const DialLine& l = r.lines[i];
    const size_t at = kLinesAt + i * kLineSize;
    put_text(&out, at, 60, l.phone);
    put_text(&out, at + 60, 40, l.dial);
    put_windows(&out, at + 100, l.call_windows);
    put_windows(&out, at + 200, l.request_windows);
    put_le32(p + at + 300, l.capabilities);
    put_le32(p + at + 304, l.line_flags);
  }
  return out;
}

bool decode_node_record(std::string_view bytes, NodeRecord* r) {
  if (bytes.size() < kNodeRecordSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t lines = p[272];
  // The count comes from the file, so it is checked before it sizes the loop that computes offsets
  // into the record.
  if (lines < 1 || lines > static_cast<size_t>(kMaxDialLines)) return false;
  NodeRecord out;
  out.address = {static_cast<int16_t>(get_le16(p)), static_cast<int16_t>(get_le16(p + 2)),
                 static_cast<int16_t>(get_le16(p + 4)), static_cast<int16_t>(get_le16(p + 6))};
  out.sysop = get_text(bytes, 24, 40);
  out.prepare = get_text(bytes, 64, 100);
  out.call_script = get_text(bytes, 164, 100);
  out.baud = static_cast<int32_t>(get_le32(p + 264));
  out.wait = static_cast<int16_t>(get_le16(p + 268));
  out.selected = p[273];
  out.lines.assign(lines, DialLine{});
  for (size_t i = 0; i < lines; ++i) {
    DialLine& l = out.lines[i];
    const size_t at = kLinesAt + i * kLineSize;
    l.phone = get_text(bytes, at, 60);
    l.dial = get_text(bytes, at + 60, 40);
    l.call_windows = get_windows(bytes, at + 100);
    l.request_windows = get_windows(bytes, at + 200);
    l.capabilities = get_le32(p + at + 300);
    l.line_flags = get_le32(p + at + 304);
  }
  *r = std::move(out);
  return true;
}

// ---------------------------------------------------------------- conditions

bool validate_condition_list(std::string_view text) {
  std::string_view rest;
  for (std::string_view w = next_word(text, &rest); !w.empty(); w = next_word(rest, &rest)) {
    if (iequals(w, "all") || w == "\\" || w.front() == '@') continue;
    std::string_view t = w;
    while (!t.empty() && (t.front() == '!' || t.front() == '~')) t.remove_prefix(1);
    if (t.empty()) return false;
    const size_t at = t.find('@');
    std::string_view body = t.substr(0, at);
    if (is_digit_char(t.front()) || std::string_view("./!*_").find(t.front()) != std::string_view::npos) {
      for (char c : body) {
        if (!is_digit_char(c) && std::string_view("./:!*_").find(c) == std::string_view::npos) {
          return false;
        }
      }
      continue;
    }
    for (char c : t) {
      if (!is_letter(c) && !is_digit_char(c) && c != '!' && c != '~') return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- lookup

NodelistLookup::NodelistLookup(const Settings& settings, const OwnAddresses& own, Clock& clock,
                               int cache_slots)
    : SubstitutionLookup(settings, own, clock) {
  set_cache_slots(cache_slots);
}

NodelistLookup::~NodelistLookup() = default;

void NodelistLookup::set_cache_slots(int slots) {
  slots_ = static_cast<size_t>(std::clamp(slots, 1, 400));
  // Trimmed from the back, where the least recently used record sits. The map entry goes first,
  // because its key is read from the record about to be removed.
  while (cache_.size() > slots_) {
    slot_of_.erase(cache_key(cache_.back().address));
    cache_.pop_back();
  }
}

void NodelistLookup::check_nodelist() {
  // Set before anything can fail, so a missing index is not looked for again at each lookup
  // either.
  last_check_ = clock_.now_seconds();
  const std::string& dir = settings_.nodelist_path;
  if (dir.empty()) {
    index_.close();
    return;
  }
  if (index_.is_open() && dir == index_dir_) {
    const std::vector<IndexFileChoice> files = index_files_newest_first(dir);
    if (!files.empty() && files.front().path == index_path_ && files.front().mtime == index_mtime_) {
      return;
    }
  }
  index_.close();
  index_dir_ = dir;
  const Status st = index_.open_current(dir);
  if (!st.ok()) {
    // -1 stands for no index. The failure is logged and the cache emptied when a known index is
    // lost, and not again at later checks that still find none.
    if (index_mtime_ != -1) {
      log_line(kDefaultLogColour, "%s", st.message.c_str());
      clear_cache();
    }
    index_path_.clear();
    index_mtime_ = -1;
    return;
  }
  if (index_.path() != index_path_ || index_.mtime() != index_mtime_) clear_cache();
  index_path_ = index_.path();
  index_mtime_ = index_.mtime();
}

bool NodelistLookup::take_nodelist_changed() {
  const bool changed = nodelist_changed_;
  nodelist_changed_ = false;
  return changed;
}

void NodelistLookup::store(const NodeRecord& r) {
  const uint64_t key = cache_key(r.address);
  // An older record for the address goes first; otherwise the list would hold two, and the map
  // could point to just one.
  if (auto it = slot_of_.find(key); it != slot_of_.end()) {
    cache_.erase(it->second);
    slot_of_.erase(it);
  }
  if (cache_.size() >= slots_) {
    slot_of_.erase(cache_key(cache_.back().address));
    cache_.pop_back();
  }
  cache_.push_front(r);
  slot_of_[key] = cache_.begin();
  // The file is written whole at each store, front to back, so a process that loads it gets the
  // records in order of use.
  if (shared_master_ && !shared_path_.empty()) write_shared_cache();
}

void NodelistLookup::write_shared_cache() {
  std::string data;
  data.reserve(cache_.size() * kNodeRecordSize);
  for (const NodeRecord& r : cache_) {
    if (r.address.zone > 0) data += encode_node_record(r);
  }
  const Status st = write_file(shared_path_, data);
  if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
}

void NodelistLookup::load_shared_cache() {
  if (shared_master_ || shared_path_.empty()) return;
  const int64_t mtime = file_mtime(shared_path_);
  if (mtime == 0 || mtime == shared_mtime_) return;
  std::string data;
  if (!read_file(shared_path_, &data).ok()) return;
  // Noted after the read succeeded, so a failed read is tried again next time. From here on the
  // file replaces the cache as a whole.
  shared_mtime_ = mtime;
  clear_cache();
  for (size_t at = 0; at + kNodeRecordSize <= data.size() && cache_.size() < slots_;
       at += kNodeRecordSize) {
    NodeRecord r;
    if (!decode_node_record(std::string_view(data).substr(at, kNodeRecordSize), &r)) {
      log_line(kDefaultLogColour, "%s: a damaged record, the rest is looked up anew",
               shared_path_.c_str());
      break;
    }
    // The first of two equal addresses is kept, as it is the more recently used.
    if (slot_of_.count(cache_key(r.address)) != 0) continue;
    cache_.push_back(std::move(r));
    slot_of_[cache_key(cache_.back().address)] = std::prev(cache_.end());
  }
}

std::string NodelistLookup::default_oh_text(const Address& a, const NodeRecord* r) {
  for (const DefaultOnlineHours& d : settings_.default_oh) {
    if (d.nodes.empty() || match_node_condition(d.nodes, a, r) != 0) return d.text;
  }
  return {};
}

bool NodelistLookup::lookup_node(const Address& a, NodeRecord* out) {
  // splice relinks the element without copying it, so the iterator kept in the map stays right.
  if (auto it = slot_of_.find(cache_key(a)); it != slot_of_.end()) {
    // A found slot moves to the front.
    cache_.splice(cache_.begin(), cache_, it->second);
    *out = cache_.front();
    ++hits_;
    return true;
  }
  if (a == kBareNumber) return false;
  ++misses_;
  // The index is checked here on a miss, not on a hit, so a cached record is served until a miss
  // finds the new file. check_nodelist may empty the cache, which is why it runs before the search
  // and the store.
  if (last_check_ < 0 || clock_.now_seconds() - last_check_ >= kIndexCheckSeconds) {
    check_nodelist();
  }
  if (!lookup_uncached(a, out)) return false;
  store(*out);
  if (!quiet_ && status_) status_("");
  return true;
}

bool NodelistLookup::lookup_uncached(const Address& a, NodeRecord* out) {
  if (!quiet_ && status_) status_(status_text(108));
  NodeRecord r;
  r.address = a;
  r.baud = static_cast<int32_t>(settings_.baud);
  r.selected = kNoLineSelected;
  std::string call_text;
  std::optional<std::string> line;
  if (index_.is_open()) {
    if (const std::optional<IndexRecord> rec = index_.find(a)) {
      line = index_.read_line(rec->line_ref, kMailerLineMax, true);
      if (!line) {
        if (!quiet_) {
          log_line(kDefaultLogColour, "%s",
                   message_with_text(kMsgNodelistCannotOpen,
                                     index_.list_path(line_ref_list(rec->line_ref)).c_str())
                       .c_str());
        }
        // The index names a list that cannot be read. The caller learns of it through
        // take_nodelist_changed, and line stays empty, so the record is built from configured
        // entries if there are some.
        nodelist_changed_ = true;
      }
    }
  }
  DialLine& l0 = r.lines.front();
  if (!line) {
    // Without a line the entries must supply the node; when apply_entries reports failure the
    // address is unknown.
    if (!apply_entries(a, &r, &call_text, false)) return false;
    if (r.lines.front().phone.empty()) call_text = std::string(kNever);
    if (call_text.empty()) call_text = default_oh_text(a, &r);
  } else {
    NodelistLine parsed;
    // The default hours are asked for in the middle of parsing, when sysop, baud and flags are
    // already in r. Passing &r on lets their conditions test those values and keeps the match from
    // starting a lookup of this same address, which would recurse.
    const bool ok = parse_nodelist_line(
        *line, settings_, [&] { return default_oh_text(a, &r); }, &r, &parsed);
    if (!ok) {
      log_line(kDefaultLogColour, "%s: nodelist line of %s has too few fields",
               index_.path().c_str(), format_address(a).c_str());
      return false;
    }
    if (parsed.phone_refused) {
      log_line(kDefaultLogColour, "%s: the phone of %s holds characters a modem cannot dial",
               index_.path().c_str(), format_address(a).c_str());
    }
    call_text = parsed.call_text;
    l0.request_windows = windows_of(parsed.request_text);
    if (!quiet_ && status_) status_(status_text(109));
    (void)apply_entries(a, &r, &call_text, true);
    // An entry can leave the record without a phone, and t_flag may have added hours to a node
    // that has none; both end as never.
    if (r.lines.front().phone.empty()) call_text = std::string(kNever);
  }
  r.lines.front().call_windows = windows_of(call_text);
  // Runs when the record is otherwise complete. A bit set by one user flag is visible to the
  // condition of the next, so their order in the settings matters.
  for (const UserFlag& f : settings_.user_flags) {
    if (!f.value.empty() && match_node_condition(f.value, a, &r) != 0) {
      r.lines.front().capabilities |= f.bit;
    }
  }
  *out = std::move(r);
  return true;
}

bool NodelistLookup::lookup_node_resolved(const Address& a, NodeRecord* out) {
  if (!lookup_node(a, out)) return false;
  for (DialLine& l : out->lines) {
    // A phone of the form "[addr] 2:5020/100" borrows the first line of that node. lookup_node is
    // used, not this method, so a chain is followed one step and two nodes that name each other
    // cannot loop. The cached record keeps the reference, because out is a copy.
    if (!l.phone.starts_with("[addr]")) continue;
    const size_t blank = l.phone.find(' ');
    Address target;
    NodeRecord other;
    if (blank != std::string::npos &&
        parse_address(own_, std::string_view(l.phone).substr(blank + 1), &target) == 0 &&
        target != a && lookup_node(target, &other)) {
      l = other.lines.front();
    }
  }
  return true;
}

bool NodelistLookup::lookup_node_text(std::string_view text, NodeRecord* out) {
  Address a;
  if (parse_address(own_, text, &a) != 0) return false;
  return lookup_node_resolved(a, out);
}

int16_t NodelistLookup::hub_of(const Address& a) const {
  return index_.is_open() ? index_.hub_of(a) : a.node;
}

std::optional<std::string> NodelistLookup::nodelist_line(const Address& a) const {
  if (!index_.is_open()) return std::nullopt;
  const std::optional<IndexRecord> rec = index_.find(a);
  if (!rec) return std::nullopt;
  return index_.read_line(rec->line_ref, kMailerLineMax, true);
}

std::vector<Address> NodelistLookup::addresses_matching(const Address& mask,
                                                        const OwnAddresses& own) {
  std::vector<Address> out;
  index_.scan_begin(mask);
  while (const std::optional<Address> a = index_.scan_next(own)) out.push_back(*a);
  return out;
}

std::vector<Address> NodelistLookup::known_addresses() {
  return SubstitutionLookup::known_addresses();
}

// ---------------------------------------------------------------- conditions

bool NodelistLookup::token_hits(std::string_view token, const Address& a,
                                const NodeRecord** record, NodeRecord* looked, bool* looked_up,
                                int* result) {
  bool invert = false;
  if (!token.empty() && token.front() == '~') {
    invert = true;
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  // Looks the node up when a word first needs it. looked_up is set even when the lookup fails, so
  // a condition of many words costs one attempt at most.
  auto node = [&]() -> const NodeRecord* {
    if (*record == nullptr && !*looked_up) {
      *looked_up = true;
      if (lookup_node(a, looked)) *record = looked;
    }
    return *record;
  };
  *result = 1;
  // _2:5020/100 asks whether the node is under hub 100 of the same zone and net. A record with hub
  // 0 does not match, with or without the tilde.
  if (token.front() == '_') {
    Address hub;
    if (parse_address(own_, token.substr(1), &hub) != 0) return false;
    if (hub.zone != a.zone || hub.net != a.net || !index_.is_open()) return false;
    const std::optional<IndexRecord> rec = index_.find(a);
    if (!rec || rec->hub == 0) return false;
    return invert ? rec->hub != hub.node : rec->hub == hub.node;
  }
  if (iequals(token, "Listed")) return (node() != nullptr) != invert;
  if (iequals(token, "Protected")) {
    bool has = false;
    auto check = [&](const SecurityEntry& e) {
      if (e.address != a) return;
      std::vector<std::string_view> fields;
      std::string_view p = e.passwords;
      // Splits at commas, keeping empty parts. The third part counts when there are three or more,
      // else the first: a,b,c gives c and a,b gives a.
      for (size_t c = p.find(','); ; c = p.find(',')) {
        fields.push_back(trim(p.substr(0, c)));
        if (c == std::string_view::npos) break;
        p.remove_prefix(c + 1);
      }
      const std::string_view pw = fields.size() >= 3 ? fields[2] : fields[0];
      if (!pw.empty()) has = true;
    };
    for (const SecurityEntry& e : settings_.security_list) check(e);
    for (const SecurityEntry& e : list_.passwords) check(e);
    return has != invert;
  }
  std::string_view flag = token;
  // A leading U may be left out of the comparison, so UCM is tested like CM. The full word is
  // tried as well, for flags that themselves begin with U.
  if (flag.size() > 1 && (flag.front() == 'U' || flag.front() == 'u')) flag.remove_prefix(1);
  for (const ConditionFlag& f : kConditionFlags) {
    if (!istarts_with(token, f.name) && !istarts_with(flag, f.name)) continue;
    const NodeRecord* r = node();
    // An unknown node has no flags to test, so a tilde does not turn this into a hit.
    if (r == nullptr) return false;
    return ((r->lines.front().capabilities & f.bit) != 0) != invert;
  }
  for (const UserFlag& f : settings_.user_flags) {
    if (!istarts_with(token, f.name) && !istarts_with(flag, f.name)) continue;
    const NodeRecord* r = node();
    if (r == nullptr) return false;
    return ((r->lines.front().capabilities & f.bit) != 0) != invert;
  }
  *result = match_address_mask(own_, token, a);
  return *result != 0;
}

int NodelistLookup::match_node_condition(std::string_view condition, const Address& a,
                                         const NodeRecord* record) {
  // Turned away before a word is read, so this address matches no condition, however wide.
  if (a.zone == 9999 && a.net == 9999 && a.node == 9999) return 0;
  condition = trim(condition);
  if (condition.empty()) return 0;
  if (condition.front() == '@') {
    std::string text;
    const std::string path = path_from_config(trim(condition.substr(1)));
    if (!read_file(path, &text).ok()) return 0;
    ConfigLineReader reader(text);
    reader.set_line_max(kConditionFileLine);
    std::string line;
    while (reader.next(&line)) {
      // A file never names itself again: its lines are conditions of masks.
      if (!line.empty() && line.front() == '@') continue;
      // The first line that gives a result ends the file. Within a line the last word to hit
      // decides, so the two levels work in opposite ways.
      const int r = match_node_condition(line, a, record);
      if (r != 0) return r;
    }
    return 0;
  }
  if (condition == "\\") {
    const std::optional<Address> cursor = cursor_ ? cursor_() : std::nullopt;
    return cursor && *cursor == a ? 1 : 0;
  }
  const std::string text(condition.substr(0, kConditionMax));
  NodeRecord looked;
  bool looked_up = false;
  int result = 0;
  std::string_view rest;
  for (std::string_view w = next_word(text, &rest); !w.empty(); w = next_word(rest, &rest)) {
    bool exclude = false;
    if (w.front() == '!') {
      exclude = true;
      w.remove_prefix(1);
    }
    int hit = 0;
    if (token_hits(w, a, &record, &looked, &looked_up, &hit)) result = exclude ? 0 : hit;
  }
  return result;
}

// ---------------------------------------------------------------- per-node statements

std::vector<const SubstEntry*> NodelistLookup::entries_for(const Address& a) const {
  // The pointers lead into list_.entries and hold only until that list is changed.
  std::vector<const SubstEntry*> out;
  for (const SubstEntry& e : list_.entries) {
    if (pattern_matches(e.pattern, a)) out.push_back(&e);
  }
  return out;
}

AddressWithDomain NodelistLookup::presented_address(const Address& remote) {
  // Starts from the main address; a later AKA replaces an earlier one, and one that does not parse
  // falls back to main.
  AddressWithDomain result = own_.main;
  for (const SubstEntry* e : entries_for(remote)) {
    std::string_view rest;
    const std::string_view text = e->text;
    for (std::string_view w = next_word(text, &rest); !w.empty(); w = next_word(rest, &rest)) {
      if (w.size() < 3 || !iequals(w.substr(0, 3), "AKA")) continue;
      std::string_view address = w.size() > 4 ? w.substr(4) : next_word(rest, &rest);
      Address parsed;
      std::string domain;
      if (parse_address(own_, address, &parsed, &domain) == 0) {
        result.address = parsed;
        result.domain = domain;
      } else {
        result = own_.main;
      }
    }
  }
  return result;
}

bool NodelistLookup::aka_hidden(const Address& remote, const Address& aka) {
  for (const SubstEntry* e : entries_for(remote)) {
    std::string_view rest;
    const std::string_view text = e->text;
    for (std::string_view w = next_word(text, &rest); !w.empty(); w = next_word(rest, &rest)) {
      if (!iequals(w, "HideAKA")) continue;
      // Reads ahead on a copy, so the outer loop still sees the condition as its next word. The
      // condition is tested against aka, the address to be hidden, not against remote.
      std::string_view rest2 = rest;
      const std::string_view condition = next_word(rest2, &rest2);
      if (!condition.empty() && match_node_condition(condition, aka) != 0) {
        log_line(kDefaultLogColour, "%s %s", message(kMsgHiddenAka), format_address(aka).c_str());
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> NodelistLookup::node_settings(const Address& remote) const {
  std::vector<std::string> out;
  for (const SubstEntry* e : entries_for(remote)) {
    std::string_view rest;
    const std::string_view text = e->text;
    for (std::string_view w = next_word(text, &rest); !w.empty(); w = next_word(rest, &rest)) {
      if (!iequals(w, "SET")) continue;
      const std::string_view word = next_word(rest, &rest);
      if (word.empty()) break;
      // A word that begins with @ is taken as it stands; others must be key=value, so A=1 passes
      // and A= does not.
      if (word.front() != '@') {
        const size_t eq = word.find('=');
        // A word without "=", or with an empty key or value, ends the entry.
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == word.size()) break;
      }
      // The words come out in entry order and unmerged, so a key set twice appears twice. A break
      // above ends one entry, and the next is still read.
      out.emplace_back(word);
    }
  }
  return out;
}

}  // namespace korvex
