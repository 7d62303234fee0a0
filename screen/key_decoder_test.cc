/*
 * Checks the decoder against a table of input bytes and expected key codes. The table runs twice,
 * once in a single feed() and once byte by byte, so the result can't depend on how reads are
 * split. Both helpers flush at the end, which brings a lone Esc or a cut sequence to its final
 * state. Separate tests cover waiting between feeds, input without UTF-8, the drop count and a
 * long pseudo-random stream.
 */
#include "screen/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

// A new decoder for each call keeps unfinished state of one case out of the next.
std::vector<KeyCode> decode(const std::string& bytes, bool utf8 = true) {
  KeyDecoder d(utf8);
  std::vector<KeyCode> out;
  d.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &out);
  d.flush(&out);
  return out;
}

// The same bytes arriving one at a time (a slow line, no pause long enough
// to end a sequence).
std::vector<KeyCode> decode_bytewise(const std::string& bytes) {
  KeyDecoder d(true);
  std::vector<KeyCode> out;
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    d.feed(std::span<const uint8_t>(&b, 1), &out);
  }
  // The only flush comes after the last byte; one inside the loop would turn the ESC of an arrow
  // key into Esc.
  d.flush(&out);
  return out;
}

// keys is the complete output in order, so an extra key fails a case just as a missing one does.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<KeyCode> keys;
};

// Many entries for dropped input end in a plain character, to show that decoding resumes at the
// right byte. The entry with a NUL passes its length, since a string made from the bare literal
// would end there. Literals such as "\x1b" "1" are split because a hex escape takes in the hex
// digits that follow it.
const Case kCases[] = {
    {"plain text", "ab", {'a', 'b'}},
    {"Enter is CR", "\r", {0x0D}},
    {"Ctrl-Enter is LF", "\n", {0x0A}},
    {"Tab", "\t", {0x09}},
    {"Ctrl-A", "\x01", {0x01}},
    {"Ctrl-C", "\x03", {0x03}},
    {"Backspace DEL", "\x7f", {0x08}},
    {"Backspace BS", "\x08", {0x08}},
    {"Ctrl-Space gives nothing", std::string("\0a", 2), {'a'}},
    {"lone Esc", "\x1b", {0x1B}},
    {"Alt-X", "\x1bx", {0x2D00}},
    {"Alt-Shift-X", "\x1bX", {0x2D00}},
    {"Alt-K", "\x1bk", {0x2500}},
    {"Alt-Q", "\x1bq", {0x1000}},
    {"Alt-M", "\x1bm", {0x3200}},
    {"Alt-1", "\x1b" "1", {0x7800}},
    {"Alt-0", "\x1b" "0", {0x8100}},
    {"Alt-=", "\x1b=", {0x8300}},
    {"Alt--", "\x1b-", {0x8200}},
    {"Alt-'", "\x1b'", {0x2800}},
    {"Alt-/", "\x1b/", {0x3500}},
    {"Alt-Backspace", "\x1b\x7f", {0x0E00}},
    {"Alt-Enter", "\x1b\r", {0x1C00}},
    {"Alt-Tab", "\x1b\t", {0xA500}},
    {"Esc Esc", "\x1b\x1b", {0x1B, 0x1B}},
    {"Alt-[ typed alone", "\x1b[", {0x1A00}},
    {"Alt-O typed alone", "\x1bO", {0x1800}},
    {"Up", "\x1b[A", {0x4800}},
    {"Down", "\x1b[B", {0x5000}},
    {"Right", "\x1b[C", {0x4D00}},
    {"Left", "\x1b[D", {0x4B00}},
    {"Home CSI H", "\x1b[H", {0x4700}},
    {"End CSI F", "\x1b[F", {0x4F00}},
    {"Home 1~", "\x1b[1~", {0x4700}},
    {"Home 7~", "\x1b[7~", {0x4700}},
    {"End 4~", "\x1b[4~", {0x4F00}},
    {"Ins", "\x1b[2~", {0x5200}},
    {"Del", "\x1b[3~", {0x5300}},
    {"PgUp", "\x1b[5~", {0x4900}},
    {"PgDn", "\x1b[6~", {0x5100}},
    {"Up SS3", "\x1bOA", {0x4800}},
    {"Home SS3", "\x1bOH", {0x4700}},
    {"F1 SS3", "\x1bOP", {0x3B00}},
    {"F4 SS3", "\x1bOS", {0x3E00}},
    {"F1 11~", "\x1b[11~", {0x3B00}},
    {"F5", "\x1b[15~", {0x3F00}},
    {"F6", "\x1b[17~", {0x4000}},
    {"F10", "\x1b[21~", {0x4400}},
    {"F11", "\x1b[23~", {0x8500}},
    {"F12", "\x1b[24~", {0x8600}},
    {"F1 Linux console", "\x1b[[A", {0x3B00}},
    {"F5 Linux console", "\x1b[[E", {0x3F00}},
    {"Shift-F1", "\x1b[1;2P", {0x5400}},
    {"Ctrl-F1", "\x1b[1;5P", {0x5E00}},
    {"Alt-F1", "\x1b[1;3P", {0x6800}},
    {"Alt-F1 SS3 modifier", "\x1bO3P", {0x6800}},
    {"Shift-F12", "\x1b[24;2~", {0x8800}},
    {"Ctrl-F12", "\x1b[24;5~", {0x8A00}},
    {"Alt-F10", "\x1b[21;3~", {0x7100}},
    {"Ctrl-Left", "\x1b[1;5D", {0x7300}},
    {"Ctrl-Right", "\x1b[1;5C", {0x7400}},
    {"Ctrl-Home", "\x1b[1;5H", {0x7700}},
    {"Ctrl-PgUp", "\x1b[5;5~", {0x8400}},
    {"Alt-Up", "\x1b[1;3A", {0x9800}},
    {"Alt-Up by ESC prefix", "\x1b\x1b[A", {0x9800}},
    {"Shift-Up is Up", "\x1b[1;2A", {0x4800}},
    {"Shift-Tab", "\x1b[Z", {0x0F00}},
    {"Ctrl-Tab modifyOtherKeys", "\x1b[27;5;9~", {0x9400}},
    {"Ctrl-Enter modifyOtherKeys", "\x1b[27;5;13~", {0x0A}},
    {"keypad Enter", "\x1bOM", {0x0D}},
    {"keypad star", "\x1bOj", {'*'}},
    {"keypad 7", "\x1bOw", {'7'}},
    {"Cyrillic UTF-8 to cp866", "\xd0\x9f\xd1\x80\xd0\xb8", {0x8F, 0xE0, 0xA8}},
    {"Yo", "\xd0\x81\xd1\x91", {0xF0, 0xF1}},
    {"UTF-8 without a cp866 form dropped", "\xe2\x82\xac" "a", {'a'}},
    {"stray continuation byte dropped", "\x80" "a", {'a'}},
    {"unknown CSI dropped, next key kept", "\x1b[99zq", {'q'}},
    {"unknown tilde code dropped", "\x1b[99~q", {'q'}},
    {"private CSI dropped", "\x1b[?1;2cq", {'q'}},
    {"mouse-like CSI dropped", "\x1b[<0;10;5Mq", {'q'}},
    {"unknown SS3 dropped", "\x1bOzq", {'q'}},
    {"unknown Linux F key dropped", "\x1b[[Zq", {'q'}},
    {"Alt with a control byte dropped", "\x1b\x05q", {'q'}},
    {"CSI cut by a control byte", "\x1b[1;\x03q", {0x03, 'q'}},
    {"overlong CSI dropped", "\x1b[" + std::string(40, '1') + "~q", {'q'}},
    {"cut CSI at the end dropped", "a\x1b[1;5", {'a'}},
    {"cut UTF-8 at the end dropped", "a\xd0", {'a'}},
    {"keys in a row", "\x1b[A\x1bx\x1bOPz", {0x4800, 0x2D00, 0x3B00, 'z'}},
};

