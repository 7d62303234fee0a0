/*
 * Checks the cp866 helpers where a slip is likely: at the ends of the letter ranges, on the bytes
 * next to them, with lengths that do not fit and with start positions past the end. The tests
 * share no state, so their order does not matter. Cyrillic text is written as byte escapes, which
 * keeps the checks independent of the source encoding.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(TextTest, Cp866FoldingPairs) {
  struct Case {
    unsigned char upper, lower;
  };
  const Case kCases[] = {
      {'A', 'a'}, {'Z', 'z'}, {0x80, 0xA0} /* А а */, {0x8F, 0xAF} /* П п */,
      {0x90, 0xE0} /* Р р */, {0x9F, 0xEF} /* Я я */, {0xF0, 0xF1} /* Ё ё */,
      {0xF2, 0xF3}, {0xF4, 0xF5}, {0xF6, 0xF7},
  };
  for (const Case& c : kCases) {
    // The cast makes a failure print the byte as a number, not as a character.
    SCOPED_TRACE(static_cast<int>(c.upper));
    EXPECT_EQ(oem_toupper(c.lower), c.upper);
    EXPECT_EQ(oem_tolower(c.upper), c.lower);
    EXPECT_EQ(oem_toupper(c.upper), c.upper);
    EXPECT_EQ(oem_tolower(c.lower), c.lower);
  }
}

TEST(TextTest, NonLettersAreLeftAlone) {
  // Digits, punctuation, box drawing (0xB0-0xDF) and the symbols 0xF8-0xFF.
  for (int c : {int{'0'}, int{'@'}, int{'['}, int{'`'}, int{'{'}, 0xB0, 0xC4, 0xDF, 0xF8, 0xFF, 0x00}) {
    // '@', '[', '`' and '{' are the direct neighbours of A-Z and a-z, so a range one too wide
    // shows up here.
    SCOPED_TRACE(c);
    EXPECT_EQ(oem_toupper(static_cast<unsigned char>(c)), c);
    EXPECT_EQ(oem_tolower(static_cast<unsigned char>(c)), c);
  }
}

TEST(TextTest, CaseInsensitiveCompareFoldsCyrillic) {
  // Each letter has the opposite case in the second word, and both lower-case blocks occur.
  EXPECT_TRUE(iequals("\x8F\xE0\xA8\xA2\xA5\xE2", "\xAF\x90\x88\x82\x85\x92"));  // Привет / пРИВЕТ
  EXPECT_TRUE(iequals("Bink_Outbound", "BINK_OUTBOUND"));
  EXPECT_FALSE(iequals("abc", "abcd"));
  EXPECT_LT(icompare("abc", "ABD"), 0);
  EXPECT_GT(icompare("b", "A"), 0);
  EXPECT_LT(icompare("ab", "AB1"), 0);
  EXPECT_EQ(icompare("", ""), 0);
  EXPECT_TRUE(istarts_with("PROCESS_Flag", "process"));
  EXPECT_FALSE(istarts_with("PRO", "process"));
  EXPECT_TRUE(iends_with("file.PKT", ".pkt"));
  // The suffix is longer than the text: the length test has to come before the subtraction, which
  // would wrap.
  EXPECT_FALSE(iends_with("t", ".pkt"));
}

TEST(TextTest, FindWithoutCase) {
  EXPECT_EQ(ifind("Some HideAKA 2:*", "hideaka "), 5u);
  // Starting at 1 passes over the match at 0, so the upper-case copy at 3 is found.
  EXPECT_EQ(ifind("abcABC", "abc", 1), 3u);
  EXPECT_EQ(ifind("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(ifind("abc", "x"), std::string_view::npos);
  EXPECT_EQ(ifind("abc", "", 2), 2u);
  EXPECT_EQ(ifind("abc", "a", 9), std::string_view::npos);
}

TEST(TextTest, TrimAndWords) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_left("  x "), "x ");
  EXPECT_EQ(trim_right("  x "), "  x");
  EXPECT_EQ(trim("   "), "");
  std::string_view rest;
  EXPECT_EQ(next_word("  one  two three", &rest), "one");
  EXPECT_EQ(rest, "two three");
  EXPECT_EQ(next_word("", &rest), "");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(oem_upper("ab\xA0"), "AB\x80");
  EXPECT_EQ(oem_lower("AB\x90"), "ab\xE0");
}

}  // namespace
}  // namespace korvex
