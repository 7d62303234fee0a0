// The CRCs of the FidoNet protocols, written once: CRC-16/XMODEM (ZModem,
// EMSI, packet checks), the reflected CCITT CRC-16 of Hydra (FSC-0072) and
// the CRC-32 of ZModem and Hydra. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvex {

// --- CRC-16/XMODEM: polynomial 0x1021, MSB first, init 0, no final xor.
// Check value for "123456789": 0x31C3.
[[nodiscard]] uint16_t crc16_xmodem_update(uint16_t crc, uint8_t b);
// Running CRC over data, continuing from crc (0 for a new computation).
[[nodiscard]] uint16_t crc16_xmodem(std::span<const uint8_t> data, uint16_t crc = 0);

// --- Reflected CCITT CRC-16 (polynomial 0x8408, LSB first), as Hydra uses it
// (FSC-0072): preset 0xFFFF, ones' complement sent low byte first. Running
// the receiver over data plus the sent CRC leaves kCrc16_8408Residue.
// Check value of the complemented form for "123456789": 0x906E (CRC-16/X-25).
inline constexpr uint16_t kCrc16_8408Init = 0xFFFF;
inline constexpr uint16_t kCrc16_8408Residue = 0xF0B8;
// One byte into a raw running value (no complement).
[[nodiscard]] uint16_t crc16_8408_update(uint16_t crc, uint8_t b);
// Raw running value over data, continuing from crc (no complement).
[[nodiscard]] uint16_t crc16_8408_raw(std::span<const uint8_t> data,
                                      uint16_t crc = kCrc16_8408Init);
// Complete CRC: preset 0xFFFF, then ones' complement (the value sent).
[[nodiscard]] uint16_t crc16_8408(std::span<const uint8_t> data);

// --- CRC-32 (polynomial 0xEDB88320 reflected), as ZModem and Hydra use it:
// preset 0xFFFFFFFF, ones' complement sent. Running the receiver over data
// plus the sent CRC (low byte first) leaves kCrc32Residue.
// Check value for "123456789": 0xCBF43926.
inline constexpr uint32_t kCrc32Init = 0xFFFFFFFFu;
inline constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;
// One byte into a raw running value (no complement).
[[nodiscard]] uint32_t crc32_update(uint32_t crc, uint8_t b);
// Raw running value over data, continuing from crc (no complement).
[[nodiscard]] uint32_t crc32_raw(std::span<const uint8_t> data, uint32_t crc = kCrc32Init);
// Complete CRC-32: preset, then ones' complement.
[[nodiscard]] uint32_t crc32(std::span<const uint8_t> data);

// The bytes of a text, for the functions above.
inline std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace korvex
