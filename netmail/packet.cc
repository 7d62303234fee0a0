/*
 * Converts between in-memory structs and the bytes of a type 2 mail packet: a fixed header, packed
 * messages, then a two-byte zero terminator. Writing goes from new_packet_header through
 * encode_packet_header, and each encoded message then goes to append_to_packet, which needs a file
 * that already holds a header and terminator. Reading goes through read_packet, which
 * check_packet_file wraps to load a file, test its password and rename a packet that fails.
 * Encoder and decoder share one byte layout by hand, so a field changed in one must change in the
 * other.
 */
#include "netmail/packet.h"

#include <algorithm>

#include "common/binary_io.h"
#include "common/clock.h"
#include "common/log_sink.h"
#include "common/text.h"

namespace korvex {
namespace {

constexpr size_t kMessageFixedSize = 14;  // type, nodes, nets, attributes, cost
constexpr size_t kDateField = 20;

int16_t s16(std::span<const uint8_t> b, size_t offset) {
  return static_cast<int16_t>(get_le16(b.data() + offset));
}

// A NUL-terminated text starting at *pos, at most `limit` bytes before the
// NUL; false when the NUL is not there.
bool take_text(std::span<const uint8_t> b, size_t* pos, size_t limit, std::string* out,
               bool cut = false) {
  // The extra 1 leaves room for the NUL: with limit 35, a NUL at *pos + 35 is still found. With
  // cut set, the search runs to the end of the buffer and the excess text is dropped, yet *pos
  // still moves past the real NUL so the next field starts in the right place.
  const size_t end = cut ? b.size() : std::min(b.size(), *pos + limit + 1);
  for (size_t i = *pos; i < end; ++i) {
    if (b[i] == 0) {
      out->assign(reinterpret_cast<const char*>(b.data() + *pos), std::min(i - *pos, limit));
      *pos = i + 1;
      return true;
    }
  }
  // Neither *pos nor *out has been touched here.
  return false;
}

}  // namespace

PacketHeader new_packet_header(const Address& orig, const Address& dest, int64_t local_seconds,
                               std::string_view password, uint16_t baud) {
  PacketHeader ph;
  ph.orig = orig;
  ph.dest = dest;
  const CivilTime t = civil_time(local_seconds);
  ph.year = static_cast<int16_t>(t.year);
  // Months count from 0 in the header, so a t.month of 1 is stored as 0.
  ph.month = static_cast<int16_t>(t.month - 1);
  ph.day = static_cast<int16_t>(t.day);
  ph.hour = static_cast<int16_t>(t.hour);
  ph.minute = static_cast<int16_t>(t.minute);
  ph.second = static_cast<int16_t>(t.second);
  ph.baud = baud;
  ph.password = std::string(password.substr(0, 8));
  // A version of 312, say, would be split into 3 and 12.
  ph.revision_major = kProductVersion / 100;
  ph.revision_minor = kProductVersion % 100;
  return ph;
}

std::vector<uint8_t> encode_packet_header(const PacketHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(kPktHeaderBytes);
  ByteWriter w(&out);
  const bool point = h.orig.point != 0;
  w.i16(h.orig.node);
  w.i16(h.dest.node);
  w.i16(h.year);
  w.i16(h.month);
  w.i16(h.day);
  w.i16(h.hour);
  w.i16(h.minute);
  w.i16(h.second);
  w.le16(h.baud);
  w.le16(2);
  // A point sends -1 as its net and puts the real net in the auxiliary field below;
  // decode_packet_header reverses this.
  w.i16(point ? static_cast<int16_t>(-1) : h.orig.net);
  w.i16(h.dest.net);
  w.u8(h.product_low);
  w.u8(h.revision_major);
  w.fixed_text(h.password, 8, false);
  w.i16(h.orig.zone);
  w.i16(h.dest.zone);
  w.i16(point ? h.orig.net : h.aux_net);
  // The capability word goes out twice, first with its bytes swapped, so 0x0001 is preceded by
  // 0x0100. The decoder trusts the extended fields only when the two agree.
  w.le16(static_cast<uint16_t>((h.capability << 8) | (h.capability >> 8)));
  w.u8(h.product_high);
  w.u8(h.revision_minor);
  w.le16(h.capability);
  w.i16(h.orig.zone);
  w.i16(h.dest.zone);
  w.i16(h.orig.point);
  w.i16(h.dest.point);
  w.le32(0);
  return out;
}

bool decode_packet_header(std::span<const uint8_t> b, PacketHeader* out) {
  // The size test must come first, as it covers every fixed offset read below. On false, *out
  // keeps its old value.
  if (b.size() < kPktHeaderBytes || get_le16(b.data() + 18) != 2) return false;
  PacketHeader h;
  h.orig.node = s16(b, 0);
  h.dest.node = s16(b, 2);
  h.year = s16(b, 4);
  h.month = s16(b, 6);
  h.day = s16(b, 8);
  h.hour = s16(b, 10);
  h.minute = s16(b, 12);
  h.second = s16(b, 14);
  h.baud = get_le16(b.data() + 16);
  h.orig.net = s16(b, 20);
  h.dest.net = s16(b, 22);
  h.product_low = b[24];
  h.revision_major = b[25];
  // A password that fills all 8 bytes has no NUL, so the field's end stops the loop too.
  for (size_t i = 26; i < 34 && b[i] != 0; ++i) h.password.push_back(static_cast<char>(b[i]));
  h.orig.zone = s16(b, 34);
  h.dest.zone = s16(b, 36);
  h.aux_net = s16(b, 38);
  const uint16_t cw_copy = get_le16(b.data() + 40);
  h.product_high = b[42];
  h.revision_minor = b[43];
  h.capability = get_le16(b.data() + 44);
  const uint16_t swapped = static_cast<uint16_t>((cw_copy << 8) | (cw_copy >> 8));
  if ((h.capability & 1) != 0 && swapped == h.capability) {
    // Type 2+ (FSC-0039): the extended zone and point fields hold.
    if (s16(b, 46) != 0) h.orig.zone = s16(b, 46);
    // A zero here keeps the zone already read from offset 36.
    if (s16(b, 48) != 0) h.dest.zone = s16(b, 48);
    h.orig.point = s16(b, 50);
    h.dest.point = s16(b, 52);
    if (h.orig.net == -1 && h.orig.point != 0) h.orig.net = h.aux_net;
  }
  *out = std::move(h);
  return true;
}

// The result carries no packet terminator; append_to_packet supplies it.
std::string encode_packed_message(const PackedMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(kMessageFixedSize + kDateField + m.to.size() + m.from.size() + m.subject.size() +
              m.text.size() + 4);
  ByteWriter w(&out);
  w.le16(2);
  w.i16(m.orig_node);
  w.i16(m.dest_node);
  w.i16(m.orig_net);
  w.i16(m.dest_net);
  w.le16(m.attributes);
  w.i16(m.cost);
  // The date is cut or padded with spaces to 19 characters, so a 16-character date gains three.
  std::string date = m.date.substr(0, kDateField - 1);
  date.resize(kDateField - 1, ' ');
  w.fixed_text(date, kDateField);
  std::string tail;
  tail.reserve(m.to.size() + m.from.size() + m.subject.size() + m.text.size() + 4);
  // The names and the subject keep to their FTS-0001 lengths (a stored
  // header's field may lack its NUL).
  const std::pair<const std::string*, size_t> parts[] = {
      {&m.to, 35}, {&m.from, 35}, {&m.subject, 71}, {&m.text, std::string::npos}};
  // npos copies the whole message text. None of the four strings may hold a NUL, since take_text
  // would end the field there and misread the rest.
  for (const auto& [t, limit] : parts) {
    tail.append(*t, 0, limit);
    tail.push_back('\0');
  }
  std::string result(reinterpret_cast<const char*>(out.data()), out.size());
  result += tail;
  return result;
}

Status append_to_packet(std::string_view path, std::string_view packed) {
  File f;
  Status st = f.open(path, File::Mode::kReadWrite);
  if (!st.ok()) return st;
  const int64_t size = f.size();
  // The smallest packet is a header plus its terminator.
  if (size < static_cast<int64_t>(kPktHeaderBytes) + 2) {
    (void)f.close();
    st.code = StatusCode::kInvalid;
    st.message = std::string(path) + ": not a packet (" + std::to_string(size) + " bytes)";
    return st;
  }
  // The new message overwrites the old terminator and brings its own. For a 60-byte packet and a
  // 100-byte message, 102 bytes go in at offset 58, giving 160.
  std::string data(packed);
  data.append(2, '\0');
  st = f.write_at(size - 2, data.data(), static_cast<int64_t>(data.size()));
  if (!st.ok()) {
    // Leave the packet as it was: what follows its terminator is cut off.
    (void)f.write_at(size - 2, "\0\0", 2);
    (void)f.truncate(size);
    (void)f.close();
    // The caller gets the write's error, whatever the clean-up calls returned.
    return st;
  }
  return f.close();
}

// On failure, messages decoded before the bad one stay in out->messages, so callers must look at
// the result first.
PacketRead read_packet(std::span<const uint8_t> b, PacketContents* out, std::string* why,
                       bool cut_long_fields) {
  auto fail = [&](PacketRead r, size_t at, const char* what) {
    if (why != nullptr) *why = std::string(what) + " at offset " + std::to_string(at);
    return r;
  };
  out->messages.clear();
  if (b.size() < kPktHeaderBytes) return fail(PacketRead::kShortHeader, 0, "short header");
  if (!decode_packet_header(b, &out->header)) {
    return fail(PacketRead::kBadType, 18, "not a type 2 packet");
  }
  size_t pos = kPktHeaderBytes;
  while (true) {
    // pos never passes b.size(), so this unsigned subtraction cannot wrap.
    if (b.size() - pos < 2) return fail(PacketRead::kNoTerminator, pos, "no packet terminator");
    const uint16_t type = get_le16(b.data() + pos);
    if (type == 0) break;
    if (type != 2) return fail(PacketRead::kBadMessageType, pos, "message type not 2");
    const size_t start = pos;
    // Covers the 34 bytes that the fixed reads below take without further checks.
    if (b.size() - pos < kMessageFixedSize + kDateField) {
      return fail(PacketRead::kTruncatedMessage, start, "message cut short");
    }
    PackedMessage m;
    m.orig_node = s16(b, pos + 2);
    m.dest_node = s16(b, pos + 4);
    m.orig_net = s16(b, pos + 6);
    m.dest_net = s16(b, pos + 8);
    m.attributes = get_le16(b.data() + pos + 10);
    m.cost = s16(b, pos + 12);
    pos += kMessageFixedSize;
    // The date may end early at a NUL, but pos still advances by the full 20 bytes.
    for (size_t i = 0; i < kDateField && b[pos + i] != 0; ++i) {
      m.date.push_back(static_cast<char>(b[pos + i]));
    }
    pos += kDateField;
    if (!take_text(b, &pos, 35, &m.to, cut_long_fields) ||
        !take_text(b, &pos, 35, &m.from, cut_long_fields) ||
        !take_text(b, &pos, 71, &m.subject, cut_long_fields) ||
        !take_text(b, &pos, b.size(), &m.text)) {
      return fail(PacketRead::kTruncatedMessage, start,
                  "message cut short or a field unterminated");
    }
    out->messages.push_back(std::move(m));
  }
  return PacketRead::kOk;
}

namespace {

// A free name beside the packet for setting it aside.
std::string aside_name(std::string_view path) {
  std::string base(path);
  const size_t slash = base.rfind('/');
  const size_t dot = base.rfind('.');
  // A dot before the last slash belongs to a directory name and is kept.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  std::string candidate = base + ".BAD";
  for (char c = '0'; c <= '9' && file_exists(candidate); ++c) candidate = base + ".BA" + c;
  return file_exists(candidate) ? std::string() : candidate;
}

}  // namespace

PacketRead check_packet_file(std::string_view path, std::string_view expected_password,
                             PacketContents* out) {
  out->messages.clear();
  std::string bytes;
  std::string why;
  PacketRead r = PacketRead::kOk;
  Status st = read_file(path, &bytes);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
    // An unreadable file is only logged, not renamed.
    return PacketRead::kUnreadable;
  }
  r = read_packet({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, out, &why);
  // An empty expected password turns the check off.
  if (r == PacketRead::kOk && !expected_password.empty() &&
      !iequals(out->header.password, expected_password)) {
    r = PacketRead::kWrongPassword;
    why = "wrong packet password";
  }
  if (r == PacketRead::kOk) return r;
  const std::string aside = aside_name(path);
  if (!aside.empty() && move_file(path, aside).ok()) {
    // The path is a string_view and need not end in a NUL, hence the explicit length.
    log_line(kDefaultLogColour, "Packet %.*s: %s, set aside as %s", static_cast<int>(path.size()),
             path.data(), why.c_str(), path_file(aside).c_str());
  } else {
    log_line(kDefaultLogColour, "Packet %.*s: %s, left in place", static_cast<int>(path.size()),
             path.data(), why.c_str());
  }
  return r;
}

}  // namespace korvex
