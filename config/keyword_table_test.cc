#include "config/keyword_table.h"

#include <gtest/gtest.h>

#include <set>

#include "common/text.h"
#include "config/config_test_support.h"

namespace korvex {
namespace {

// Adds nothing to ConfigFixture; it gives the suite its name and the tests their access to
// settings_, own_, state_, errors_ and dir_.
class KeywordTableTest : public ConfigFixture {};

// A value each kind accepts.
std::string typical_value(const KeywordRow& row) {
  // A new kind that can't take the default "5" needs its own case here, otherwise the walk over
  // all rows fails for it.
  switch (row.kind) {
    case KeywordKind::kFlag:
      return "YES";
    case KeywordKind::kFlagUnlessNo:
      return "NO";
    case KeywordKind::kTimeWindows:
      return "1:00-2:00";
    // A relative name, so the directory made while the table is walked lands under dir_, as the
    // directory tests below show.
    case KeywordKind::kDirectory:
      return "somedir";
    case KeywordKind::kFile:
      return "some.fil";
    // "5" reads as a decimal and as a hexadecimal number and is also a plain text, so it serves
    // the number, unit, text and ignored kinds. kSpecial would end here too, but the caller skips
    // those rows.
    default:
      return "5";
  }
}

// Walks the real table, so a new row is covered without touching the test. settings_ is not reset
// between rows, which means a row's value must be accepted whatever the rows before it stored. The
// stored values themselves are left to ValuesByKind.
TEST_F(KeywordTableTest, EveryRowStoresIntoAFieldOfItsKind) {
  for (const KeywordRow& row : keyword_table()) {
    SCOPED_TRACE(std::string(row.name));
    // A special row has no kind parser behind it; without a handler nothing would process its
    // value. Its syntax is its own, so no typical value is tried.
    if (row.kind == KeywordKind::kSpecial) {
      EXPECT_NE(row.handler, nullptr);
      continue;
    }
    // An ignored keyword stores nothing and may leave the field empty. For the other kinds an
    // empty variant would give the parser nowhere to write.
    if (row.kind != KeywordKind::kIgnored) {
      EXPECT_FALSE(std::holds_alternative<std::monostate>(row.field));
    }
    std::string keyword(row.name);
    EXPECT_EQ(apply(keyword, typical_value(row)), ConfigResult::kOk);
  }
}

// Names and aliases go into one set, so an alias that repeats another row's name is caught as well
// as two equal names.
TEST_F(KeywordTableTest, NamesAndAliasesAreUnique) {
  std::set<std::string> seen;
  for (const KeywordRow& row : keyword_table()) {
    for (std::string_view name : {row.name, row.alias}) {
      // An empty alias means the row has none. Without this skip the second such row would fail as
      // a duplicate of the first.
      if (name.empty()) continue;
      // Upper case is compared because lookup ignores case: "Path" and "PATH" would be the same
      // keyword to find_keyword. The second member of insert's result is false when the name was
      // already there.
      EXPECT_TRUE(seen.insert(oem_upper(name)).second) << name;
    }
  }
}

// Fixes the order of the search: full names and aliases win over prefix rows. "ExternMail" must
// reach its own row although "Extern" is a prefix of it, while "ExternXYZ" has no row of its own
// and falls back to "Extern".
TEST_F(KeywordTableTest, LookupIgnoresCaseAndKnowsAliasesAndPrefixes) {
  struct Case {
    const char* keyword;
    const char* row;  // nullptr: unknown
  };
  // "CONNECT" finds the row "connect", while "connect_33600" goes to the prefix row "connect_".
  // "Valid" shows that a prefix also matches with nothing after it. "Chat_Enabled" stays unknown
  // because Chat_Enable is not a prefix row, and the empty keyword must not match anything.
  const Case kCases[] = {
      {"chat_enable", "Chat_Enable"},
      {"CHAT_ENABLE", "Chat_Enable"},
      {"IgnoreMsgTimestamp", "Ignore_MsgTimestamp"},
      {"init", "init1"},
      {"INBOUND", "FILES"},
      {"bink_outbound", "BinkOutbound"},
      {"Path", "NODELISTPath"},
      {"banner", "BBS_BANNER"},
      {"Direct", "Direct_From"},
      {"connect_33600", "connect_"},
      {"CONNECT", "connect"},
      {"Extern_Hangup", "Extern"},
      {"ExternXYZ", "Extern"},
      {"ExternMail", "ExternMail"},
      {"Extern_Mail", "ExternMail"},
      {"ValidFax", "Valid"},
      {"Valid", "Valid"},
      {"dos_critical_error_retry", "Dos_Critical_Error"},
      {"No_Such_Keyword", nullptr},
      {"Chat_Enabled", nullptr},
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keyword);
    const KeywordRow* row = find_keyword(c.keyword);
    if (c.row == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the row.
      ASSERT_NE(row, nullptr);
      // row->name is a string_view, so this compares the characters and not the pointers.
      EXPECT_EQ(row->name, c.row);
    }
  }
}

using Check = bool (*)(const Settings&, const std::string& sys);

// One keyword line with its expected result and a look at the settings afterwards. The check is a
// plain function pointer, so its lambdas can't capture anything; the system directory is handed to
// them as the second argument instead.
struct ValueCase {
  const char* keyword;
  const char* value;
  ConfigResult result;
  Check check;
};

TEST_F(KeywordTableTest, ValuesByKind) {
  const ValueCase kCases[] = {
      // flags
      {"Chat_Enable", "no", ConfigResult::kOk, [](const Settings& s, const std::string&) { return !s.chat_enable; }},
      {"Chat_Enable", "maybe", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.chat_enable; }},
      {"FTS1_Enable", "Yes", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.fts1_enable; }},
      {"Indirect_points", "1", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.indirect_points; }},
      {"Purge_Kbd", "No", ConfigResult::kOk, [](const Settings& s, const std::string&) { return !s.purge_kbd; }},
      {"Init_After_Dial", "whatever", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.init_after_dial; }},
      // numbers of each width
      {"Answer_Ring", "3 rings", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.answer_ring == 3; }},
      {"Answer_Ring", "many", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.answer_ring == 1; }},
      {"Min_BAUD_in", "65535", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.min_baud_in == 65535; }},
      {"BAUD", "115200", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.baud == 115200u; }},
      {"Call_Tries", "40000", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.call_tries == 32767; }},
      {"xPORT", "3F8", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.xport == 0x3F8; }},
      {"HydraOptions", "0x1a", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.hydra_options == 0x1Au; }},
      {"ZMaxBlock", "9000", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.zmax_block == 8192; }},
      {"ZMaxBlock", "1024", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.zmax_block == 1024; }},
      // unit conversions
      {"CH_interval", "5", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.ch_interval == 300; }},
      {"HydraTxWindow", "16", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.hydra_tx_window == 16384; }},
      {"Carrier_Delay", "5", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.carrier_delay == 50; }},
      {"Modem_delay", "500", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.modem_delay == 16000; }},
      {"Modem_delay", "3", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.modem_delay == 300; }},
      {"UTC", "3", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.utc_offset == 10800 && s.utc_given; }},
      {"UTC", "-12", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.utc_offset == -43200; }},
      {"UTC", "13", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return !s.utc_given; }},
      {"Max_Rings", "200", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.max_rings == 0; }},
      {"Max_Rings", "32773", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.max_rings == 5; }},
      {"Total_Messages", "20000", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.total_messages == 16300; }},
      {"Total_Messages", "5", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.total_messages == 100; }},
      {"Lock_BAUD", "57600", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.lock_baud == 57600u; }},
      {"Lock_BAUD", "14400", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.lock_baud == 19200u; }},
      // texts
      {"init", "ATZ", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.init1 == "ATZ"; }},
      {"TransmitOrder", "abc", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.transmit_order == "ABC"; }},
      {"ProtocolOrder", "zr", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.protocol_order == "ZR1H"; }},
      {"ProtocolOrder", "hr", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.protocol_order == "HR"; }},
      {"Swap_Order", "abcdefghij", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.swap_order == "ABCDEFGH"; }},
      {"EMSI_OH", "a , b  c", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.emsi_oh == "a,b,c"; }},
      // files and directories
      {"Log", "k.log", ConfigResult::kOk, [](const Settings& s, const std::string& sys) { return s.log == sys + "k.log"; }},
      {"Log", "logs\\k.log", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.log == "logs/k.log"; }},
      {"Log", "/var/log/k.log", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.log == "/var/log/k.log"; }},
      {"Inbound", "in\\coming", ConfigResult::kOk, [](const Settings& s, const std::string& sys) { return s.files == sys + "in/coming/"; }},
      // time windows
      {"ANSWER", "22:00-06:00", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.answer.size() == 1 && s.answer[0].start_hour == 22; }},
      {"Call_Time", "garbage", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.call_time == always_window(); }},
      {"FREQ_TIME", "", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.freq_time.empty(); }},
      // own syntax
      {"CIRCLE", "30 (10)", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.circle == 30 && s.circle_spread == 10 && !s.circle_dynamic; }},
      {"CIRCLE", "0(Dynamic)", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.circle == 1 && s.circle_dynamic; }},
      {"TASK_Mode", "slave", ConfigResult::kOk, [](const Settings& s, const std::string&) { return !s.task_master && s.task_mode_given; }},
      {"TASK_Mode", "boss", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.task_master && !s.task_mode_given; }},
      {"CRC32_Enable", "Always", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.crc32_enable == Crc32Mode::kAlways; }},
      {"CRC32_Enable", "never", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.crc32_enable == Crc32Mode::kNever; }},
      {"CRC32_Enable", "sometimes", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.crc32_enable == Crc32Mode::kSmart; }},
      {"HydraDirect", "xon,tln", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.hydra_direct == 3; }},
      {"HydraDirect", "YES", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.hydra_direct == 0; }},
      {"ZFrameType", "ZCRCW", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.zframe_type == 0x6B; }},
      {"ZFrameType", "other", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.zframe_type == 0x69; }},
      {"Busy_Flags_Scan", "Sem Bink", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.busy_flags_scan == 6; }},
      {"Busy_Flags_Create", "Full", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.busy_flags_create == 7; }},
      {"Sort_QUEUE", "Size Reverse", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.sort_queue == 5; }},
      {"Sort_QUEUE", "Mail Custom ZYX", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.sort_queue == 10 && s.sort_custom_order == "ZYX"; }},
      {"Sound", "off", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.sound == 0; }},
      {"Sound", "cBr", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.sound == 0x203; }},
      {"SoundOf", "ring T1", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.sound_of[8] == "T1"; }},
      {"SoundOf", "bogus T1", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.sound_of[8].empty(); }},
      {"Synchronize", "2:5020/1 24", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.synchronize_set && s.synchronize_address == Address{2, 5020, 1, 0} && s.synchronize_period == 86400; }},
      {"Synchronize", "-garbage", ConfigResult::kOk, [](const Settings& s, const std::string&) { return !s.synchronize_set; }},
      {"k-servernotify", "2:5020/2", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.k_server_notify_set && s.k_server_notify.node == 2; }},
      {"connect", "33600 CONNECT 33600,4096,,20", ConfigResult::kOk, [](const Settings& s, const std::string&) {
         return s.connect_table.size() == 1 && s.connect_table[0].speed == 33600u && s.connect_table[0].text == "CONNECT 33600" &&
                s.connect_table[0].numbers == std::array<int32_t, 5>{4096, 512, 20, 0, 0}; }},
      {"connect_2400", "CONNECT 2400", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.connect_table.size() == 1 && s.connect_table[0].speed == 2400u; }},
      {"connect_abc", "CONNECT", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.connect_table.empty(); }},
      {"Extern_Hangup", "NO CARRIER|hangup", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.extern_responses.size() == 1 && s.extern_responses[0].response == "NO CARRIER" && s.extern_responses[0].action == "hangup"; }},
      {"ExternX", "no bar", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.extern_responses.empty(); }},
      {"ValidFax", "CONNECT FAX", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.valid_responses.size() == 1 && s.valid_responses[0].text == "CONNECT" && s.valid_responses[0].word == "FAX"; }},
      {"Valid", "single", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.valid_responses.empty(); }},
      {"Dos_Critical_Error_Retry", "x", ConfigResult::kOk, [](const Settings&, const std::string&) { return true; }},
      {"Extern_Mail", "[2:*] FrontDoor run.sh", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.extern_mail.size() == 1 && s.extern_mail[0].mask == "2:*" && s.extern_mail[0].detect == "FrontDoor" && s.extern_mail[0].command == "run.sh"; }},
      {"ExternMail", "[2:* FrontDoor run.sh", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.extern_mail.empty(); }},
      {"Highlight", "error 0C|text", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.highlights.size() == 1 && s.highlights[0].pattern == "ERROR" && s.highlights[0].attribute == 0x0C && s.highlights[0].text == "text"; }},
      {"Dial", "8=+7", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.dial_translations.size() == 1 && s.dial_translations[0].from == "8" && s.dial_translations[0].to == "+7"; }},
      {"Dial", "international 810", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.dial_international == "810"; }},
      {"MailBOX", "(xH)2:5020/* = boxes 2:5020/1 |extra", ConfigResult::kOk, [](const Settings& s, const std::string& sys) {
         return s.mail_boxes.size() == 1 && s.mail_boxes[0].flavour == 'H' && s.mail_boxes[0].mask == "2:5020/*" &&
                s.mail_boxes[0].directory == sys + "boxes/" && s.mail_boxes[0].address == "2:5020/1" && s.mail_boxes[0].extra == "extra"; }},
      {"MailBOX", "no separator", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.mail_boxes.empty(); }},
      {"Default_OH", "[2:*] 22:00-06:00", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.default_oh.size() == 1 && s.default_oh[0].nodes == "2:*"; }},
      {"PORT", "2", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.port_index == 1 && s.port_name == "/dev/ttyS1"; }},
      {"PORT", "tcp:127.0.0.1:60179", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.port_index == 0 && s.port_name == "tcp:127.0.0.1:60179"; }},
      {"PORT", "/dev/ttyUSB0", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.port_name == "/dev/ttyUSB0"; }},
      {"PORT", "binkp:*:24554", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.port_name == "binkp:*:24554"; }},
      {"Binkp_Sessions", "4", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.binkp_sessions == 4; }},
      {"Binkp_Timeout", "30", ConfigResult::kOk, [](const Settings& s, const std::string&) { return s.binkp_timeout == 30; }},
      {"PORT", "COM1", ConfigResult::kInvalid, [](const Settings& s, const std::string&) { return s.port_index == -1; }},
      {"address", "2:5020/9999.1@fidonet", ConfigResult::kOk, [](const Settings&, const std::string&) { return true; }},
      {"No_Such_Keyword", "x", ConfigResult::kInvalid, [](const Settings&, const std::string&) { return true; }},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.value);
    settings_ = Settings{};
    EXPECT_EQ(apply(c.keyword, c.value), c.result);
    EXPECT_TRUE(c.check(settings_, dir_));
  }
}

