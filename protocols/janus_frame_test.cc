// Janus packets against byte sequences written out by hand from the packet
// layout: start characters, escaping (always, and CR after '@'), the type
// byte sent as it is, the CRC-16 high byte first and the CRC-32 register
// without its final inversion most significant byte first; and the
// decoder's rules for stray bytes, restarts, bad CRCs and long bodies.
#include "protocols/janus_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::janus {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(JanusCrc, CheckValuesOfBothCrcsCoverDataThenType) {
  // "12345678" and the type '9': the check string of both CRCs.
  EXPECT_EQ(0x31C3, packet_crc16(bytes("12345678"), '9'));
  // CRC-32 check value 0xCBF43926 without the final inversion.
  EXPECT_EQ(0x340BC6D9u, packet_crc32(bytes("12345678"), '9'));
}

struct EncodeCase {
  const char* what;
  uint8_t type;
  Bytes data;
  bool crc32;
  Bytes line;
};

TEST(JanusEncode, PacketsAreLaidOutAndEscapedAsOnTheLine) {
  const EncodeCase cases[] = {
      {"EOFACK, CRC-16, no data", kEofAck, {}, false, {0x10, 0x21, 0x45, 0x10, 0x22, 0x18, 0x61}},
      {"HALT, CRC-32", kHalt, {}, true, {0x10, 0x23, 0x46, 0x10, 0x22, 0xb2, 0x42, 0xf4, 0xd7}},
      {"BLK: DLE XON XOFF 0x91 0x93 always, CR and 0x8D after '@' or 0xC0, not after 'A'",
       kBlk,
       {0, 0, 0, 0, 0x10, 0x11, 0x13, 0x91, 0x93, 0x40, 0x0d, 0xc0, 0x8d, 0x41, 0x0d, 0x0d},
       false,
       {0x10, 0x21, 0x00, 0x00, 0x00, 0x00, 0x10, 0x50, 0x10, 0x51, 0x10, 0x53, 0x10, 0xd1, 0x10,
        0xd3, 0x40, 0x10, 0x4d, 0xc0, 0x10, 0xcd, 0x41, 0x0d, 0x0d, 0x43, 0x10, 0x22, 0x24, 0x7b}},
      {"FNACK at 4096 with capabilities and file number -1, CRC-32",
       kFnack,
       {0x00, 0x10, 0, 0, 0xc0, 0xcc, 0, 0xff, 0xff},
       true,
       {0x10, 0x23, 0x00, 0x10, 0x50, 0x00, 0x00, 0xc0, 0xcc, 0x00, 0xff, 0xff, 0x42, 0x10, 0x22,
        0x38, 0xd6, 0x27, 0xb5}},
      {"RPOS whose CRC holds an XON: the CRC byte is escaped too",
       kRpos,
       {0, 0, 0, 0, 1, 0, 0, 0},
       false,
       {0x10, 0x21, 0, 0, 0, 0, 1, 0, 0, 0, 0x44, 0x10, 0x22, 0xa2, 0x10, 0x51}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    encode_packet(c.type, c.data, c.crc32, out);
    EXPECT_EQ(c.line, out);
    Decoder d;
    Status last = Status::kMore;
    for (uint8_t b : out) last = d.feed(b);
    ASSERT_EQ(Status::kPacket, last);
    EXPECT_EQ(c.type, d.type());
    EXPECT_EQ(c.data, Bytes(d.data().begin(), d.data().end()));
    EXPECT_EQ(c.crc32, d.crc32());
  }
}

TEST(JanusEncode, FnameCarriesNameLengthOctalTimeCapabilitiesAndNumber) {
  Bytes data =
      bytes(std::string("a.pkt\0"
                        "100 14524770400 0\0",
                        24));
  for (uint8_t b : {0xc0, 0xcc, 0x00, 0xff, 0xff}) data.push_back(b);
  Bytes out;
  encode_packet(kFname, data, false, out);
  Bytes want = {0x10, 0x21};
  want.insert(want.end(), data.begin(), data.end());
  for (uint8_t b : {0x41, 0x10, 0x22, 0x2e, 0x07}) want.push_back(b);
  EXPECT_EQ(want, out);
}

// Feeds bytes; the statuses other than kMore, in order.
std::vector<Status> feed_all(Decoder& d, const Bytes& in) {
  std::vector<Status> out;
  for (uint8_t b : in) {
    Status s = d.feed(b);
    if (s != Status::kMore) out.push_back(s);
  }
  return out;
}

TEST(JanusDecode, StrayBytesAreDroppedAndANewStartDropsAHalfPacket) {
  Bytes eofack = {0x10, 0x21, 0x45, 0x10, 0x22, 0x18, 0x61};
  Bytes in = {'x', 0x10, 'q', 0x45, 0x10, 0x21, 0x43, 0x01, 0x02};  // noise, a cut-off BLK
  in.insert(in.end(), eofack.begin(), eofack.end());
  Decoder d;
  EXPECT_EQ(std::vector<Status>{Status::kPacket}, feed_all(d, in));
  EXPECT_EQ(kEofAck, d.type());
  EXPECT_TRUE(d.data().empty());
}

TEST(JanusDecode, DamagedDataOrCrcIsABadPacketAndTheNextOneIsRead) {
  Bytes damaged = {0x10, 0x21, 0x46, 0x10, 0x22, 0x18, 0x61};  // EOFACK's CRC on a HALT
  Bytes good = {0x10, 0x23, 0x46, 0x10, 0x22, 0xb2, 0x42, 0xf4, 0xd7};
  Bytes in = damaged;
  in.insert(in.end(), good.begin(), good.end());
  Decoder d;
  EXPECT_EQ((std::vector<Status>{Status::kBadCrc, Status::kPacket}), feed_all(d, in));
  EXPECT_EQ(kHalt, d.type());
  // No type byte at all before DLE '"'.
  Decoder e;
  EXPECT_EQ(std::vector<Status>{Status::kBadCrc}, feed_all(e, {0x10, 0x21, 0x10, 0x22, 0, 0}));
}

TEST(JanusDecode, BodyOf2201BytesIsDroppedWithoutAnErrorAnd2200IsTaken) {
  for (size_t n : {kMaxBody - 1, kMaxBody}) {
    SCOPED_TRACE(n);
    Bytes data(n, 'x');  // n data bytes and the type
    Bytes out;
    encode_packet(kChat, data, true, out);
    Decoder d;
    std::vector<Status> got = feed_all(d, out);
    if (n + 1 <= kMaxBody) {
      EXPECT_EQ(std::vector<Status>{Status::kPacket}, got);
    } else {
      EXPECT_EQ(std::vector<Status>{Status::kDropped}, got);
    }
  }
}

TEST(JanusNames, TypesHaveTheirDebugNamesAndUnknownOnesAreSaid) {
  EXPECT_STREQ("FNAME", type_name('A'));
  EXPECT_STREQ("FRNAKACKPKT", type_name('J'));
  EXPECT_STREQ("UNKNOWN", type_name('K'));
  EXPECT_TRUE(known_type('W'));
  EXPECT_FALSE(known_type('Z'));
}

TEST(JanusFields, LongsAreLittleEndianAndShortDataIsRefused) {
  Bytes out;
  put_long(out, -1);
  put_long(out, 0x01020304);
  EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff, 4, 3, 2, 1}), out);
  int32_t v = 0;
  ASSERT_TRUE(get_long(out, 4, &v));
  EXPECT_EQ(0x01020304, v);
  EXPECT_FALSE(get_long(out, 5, &v));
}

}  // namespace
}  // namespace korvex::janus

