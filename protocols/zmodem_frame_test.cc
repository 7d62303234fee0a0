/*
 * Checks the header and subpacket encoders, the Escaper and both decoders, mostly by round trip:
 * encoded bytes pass through optional damage or noise into a decoder, whose status and fields are
 * compared. Fixed hex headers and an escape table pin the wire form itself, which a round trip
 * alone would not. The byte-wise paths also serve as the reference for the block paths. A
 * subpacket decoder needs start() before each subpacket, and an Escaper carries its last byte from
 * one call to the next.
 */
#include "protocols/zmodem_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvex::zmodem {
namespace {

// A literal passed directly ends at its first NUL; a test that needs a zero byte must pass a
// std::string built with a length.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Feeds everything; returns the status of the last byte fed and how many.
DecodeStatus feed_all(HeaderDecoder& d, const std::vector<uint8_t>& in, size_t* used = nullptr) {
  DecodeStatus st = DecodeStatus::kMore;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    st = d.feed(in[i]);
    // Stops at the first result other than kMore, so an expected status also proves that the bytes
    // before it gave kMore. The count includes the byte that gave the result.
    if (st != DecodeStatus::kMore) {
      ++i;
      break;
    }
  }
  if (used) *used = i;
  return st;
}

// Uses the single-byte feed() on purpose: the block test takes this result and count as its
// reference.
DecodeStatus feed_all(SubpacketDecoder& d, const std::vector<uint8_t>& in, size_t* used = nullptr) {
  DecodeStatus st = DecodeStatus::kMore;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    st = d.feed(in[i]);
    if (st != DecodeStatus::kMore) {
      ++i;
      break;
    }
  }
  if (used) *used = i;
  return st;
}

TEST(ZModemFrame, HexZrinitMatchesWhatRzSends) {
  Escaper esc;
  std::vector<uint8_t> out;
  encode_header(HeaderFormat::kHex, Header::flags(ZRINIT, CANFDX | CANOVIO | CANFC32), esc, out);
  // The literal is split because 'B' is a hex digit and would extend the \x18 escape. After type
  // 01 the flags sit in ZF0, the last data byte: 0x01 | 0x02 | 0x20 = 0x23.
  EXPECT_EQ(bytes("**\x18" "B0100000023be50\r\n\x11"), out);
  out.clear();
  encode_header(HeaderFormat::kHex, Header::at(ZFIN, 0), esc, out);
  // No XON after ZFIN (nor ZACK, ZFIN_PAUSE).
  EXPECT_EQ(bytes("**\x18" "B0800000000022d\r\n"), out);
}

TEST(ZModemFrame, HeadersRoundTripInEveryFormat) {
  const HeaderFormat kFormats[] = {HeaderFormat::kHex, HeaderFormat::kBin16,
                                   HeaderFormat::kBin32};
  // Positions whose bytes need escaping (ZDLE, XON, XOFF, 0x91, 0x93, 0x0D).
  const uint32_t kPositions[] = {0, 1, 0x18181818, 0x11139193, 0x0D40FF7F, 0xFFFFFFFF};
  // Positions travel lowest byte first, so 0x0D40FF7F is sent as 7F FF 40 0D: its CR follows an
  // '@' and needs the escape in the binary formats.
  for (HeaderFormat f : kFormats) {
    for (uint32_t pos : kPositions) {
      SCOPED_TRACE(static_cast<int>(f));
      SCOPED_TRACE(pos);
      Escaper esc;
      // 'Z' is no format letter, so the decoder has to drop this start and still find the real
      // ZPAD behind it.
      std::vector<uint8_t> out = bytes("garbage*\x18Z");  // junk and a false start first
      encode_header(f, Header::at(ZRPOS, pos), esc, out);
      HeaderDecoder d;
      ASSERT_EQ(DecodeStatus::kDone, feed_all(d, out));
      EXPECT_EQ(ZRPOS, d.header().type);
      EXPECT_EQ(pos, d.header().position());
      EXPECT_EQ(f, d.format());
    }
  }
}