// The limit is exact: 99 characters are kept, and a longer value is shortened and still accepted.
TEST_F(KeywordTableTest, ValueIsCutTo99Characters) {
  std::string value(150, 'x');
  // Puts 'a' at index 98, 'b' at 99 and 'c' at 100. Keeping 99 characters leaves index 98 as the
  // last, so the value must end in 'a'; a limit of 98 would end in 'x' and one of 100 in 'b'.
  value.replace(98, 3, "abc");
  ASSERT_EQ(apply("bbsname", value), ConfigResult::kOk);
  EXPECT_EQ(settings_.bbsname.size(), 99u);
  EXPECT_EQ(settings_.bbsname.back(), 'a');
}

// The third argument of apply makes the call a run-time set statement.
TEST_F(KeywordTableTest, PortIsRefusedAtRunTimeAndOtherSetsMarkTheChange) {
  EXPECT_EQ(apply("PORT", "1", true), ConfigResult::kInvalid);
  EXPECT_EQ(settings_.port_index, -1);
  // Has to be checked before the next apply, because the accepted change sets the flag. A refused
  // one must leave it alone.
  EXPECT_FALSE(state_.changed_in_memory);
  EXPECT_EQ(apply("Call_Tries", "7", true), ConfigResult::kOk);
  EXPECT_EQ(settings_.call_tries, 7);
  EXPECT_TRUE(state_.changed_in_memory);
}

