// Janus packets on the line: DLE, '!' (CRC-16) or '#' (CRC-32), the escaped
// data, the packet type, DLE '"', the escaped CRC over data and type. The
// CRC-16 is CRC-16/XMODEM sent high byte first; the CRC-32 is the reflected
// CRC-32 register (starting at all ones, no final inversion) sent most
// significant byte first. Pure code without I/O; a decoder fed one byte at a
// time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvex::janus {

inline constexpr uint8_t kDle = 0x10;
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;
inline constexpr uint8_t kStart16 = '!';
inline constexpr uint8_t kStart32 = '#';
inline constexpr uint8_t kDataEnd = '"';

// Packet types.
enum Type : uint8_t {
  kFname = 'A',      // file name, length and time, capabilities, file number
  kFnack = 'B',      // receive position, shared capabilities, file number
  kBlk = 'C',        // position, then the block's bytes
  kRpos = 'D',       // position wanted, time stamp of the error run
  kEofAck = 'E',     // the file arrived whole
  kHalt = 'F',       // the session ends
  kHaltAck = 'G',    // answer to HALT
  kFreq = 'H',       // one request line, capabilities, file number
  kFreqNak = 'I',    // no (more) files for the request
  kFrNakAck = 'J',   // answer to FREQNAKPKT
  kChat = 'W',       // chat text
  kBadPacket = '@',  // what the reader reports for a packet with a bad CRC
};
// The name the debug log prints for a type ("UNKNOWN" for others).
const char* type_name(uint8_t type);
bool known_type(uint8_t type);

// Capability bits of FNAME, FNACK and FREQPKT.
inline constexpr uint8_t kCanCrc32 = 0x80;
inline constexpr uint8_t kCanAlways = 0x40;
// The file-number extension after the capability byte.
inline constexpr uint8_t kNumberMark = 0xCC;

// Bodies (data, type and CRC as they arrive, unescaped) of 2201 bytes and
// more are dropped.
inline constexpr size_t kMaxBody = 2200;

// The CRCs of a packet: over the data and the type byte.
uint16_t packet_crc16(std::span<const uint8_t> data, uint8_t type);
uint32_t packet_crc32(std::span<const uint8_t> data, uint8_t type);

// Appends one packet to out.
void encode_packet(uint8_t type, std::span<const uint8_t> data, bool crc32,
                   std::vector<uint8_t>& out);

enum class Status {
  kMore,     // keep feeding
  kPacket,   // a packet with a good CRC is ready
  kBadCrc,   // a packet ended with a bad CRC (or too short to hold type and CRC)
  kDropped,  // a packet grew to 2201 bytes: dropped without an error
};

class Decoder {
 public:
  Decoder() { body_.reserve(kMaxBody + 8); }
  Status feed(uint8_t c);
  void reset();

  // After kPacket: the type, the data and whether it came with CRC-32.
  uint8_t type() const { return type_; }
  std::span<const uint8_t> data() const { return {body_.data(), data_length_}; }
  bool crc32() const { return crc32_; }

 private:
  Status finish();

  enum class State { kIdle, kData, kCrc };
  State state_ = State::kIdle;
  bool dle_ = false;  // the byte before was a DLE
  bool crc32_ = false;
  std::vector<uint8_t> body_;
  size_t data_end_ = 0;     // data and type end here; the CRC follows
  size_t data_length_ = 0;  // after kPacket
  uint8_t type_ = 0;
};

// Little-endian 32-bit and 16-bit fields.
void put_long(std::vector<uint8_t>& out, int32_t v);
bool get_long(std::span<const uint8_t> data, size_t offset, int32_t* v);

}  // namespace korvex::janus
