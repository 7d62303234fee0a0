// Hydra packets on the line (FSC-0072): the link options, the four packet
// formats (binary, hexadecimal, 7-bit, uuencoded), CRC-16 and CRC-32, the
// escaping of the byte stream, and a decoder fed one byte at a time.
// Pure code without I/O; one encoder/decoder per direction of a link.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::hydra {

inline constexpr uint32_t kRevision = 0x2b1aab00;
inline constexpr uint8_t kDle = 0x18;

// Packet types.
enum Type : uint8_t {
  kStart = 'A',
  kInit = 'B',
  kInitAck = 'C',
  kFinfo = 'D',
  kFinfoAck = 'E',
  kData = 'F',
  kDataAck = 'G',
  kRpos = 'H',
  kEof = 'I',
  kEofAck = 'J',
  kEnd = 'K',
  kIdle = 'L',
  kDevData = 'M',
  kDevDack = 'N',
};
bool known_type(uint8_t type);
const char* type_name(uint8_t type);

// Packet formats (the letter after the leading DLE).
enum Format : uint8_t {
  kBinary = 'b',
  kHex = 'c',
  kAscii = 'd',
  kUuencoded = 'e',
};
inline constexpr uint8_t kPacketEnd = 'a';
inline constexpr uint8_t kPacketEndEcho = 'p';

// Link options.
inline constexpr uint32_t kXon = 0x1;
inline constexpr uint32_t kTln = 0x2;
inline constexpr uint32_t kCtl = 0x4;
inline constexpr uint32_t kHic = 0x8;
inline constexpr uint32_t kHi8 = 0x10;
inline constexpr uint32_t kBrk = 0x20;
inline constexpr uint32_t kAsc = 0x40;
inline constexpr uint32_t kUue = 0x80;
inline constexpr uint32_t kC32 = 0x100;
inline constexpr uint32_t kDev = 0x200;
inline constexpr uint32_t kFpt = 0x400;
inline constexpr uint32_t kNfi = 0x1000;
inline constexpr uint32_t kEpo = 0x2000;
inline constexpr uint32_t kEpi = 0x4000;
// Names separated by commas ("XON,TLN,C32"); unknown bits are left out.
std::string options_to_text(uint32_t options);
// Parses such a list; unknown names are ignored.
uint32_t options_from_text(std::string_view text);

// The format a packet of `type` goes out in under `options`.
Format format_for(uint8_t type, uint32_t options);

// Encodes one packet (payload, type, CRC) for the line, appending to out:
// DLE, format, the encoded and escaped bytes, DLE, end letter, CR LF where
// the packet has them. `options` are the agreed transmit options.
void encode_packet(uint8_t type, std::span<const uint8_t> payload, uint32_t options,
                   std::vector<uint8_t>& out, uint8_t end_letter = kPacketEnd);

enum class Status {
  kMore,      // keep feeding
  kPacket,    // a packet with a good CRC is ready
  kBadCrc,    // a packet ended with a bad CRC
  kMalformed, // a packet ended that could not be decoded (bad format, length)
  kOverflow,  // a packet grew beyond the receive buffer: dropped
  kCancel,    // five DLE in a row
};

class Decoder {
 public:
  explicit Decoder(size_t capacity = 6199) : capacity_(capacity) { buf_.reserve(capacity); }

  // The receive options: which unescaped bytes to drop, bit 7 stripping,
  // and CRC-32 for non-hexadecimal packets.
  void set_options(uint32_t options) { options_ = options; }
  uint32_t options() const { return options_; }
  Status feed(uint8_t c);
  void reset();

  // After kPacket: the type, the payload and the end letter.
  uint8_t type() const { return type_; }
  std::span<const uint8_t> payload() const { return {buf_.data(), length_}; }
  uint8_t end_letter() const { return end_letter_; }
  Format format() const { return static_cast<Format>(format_); }

 private:
  Status finish(uint8_t end_letter);

  size_t capacity_;
  uint32_t options_ = 0;
  std::vector<uint8_t> buf_;
  bool in_packet_ = false;
  int dle_run_ = 0;
  uint8_t format_ = 0;
  uint8_t type_ = 0;
  size_t length_ = 0;
  uint8_t end_letter_ = 0;
};

// Little-endian 32-bit fields of binary packet data.
void put_long(std::vector<uint8_t>& out, int32_t v);
bool get_long(std::span<const uint8_t> data, size_t offset, int32_t* v);

}  // namespace korvex::hydra