TEST(ZModemFrame, DamagedHeadersAreReported) {
  struct Case {
    const char* what;
    HeaderFormat format;
    size_t index;  // byte to change
    uint8_t value;
    DecodeStatus want;
  };
  // No byte of position 0x01020304 needs escaping, so the indexes are fixed. In hex the type
  // digits are at 4 and 5, data at 6 to 13 and CRC at 14 to 17; in binary the type is at 3 and
  // data starts at 4, so index 5 holds 0x03.
  const Case kCases[] = {
      {"hex CRC digit", HeaderFormat::kHex, 16, '0', DecodeStatus::kCrcError},
      {"hex non-digit", HeaderFormat::kHex, 6, 'z', DecodeStatus::kBadFormat},
      {"bin16 data byte", HeaderFormat::kBin16, 5, 0x55, DecodeStatus::kCrcError},
      {"bin32 type byte", HeaderFormat::kBin32, 3, 0x0A, DecodeStatus::kCrcError},
      {"bin32 escape of a frame end", HeaderFormat::kBin32, 4, ZDLE, DecodeStatus::kBadFormat},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Escaper esc;
    std::vector<uint8_t> out;
    encode_header(c.format, Header::at(ZRPOS, 0x01020304), esc, out);
    ASSERT_LT(c.index, out.size());
    out[c.index] = c.value;
    // ZDLE alone would only escape the next data byte. With ZCRCW inserted after it the pair is a
    // frame end, which has no place inside a header.
    if (c.value == ZDLE) out.insert(out.begin() + static_cast<long>(c.index) + 1, ZCRCW);
    HeaderDecoder d;
    EXPECT_EQ(c.want, feed_all(d, out));
  }
}

TEST(ZModemFrame, TruncatedHeaderNeverCompletesAndDecoderRecovers) {
  Escaper esc;
  std::vector<uint8_t> out;
  encode_header(HeaderFormat::kBin32, Header::at(ZDATA, 77), esc, out);
  HeaderDecoder d;
  // Six bytes cover "*", ZDLE, 'C', the type and two position bytes. Without the reset() below,
  // the full header would be read as the rest of this one.
  std::vector<uint8_t> half(out.begin(), out.begin() + 6);
  EXPECT_EQ(DecodeStatus::kMore, feed_all(d, half));
  EXPECT_TRUE(d.in_header());
  d.reset();
  EXPECT_EQ(DecodeStatus::kDone, feed_all(d, out));
  EXPECT_EQ(77u, d.header().position());
}

TEST(ZModemFrame, FiveCansCancel) {
  HeaderDecoder d;
  // ZDLE and CAN are the same byte, so the first four must still give kMore. The header decoder
  // has to count them even though no ZPAD came first.
  EXPECT_EQ(DecodeStatus::kCancelled, feed_all(d, bytes("xx\x18\x18\x18\x18\x18")));
  SubpacketDecoder s;
  s.start(true);
  EXPECT_EQ(DecodeStatus::kCancelled, feed_all(s, bytes("ab\x18\x18\x18\x18\x18")));
}

TEST(ZModemFrame, EscapeSetsEscapeWhatTheyShould) {
  struct Case {
    EscapeSet set;
    std::string in;
    std::string want;
  };
  // An escaped byte is sent as ZDLE and the byte with 0x40 flipped: 0x11 becomes 'Q' (0x51), 0x8D
  // becomes 0xCD. The CR rule ignores parity, so 0xC0 counts as '@' and 0x8D as CR.
  const Case kCases[] = {
      {EscapeSet::kStandard, "\x18", "\x18X"},
      {EscapeSet::kStandard, "\x11\x13\x91\x93", "\x18Q\x18S\x18\xd1\x18\xd3"},
      {EscapeSet::kStandard, "a\rb", "a\rb"},
      {EscapeSet::kStandard, "@\r", "@\x18M"},
      {EscapeSet::kStandard, "\xc0\x8d", "\xc0\x18\xcd"},
      {EscapeSet::kStandard, "\x10\x90\x7f\xff", "\x10\x90\x7f\xff"},
      {EscapeSet::kZdleOnly, "\x18\x11\x13@\r", "\x18X\x11\x13@\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Escaper esc(c.set);
    std::vector<uint8_t> out;
    for (char ch : c.in) esc.put(static_cast<uint8_t>(ch), out);
    EXPECT_EQ(bytes(c.want), out);
  }
}

TEST(ZModemFrame, SubpacketsRoundTripWithEveryByteValue) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
  // Six CANs as payload must not cancel: each goes out as ZDLE 'X', so no run forms on the line.
  for (char ch : std::string("@\r@\x8d\x18\x18\x18\x18\x18\x18")) data.push_back(static_cast<uint8_t>(ch));
  for (EscapeSet set : {EscapeSet::kStandard, EscapeSet::kZdleOnly}) {
    for (bool crc32 : {false, true}) {
      for (uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
        SCOPED_TRACE(end);
        Escaper esc(set);
        std::vector<uint8_t> out;
        encode_subpacket(data, end, crc32, esc, out);
        SubpacketDecoder d;
        d.start(crc32);
        size_t used = 0;
        ASSERT_EQ(DecodeStatus::kDone, feed_all(d, out, &used));
        EXPECT_EQ(end, d.frame_end());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), d.data().begin(), d.data().end()));
        // Only the XON after ZCRCW is left over.
        EXPECT_EQ(out.size() - (end == ZCRCW ? 1 : 0), used);
      }
    }
  }
}

