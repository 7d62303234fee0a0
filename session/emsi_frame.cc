/*
 * Turns mailer settings into an EMSI_DAT packet and a received packet back into fields. For
 * sending, the builder makes the data part and the framer adds the length and the CRC around it.
 * For receiving, the frame check comes first and yields a view into the caller's bytes. The parser
 * then undoes the escapes in one go and walks the result, the fixed fields by position and the
 * extra fields by tag. Builder, framer and check share one length limit, so a packet framed here
 * passes the check here. No state is kept between calls.
 */
#include "session/emsi_frame.h"

#include <cstdio>

#include "common/crc.h"
#include "common/text.h"

namespace korvex {
namespace {

// Configuration texts in the identification part are cut to this many
// characters, so that the escaped part stays within a few kilobytes.
constexpr size_t kMaxIdentText = 80;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fixed width matters, since the reading side finds these digits by offset: 0x12 becomes "0012".
// The mask keeps the text at four digits, so it fits buf.
std::string hex4(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v & 0xFFFF));
  return buf;
}

// Up to 8 leading hex digits after optional blanks; nullopt when none.
std::optional<uint32_t> leading_hex(std::string_view s, size_t* used = nullptr) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  uint32_t v = 0;
  size_t digits = 0;
  // Eight digits fill the 32 bits of v; a ninth would push the first one out at the top, so
  // reading stops there.
  while (i < s.size() && digits < 8 && hex_value(s[i]) >= 0) {
    v = (v << 4) | static_cast<uint32_t>(hex_value(s[i]));
    ++i;
    ++digits;
  }
  // Set even when no digit was found. It is the index after the last digit, so a second number can
  // be read from the remainder: "1A 2B" gives 2 and leaves " 2B".
  if (used != nullptr) *used = i;
  if (digits == 0) return std::nullopt;
  return v;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

uint16_t emsi_word_crc(std::string_view word) { return crc16_xmodem(text_bytes(word)); }

std::string emsi_control_sequence(std::string_view word) {
  std::string s = "**";
  s.append(word);
  s += hex4(emsi_word_crc(word));
  s.push_back('\r');
  return s;
}

