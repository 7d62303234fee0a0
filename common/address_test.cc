/*
 * Pins down how FidoNet addresses are read, printed, matched against masks and compared with the
 * system's own addresses, and how AKA words and alias lines fill the tables. Most tests walk a
 * table of cases, with SCOPED_TRACE naming the row that failed. The fixture's own addresses supply
 * the parser's defaults and the entries to look up, so changing them shifts many expected values.
 * The main-address and reduced parsers are tested without the fixture, and the last test goes
 * through a real file in a temporary directory.
 */
#include "common/address.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_tree.h"

namespace korvex {
namespace {

// A system at 2:5020/99.1 (a point, so "Boss" works) with some AKAs.
class AddressTest : public ::testing::Test {
 protected:
  // The three AKAs play different parts: 2:5020/99 is the node that the main point 2:5020/99.1
  // belongs to, 1:2/3 has its own zone and domain, and 3:4/5.6 is a point whose node has no entry.
  // The second alias name, at 70 characters, is longer than format_address prints.
  AddressTest() {
    own_.main = {{2, 5020, 99, 1}, "fidonet"};
    own_.akas = {{{2, 5020, 99, 0}, ""}, {{1, 2, 3, 0}, "othernet"}, {{3, 4, 5, 6}, ""}};
    own_.aliases = {{{2, 5020, 1, 0}, "Alex Home"}, {{1, 2, 3, 4}, std::string(70, 'n')}};
  }
  // gtest builds a new fixture object for each TEST_F, so a test may change this table without
  // disturbing the others.
  OwnAddresses own_;
};

// want, domain and flags are compared only when result is 0; rows expecting -1 leave them blank.
struct ParseCase {
  const char* text;
  int result;
  Address want;
  const char* domain;
  int flags;
};

TEST_F(AddressTest, TypedFormsGiveTheDocumentedAddresses) {
  // Numbers wrap to 16 bits: 40000 - 65536 = -25536. Of 123456789 only 12345678 is read, and
  // 12345678 - 188 * 65536 = 24910. The "\xEE" "4" literals are split because a hex escape would
  // otherwise take in the digit 4.
  const ParseCase kCases[] = {
      {"1:2/3.4", 0, {1, 2, 3, 4}, "", 0},
      {"1:2/3", 0, {1, 2, 3, 0}, "", 0},
      {"2/3.4", 0, {2, 2, 3, 4}, "", 0},
      {"2/3", 0, {2, 2, 3, 0}, "", 0},
      {"3.4", 0, {2, 5020, 3, 4}, "", 0},
      {"3", 0, {2, 5020, 3, 0}, "", 0},
      {".4", 0, {2, 5020, 99, 4}, "", 0},
      {"*", 0, {2, 5020, 99, -1}, "", 0},
      {".*", 0, {2, 5020, 99, -1}, "", 0},
      {"1:2/*", 0, {1, 2, -1, -1}, "", 0},
      {"1:*/*", 0, {1, -1, -1, -1}, "", 0},
      {"1:*", 0, {1, -1, 0, 0}, "", 0},
      {"2:*", 0, {2, -1, 0, 0}, "", 0},
      {"2:*/*", 0, {2, -1, -1, -1}, "", 0},
      {"All", 0, {-1, -1, -1, -1}, "", 0},
      {"aLL", 0, {-1, -1, -1, -1}, "", 0},
      {"*:*/*.*", 0, {-1, -1, -1, -1}, "", 0},
      {"1:50*/*", 0, {1, 50, -1, -1}, "", kPrefixNet},
      {"1:2/3*", 0, {1, 2, 3, 0}, "", kPrefixNode},
      {"1*:2/3.4*", 0, {1, 2, 3, 4}, "", kPrefixZone | kPrefixPoint},
      {"1:2/3.4@fidonet", 0, {1, 2, 3, 4}, "fidonet", 0},
      {"1:2/3@averyveryverylongdomain", 0, {1, 2, 3, 0}, "averyveryverylo", 0},
      {"Boss", 0, {2, 5020, 99, 0}, "", 0},
      {"boss", 0, {2, 5020, 99, 0}, "", 0},
      {"-1", -1, {}, "", 0},
      {"  1:2/3.4  ", 0, {1, 2, 3, 4}, "", 0},
      {"\t5020/7\t", 0, {2, 5020, 7, 0}, "", 0},
      {"/5", 0, {2, 5020, 5, 0}, "", 0},
      {"/*", 0, {2, 5020, -1, -1}, "", 0},
      {"5020/*", 0, {2, 5020, -1, -1}, "", 0},
      {"%:2/3", 0, {-3, 2, 3, 0}, "", 0},
      {"1:2/%", 0, {1, 2, -3, 0}, "", 0},
      {"1:2/3%", -1, {}, "", 0},  // '%' right after a digit
      {"1:2/3\xEE" "4", 0, {1, 2, 3, 4}, "", 0},
      {"3\xEE" "4", 0, {2, 5020, 3, 4}, "", 0},
      {"alex home", 0, {2, 5020, 1, 0}, "", 0},
      {"1:2/40000", 0, {1, 2, -25536, 0}, "", 0},  // kept as 16 bits
      {"1:2/123456789.5", 0, {1, 2, 24910, 5}, "", 0},  // 8 characters per number
      {"", -1, {}, "", 0},
      {"   ", -1, {}, "", 0},
      {"\\", -1, {}, "", 0},  // no queue cursor
      {"abc", -1, {}, "", 0},
      {"1:2/3x", -1, {}, "", 0},
      {"1:2 /3", -1, {}, "", 0},
      {"@domain", -1, {}, "", 0},
      {"/", -1, {}, "", 0},
      {"-", -1, {}, "", 0},
      {"1:2/3@", 0, {1, 2, 3, 0}, "", 0},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    Address a;
    // Starting from "stale" and -1 shows that a successful parse writes both outputs even when the
    // text has no domain and no prefix wildcard.
    std::string domain = "stale";
    int flags = -1;
    // ASSERT leaves the test at the first wrong result, so later rows do not run; the EXPECT
    // checks below let the loop go on.
    ASSERT_EQ(parse_address(own_, c.text, &a, &domain, &flags), c.result);
    if (c.result != 0) continue;
    // Compared as text first, because gtest can show an Address, which has no print operator here,
    // only as raw bytes.
    EXPECT_EQ(format_address(own_, a, "", false, false), format_address(own_, c.want, "", false, false));
    EXPECT_EQ(a, c.want);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(flags, c.flags);
  }
}

// "Boss" is the main address with its point set to 0, so it needs a main address that is a point.
// With 2:5020/99.0 there is no boss to name.
TEST_F(AddressTest, BossFailsWhenTheMainAddressIsANode) {
  own_.main.address.point = 0;
  Address a;
  EXPECT_EQ(parse_address(own_, "Boss", &a), -1);
}

// The blanks around the backslash are dropped, and the domain is emptied because the cursor
// carries none. Without has_queue_cursor the same form fails, as the typed-forms table shows.
TEST_F(AddressTest, BackslashIsTheQueueCursor) {
  own_.has_queue_cursor = true;
  own_.queue_cursor = {7, 8, 9, 0};
  Address a;
  std::string domain = "x";
  ASSERT_EQ(parse_address(own_, " \\ ", &a, &domain), 0);
  EXPECT_EQ(a, (Address{7, 8, 9, 0}));
  EXPECT_EQ(domain, "");
}

// The point is left unchecked, since it comes from a cut run of nines; the node, read before the
// cut, must survive.
TEST_F(AddressTest, OverlongTextIsCutAndNeverOverruns) {
  std::string text = "1:2/3." + std::string(5000, '9') + "@" + std::string(5000, 'd');
  Address a;
  std::string domain;
  EXPECT_EQ(parse_address(own_, text, &a, &domain), 0);  // cut before the '@'
  EXPECT_EQ(domain, "");
  EXPECT_EQ(a.node, 3);
  std::string junk(300, '*');
  EXPECT_EQ(parse_address(own_, junk, &a), 0);
  std::string bytes;
  // Built byte by byte because the text starts with a zero byte, which would end a C string at
  // once.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(parse_address(own_, bytes, &a), -1);
}

TEST_F(AddressTest, DefaultsComeFromTheOwnMain) {
  Address a;
  EXPECT_EQ(parse_address(own_, "7", &a), 0);
  EXPECT_EQ(a, (Address{2, 5020, 7, 0}));
  // A default OwnAddresses has the main address 1:1/1.1, so "7" becomes 1:1/7.0 and nothing of the
  // fixture's 2:5020 shows up.
  EXPECT_EQ(parse_address(OwnAddresses{}, "7", &a), 0);
  EXPECT_EQ(a, (Address{1, 1, 7, 0}));
}

// The short form drops the zone only when it equals the main zone, here 2, and a point of 0 is
// left out. Wildcard fields print as plain -1, not as '*'.
TEST_F(AddressTest, FormatRules) {
  struct Case {
    Address a;
    const char* domain;
    bool short_form, use_alias;
    const char* want;
  };
  const Case kCases[] = {
      {{2, 5020, 99, 1}, "", true, false, "5020/99.1"},
      {{2, 5020, 99, 0}, "", true, false, "5020/99"},
      {{1, 2, 3, 0}, "", true, false, "1:2/3"},
      {{1, 2, 3, 0}, "", false, false, "1:2/3"},
      {{2, 5020, 99, 1}, "", false, false, "2:5020/99.1"},
      {{-1, -1, -1, -1}, "", false, false, "-1:-1/-1.-1"},
      {{1, 2, 3, 4}, "fidonet", false, false, "1:2/3.4@fidonet"},
      {{2, 5020, 99, 0}, "fidonet", true, false, "5020/99@fidonet"},
      {{2, 5020, 1, 0}, "", false, true, "Alex Home"},
      {{2, 5020, 1, 0}, "", false, false, "2:5020/1"},
      {{2, 5020, 1, 1}, "", false, true, "2:5020/1.1"},  // aliases match all four fields
      {{1, 2, 3, 4}, "", false, true, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {{-32768, 32767, -3, 0}, "", false, false, "-32768:32767/-3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_address(own_, c.a, c.domain, c.short_form, c.use_alias), c.want);
  }
  // Guards the expected text above: the row proves that the 70-character alias is cut to 59 only
  // if the literal really has 59.
  EXPECT_EQ(std::string("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn").size(), 59u);
}

// Minus signs after a separator can be read back, so 1:2/-1.-1 survives the round trip. With zone
// -1 the text itself starts with the minus, and the parse fails.
TEST_F(AddressTest, PrintedFormParsesBack) {
  const Address kAddrs[] = {{1, 2, 3, 4}, {2, 5020, 99, 0}, {-1, -1, -1, -1}, {1, 2, -1, -1}};
  for (const Address& a : kAddrs) {
    std::string text = format_address(own_, a, "", false, false);
    SCOPED_TRACE(text);
    Address back;
    if (a.zone == -1) {
      // A leading minus is refused; the wildcard form "*" is the way to type it.
      EXPECT_EQ(parse_address(own_, text, &back), -1);
      continue;
    }
    ASSERT_EQ(parse_address(own_, text, &back), 0);
    EXPECT_EQ(back, a);
  }
}

// The prefix is compared with the decimal digits of the number: 50* takes 50, 500, 509, 5000 and
// 5099, but not 51 or 5. A negative net does not match, so 5* refuses -5. The other fields keep
// their usual rules.
TEST_F(AddressTest, PrefixWildcardMasks) {
  struct Case {
    const char* mask;
    Address a;
    int want;
  };
  const Case kCases[] = {
      {"1:50*/*", {1, 50, 1, 0}, 1},
      {"1:50*/*", {1, 500, 7, 0}, 1},
      {"1:50*/*", {1, 509, 7, 3}, 1},
      {"1:50*/*", {1, 5000, 1, 0}, 1},
      {"1:50*/*", {1, 5099, 9, 0}, 1},
      {"1:50*/*", {1, 51, 1, 0}, 0},
      {"1:50*/*", {1, 6, 1, 0}, 0},
      {"1:50*/*", {1, 5, 1, 0}, 0},
      {"1:50*/*", {2, 500, 1, 0}, 0},
      {"1:5*/*", {1, -5, 1, 0}, 0},
      {"1:2/3*", {1, 2, 30, 0}, 1},
      {"1:2/3*", {1, 2, 3, 0}, 1},
      {"1:2/3*", {1, 2, 30, 1}, 0},  // the point is still 0
      {"1:2/3*", {1, 2, 4, 0}, 0},
  };
  for (const Case& c : kCases) {
    // The address is part of the trace because several rows share one mask.
    SCOPED_TRACE(std::string(c.mask) + " vs " + format_address(own_, c.a, "", false, false));
    EXPECT_EQ(match_address_mask(own_, c.mask, c.a), c.want);
  }
}

// 2 means that the parsed mask equals the address field by field, even where both hold -1; a match
// that needs a wildcard gives 1. A -1 in the address itself is forgiven for zone and point only.
// "*" stands for 2:5020/99.*, taken from the main address, so node 98 fails. A mask that cannot be
// parsed gives 0, not an error.
TEST_F(AddressTest, MaskResults) {
  struct Case {
    const char* mask;
    Address a;
    int want;
  };
  const Case kCases[] = {
      {"1:2/3.4", {1, 2, 3, 4}, 2},
      {"1:2/3", {1, 2, 3, 0}, 2},
      {"1:2/3", {1, 2, 3, 1}, 0},
      {"1:2/*", {1, 2, 3, 1}, 1},
      {"1:2/*", {1, 2, -1, -1}, 2},
      {"All", {5, 6, 7, 8}, 1},
      {"All", {-1, -1, -1, -1}, 2},
      {"1:2/3", {-1, 2, 3, 0}, 1},   // unknown zone matches
      {"1:2/3", {1, 2, 3, -1}, 1},   // unknown point matches
      {"1:2/3", {1, -1, 3, 0}, 0},   // but not an unknown net
      {"1:2/3", {1, 2, -1, 0}, 0},   // nor node
      {"%:2/3", {5, 2, 3, 0}, 1},
      {"*", {2, 5020, 99, 7}, 1},
      {"*", {2, 5020, 98, 7}, 0},
      {"xyz", {1, 2, 3, 4}, 0},
      {"", {1, 2, 3, 4}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mask) + " vs " + format_address(own_, c.a, "", false, false));
    EXPECT_EQ(match_address_mask(own_, c.mask, c.a), c.want);
  }
}

TEST_F(AddressTest, OwnAddressTests) {
  EXPECT_TRUE(is_own_address(own_, {2, 5020, 99, 1}));
  EXPECT_TRUE(is_own_address(own_, {1, 2, 3, 0}));
  // Here the -1 fields are in the address asked about: this one finds the AKA 1:2/3, the next
  // finds 3:4/5.6 by its zone alone.
  EXPECT_TRUE(is_own_address(own_, {-1, 2, 3, -1}));
  EXPECT_TRUE(is_own_address(own_, {3, -1, -1, -1}));
  EXPECT_FALSE(is_own_address(own_, {1, 2, 3, 1}));
  EXPECT_FALSE(is_own_address(own_, {4, -1, -1, -1}));
  // The pseudo-address is refused even when it stands in the AKA table.
  own_.akas.push_back({kBareNumber, ""});
  EXPECT_FALSE(is_own_address(own_, kBareNumber));
  // An entry of zone 0 ends the table.
  own_.akas = {{{1, 2, 3, 0}, ""}, {{0, 0, 0, 0}, ""}, {{4, 4, 4, 0}, ""}};
  EXPECT_TRUE(is_own_address(own_, {1, 2, 3, 0}));
  EXPECT_FALSE(is_own_address(own_, {4, 4, 4, 0}));
}

TEST_F(AddressTest, NodeRelation) {
  // The main address alone would give 1; the exact node entry among the AKAs outranks it.
  EXPECT_EQ(own_node_relation(own_, 2, 5020, 99), 2);  // main is a point, an AKA the node
  EXPECT_EQ(own_node_relation(own_, 1, 2, 3), 2);
  EXPECT_EQ(own_node_relation(own_, 3, 4, 5), 1);
  EXPECT_EQ(own_node_relation(own_, 1, 2, 4), 0);
  own_.akas.clear();
  // With the AKAs gone only the point 2:5020/99.1 is left, so the same node is now just our boss.
  EXPECT_EQ(own_node_relation(own_, 2, 5020, 99), 1);
}

// The main address wins in its own zone although an AKA shares zone 2. Another zone gets its AKA
// with that entry's domain, and a zone without an entry falls back to the main address.
TEST_F(AddressTest, AddressForZone) {
  AddressWithDomain r = own_address_for_zone(own_, 2);
  EXPECT_EQ(r.address, (Address{2, 5020, 99, 1}));
  EXPECT_EQ(r.domain, "fidonet");
  r = own_address_for_zone(own_, 1);
  EXPECT_EQ(r.address, (Address{1, 2, 3, 0}));
  EXPECT_EQ(r.domain, "othernet");
  r = own_address_for_zone(own_, 7);
  EXPECT_EQ(r.address, own_.main.address);
  // A zone 0 entry ends the table here too: placed first, it hides 1:2/3, and zone 1 falls back to
  // the main address.
  own_.akas.insert(own_.akas.begin(), {{0, 0, 0, 0}, ""});
  EXPECT_EQ(own_address_for_zone(own_, 1).address, own_.main.address);
}

// This parser gets no own addresses, so a missing zone is the fixed 2, and net and node must both
// be given: "1:2" fails. The domain is cut to kMaxDomain, 15 characters.
TEST(MainAddressTest, KeywordForms) {
  struct Case {
    const char* text;
    int result;
    Address want;
    const char* domain;
  };
  const Case kCases[] = {
      {"2:5020/99.1", 0, {2, 5020, 99, 1}, ""},
      {"2:5020/99", 0, {2, 5020, 99, 0}, ""},
      {"5020/99.1", 0, {2, 5020, 99, 1}, ""},
      {"463/68", 0, {2, 463, 68, 0}, ""},
      {"1:2/3.4@fidonet.org", 0, {1, 2, 3, 4}, "fidonet.org"},
      {"1:2/3@averyveryverylongdomain", 0, {1, 2, 3, 0}, "averyveryverylo"},
      {"1:2", -1, {}, ""},
      {"1:2/x", -1, {}, ""},
      {"garbage", -1, {}, ""},
      {"", -1, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    AddressWithDomain out;
    ASSERT_EQ(parse_main_address(c.text, &out), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(out.address, c.want);
    EXPECT_EQ(out.domain, c.domain);
  }
}

// Defaults are passed as arguments, so words that need the own-address table, such as "Boss" and
// the backslash, are refused, as are "All", '%' and prefix wildcards. Text after '@' is accepted,
// but there is no output for it.
TEST(ReducedParserTest, DiffersFromTheFullParser) {
  struct Case {
    const char* text;
    int result;
    Address want;
  };
  // Defaults 2:5020/99.
  const Case kCases[] = {
      {"1:2/3.4", 0, {1, 2, 3, 4}},
      {"1:2/3", 0, {1, 2, 3, 0}},
      {"2/3", 0, {2, 2, 3, 0}},
      {"2/3.4", 0, {2, 2, 3, 4}},
      {"3", 0, {2, 5020, 3, 0}},
      {"3.4", 0, {2, 5020, 3, 4}},
      {".4", 0, {2, 5020, 99, 4}},
      {"/3", 0, {2, 5020, 3, 0}},
      {"/*", 0, {2, 5020, -1, -1}},
      {"1:2/*", 0, {1, 2, -1, -1}},
      {"  1:2/3@fidonet", 0, {1, 2, 3, 0}},
      {"-1.5", 0, {2, 5020, -1, 5}},  // a leading minus is accepted
      {"All", -1, {}},
      {"Boss", -1, {}},
      {"\\", -1, {}},
      {"1:2/%", -1, {}},
      {"1:50*/*", -1, {}},  // no prefix wildcards
      {"1:2/3#", -1, {}},
      {"1:2/3\xEE" "4", -1, {}},
      {"", -1, {}},
      {"@x", -1, {}},
      {"1:2", -1, {}},
      // Only 39 characters are read: the node's trailing 7 is cut off.
      {"1:2/00000000000000000000000000000000000007", 0, {1, 2, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Address a;
    ASSERT_EQ(parse_address_reduced(c.text, 2, 5020, 99, &a), c.result);
    if (c.result == 0) {
      EXPECT_EQ(a, c.want);
    }
  }
}

TEST_F(AddressTest, AkaWords) {
  own_.akas.clear();
  EXPECT_EQ(add_aka_words(own_, "1:2/3 4:5/6@dom  7"), 0);
  ASSERT_EQ(own_.akas.size(), 3u);
  EXPECT_EQ(own_.akas[1].address, (Address{4, 5, 6, 0}));
  EXPECT_EQ(own_.akas[1].domain, "dom");
  EXPECT_EQ(own_.akas[2].address, (Address{2, 5020, 7, 0}));
  // Words before the bad one stay: 8:8/8 is appended as the fourth entry, and 9:9/9 is not
  // reached.
  EXPECT_EQ(add_aka_words(own_, "8:8/8 bad 9:9/9"), -1);  // a bad word ends the line
  EXPECT_EQ(own_.akas.size(), 4u);
  std::string many;
  for (int i = 1; i <= 210; ++i) many += "1:1/" + std::to_string(i) + " ";
  // Four entries are already there, so 196 of the 210 words fit and the last one kept is 1:1/196.
  // Running over the limit still returns 0.
  EXPECT_EQ(add_aka_words(own_, many), 0);
  ASSERT_EQ(own_.akas.size(), static_cast<size_t>(kMaxAkas));
  EXPECT_EQ(own_.akas.back().address, (Address{1, 1, 196, 0}));
}

TEST_F(AddressTest, AliasFileLines) {
  const char* text =
      "; address aliases\n"
      "2:5020/1   Alex  Home ; comment\n"
      "\tBoss Uplink\n"
      "1:2/3.4\n"                // no name
      "1:2/* Everyone\n"         // a negative field
      "xyz Nobody\n"             // not an address
      "7 Local node\n";
  std::vector<AddressAlias> aliases;
  std::vector<int> errors;
  parse_address_aliases(own_, text, &aliases, &errors);
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(aliases[0].address, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(aliases[0].name, "Alex  Home");
  EXPECT_EQ(aliases[1].address, (Address{2, 5020, 99, 0}));
  EXPECT_EQ(aliases[1].name, "Uplink");
  EXPECT_EQ(aliases[2].address, (Address{2, 5020, 7, 0}));
  // Comment lines count too, so these are positions in the text, not among the entries.
  EXPECT_EQ(errors, (std::vector<int>{4, 5, 6}));
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

using testing::TempTree;

TEST(AddressAliasFileTest, ReadsTheFileAndReportsBadLines) {
  TempTree dir;
  // An empty root would place the file directly under "/", so the test stops here first.
  ASSERT_FALSE(dir.root().empty());
  std::string file = dir.root() + "/ALIASES.CTL";
  {
    // Binary mode keeps the CR LF line ends exactly as written. The inner block closes the stream,
    // which flushes the text to disk before it is read back.
    std::ofstream out(file, std::ios::binary);
    out << "2:5020/1 Alex Home\r\n\r\nnonsense\r\n1:2/3\tUplink hub\r\n";
  }
  OwnAddresses own;
  own.main = {{2, 5020, 99, 0}, ""};
  std::vector<AddressAlias> aliases;
  std::vector<int> errors;
  ASSERT_EQ(read_address_aliases(own, file, &aliases, &errors), 0);
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[1].address, (Address{1, 2, 3, 0}));
  EXPECT_EQ(aliases[1].name, "Uplink hub");
  EXPECT_EQ(errors, (std::vector<int>{3}));

  // Cleared so that the check below shows that a failed read appends nothing.
  aliases.clear();
  EXPECT_EQ(read_address_aliases(own, dir.root() + "/MISSING.CTL", &aliases, &errors), -1);
  EXPECT_TRUE(aliases.empty());
}

}  // namespace
}  // namespace korvex
