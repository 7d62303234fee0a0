/*
 * Turns typed payloads into framed, checksummed byte sequences and recovers them from a stream fed
 * one byte at a time. The sender appends the type and a CRC to the payload, encodes the result in
 * one of four formats and puts it between a DLE header and a DLE end letter. The receiver collects
 * the bytes between those markers, then undoes the format and checks the CRC. Both sides need
 * matching options, because these select the escaping, the high-bit stripping and the CRC width.
 */
#include "protocols/hydra_packet.h"

#include "common/crc.h"

namespace korvex::hydra {

namespace {

constexpr uint8_t kXonByte = 0x11;
constexpr uint8_t kXoffByte = 0x13;

struct OptionName {
  uint32_t bit;
  const char* name;
};
constexpr OptionName kOptionNames[] = {
    {kXon, "XON"}, {kTln, "TLN"}, {kCtl, "CTL"}, {kHic, "HIC"}, {kHi8, "HI8"},
    {kBrk, "BRK"}, {kAsc, "ASC"}, {kUue, "UUE"}, {kC32, "C32"}, {kDev, "DEV"},
    {kFpt, "FPT"}, {kNfi, "NFI"}, {kEpo, "EPO"}, {kEpi, "EPI"},
};

// The byte-stream escaping of binary, 7-bit and uuencoded packets.
class Escaper {
 public:
  Escaper(uint32_t options, std::vector<uint8_t>& out) : options_(options), out_(out) {}
  void put(uint8_t c) {
    uint8_t n = c;
    // Only the test ignores the high bit; the byte sent keeps it. With kHic and kXon, 0x91 is
    // matched as 0x11 and goes out as DLE, 0xD1.
    if (options_ & kHic) n &= 0x7F;
    if (n == kDle || ((options_ & kXon) && (n == kXonByte || n == kXoffByte)) ||
        ((options_ & kTln) && n == '\r' && last_ == '@') ||
        ((options_ & kCtl) && (n < 0x20 || n == 0x7F))) {
      out_.push_back(kDle);
      c ^= 0x40;
    }
    out_.push_back(c);
    last_ = n;
  }

