/*
 * Encodes ZModem headers and data subpackets into a byte vector and decodes them again from a
 * received stream. On the way out, an Escaper carries the last byte written from call to call, so
 * one Escaper must see the bytes of a line in the order they are sent. On the way in,
 * HeaderDecoder looks for a header in whatever arrives, and SubpacketDecoder, restarted by start()
 * for each subpacket, collects the data behind it. Both keep their state between calls, so input
 * may be split anywhere. CRCs cover the unescaped bytes.
 */
#include "protocols/zmodem_frame.h"

#include "common/crc.h"

namespace korvex::zmodem {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Takes digits of either case, although the encoder writes lower case. The -1 is how HeaderDecoder
// notices that a hex header has broken off.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte behind ZDLE x outside a frame end.
uint8_t unescape(uint8_t x) {
  if (x == ZRUB0) return 0x7F;
  if (x == ZRUB1) return 0xFF;
  return x ^ 0x40;
}

// Relies on the four frame ends having consecutive values from ZCRCE to ZCRCW. Callers must test
// this before unescape(), which would turn a frame end into an ordinary data byte.
bool is_frame_end(uint8_t b) { return b >= ZCRCE && b <= ZCRCW; }

// Byte classes for the block paths: 1 always escaped (ZDLE, and XON/XOFF of
// either parity in the standard set), 2 escaped after '@' (CR of either
// parity, standard set only), 0 plain.
struct ByteClasses {
  std::array<uint8_t, 256> standard{};
  std::array<uint8_t, 256> zdle_only{};
};

// Must agree with Escaper::needs_escape(): put() uses that switch and put_block() these tables,
// and both have to produce the same bytes.
constexpr ByteClasses make_classes() {
  ByteClasses c;
  c.standard[ZDLE] = c.zdle_only[ZDLE] = 1;
  for (uint8_t b : {XON, XOFF}) {
    c.standard[b] = 1;
    c.standard[b | 0x80] = 1;
  }
  c.standard[0x0D] = c.standard[0x8D] = 2;
  return c;
}

constexpr ByteClasses kClasses = make_classes();

// The type goes in first, then the four data bytes, the order in which they are sent, so the
// receiver can run its check straight over what it read.
uint16_t header_crc16(const Header& h) {
  uint16_t crc = crc16_xmodem_update(0, h.type);
  return crc16_xmodem(h.data, crc);
}

uint32_t header_crc32(const Header& h) {
  uint32_t crc = crc32_update(kCrc32Init, h.type);
  // The inversion belongs to the transmitted value; crc32_raw() itself works on the uninverted
  // register, which is what the residue check in finish() needs.
  return ~crc32_raw(h.data, crc);
}

}  // namespace

uint32_t Header::position() const {
  // Low byte first: 100000 is 0x000186A0 and travels as A0 86 01 00. Widening each byte before the
  // shift keeps a high byte of 0x80 or more out of the sign bit of an int.
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
         uint32_t{data[3]} << 24;
}

Header Header::at(uint8_t type, uint32_t position) {
  Header h;
  h.type = type;
  h.data = {static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8),
            static_cast<uint8_t>(position >> 16), static_cast<uint8_t>(position >> 24)};
  return h;
}

// Flags occupy the same four bytes as a position, so position() means nothing on such a header.
// They are stored through the ZF index constants, not in argument order.
Header Header::flags(uint8_t type, uint8_t f0, uint8_t f1, uint8_t f2, uint8_t f3) {
  Header h;
  h.type = type;
  h.data[ZF0] = f0;
  h.data[ZF1] = f1;
  h.data[ZF2] = f2;
  h.data[ZF3] = f3;
  return h;
}

bool Escaper::needs_escape(uint8_t b) const {
  if (b == ZDLE) return true;
  if (set_ == EscapeSet::kZdleOnly) return false;
  switch (b) {
    case XON:
    case XOFF:
    case XON | 0x80:
    case XOFF | 0x80:
      return true;
    case 0x0D:
    case 0x8D:
      // CR matters only straight after '@', with the parity bit ignored on both. This is why every
      // write, raw ones included, has to update last_.
      return (last_ & 0x7F) == '@';
    default:
      return false;
  }
}

void Escaper::put(uint8_t b, std::vector<uint8_t>& out) {
  if (needs_escape(b)) {
    out.push_back(ZDLE);
    b ^= 0x40;
  }
  out.push_back(b);
  // Remembers the byte as it went out, after the XOR: an escaped CR leaves 0x4D here, not 0x0D.
  last_ = b;
}

