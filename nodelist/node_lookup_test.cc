// Node lookup over an index compiled by the real knc: phone translation, the
// call windows the nodelist flags give, the substitution list over the
// nodelist, "[addr]" lines, the record cache; node conditions and the
// per-node statements.
#include "nodelist/node_lookup.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "config/time_window.h"
#include "knc/knc_test_support.h"

namespace korvex {
namespace {

constexpr uint32_t kPvt = 1u << 3, kCm = 1u << 5, kV32 = 1u << 7, kV32b = 1u << 8,
                   kV34 = 1u << 17, kX75 = 1u << 21;

// 4 Jan 1970 was a Sunday: minutes since then give day and time.
int left_at(const TimeWindows& w, int weekday, int hour, int minute) {
  return minutes_left_in_window(w, weekday, hour, minute);
}

TEST(TranslatePhone, DialTableCountryInternationalAndInsert) {
  struct Case {
    const char* number;
    std::vector<DialTranslation> dial;
    int country;
    const char* international;
    const char* insert;
    const char* want;
  } const kCases[] = {
      {"7-095-123-4567", {{"7-095-", ""}}, 7, "8W10", "", "123-4567"},
      {"7-095-123-4567", {}, 1, "011", "", "0117-095-123-4567"},
      {"7-095-123-4567", {}, 7, "8W10", "", "7-095-123-4567"},
      {"7-095-123-4567", {{"7-095-", "8|#"}}, 7, "", "", "8123-4567#"},
      {"7-812-123-4567", {{"7-095-", ""}, {"7-", "8W"}}, 7, "", "", "8W812-123-4567"},
      // An empty from-text ends the search: the working form is dialled.
      {"7-812-555", {{"", ""}, {"7-", "8W"}}, 7, "", "", "7-812-555"},
      {"   7-095-1", {{"7-095-", ""}}, 7, "", "", "1"},
      {"", {{"7-095-", ""}}, 7, "", "", ""},
      // A domestic number with its area code in brackets.
      {"(095)123-4567", {{"7-095-", ""}}, 7, "00", "", "123-4567"},
      {"44-20-123", {}, 7, "8W10", ",", "8,W,1,0,4,4,-2,0,-1,2,3,"},
      // The result is cut to 39 characters.
      {"7-1234567890123456789012345678901234567890", {{"7-", "9"}}, 7, "", "",
       "912345678901234567890123456789012345678"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.number);
    Settings s;
    s.dial_translations = c.dial;
    s.country = static_cast<int16_t>(c.country);
    s.dial_international = c.international;
    s.dial_insert = c.insert;
    EXPECT_EQ(translate_phone(c.number, s), c.want);
  }
}

// Dial lines that cannot be read are reported with file and line; the
// others stay in order and translate.
class DialTable : public ConfigFixture {};

TEST_F(DialTable, BadLinesReportedTheRestKept) {
  (void)load_text("Dial 7-095-=\nDial 7-812\nDial =8W\nDial 7- 8W|#\nDial international 8W10\n"
                  "Country 7\n");
  EXPECT_EQ(errors_, (std::vector<std::string>{"M289 2 in " + dir_ + "KORVEX.CTL",
                                               "M289 3 in " + dir_ + "KORVEX.CTL"}));
  ASSERT_EQ(settings_.dial_translations.size(), 2u);
  EXPECT_EQ(translate_phone("7-095-111-2233", settings_), "111-2233");
  EXPECT_EQ(translate_phone("7-812-111-2233", settings_), "8W812-111-2233#");
  EXPECT_EQ(translate_phone("1-212-555-0100", settings_), "8W101-212-555-0100");
}

TEST(NodelistLine, FieldsFlagsAndCallWindows) {
  struct Case {
    const char* line;
    int utc_hours;
    bool ok;
    const char* phone;
    uint32_t caps_set;    // these bits set
    uint32_t caps_clear;  // these not
    const char* call_text;
    const char* request_text;
  } const kCases[] = {
      {",1,Sys,City,John_Doe,7-095-123-4567,33600,CM,V34", 0, true, "123-4567",
       kCm | kV32 | kV32b | kV34, 0, "0:00-24:00", ""},
      {",2,Sys,City,Sysop,-Unpublished-,300,CM", 0, true, "", 0, 0, "0:00-0:00", ""},
      {",3,Sys,City,Sysop,7-095-1,2400,#02", 3, true, "1", 0, kCm, ",5:00-6:00", ""},
      {",3,Sys,City,Sysop,7-095-1,2400,#02", -3, true, "1", 0, kCm, ",23:00-24:00", ""},
      {",3,Sys,City,Sysop,7-095-1,2400,!20", 5, true, "1", 0, 0, ",1:00-2:00", ""},
      {",4,Sys,City,Sysop,7-095-1,2400,V32B,Tab", 0, true, "1", kV32 | kV32b, 0, ",0:30-1:30",
       ""},
      {",4,Sys,City,Sysop,7-095-1,2400,V32B,TAB", 0, true, "1", 0, 0, ",0:0-1:0", ""},
      {",4,Sys,City,Sysop,7-095-1,2400,TAB,X", 2, true, "1", 0, 0, ",2:0-3:0", ""},
      // Not two letters and the end of the flag: no window.
      {",4,Sys,City,Sysop,7-095-1,2400,TABC", 0, true, "1", 0, 0, "", ""},
      {",5,Sys,City,Sysop,7-095-1,9600,OH:1.2200-2.0600/0.1200-0.1300,FR:3.0900-3.1000", 0,
       true, "1", kV32, 0, "1.22:0-2.6:0 1.12:0-7.13:0 ", "3.9:0-3.10:0 "},
      {"Hold,6,Sys,City,Sysop,7-095-1,9600,CM", 0, true, "", 0, 0, "0:00-0:00", ""},
      {"Pvt,7,Sys,City,Sysop,-Unpublished-,9600", 0, true, "", kPvt, 0, "0:00-0:00", ""},
      // A number a modem cannot dial is never dialled.
      {",8,Sys,City,Sysop,7-095-1;ATS0=1,9600,CM", 0, true, "", 0, 0, "0:00-0:00", ""},
      {",8,Sys,City,Sysop,7-095-1=2,9600,CM", 0, true, "", 0, 0, "0:00-0:00", ""},
      {",9,Sys,City,Sysop", 0, false, "", 0, 0, "", ""},
      {",9,Sys,City,Sysop,7-095-1", 0, false, "", 0, 0, "", ""},
      {",9,Sys,City,An_Overly_Long_Sysop_Name_Beyond_The_Limit,7-1,300", 0, false, "", 0, 0,
       "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.line) + " UTC " + std::to_string(c.utc_hours));
    Settings s;
    s.dial_translations = {{"7-095-", ""}};
    s.utc_offset = c.utc_hours * 3600;
    NodeRecord r;
    NodelistLine n;
    ASSERT_EQ(parse_nodelist_line(c.line, s, nullptr, &r, &n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.lines[0].phone, c.phone);
    EXPECT_EQ(r.lines[0].capabilities & c.caps_set, c.caps_set);
    EXPECT_EQ(r.lines[0].capabilities & c.caps_clear, 0u);
    EXPECT_EQ(n.call_text, c.call_text);
    EXPECT_EQ(n.request_text, c.request_text);
    TimeWindows w;
    EXPECT_TRUE(parse_time_windows(n.call_text, &w)) << n.call_text;
  }
}

TEST(NodelistLine, HeldNodesAreDownAndSysopNamesGetBlanks) {
  Settings s;
  NodeRecord r;
  NodelistLine n;
  ASSERT_TRUE(parse_nodelist_line("Down,19,Down_Node,Moscow,Gleb_Ivanov,7-095-1,9600", s,
                                  nullptr, &r, &n));
  EXPECT_EQ(r.sysop, "Gleb Ivanov");
  EXPECT_EQ(r.baud, 9600);
  EXPECT_NE(r.lines[0].line_flags & kLineDown, 0u);
  EXPECT_FALSE(n.dialable);
  // The Default_OH text is asked only when the flags give no window.
  int asked = 0;
  auto oh = [&] {
    ++asked;
    return std::string("1:00-2:00");
  };
  ASSERT_TRUE(parse_nodelist_line(",1,S,C,Sysop,7-1,9600,#09", s, oh, &r, &n));
  EXPECT_EQ(n.call_text, "1:00-2:00,9:00-10:00");
  ASSERT_TRUE(parse_nodelist_line(",1,S,C,Sysop,7-1,9600,CM", s, oh, &r, &n));
  EXPECT_EQ(asked, 1);
}

TEST(DecodeFlags, ImpliedBitsNegationAndDisplay) {
  Settings s;
  s.user_flags = {{"MYF", "", 0x1000000u}};
  uint32_t caps = 0, line = 0;
  decode_flags("V34,~V32,myf ZPause,XMA", &caps, &line, &s.user_flags);
  EXPECT_EQ(caps, kV32b | kV34 | 0x1000000u);
  EXPECT_EQ(line, kLineZPause | 0x400u);
  EXPECT_EQ(flags_text(caps, line, s.user_flags), "V32B,V34,MYF,Zpause,XMA");
  caps = line = 0;
  decode_flags("H16", &caps, &line);
  EXPECT_EQ(flags_text(caps, line, s.user_flags), "HST,MNP,V42,V42B,H16");
}

TEST(TimeWindows, NodeWindowOverMidnight) {
  TimeWindows w;
  ASSERT_TRUE(parse_time_windows("22:00-06:00", &w));
  EXPECT_EQ(left_at(w, 3, 23, 0), 420);
  EXPECT_EQ(left_at(w, 3, 5, 0), 60);
  EXPECT_EQ(left_at(w, 3, 12, 0), 0);
  ASSERT_TRUE(parse_time_windows("0:00-0:00", &w));
  EXPECT_EQ(left_at(w, 3, 12, 0), 0);
}

TEST(ConditionList, Validation) {
  struct Case {
    const char* text;
    bool valid;
  } const kCases[] = {
      {"", true},
      {"All !2:5020/* ~Listed CM V34 _2:5020/100 \\ @nodes.lst", true},
      {"2:5020/100@fidonet 1:*/* .5 /7 !*", true},
      {"2:50x0/1", false},
      {"Listed;rm", false},
      {"!", false},
      {"$(reboot)", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(validate_condition_list(c.text), c.valid) << c.text;
}

// A nodelist compiled by knc, with a substitution list over it.
class NodeLookupTest : public KncDir {
 protected:
  void SetUp() override {
    KncDir::SetUp();
    put("knc.ctl", "address 2:5020/1\nNODELIST net.lst\n");
    put("net.lst",
        "Zone,2,Zone_Two,Europe,Coordinator,7-095-000-0000,9600,CM\r\n"
        "Host,5020,Moscow,Moscow,Host_Sysop,7-095-111-1111,9600,XA\r\n"
        "Hub,100,Hub_One,Moscow,Hub_Sysop,7-095-123-4567,33600,CM,V34\r\n"
        ",101,Mail_Hour,Moscow,Ivan_Petrov,7-095-333-3333,9600,#02\r\n"
        ",102,Secret,Moscow,Anna,-Unpublished-,300,CM\r\n"
        ",103,Evil,Moscow,Mallory,7-095-1&F&W,9600,CM\r\n"
        ",106,Cut,Moscow,Mallory,7-095-1;ATS0=1,9600,CM\r\n"
        ",104,Isdn,Moscow,Oleg,7-095-444-4444,64000,CM,X75,U,ISDNC\r\n"
        "Hold,105,Held,Moscow,Boris,7-095-555-5555,9600,CM\r\n"
        "Hub,200,Hub_Two,Moscow,Hub_Sysop,7-095-200-0000,9600,CM\r\n"
        ",201,Under_Two,Moscow,Sysop,7-095-201-0000,9600\r\n");
    KncRun r = knc("-F");
    ASSERT_EQ(r.status, 0) << r.err;
    settings_.nodelist_path = dir_;
    settings_.dial_translations = {{"7-095-", ""}};
    settings_.utc_offset = 3 * 3600;
    own_.main = {{2, 5020, 1, 0}, "fidonet"};
    own_.akas = {{{2, 5020, 1, 0}, "fidonet"}, {{2, 50, 9, 0}, ""}};
    lookup_ = std::make_unique<NodelistLookup>(settings_, own_, clock_);
    lookup_->set_list(parse_substitution_list(
        "2:5020/* FLAGS ZYX\n"
        "2:5020/100 HIDDEN 7-095-111-2222 TIME 22:00-06:00\n"
        "2:5020/300 PHONE 127.0.0.1:60179 CM\n"
        "2:5020/301 HIDDEN _address 2:5020/100\n"
        "2:5020/201 AKA 2:50/9 AKA=2:5020/1@fidonet HideAKA 2:50/* SET ZPause=5 SET Bad SET X=1\n"
        "2:5020/202 AKA 2:50/9 AKA 2:bad SET @node.ctl\n",
        own_, nullptr));
    lookup_->check_nodelist();
    ASSERT_TRUE(lookup_->index_open());
  }
  NodeRecord get(int node) {
    NodeRecord r;
    EXPECT_TRUE(lookup_->lookup_node_resolved({2, 5020, static_cast<int16_t>(node), 0}, &r))
        << node;
    return r;
  }

  Settings settings_;
  OwnAddresses own_;
  FakeClock clock_;
  std::unique_ptr<NodelistLookup> lookup_;
};

TEST_F(NodeLookupTest, NodelistWithSubstitutionsOverIt) {
  NodeRecord r = get(100);
  EXPECT_EQ(r.sysop, "Hub Sysop");
  EXPECT_EQ(r.baud, 33600);
  EXPECT_EQ(r.selected, kNoLineSelected);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].phone, "123-4567");
  EXPECT_EQ(r.lines[0].capabilities & (kCm | kV34 | (1u << 2)), kCm | kV34 | (1u << 2));
  EXPECT_EQ(left_at(r.lines[0].call_windows, 2, 12, 0), 24 * 60 - 12 * 60);
  // The hidden line: its own number, its own window, not translated.
  EXPECT_EQ(r.lines[1].phone, "7-095-111-2222");
  EXPECT_EQ(left_at(r.lines[1].call_windows, 2, 23, 0), 420);
  EXPECT_EQ(left_at(r.lines[1].call_windows, 2, 5, 0), 60);
  EXPECT_EQ(left_at(r.lines[1].call_windows, 2, 12, 0), 0);

  // #02 with UTC +3: open from 5:00 to 6:00 local only.
  r = get(101);
  EXPECT_EQ(r.sysop, "Ivan Petrov");
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(left_at(r.lines[0].call_windows, 1, 5, 30), 30);
  EXPECT_EQ(left_at(r.lines[0].call_windows, 1, 2, 30), 0);
  EXPECT_EQ(left_at(r.lines[0].call_windows, 1, 6, 30), 0);

  // Unpublished, undialable characters, held: listed, never open.
  for (int node : {102, 103, 105}) {
    r = get(node);
    EXPECT_TRUE(r.lines[0].phone.empty()) << node;
    EXPECT_EQ(left_at(r.lines[0].call_windows, 1, 12, 0), 0) << node;
  }
  EXPECT_NE(get(105).lines[0].line_flags & kLineDown, 0u);

  // Only in the substitution list; an "[addr]" line becomes 100's line 0.
  r = get(300);
  EXPECT_EQ(r.lines[0].phone, "127.0.0.1:60179");
  r = get(301);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1].phone, "123-4567");
  EXPECT_EQ(left_at(r.lines[1].call_windows, 1, 12, 0), 12 * 60);

  // Not in the nodelist and no exact entry: none, though a pattern matches.
  // The mailer reads a line up to a ';': 106's line ends in its phone field.
  NodeRecord none;
  EXPECT_FALSE(lookup_->lookup_node_resolved({2, 5020, 106, 0}, &none));
  EXPECT_FALSE(lookup_->lookup_node_resolved({2, 5020, 999, 0}, &none));
  EXPECT_FALSE(lookup_->lookup_node_resolved(kBareNumber, &none));
  EXPECT_TRUE(lookup_->lookup_node_text("2:5020/104", &none));
  EXPECT_FALSE(lookup_->lookup_node_text("not an address", &none));

  EXPECT_EQ(lookup_->hub_of({2, 5020, 101, 0}), 100);
  EXPECT_EQ(lookup_->hub_of({2, 5020, 201, 0}), 200);
  EXPECT_EQ(lookup_->hub_of({2, 5020, 999, 0}), 999);
  ASSERT_TRUE(lookup_->nodelist_line({2, 5020, 104, 0}));
  EXPECT_EQ(lookup_->nodelist_line({2, 5020, 104, 0})->substr(0, 9), ",104,Isdn");
}

TEST_F(NodeLookupTest, CacheKeepsTheMostRecentlyUsedRecords) {
  lookup_->set_cache_slots(2);
  (void)get(100);
  (void)get(101);
  (void)get(100);  // to the front again
  (void)get(104);  // drops 101, the least recently used
  EXPECT_EQ(lookup_->cached(), 2u);
  // A changed Dial table shows only in records that are looked up anew.
  settings_.dial_translations = {{"7-095-", "8W095"}};
  EXPECT_EQ(get(100).lines[0].phone, "123-4567");
  EXPECT_EQ(get(104).lines[0].phone, "444-4444");
  EXPECT_EQ(get(101).lines[0].phone, "8W095333-3333");
  lookup_->clear_cache();
  EXPECT_EQ(get(100).lines[0].phone, "8W095123-4567");
}

TEST_F(NodeLookupTest, NodeConditionsAgainstNodes) {
  settings_.security_list = {{{2, 5020, 101, 0}, "SECRET"}, {{2, 5020, 104, 0}, "x,y,"},
                             {{2, 5020, 201, 0}, "a,b,SESSION"}};
  settings_.user_flags = {{"MYF", "2:5020/101", 0x1000000u}};
  lookup_->clear_cache();
  put("cond.lst", "3:*/*\n2:5020/104\n");
  lookup_->set_cursor_source([] { return std::optional<Address>(Address{2, 5020, 100, 0}); });
  const Address n100{2, 5020, 100, 0}, n101{2, 5020, 101, 0}, n104{2, 5020, 104, 0},
      n201{2, 5020, 201, 0}, n300{2, 5020, 300, 0}, n999{2, 5020, 999, 0};
  struct Case {
    std::string condition;
    Address node;
    int want;
  } const kCases[] = {
      {"2:5020/*", n100, 1},
      {"2:5020/*", n999, 1},
      {"2:5020/* !2:5020/101", n101, 0},
      {"!2:5020/101 2:5020/*", n101, 1},
      {"2:5020/101", n101, 2},
      {"CM", n100, 1},
      {"CM", n101, 0},
      {"CM", n999, 0},
      {"~CM", n101, 1},
      {"~CM", n999, 0},  // flags never hit a node outside the nodelist
      {"V32 CM", n999, 0},
      {"Listed !CM", n101, 1},
      {"Listed !CM", n100, 0},
      {"~Listed", n999, 1},
      {"~Listed", n100, 0},
      {"~Listed", kBareNumber, 0},
      {"Listed", n300, 1},  // known through its exact substitution entry
      {"All !Protected", n100, 1},
      {"All !Protected", n101, 0},
      {"All !Protected", n104, 1},  // three fields, the third empty
      {"Protected", n201, 1},
      {"_2:5020/100", n101, 1},
      {"_2:5020/100", n201, 0},
      {"~_2:5020/100", n201, 1},
      {"~_2:5020/100", n101, 0},
      {"_2:5020/200", n201, 1},
      {"ISDNC", n104, 1},
      {"UISDNC", n104, 1},
      {"X75", n100, 0},
      {"V32", n100, 1},
      {"MYF", n101, 1},
      {"MYF", n100, 0},
      {"@" + at("cond.lst"), n104, 2},
      {"@" + at("cond.lst"), n101, 0},
      {"@" + at("missing.lst"), n101, 0},
      {"\\", n100, 1},
      {"\\", n101, 0},
      {"", n100, 0},
      {"All", kBareNumber, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(lookup_->match_node_condition(c.condition, c.node), c.want)
        << c.condition << " for " << format_address(c.node);
  }
  // With the caller's record no lookup is made: the record decides.
  NodeRecord given;
  given.lines[0].capabilities = kX75;
  EXPECT_EQ(lookup_->match_node_condition("X75", n999, &given), 1);
  EXPECT_EQ(lookup_->match_node_condition("Listed", n999, &given), 1);
  EXPECT_EQ(get(104).lines[0].capabilities & kX75, kX75);
}

// Default_OH entries take node conditions; a condition on the node's own
// flags is answered from the record being built, not by a second lookup.
TEST_F(NodeLookupTest, DefaultOnlineHoursByCondition) {
  settings_.default_oh = {{"CM", "0:00-0:00"}, {"Listed ~CM", "1.10:00-6.11:00"}, {"", "2:00-3:00"}};
  lookup_->clear_cache();
  const NodeRecord r = get(201);
  EXPECT_EQ(left_at(r.lines[0].call_windows, 1, 10, 30), 30);
  EXPECT_EQ(left_at(r.lines[0].call_windows, 0, 10, 30), 0);
  EXPECT_EQ(left_at(get(300).lines[0].call_windows, 1, 10, 30), 24 * 60 - 10 * 60 - 30);
}

// With -X the master's cache goes to a file as whole node records, and a
// slave without a nodelist answers from it.
TEST_F(NodeLookupTest, SharedCacheFileCarriesWholeRecords) {
  lookup_->set_shared_cache(at("NLSTACK.TMP"), true);
  const NodeRecord r100 = get(100), r101 = get(101), r301 = get(301);
  std::string data = KncDir::get("NLSTACK.TMP");
  ASSERT_EQ(data.size(), 3 * kNodeRecordSize);
  Settings slave_settings;
  NodelistLookup slave(slave_settings, own_, clock_);
  slave.set_shared_cache(at("NLSTACK.TMP"), false);
  slave.load_shared_cache();
  EXPECT_EQ(slave.cached(), 3u);
  for (const NodeRecord* want : {&r100, &r101, &r301}) {
    NodeRecord r;
    ASSERT_TRUE(slave.lookup_node_resolved(want->address, &r)) << format_address(want->address);
    EXPECT_EQ(encode_node_record(r), encode_node_record(*want));
    EXPECT_EQ(r.sysop, want->sysop);
    ASSERT_EQ(r.lines.size(), want->lines.size());
    for (size_t i = 0; i < r.lines.size(); ++i) {
      EXPECT_EQ(r.lines[i].phone, want->lines[i].phone);
      EXPECT_EQ(r.lines[i].call_windows, want->lines[i].call_windows);
      EXPECT_EQ(r.lines[i].capabilities, want->lines[i].capabilities);
    }
  }
  // A damaged file: what reads well is kept, the rest is looked up anew.
  data[kNodeRecordSize + 272] = 40;
  put("NLSTACK.TMP", data);
  clock_.advance_ms(2000);
  ASSERT_TRUE(set_file_mtime(at("NLSTACK.TMP"), clock_.now_seconds() + 10).ok());
  slave.load_shared_cache();
  EXPECT_EQ(slave.cached(), 1u);
  NodeRecord none;
  EXPECT_FALSE(decode_node_record(data.substr(0, 100), &none));
}

TEST_F(NodeLookupTest, PerNodeStatements) {
  // The later AKA wins; an address that does not parse brings the main back.
  const AddressWithDomain a201 = lookup_->presented_address({2, 5020, 201, 0});
  EXPECT_EQ(a201.address, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(a201.domain, "fidonet");
  EXPECT_EQ(lookup_->presented_address({2, 5020, 202, 0}).address, own_.main.address);
  EXPECT_EQ(lookup_->presented_address({2, 5020, 999, 0}).address, own_.main.address);
  EXPECT_TRUE(lookup_->aka_hidden({2, 5020, 201, 0}, {2, 50, 9, 0}));
  EXPECT_FALSE(lookup_->aka_hidden({2, 5020, 201, 0}, {2, 5020, 1, 0}));
  EXPECT_FALSE(lookup_->aka_hidden({2, 5020, 202, 0}, {2, 50, 9, 0}));
  // A word without "=" ends the entry's SET statements.
  EXPECT_EQ(lookup_->node_settings({2, 5020, 201, 0}), std::vector<std::string>{"ZPause=5"});
  EXPECT_EQ(lookup_->node_settings({2, 5020, 202, 0}), std::vector<std::string>{"@node.ctl"});
}

}  // namespace
}  // namespace korvex
