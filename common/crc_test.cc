#include "common/crc.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvex {
namespace {

TEST(CrcTest, CheckValuesOfTheStandardText) {
  auto data = text_bytes("123456789");
  EXPECT_EQ(crc16_xmodem(data), 0x31C3);
  EXPECT_EQ(crc16_8408(data), 0x906E);
  EXPECT_EQ(crc32(data), 0xCBF43926u);
}

TEST(CrcTest, EmptyInputKeepsThePreset) {
  EXPECT_EQ(crc16_xmodem({}), 0);
  EXPECT_EQ(crc16_8408({}), 0x0000);  // ~0xFFFF
  EXPECT_EQ(crc32({}), 0u);
}

TEST(CrcTest, StreamingInPiecesEqualsOneCall) {
  auto data = text_bytes("The quick brown fox jumps over the lazy dog");
  for (size_t cut = 0; cut <= data.size(); cut += 7) {
    SCOPED_TRACE(cut);
    uint16_t x = crc16_xmodem(data.subspan(cut), crc16_xmodem(data.first(cut)));
    EXPECT_EQ(x, crc16_xmodem(data));
    uint16_t h = crc16_8408_raw(data.subspan(cut), crc16_8408_raw(data.first(cut)));
    EXPECT_EQ(static_cast<uint16_t>(~h), crc16_8408(data));
    uint32_t c = crc32_raw(data.subspan(cut), crc32_raw(data.first(cut)));
    EXPECT_EQ(~c, crc32(data));
  }
  uint32_t c = kCrc32Init;
  for (uint8_t b : data) c = crc32_update(c, b);
  EXPECT_EQ(~c, 0x414FA339u);  // well-known CRC-32 of this sentence
}

// A receiver runs the CRC over data plus the sent CRC (low byte first) and
// compares with the magic residue (FSC-0072).
TEST(CrcTest, ReceiverResidueOverDataAndSentCrc) {
  std::vector<uint8_t> frame = {'H', 'y', 'd', 'r', 'a', 0x00, 0xFF, 0x7F};
  uint16_t c16 = crc16_8408(frame);
  std::vector<uint8_t> f16 = frame;
  f16.push_back(static_cast<uint8_t>(c16));
  f16.push_back(static_cast<uint8_t>(c16 >> 8));
  EXPECT_EQ(crc16_8408_raw(f16), kCrc16_8408Residue);
  uint32_t c32 = crc32(frame);
  std::vector<uint8_t> f32 = frame;
  for (int i = 0; i < 4; ++i) f32.push_back(static_cast<uint8_t>(c32 >> (8 * i)));
  EXPECT_EQ(crc32_raw(f32), kCrc32Residue);
  // XMODEM: data followed by the CRC high byte first gives 0.
  uint16_t x = crc16_xmodem(frame);
  std::vector<uint8_t> fx = frame;
  fx.push_back(static_cast<uint8_t>(x >> 8));
  fx.push_back(static_cast<uint8_t>(x));
  EXPECT_EQ(crc16_xmodem(fx), 0);
}

TEST(CrcTest, SingleBitChangeIsSeen) {
  std::vector<uint8_t> a(64, 0x55), b = a;
  b[31] ^= 0x08;
  EXPECT_NE(crc16_xmodem(a), crc16_xmodem(b));
  EXPECT_NE(crc16_8408(a), crc16_8408(b));
  EXPECT_NE(crc32(a), crc32(b));
}

// CRC-32 runs eight bytes at a time: every length and every starting offset
// gives what the byte-wise update gives.
TEST(CrcTest, Crc32OverBlocksEqualsByteWise) {
  std::vector<uint8_t> data(80);
  uint32_t x = 12345;
  for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; start + n <= data.size(); ++n) {
      uint32_t c = kCrc32Init;
      for (size_t i = start; i < start + n; ++i) c = crc32_update(c, data[i]);
      ASSERT_EQ(c, crc32_raw(std::span<const uint8_t>(data).subspan(start, n)))
          << start << " " << n;
    }
  }
}

}  // namespace
}  // namespace korvex