// Calls apply_keyword directly in order to pass false for both flags. The keyword is still
// accepted, but 500 is not stored and the count stays at 1000; in ValuesByKind the same keyword
// does change the field.
TEST_F(KeywordTableTest, TotalMessagesOnlyAtFirstLoad) {
  EXPECT_EQ(apply_keyword(target(), "Total_Messages", "500", false, false), ConfigResult::kOk);
  EXPECT_EQ(settings_.total_messages, 1000);
}

// A later setting is accepted with kOk but has no effect: after 8 has given 8 * 1024 = 8192, the
// 16 leaves it there.
TEST_F(KeywordTableTest, LogBufferOnlyFirstSettingCounts) {
  ASSERT_EQ(apply("Log_Buffer", "8"), ConfigResult::kOk);
  EXPECT_EQ(settings_.log_buffer, 8192);
  ASSERT_EQ(apply("Log_Buffer", "16"), ConfigResult::kOk);
  EXPECT_EQ(settings_.log_buffer, 8192);
  // Fresh settings make the next value count as the first again, although state_ is kept. The
  // limit shows here too: 64 * 1024 = 65536 doesn't fit and becomes 32767.
  settings_ = Settings{};
  ASSERT_EQ(apply("Log_Buffer", "64"), ConfigResult::kOk);
  EXPECT_EQ(settings_.log_buffer, 32767);
}