TEST(KeyDecoder, DecodesTerminalSequencesToPcKeyCodes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.keys);
  }
}

TEST(KeyDecoder, SplitReadsGiveTheSameKeys) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_bytewise(c.bytes), c.keys);
  }
}

TEST(KeyDecoder, EscWaitsForTheRestOfItsSequence) {
  KeyDecoder d(true);
  std::vector<KeyCode> out;
  const uint8_t esc = 0x1B;
  d.feed(std::span<const uint8_t>(&esc, 1), &out);
  // Without a flush the ESC must be held back, since the rest of the arrow key may still come.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  const uint8_t rest[] = {'[', 'B'};
  d.feed(rest, &out);
  EXPECT_EQ(out, std::vector<KeyCode>{0x5000});
  EXPECT_FALSE(d.pending());
}

TEST(KeyDecoder, WithoutUtf8HighBytesAreCp866AsTheyStand) {
  // As UTF-8 both bytes would be stray continuation bytes and dropped; here they pass through
  // unchanged.
  EXPECT_EQ(decode("\x8f\xa0", false), (std::vector<KeyCode>{0x8F, 0xA0}));
}

TEST(KeyDecoder, CountsTheSequencesItDrops) {
  KeyDecoder d(true);
  std::vector<KeyCode> out;
  // Three sequences dropped for different reasons: an unknown final letter after ESC [, an unknown
  // letter after ESC O, and a private marker. Each is complete, so the count is right without a
  // flush.
  std::string junk = "\x1b[99z\x1bOz\x1b[?5h";
  d.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.unknown_count(), 3);
}

TEST(KeyDecoder, ArbitraryBytesNeverGiveCodesOfNothingOrHang) {
  // A pseudo-random byte stream: every key out is non-zero and the decoder
  // is empty after a flush.
  uint32_t seed = 12345;
  // One decoder lives through all rounds, so sequences can run across the 17-byte buffers and
  // unfinished state carries over between feeds.
  KeyDecoder d(true);
  std::vector<KeyCode> out;
  for (int round = 0; round < 2000; ++round) {
    uint8_t buf[17];
    for (uint8_t& b : buf) {
      // The fixed seed and wrapping unsigned arithmetic give the same stream on each run, so a
      // failure can be repeated.
      seed = seed * 1103515245 + 12345;
      uint8_t r = static_cast<uint8_t>(seed >> 16);
      // About a quarter of the bytes become ESC and another quarter are characters used in
      // sequences; evenly spread bytes would seldom reach the sequence readers.
      b = (r % 4 == 0) ? 0x1B : (r % 4 == 1) ? static_cast<uint8_t>("[O;0123~AP"[r % 10]) : r;
    }
    d.feed(buf, &out);
  }
  d.flush(&out);
  EXPECT_FALSE(d.pending());
  for (KeyCode k : out) ASSERT_NE(k, kKeyNone);
}

}  // namespace
}  // namespace korvex
