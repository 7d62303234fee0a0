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
  while (i < s.size() && digits < 8 && hex_value(s[i]) >= 0) {
    v = (v << 4) | static_cast<uint32_t>(hex_value(s[i]));
    ++i;
    ++digits;
  }
  if (used != nullptr) *used = i;
  if (digits == 0) return std::nullopt;
  return v;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// The text inside the first "[...]" of s (leading blanks skipped).
std::optional<std::string_view> bracket_item(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  size_t end = s.find(']', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return s.substr(i + 1, end - i - 1);
}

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
        plain = in_brace && !in_bracket && (next == '\0' || next == '{');
        if (plain) in_brace = false;
        break;
      case '[':
        plain = !in_bracket;
        if (plain) in_bracket = true;
        break;
      case ']':
        plain = in_bracket && (next == '\0' || next == '[' || next == '}');
        if (plain) in_bracket = false;
        break;
      case '\\':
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
  std::string ident;
  if (in.with_ohfr) {
    ident += "{OHFR}{" + cut(in.online_hours, kMaxIdentText) + " " +
             cut(in.request_hours, kMaxIdentText) + "}";
  }
  std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(in.speed));
  ident += "{IDENT}{[" + cut(in.system_name, kMaxIdentText) + "][" + cut(in.city, kMaxIdentText) +
           "][" + cut(in.sysop, kMaxIdentText) + "][" + cut(in.phone, kMaxIdentText) + "][" + buf +
           "][" + cut(in.flags, kMaxIdentText) + "]}";
  tail += emsi_escape_ident(ident);
  if (in.with_trx) {
    std::snprintf(buf, sizeof buf, "{TRX#}{[%08lX]}",
                  static_cast<unsigned long>(static_cast<uint32_t>(in.trx_time)));
    tail += buf;
  }

  std::string data = "{EMSI}{";
  for (size_t k = 0; k < in.addresses.size(); ++k) {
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
  f.length = static_cast<uint16_t>(data.size());
  std::string body = "EMSI_DAT" + hex4(f.length);
  body.append(data);
  f.crc = crc16_xmodem(text_bytes(body));
  f.packet = "**" + body + hex4(f.crc);
  return f;
}