// The suffix after "Extern" varies, but all the entries share one list and one limit.
TEST_F(KeywordTableTest, ExternTakesSixteenAndRefusesTheSeventeenth) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(apply("Extern" + std::to_string(i), "TEXT" + std::to_string(i) + "|act"),
              ConfigResult::kOk);
  }
  // Unlike a full address table, which swallows further entries with kOk, a full response list
  // gives kInvalid. The list must stay as it was.
  EXPECT_EQ(apply("Extern_More", "LAST|act"), ConfigResult::kInvalid);
  EXPECT_EQ(settings_.extern_responses.size(), 16u);
}

// Flags are matched without regard to case and keep their place: "MO 2" overwrites the value of
// "mo 1" and adds no third entry. A flag without a value, like "xx", is accepted.
TEST_F(KeywordTableTest, UserFlagsGetBitsAndRedefinitionReplacesValue) {
  ASSERT_EQ(apply("UserDef_Flag", "mo 1"), ConfigResult::kOk);
  ASSERT_EQ(apply("UserDef_Flag", "xx"), ConfigResult::kOk);
  ASSERT_EQ(apply("UserDef_Flag", "MO 2"), ConfigResult::kOk);
  ASSERT_EQ(settings_.user_flags.size(), 2u);
  EXPECT_EQ(settings_.user_flags[0].name, "MO");
  EXPECT_EQ(settings_.user_flags[0].value, "2");
  // The redefined flag keeps the bit it got first; the next new flag gets the next higher bit.
  // Giving out a new bit on redefinition would change what an already assigned bit means.
  EXPECT_EQ(settings_.user_flags[0].bit, 0x1000000u);
  EXPECT_EQ(settings_.user_flags[1].bit, 0x2000000u);
}

