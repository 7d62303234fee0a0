/*
 * Checks the binkp frame layer from raw bytes up to parsed arguments, with fixed inputs and no
 * connection. The framing tests encode into a byte vector, feed it to a Decoder and read results
 * back through next(), whose status tells a whole frame from a malformed one. The remaining tests
 * call the file-argument, name-escape, option, CRAM and printable helpers directly, so a failure
 * there does not involve the decoder. No state is shared between tests.
 */
#include "protocols/binkp_frame.h"

#include <gtest/gtest.h>

namespace korvex::binkp {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BinkpFrame, CommandAndDataFramesDecodeAsEncoded) {
  std::vector<uint8_t> line;
  encode_command(kFile, "a.pkt 10 100 0", line);
  std::vector<uint8_t> big(40000, 0x5A);
  encode_data(big, line);
  encode_command(kEob, "", line);
  ASSERT_EQ(line[0], 0x80);
  // The length counts the id byte: 1 plus the 14 characters of "a.pkt 10 100 0".
  ASSERT_EQ(line[1], 15);
  ASSERT_EQ(line[2], kFile);

  Decoder d;
  // One byte at a time: a frame split anywhere still comes out whole.
  std::vector<Frame> frames;
  // Payloads are copied before the next feed; the checks below read just command and id from the
  // stored frames.
  std::vector<std::vector<uint8_t>> copies;
  for (uint8_t c : line) {
    d.feed(std::span<const uint8_t>(&c, 1));
    Frame f;
    while (d.next(&f) == Status::kFrame) {
      frames.push_back(f);
      copies.emplace_back(f.data.begin(), f.data.end());
    }
  }
  // 40000 bytes do not fit in one frame, so encode_data splits them in two: command, full data
  // frame, remainder, command.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].command);
  EXPECT_EQ(frames[0].id, kFile);
  EXPECT_EQ(std::string(copies[0].begin(), copies[0].end()), "a.pkt 10 100 0");
  EXPECT_FALSE(frames[1].command);
  EXPECT_EQ(copies[1].size(), kMaxFrame);
  EXPECT_EQ(copies[2].size(), 40000 - kMaxFrame);
  EXPECT_TRUE(frames[3].command);
  EXPECT_EQ(frames[3].id, kEob);
  EXPECT_TRUE(copies[3].empty());
}

TEST(BinkpFrame, EmptyAndOverlongCommandFramesAreReported) {
  Decoder d;
  // The explicit length 2 keeps the NUL, where a plain literal would end. The header announces a
  // command of length 0, leaving no room for an id. The vector is a temporary, so feed() has to
  // keep its own copy of the bytes.
  d.feed(bytes(std::string("\x80\x00", 2)));
  Frame f;
  EXPECT_EQ(d.next(&f), Status::kEmptyCommand);
  Decoder d2;
  // The low 15 bits give a length of 32767, yet one payload byte follows: kOverlong must come
  // without waiting for the rest.
  const uint8_t overlong[] = {0x80 | 0x7F, 0xFF, kNul};
  d2.feed(overlong);
  EXPECT_EQ(d2.next(&f), Status::kOverlong);
}

TEST(BinkpFrame, TrailingNulOfArgumentsIsDropped) {
  std::vector<uint8_t> line;
  // 18 characters of address plus the NUL make 19.
  encode_command(kAdr, std::string("2:5020/100@fidonet\0", 19), line);
  Decoder d;
  d.feed(line);
  Frame f;
  ASSERT_EQ(d.next(&f), Status::kFrame);
  EXPECT_EQ(f.args(), "2:5020/100@fidonet");
}

struct FileCase {
  const char* text;
  bool with_offset;
  bool ok;
  const char* name;
  // 64 bits wide: the table's time 2476327846 is above the signed 32-bit maximum of 2147483647.
  int64_t size, time, offset;
};