int32_t parse_hex4(std::string_view text) {
  // Longer text is accepted and its tail ignored. The largest value is 0xFFFF, so a result cannot
  // be confused with the -1 of a failure.
  if (text.size() < 4) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

std::string emsi_escape_ident(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Whether the scan is inside a field or an item. Together with one character of lookahead this
  // decides if a brace or bracket is structure, which is copied, or text, which is escaped.
  bool in_brace = false, in_bracket = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    bool plain = true;
    switch (c) {
      case '{':
        plain = !in_brace && !in_bracket;
        if (plain) in_brace = true;
        break;
      case '}':
        // A field is taken to end just where another one opens or the text stops. In
        // "{a}b}{IDENT}" the first "}" is followed by "b" and becomes "\7d", the second stays.
        plain = in_brace && !in_bracket && (next == '\0' || next == '{');
        if (plain) in_brace = false;
        break;
      case '[':
        plain = !in_bracket;
        if (plain) in_bracket = true;
        break;
      case ']':
        // Same lookahead for items, with "}" added because the last item is followed by the end of
        // its field. In "[x]][c]" the first "]" is escaped and the second closes the item.
        plain = in_bracket && (next == '\0' || next == '[' || next == '}');
        if (plain) in_bracket = false;
        break;
      case '\\':
        // The receiver takes a backslash as the start of an escape, so a literal one has to travel
        // as "\5c".
        plain = false;
        break;
      default:
        plain = c < 0x80;
        break;
    }
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      // c is unsigned here; a signed byte such as 0xE0 would print as eight digits. Backslash, two
      // digits and the terminator fill buf exactly.
      std::snprintf(buf, sizeof buf, "\\%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string build_emsi_dat_data(const EmsiDatInputs& in) {
  char buf[64];
  // Everything after the address list first, so that the list can be cut to
  // what fits in one packet.
  std::string tail = "}{";
  tail += in.password;
  tail += "}{" + in.link_codes + "}{" + in.compat_codes + "}{" + in.product_code + "}{" +
          in.mailer_name + "}{" + in.mailer_version + "}{" + in.mailer_serial + "}";
  if (in.with_traffic) {
    std::snprintf(buf, sizeof buf, "{TRAF}{%X %X}", static_cast<unsigned>(in.traffic_mail),
                  static_cast<unsigned>(in.traffic_files));
    tail += buf;
  }
  if (in.with_moh) {
    std::snprintf(buf, sizeof buf, "{MOH#}{[%X]}", static_cast<unsigned>(in.moh_files));
    tail += buf;
  }
  // Hours and identification texts are gathered with their braces and brackets in place, because
  // the escaping needs that structure to tell it from the content. The traffic, file count and
  // time fields are made of digits and bypass it.
  std::string ident;
  if (in.with_ohfr) {
    ident += "{OHFR}{" + cut(in.online_hours, kMaxIdentText) + " " +
             cut(in.request_hours, kMaxIdentText) + "}";
  }
  // The speed goes out in decimal, unlike the counts and the time, which are hexadecimal.
  std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(in.speed));
  // Texts are cut before they are escaped, so a cut cannot split an escape. Escaping turns one
  // byte into at most three, so 80 characters grow to no more than 240.
  ident += "{IDENT}{[" + cut(in.system_name, kMaxIdentText) + "][" + cut(in.city, kMaxIdentText) +
           "][" + cut(in.sysop, kMaxIdentText) + "][" + cut(in.phone, kMaxIdentText) + "][" + buf +
           "][" + cut(in.flags, kMaxIdentText) + "]}";
  tail += emsi_escape_ident(ident);
  if (in.with_trx) {
    // The low 32 bits of the time, padded to eight digits, which is as much as leading_hex reads
    // back.
    std::snprintf(buf, sizeof buf, "{TRX#}{[%08lX]}",
                  static_cast<unsigned long>(static_cast<uint32_t>(in.trx_time)));
    tail += buf;
  }

  std::string data = "{EMSI}{";
  for (size_t k = 0; k < in.addresses.size(); ++k) {
    // The blank before an address counts too. The first address goes in whatever its size, and the
    // loop stops at the first one that does not fit, so the list sent is an unbroken start of the
    // input.
    size_t extra = in.addresses[k].size() + (k > 0 ? 1 : 0);
    // AKAs that would push the packet past its maximum are left out.
    if (k > 0 && data.size() + extra + tail.size() >= kEmsiMaxDataLength) break;
    if (k > 0) data.push_back(' ');
    data += in.addresses[k];
  }
  data += tail;
  return data;
}

EmsiDatFrame frame_emsi_dat(std::string_view data) {
  if (data.size() >= kEmsiMaxDataLength) data = data.substr(0, kEmsiMaxDataLength - 1);
  EmsiDatFrame f;
  // Taken after the cut, so that the length digits, the CRC and the packet describe the same
  // bytes. The highest length sent is 0FF9.
  f.length = static_cast<uint16_t>(data.size());
  std::string body = "EMSI_DAT" + hex4(f.length);
  body.append(data);
  // The asterisks are added afterwards because the CRC does not cover them.
  f.crc = crc16_xmodem(text_bytes(body));
  f.packet = "**" + body + hex4(f.crc);
  return f;
}

EmsiFrameResult check_emsi_dat_frame(std::string_view bytes, std::string_view* data) {
  // Comes first because the fixed offsets below rely on it: tag at 0 to 9, length digits at 10 to
  // 13, data from 14, and four CRC digits after the data.
  if (bytes.size() < kEmsiDatFraming) return EmsiFrameResult::kTooShort;
  if (!istarts_with(bytes, "**EMSI_DAT")) return EmsiFrameResult::kNotEmsiDat;
  int32_t len = parse_hex4(bytes.substr(10, 4));
  if (len < 0 || static_cast<uint32_t>(len) >= kEmsiMaxDataLength) {
    return EmsiFrameResult::kBadLength;
  }
  size_t n = static_cast<size_t>(len);
  // Extra bytes after the CRC digits are let through, which is what makes the closing CR optional.
  if (bytes.size() < kEmsiDatFraming + n) return EmsiFrameResult::kTruncated;
  int32_t crc = parse_hex4(bytes.substr(14 + n, 4));
  // From offset 2, past the asterisks: 8 bytes of tag, 4 length digits and n bytes of data. The
  // bytes count as received, so the case of the tag and of the length digits affects the CRC.
  uint16_t want = crc16_xmodem(text_bytes(bytes.substr(2, 12 + n)));
  // The sign is tested before the cast, as -1 would turn into 0xFFFF and match a packet whose real
  // CRC is FFFF.
  if (crc < 0 || static_cast<uint16_t>(crc) != want) return EmsiFrameResult::kBadCrc;
  if (data != nullptr) *data = bytes.substr(14, n);
  return EmsiFrameResult::kOk;
}

std::string emsi_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('/');
      ++i;
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    // Just the backslash is consumed; what follows is read again as ordinary text, so "x\zzy"
    // becomes "x/zzy".
    if (hi < 0 || lo < 0) {
      out.push_back('/');
      continue;
    }
    char v = static_cast<char>(hi * 16 + lo);
    // The parser splits fields after this step, so an escaped brace or bracket must not come back
    // as a real one. It gets a look-alike instead, and "\7d" cannot end a field.
    switch (v) {
      case 0:
      case 7:
        v = ' ';
        break;
      case '{':
        v = '<';
        break;
      case '}':
        v = '>';
        break;
      case '[':
        v = '(';
        break;
      case ']':
        v = ')';
        break;
      default:
        break;
    }
    out.push_back(v);
    i += 2;
  }
  // Runs on the decoded text, so an escaped "\0d" turns into a blank just like a raw CR.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string folded;
  folded.reserve(out.size());
  // A doubled "]]" is folded to one "]". Doubled "}}" is left as it is, since field_end needs to
  // see both.
  for (size_t i = 0; i < out.size(); ++i) {
    folded.push_back(out[i]);
    if (out[i] == ']' && i + 1 < out.size() && out[i + 1] == ']') ++i;
  }
  return folded;
}