// A line with software flow control puts bare XON and XOFF (of either
// parity) anywhere into the stream: in data, in the CRC, in a binary header.
// With the standard escape set they cannot be the sender's and are dropped;
// in DirZap they are data.
TEST(ZModemFrame, BareFlowControlBytesAreDroppedWhereTheSenderEscapesThem) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
  const uint8_t kFlow[] = {XON, XOFF, XON | 0x80, XOFF | 0x80};
  for (bool crc32 : {false, true}) {
    SCOPED_TRACE(crc32);
    Escaper esc(EscapeSet::kStandard);
    std::vector<uint8_t> clean, noisy;
    encode_subpacket(data, ZCRCG, crc32, esc, clean);
    // A flow byte after every 37th byte, between every ZDLE and the byte it
    // escapes, and right before the last (CRC) byte.
    for (size_t i = 0; i < clean.size(); ++i) {
      // The ZDLE test also hits the frame end, so the decoder must keep its escape state while it
      // drops a byte.
      if (i % 37 == 5 || i + 1 == clean.size() || (i > 0 && clean[i - 1] == ZDLE)) {
        noisy.push_back(kFlow[i % 4]);
      }
      noisy.push_back(clean[i]);
    }
    SubpacketDecoder d;
    d.set_drop_flow_control(true);
    d.start(crc32);
    ASSERT_EQ(DecodeStatus::kDone, feed_all(d, noisy));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.data().begin(), d.data().end()));
    SubpacketDecoder keeping;
    keeping.start(crc32);
    EXPECT_NE(DecodeStatus::kDone, feed_all(keeping, noisy)) << "DirZap takes them as data";

    std::vector<uint8_t> header, noisy_header;
    encode_header(crc32 ? HeaderFormat::kBin32 : HeaderFormat::kBin16,
                  Header::at(ZDATA, 0x11131191), esc, header);
    // The first three bytes, "*", ZDLE and the format letter, stay untouched because dropping
    // applies inside a binary header. The position bytes 91 11 13 11 are all escaped, so noise
    // also falls between ZDLE and its partner.
    for (size_t i = 0; i < header.size(); ++i) {
      noisy_header.push_back(header[i]);
      if (i >= 3) noisy_header.push_back(kFlow[i % 4]);
    }
    HeaderDecoder h;
    h.set_drop_flow_control(true);
    ASSERT_EQ(DecodeStatus::kDone, feed_all(h, noisy_header));
    EXPECT_EQ(h.header(), Header::at(ZDATA, 0x11131191));
  }
}

TEST(ZModemFrame, SubpacketChatBytesAreReadUntilNul) {
  Escaper esc;
  std::vector<uint8_t> out;
  // The caller supplies the closing NUL; the decoder uses it to find where the CRC starts and
  // leaves it out of chat().
  std::vector<uint8_t> chat = {kChatEnq, kChatEnq, 'h', 'i', 0};
  encode_subpacket(bytes("data"), ZCRCG, true, esc, out, true, chat);
  SubpacketDecoder d;
  d.start(true, true);
  ASSERT_EQ(DecodeStatus::kDone, feed_all(d, out));
  EXPECT_EQ(bytes("\x05\x05hi"), d.chat());
  EXPECT_EQ(4u, d.data().size());
}

TEST(ZModemFrame, DamagedSubpacketsAreReported) {
  Escaper esc;
  std::vector<uint8_t> out;
  encode_subpacket(bytes("hello world"), ZCRCG, false, esc, out);
  // Turns the second 'l' of "hello" into 'm', leaving the framing intact so that only the CRC can
  // tell.
  out[3] ^= 0x01;
  SubpacketDecoder d;
  d.start(false);
  EXPECT_EQ(DecodeStatus::kCrcError, feed_all(d, out));

  // An empty subpacket with a wrong CRC is accepted: it carries nothing.
  out.clear();
  encode_subpacket({}, ZCRCW, true, esc, out);
  // With no data, ZDLE and ZCRCW take indexes 0 and 1, so this hits the start of the CRC.
  out[2] ^= 0x01;
  d.start(true);
  EXPECT_EQ(DecodeStatus::kDone, feed_all(d, out));

  // Longer than the limit.
  SubpacketDecoder small(16);
  out.clear();
  encode_subpacket(std::vector<uint8_t>(17, 'a'), ZCRCG, true, esc, out);
  small.start(true);
  EXPECT_EQ(DecodeStatus::kOverlength, feed_all(small, out));
}