// Entries are told apart by key code and not by spelling, so "<Alt-X>" and "<alt-x>" are the same
// key and the later action replaces the earlier one in place.
TEST_F(KeywordTableTest, KeysByCodeAndRedefinitionReplacesAction) {
  ASSERT_EQ(apply("Key", "<Alt-X> exit 1"), ConfigResult::kOk);
  ASSERT_EQ(apply("Key", "<F1> help"), ConfigResult::kOk);
  ASSERT_EQ(apply("Key", "<alt-x> exit 2"), ConfigResult::kOk);
  // An unknown key name and a key without an action are both refused, and neither may leave an
  // entry, which the size check below confirms.
  EXPECT_EQ(apply("Key", "nonsense action"), ConfigResult::kInvalid);
  EXPECT_EQ(apply("Key", "<F2>"), ConfigResult::kInvalid);
  ASSERT_EQ(settings_.keys.size(), 2u);
  EXPECT_EQ(settings_.keys[0].code, 0x2D00);
  EXPECT_EQ(settings_.keys[0].action, "exit 2");
  EXPECT_EQ(settings_.keys[1].code, 0x3B00);
}

// The entry without flags is given first but must end up at index 1, behind the one with flags.
// "v34" and "V34" count as the same flags, so ATDT9 replaces ATDT8 and two entries remain.
TEST_F(KeywordTableTest, DialPrefixesWithoutFlagsStayLastAndSameFlagsReplace) {
  ASSERT_EQ(apply("dial_prefix", "ATDT"), ConfigResult::kOk);
  ASSERT_EQ(apply("dial_prefix", "v34 ATDT8"), ConfigResult::kOk);
  ASSERT_EQ(apply("dial_prefix", "V34 ATDT9"), ConfigResult::kOk);
  ASSERT_EQ(settings_.dial_prefixes.size(), 2u);
  EXPECT_EQ(settings_.dial_prefixes[0].flags, "V34");
  EXPECT_EQ(settings_.dial_prefixes[0].prefix, "ATDT9");
  EXPECT_EQ(settings_.dial_prefixes[1].flags, "");
}