// Gives the same output as put() for each byte, without a capacity check per byte. The data must
// not lie inside out, since the resize may move that buffer.
void Escaper::put_block(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const std::array<uint8_t, 256>& cls =
      set_ == EscapeSet::kZdleOnly ? kClasses.zdle_only : kClasses.standard;
  size_t start = out.size();
  // Worst case, every byte escaped, takes two bytes each; the final resize cuts the vector back to
  // what was written.
  out.resize(start + 2 * data.size());
  uint8_t* p = out.data() + start;
  uint8_t last = last_;
  for (uint8_t b : data) {
    uint8_t k = cls[b];
    // Class 1 is escaped regardless, class 2 only if the previous byte on the line was '@'. The
    // zdle_only table has no class 2, so there the test of last never decides.
    if (k != 0 && (k == 1 || (last & 0x7F) == '@')) {
      *p++ = ZDLE;
      b ^= 0x40;
    }
    *p++ = b;
    last = b;
  }
  last_ = last;
  out.resize(static_cast<size_t>(p - out.data()));
}

// For framing bytes that must reach the peer unescaped, such as the ZDLE that introduces a header
// or a frame end.
void Escaper::put_raw(uint8_t b, std::vector<uint8_t>& out) {
  out.push_back(b);
  last_ = b;
}

void encode_header(HeaderFormat format, const Header& header, Escaper& escaper,
                   std::vector<uint8_t>& out) {
  if (format == HeaderFormat::kHex) {
    auto hex = [&](uint8_t b) {
      escaper.put_raw(kHexDigits[b >> 4], out);
      escaper.put_raw(kHexDigits[b & 15], out);
    };
    escaper.put_raw(ZPAD, out);
    escaper.put_raw(ZPAD, out);
    escaper.put_raw(ZDLE, out);
    escaper.put_raw(ZHEX, out);
    // A hex header needs no escaping, as its fields are all printable digits. ZRPOS (9) at
    // position 32 gives 09 20000000, followed by four CRC digits.
    hex(header.type);
    for (uint8_t b : header.data) hex(b);
    uint16_t crc = header_crc16(header);
    hex(static_cast<uint8_t>(crc >> 8));
    hex(static_cast<uint8_t>(crc));
    escaper.put_raw('\r', out);
    escaper.put_raw('\n', out);
    // The XON restarts a peer that a stray XOFF has stopped. These three types go without it.
    if (header.type != ZACK && header.type != ZFIN && header.type != ZFIN_PAUSE) {
      escaper.put_raw(XON, out);
    }
    return;
  }
  escaper.put_raw(ZPAD, out);
  escaper.put_raw(ZDLE, out);
  escaper.put_raw(format == HeaderFormat::kBin32 ? ZBIN32 : ZBIN, out);
  escaper.put(header.type, out);
  for (uint8_t b : header.data) escaper.put(b, out);
  if (format == HeaderFormat::kBin32) {
    uint32_t crc = header_crc32(header);
    // CRC-32 goes low byte first and CRC-16 high byte first. With these orders a CRC run over
    // fields and checksum together ends in a constant, which is what the decoders compare.
    for (int i = 0; i < 4; ++i) escaper.put(static_cast<uint8_t>(crc >> (8 * i)), out);
  } else {
    uint16_t crc = header_crc16(header);
    escaper.put(static_cast<uint8_t>(crc >> 8), out);
    escaper.put(static_cast<uint8_t>(crc), out);
  }
}

void encode_subpacket(std::span<const uint8_t> data, uint8_t frame_end, bool crc32,
                      Escaper& escaper, std::vector<uint8_t>& out, bool with_chat,
                      std::span<const uint8_t> chat) {
  // Room for fully escaped data plus the frame end, an escaped CRC and the XON; chat bytes may
  // still make the vector grow.
  out.reserve(out.size() + 2 * data.size() + 32);
  escaper.put_block(data, out);
  escaper.put_raw(ZDLE, out);
  escaper.put_raw(frame_end, out);
  if (with_chat) {
    // Chat is sent raw and is not part of the CRC. It has to bring its own terminating 0, because
    // none is added here and the decoder stays in chat until it reads one.
    for (uint8_t b : chat) escaper.put_raw(b, out);
  }
  if (crc32) {
    // The frame end is included in the CRC, but the ZDLE before it is not, so a damaged frame end
    // shows up as a CRC error.
    uint32_t crc = ~crc32_update(crc32_raw(data), frame_end);
    for (int i = 0; i < 4; ++i) escaper.put(static_cast<uint8_t>(crc >> (8 * i)), out);
  } else {
    uint16_t crc = crc16_xmodem_update(crc16_xmodem(data), frame_end);
    escaper.put(static_cast<uint8_t>(crc >> 8), out);
    escaper.put(static_cast<uint8_t>(crc), out);
  }
  // This XON lies behind the CRC, where SubpacketDecoder has already finished; a HeaderDecoder
  // seeking the next header skips it.
  if (frame_end == ZCRCW) escaper.put_raw(XON, out);
}

// ---------------------------------------------------------------- headers

