// Table-driven CRCs; the tables are built at compile time.
#include "common/crc.h"

#include <array>

namespace korvex {
namespace {

// Entry i is what eight shifts leave of a register holding i in its top byte. For entry 1, seven
// shifts bring 0x0100 to 0x8000, and the eighth drops that bit and leaves 0x1021.
constexpr std::array<uint16_t, 256> make_xmodem_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) {
      c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    t[i] = c;
  }
  return t;
}

// Mirror image of the table above: bits leave at the low end, so entry 0x80 reaches 1 after seven
// shifts and ends as 0x8408.
constexpr std::array<uint16_t, 256> make_8408_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    }
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes,
// so eight bytes are folded in at once.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc32_slices() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = make_crc32_table();
  for (int k = 1; k < 8; ++k) {
    // Appending a zero byte is one crc32_update step with b = 0, so each table follows from the
    // one before and k must rise from 1.
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kXmodemTable = make_xmodem_table();
constexpr auto k8408Table = make_8408_table();
constexpr auto kCrc32Slices = make_crc32_slices();
constexpr const std::array<uint32_t, 256>& kCrc32Table = kCrc32Slices[0];

}  // namespace

uint16_t crc16_xmodem_update(uint16_t crc, uint8_t b) {
  // The byte meets the high end of the register, since the top bit goes first; crc 0 and byte 1
  // give 0x1021.
  return static_cast<uint16_t>((crc << 8) ^ kXmodemTable[((crc >> 8) ^ b) & 0xFF]);
}

uint16_t crc16_xmodem(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = crc16_xmodem_update(crc, b);
  return crc;
}

uint16_t crc16_8408_update(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc >> 8) ^ k8408Table[(crc ^ b) & 0xFF]);
}

uint16_t crc16_8408_raw(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = crc16_8408_update(crc, b);
  return crc;
}

uint16_t crc16_8408(std::span<const uint8_t> data) {
  // The ~ works on a promoted int, so the cast cuts the result back to sixteen bits.
  return static_cast<uint16_t>(~crc16_8408_raw(data, kCrc16_8408Init));
}

uint32_t crc32_update(uint32_t crc, uint8_t b) {
  return (crc >> 8) ^ kCrc32Table[(crc ^ b) & 0xFF];
}

uint32_t crc32_raw(std::span<const uint8_t> data, uint32_t crc) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  const auto& t = kCrc32Slices;
  while (n >= 8) {
    // Bytes are taken one by one, so the result does not depend on the
    // machine's byte order.
    uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                         uint32_t{p[3]} << 24);
    // The first byte has seven more after it in the block and so uses t[7]; the last has none and
    // uses t[0]. The old crc is 32 bits wide, so it is folded only into the first four bytes.
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = crc32_update(crc, *p++);
  return crc;
}

// Complemented once at the end: data arriving in pieces has to be chained through crc32_raw, not
// through this result.
uint32_t crc32(std::span<const uint8_t> data) { return ~crc32_raw(data, kCrc32Init); }

}  // namespace korvex