 private:
  uint32_t options_;
  std::vector<uint8_t>& out_;
  // Holds the previous byte before escaping, so the kTln rule sees an '@' followed by '\r' as the
  // payload had them.
  uint8_t last_ = 0;
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Maps 0..63 to '!' through '`', all printable, which is why the uuencoded branch can write to the
// output without the Escaper.
uint8_t uu_encode(uint8_t c) { return static_cast<uint8_t>((c & 0x3F) + '!'); }
uint8_t uu_decode(uint8_t c) { return static_cast<uint8_t>((c - '!') & 0x3F); }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool known_type(uint8_t type) { return type >= kStart && type <= kDevDack; }

const char* type_name(uint8_t type) {
  // Indexed by distance from kStart, so the order must match the numeric order of the packet
  // types.
  static const char* const kNames[] = {"START", "INIT",  "INITACK", "FINFO", "FINFOACK",
                                       "DATA",  "DATAACK", "RPOS",  "EOF",   "EOFACK",
                                       "END",   "IDLE",  "DEVDATA", "DEVDACK"};
  return known_type(type) ? kNames[type - kStart] : "UNKNOWN";
}

std::string options_to_text(uint32_t options) {
  std::string text;
  for (const OptionName& o : kOptionNames) {
    if (options & o.bit) {
      if (!text.empty()) text += ',';
      text += o.name;
    }
  }
  return text;
}

// Words must match exactly, including case and spaces; unknown or empty ones are skipped, so
// "XON,,FOO" yields just kXon.
uint32_t options_from_text(std::string_view text) {
  uint32_t options = 0;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view word = text.substr(0, comma);
    for (const OptionName& o : kOptionNames) {
      if (word == o.name) options |= o.bit;
    }
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return options;
}

// The listed types use hex whatever the options are. A hex body holds only bytes 0x20 to 0x7E, so
// the receiver's stripping and filtering leave it intact.
Format format_for(uint8_t type, uint32_t options) {
  switch (type) {
    case kStart:
    case kInit:
    case kInitAck:
    case kEnd:
    case kIdle:
      return kHex;
    default:
      break;
  }
  if (!(options & kHi8)) return kBinary;
  if ((options & kCtl) && (options & kUue)) return kUuencoded;
  if (options & kAsc) return kAscii;
  return kHex;
}

// Appends to out without clearing it. The CRC covers the payload and the type byte, and is stored
// low byte first.
void encode_packet(uint8_t type, std::span<const uint8_t> payload, uint32_t options,
                   std::vector<uint8_t>& out, uint8_t end_letter) {
  Format format = format_for(type, options);
  std::vector<uint8_t> raw(payload.begin(), payload.end());
  raw.push_back(type);
  // Hex packets carry the 16-bit CRC even under kC32. Decoder::finish makes the same choice, so
  // the two conditions must change together.
  if (format != kHex && (options & kC32)) {
    uint32_t crc = crc32(raw);
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = crc16_8408(raw);
    raw.push_back(static_cast<uint8_t>(crc));
    raw.push_back(static_cast<uint8_t>(crc >> 8));
  }

  out.push_back(kDle);
  out.push_back(format);
  Escaper esc(options, out);
  switch (format) {
    case kHex:
      for (uint8_t c : raw) {
        if (c & 0x80 || c < 0x20 || c == 0x7F) {
          out.push_back('\\');
          out.push_back(static_cast<uint8_t>(kHexDigits[c >> 4]));
          out.push_back(static_cast<uint8_t>(kHexDigits[c & 0x0F]));
        } else if (c == '\\') {
          out.push_back('\\');
          out.push_back('\\');
        } else {
          out.push_back(c);
        }
      }
      break;
    case kBinary:
      for (uint8_t c : raw) esc.put(c);
      break;
    // Repacks 8-bit bytes into 7-bit characters, low bits first, with n counting the bits carried
    // over. Each byte adds one carried bit, so after seven bytes a full eighth character is due. A
    // first byte of 0xFF emits 0x7F and carries a single 1 bit.
    case kAscii: {
      uint32_t bits = 0;
      int n = 0;
      for (uint8_t c : raw) {
        bits |= static_cast<uint32_t>(c) << n;
        esc.put(static_cast<uint8_t>(bits & 0x7F));
        bits >>= 7;
        if (++n >= 7) {
          esc.put(static_cast<uint8_t>(bits & 0x7F));
          n = 0;
          bits = 0;
        }
      }
      if (n > 0) esc.put(static_cast<uint8_t>(bits & 0x7F));
      break;
    }
    case kUuencoded: {
      size_t i = 0;
      for (; i + 3 <= raw.size(); i += 3) {
        out.push_back(uu_encode(raw[i] >> 2));
        out.push_back(uu_encode(((raw[i] << 4) & 0x30) | ((raw[i + 1] >> 4) & 0x0F)));
        out.push_back(uu_encode(((raw[i + 1] << 2) & 0x3C) | ((raw[i + 2] >> 6) & 0x03)));
        out.push_back(uu_encode(raw[i + 2] & 0x3F));
      }
      size_t left = raw.size() - i;
      // One leftover byte becomes two characters and two become three, so the encoded length is
      // never 1 modulo 4. A lone 0xFF becomes '`' and 'Q'.
      if (left > 0) {
        uint8_t b1 = left > 1 ? raw[i + 1] : 0;
        out.push_back(uu_encode(raw[i] >> 2));
        out.push_back(uu_encode(((raw[i] << 4) & 0x30) | ((b1 >> 4) & 0x0F)));
        if (left == 2) out.push_back(uu_encode((b1 << 2) & 0x3C));
      }
      break;
    }
  }
  out.push_back(kDle);
  out.push_back(end_letter);
  // The decoder ignores this line ending because it is outside a packet once the end letter has
  // been handled.
  if (type != kData && format != kBinary) {
    out.push_back('\r');
    out.push_back('\n');
  }
}

void Decoder::reset() {
  in_packet_ = false;
  dle_run_ = 0;
  buf_.clear();
}

Status Decoder::feed(uint8_t c) {
  if (options_ & kHi8) c &= 0x7F;
  uint8_t n = c;
  if (options_ & kHic) n &= 0x7F;
  // Bytes the sender escapes are line noise when they come unescaped.
  if (n != kDle && (((options_ & kXon) && (n == kXonByte || n == kXoffByte)) ||
                    ((options_ & kCtl) && (n < 0x20 || n == 0x7F)))) {
    return Status::kMore;
  }
  if (dle_run_ > 0 || c == kDle) {
    if (c == kDle) {
      // Five DLEs in a row cancel. After a shorter run, the next byte is read as if one DLE
      // preceded it. Bytes filtered out above leave the run untouched.
      if (++dle_run_ >= 5) {
        reset();
        return Status::kCancel;
      }
      return Status::kMore;
    }
    dle_run_ = 0;
    switch (c) {
      case kPacketEnd:
      case kPacketEndEcho:
        if (!in_packet_) return Status::kMore;
        return finish(c);
      case kBinary:
      case kHex:
      case kAscii:
      case kUuencoded:
        // A header inside an unfinished packet discards what was collected and starts over.
        format_ = c;
        buf_.clear();
        in_packet_ = true;
        return Status::kMore;
      default:
        // Reverses the sender's XOR, for example 0x51 back to 0x11.
        c ^= 0x40;
        break;
    }
  }
  if (!in_packet_) return Status::kMore;
  // The limit applies to bytes still in their packet format, type and CRC included, so hex can use
  // up to three per payload byte. After an overflow, input is ignored until the next header.
  if (buf_.size() >= capacity_) {
    reset();
    return Status::kOverflow;
  }
  buf_.push_back(c);
  return Status::kMore;
}

// Decodes inside buf_, which works because no format grows when decoded, so writes never pass the
// read position. Leaving the packet first means a failed one also waits for a new header. type_
// and length_ change only on success.
Status Decoder::finish(uint8_t end_letter) {
  in_packet_ = false;
  end_letter_ = end_letter;
  size_t out = 0;
  const size_t size = buf_.size();
  switch (format_) {
    case kBinary:
      out = size;
      break;
    case kHex:
      for (size_t i = 0; i < size; ++i) {
        uint8_t c = buf_[i];
        if (c == '\\') {
          if (i + 1 >= size) return Status::kMalformed;
          if (buf_[i + 1] == '\\') {
            ++i;
          } else {
            if (i + 2 >= size) return Status::kMalformed;
            int hi = hex_value(buf_[i + 1]), lo = hex_value(buf_[i + 2]);
            if (hi < 0 || lo < 0) return Status::kMalformed;
            c = static_cast<uint8_t>(hi << 4 | lo);
            i += 2;
          }
        }
        buf_[out++] = c;
      }
      break;
    // Gathers 7 bits per character and writes a byte whenever 8 are ready. Two bytes arrive as
    // three characters, 21 bits, and the 5 left over are padding to drop.
    case kAscii: {
      uint32_t bits = 0;
      int n = 0;
      for (size_t i = 0; i < size; ++i) {
        bits |= static_cast<uint32_t>(buf_[i] & 0x7F) << n;
        n += 7;
        if (n >= 8) {
          buf_[out++] = static_cast<uint8_t>(bits & 0xFF);
          bits >>= 8;
          n -= 8;
        }
      }
      break;
    }
    case kUuencoded: {
      // A single leftover character carries 6 bits, too few for a byte.
      if (size % 4 == 1) return Status::kMalformed;
      size_t i = 0;
      for (; i + 4 <= size; i += 4) {
        // All four characters are read before writing, since the first group's output lands on its
        // own input.
        uint8_t a = uu_decode(buf_[i]), b = uu_decode(buf_[i + 1]);
        uint8_t c2 = uu_decode(buf_[i + 2]), d = uu_decode(buf_[i + 3]);
        buf_[out++] = static_cast<uint8_t>(a << 2 | b >> 4);
        buf_[out++] = static_cast<uint8_t>(b << 4 | c2 >> 2);
        buf_[out++] = static_cast<uint8_t>(c2 << 6 | d);
      }
      size_t left = size - i;
      if (left >= 2) {
        uint8_t a = uu_decode(buf_[i]), b = uu_decode(buf_[i + 1]);
        buf_[out++] = static_cast<uint8_t>(a << 2 | b >> 4);
        if (left == 3) {
          uint8_t c2 = uu_decode(buf_[i + 2]);
          buf_[out++] = static_cast<uint8_t>(b << 4 | c2 >> 2);
        }
      }
      break;
    }
    default:
      return Status::kMalformed;
  }
  std::span<const uint8_t> data(buf_.data(), out);
  size_t crc_length;
  if (format_ != kHex && (options_ & kC32)) {
    crc_length = 4;
    // Requires at least a type byte plus the CRC; otherwise the length_ subtraction below would
    // wrap.
    if (out < crc_length + 1) return Status::kMalformed;
    // Running the CRC over the data and its stored CRC gives a fixed residue when intact, so the
    // stored value need not be extracted.
    if (crc32_raw(data) != kCrc32Residue) return Status::kBadCrc;
  } else {
    crc_length = 2;
    if (out < crc_length + 1) return Status::kMalformed;
    if (crc16_8408_raw(data) != kCrc16_8408Residue) return Status::kBadCrc;
  }
  // The type follows the payload, so length_ is also its index. Five decoded hex bytes mean two of
  // payload, the type at index 2 and two of CRC.
  length_ = out - crc_length - 1;
  type_ = buf_[length_];
  return Status::kPacket;
}

// Writes the low byte first, so -2 becomes FE FF FF FF.
void put_long(std::vector<uint8_t>& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Returns false and leaves *v untouched when fewer than four bytes remain at offset.
bool get_long(std::span<const uint8_t> data, size_t offset, int32_t* v) {
  if (data.size() < offset + 4) return false;
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  *v = static_cast<int32_t>(u);
  return true;
}

}  // namespace korvex::hydra
