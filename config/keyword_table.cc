#include "config/keyword_table.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/text.h"
#include "config/side_files.h"
#include "config/time_window.h"
#include "screen/key_names.h"

namespace korvex {
namespace {

using K = KeywordKind;

// Picks the member the row points to. std::get throws when the row holds a pointer to another
// type, so kind and member type in the table must agree: kInt16 needs an int16_t member.
template <class T>
T& field_of(Settings& s, const KeywordRow& row) {
  return s.*std::get<T Settings::*>(row.field);
}

// Goes through the call's target, so handlers work on the program-wide settings or a test's own
// without knowing which.
Settings& S(KeywordCall& c) { return c.target.settings; }

// The hook replaces the platform call completely, which lets a test refuse one directory without
// touching the disk.
Status make_dir(KeywordCall& c, std::string_view path) {
  if (c.target.state.hooks.make_dirs) return c.target.state.hooks.make_dirs(path);
  return make_dirs(path);
}

// Stops at the limits instead of wrapping: 40000 gives 32767, where the plain cast of kInt16 gives
// -25536.
int16_t capped16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Callers multiply in 64 bits and clamp afterwards, so a large number of minutes or kilobytes ends
// at the limit and does not wrap to a negative one.
int32_t clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Splits "left<sep>right" at the first of the given characters; false when
// none is there. Blanks around both parts are dropped.
bool split_at_first(std::string_view v, std::string_view seps, std::string_view* left,
                    std::string_view* right) {
  // The outputs are written only when a separator is found. Just the first one splits: "a|b|c"
  // gives "a" and "b|c".
  size_t p = v.find_first_of(seps);
  if (p == std::string_view::npos) return false;
  *left = trim(v.substr(0, p));
  *right = trim(v.substr(p + 1));
  return true;
}

// ---------------------------------------------------------------- handlers

ConfigResult h_port(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  if (v.empty()) return ConfigResult::kInvalid;
  if (v[0] >= '0' && v[0] <= '9') {
    std::optional<int64_t> n = read_decimal(v);
    if (!n || *n < 0 || *n > 256) return ConfigResult::kInvalid;
    s.port_index = static_cast<int16_t>(*n - 1);
    s.port_name = *n > 0 ? "/dev/ttyS" + std::to_string(*n - 1) : "";
    return ConfigResult::kOk;
  }
  // A device path, the virtual modem "tcp:HOST:PORT", or a binkp listener
  // "binkp:ADDRESS:PORT".
  std::string text = path_from_config(v);
  if (text[0] != '/' && !istarts_with(text, "tcp:") && !istarts_with(text, "binkp:"))
    return ConfigResult::kInvalid;
  s.port_index = 0;
  s.port_name = text;
  return ConfigResult::kOk;
}

ConfigResult h_lock_baud(KeywordCall& c, std::string_view v) {
  static constexpr uint32_t kSpeeds[] = {300,   2400,  4800,   9600,   19200,
                                         38400, 57600, 115200, 230400, 460800};
  std::optional<int64_t> n = read_decimal(v);
  for (uint32_t speed : kSpeeds) {
    if (n && *n == speed) {
      S(c).lock_baud = speed;
      return ConfigResult::kOk;
    }
  }
  // An unlisted or unreadable speed is reported and yet changes the setting: 14400 gives kInvalid
  // with 19200 stored.
  S(c).lock_baud = 19200;
  return ConfigResult::kInvalid;
}

ConfigResult h_carrier_delay(KeywordCall& c, std::string_view v) {
  // Kept in tenths of the unit used in the file, so 5 is stored as 50. Text without a number
  // leaves the old value and is not an error.
  if (auto n = read_decimal(v)) S(c).carrier_delay = clamp32(*n * 10);
  return ConfigResult::kOk;
}

ConfigResult h_modem_delay(KeywordCall& c, std::string_view v) {
  // Stored times 100 with a ceiling of 16000, which 160 already reaches.
  if (auto n = read_decimal(v))
    S(c).modem_delay = static_cast<int32_t>(std::min<int64_t>(*n * 100, 16000));
  return ConfigResult::kOk;
}

ConfigResult h_utc(KeywordCall& c, std::string_view v) {
  std::optional<int64_t> n = read_decimal(v);
  // Whole hours from -12 to 12 are taken and stored in seconds, so -3 becomes -10800. utc_given is
  // needed as well, because an offset of 0 is a valid value and cannot mark a missing one.
  if (!n || *n < -12 || *n > 12) return ConfigResult::kInvalid;
  S(c).utc_offset = static_cast<int32_t>(*n * 3600);
  S(c).utc_given = true;
  return ConfigResult::kOk;
}

ConfigResult h_max_rings(KeywordCall& c, std::string_view v) {
  if (auto n = read_decimal(v)) {
    // The mask keeps 15 bits, so the number is 0 to 32767 whatever its sign. Above 100 it turns
    // into 0: 100 stays, 101 gives 0, and -1 gives 32767 and so 0.
    int v15 = static_cast<int>(*n & 0x7FFF);
    S(c).max_rings = static_cast<int16_t>(v15 > 100 ? 0 : v15);
  }
  return ConfigResult::kOk;
}

ConfigResult h_total_messages(KeywordCall& c, std::string_view v) {
  if (!c.first_call) return ConfigResult::kOk;  // the netmail map is sized once
  // Held between 100 and 16300, so 50 is stored as 100. On later loads the line is accepted and
  // its value ignored.
  if (auto n = read_decimal(v))
    S(c).total_messages = static_cast<int32_t>(std::clamp<int64_t>(*n, 100, 16300));
  return ConfigResult::kOk;
}

ConfigResult h_log_buffer(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  // The first readable number wins. The mark is set only after a number was read, so a line with
  // bad text does not block a later good one.
  if (s.log_buffer_given) return ConfigResult::kOk;
  if (auto n = read_decimal(v)) {
    // 31 gives 31744, but 32 * 1024 is one above the limit, so 32 and more are stored as 32767.
    // Negative numbers give 0.
    s.log_buffer = static_cast<int32_t>(std::clamp<int64_t>(*n * 1024, 0, 32767));
    s.log_buffer_given = true;
  }
  return ConfigResult::kOk;
}

ConfigResult h_circle(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  // Both options are reset first, so a line without parentheses drops those set by an earlier
  // line.
  s.circle_spread = 0;
  s.circle_dynamic = false;
  if (auto n = read_decimal(v)) {
    s.circle = capped16(*n);
    // A circle of 0 becomes 1; negative numbers pass unchanged.
    if (s.circle == 0) s.circle = 1;
  }
  // "300 (20)" sets circle 300 and spread 20, and "300 (Dynamic)" sets circle_dynamic instead.
  // Reading the number stops at the first other character, so the closing parenthesis is not
  // looked for.
  size_t open = v.find('(');
  if (open != std::string_view::npos) {
    std::string_view inner = trim_left(v.substr(open + 1));
    if (istarts_with(inner, "Dynamic")) {
      s.circle_dynamic = true;
    } else if (auto spread = read_decimal(inner)) {
      s.circle_spread = capped16(*spread);
    }
  }
  return ConfigResult::kOk;
}

// The mode counts from this line on: [M] and [S] conditions further down use it, and so does
// h_bink_outbound. TASK_Mode therefore has to stand before BinkOutbound to keep a slave from
// making the zone directories.
ConfigResult h_task_mode(KeywordCall& c, std::string_view v) {
  if (iequals(v, "MASTER")) {
    S(c).task_master = true;
  } else if (iequals(v, "SLAVE")) {
    S(c).task_master = false;
  } else {
    return ConfigResult::kInvalid;
  }
  // An unknown word has returned before this, so mode and mark change together or not at all.
  S(c).task_mode_given = true;
  return ConfigResult::kOk;
}

// The plain YES means kSmart, not kAlways, which has to be asked for by its own name.
ConfigResult h_crc32_enable(KeywordCall& c, std::string_view v) {
  if (iequals(v, "Always")) {
    S(c).crc32_enable = Crc32Mode::kAlways;
  } else if (iequals(v, "Smart") || iequals(v, "YES")) {
    S(c).crc32_enable = Crc32Mode::kSmart;
  } else if (iequals(v, "Never") || iequals(v, "No")) {
    S(c).crc32_enable = Crc32Mode::kNever;
  } else {
    return ConfigResult::kInvalid;
  }
  return ConfigResult::kOk;
}

ConfigResult h_hydra_direct(KeywordCall& c, std::string_view v) {
  // The bits tell what gets escaped, so YES clears them and NO sets the full set. Otherwise XON
  // and TLN are looked for anywhere in the value. Text with neither gives 0 like YES and is not
  // reported.
  uint16_t bits = 0;
  if (iequals(v, "YES")) {
    bits = 0;
  } else if (iequals(v, "NO")) {
    bits = kHydraEscapeAll;
  } else {
    if (ifind(v, "XON") != std::string_view::npos) bits |= kHydraEscapeXon;
    if (ifind(v, "TLN") != std::string_view::npos) bits |= kHydraEscapeTelnet;
  }
  S(c).hydra_direct = bits;
  return ConfigResult::kOk;
}

ConfigResult h_zframe_type(KeywordCall& c, std::string_view v) {
  if (iequals(v, "ZCRCW")) {
    S(c).zframe_type = kZFrameCrcW;
  } else if (iequals(v, "ZCRCQ")) {
    S(c).zframe_type = kZFrameCrcQ;
  } else {
    // Other text, an empty value included, falls through to kZFrameCrcG without an error.
    S(c).zframe_type = kZFrameCrcG;
  }
  return ConfigResult::kOk;
}

// The words are searched anywhere in the value and their bits combined, so order and separators do
// not matter: "Sem,Bink" sets both bits. Fdoor and Normal set the same bit. A value with no known
// word gives 0 and is not reported, so it clears the setting.
uint16_t busy_flag_bits(std::string_view v) {
  uint16_t bits = 0;
  if (ifind(v, "Sem") != std::string_view::npos) bits |= kFlagStyleSem;
  if (ifind(v, "Bink") != std::string_view::npos) bits |= kFlagStyleBso;
  if (ifind(v, "Fdoor") != std::string_view::npos) bits |= kFlagStyleOwn;
  if (ifind(v, "Full") != std::string_view::npos) bits |= kFlagStyleAll;
  if (ifind(v, "Normal") != std::string_view::npos) bits |= kFlagStyleOwn;
  return bits;
}

ConfigResult h_busy_flags_scan(KeywordCall& c, std::string_view v) {
  S(c).busy_flags_scan = busy_flag_bits(v);
  return ConfigResult::kOk;
}

ConfigResult h_busy_flags_create(KeywordCall& c, std::string_view v) {
  S(c).busy_flags_create = busy_flag_bits(v);
  return ConfigResult::kOk;
}

ConfigResult h_sort_queue(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  // The three keys exclude one another and are tried in the order Mail, Files, Size, so "Size
  // Mail" sorts by mail. With none of them the address key stays. Reverse is an extra bit on top.
  uint16_t key = kSortAddress;
  if (ifind(v, "Mail") != std::string_view::npos) {
    key = kSortMail;
  } else if (ifind(v, "Files") != std::string_view::npos) {
    key = kSortFiles;
  } else if (ifind(v, "Size") != std::string_view::npos) {
    key = kSortSize;
  }
  if (ifind(v, "Reverse") != std::string_view::npos) key |= kSortReverse;
  size_t custom = ifind(v, "Custom");
  // Cleared before the search, so a line without Custom drops the order of an earlier line.
  s.sort_custom_order.clear();
  if (custom != std::string_view::npos) {
    key |= kSortAddress;
    // The order text starts behind the first blank after the word: "Custom A B" stores "A B". With
    // no blank it stays empty while the address bit is still added.
    std::string_view after = v.substr(custom);
    size_t blank = after.find(' ');
    if (blank != std::string_view::npos)
      s.sort_custom_order = std::string(trim(after.substr(blank + 1)));
  }
  s.sort_queue = key;
  return ConfigResult::kOk;
}

ConfigResult h_sound(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  // Whole words are compared before single letters, because as letters YES would switch on E and
  // S.
  if (iequals(v, "NO") || iequals(v, "OFF")) {
    s.sound = 0;
  } else if (iequals(v, "YES") || iequals(v, "ON")) {
    s.sound = kSoundAll;
  } else {
    static constexpr struct {
      char letter;
      uint16_t bit;
    } kLetters[] = {{'C', kSoundConnect}, {'B', kSoundBegin}, {'S', kSoundEnd},
                    {'U', kSoundUnpack},  {'D', kSoundChat},  {'H', kSoundHuman},
                    {'A', kSoundAbort},   {'E', kSoundError}, {'T', kSoundTick},
                    {'R', kSoundRing}};
    uint16_t mask = 0;
    std::string upper = oem_upper(v);
    // Letters count wherever they stand and in either case, so "cbs" sets the connect, begin and
    // end bits. Unknown characters are skipped, and a value with no known letter gives 0, the same
    // as NO.
    for (const auto& l : kLetters) {
      if (upper.find(l.letter) != std::string::npos) mask |= l.bit;
    }
    s.sound = mask;
  }
  return ConfigResult::kOk;
}

ConfigResult h_sound_of(KeywordCall& c, std::string_view v) {
  std::string_view tune;
  std::string_view event = next_word(v, &tune);
  // The position in kSoundEvents is also the index into sound_of, so the two must keep the same
  // order. An empty tune is stored too and so clears an earlier one.
  for (int i = 0; i < kSoundEventCount; ++i) {
    if (iequals(event, kSoundEvents[i])) {
      S(c).sound_of[i] = std::string(tune);
      return ConfigResult::kOk;
    }
  }
  return ConfigResult::kInvalid;
}

ConfigResult h_synchronize(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  std::string_view rest;
  std::string_view word = next_word(v, &rest);
  Address a;
  // A missing or unreadable address switches the function off and is not an error. The old address
  // is left in place, so it has meaning only while synchronize_set is true.
  if (word.empty() || parse_address(c.target.own, word, &a) != 0) {
    s.synchronize_set = false;
    s.synchronize_period = 0;
    return ConfigResult::kOk;
  }
  s.synchronize_set = true;
  s.synchronize_address = a;
  s.synchronize_period = 0;
  // The optional second word is stored times 3600, so 2 gives 7200. Without a number the period
  // stays 0 from the line above.
  if (auto hours = read_decimal(rest)) s.synchronize_period = clamp32(*hours * 3600);
  return ConfigResult::kOk;
}

ConfigResult h_k_server_notify(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  Address a;
  std::string_view word = next_word(v, nullptr);
  // The order of the two tests matters: parsing runs just for a non-empty word, and the next line
  // uses the parsed address only when it succeeded. Text behind the first word is ignored.
  s.k_server_notify_set = !word.empty() && parse_address(c.target.own, word, &a) == 0;
  s.k_server_notify = s.k_server_notify_set ? a : Address{};
  return ConfigResult::kOk;
}

// The reply text and the optional ",n,n,n,n,n" numbers of a connect entry.
ConfigResult store_connect(KeywordCall& c, uint32_t speed, std::string_view text) {
  ConnectEntry entry;
  entry.speed = speed;
  size_t comma = text.find(',');
  // Without a comma the position is npos, and substr(0, npos) takes the whole text.
  entry.text = std::string(trim(text.substr(0, comma)));
  // Up to five numbers are read; further ones are ignored. The loop ends early when an item had no
  // comma behind it.
  for (int i = 0; i < 5 && comma != std::string_view::npos; ++i) {
    std::string_view rest = text.substr(comma + 1);
    comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    // The comma was found within rest, so the offset of rest is added to make it a position in
    // text again. In "C,1,2" the first comma is at 1 and rest starts at 2; its comma at 1 becomes
    // 3.
    if (comma != std::string_view::npos) comma += text.size() - rest.size();
    // An empty or unreadable item keeps the entry's default but uses up its place, so "C,,5" sets
    // numbers[1].
    if (auto n = read_decimal(item)) entry.numbers[i] = clamp32(*n);
  }
  auto& table = S(c).connect_table;
  // There is one entry per speed. A later line for it replaces the whole entry, so numbers missing
  // from the new line do not survive from the old one.
  for (ConnectEntry& e : table) {
    if (e.speed == speed) {
      e = std::move(entry);
      return ConfigResult::kOk;
    }
  }
  table.push_back(std::move(entry));
  return ConfigResult::kOk;
}

ConfigResult h_connect(KeywordCall& c, std::string_view v) {
  std::string_view text;
  std::string_view speed_word = next_word(v, &text);
  std::optional<int64_t> speed = read_decimal(speed_word);
  // The range is checked before the cast, as 4294967296 would otherwise become speed 0.
  if (!speed || *speed < 0 || *speed > 0xFFFFFFFFLL) return ConfigResult::kInvalid;
  return store_connect(c, static_cast<uint32_t>(*speed), text);
}

ConfigResult h_connect_speed(KeywordCall& c, std::string_view v) {
  // The name connect_ has eight characters, and the row is found by prefix, so the keyword is at
  // least that long and substr cannot throw.
  std::string_view suffix = c.keyword.substr(8);  // after "connect_"
  // The whole suffix must be digits. Without this test connect_9600x would pass as 9600, because
  // read_decimal stops at the first other character.
  if (suffix.empty() || suffix.find_first_not_of("0123456789") != std::string_view::npos) {
    return ConfigResult::kInvalid;
  }
  std::optional<int64_t> speed = read_decimal(suffix);
  if (!speed || *speed > 0xFFFFFFFFLL) return ConfigResult::kInvalid;
  return store_connect(c, static_cast<uint32_t>(*speed), v);
}

ConfigResult h_dial_prefix(KeywordCall& c, std::string_view v) {
  std::string_view rest;
  std::string_view first = next_word(v, &rest);
  if (first.empty()) return ConfigResult::kInvalid;
  DialPrefix entry;
  // One word alone is a prefix without flags. With more, the first word is the flags: "zyx 8W"
  // gives flags ZYX and prefix 8W. Flags are upper-cased so that the comparison below finds them
  // in either case.
  if (rest.empty()) {
    entry.prefix = std::string(first);
  } else {
    entry.flags = oem_upper(first);
    entry.prefix = std::string(rest);
  }
  auto& list = S(c).dial_prefixes;
  // Equal flags replace the entry in its place, which also means that at most one entry has no
  // flags.
  for (DialPrefix& p : list) {
    if (p.flags == entry.flags) {
      p = std::move(entry);
      return ConfigResult::kOk;
    }
  }
  // The limit of 16 concerns new flags only; replacing still works when the list is full. A
  // further entry is dropped without an error.
  if (list.size() >= 16) return ConfigResult::kOk;
  // Entries without flags stay last: they match any node.
  auto pos = entry.flags.empty() ? list.end()
                                 : std::find_if(list.begin(), list.end(), [](const DialPrefix& p) {
                                     return p.flags.empty();
                                   });
  // Going in just before the entry without flags keeps the others in the order of their lines.
  list.insert(pos, std::move(entry));
  return ConfigResult::kOk;
}

ConfigResult h_dial(KeywordCall& c, std::string_view v) {
  Settings& s = S(c);
  std::string_view rest;
  std::string_view first = next_word(v, &rest);
  // These two first words are taken before the general form, so they set their own fields and add
  // no translation.
  if (iequals(first, "international")) {
    s.dial_international = std::string(rest);
    return ConfigResult::kOk;
  }
  if (iequals(first, "insert")) {
    s.dial_insert = std::string(rest);
    return ConfigResult::kOk;
  }
  size_t p = v.find_first_of("= ");
  // The left side may not be empty, so a value that starts with "=" is refused.
  if (p == std::string_view::npos || p == 0) return ConfigResult::kInvalid;
  // Blanks, "=" or both may part the two sides: "12 = 34" gives 12 and 34. One "=" is removed, and
  // an empty right side is kept. Translations are appended, so a repeated left side does not
  // replace the earlier one.
  std::string_view to = trim_left(v.substr(p));
  if (!to.empty() && to[0] == '=') to = trim_left(to.substr(1));
  s.dial_translations.push_back({std::string(v.substr(0, p)), std::string(to)});
  return ConfigResult::kOk;
}

// "[list] text": the bracketed part (if any) and the rest. false when "["
// has no "]".
bool split_bracket(std::string_view v, std::string_view* inner, std::string_view* rest) {
  *inner = {};
  *rest = v;
  // Without a bracket in front the whole value is the rest and the result is true, so callers
  // cannot tell a missing list from "[]".
  if (v.empty() || v[0] != '[') return true;
  size_t close = v.find(']');
  if (close == std::string_view::npos) return false;
  *inner = trim(v.substr(1, close - 1));
  *rest = trim(v.substr(close + 1));
  return true;
}

ConfigResult h_default_oh(KeywordCall& c, std::string_view v) {
  std::string_view nodes, text;
  // The node list may be missing and is then stored empty, but the text is required.
  if (!split_bracket(v, &nodes, &text) || text.empty()) return ConfigResult::kInvalid;
  S(c).default_oh.push_back({std::string(nodes), std::string(text)});
  return ConfigResult::kOk;
}

ConfigResult h_extern_mail(KeywordCall& c, std::string_view v) {
  std::string_view mask, rest;
  if (!split_bracket(v, &mask, &rest)) return ConfigResult::kOk;  // ignored, as documented
  std::string_view command;
  std::string_view detect = next_word(rest, &command);
  // After the optional mask a word and a command must follow: "[m] a b c" gives mask m, detect a
  // and command "b c".
  if (detect.empty() || command.empty()) return ConfigResult::kInvalid;
  auto& list = S(c).extern_mail;
  // Entries past 16 are dropped without an error.
  if (list.size() < 16)
    list.push_back({std::string(mask), std::string(detect), std::string(command)});
  return ConfigResult::kOk;
}

ConfigResult h_extern(KeywordCall& c, std::string_view v) {
  std::string_view response, action;
  // The action may be empty; the response may not.
  if (!split_at_first(v, "|", &response, &action) || response.empty())
    return ConfigResult::kInvalid;
  auto& list = S(c).extern_responses;
  // A full list is reported as an error line here, unlike in h_extern_mail, which drops the entry
  // silently.
  if (list.size() >= 16) return ConfigResult::kInvalid;
  list.push_back({std::string(response), std::string(action)});
  return ConfigResult::kOk;
}

ConfigResult h_valid(KeywordCall& c, std::string_view v) {
  // Split at the last blank, because the response text may hold blanks itself: "NO CARRIER busy"
  // gives "NO CARRIER" and "busy".
  size_t blank = v.rfind(' ');
  if (blank == std::string_view::npos) return ConfigResult::kInvalid;
  std::string_view text = trim(v.substr(0, blank));
  std::string_view word = trim(v.substr(blank + 1));
  if (text.empty() || word.empty()) return ConfigResult::kInvalid;
  auto& list = S(c).valid_responses;
  // The value was checked before this, so a bad line is reported even when the list is full, while
  // a good one past ten is dropped.
  if (list.size() < 10) list.push_back({std::string(text), std::string(word)});
  return ConfigResult::kOk;
}

ConfigResult h_hydra_chat_ignore(KeywordCall& c, std::string_view v) {
  auto& list = S(c).hydra_chat_ignore;
  if (v.empty()) return ConfigResult::kInvalid;
  // The whole value makes one entry, blanks included. Entries past 16 are dropped.
  if (list.size() < 16) list.emplace_back(v);
  return ConfigResult::kOk;
}

ConfigResult h_userdef_flag(KeywordCall& c, std::string_view v) {
  std::string_view value;
  std::string name = oem_upper(next_word(v, &value));
  if (name.empty()) return ConfigResult::kInvalid;
  auto& list = S(c).user_flags;
  // A known name gets the new value and keeps its bit, so a flag's bit does not depend on how
  // often it is set.
  for (UserFlag& f : list) {
    if (f.name == name) {
      f.value = std::string(value);
      return ConfigResult::kOk;
    }
  }
  // Eight flags use up the bits from 0x1000000 to 0x80000000; a ninth would be shifted out of the
  // 32 bits and get 0.
  if (list.size() >= 8) return ConfigResult::kOk;
  // The bit follows from the number of flags already there: the first gets 0x1000000, the second
  // 0x2000000. It therefore depends on the order of the lines.
  list.push_back({name, std::string(value), 0x1000000u << list.size()});
  return ConfigResult::kOk;
}

ConfigResult h_broadcast(KeywordCall& c, std::string_view v) {
  std::string_view text;
  std::string_view mask = next_word(v, &text);
  // The text may be empty, but a mask is needed.
  if (mask.empty()) return ConfigResult::kInvalid;
  S(c).broadcasts.push_back({std::string(mask), std::string(text)});
  return ConfigResult::kOk;
}

// The value is one mask as a whole, blanks included, and the list has no limit here. append_words,
// in contrast, splits at blanks and stops at 16.
ConfigResult append_mask(std::vector<std::string>* list, std::string_view v) {
  if (v.empty()) return ConfigResult::kInvalid;
  list->emplace_back(v);
  return ConfigResult::kOk;
}
ConfigResult h_rx_overwrite(KeywordCall& c, std::string_view v) {
  return append_mask(&S(c).rx_overwrite, v);
}
ConfigResult h_rx_skip(KeywordCall& c, std::string_view v) {
  return append_mask(&S(c).rx_skip_file, v);
}
ConfigResult h_rx_refuse(KeywordCall& c, std::string_view v) {
  return append_mask(&S(c).rx_refuse_file, v);
}

ConfigResult h_highlight(KeywordCall& c, std::string_view v) {
  std::string_view main = v, text;
  size_t bar = v.find('|');
  // The part behind the bar is taken off first, so that blanks in it are not mistaken for the one
  // before the attribute.
  if (bar != std::string_view::npos) {
    main = trim(v.substr(0, bar));
    text = trim(v.substr(bar + 1));
  }
  // The attribute is the last word and the pattern may hold blanks: "no carrier 4F | x" gives NO
  // CARRIER, 0x4F and x.
  size_t blank = main.rfind(' ');
  if (blank == std::string_view::npos) return ConfigResult::kInvalid;
  std::string_view pattern = trim(main.substr(0, blank));
  std::optional<uint64_t> attr = read_hex(main.substr(blank + 1));
  if (pattern.empty() || !attr) return ConfigResult::kInvalid;
  // The pattern is stored in upper case, and of the hex number the low eight bits are kept.
  S(c).highlights.push_back({oem_upper(pattern), static_cast<uint8_t>(*attr), std::string(text)});
  return ConfigResult::kOk;
}

ConfigResult h_key(KeywordCall& c, std::string_view v) {
  std::string_view action;
  std::string_view key = next_word(v, &action);
  if (key.empty() || action.empty()) return ConfigResult::kInvalid;
  KeyCode code = parse_key_name(key);
  if (code == kKeyNone) return ConfigResult::kInvalid;
  auto& list = S(c).keys;
  // Keys are compared by code, so two spellings of one key share an entry. The action is replaced
  // and the first spelling stays as the name.
  for (KeyDefinition& k : list) {
    if (k.code == code) {
      k.action = std::string(action);
      return ConfigResult::kOk;
    }
  }
  list.push_back({code, std::string(key), std::string(action)});
  return ConfigResult::kOk;
}

ConfigResult h_mailbox(KeywordCall& c, std::string_view v) {
  size_t pos = std::string_view::npos;
  size_t len = 0;
  // Each separator is looked up and the leftmost one found splits the value, whatever the order of
  // this list. So a "=" further right, for example in the extra text, does no harm.
  for (std::string_view sep :
       {std::string_view("->"), std::string_view("<-"), std::string_view("=")}) {
    size_t p = v.find(sep);
    if (p != std::string_view::npos && (pos == std::string_view::npos || p < pos)) {
      pos = p;
      len = sep.size();
    }
  }
  if (pos == std::string_view::npos) return ConfigResult::kOk;  // ignored
  MailBoxEntry e;
  e.direction = std::string(v.substr(pos, len));
  std::string_view left = trim(v.substr(0, pos));
  std::string_view right = trim(v.substr(pos + len));
  // An optional flavour stands in parentheses before the mask. In "(Hold) *.zip" the text is Hold,
  // and *.zip is left as the mask.
  if (!left.empty() && left[0] == '(') {
    size_t close = left.find(')');
    if (close == std::string_view::npos) return ConfigResult::kInvalid;
    e.flavour_text = std::string(left.substr(1, close - 1));
    // The flavour is the last character inside, in upper case, so (Hold) gives D. The test close >
    // 1 keeps "()" from taking the parenthesis itself.
    if (close > 1) e.flavour = oem_toupper(left[close - 1]);
    left = trim(left.substr(close + 1));
  }
  // The extra text is cut off before the words are split, or it would be read as part of the
  // address.
  size_t bar = right.find('|');
  if (bar != std::string_view::npos) {
    e.extra = std::string(trim(right.substr(bar + 1)));
    right = trim(right.substr(0, bar));
  }
  std::string_view address;
  std::string_view dir = next_word(right, &address);
  // Mask and directory are required; the address may be missing and is then stored empty.
  if (left.empty() || dir.empty()) return ConfigResult::kInvalid;
  e.mask = std::string(left);
  // The directory is resolved but not created here, in contrast to the kDirectory kind.
  e.directory = resolve_directory(c.target.state, dir);
  e.address = std::string(next_word(address, nullptr));
  S(c).mail_boxes.push_back(std::move(e));
  return ConfigResult::kOk;
}

void report_unable_to_create(KeywordCall& c, const std::string& dir) {
  char text[400];
  // snprintf cuts an overlong path to the size of the buffer, so the shown text may end early.
  std::snprintf(text, sizeof text, "? unable to create %s", dir.c_str());
  report(c.target.state, c.first_call, ReportKind::kError, text);
}

ConfigResult h_packets(KeywordCall& c, std::string_view v) {
  std::string text = path_from_config(v);
  // A bare root ("/" or "X:/") would put the outbound at the top of a disk.
  if (text == "/" || (text.size() == 3 && text[1] == ':' && text[2] == '/')) text += "PACKETS/";
  std::string dir = resolve_directory(c.target.state, text);
  // The directory is made before the setting is stored, so after a failure packets keeps its
  // former value.
  if (!make_dir(c, dir).ok()) {
    report_unable_to_create(c, dir);
    return ConfigResult::kInvalid;
  }
  S(c).packets = dir;
  return ConfigResult::kOk;
}

ConfigResult h_bink_outbound(KeywordCall& c, std::string_view v) {
  std::string dir = resolve_directory(c.target.state, v);
  if (!make_dir(c, dir).ok()) {
    report_unable_to_create(c, dir);
    return ConfigResult::kInvalid;
  }
  // Stored before the zone directories are made: when one of those fails, the result is kInvalid
  // but bink_outbound already has the new path.
  S(c).bink_outbound = dir;
  if (!S(c).task_master) return ConfigResult::kOk;
  // The outbounds of the other zones: OUTBOUND.<zone in three hex digits>.
  const OwnAddresses& own = c.target.own;
  // The directory ends with a slash, which must go before the zone is added: /k/out/ with zone 2
  // gives /k/out.002/, and zone 10 gives /k/out.00A/.
  std::string base = dir.substr(0, dir.size() - 1);
  // The table holds what was read up to this line, so address and AKA lines must come before
  // BinkOutbound for their zones to count.
  for (const AddressWithDomain& aka : own.akas) {
    // Zone 0 ends the walk, while the main zone and negative zones are just passed over.
    if (aka.address.zone == 0) break;
    if (aka.address.zone == own.main.address.zone || aka.address.zone < 0) continue;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03X/", static_cast<unsigned>(aka.address.zone));
    std::string zone_dir = base + suffix;
    if (!make_dir(c, zone_dir).ok()) {
      report_unable_to_create(c, zone_dir);
      return ConfigResult::kInvalid;
    }
  }
  return ConfigResult::kOk;
}

ConfigResult h_address(KeywordCall& c, std::string_view v) {
  // Parsed into a local first, so a bad value leaves the main address as it was.
  AddressWithDomain a;
  if (parse_main_address(v, &a) != 0) return ConfigResult::kInvalid;
  c.target.own.main = std::move(a);
  return ConfigResult::kOk;
}

ConfigResult h_aka(KeywordCall& c, std::string_view v) {
  OwnAddresses& own = c.target.own;
  std::string_view rest = v;
  for (;;) {
    // The word is cut from the front of rest, which then holds the remainder, so the loop ends
    // when the line is used up.
    std::string_view word = next_word(rest, &rest);
    if (word.empty()) break;
    AddressWithDomain a;
    // An unreadable word ends the line without an error. The addresses before it stay in the table
    // and those behind it are not looked at.
    if (parse_address(own, word, &a.address, &a.domain) != 0) break;
    // Addresses past kMaxAkas are parsed but not kept.
    if (own.akas.size() < static_cast<size_t>(kMaxAkas)) own.akas.push_back(std::move(a));
  }
  return ConfigResult::kOk;
}

ConfigResult h_zmax_block(KeywordCall& c, std::string_view v) {
  // Above 8191 the result is 8192, so 10000 gives 8192 and 4096 stays. Text without a number
  // leaves the old value.
  if (auto n = read_decimal(v)) S(c).zmax_block = *n > 8191 ? 8192 : capped16(*n);
  return ConfigResult::kOk;
}

ConfigResult h_protocol_order(KeywordCall& c, std::string_view v) {
  // Upper-cased first, because the searches below look for capital letters: "zr" ends as "ZR1H",
  // while "hr" ends as "HR".
  std::string order = oem_upper(v);
  // Hydra is offered as "1H" behind an "R" when no H is given.
  if (order.find('R') != std::string::npos && order.find('H') == std::string::npos) order += "1H";
  S(c).protocol_order = order;
  return ConfigResult::kOk;
}

ConfigResult h_swap_order(KeywordCall& c, std::string_view v) {
  // The first eight characters count; a shorter or empty value is taken as it is.
  S(c).swap_order = oem_upper(v.substr(0, 8));
  return ConfigResult::kOk;
}

// A run of blanks and commas turns into one comma: "a, b  c" gives "a,b,c". A run at either end
// leaves a comma there too. in_run remembers that the comma for the present run is written.
std::string collapse_separators(std::string_view v) {
  std::string out;
  bool in_run = false;
  for (char ch : v) {
    if (ch == ' ' || ch == ',') {
      if (!in_run) out += ',';
      in_run = true;
    } else {
      out += ch;
      in_run = false;
    }
  }
  return out;
}

ConfigResult h_emsi_oh(KeywordCall& c, std::string_view v) {
  S(c).emsi_oh = collapse_separators(v);
  return ConfigResult::kOk;
}

ConfigResult h_emsi_fr(KeywordCall& c, std::string_view v) {
  S(c).emsi_fr = collapse_separators(v);
  return ConfigResult::kOk;
}

ConfigResult append_words(std::vector<std::string>* list, std::string_view v) {
  std::string_view rest = v;
  for (;;) {
    std::string_view word = next_word(rest, &rest);
    if (word.empty()) break;
    // The limit of 16 counts words from earlier lines as well; further ones are read and dropped.
    if (list->size() < 16) list->emplace_back(word);
  }
  return ConfigResult::kOk;
}
ConfigResult h_direct_from(KeywordCall& c, std::string_view v) {
  return append_words(&S(c).direct_from, v);
}
ConfigResult h_direct_to(KeywordCall& c, std::string_view v) {
  return append_words(&S(c).direct_to, v);
}

// ---- steps after a kind parser stored the value

ConfigResult after_log(KeywordCall& c, std::string_view) {
  // apply_kind has stored the new name by now, so the hook gets the resolved path, or an empty
  // text when the keyword had no value.
  if (c.target.state.hooks.log_file_changed) c.target.state.hooks.log_file_changed(S(c).log);
  return ConfigResult::kOk;
}

ConfigResult after_free_poll(KeywordCall& c, std::string_view) {
  // The reading happens at this line of the configuration, with the path just stored. Whatever it
  // meets, the keyword itself counts as accepted.
  read_free_poll_now(c.target, c.first_call);
  return ConfigResult::kOk;
}

ConfigResult after_freq_files(KeywordCall& c, std::string_view) {
  // A run-time set statement has no later step to rely on, so it reloads at once. During a load
  // only a mark is left, the same for both keywords, so the two lines do not each cause a reload
  // from here.
  if (c.at_run_time) {
    if (c.target.state.hooks.reload_freq_files) c.target.state.hooks.reload_freq_files(true);
  } else {
    c.target.state.freq_files_set = true;
  }
  return ConfigResult::kOk;
}

// Shorthands for the table below. They are undefined right after it, because macro names this
// short would otherwise replace text in later code.
#define F(member) KeywordField(&Settings::member)
#define NONE KeywordField()

const KeywordRow kRows[] = {
    // flags
    {"Audit_Send_Msg", "", K::kFlag, F(audit_send_msg)},
    {"Audit_RRQ_Msg", "", K::kFlag, F(audit_rrq_msg)},
    {"Break_MODE", "", K::kFlag, F(break_mode)},
    {"Busy_Hang_off", "", K::kFlag, F(busy_hang_off)},
    {"Chat_Enable", "", K::kFlag, F(chat_enable)},
    {"Crash_as_Imm", "", K::kFlag, F(crash_as_imm)},
    {"Crash_Poll_Pause", "", K::kFlag, F(crash_poll_pause)},
    {"FileBoxesLongNames", "", K::kFlag, F(file_boxes_long_names)},
    {"Force_Fossil", "", K::kFlag, F(force_fossil)},
    {"Freq_Confirm", "", K::kFlag, F(freq_confirm)},
    {"Freq_Hold", "", K::kFlag, F(freq_hold)},
    {"Freq_Transit", "", K::kFlag, F(freq_transit)},
    {"FTS1_Enable", "", K::kFlag, F(fts1_enable)},
    {"HARDware_ring", "", K::kFlag, F(hardware_ring)},
    {"Hardware_Flow", "", K::kFlag, F(hardware_flow)},
    {"Ignore_MsgTimestamp", "IgnoreMsgTimestamp", K::kFlag, F(ignore_msg_timestamp)},
    {"Ignore_NRQ", "", K::kFlag, F(ignore_nrq)},
    {"InboundLongNames", "", K::kFlag, F(inbound_long_names)},
    {"Keep_Port_Closed", "", K::kFlag, F(keep_port_closed)},
    {"Kill_Empty", "", K::kFlag, F(kill_empty)},
    {"Kill_Transit", "", K::kFlag, F(kill_transit)},
    {"Kill_Transit_Files", "", K::kFlag, F(kill_transit_files)},
    {"Kill_Truncate", "", K::kFlag, F(kill_truncate)},
    {"Optimal_msg_fill", "", K::kFlag, F(optimal_msg_fill)},
    {"Port_Share", "", K::kFlag, F(port_share)},
    {"ProtocolDebug", "", K::kFlag, F(protocol_debug)},
    {"Reset_Circle", "", K::kFlag, F(reset_circle)},
    {"Reverse_Bits", "", K::kFlag, F(reverse_bits)},
    {"RxSkipManual", "", K::kFlag, F(rx_skip_manual)},
    {"Stream_Sending", "", K::kFlag, F(stream_sending)},
    {"Unpack", "", K::kFlag, F(unpack)},
    {"YooHoo_Enable", "", K::kFlag, F(yoohoo_enable)},
    {"ZBlockCheck", "", K::kFlag, F(zblock_check)},
    {"Indirect_points", "", K::kFlag, F(indirect_points)},
    {"Purge_Kbd", "", K::kFlagUnlessNo, F(purge_kbd)},
    {"Show_Dial_Prefix", "", K::kFlagUnlessNo, F(show_dial_prefix)},
    {"Init_After_Dial", "", K::kFlagUnlessNo, F(init_after_dial)},
    // 16-bit numbers
    {"Answer_Ring", "", K::kInt16, F(answer_ring)},
    {"Country", "", K::kInt16, F(country)},
    {"Max_Ring_Interval", "", K::kInt16, F(max_ring_interval)},
    {"MinCPS_In", "", K::kInt16, F(min_cps_in)},
    {"MinCPS_Out", "", K::kInt16, F(min_cps_out)},
    {"Undial_On_CallTries", "", K::kInt16, F(undial_on_call_tries)},
    {"Undial_On_HSTries", "", K::kInt16, F(undial_on_hs_tries)},
    {"Undial_On_SessionAborts", "", K::kInt16, F(undial_on_session_aborts)},
    {"WAIT_CARRIER", "", K::kInt16, F(wait_carrier)},
    {"Wait_mailer", "", K::kInt16, F(wait_mailer)},
    {"Binkp_Sessions", "", K::kInt16, F(binkp_sessions)},
    {"Binkp_Timeout", "", K::kInt16, F(binkp_timeout)},
    {"ZFlush_Size", "", K::kInt16, F(zflush_size)},
    {"ZPause", "", K::kInt16, F(zpause)},
    {"ZStartBlock", "", K::kInt16, F(zstart_block)},
    {"ZMaxBlock", "", K::kSpecial, NONE, 0, h_zmax_block},
    {"xPORT", "", K::kHex16, F(xport)},
    {"Min_BAUD_in", "", K::kUInt16, F(min_baud_in)},
    {"Min_BAUD_out", "", K::kUInt16, F(min_baud_out)},
    {"FREQ_MinBaud", "", K::kUInt16, F(freq_min_baud)},
    // 32-bit numbers
    {"BAUD", "", K::kUInt32, F(baud)},
    {"FREQ_Size", "", K::kUInt32, F(freq_size)},
    {"FREQ_Day_Lim", "", K::kUInt32, F(freq_day_lim)},
    {"FREQ_Week_Lim", "", K::kUInt32, F(freq_week_lim)},
    {"FREQ_Month_Lim", "", K::kUInt32, F(freq_month_lim)},
    {"Unpack_Size", "", K::kUInt32, F(unpack_size)},
    {"Scan_circle", "", K::kUInt32, F(scan_circle)},
    {"HydraOptions", "", K::kHex32, F(hydra_options)},
    // capped
    {"Call_Tries", "", K::kCapped16, F(call_tries)},
    {"FREQ_Number", "", K::kCapped16, F(freq_number)},
    {"FREQ_MaxTime", "", K::kCapped16, F(freq_max_time)},
    {"TIME_DIAL", "", K::kCapped16, F(time_dial)},
    {"ZTimeout", "", K::kCapped16, F(ztimeout)},
    // minutes
    {"CH_interval", "", K::kMinutes, F(ch_interval)},
    {"Init_Interval", "", K::kMinutes, F(init_interval)},
    {"Saver_Time", "", K::kMinutes, F(saver_time)},
    {"Term_Inactivity", "", K::kMinutes, F(term_inactivity)},
    // kilobytes
    {"Compress_Mail_Threshold", "", K::kKilobytes, F(compress_mail_threshold)},
    {"HydraRxWindow", "", K::kKilobytes, F(hydra_rx_window)},
    {"HydraTxWindow", "", K::kKilobytes, F(hydra_tx_window)},
    {"SendOnly_DiskSpace", "", K::kKilobytes, F(send_only_disk_space)},
    // texts
    {"AnswerOn", "", K::kText, F(answer_on)},
    {"Answer_Script", "", K::kText, F(answer_script)},
    {"AttemptOn", "", K::kText, F(attempt_on)},
    {"Accept_AKAs", "", K::kText, F(accept_akas)},
    {"Accept_Nodes", "", K::kText, F(accept_nodes)},
    {"bbsname", "", K::kText, F(bbsname)},
    {"Binkstyle_Pack_For", "", K::kText, F(binkstyle_pack_for)},
    {"busy", "", K::kText, F(busy)},
    {"CallBack_password", "", K::kText, F(callback_password)},
    {"Call_Script", "", K::kText, F(call_script)},
    {"Compress_Mail", "", K::kText, F(compress_mail)},
    {"Compress_Mail_For", "", K::kText, F(compress_mail_for)},
    {"dial_suffix", "", K::kText, F(dial_suffix)},
    {"dial_Terminate", "", K::kText, F(dial_terminate)},
    {"Error_Correction", "", K::kText, F(error_correction)},
    {"EventList", "", K::kText, F(event_list)},
    {"FLAGS", "", K::kText, F(flags)},
    {"FLAG_NoScan", "", K::kText, F(flag_noscan)},
    {"FLAG_Session", "", K::kText, F(flag_session)},
    {"Force_BBS", "", K::kText, F(force_bbs)},
    {"Force_NoBBS", "", K::kText, F(force_nobbs)},
    {"Freq_password", "", K::kText, F(freq_password)},
    {"FREQ_Nodes", "", K::kText, F(freq_nodes)},
    {"HalfDuplex", "", K::kText, F(half_duplex)},
    {"init1", "init", K::kText, F(init1)},
    {"init2", "", K::kText, F(init2)},
    {"init_terminal", "", K::kText, F(init_terminal)},
    {"k-password", "", K::kText, F(k_password)},
    {"Loading_External_String", "", K::kText, F(loading_external_string)},
    {"modem_ok", "", K::kText, F(modem_ok)},
    {"Modem_answer", "", K::kText, F(modem_answer)},
    {"Modem_reject_answer", "", K::kText, F(modem_reject_answer)},
    {"NO_DIAL", "", K::kText, F(no_dial)},
    {"offhook", "", K::kText, F(offhook)},
    {"onhook", "", K::kText, F(onhook)},
    {"PHONE", "", K::kText, F(phone)},
    {"Remote_Exec", "", K::kText, F(remote_exec)},
    {"Remote_Exec_Command", "", K::kText, F(remote_exec_command)},
    {"PLACE", "", K::kText, F(place)},
    {"ring", "", K::kText, F(ring)},
    {"ringing", "", K::kText, F(ringing)},
    {"Saver", "", K::kText, F(saver)},
    {"SNoop", "", K::kText, F(snoop)},
    {"Statistics", "", K::kText, F(statistics)},
    {"sysop", "", K::kText, F(sysop)},
    {"terminal", "", K::kText, F(terminal)},
    {"term_download", "", K::kText, F(term_download)},
    {"term_upload", "", K::kText, F(term_upload)},
    {"TitlePrefix", "", K::kText, F(title_prefix)},
    {"transit_files_for", "", K::kText, F(transit_files_for)},
    {"transit_files_from", "", K::kText, F(transit_files_from)},
    {"TransmitOrder", "", K::kTextUpper, F(transmit_order)},
    {"ProtocolOrder", "", K::kSpecial, NONE, 0, h_protocol_order},
    {"Swap_Order", "", K::kSpecial, NONE, 0, h_swap_order},
    {"EMSI_OH", "", K::kSpecial, NONE, 0, h_emsi_oh},
    {"EMSI_FR", "", K::kSpecial, NONE, 0, h_emsi_fr},
    // files
    {"AddressAliases", "", K::kFile, F(address_aliases)},
    {"BBS_BANNER", "BANNER", K::kFile, F(bbs_banner)},
    {"Chat_Log", "", K::kFile, F(chat_log)},
    {"Emsi_Log", "", K::kFile, F(emsi_log)},
    {"FreePoll", "", K::kFile, F(free_poll), 0, after_free_poll},
    {"freq_note", "", K::kFile, F(freq_note)},
    {"freq_policy", "", K::kFile, F(freq_policy)},
    {"FREQ_DIR", "", K::kFile, F(freq_dir), 0, after_freq_files},
    {"FREQ_NDX", "", K::kFile, F(freq_ndx), 0, after_freq_files},
    {"Log", "", K::kFile, F(log), 0, after_log},
    {"NoBBS_BANNER", "", K::kFile, F(nobbs_banner)},
    {"Security", "", K::kFile, F(security)},
    {"SUBSTLIST", "", K::kFile, F(substlist)},
    {"Term_Log", "", K::kFile, F(term_log)},
    // directories
    {"BinkOutbound", "Bink_Outbound", K::kSpecial, NONE, 0, h_bink_outbound},
    {"FILES", "Inbound", K::kDirectory, F(files)},
    {"FILES_UnSecured", "InboundUnProtected", K::kDirectory, F(files_unsecured)},
    {"File_Boxes", "FileBoxes", K::kDirectory, F(file_boxes)},
    {"Flag_Dir", "", K::kDirectory, F(flag_dir)},
    {"mail_boxes_export", "", K::kDirectory, F(mail_boxes_export)},
    {"mail_in", "", K::kDirectory, F(mail_in)},
    {"mail_out", "", K::kDirectory, F(mail_out)},
    {"NODELISTPath", "Path", K::kDirectory, F(nodelist_path)},
    {"PACKETS", "", K::kSpecial, NONE, 0, h_packets},
    {"Script_Dir", "", K::kDirectory, F(script_dir)},
    {"Sys_Path", "", K::kDirectory, F(sys_path)},
    {"term_downDir", "", K::kDirectory, F(term_down_dir)},
    {"term_upDir", "", K::kDirectory, F(term_up_dir)},
    {"Unpack_From", "", K::kDirectory, F(unpack_from)},
    // time windows
    {"ANSWER", "", K::kTimeWindows, F(answer)},
    {"BBS_TIME", "", K::kTimeWindows, F(bbs_time)},
    {"Call_Time", "", K::kTimeWindows, F(call_time)},
    {"FREQ_TIME", "", K::kTimeWindows, F(freq_time)},
    // addresses
    {"address", "", K::kSpecial, NONE, 0, h_address},
    {"AKA", "", K::kSpecial, NONE, 0, h_aka},
    // accepted with no effect
    {"Direct_From", "Direct", K::kSpecial, NONE, 0, h_direct_from},
    {"Direct_To", "", K::kSpecial, NONE, 0, h_direct_to},
    {"Output", "", K::kIgnored, NONE},
    {"Swap", "", K::kIgnored, NONE},
    // own syntax
    {"PORT", "", K::kSpecial, NONE, kNotAtRunTime, h_port},
    {"Lock_BAUD", "", K::kSpecial, NONE, 0, h_lock_baud},
    {"Carrier_Delay", "", K::kSpecial, NONE, 0, h_carrier_delay},
    {"Modem_delay", "", K::kSpecial, NONE, 0, h_modem_delay},
    {"UTC", "", K::kSpecial, NONE, 0, h_utc},
    {"Max_Rings", "", K::kSpecial, NONE, 0, h_max_rings},
    {"Total_Messages", "", K::kSpecial, NONE, 0, h_total_messages},
    {"Log_Buffer", "", K::kSpecial, NONE, 0, h_log_buffer},
    {"CIRCLE", "", K::kSpecial, NONE, 0, h_circle},
    {"TASK_Mode", "", K::kSpecial, NONE, 0, h_task_mode},
    {"CRC32_Enable", "", K::kSpecial, NONE, 0, h_crc32_enable},
    {"HydraDirect", "", K::kSpecial, NONE, 0, h_hydra_direct},
    {"ZFrameType", "", K::kSpecial, NONE, 0, h_zframe_type},
    {"Busy_Flags_Scan", "", K::kSpecial, NONE, 0, h_busy_flags_scan},
    {"Busy_Flags_Create", "", K::kSpecial, NONE, 0, h_busy_flags_create},
    {"Sort_QUEUE", "", K::kSpecial, NONE, 0, h_sort_queue},
    {"Sound", "", K::kSpecial, NONE, 0, h_sound},
    {"SoundOf", "", K::kSpecial, NONE, 0, h_sound_of},
    {"Synchronize", "", K::kSpecial, NONE, 0, h_synchronize},
    {"k-servernotify", "", K::kSpecial, NONE, 0, h_k_server_notify},
    {"connect", "", K::kSpecial, NONE, 0, h_connect},
    {"dial_prefix", "", K::kSpecial, NONE, 0, h_dial_prefix},
    {"Dial", "", K::kSpecial, NONE, 0, h_dial},
    {"Default_OH", "", K::kSpecial, NONE, 0, h_default_oh},
    {"ExternMail", "Extern_Mail", K::kSpecial, NONE, 0, h_extern_mail},
    {"HydraChatIgnore", "", K::kSpecial, NONE, 0, h_hydra_chat_ignore},
    {"UserDef_Flag", "", K::kSpecial, NONE, 0, h_userdef_flag},
    {"Broadcast", "", K::kSpecial, NONE, 0, h_broadcast},
    {"RxOverwrite", "", K::kSpecial, NONE, 0, h_rx_overwrite},
    {"RxSkipfile", "", K::kSpecial, NONE, 0, h_rx_skip},
    {"RxRefusefile", "", K::kSpecial, NONE, 0, h_rx_refuse},
    {"Highlight", "", K::kSpecial, NONE, 0, h_highlight},
    {"Key", "", K::kSpecial, NONE, 0, h_key},
    {"MailBOX", "", K::kSpecial, NONE, 0, h_mailbox},
    // prefix keywords: matched after every exact name
    {"connect_", "", K::kSpecial, NONE, kPrefixMatch, h_connect_speed},
    {"Extern", "", K::kSpecial, NONE, kPrefixMatch, h_extern},
    {"Valid", "", K::kSpecial, NONE, kPrefixMatch, h_valid},
    {"Dos_Critical_Error", "", K::kIgnored, NONE, kPrefixMatch},
};

#undef F
#undef NONE

}  // namespace

// The span refers to the static table, so it stays valid for the whole run of the program.
std::span<const KeywordRow> keyword_table() { return kRows; }

// The result points into the static table and needs no release. It is null for an unknown keyword,
// so callers must test it.
const KeywordRow* find_keyword(std::string_view keyword) {
  for (const KeywordRow& row : kRows) {
    // Prefix rows wait for the second pass, so an exact name wins wherever it stands in the table:
    // ExternMail gets its own row and not that of Extern.
    if (row.flags & kPrefixMatch) continue;
    // The test for an empty alias is needed because an empty keyword would otherwise equal the
    // alias of the first row without one.
    if (iequals(keyword, row.name) || (!row.alias.empty() && iequals(keyword, row.alias)))
      return &row;
  }
  for (const KeywordRow& row : kRows) {
    if (!(row.flags & kPrefixMatch)) continue;
    // The keyword may go on behind the name: connect_9600 finds connect_, and the handler then
    // takes the speed from the keyword.
    if (!istarts_with(keyword, row.name)) continue;
    if (iequals(row.name, "Extern")) {
      std::string_view rest = keyword.substr(row.name.size());
      if (iequals(rest, "_Mail") || iequals(rest, "Mail")) continue;
    }
    return &row;
  }
  return nullptr;
}

// Just YES and NO are taken, in either case. For other text *out is not written, so the caller
// must not use it after false.
bool parse_flag(std::string_view value, bool* out) {
  if (iequals(value, "YES")) {
    *out = true;
    return true;
  }
  if (iequals(value, "NO")) {
    *out = false;
    return true;
  }
  return false;
}

// Reads blanks, an optional sign and digits, and stops at the first other character, so " 25 (x"
// gives 25. There is no value only when no digit follows the blanks and sign, as with "-" or
// "abc".
std::optional<int64_t> read_decimal(std::string_view value) {
  size_t p = 0;
  while (p < value.size() && is_blank(value[p])) ++p;
  bool negative = false;
  if (p < value.size() && (value[p] == '-' || value[p] == '+')) {
    negative = value[p] == '-';
    ++p;
  }
  if (p >= value.size() || value[p] < '0' || value[p] > '9') return std::nullopt;
  int64_t v = 0;
  constexpr int64_t kLimit = int64_t{1} << 40;  // far beyond any 32-bit setting
  while (p < value.size() && value[p] >= '0' && value[p] <= '9') {
    // Growth stops once the value has reached the limit, which keeps it below about 1.1e13 however
    // many digits follow. Callers can therefore multiply it by 3600 within 64 bits. The digits
    // left over are still skipped.
    if (v < kLimit) v = v * 10 + (value[p] - '0');
    ++p;
  }
  return negative ? -v : v;
}

std::optional<uint64_t> read_hex(std::string_view value) {
  size_t p = 0;
  while (p < value.size() && is_blank(value[p])) ++p;
  // The 0x is optional. "0x" alone leaves no digit and gives no value, while "0" is read as the
  // number 0.
  if (p + 1 < value.size() && value[p] == '0' && (value[p + 1] == 'x' || value[p + 1] == 'X'))
    p += 2;
  uint64_t v = 0;
  int digits = 0;
  while (p < value.size()) {
    char ch = value[p];
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      break;
    }
    // Sixteen digits fill the 64 bits. Later ones are passed over, since adding them would push
    // the first ones out.
    if (digits < 16) v = v * 16 + static_cast<uint64_t>(d);
    ++digits;
    ++p;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

// Number kinds treat text without a number as accepted and keep the old value, whereas flags,
// directories and time windows give kInvalid. A caller therefore cannot take kOk as proof that the
// setting changed.
ConfigResult apply_kind(KeywordCall& call, const KeywordRow& row, std::string_view value) {
  Settings& s = call.target.settings;
  switch (row.kind) {
    case K::kFlag: {
      bool v;
      // v has no value after a failed parse, so the return has to come before the store.
      if (!parse_flag(value, &v)) return ConfigResult::kInvalid;
      field_of<bool>(s, row) = v;
      break;
    }
    case K::kFlagUnlessNo:
      // Other text than NO, even an empty value, switches the flag on, so this kind gives no
      // error.
      field_of<bool>(s, row) = !iequals(value, "NO");
      break;
    case K::kInt16:
      // The cast keeps the low 16 bits; keywords that should stop at the limit use kCapped16.
      if (auto n = read_decimal(value)) field_of<int16_t>(s, row) = static_cast<int16_t>(*n);
      break;
    case K::kUInt16:
      if (auto n = read_decimal(value)) field_of<uint16_t>(s, row) = static_cast<uint16_t>(*n);
      break;
    case K::kUInt32:
      if (auto n = read_decimal(value)) field_of<uint32_t>(s, row) = static_cast<uint32_t>(*n);
      break;
    case K::kCapped16:
      if (auto n = read_decimal(value)) field_of<int16_t>(s, row) = capped16(*n);
      break;
    case K::kHex16:
      if (auto n = read_hex(value)) field_of<uint16_t>(s, row) = static_cast<uint16_t>(*n);
      break;
    case K::kHex32:
      if (auto n = read_hex(value)) field_of<uint32_t>(s, row) = static_cast<uint32_t>(*n);
      break;
    case K::kMinutes:
      // Minutes are stored as seconds: 5 gives 300.
      if (auto n = read_decimal(value)) field_of<int32_t>(s, row) = clamp32(*n * 60);
      break;
    case K::kKilobytes:
      if (auto n = read_decimal(value)) field_of<int32_t>(s, row) = clamp32(*n * 1024);
      break;
    case K::kText:
      field_of<std::string>(s, row) = std::string(value);
      break;
    case K::kTextUpper:
      field_of<std::string>(s, row) = oem_upper(value);
      break;
    case K::kFile:
      // An empty value is stored as it is and so clears the file name; it must not be resolved
      // into a path.
      field_of<std::string>(s, row) =
          value.empty() ? std::string() : resolve_file_name(call.target.state, value);
      break;
    case K::kDirectory: {
      std::string dir = resolve_directory(call.target.state, value);
      // The directory must exist or be created before the setting changes, so a failure keeps the
      // former path.
      if (!make_dir(call, dir).ok()) return ConfigResult::kInvalid;
      field_of<std::string>(s, row) = dir;
      break;
    }
    case K::kTimeWindows: {
      TimeWindows windows;
      // Parsed into a local, so a bad value leaves the former windows untouched.
      if (!parse_time_windows(value, &windows)) return ConfigResult::kInvalid;
      field_of<TimeWindows>(s, row) = std::move(windows);
      break;
    }
    case K::kIgnored:
      return ConfigResult::kOk;
    case K::kSpecial:
      // The handler does the parsing and storing here and its result is final, so it is not called
      // a second time below.
      return row.handler != nullptr ? row.handler(call, value) : ConfigResult::kInvalid;
  }
  // Follow-up steps such as after_log need the new value in its field, so they run after the
  // switch. Kinds that failed have returned before this.
  if (row.handler != nullptr) return row.handler(call, value);
  return ConfigResult::kOk;
}

}  // namespace korvex
