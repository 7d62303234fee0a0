/*
 * Compares ByteWriter, ByteReader and the span helpers with byte layouts and values written out by
 * hand. One test fixes the exact bytes the writer appends; another reads written fields back in
 * the same order, which matters because nothing in the buffer marks where a field starts. The
 * others drive the reader and the span forms past their ends and expect zero, empty or false.
 */
#include "common/binary_io.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(BinaryIoTest, WriterLaysOutLittleEndian) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.u8(0x01);
  w.le16(0x0302);
  w.le32(0x07060504);
  // As sixteen bits -2 is 0xFFFE, so FE comes before FF.
  w.i16(-2);
  // One of the four bytes is kept for the terminator, so only ABC fits.
  w.fixed_text("ABCDEF", 4);
  w.fixed_text("AB", 4, false);
  const std::vector<uint8_t> want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFE, 0xFF,
                                     'A',  'B',  'C',  0,    'A',  'B',  0,    0};
  EXPECT_EQ(out, want);
}

TEST(BinaryIoTest, ReaderRoundTripAndFixedText) {
  std::vector<uint8_t> buf;
  ByteWriter w(&buf);
  w.le32(0xDEADBEEF);
  w.i16(-12345);
  w.fixed_text("NODE", 8);
  w.bytes(std::vector<uint8_t>{'h', 'i', 0});
  ByteReader r(buf);
  EXPECT_EQ(r.le32(), 0xDEADBEEFu);
  EXPECT_EQ(r.i16(), -12345);
  EXPECT_EQ(r.fixed_text(8), "NODE");
  EXPECT_EQ(r.c_text(10), "hi");
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.failed());
}

TEST(BinaryIoTest, ReaderNeverReadsPastTheEnd) {
  const std::vector<uint8_t> buf = {1, 2, 3};
  ByteReader r(buf);
  EXPECT_EQ(r.le16(), 0x0201);
  EXPECT_EQ(r.le16(), 0);  // only one byte left
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(r.u8(), 0);  // failure is sticky
  ByteReader t(buf);
  EXPECT_EQ(t.c_text(10), "");  // no terminator
  EXPECT_TRUE(t.failed());
  const std::vector<uint8_t> longtext = {'a', 'b', 'c', 0};
  ByteReader u(longtext);
  EXPECT_EQ(u.c_text(2), "");  // longer than allowed
  EXPECT_TRUE(u.failed());
  ByteReader v(buf);
  uint8_t four[4];
  EXPECT_FALSE(v.bytes(four));
  // Three bytes are still unread, but the failed bytes() call has already set failed().
  EXPECT_FALSE(v.skip(1));
}

TEST(BinaryIoTest, SpanFormsCheckBounds) {
  std::vector<uint8_t> buf(6, 0);
  EXPECT_TRUE(put_le32(std::span<uint8_t>(buf), 2, 0x11223344));
  EXPECT_FALSE(put_le32(std::span<uint8_t>(buf), 3, 1));
  EXPECT_FALSE(put_le16(std::span<uint8_t>(buf), 99, 1));
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  EXPECT_TRUE(get_le32(std::span<const uint8_t>(buf), 2, &v32));
  EXPECT_EQ(v32, 0x11223344u);
  EXPECT_TRUE(get_le16(std::span<const uint8_t>(buf), 4, &v16));
  EXPECT_EQ(v16, 0x1122);
  EXPECT_FALSE(get_le16(std::span<const uint8_t>(buf), 5, &v16));
  // Without the comparison of offset with size, 6 - SIZE_MAX would wrap to 7 and pass for enough
  // room.
  EXPECT_FALSE(get_le32(std::span<const uint8_t>(buf), SIZE_MAX, &v32));
}

}  // namespace
}  // namespace korvex
