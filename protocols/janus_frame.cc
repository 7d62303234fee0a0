#include "protocols/janus_frame.h"

#include "common/crc.h"

namespace korvex::janus {

const char* type_name(uint8_t type) {
  switch (type) {
    case kFname:
      return "FNAME";
    case kFnack:
      return "FNACK";
    case kBlk:
      return "BLK";
    case kRpos:
      return "RPOS";
    case kEofAck:
      return "EOFACK";
    case kHalt:
      return "HALT";
    case kHaltAck:
      return "HALTACK";
    case kFreq:
      return "FREQPKT";
    case kFreqNak:
      return "FREQNAKPKT";
    case kFrNakAck:
      return "FRNAKACKPKT";
    case kChat:
      return "CHAT";
    case kBadPacket:
      return "BADPKT";
    default:
      return "UNKNOWN";
  }
}

bool known_type(uint8_t type) { return type >= kFname && (type <= kFrNakAck || type == kChat); }

uint16_t packet_crc16(std::span<const uint8_t> data, uint8_t type) {
  return crc16_xmodem_update(crc16_xmodem(data), type);
}

uint32_t packet_crc32(std::span<const uint8_t> data, uint8_t type) {
  return crc32_update(crc32_raw(data), type);
}

namespace {

// Appends one byte escaped; `last` is the byte put on the line before it.
void put_escaped(uint8_t c, uint8_t& last, std::vector<uint8_t>& out) {
  bool escape = c == kDle || c == kXon || c == kXoff || c == (kXon | 0x80) || c == (kXoff | 0x80) ||
                ((c & 0x7F) == '\r' && (last & 0x7F) == '@');
  if (escape) {
    out.push_back(kDle);
    c ^= 0x40;
  }
  out.push_back(c);
  last = c;
}

}  // namespace

void encode_packet(uint8_t type, std::span<const uint8_t> data, bool crc32,
                   std::vector<uint8_t>& out) {
  out.reserve(out.size() + data.size() + data.size() / 16 + 16);
  out.push_back(kDle);
  out.push_back(crc32 ? kStart32 : kStart16);
  uint8_t last = crc32 ? kStart32 : kStart16;
  for (uint8_t c : data) put_escaped(c, last, out);
  out.push_back(type);
  out.push_back(kDle);
  out.push_back(kDataEnd);
  last = kDataEnd;
  if (crc32) {
    uint32_t crc = packet_crc32(data, type);
    for (int shift = 24; shift >= 0; shift -= 8) {
      put_escaped(static_cast<uint8_t>(crc >> shift), last, out);
    }
  } else {
    uint16_t crc = packet_crc16(data, type);
    put_escaped(static_cast<uint8_t>(crc >> 8), last, out);
    put_escaped(static_cast<uint8_t>(crc), last, out);
  }
}

void Decoder::reset() {
  state_ = State::kIdle;
  dle_ = false;
  body_.clear();
  data_end_ = 0;
}

Status Decoder::feed(uint8_t c) {
  if (dle_) {
    dle_ = false;
    if (c == kStart16 || c == kStart32) {
      // A new packet, also in the middle of another one (which is dropped).
      state_ = State::kData;
      crc32_ = c == kStart32;
      body_.clear();
      return Status::kMore;
    }
    if (state_ == State::kIdle) return Status::kMore;
    if (c == kDataEnd && state_ == State::kData) {
      state_ = State::kCrc;
      data_end_ = body_.size();
      return Status::kMore;
    }
    c ^= 0x40;
  } else if (c == kDle) {
    dle_ = true;
    return Status::kMore;
  } else if (state_ == State::kIdle) {
    return Status::kMore;
  }
  body_.push_back(c);
  if (state_ == State::kCrc) {
    if (body_.size() - data_end_ == (crc32_ ? 4u : 2u)) return finish();
    return Status::kMore;
  }
  if (body_.size() > kMaxBody) {
    reset();
    return Status::kDropped;
  }
  return Status::kMore;
}

Status Decoder::finish() {
  state_ = State::kIdle;
  if (data_end_ == 0) return Status::kBadCrc;
  std::span<const uint8_t> data(body_.data(), data_end_ - 1);
  uint8_t type = body_[data_end_ - 1];
  const uint8_t* crc = body_.data() + data_end_;
  bool good;
  if (crc32_) {
    uint32_t got = static_cast<uint32_t>(crc[0]) << 24 | static_cast<uint32_t>(crc[1]) << 16 |
                   static_cast<uint32_t>(crc[2]) << 8 | crc[3];
    good = got == packet_crc32(data, type);
  } else {
    uint16_t got = static_cast<uint16_t>(crc[0] << 8 | crc[1]);
    good = got == packet_crc16(data, type);
  }
  if (!good) return Status::kBadCrc;
  type_ = type;
  data_length_ = data.size();
  return Status::kPacket;
}

void put_long(std::vector<uint8_t>& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

bool get_long(std::span<const uint8_t> data, size_t offset, int32_t* v) {
  if (data.size() < offset + 4) return false;
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = u << 8 | data[offset + static_cast<size_t>(i)];
  *v = static_cast<int32_t>(u);
  return true;
}

}  // namespace korvex::janus