void HeaderDecoder::reset() {
  state_ = State::kSeek;
  count_ = 0;
  need_ = 0;
  hex_high_ = -1;
}

DecodeStatus HeaderDecoder::feed(uint8_t b) {
  // Inside a binary header a bare XON or XOFF is the line's, never the
  // sender's (an escaped one reads ZDLE 'Q' and so on).
  if (drop_flow_ && is_flow_control(b) &&
      (state_ == State::kBinary || state_ == State::kBinaryEsc)) {
    return DecodeStatus::kMore;
  }
  // ZDLE is the same byte as CAN. An escaped ZDLE is sent as ZDLE 'X', so correct data never holds
  // two in a row, and five can only be a cancel. They count in any state, even between headers.
  can_run_ = b == ZDLE ? can_run_ + 1 : 0;
  if (can_run_ >= 5) {
    can_run_ = 0;
    reset();
    return DecodeStatus::kCancelled;
  }
  switch (state_) {
    case State::kSeek:
      if (b == ZPAD) state_ = State::kPad;
      return DecodeStatus::kMore;
    case State::kPad:
      if (b == ZDLE) {
        state_ = State::kFormat;
      } else if (b != ZPAD) {
        state_ = State::kSeek;
      }
      return DecodeStatus::kMore;
    case State::kFormat:
      count_ = 0;
      hex_high_ = -1;
      if (b == ZBIN || b == ZBIN32) {
        format_ = b == ZBIN ? HeaderFormat::kBin16 : HeaderFormat::kBin32;
        // Counts decoded bytes: type, four data bytes and a CRC of two or four. A hex header
        // therefore takes 14 digits for its 7.
        need_ = b == ZBIN ? 7 : 9;
        state_ = State::kBinary;
      } else if (b == ZHEX) {
        format_ = HeaderFormat::kHex;
        need_ = 7;
        state_ = State::kHex;
      } else {
        // A ZPAD here may already open another header, so it is not thrown away.
        state_ = b == ZPAD ? State::kPad : State::kSeek;
      }
      return DecodeStatus::kMore;
    case State::kBinary:
      if (b == ZDLE) {
        state_ = State::kBinaryEsc;
        return DecodeStatus::kMore;
      }
      raw_[count_++] = b;
      return count_ == need_ ? finish() : DecodeStatus::kMore;
    case State::kBinaryEsc:
      if (b == ZDLE) return DecodeStatus::kMore;  // part of a CAN run
      // Frame ends belong to subpackets; one inside a header means that bytes were lost.
      if (is_frame_end(b)) {
        reset();
        return DecodeStatus::kBadFormat;
      }
      raw_[count_++] = unescape(b);
      state_ = State::kBinary;
      return count_ == need_ ? finish() : DecodeStatus::kMore;
    case State::kHex: {
      int v = hex_value(b);
      // The offending byte is used up. If it was the first ZPAD of a new hex header, the second
      // one still gets that header recognized.
      if (v < 0) {
        reset();
        return DecodeStatus::kBadFormat;
      }
      if (hex_high_ < 0) {
        hex_high_ = v;
        return DecodeStatus::kMore;
      }
      raw_[count_++] = static_cast<uint8_t>(hex_high_ << 4 | v);
      hex_high_ = -1;
      return count_ == need_ ? finish() : DecodeStatus::kMore;
    }
  }
  return DecodeStatus::kMore;
}

// Fills header_ before the check, so its contents count only after kDone. The CRC has to be
// computed before reset(), which clears need_.
DecodeStatus HeaderDecoder::finish() {
  header_.type = raw_[0];
  for (int i = 0; i < 4; ++i) header_.data[i] = raw_[1 + i];
  std::span<const uint8_t> all(raw_.data(), need_);
  bool good;
  if (format_ == HeaderFormat::kBin32) {
    good = crc32_raw(all) == kCrc32Residue;
  } else {
    good = crc16_xmodem(all) == 0;
  }
  reset();
  return good ? DecodeStatus::kDone : DecodeStatus::kCrcError;
}

// ---------------------------------------------------------------- subpackets

void SubpacketDecoder::start(bool crc32, bool with_chat) {
  crc32_ = crc32;
  with_chat_ = with_chat;
  state_ = State::kData;
  data_.clear();
  chat_.clear();
  crc_count_ = 0;
  frame_end_ = 0;
  data_.reserve(max_length_);
}

