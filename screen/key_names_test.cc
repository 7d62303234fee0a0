/*
 * Checks both directions of the key naming with tables of fixed codes, then sweeps the codes from
 * 1 to 0xFFFF to show that names and codes agree. SCOPED_TRACE puts the name or text of the
 * current row into a failure message, since the checks run in loops.
 */
#include "screen/key_names.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct NameCase {
  KeyCode code;
  const char* name;
};

// Both 'q' and 'Q' expect <Q>, so the name alone does not tell the case. 0x003D expects
// hexadecimal: a plain '=' has no name, though parse_key_name reads <=>.
TEST(KeyName, GivesTheNamesOfTheKeyList) {
  const NameCase kCases[] = {
      {0x2D00, "<Alt-X>"},    {0x3B00, "<F1>"},        {0x0001, "<Ctrl-A>"},
      {0x4800, "Hex 4800"},   {0x0009, "<Tab>"},       {0x000D, "<Ret>"},
      {0x0F00, "<Shift-Tab>"}, {0x9400, "<Ctrl-Tab>"}, {0xA500, "<Alt-Tab>"},
      {0x8300, "<Alt-=>"},    {'7', "<7>"},            {0x7E00, "<Alt-7>"},
      {0x8100, "<Alt-0>"},    {'q', "<Q>"},            {'Q', "<Q>"},
      {0x1A, "<Ctrl-Z>"},     {0x8600, "<F12>"},       {0x8C00, "<Alt-F12>"},
      {0x6800, "<Alt-F1>"},   {0x5E00, "<Ctrl-F1>"},   {0x5D00, "<Shift-F10>"},
      {0x8800, "<Shift-F12>"}, {0x8A00, "<Ctrl-F12>"}, {0x003D, "Hex 003d"},
      {0x0000, "Hex 0000"},   {0xFFFF, "Hex ffff"},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_name(c.code), c.name);
  }
}

struct ParseCase {
  const char* text;
  KeyCode code;
};

// The rows cover the lenient side too: either case, leading blanks, text after '>' and a missing
// '>'. A name that leaves no key gives 0.
TEST(ParseKeyName, ReadsShiftWordsKeysAndHexadecimal) {
  const ParseCase kCases[] = {
      {"<Alt-F1>", 0x6800},
      {"<Ctrl-Tab>", 0x9400},
      {"<Shift-F12>", 0x8800},
      {"1C00", 0x1C00},
      {"<alt-x>", 0x2D00},
      {"  <Alt-X>", 0x2D00},
      {"<ALT X>", 0x2D00},
      {"<X Alt>", 0x2D00},  // the shift word may stand anywhere
      {"<Tab>", 0x09},
      {"<Shift-Tab>", 0x0F00},
      {"<Alt-Tab>", 0xA500},
      {"<Ret>", 0x0D},
      {"<Enter>", 0x0D},
      {"<Ctrl-Enter>", 0x0A},
      {"<Alt-Ret>", 0x1C00},
      {"<=>", '='},
      {"<Alt-=>", 0x8300},
      {"<F10>", 0x4400},
      {"<F11>", 0x8500},
      {"<Ctrl-F1>", 0x5E00},
      {"<Shift-F1>", 0x5400},
      {"<Alt-F12>", 0x8C00},
      {"<Ctrl-A>", 0x01},
      {"<Ctrl-Z>", 0x1A},
      {"<A>", 'a'},
      {"<Shift-A>", 'A'},
      {"<5>", '5'},
      {"<Alt-5>", 0x7C00},
      {"<Alt-0>", 0x8100},
      {"<F13>", 0xF13},     // not a function key: hexadecimal
      {"<2D00>", 0x2D00},   // a bare word is hexadecimal
      {"<Alt-X>trailing", 0x2D00},
      {"<Alt-", 0},
      {"<>", 0},
      {"", 0},
      {"zz", 0},
      {"3b00", 0x3B00},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_key_name(c.text), c.code);
  }
}

TEST(ParseKeyName, ReadsBackEveryNameItGives) {
  // Every code with a name (not "Hex") reads back as the same key; letters
  // read back as the unshifted letter.
  for (unsigned code = 1; code <= 0xFFFF; ++code) {
    std::string name = key_name(static_cast<KeyCode>(code));
    if (name.rfind("Hex", 0) == 0) continue;
    KeyCode expect = static_cast<KeyCode>(code);
    // key_name(0x41) is <A>, and parse_key_name gives 0x61 for a letter without a shift word, so
    // capitals expect the small letter.
    if (code >= 'A' && code <= 'Z') expect = static_cast<KeyCode>(code - 'A' + 'a');
    SCOPED_TRACE(name);
    // ASSERT stops at the first mismatch, which keeps one broken rule from printing thousands of
    // failures.
    ASSERT_EQ(parse_key_name(name), expect);
  }
}

}  // namespace
}  // namespace korvex