bool EmsiPacket::has_code(std::string_view code) const {
  for (std::string_view list : {std::string_view(link_codes), std::string_view(compat_codes)}) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      // At the last item comma is npos and substr takes the remainder. Whole items are compared,
      // so "ZM" is not found in a list that holds "ZMO".
      std::string_view item = trim(list.substr(0, comma));
      if (iequals(item, code)) return true;
      // npos + 1 wraps to 0, so without this break nothing would be removed and the loop would not
      // end.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

// The end of a field that starts at `from` (just past its "{"): the first
// "}" that is not doubled; a doubled "}}" is a literal brace (FSC-0056). A
// field never closed runs to the end of the text.
size_t field_end(std::string_view text, size_t from, std::string* field) {
  // Characters are appended to *field, so it has to come in empty. The field "{pa}}ss}" yields
  // "pa}ss".
  size_t i = from;
  for (; i < text.size(); ++i) {
    if (text[i] != '}') {
      field->push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '}') {
      field->push_back('}');
      ++i;
      continue;
    }
    return i + 1;
  }
  return text.size();
}

// Where "{TAG}{" starts its value in text at or after `from` (any case), or
// npos.
size_t extra_field(std::string_view text, size_t from, std::string_view tag) {
  const std::string key = "{" + std::string(tag) + "}";
  for (size_t at = ifind(text.substr(from), key); at != std::string_view::npos;
       at = ifind(text.substr(from), key)) {
    // The hit is relative to from, hence the sum. A tag with no "{" after it, blanks aside, does
    // not count, and the search goes on one character past its start.
    size_t value = from + at + key.size();
    while (value < text.size() && text[value] == ' ') ++value;
    if (value < text.size() && text[value] == '{') return value + 1;
    from += at + 1;
  }
  return std::string_view::npos;
}

// The items "[...]" of a bracketed value starting at `from`. An item ends at
// a "]" that is followed by "[", "}" or the end (so a stray "]" or "}"
// inside it is kept), else at its last "]" before the next "[".
std::vector<std::string> bracket_items(std::string_view text, size_t from, size_t max_items) {
  std::vector<std::string> items;
  size_t i = from;
  while (items.size() < max_items) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '[') break;
    ++i;
    size_t close = std::string_view::npos;
    for (size_t k = i; k < text.size(); ++k) {
      if (text[k] != ']') continue;
      // Blanks after a "]" are looked past, because line breaks between items have become blanks
      // by now: "[a]  [b]" still gives two items. In "[a]b]" the first "]" is followed by a letter
      // and stays part of the item.
      char next = k + 1 < text.size() ? text[k + 1] : '\0';
      size_t n = k + 1;
      while (next == ' ' && n + 1 < text.size()) next = text[++n];
      if (next == '[' || next == '}' || next == '\0' || k + 1 == text.size()) {
        close = k;
        break;
      }
    }
    // An item without an end runs to the next "}" or to the end of the text, and is the last one
    // taken.
    if (close == std::string_view::npos) {
      items.emplace_back(text.substr(i, text.find('}', i) - i));
      break;
    }
    // Empty items are kept, so that the later ones hold their positions.
    items.emplace_back(text.substr(i, close - i));
    i = close + 1;
  }
  return items;
}

