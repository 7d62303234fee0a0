// XModem blocks as an FTS-0001 sender puts them on the line: the block
// parser (number, complement, 128 data bytes, arithmetic checksum or
// CRC-16), the Telink/SEAlink header block and the MODEM7 file name
// exchange. Pure functions over bytes; used by the XModem receiver and its
// fuzz target. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

namespace xmodem {
inline constexpr uint8_t SOH = 0x01;  // data block
inline constexpr uint8_t EOT = 0x04;  // end of file (or of the batch)
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t SYN = 0x16;  // Telink header block
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t SUB = 0x1A;  // end of a MODEM7 name
inline constexpr size_t kDataSize = 128;
}  // namespace xmodem

// The arithmetic checksum of a block: the sum of its data bytes mod 256.
[[nodiscard]] uint8_t xmodem_checksum(std::span<const uint8_t> data);

// Reads the bytes of one block after its start byte: the block number, its
// complement, 128 data bytes, then a checksum byte or a CRC-16 (high byte
// first). A trailer byte equal to the checksum makes the block good at
// once; any other is the CRC's high byte and the next byte decides.
class XModemBlockParser {
 public:
  enum class State {
    kMore,  // feed another byte
    kGood,  // a whole good block: number() and data() hold it
    kBad,   // complement, checksum or CRC wrong
  };
  void reset();
  [[nodiscard]] State feed(uint8_t byte);
  uint8_t number() const { return number_; }
  bool used_crc() const { return crc_; }
  // The block went bad at its complement: its length is unknown.
  bool bad_complement() const { return at_ == 1; }
  // The trailer byte was not the checksum: only a CRC's low byte can follow.
  bool wants_crc_low() const { return at_ == 3 + xmodem::kDataSize; }
  std::span<const uint8_t> data() const { return data_; }

 private:
  size_t at_ = 0;  // bytes taken so far
  uint8_t number_ = 0;
  uint8_t crc_high_ = 0;
  bool crc_ = false;
  std::array<uint8_t, xmodem::kDataSize> data_{};
};

// The fields of a Telink/SEAlink header block (block 0).
struct TelinkHeader {
  int64_t length = 0;  // 0: not announced
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  std::string name;     // up to the first NUL, at most 16 characters
  std::string program;  // the sending program, at most 15 characters
};
[[nodiscard]] TelinkHeader parse_telink_header(std::span<const uint8_t> data);

// The checksum a MODEM7 receiver answers for a collected name: the 8-bit
// sum of its first 13 characters plus SUB.
[[nodiscard]] uint8_t modem7_checksum(std::string_view collected);
// A MODEM7 name as sent (eight blank-padded characters and the extension)
// as a file name: "ABC     TXT" becomes "ABC.TXT"; any other form is kept.
[[nodiscard]] std::string modem7_file_name(std::string_view collected);

// Seconds since 1970 of a DOS date and time (no zone applied); 0 when
// either is 0 or the fields are out of range.
[[nodiscard]] int64_t dos_to_unix(uint16_t date, uint16_t time);

}  // namespace korvex