// A bad word ends the line without making it invalid: the addresses before "-5" are kept,
// 2:5020/9997 after it is not read, and the result is still kOk.
TEST_F(KeywordTableTest, AkaLineStopsAtFirstBadWordAndTableHolds200) {
  ASSERT_EQ(apply("address", "2:5020/9999"), ConfigResult::kOk);
  ASSERT_EQ(apply("AKA", "2:5020/9998 1:2/3@fidonet -5 2:5020/9997"), ConfigResult::kOk);
  ASSERT_EQ(own_.akas.size(), 2u);
  // The domain is split off after the '@', and the point that wasn't given is 0. The extra
  // parentheses keep the macro from taking the commas inside the braces as argument separators.
  EXPECT_EQ(own_.akas[1].address, (Address{1, 2, 3, 0}));
  EXPECT_EQ(own_.akas[1].domain, "fidonet");
  // Two addresses are already there, so 198 of these 250 fit and the other 52 are dropped, each
  // still with kOk.
  for (int i = 0; i < 250; ++i)
    ASSERT_EQ(apply("AKA", "2:5020/" + std::to_string(i + 1)), ConfigResult::kOk);
  EXPECT_EQ(own_.akas.size(), 200u);
}

// Both kinds of slash separate directories. The stored path uses forward slashes, starts at dir_
// and ends in a slash, so a file name can be appended to it directly.
TEST_F(KeywordTableTest, DirectoriesAreCreatedWithTheirParents) {
  ASSERT_EQ(apply("Flag_Dir", "a\\b/c"), ConfigResult::kOk);
  EXPECT_EQ(settings_.flag_dir, dir_ + "a/b/c/");
  EXPECT_TRUE(exists("a/b/c"));
}

