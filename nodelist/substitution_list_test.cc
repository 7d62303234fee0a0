/*
 * Parses short lists held in string literals and checks the entries, passwords, boxes and error
 * lines that come out, then hands a parsed list to a SubstitutionLookup and checks the node
 * records it answers with. The lookup gets its list through set_list rather than reload, so no
 * list file is needed. Settings, own addresses and the fake clock are declared before the lookup
 * because it keeps references to them.
 */
#include "nodelist/substitution_list.h"

#include <gtest/gtest.h>

#include "config/time_window.h"

namespace korvex {
namespace {

OwnAddresses own() {
  OwnAddresses o;
  o.main = {{2, 5020, 1, 0}, ""};
  return o;
}

TEST(SubstitutionList, EntriesPasswordsAndBoxes) {
  std::vector<int> errors;
  const SubstitutionList list = parse_substitution_list(
      "; comment\n"
      "2:5020/* FLAGS CM\n"
      "2:5020/100 PHONE 127.0.0.1:60179 password secret BOX /var/box100\n"
      "# TIME 22:00-06:00\n"
      "2:5020/101=HIDDEN 7-095-111 PSW Other\n"
      "[section]\n"
      "not-an-address PHONE 1\n",
      own(), &errors);
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_FALSE(list.entries[0].exact());
  EXPECT_EQ(list.entries[1].text, "PHONE 127.0.0.1:60179 TIME 22:00-06:00");
  EXPECT_EQ(list.entries[2].text, "HIDDEN 7-095-111");
  ASSERT_EQ(list.passwords.size(), 2u);
  EXPECT_EQ(list.passwords[0].passwords, "SECRET");
  ASSERT_EQ(list.boxes.size(), 1u);
  EXPECT_EQ(list.boxes[0].directory, "/var/box100/");
  EXPECT_EQ(errors, std::vector<int>{7});
}

TEST(SubstitutionList, LookupGivesTheDiallingData) {
  Settings settings;
  settings.baud = 19200;
  const OwnAddresses o = own();
  FakeClock clock;
  SubstitutionLookup lookup(settings, o, clock);
  lookup.set_list(parse_substitution_list(
      "2:5020/100 PHONE 127.0.0.1:60179 CM WAIT 30 DIAL ATDT FLAGS V34,ZPause\n"
      "2:5020/101 PHONE 1-2-3 TIME 1.02:00-1.03:00 HIDDEN 4-5-6 TIME CM FTIME 1.00:00-1.01:00\n"
      "2:5020/102 SPEED 2400\n"
      "2:5020/* PHONE 9-9-9\n",
      o, nullptr));
  NodeRecord r;
  ASSERT_TRUE(lookup.lookup_node_resolved({2, 5020, 100, 0}, &r));
  // Entry 100 has no SPEED, so the rate comes from the settings; entry 102 below replaces it with
  // 2400.
  EXPECT_EQ(r.baud, 19200);
  EXPECT_EQ(r.wait, 30);
  EXPECT_EQ(r.selected, kNoLineSelected);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].phone, "127.0.0.1:60179");
  EXPECT_EQ(r.lines[0].dial, "ATDT");
  EXPECT_TRUE(lookup.window_open(r.lines[0].call_windows));
  EXPECT_NE(r.lines[0].capabilities & (1u << 17), 0u);  // V34
  EXPECT_NE(r.lines[0].capabilities & (1u << 7), 0u);   // and V32 with it
  EXPECT_EQ(r.lines[0].line_flags, kLineZPause);

  ASSERT_TRUE(lookup.lookup_node_resolved({2, 5020, 101, 0}, &r));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1].phone, "4-5-6");
  EXPECT_TRUE(lookup.window_open(r.lines[1].call_windows));
  EXPECT_FALSE(r.lines[1].request_windows.empty());
  // Monday 02:30 is inside line 0's window.
  const int64_t monday_0230 = 4 * 86400 + 2 * 3600 + 1800;  // 5 Jan 1970 was a Monday
  EXPECT_GT(minutes_left_in_window(r.lines[0].call_windows, monday_0230), 0);
  EXPECT_EQ(minutes_left_in_window(r.lines[0].call_windows, monday_0230 + 3600), 0);

  // No phone: never callable. A pattern alone does not make a node known.
  ASSERT_TRUE(lookup.lookup_node_resolved({2, 5020, 102, 0}, &r));
  EXPECT_TRUE(r.lines[0].phone.empty());
  EXPECT_FALSE(lookup.window_open(r.lines[0].call_windows));
  EXPECT_EQ(r.baud, 2400);
  EXPECT_FALSE(lookup.lookup_node_resolved({2, 5020, 103, 0}, &r));
  EXPECT_EQ(lookup.known_addresses().size(), 3u);
}

}  // namespace
}  // namespace korvex