// The block paths give what the byte-wise ones give: the escaper over whole
// buffers (the CR-after-'@' rule crossing the buffer's edge too), and the
// subpacket decoder fed runs of any length, on line images with escapes,
// bare flow-control bytes, CAN runs, chat bytes, damage and overlength.
TEST(ZModemFrame, BlockPathsMatchTheByteWisePaths) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  const std::vector<uint8_t> tricky = bytes("@\r@\x8d\xc0\r\x18\x18\x11\x93\x91\x13x@");
  for (EscapeSet set : {EscapeSet::kStandard, EscapeSet::kZdleOnly}) {
    for (const auto& data : {all, tricky}) {
      for (uint8_t before : {uint8_t{'@'}, uint8_t{'a'}}) {
        Escaper one(set), block(set);
        std::vector<uint8_t> a, b;
        one.put_raw(before, a);
        block.put_raw(before, b);
        for (uint8_t x : data) one.put(x, a);
        block.put_block(data, b);
        // A put_block that left the byte before the buffer as the last one would fail here: after
        // '@' and all it would escape this CR wrongly, and after 'a' and tricky, which ends in
        // '@', it would miss the escape.
        one.put('\r', a);  // the last byte is remembered alike
        block.put('\r', b);
        EXPECT_EQ(a, b);
      }
    }
  }

  struct Case {
    const char* what;
    std::vector<uint8_t> line;
    bool crc32;
    bool with_chat;
    bool drop_flow;
    size_t limit;
  };
  auto packet = [](const std::vector<uint8_t>& data, uint8_t end, bool crc32, bool chat) {
    Escaper e;
    std::vector<uint8_t> out;
    // The explicit length keeps the NUL that ends the chat bytes; the encoder uses them only when
    // chat is set.
    encode_subpacket(data, end, crc32, e, out, chat, bytes(std::string("hi\0", 3)));
    return out;
  };
  std::vector<uint8_t> flow = packet(all, ZCRCG, true, false);
  flow.insert(flow.begin() + 40, XON);
  flow.insert(flow.begin() + static_cast<std::ptrdiff_t>(flow.size() / 2), XOFF | 0x80);
  std::vector<uint8_t> damaged = packet(all, ZCRCW, false, false);
  // Three escapes precede this index, so it holds byte 97: 'a' becomes 'e'.
  damaged[100] ^= 0x04;
  // The result falls on the fifth CAN, after 8 bytes; the sixth and "xyz" must stay unread.
  std::vector<uint8_t> cans = bytes("abc\x18\x18\x18\x18\x18\x18xyz");
  const Case kCases[] = {
      {"every byte, CRC-32", packet(all, ZCRCE, true, false), true, false, true, kMaxSubpacket},
      {"every byte, CRC-16", packet(all, ZCRCQ, false, false), false, false, true, kMaxSubpacket},
      {"bare flow bytes", flow, true, false, true, kMaxSubpacket},
      {"flow bytes kept", packet(all, ZCRCG, true, false), true, false, false, kMaxSubpacket},
      {"chat bytes", packet(tricky, ZCRCG, true, true), true, true, true, kMaxSubpacket},
      {"damaged", damaged, false, false, true, kMaxSubpacket},
      {"CAN run", cans, true, false, true, kMaxSubpacket},
      {"overlength", packet(all, ZCRCG, true, false), true, false, true, 200},
      {"exactly the limit", packet(all, ZCRCG, true, false), true, false, true, 256},
  };
  for (const Case& c : kCases) {
    // Runs of 3 cut escapes and CRCs across calls, while 100000 exceeds every line here and passes
    // it whole.
    for (size_t run : {size_t{1}, size_t{3}, size_t{64}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.what) + ", runs of " + std::to_string(run));
      SubpacketDecoder one(c.limit), block(c.limit);
      one.set_drop_flow_control(c.drop_flow);
      block.set_drop_flow_control(c.drop_flow);
      one.start(c.crc32, c.with_chat);
      block.start(c.crc32, c.with_chat);
      size_t used_one = 0;
      DecodeStatus want = feed_all(one, c.line, &used_one);
      DecodeStatus got = DecodeStatus::kMore;
      size_t pos = 0;
      while (pos < c.line.size() && got == DecodeStatus::kMore) {
        size_t n = std::min(run, c.line.size() - pos);
        size_t used = 0;
        got = block.feed(std::span<const uint8_t>(c.line.data() + pos, n), &used);
        ASSERT_LE(used, n);
        // kMore promises that the whole run was taken; a decoder that stopped short would lose its
        // place or keep this loop from ending.
        if (got == DecodeStatus::kMore) {
          ASSERT_EQ(used, n);
        }
        pos += used;
      }
      EXPECT_EQ(want, got);
      // Equal counts matter as much as equal results: a caller resumes header search right after
      // the bytes taken.
      EXPECT_EQ(used_one, pos);
      EXPECT_TRUE(std::equal(one.data().begin(), one.data().end(), block.data().begin(),
                             block.data().end()));
      EXPECT_EQ(one.frame_end(), block.frame_end());
      EXPECT_EQ(one.chat(), block.chat());
    }
  }
}

}  // namespace
}  // namespace korvex::zmodem
