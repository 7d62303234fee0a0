// Tables for the received-name rules: cleaning hostile names, 8.3, the rename
// ladder, the Rx mask lists, DOS stamps and the classification of files.
#include "session/inbound_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"

namespace korvex {
namespace {

// Expected names are in upper case because folding is the cleaner's last step, whatever the case
// of the offer.
TEST(CleanOfferedName, HostileNamesBecomeSafeLocalNames) {
  struct Case {
    const char* offered;
    bool long_names;
    const char* expect;
    bool had_directory;
  };
  const Case kCases[] = {
      {"../x", false, "X", true},
      {"/etc/passwd", false, "PASSWD", true},
      {"a/b/../../c", false, "C", true},
      {"..\\..\\windows\\win.ini", false, "WIN.INI", true},
      {"C:\\AUTOEXEC.BAT", false, "AUTOEXEC.BAT", true},
      {"..", false, "NONAME", false},
      {".", false, "NONAME", false},
      {"", false, "NONAME", false},
      {"dir/", false, "NONAME", true},
      {".hidden", true, "HIDDEN", false},
      {"...x.pkt", false, "X.PKT", false},
      {"bad\x01\x1b[2Jname.txt", true, "BAD__[2JNAME.TXT", false},
      {"bad\nname", false, "BAD_NAME", false},
      {"a|b:c", true, "A_B_C", false},
      {"star*?.zip", true, "STAR__.ZIP", false},
      {"trail. . ", true, "TRAIL", false},
      {"MAIL/0000FFFF.PKT", false, "0000FFFF.PKT", true},
      {"verylongname.text", false, "VERYLONG.EXT", false},
      {"verylongname.text", true, "VERYLONGNAME.TEXT", false},
      {"my file.tar.gz", false, "MY_FILE.GZ", false},
      {"file.zip", false, "FILE.ZIP", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offered);
    CleanedName r = clean_offered_name(c.offered, c.long_names);
    EXPECT_EQ(r.name, c.expect);
    EXPECT_EQ(r.had_directory, c.had_directory);
    EXPECT_EQ(r.name.find('/'), std::string::npos);
    // Indexing [0] relies on the name never being empty; the rows that strip down to nothing come
    // back as NONAME.
    EXPECT_NE(r.name[0], '.');
    // A change of case alone is not worth a log line.
    EXPECT_EQ(r.changed, !iequals(c.expect, c.offered));
  }
}

TEST(CleanOfferedName, OverlongNameIsCutKeepingItsExtension) {
  // 1004 characters go in; the cut keeps 196 of the letters and the four of ".zip", which makes
  // exactly kMaxLocalName.
  std::string offered(1000, 'a');
  offered += ".zip";
  CleanedName r = clean_offered_name(offered, true);
  EXPECT_LE(r.name.size(), kMaxLocalName);
  EXPECT_EQ(r.name.substr(r.name.size() - 4), ".ZIP");
}

TEST(RenameLadder, StepsThroughDigitsAndLetters) {
  struct Case {
    const char* name;
    bool work_dir;
    int n;
    const char* expect;
  };
  // The row with n = 11 goes from P to Z in ten steps and wraps to 0 with the last. In "AB..REQ"
  // the work-directory position is index 2, itself a dot, which steps to '0' like any character
  // outside the ladder.
  const Case kCases[] = {
      {"FILE.ZIP", false, 1, "FILE.ZIQ"},
      {"FILE.ZI9", false, 1, "FILE.ZIA"},
      {"FILE.ZIZ", false, 1, "FILE.ZI0"},
      {"FILE.ZIP", false, 11, "FILE.ZI0"},
      {"00010002.REQ", true, 1, "00010003.REQ"},
      {"0001000Z.REQ", true, 1, "00010000.REQ"},
      {"A", false, 1, "B"},
      {"AB..REQ", true, 1, "AB0.REQ"},  // never a separator or a dot
      {"FILE_", false, 1, "FILE0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rename_candidate(c.name, c.work_dir, c.n), c.expect);
  }
  EXPECT_EQ(rename_wildcard("FILE.ZIP", false), "FILE.ZI?");
  EXPECT_EQ(rename_wildcard("00010002.REQ", true), "0001000?.REQ");
  // The 35 steps from any upper-case letter or digit visit 35 other names.
  std::string seen;
  // back() picks out the stepped character, because outside the work directory the ladder changes
  // the last one.
  for (int n = 1; n <= kRenameTries; ++n)
    seen.push_back(rename_candidate("X.ZIP", false, n).back());
  // std::unique only finds neighbouring duplicates, so the characters are sorted first; getting
  // end() back means there were none.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  // P is where the ladder started, so meeting it again would offer the name that is already taken.
  EXPECT_EQ(seen.find('P'), std::string::npos);
}

TEST(RxLists, MasksArcmailAndTheLastMatchDecides) {
  struct Case {
    const char* list;
    const char* name;
    bool match;
  };
  // The "*.*" and "!*.PKT" rows use the same masks in both orders and get opposite answers for
  // X.PKT. The keyword rows cover a weekday followed by a letter, a base that is too short and a
  // keyword in lower case.
  const Case kCases[] = {
      {"*.ZIP", "file.zip", true},          {"*.ZIP", "file.arj", false},
      {"*.ZIP *.ARJ", "X.ARJ", true},       {"*.* !*.PKT", "X.PKT", false},
      {"*.* !*.PKT", "X.ZIP", true},        {"!*.PKT *.*", "X.PKT", true},
      {"README", "readme", true},  // a dot is appended to both
      {"READ%E.?", "README.1", true},       {"READ%E.?", "README.12", false},
      {"ARCMAIL", "0A1B2C3D.SA1", true},    {"ARCMAIL", "0A1B2C3D.SAT", true},
      {"ARCMAIL", "SHORT.MO0", false},      {"ARCMAIL", "0A1B2C3D.ZIP", false},
      {"NOARCMAIL", "0A1B2C3D.TU0", false}, {"NOARCMAIL", "FILE.ZIP", true},
      {"arcmail", "12345678.fr9", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.name);
    EXPECT_EQ(rx_list_matches(c.list, c.name), c.match);
  }
}

TEST(RxLists, AtFileListsMatchWhenAnyLineMatches) {
  int reads = 0;
  ListFileReader reader = [&](const std::string& path) -> std::optional<std::vector<std::string>> {
    ++reads;
    if (path != "lists.txt") return std::nullopt;
    // The lines cover a plain mask, a blank, a comment, a keyword and a reference to the list
    // itself.
    return std::vector<std::string>{"*.ZIP", "", "; comment", "ARCMAIL", "@lists.txt"};
  };
  EXPECT_TRUE(rx_list_matches("@lists.txt", "A.ZIP", reader));
  EXPECT_TRUE(rx_list_matches("@lists.txt", "00000001.WE0", reader));
  // A.ARJ matches no line, so the walk gets as far as the self-reference and has to pass over it.
  EXPECT_FALSE(rx_list_matches("@lists.txt", "A.ARJ", reader));
  EXPECT_FALSE(rx_list_matches("@missing.txt", "A.ZIP", reader));
  // Four calls with an "@" list make four reads, the one for the missing file included.
  EXPECT_EQ(reads, 4);  // a list file naming itself is not followed
  // No reader is passed here; plain masks do not need one.
  EXPECT_TRUE(rx_lists_match({"*.ARJ", "*.ZIP"}, "B.ZIP"));
  EXPECT_FALSE(rx_lists_match({}, "B.ZIP"));
}

TEST(DosStamp, DateAndTimeFieldsAndTheTwoSecondTolerance) {
  // 2024-03-15 13:45:31 UTC
  std::optional<DosStamp> s = dos_stamp(1710510331);
  ASSERT_TRUE(s);
  // 44 is 2024 - 1980, and the 16 in the time below is (31 + 1) / 2.
  EXPECT_EQ(s->date, 15 + (3 << 5) + (44 << 9));
  EXPECT_EQ(s->time, (13 << 11) + (45 << 5) + 16);
  // 31 s and 33 s differ only in the lowest bit of the time field; 35 s not.
  EXPECT_TRUE(dos_stamps_match(*s, *dos_stamp(1710510333)));
  // 35 seconds are stored as 18, which becomes 19 with the low bit set, against 17 for the stored
  // 16.
  EXPECT_FALSE(dos_stamps_match(*s, *dos_stamp(1710510335)));
  // Exactly one day later the time field is equal, so only the date can tell the two apart.
  EXPECT_FALSE(dos_stamps_match(*s, *dos_stamp(1710510331 + 86400)));
  // The year of this time does not fit the int in std::tm, so the conversion reports failure.
  EXPECT_FALSE(dos_stamp(INT64_MAX));
}

TEST(Classification, ArchivesTicsPacketsAndOthers) {
  struct Case {
    const char* name;
    ReceivedKind kind;
  };
  // Several rows isolate one rule. The base of NODELIST.Z24 passes the digit and A-V test, so only
  // its extension rules it out, and 0A1B2C3W.SA1 fails on its last base character alone.
  const Case kCases[] = {
      {"0A1B2C3D.SA1", ReceivedKind::kMailArchive},
      {"0000FFFF.MO0", ReceivedKind::kMailArchive},
      {"XVVVVVVV.SU9", ReceivedKind::kMailArchive},
      {"0A1B2C3W.SA1", ReceivedKind::kOther},  // W is past V
      {"0A1B2C3D.ZIP", ReceivedKind::kOther},
      {"FILE0001.TIC", ReceivedKind::kTic},
      {"FILE0001.XIC", ReceivedKind::kTic},
      {"0000FFFF.PKT", ReceivedKind::kPacket},
      {"NODELIST.Z24", ReceivedKind::kOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_received(c.name), c.kind);
  }
}

TEST(RequestNames, EightHexDigitsGiveNetAndNode) {
  uint16_t net = 0, node = 0;
  EXPECT_TRUE(parse_request_name("00010002.REQ", &net, &node));
  EXPECT_EQ(net, 1);
  EXPECT_EQ(node, 2);
  // Lower-case digits are accepted too, and values with the top bit set check that nothing is lost
  // in the split.
  EXPECT_TRUE(parse_request_name("ffffabcd.req", &net, &node));
  EXPECT_EQ(net, 0xFFFF);
  EXPECT_EQ(node, 0xABCD);
  // The three refusals differ: a dot at index 7, a G among the digits, and a base of only four
  // characters.
  EXPECT_FALSE(parse_request_name("0001002.REQ", &net, &node));
  EXPECT_FALSE(parse_request_name("0001000G.REQ", &net, &node));
  EXPECT_FALSE(parse_request_name("FILE.REQ", &net, &node));
}

}  // namespace
}  // namespace korvex