// Sets *used to the bytes consumed. On any status but kMore the rest of the span belongs to
// whatever follows the subpacket and must be handed on by the caller.
DecodeStatus SubpacketDecoder::feed(std::span<const uint8_t> bytes, size_t* used) {
  // In plain data only ZDLE and, when they are dropped, the flow-control
  // bytes need the byte-wise path; everything else is copied in runs.
  const std::array<uint8_t, 256>& cls = drop_flow_ ? kClasses.standard : kClasses.zdle_only;
  const uint8_t* in = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (state_ == State::kData) {
      size_t j = i;
      while (j < n && cls[in[j]] != 1) ++j;
      if (j > i) {
        size_t run = j - i;
        // The inner min keeps the subtraction from wrapping. With a limit of 1024 and 1000 bytes
        // held, a run of 30 stores 24 and ends in kOverlength, with the 25th byte counted as used.
        size_t room = max_length_ - std::min(max_length_, data_.size());
        size_t take = std::min(run, room);
        data_.insert(data_.end(), in + i, in + i + take);
        // A copied run bypasses the byte-wise feed(), so the CAN count has to be broken here.
        can_run_ = 0;
        i += take;
        if (take < run) {
          // One byte more than the limit allows.
          state_ = State::kFinished;
          *used = i + 1;
          return DecodeStatus::kOverlength;
        }
        continue;
      }
    }
    DecodeStatus status = feed(in[i++]);
    if (status != DecodeStatus::kMore) {
      *used = i;
      return status;
    }
  }
  *used = n;
  return DecodeStatus::kMore;
}

DecodeStatus SubpacketDecoder::feed(uint8_t b) {
  can_run_ = b == ZDLE ? can_run_ + 1 : 0;
  // Chat is unescaped, so CANs in it are text and do not cancel.
  if (can_run_ >= 5 && state_ != State::kChat) {
    can_run_ = 0;
    state_ = State::kFinished;
    return DecodeStatus::kCancelled;
  }
  if (drop_flow_ && is_flow_control(b) && state_ != State::kChat && state_ != State::kFinished) {
    return DecodeStatus::kMore;
  }
  switch (state_) {
    case State::kData:
      if (b == ZDLE) {
        state_ = State::kDataEsc;
        return DecodeStatus::kMore;
      }
      break;
    case State::kDataEsc:
      // Stays in the escape state so that a run of CANs can reach five.
      if (b == ZDLE) return DecodeStatus::kMore;
      if (is_frame_end(b)) {
        frame_end_ = b;
        state_ = with_chat_ ? State::kChat : State::kCrc;
        return DecodeStatus::kMore;
      }
      b = unescape(b);
      state_ = State::kData;
      break;
    case State::kChat:
      if (b == 0) {
        state_ = State::kCrc;
      } else if (chat_.size() < 256) {
        chat_.push_back(b);
      }
      return DecodeStatus::kMore;
    case State::kCrc:
      if (b == ZDLE) {
        state_ = State::kCrcEsc;
        return DecodeStatus::kMore;
      }
      crc_[crc_count_++] = b;
      return check();
    case State::kCrcEsc:
      if (b == ZDLE) return DecodeStatus::kMore;
      crc_[crc_count_++] = unescape(b);
      state_ = State::kCrc;
      return check();
    case State::kFinished:
      return DecodeStatus::kMore;
  }
  // Reached by plain and unescaped data bytes alike. Exactly max_length_ bytes are allowed; the
  // limit trips on the next one, not on a frame end.
  if (data_.size() >= max_length_) {
    state_ = State::kFinished;
    return DecodeStatus::kOverlength;
  }
  data_.push_back(b);
  return DecodeStatus::kMore;
}

// Called after each CRC byte; returns kMore until all two or four are in. It repeats the encoder's
// order, data then frame end, and runs on over the received CRC.
DecodeStatus SubpacketDecoder::check() {
  size_t need = crc32_ ? 4 : 2;
  if (crc_count_ < need) return DecodeStatus::kMore;
  state_ = State::kFinished;
  std::span<const uint8_t> sent(crc_.data(), need);
  bool good;
  if (crc32_) {
    uint32_t crc = crc32_update(crc32_raw(data_), frame_end_);
    good = crc32_raw(sent, crc) == kCrc32Residue;
  } else {
    uint16_t crc = crc16_xmodem_update(crc16_xmodem(data_), frame_end_);
    good = crc16_xmodem(sent, crc) == 0;
  }
  // An empty subpacket carries nothing to damage; its CRC is not held against it.
  if (!good && !data_.empty()) return DecodeStatus::kCrcError;
  return DecodeStatus::kDone;
}

const char* header_name(uint8_t type) {
  // Indexed by type number, so the order is fixed: ZRPOS must stay at index 9. ZFIN_PAUSE lies
  // outside the table and is tested separately.
  static const char* const kNames[] = {
      "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK",       "ZFILE",  "ZSKIP", "ZNAK",
      "ZABORT",  "ZFIN",   "ZRPOS",  "ZDATA",      "ZEOF",   "ZFERR", "ZCRC",
      "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  if (type == ZFIN_PAUSE) return "ZFIN_PAUSE";
  return "unknown";
}

}  // namespace korvex::zmodem