TEST(BinkpFrame, FileArgumentsTable) {
  const FileCase cases[] = {
      {"config.sys 125 2476327846 0", true, true, "config.sys", 125, 2476327846, 0},
      {"config.sys 125 2476327846 100", true, true, "config.sys", 125, 2476327846, 100},
      {"a.pkt 125 1 -1", true, true, "a.pkt", 125, 1, -1},
      {"my\\x20file.txt 5 7", false, true, "my file.txt", 5, 7, 0},
      {"a.pkt   3   9   0", true, true, "a.pkt", 3, 9, 0},
      {"a.pkt 125 1", true, false, "", 0, 0, 0},                    // offset missing
      {"a.pkt 125", false, false, "", 0, 0, 0},                     // time missing
      {"", false, false, "", 0, 0, 0},                              // nothing
      {"a.pkt -5 1", false, false, "", 0, 0, 0},                    // negative size
      {"a.pkt 12x 1", false, false, "", 0, 0, 0},                   // not a number
      {"a.pkt 10 1 11", true, false, "", 0, 0, 0},                  // offset beyond the size
      {"a.pkt 10 1 -2", true, false, "", 0, 0, 0},                  // offset below -1
      {"..\\x2fetc\\x2fpasswd 1 1", false, false, "", 0, 0, 0},     // a slash after unescaping
      {"..\\x5cwin.ini 1 1", false, false, "", 0, 0, 0},            // a backslash after unescaping
      {"a\\x00b 1 1", false, false, "", 0, 0, 0},                   // a NUL
      {"a\\x4 1 1", false, false, "", 0, 0, 0},                     // a cut escape
      {"a\\xzz 1 1", false, false, "", 0, 0, 0},                    // a bad escape
      {"a.pkt 99999999999999999999 1", false, false, "", 0, 0, 0},  // too large
  };
  for (const FileCase& c : cases) {
    std::optional<FileArgs> a = parse_file_args(c.text, c.with_offset);
    // Stops the test on a mismatch, so the dereferences below never touch an empty optional.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->name, c.name) << c.text;
    EXPECT_EQ(a->size, c.size) << c.text;
    EXPECT_EQ(a->time, c.time) << c.text;
    EXPECT_EQ(a->offset, c.offset) << c.text;
  }
  EXPECT_FALSE(parse_file_args(std::string(300, 'n') + " 1 1", false)) << "name too long";
}

TEST(BinkpFrame, NamesEscapeAndComeBack) {
  const std::string name = "a b\\c\x01\xE4.txt";
  const std::string escaped = escape_name(name);
  // A space separates arguments, so it must be escaped inside a name; the backslash, control byte
  // and high byte are escaped too, with lower-case hex digits.
  EXPECT_EQ(escaped, "a\\x20b\\x5cc\\x01\\xe4.txt");
  EXPECT_EQ(unescape_name(escaped), name);
  FileArgs a{"x y", 5, 6, -1};
  EXPECT_EQ(format_file_args(a, true), "x\\x20y 5 6 -1");
}

TEST(BinkpFrame, OptionsGiveNrAndTheCramChallenge) {
  Options o;
  parse_options("OPT NR ND CRYPT CRAM-MD5-0123456789abcdef", &o);
  EXPECT_TRUE(o.nr);
  EXPECT_TRUE(o.nd);
  // Sixteen hex digits decode to 8 raw bytes.
  EXPECT_EQ(o.cram_challenge, std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8));
  Options none;
  parse_options("SYS Some System", &none);
  parse_options("OPT CRAM-MD5-0g", &none);  // not hex: no challenge
  EXPECT_FALSE(none.nr);
  EXPECT_TRUE(none.cram_challenge.empty());
}

TEST(BinkpFrame, CramMd5ReplyMatchesTheKnownVector) {
  // The worked example of RFC 2195, cited by FTS-1027.
  EXPECT_EQ(cram_md5_reply("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");
}

TEST(BinkpFrame, PrintableHidesControlCharacters) {
  EXPECT_EQ(printable(std::string("ab\x1b[2J\ncd", 9)), "ab.[2J.cd");
  // The limit counts characters kept, not the dots: 4 plus "..." gives 7.
  EXPECT_EQ(printable(std::string(10, 'x'), 4), "xxxx...");
}

}  // namespace
}  // namespace korvex::binkp
