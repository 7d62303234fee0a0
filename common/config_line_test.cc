/*
 * Checks cleaning, numbering and splitting of configuration lines. Most tests go through
 * read_text, which runs one text through a memory reader and a FILE reader, compares the two lists
 * and returns the memory one to be matched against expected pairs of number and text. The cleaning
 * table calls clean_config_line directly, and the piece-length test builds its own reader because
 * the limit must be set before reading starts.
 */
#include "common/config_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {

using Lines = std::vector<std::pair<int, std::string>>;

Lines read_all(ConfigLineReader& reader) {
  Lines out;
  std::string line;
  while (reader.next(&line)) out.emplace_back(reader.line_number(), line);
  return out;
}

// Reads the text both from memory and through a FILE, which must agree.
Lines read_text(const std::string& text) {
  ConfigLineReader mem(text);
  Lines from_mem = read_all(mem);
  // fmemopen wants a writable pointer, and the copy must outlive the stream opened on it.
  std::string copy = text;
  FILE* f = fmemopen(copy.data(), copy.size(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "fmemopen";
    return from_mem;
  }
  ConfigLineReader file(f);
  Lines from_file = read_all(file);
  std::fclose(f);
  EXPECT_EQ(from_mem, from_file);
  return from_mem;
}

TEST(ConfigLineTest, CleaningRules) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case kCases[] = {
      {"Address 2:5020/99", "Address 2:5020/99"},
      {"  \tPort\t1  \r\n", "Port 1"},
      {"Modem_Init ATZ;comment", "Modem_Init ATZ"},
      {"Text a;b", "Text a"},  // no way to write ';' in a value
      {"; only a comment", ""},
      {"a\tb\t\tc", "a b  c"},
      {"x\ry", "xy"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_config_line(c.raw), c.want);
  }
}

TEST(ConfigLineTest, LinesAreNumberedAndEmptyOnesSkipped) {
  Lines got = read_text("first\n\n; comment\r\n  \t \nsecond value\r\nlast without newline");
  EXPECT_EQ(got, (Lines{{1, "first"}, {5, "second value"}, {6, "last without newline"}}));
}

TEST(ConfigLineTest, OverlongLineIsSplitNotTruncated) {
  std::string head(kConfigLineMax, 'a');
  std::string tail = "Tail_Keyword value";
  Lines got = read_text(head + tail + "\nnext\n");
  EXPECT_EQ(got, (Lines{{1, head}, {2, tail}, {3, "next"}}));
  // A line 450 characters long gives three pieces.
  std::string big;
  for (int i = 0; i < 450; ++i) big.push_back(static_cast<char>('a' + i % 26));
  got = read_text(big);
  ASSERT_EQ(got.size(), 3u);
  // The pieces hold 198, 198 and 54 characters; joined, they show that nothing is lost at a split.
  EXPECT_EQ(got[0].second + got[1].second + got[2].second, big);
  EXPECT_EQ(got[2].first, 3);
}

TEST(ConfigLineTest, LineOfExactlyTheMaximumIsOneLine) {
  std::string exact(kConfigLineMax, 'b');
  EXPECT_EQ(read_text(exact + "\nx\n"), (Lines{{1, exact}, {2, "x"}}));
  EXPECT_EQ(read_text(exact + "\r\nx\r\n"), (Lines{{1, exact}, {2, "x"}}));
}

TEST(ConfigLineTest, CarriageReturnsDoNotCountTowardsTheMaximum) {
  // 197 characters plus d fill the piece; CR is dropped before the length test, so the newline
  // still closes it.
  std::string line(kConfigLineMax - 1, 'c');
  EXPECT_EQ(read_text(line + "d\r\ne\r\n"), (Lines{{1, line + "d"}, {2, "e"}}));
}

TEST(ConfigLineTest, SplitPieceIsCleanedOnItsOwn) {
  // The comment starts in the second piece; the first piece keeps its text,
  // the second is cleaned as a line of its own.
  std::string head = "Key " + std::string(kConfigLineMax - 4, 'v');
  // The head is 4 + 194 = 198 characters, so the two blanks open the second piece and are stripped
  // there.
  Lines got = read_text(head + "  tail ; comment\n");
  EXPECT_EQ(got, (Lines{{1, head}, {2, "tail"}}));
}

TEST(ConfigLineTest, ZeroByteReadsAsBlank) {
  // The length is given because a plain literal would end at the zero byte.
  std::string text("a\0b\n", 4);
  EXPECT_EQ(read_text(text), (Lines{{1, "a b"}}));
}

TEST(ConfigLineTest, SmallerPieceLengthForSideFiles) {
  ConfigLineReader reader(std::string_view("0123456789abc\nxy\n"));
  reader.set_line_max(5);
  EXPECT_EQ(read_all(reader), (Lines{{1, "01234"}, {2, "56789"}, {3, "abc"}, {4, "xy"}}));
}

TEST(ConfigLineTest, EmptyInput) {
  EXPECT_TRUE(read_text("").empty());
  // None of these lines survives cleaning, so next() runs on to the end and returns false.
  EXPECT_TRUE(read_text("\n\n;x\n").empty());
}

}  // namespace
}  // namespace korvex