// Tags that end the fixed fields early when a peer sends fewer than eight.
constexpr std::string_view kExtraTags[] = {"IDENT", "TRX#", "MOH#", "TRAF", "OHFR"};

bool is_extra_tag(std::string_view s) {
  for (std::string_view t : kExtraTags) {
    if (iequals(trim(s), t)) return true;
  }
  return false;
}

}  // namespace

// Lenient by design: what FSC-0056 peers send varies (fields on several
// lines, missing or extra fields, lower-case codes, stray characters between
// fields, unescaped braces and brackets inside IDENT). Only a text without
// the fingerprint, or without IDENT, is refused; everything else is read as
// far as it goes.
EmsiParseResult parse_emsi_dat(std::string_view data, EmsiPacket* out) {
  *out = EmsiPacket{};
  // Done before unescaping, so a raw NUL ends the data while an escaped "\00" becomes a blank
  // later.
  size_t nul = data.find('\0');
  if (nul != std::string_view::npos) {
    out->had_nul = true;
    data = data.substr(0, nul);
  }
  // Owns the characters that text and the values cut from it point to, so it must live until the
  // end of the function.
  const std::string unescaped = emsi_unescape(data);
  const std::string_view text = unescaped;

  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (!istarts_with(text.substr(pos), "{EMSI}")) return EmsiParseResult::kNoFingerprint;
  pos += 6;

  // The eight fixed fields after the fingerprint; whatever stands between
  // two fields is passed over. A tag of an extra field ends them early.
  std::string fixed[8];
  for (int k = 0; k < 8; ++k) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    std::string field;
    size_t after = field_end(text, open + 1, &field);
    // pos is not moved here, so the search below still starts in front of the tag. With
    // "{Tiny}{IDENT}" after five earlier fields, version and serial stay empty and IDENT is found.
    if (k > 0 && is_extra_tag(field)) break;
    fixed[k] = std::move(field);
    pos = after;
  }

  std::string_view rest, addr_field(fixed[0]);
  for (std::string_view w = next_word(addr_field, &rest); !w.empty(); w = next_word(rest, &rest)) {
    out->addresses.emplace_back(w);
  }
  std::string_view pw = trim(fixed[1]);
  out->password = std::string(pw.substr(0, pw.find(' ')));
  out->link_codes = fixed[2];
  out->compat_codes = fixed[3];
  out->product_code = fixed[4];
  out->mailer_name = fixed[5];
  out->mailer_version = fixed[6];
  out->mailer_serial = fixed[7];

  // The extra fields, each found by its tag after the fixed fields.
  if (size_t at = extra_field(text, pos, "IDENT"); at != std::string_view::npos) {
    // Tag and opening brace are enough to count as present, even when no items follow. The limit
    // of 6 below matches the size of the ident array.
    out->has_ident = true;
    std::vector<std::string> items = bracket_items(text, at, 6);
    for (size_t k = 0; k < items.size(); ++k) out->ident[k] = items[k];
  }
  if (size_t at = extra_field(text, pos, "TRX#"); at != std::string_view::npos) {
    std::vector<std::string> items = bracket_items(text, at, 1);
    // A peer may leave out the brackets; the digits are then read straight from the text, and
    // leading_hex stops at the closing brace.
    std::string_view v = items.empty() ? text.substr(at) : std::string_view(items[0]);
    if (std::optional<uint32_t> t = leading_hex(v)) out->trx_time = *t;
  }
  if (size_t at = extra_field(text, pos, "MOH#"); at != std::string_view::npos) {
    std::vector<std::string> items = bracket_items(text, at, 1);
    std::string_view v = items.empty() ? text.substr(at) : std::string_view(items[0]);
    if (std::optional<uint32_t> t = leading_hex(v)) out->moh_files = *t;
  }
  if (size_t at = extra_field(text, pos, "TRAF"); at != std::string_view::npos) {
    std::string_view value = text.substr(at, text.find('}', at) - at);
    size_t used = 0;
    std::optional<uint32_t> mail = leading_hex(value, &used);
    std::optional<uint32_t> files =
        mail ? leading_hex(value.substr(used)) : std::optional<uint32_t>{};
    // Both numbers are needed. "1A2 0" gives 0x1A2 and 0; a single number leaves the traffic
    // marked as absent.
    if (mail && files) {
      out->has_traffic = true;
      out->traffic_mail = *mail;
      out->traffic_files = *files;
    }
  }
  if (size_t at = extra_field(text, pos, "OHFR"); at != std::string_view::npos) {
    std::string_view value = trim(text.substr(at, text.find('}', at) - at));
    out->has_ohfr = true;
    size_t blank = value.find(' ');
    out->online_hours = std::string(value.substr(0, blank));
    if (blank != std::string_view::npos) out->request_hours = std::string(trim(value.substr(blank + 1)));
  }
  // Tested last, so a caller that gets kNoIdent still finds the other fields filled in.
  if (!out->has_ident) return EmsiParseResult::kNoIdent;
  return EmsiParseResult::kOk;
}

std::string emsi_without_password(std::string_view packet) {
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    pos = packet.find('{', pos);
    if (pos == std::string_view::npos) return std::string(packet);
    // The first two pairs, fingerprint and addresses, are stepped over. In the third round pos
    // stays on the "{" of the password.
    if (k < 2) {
      size_t close = packet.find('}', pos + 1);
      if (close == std::string_view::npos) return std::string(packet);
      pos = close + 1;
    }
  }
  size_t close = pos + 1;
  while (close < packet.size()) {
    if (packet[close] == '}') {
      // Doubled braces are passed as in field_end, so a password sent as "pa}}ss" is removed
      // whole.
      if (close + 1 < packet.size() && packet[close + 1] == '}') {
        close += 2;
        continue;
      }
      break;
    }
    ++close;
  }
  if (close >= packet.size()) return std::string(packet);
  // Both braces stay, so the field still shows as "{}". Length and CRC digits are copied unchanged
  // and no longer match once a password was removed.
  std::string out(packet.substr(0, pos + 1));
  out.append(packet.substr(close));
  return out;
}

}  // namespace korvex
