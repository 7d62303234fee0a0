/*
 * Checks the two ways defaults reach the modem settings: written into the configuration by
 * apply_modem_defaults(), and kept by modem_settings_from() where the configuration is silent.
 * Each test sets a few fields and expects those to survive while the rest take the built-in
 * values.
 */
#include "serial/modem_settings.h"

#include <gtest/gtest.h>

#include "serial/connect_table.h"

namespace korvex {
namespace {

TEST(ModemSettings, UnsetModemKeywordsGetTheirBuiltInTexts) {
  Settings s;
  s.init1 = "ATZ5|";
  ConnectEntry fast;
  fast.speed = 115200;
  fast.text = "CONNECT 115200";
  s.connect_table.push_back(fast);
  apply_modem_defaults(s);
  EXPECT_EQ(s.init1, "ATZ5|");  // set by the configuration: kept
  EXPECT_EQ(s.modem_answer, "ATA|");
  EXPECT_EQ(s.dial_terminate, "v''^'|");
  EXPECT_EQ(s.dial_suffix, "\r");
  EXPECT_EQ(s.onhook, "ATH0|");
  EXPECT_EQ(s.offhook, "ATH1|");
  EXPECT_EQ(s.no_dial, "NO DIAL");
  EXPECT_EQ(s.answer_on, "RING");
  EXPECT_EQ(s.attempt_on, "NO CARRIER NO ANSWER");
  ASSERT_EQ(s.dial_prefixes.size(), 1u);
  EXPECT_EQ(s.dial_prefixes[0].prefix, "ATDP");
  // The configured speed is added to the built-in entries, not swapped for one. As the table is
  // sorted by descending speed, 115200 comes first and the bare "CONNECT" last.
  ASSERT_EQ(s.connect_table.size(), builtin_connect_table().size() + 1);
  EXPECT_EQ(s.connect_table.front().speed, 115200u);
  EXPECT_EQ(s.connect_table.back().text, "CONNECT");
}

TEST(ModemSettings, DialogueSettingsFollowTheConfiguration) {
  Settings s;
  s.ring = "ALERT";
  s.lock_baud = 38400;
  s.baud = 19200;
  s.modem_delay = 500;
  s.max_rings = 4;
  // One prefix with a flag word and one without, to show the effect of the parser on each.
  s.dial_prefixes = {{"HST", "ATX4DT"}, {"", "ATDT"}};
  s.extern_responses = {{"DATA", "x"}};
  ModemSettings without_parser = modem_settings_from(s);
  EXPECT_EQ(without_parser.ring, "ALERT");
  EXPECT_EQ(without_parser.busy, "BUSY");  // unset: the built-in text
  EXPECT_EQ(without_parser.lock_baud, 38400u);
  EXPECT_EQ(without_parser.baud, 19200u);
  EXPECT_EQ(without_parser.modem_delay_ms, 500);
  EXPECT_EQ(without_parser.max_rings, 4);
  ASSERT_EQ(without_parser.dial_prefixes.size(), 1u);  // the flag word cannot be read
  EXPECT_EQ(without_parser.dial_prefixes[0].prefix, "ATDT");
  EXPECT_EQ(without_parser.extern_responses.size(), 1u);
  EXPECT_EQ(without_parser.connect_table.size(), builtin_connect_table().size());

  ModemSettings with_parser =
      modem_settings_from(s, [](std::string_view word) { return word == "HST" ? 1u : 0u; });
  // Now "HST" parses to 1 and is kept, ahead of the other prefix as configured. The prefix with
  // the empty flag word is never given to the parser and gets flags 0.
  ASSERT_EQ(with_parser.dial_prefixes.size(), 2u);
  EXPECT_EQ(with_parser.dial_prefixes[0].flags, 1u);
  EXPECT_EQ(with_parser.dial_prefixes[0].prefix, "ATX4DT");
}

}  // namespace
}  // namespace korvex