// Each zone other than that of the main address gets a directory beside the outbound, with the
// zone as three hexadecimal digits for its extension.
TEST_F(KeywordTableTest, BinkOutboundMakesZoneDirectoriesInAMasterTask) {
  // The addresses have to come before BinkOutbound, because the directories are made from the
  // zones known while that keyword is applied.
  ASSERT_EQ(apply("address", "2:5020/9999"), ConfigResult::kOk);
  ASSERT_EQ(apply("AKA", "1:2/3 2:5020/1 21:1/1"), ConfigResult::kOk);
  ASSERT_EQ(apply("BinkOutbound", "out"), ConfigResult::kOk);
  EXPECT_EQ(settings_.bink_outbound, dir_ + "out/");
  EXPECT_TRUE(exists("out.001"));
  // Zone 21 is 15 in hexadecimal, hence ".015".
  EXPECT_TRUE(exists("out.015"));
  // Zone 2 is the zone of the main address and uses "out" itself, even though an AKA in that zone
  // is listed too.
  EXPECT_FALSE(exists("out.002"));
  // A slave task leaves the zone directories to the master.
  ASSERT_EQ(apply("TASK_Mode", "SLAVE"), ConfigResult::kOk);
  // The task mode must be set before this line, since it is looked at while the keyword is
  // applied. The outbound itself is still created in a slave.
  ASSERT_EQ(apply("BinkOutbound", "slaveout"), ConfigResult::kOk);
  EXPECT_TRUE(exists("slaveout"));
  EXPECT_FALSE(exists("slaveout.001"));
}

// A bare root, with or without a drive letter, must not become the packet directory itself;
// "PACKETS" is added below it.
TEST_F(KeywordTableTest, PacketsOnABareRootGetsItsOwnDirectory) {
  std::vector<std::string> made;
  // Records the paths and reports success, so the test creates nothing at the root of the real
  // file system.
  state_.hooks.make_dirs = [&](std::string_view p) {
    made.emplace_back(p);
    return Status{};
  };
  ASSERT_EQ(apply("PACKETS", "\\"), ConfigResult::kOk);
  EXPECT_EQ(settings_.packets, "/PACKETS/");
  ASSERT_EQ(apply("PACKETS", "C:\\"), ConfigResult::kOk);
  EXPECT_EQ(settings_.packets, "C:/PACKETS/");
  // The name is already added when the directory is requested, and each path is requested once;
  // the bare root never reaches the hook.
  EXPECT_EQ(made, (std::vector<std::string>{"/PACKETS/", "C:/PACKETS/"}));
}

// A directory that can't be created makes the keyword invalid and is reported once, with the full
// path and not the text as written.
TEST_F(KeywordTableTest, UncreatableOutboundIsReportedAndInvalid) {
  state_.hooks.make_dirs = [](std::string_view) {
    return Status{StatusCode::kAccess, 13, "denied"};
  };
  EXPECT_EQ(apply("PACKETS", "out"), ConfigResult::kInvalid);
  EXPECT_EQ(apply("BinkOutbound", "bink"), ConfigResult::kInvalid);
  EXPECT_EQ(errors_, (std::vector<std::string>{"? unable to create " + dir_ + "out/",
                                               "? unable to create " + dir_ + "bink/"}));
  // The path is not stored when its directory could not be made, so the setting stays at its empty
  // default.
  EXPECT_TRUE(settings_.packets.empty());
}

// The readers need no settings or state, so this is a plain TEST. Comparing an optional with a
// number also fails when the optional is empty, which makes a separate has_value check unnecessary
// in the good cases.
TEST(KeywordParsersTest, DecimalAndHexReaders) {
  EXPECT_EQ(read_decimal("  42abc"), 42);
  EXPECT_EQ(read_decimal("-7"), -7);
  EXPECT_EQ(read_decimal("+7"), 7);
  EXPECT_FALSE(read_decimal("abc").has_value());
  EXPECT_FALSE(read_decimal("").has_value());
  // A sign without digits is not a number and must not be read as 0.
  EXPECT_FALSE(read_decimal("-").has_value());
  // The digits exceed 64 bits. Only a large positive result is required, so wrapping to a small or
  // negative number fails while the exact limit is left open.
  EXPECT_GT(*read_decimal("99999999999999999999999"), int64_t{1} << 40);
  EXPECT_EQ(read_hex("ff"), 0xFFu);
  EXPECT_EQ(read_hex("0X1F rest"), 0x1Fu);
  EXPECT_FALSE(read_hex("zz").has_value());
  bool flag = false;
  EXPECT_TRUE(parse_flag("yes", &flag));
  EXPECT_TRUE(flag);
  // A flag must be the whole value, unlike numbers, where text after the digits is ignored.
  EXPECT_FALSE(parse_flag("yes please", &flag));
}

}  // namespace
}  // namespace korvex