EmsiFrameResult check_emsi_dat_frame(std::string_view bytes, std::string_view* data) {
  if (bytes.size() < kEmsiDatFraming) return EmsiFrameResult::kTooShort;
  if (!istarts_with(bytes, "**EMSI_DAT")) return EmsiFrameResult::kNotEmsiDat;
  int32_t len = parse_hex4(bytes.substr(10, 4));
  if (len < 0 || static_cast<uint32_t>(len) >= kEmsiMaxDataLength) {
    return EmsiFrameResult::kBadLength;
  }
  size_t n = static_cast<size_t>(len);
  if (bytes.size() < kEmsiDatFraming + n) return EmsiFrameResult::kTruncated;
  int32_t crc = parse_hex4(bytes.substr(14 + n, 4));
  uint16_t want = crc16_xmodem(text_bytes(bytes.substr(2, 12 + n)));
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
    if (hi < 0 || lo < 0) {
      out.push_back('/');
      continue;
    }
    char v = static_cast<char>(hi * 16 + lo);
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
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string folded;
  folded.reserve(out.size());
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
      std::string_view item = trim(list.substr(0, comma));
      if (iequals(item, code)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

EmsiParseResult parse_emsi_dat(std::string_view data, EmsiPacket* out) {
  *out = EmsiPacket{};
  for (char c : data) {
    if (static_cast<unsigned char>(c) >= 0x80) return EmsiParseResult::kNonAscii;
  }
  size_t nul = data.find('\0');
  if (nul != std::string_view::npos) {
    out->had_nul = true;
    data = data.substr(0, nul);
  }
  std::string text = emsi_unescape(data);

  // Fields in braces; a doubled closing brace is a literal one (FSC-0056).
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size()) break;
    if (text[pos] != '{') return EmsiParseResult::kMissingBrace;
    std::string field;
    bool closed = false;
    for (++pos; pos < text.size(); ++pos) {
      if (text[pos] == '}') {
        if (pos + 1 < text.size() && text[pos + 1] == '}') {
          field.push_back('}');
          ++pos;
          continue;
        }
        closed = true;
        ++pos;
        break;
      }
      field.push_back(text[pos]);
    }
    if (!closed) return EmsiParseResult::kMissingBrace;
    fields.push_back(std::move(field));
  }
  if (fields.empty() || !iequals(fields[0], "EMSI")) return EmsiParseResult::kNoFingerprint;
  if (fields.size() < 9) return EmsiParseResult::kMissingFields;

  std::string_view rest, addr_field(fields[1]);
  for (std::string_view w = next_word(addr_field, &rest); !w.empty(); w = next_word(rest, &rest)) {
    out->addresses.emplace_back(w);
  }
  std::string_view pw(fields[2]);
  out->password = std::string(pw.substr(0, pw.find(' ')));
  out->link_codes = fields[3];
  out->compat_codes = fields[4];
  out->product_code = fields[5];
  out->mailer_name = fields[6];
  out->mailer_version = fields[7];
  out->mailer_serial = fields[8];

  for (size_t k = 9; k + 1 < fields.size(); k += 2) {
    const std::string& tag = fields[k];
    std::string_view value(fields[k + 1]);
    if (iequals(tag, "IDENT")) {
      if (out->has_ident) continue;
      std::string_view s = value;
      for (int item = 0; item < 6; ++item) {
        size_t i = 0;
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        std::optional<std::string_view> v = bracket_item(s);
        if (!v) {
          if (item == 0) return EmsiParseResult::kBadIdent;
          break;
        }
        out->ident[item] = std::string(*v);
        s.remove_prefix(static_cast<size_t>(v->data() - s.data()) + v->size() + 1);
      }
      out->has_ident = true;
    } else if (iequals(tag, "TRX#")) {
      if (std::optional<std::string_view> v = bracket_item(value)) {
        if (std::optional<uint32_t> t = leading_hex(*v)) out->trx_time = *t;
      }
    } else if (iequals(tag, "MOH#")) {
      if (std::optional<std::string_view> v = bracket_item(value)) {
        if (std::optional<uint32_t> t = leading_hex(*v)) out->moh_files = *t;
      }
    } else if (iequals(tag, "TRAF")) {
      size_t used = 0;
      std::optional<uint32_t> mail = leading_hex(value, &used);
      std::optional<uint32_t> files =
          mail ? leading_hex(value.substr(used)) : std::optional<uint32_t>{};
      if (mail && files) {
        out->has_traffic = true;
        out->traffic_mail = *mail;
        out->traffic_files = *files;
      }
    } else if (iequals(tag, "OHFR")) {
      out->has_ohfr = true;
      size_t blank = value.find(' ');
      out->online_hours = std::string(value.substr(0, blank));
      if (blank != std::string_view::npos)
        out->request_hours = std::string(value.substr(blank + 1));
    }
  }
  if (!out->has_ident) return EmsiParseResult::kNoIdent;
  return EmsiParseResult::kOk;
}

std::string emsi_without_password(std::string_view packet) {
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    pos = packet.find('{', pos);
    if (pos == std::string_view::npos) return std::string(packet);
    if (k < 2) {
      size_t close = packet.find('}', pos + 1);
      if (close == std::string_view::npos) return std::string(packet);
      pos = close + 1;
    }
  }
  size_t close = pos + 1;
  while (close < packet.size()) {
    if (packet[close] == '}') {
      if (close + 1 < packet.size() && packet[close + 1] == '}') {
        close += 2;
        continue;
      }
      break;
    }
    ++close;
  }
  if (close >= packet.size()) return std::string(packet);
  std::string out(packet.substr(0, pos + 1));
  out.append(packet.substr(close));
  return out;
}

}  // namespace korvex
