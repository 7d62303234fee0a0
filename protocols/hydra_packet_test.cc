// Hydra packets: every format and CRC round-trips every byte value, the
// escaping follows the options, and damaged or hostile input is refused.
#include "protocols/hydra_packet.h"

#include <gtest/gtest.h>

#include <numeric>

namespace korvex::hydra {
namespace {

// The ten bytes after the 256 values add neighbours the plain run lacks, such as a doubled DLE,
// '@' followed by CR and a doubled backslash.
std::vector<uint8_t> all_bytes() {
  std::vector<uint8_t> v(256);
  std::iota(v.begin(), v.end(), 0);
  v.insert(v.end(), {0x18, 0x18, '@', '\r', '\\', '\\', 0x11, 0x13, 0x91, 0x93});
  return v;
}

// Feeds a whole stream; the statuses other than kMore in order.
std::vector<Status> feed_all(Decoder& d, const std::vector<uint8_t>& line) {
  std::vector<Status> out;
  for (uint8_t c : line) {
    Status st = d.feed(c);
    if (st != Status::kMore) out.push_back(st);
  }
  return out;
}

// Each row states the format its type and options must lead to, and both format_for and the letter
// in the encoded packet are held to it. INIT goes out in hex even though HI8 is not set.
TEST(HydraPacketTest, EveryFormatAndCrcRoundTripsEveryByte) {
  struct Case {
    const char* what;
    uint32_t options;
    uint8_t type;
    Format format;
  };
  const Case cases[] = {
      {"binary crc16", 0, kData, kBinary},
      {"binary crc32", kC32, kData, kBinary},
      {"binary escaped", kXon | kTln | kCtl | kHic, kFinfo, kBinary},
      {"hex for INIT", kC32, kInit, kHex},
      {"hex for 7-bit line", kHi8 | kC32, kData, kHex},
      {"7-bit", kHi8 | kAsc | kC32, kData, kAscii},
      {"7-bit with ctl", kHi8 | kAsc | kCtl | kXon, kRpos, kAscii},
      {"uuencoded", kHi8 | kCtl | kUue | kAsc, kData, kUuencoded},
      {"uuencoded crc32", kHi8 | kCtl | kUue | kC32, kDataAck, kUuencoded},
  };
  std::vector<uint8_t> payload = all_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.format, format_for(c.type, c.options));
    // The type byte and the CRC are encoded along with the payload, so short lengths shift where
    // the last uuencoded group of three ends: with a two-byte CRC, lengths 0 to 3 give 3, 4, 5 and
    // 6 bytes, that is remainders 0, 1, 2 and 0.
    for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, payload.size()}) {
      std::vector<uint8_t> data(payload.begin(), payload.begin() + len);
      std::vector<uint8_t> line;
      encode_packet(c.type, data, c.options, line);
      EXPECT_EQ(kDle, line[0]);
      EXPECT_EQ(c.format, line[1]);
      if (c.format != kBinary) {
        // Only the framing DLEs remain on a 7-bit line.
        for (size_t i = 2; i < line.size(); ++i) EXPECT_EQ(0, line[i] & 0x80) << i;
      }
      Decoder d;
      d.set_options(c.options);
      // Line noise before the packet is passed over.
      std::vector<uint8_t> stream = {'x', 0x00, 'b', 0xFF};
      // The noise has a 'b' without a DLE before it, so a format letter alone must not open a
      // packet. The expected list holds exactly one status, so a false report from the noise would
      // fail too.
      stream.insert(stream.end(), line.begin(), line.end());
      ASSERT_EQ(std::vector<Status>{Status::kPacket}, feed_all(d, stream)) << len;
      EXPECT_EQ(c.type, d.type());
      EXPECT_EQ(data, std::vector<uint8_t>(d.payload().begin(), d.payload().end()));
    }
  }
}