namespace korvex::janus {
namespace {

// Every byte value in data, at every position after every other one, goes
// through encode and decode unchanged, packets back to back on one stream.
TEST(JanusRoundTrip, AnyDataSurvivesEncodeAndDecodeBackToBack) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  std::vector<Bytes> sent;
  Bytes line;
  for (int i = 0; i < 400; ++i) {
    Bytes data(static_cast<size_t>(next()) * 8 % 2100);
    for (uint8_t& b : data) {
      // Mostly the bytes that need care.
      static const uint8_t kHard[] = {0x10, 0x11, 0x13, 0x91, 0x93, '@',  0xC0,
                                      '\r', 0x8D, '!',  '#',  '"',  0x50, 0x51};
      uint8_t r = next();
      b = r < 128 ? kHard[r % sizeof kHard] : next();
    }
    encode_packet(static_cast<uint8_t>('A' + i % 10), data, i % 2 == 0, line);
    sent.push_back(data);
  }
  Decoder d;
  size_t got = 0;
  for (uint8_t b : line) {
    Status s = d.feed(b);
    ASSERT_NE(Status::kBadCrc, s) << "packet " << got;
    ASSERT_NE(Status::kDropped, s) << "packet " << got;
    if (s != Status::kPacket) continue;
    ASSERT_LT(got, sent.size());
    EXPECT_EQ(sent[got], Bytes(d.data().begin(), d.data().end())) << "packet " << got;
    EXPECT_EQ('A' + got % 10, d.type());
    ++got;
  }
  EXPECT_EQ(sent.size(), got);
}

}  // namespace
}  // namespace korvex::janus
