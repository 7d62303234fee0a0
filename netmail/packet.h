// Type 2+ mail packets (FTS-0001 with the FSC-0039/FSC-0048 extension): the
// 58-byte header, packed messages, appending a message over the terminator,
// and reading a packet back message by message with its checks. Used by the
// packer and the import; functions touch only the files they name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "platform/platform.h"

namespace korvex {

inline constexpr size_t kPktHeaderBytes = 58;
inline constexpr uint8_t kProductCodeLow = 0xD7;
// Our version as packets, tear lines and PID kludges give it.
inline constexpr int kProductVersion = 2604;

struct PacketHeader {
  Address orig;
  Address dest;
  int16_t year = 0;
  int16_t month = 0;  // 0 to 11
  int16_t day = 0;
  int16_t hour = 0;
  int16_t minute = 0;
  int16_t second = 0;
  uint16_t baud = 0;
  int16_t aux_net = 0;   // our net when we are a point, else 0
  std::string password;  // at most 8 characters
  uint8_t product_low = kProductCodeLow;
  uint8_t product_high = 0;
  uint8_t revision_major = 0;
  uint8_t revision_minor = 0;
  uint16_t capability = 1;  // 1: type 2+
};

// The header of a packet we make from orig to dest now (local wall-clock
// seconds), with our product's revision.
[[nodiscard]] PacketHeader new_packet_header(const Address& orig, const Address& dest,
                                             int64_t local_seconds, std::string_view password,
                                             uint16_t baud = 0);

// The 58 header bytes. An origin point writes -1 as its net, the real net
// going into the auxiliary net field (FSC-0048).
[[nodiscard]] std::vector<uint8_t> encode_packet_header(const PacketHeader& h);
// Reads a header; false when fewer than 58 bytes are given or the packet
// type is not 2. For a type 2+ packet (valid capability word) the zones and
// points come from the extended fields; an origin net of -1 takes the
// auxiliary net.
[[nodiscard]] bool decode_packet_header(std::span<const uint8_t> bytes, PacketHeader* out);

// One message of a packet.
struct PackedMessage {
  int16_t orig_node = 0;
  int16_t dest_node = 0;
  int16_t orig_net = 0;
  int16_t dest_net = 0;
  uint16_t attributes = 0;
  int16_t cost = 0;
  std::string date;  // the 20-byte field up to its NUL
  std::string to;
  std::string from;
  std::string subject;
  std::string text;  // without its NUL
};

// The packed form: type 2, the fixed fields, the date padded with blanks to
// 19 characters and a NUL, the three names, the text and its NUL.
[[nodiscard]] std::string encode_packed_message(const PackedMessage& m);

// Appends packed messages to a packet: the two-byte terminator is
// overwritten and written again after them. Fails (file unchanged in size
// beyond what was there) when the file is shorter than a header or the
// write fails.
[[nodiscard]] Status append_to_packet(std::string_view path, std::string_view packed);

// Results of read_packet.
enum class PacketRead {
  kOk = 0,                 // header, messages and the terminator
  kShortHeader = -1,       // fewer than 58 bytes
  kBadType = -2,           // packet type is not 2
  kTruncatedMessage = -3,  // a message ends inside its fixed part or a text
  kBadMessageType = -4,    // a message that does not start with type 2
  kNoTerminator = -5,      // the file ends right after a message
  kWrongPassword = -6,     // the packet password is not the one agreed
  kUnreadable = -7,        // the file could not be read
};

struct PacketContents {
  PacketHeader header;
  std::vector<PackedMessage> messages;  // the complete messages before any fault
};

// Reads a whole packet. On a fault the messages read before it are kept,
// *why says what and where. With cut_long_fields a to name, from name or
// subject longer than its FTS-0001 field is cut to it (the rest up to its
// NUL skipped) instead of counting as a fault.
[[nodiscard]] PacketRead read_packet(std::span<const uint8_t> bytes, PacketContents* out,
                                     std::string* why, bool cut_long_fields = false);

// Reads a received packet file and checks its password (compared without
// regard to case; an empty expected password takes any). A packet that
// fails is never deleted: it is renamed to the same name with ".BAD" (or
// ".BA0" ... when taken) beside it, and the log gets what was wrong and the
// new name. *out holds the complete messages either way.
[[nodiscard]] PacketRead check_packet_file(std::string_view path,
                                           std::string_view expected_password, PacketContents* out);

}  // namespace korvex
