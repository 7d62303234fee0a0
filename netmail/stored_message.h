// Stored netmail messages (FTS-0001 "*.MSG" files in the netmail folder): the
// 190-byte header, the attribute bits, reading a message file with its checks
// and rewriting the header in place. Used by the packer, attach and the
// import; functions touch only the files they name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace korvex {

inline constexpr size_t kMessageHeaderSize = 190;
inline constexpr uint16_t kMaxMessageNumber = 32767;

// Attribute bits (FTS-0001).
inline constexpr uint16_t kAttrPrivate = 0x0001;
inline constexpr uint16_t kAttrCrash = 0x0002;
inline constexpr uint16_t kAttrReceived = 0x0004;
inline constexpr uint16_t kAttrSent = 0x0008;
inline constexpr uint16_t kAttrFileAttached = 0x0010;
inline constexpr uint16_t kAttrInTransit = 0x0020;
inline constexpr uint16_t kAttrOrphan = 0x0040;
inline constexpr uint16_t kAttrKillSent = 0x0080;
inline constexpr uint16_t kAttrLocal = 0x0100;
inline constexpr uint16_t kAttrHold = 0x0200;
inline constexpr uint16_t kAttrFileRequest = 0x0800;
inline constexpr uint16_t kAttrReturnReceiptRequest = 0x1000;
inline constexpr uint16_t kAttrIsReturnReceipt = 0x2000;
inline constexpr uint16_t kAttrAuditRequest = 0x4000;
inline constexpr uint16_t kAttrFileUpdateRequest = 0x8000;
// The bits a packed message carries (Received, Sent, InTransit, Orphan,
// Local, Hold and FileUpdateRequest stay at home).
inline constexpr uint16_t kAttrTransmitted = 0x7C93;

struct MessageHeader {
  std::string from;     // at most 35 characters
  std::string to;       // at most 35
  std::string subject;  // at most 71
  std::string date;     // at most 19
  uint16_t times_read = 0;
  int16_t dest_node = 0;
  int16_t orig_node = 0;
  int16_t cost = 0;
  int16_t orig_net = 0;
  int16_t dest_net = 0;
  int16_t dest_zone = 0;
  int16_t orig_zone = 0;
  int16_t dest_point = 0;
  int16_t orig_point = 0;
  uint16_t reply_to = 0;
  uint16_t attributes = 0;
  uint16_t next_reply = 0;
};

// The 190 header bytes (texts cut to their fields, always NUL-terminated).
[[nodiscard]] std::vector<uint8_t> encode_message_header(const MessageHeader& h);
// Reads the header from the first 190 bytes; false when fewer are given.
// A text field without its NUL is taken up to the field's end.
[[nodiscard]] bool decode_message_header(std::span<const uint8_t> bytes, MessageHeader* out);

// A whole stored message: the header and the text up to its first NUL (or
// the end of the file when the text has none).
struct StoredMessage {
  MessageHeader header;
  std::string text;
  int64_t mtime = 0;  // file time when read
};

// Reads a message file. Fails (status and why) when the file cannot be read
// or is shorter than its header.
[[nodiscard]] Status read_stored_message(std::string_view path, StoredMessage* out);
// Writes header and text (text written as given; the caller adds a NUL when
// the format wants one).
[[nodiscard]] Status write_stored_message(std::string_view path, const MessageHeader& h,
                                          std::string_view text);
// Rewrites the 190 header bytes of an existing message, keeping its text.
[[nodiscard]] Status rewrite_message_header(std::string_view path, const MessageHeader& h);

// "<folder><number>.MSG".
[[nodiscard]] std::string message_path(std::string_view folder, int number);
// The number of a name "<digits>.<ext>" (any case), or -1.
[[nodiscard]] int message_number_of(std::string_view name, std::string_view ext);

}  // namespace korvex