TEST(HydraPacketTest, EscapingFollowsTheOptions) {
  struct Case {
    uint32_t options;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> must_not_appear;  // raw on the line inside the packet
  };
  const Case cases[] = {
      {0, {0x18, 0x41}, {}},
      {kXon, {0x11, 0x13, 0x91}, {0x11, 0x13}},
      {kCtl, {0x00, 0x0D, 0x1F, 0x7F}, {0x00, 0x0D, 0x1F, 0x7F}},
      {kCtl | kHic, {0x80, 0x8D, 0xFF}, {0x80, 0x8D, 0xFF}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> line;
    encode_packet(kData, c.payload, c.options, line);
    // Between the leading "DLE b" and the trailing "DLE a" every DLE is an
    // escape and no raw byte of the forbidden set shows.
    for (size_t i = 2; i + 2 < line.size(); ++i) {
      // An escape is passed over as a pair, since the byte after the DLE is the changed one. What
      // remains also includes the type and the CRC, so a CRC byte that falls in the forbidden set
      // has to be escaped as well.
      if (line[i] == kDle) {
        ++i;
        continue;
      }
      for (uint8_t bad : c.must_not_appear) EXPECT_NE(bad, line[i]) << i;
    }
    Decoder d;
    d.set_options(c.options);
    ASSERT_EQ(std::vector<Status>{Status::kPacket}, feed_all(d, line));
    EXPECT_EQ(c.payload, std::vector<uint8_t>(d.payload().begin(), d.payload().end()));
  }
  // With TLN a CR is escaped after '@' only.
  std::vector<uint8_t> line;
  // The first CR follows '@' and becomes DLE and 0x4D, which is 0x0D ^ 0x40; the second follows
  // 'x' and stays raw.
  encode_packet(kData, std::vector<uint8_t>{'@', '\r', 'x', '\r'}, kTln, line);
  std::vector<uint8_t> expect = {kDle, kBinary, '@', kDle, '\r' ^ 0x40, 'x', '\r'};
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), line.begin()));
}

TEST(HydraPacketTest, DamagedAndHostileInputIsRefused) {
  std::vector<uint8_t> good;
  std::vector<uint8_t> payload(100, 0x55);
  encode_packet(kData, payload, kC32, good);
  struct Case {
    const char* what;
    std::vector<uint8_t> line;
    uint32_t options;
    Status expect;
  };
  std::vector<Case> cases;
  {
    auto bad = good;
    // Two framing bytes come first and 0x55 needs no escape here, so index 20 falls in the
    // payload. The flip turns 0x55 into 0x51, which is no framing byte, so the packet still ends
    // normally and only the CRC can tell.
    bad[20] ^= 0x04;
    cases.push_back({"one bit flipped", bad, kC32, Status::kBadCrc});
  }
  cases.push_back({"crc32 packet read as crc16", good, 0, Status::kBadCrc});
  cases.push_back({"empty packet", {kDle, kBinary, kDle, kPacketEnd}, 0, Status::kMalformed});
  cases.push_back({"unknown format", {kDle, 'z', 'A', 'B', 'C', kDle, kPacketEnd}, 0,
                   Status::kMore});
  cases.push_back({"bad hex digits", {kDle, kHex, '\\', 'z', 'z', 'A', 1, 2, kDle, kPacketEnd},
                   0, Status::kMalformed});
  cases.push_back({"hex cut after backslash", {kDle, kHex, 'A', 1, 2, '\\', kDle, kPacketEnd},
                   0, Status::kMalformed});
  cases.push_back({"uuencoded length 4n+1", {kDle, kUuencoded, '!', '!', '!', '!', '!', kDle,
                   kPacketEnd}, kHi8 | kCtl | kUue, Status::kMalformed});
  cases.push_back({"five DLE cancel", {kDle, kDle, kDle, kDle, kDle}, 0, Status::kCancel});
  {
    std::vector<uint8_t> huge = {kDle, kBinary};
    // No end letter is sent: 7000 bytes pass the default capacity of 6199, so the overflow has to
    // be reported while the packet is still open.
    huge.insert(huge.end(), 7000, 'x');
    cases.push_back({"longer than the receive buffer", huge, 0, Status::kOverflow});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d;
    d.set_options(c.options);
    std::vector<Status> got = feed_all(d, c.line);
    // feed_all leaves kMore out, so a row that expects it means that no status came at all.
    if (c.expect == Status::kMore) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(c.expect, got.front());
    }
    // The decoder recovers: a good packet after the bad one is taken.
    d.set_options(kC32);
    // The good packet carries a CRC-32, hence the change of options before it goes to this same
    // decoder, which is not reset in between.
    EXPECT_EQ(std::vector<Status>{Status::kPacket}, feed_all(d, good));
  }
}

TEST(HydraPacketTest, OptionsAsText) {
  EXPECT_EQ("XON,TLN,C32", options_to_text(kXon | kTln | kC32));
  // BOGUS stands in the middle, so the names after it must still be read.
  EXPECT_EQ(kXon | kCtl | kUue | kNfi, options_from_text("XON,CTL,BOGUS,UUE,NFI"));
  EXPECT_EQ(0u, options_from_text(""));
  EXPECT_EQ(kXon | kTln | kCtl | kHic | kHi8 | kBrk | kAsc | kUue | kC32 | kDev | kFpt,
            options_from_text("XON,TLN,CTL,HIC,HI8,BRK,ASC,UUE,C32,DEV,FPT"));
}

}  // namespace
}  // namespace korvex::hydra
