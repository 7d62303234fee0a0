/*
 * Checks how modem bytes become lines and what each line is then taken to mean. The assembler
 * tests push text through feed_all(), which leaves the unfinished tail in the assembler so that
 * split reads can be imitated. The classification tests share test_settings() and vary the line
 * and the context; the last one replaces the reply texts to show that the settings, not fixed
 * words, decide.
 */
#include "serial/modem_reply.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

// Returns the lines that ended during this call only. Each is copied right after feed() reports
// it, because line() is a reference into the assembler and the next line replaces its text.
std::vector<std::string> feed_all(ReplyLineAssembler& a, std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    if (a.feed(static_cast<uint8_t>(c))) lines.push_back(a.line());
  }
  return lines;
}

TEST(ReplyLineAssembler, LinesEndAtCarriageReturnsAndSurviveSplitReads) {
  ReplyLineAssembler a;
  // The carriage return ends a line with nothing in it, hence the one empty text. The line feed is
  // dropped, and "CONN" waits for the next read.
  EXPECT_EQ(feed_all(a, "\r\nCONN"), (std::vector<std::string>{""}));
  EXPECT_TRUE(a.partial());
  EXPECT_EQ(feed_all(a, "ECT 33600\r\n"), (std::vector<std::string>{"CONNECT 33600"}));
  EXPECT_FALSE(a.partial());
}

TEST(ReplyLineAssembler, AnOverlongLineEndsAtOneHundredCharacters) {
  ReplyLineAssembler a;
  std::vector<std::string> lines = feed_all(a, std::string(250, 'x'));
  // 250 characters without a carriage return give 100 + 100, and the last 50 stay behind as a
  // partial line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxReplyLine);
  EXPECT_EQ(lines[1].size(), kMaxReplyLine);
  EXPECT_TRUE(a.partial());
}

// The order of the entries matters: the tests expect "DATA/FAX" and "PROTOCOL:" at index 0,
// "HELLO" and "COMPRESSION:" at index 1.
ModemSettings test_settings() {
  ModemSettings s;
  s.connect_table = builtin_connect_table();
  s.extern_responses = {{"DATA/FAX", "run fax"}, {"HELLO", "say hi"}};
  s.valid_responses = {{"PROTOCOL:", "P"}, {"COMPRESSION:", ""}};
  return s;
}

TEST(ReplyClassification, EachReplyHasItsMeaning) {
  const ModemSettings s = test_settings();
  struct Case {
    const char* line;
    bool dialling;
    bool fax;
    ReplyKind kind;
  };
  // Several rows guard the order of the tests rather than a single text. "RINGING" also starts
  // with "RING", so the ringing text has to be tried first. Both spellings of the dial tone reply
  // are covered by the one default "NO DIAL", which occurs in each.
  const Case kCases[] = {
      {"OK", false, false, ReplyKind::kOk},
      {"RING", false, false, ReplyKind::kRing},
      {"ring 2", false, false, ReplyKind::kRing},            // any case, start of line
      {"RINGING", true, false, ReplyKind::kRinging},         // not a RING
      {"RINGING", false, false, ReplyKind::kRinging},
      {"NO RING", false, false, ReplyKind::kOther},          // ring only at the start
      {"CONNECT 9600/ARQ", true, false, ReplyKind::kConnect},
      {"CONNECT", false, false, ReplyKind::kConnect},
      {"BUSY", true, false, ReplyKind::kBusy},
      {"NO CARRIER", true, false, ReplyKind::kNoCarrier},
      {"NO DIAL TONE", true, false, ReplyKind::kNoDial},
      {"NO DIALTONE", true, false, ReplyKind::kNoDial},
      {"NO ANSWER", true, false, ReplyKind::kNoAnswer},
      {"VOICE", false, false, ReplyKind::kVoice},
      {"VCON", false, false, ReplyKind::kVoiceConnect},
      {"+FCON", true, false, ReplyKind::kFaxConnect},
      {"+FCON", false, false, ReplyKind::kOther},            // only when dialling or in fax mode
      {"+FHNG:0", false, true, ReplyKind::kFaxReply},
      {"CALLER NUMBER: 5551234", false, false, ReplyKind::kCallerId},
      {"ERROR", false, false, ReplyKind::kOther},
      {"\x01\xff#garbage", false, false, ReplyKind::kOther},
      {"", false, false, ReplyKind::kNone},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message, since all rows share the same expectation.
    SCOPED_TRACE(c.line);
    ReplyContext context{c.dialling, c.fax, false};
    EXPECT_EQ(classify_reply(c.line, s, context).kind, c.kind)
        << reply_kind_name(classify_reply(c.line, s, context).kind);
  }
}

TEST(ReplyClassification, ConnectCarriesSpeedAndLinkWords) {
  const ModemSettings s = test_settings();
  ReplyClass c = classify_reply("CONNECT 9600/ARQ", s, {});
  EXPECT_EQ(c.speed, 9600u);
  // "ARQ" is one of the default error correction words, while none of "/HST", "NONE" and "PEP"
  // occurs in this line.
  EXPECT_TRUE(c.error_corrected);
  EXPECT_FALSE(c.half_duplex);
  c = classify_reply("CONNECT 14400/HST", s, {});
  EXPECT_EQ(c.speed, 14400u);
  EXPECT_TRUE(c.half_duplex);
  EXPECT_TRUE(c.error_corrected);  // HST is in both lists
  c = classify_reply("CONNECT 2400", s, {});
  EXPECT_FALSE(c.error_corrected);
  // Words match inside longer ones: "LAP" is found in "lapm" and "V42" in "v42bis".
  c = classify_reply("CONNECT 28800/lapm/v42bis", s, {});
  EXPECT_TRUE(c.error_corrected);  // words compared without regard to case
}

TEST(ReplyClassification, CollectingPhaseTakesLinkWordsAndValidResponses) {
  const ModemSettings s = test_settings();
  ReplyContext collecting{true, false, true};
  ReplyClass c = classify_reply("PROTOCOL: ASYNC", s, collecting);
  // A match in the Valid list does not change the kind. The line stays kOther, and the caller
  // learns of the match from valid_index and valid_remainder, which holds the text after the entry
  // without the blank.
  EXPECT_EQ(c.kind, ReplyKind::kOther);
  EXPECT_EQ(c.valid_index, 0);
  EXPECT_EQ(c.valid_remainder, "ASYNC");
  EXPECT_FALSE(c.error_corrected);
  EXPECT_TRUE(classify_reply("PROTOCOL: LAPM", s, collecting).error_corrected);
  c = classify_reply("COMPRESSION: V42BIS", s, collecting);
  EXPECT_EQ(c.valid_index, 1);
  // The flag would be set even without "V42BIS", because the default word "COMP" occurs in
  // "COMPRESSION:" itself.
  EXPECT_TRUE(c.error_corrected);
  c = classify_reply("PROTOCOL:", s, collecting);  // nothing after the text
  EXPECT_EQ(c.valid_index, -1);
  c = classify_reply("PROTOCOL: LAPM", s, {});     // outside the phase
  EXPECT_EQ(c.valid_index, -1);
}

TEST(ReplyClassification, UserResponsesAndCallerId) {
  const ModemSettings s = test_settings();
  // The extern text is found in the middle of the line, not just at its start.
  ReplyClass c = classify_reply("+FCLASS DATA/FAX", s, {});
  EXPECT_EQ(c.extern_index, 0);
  c = classify_reply("HELLO WORLD", s, {});
  EXPECT_EQ(c.extern_index, 1);
  // Mixed case still counts as "CALLER", and the blanks on both sides of the number are removed.
  c = classify_reply("Caller ID:  5551234 ", s, {});
  EXPECT_EQ(c.kind, ReplyKind::kCallerId);
  EXPECT_EQ(c.caller_id, "5551234");
  EXPECT_EQ(caller_id_of("CALLER NUMBER"), "");
}

TEST(ReplyClassification, ConfiguredReplyTextsAreUsed) {
  ModemSettings s = test_settings();
  s.busy = "LINE BUSY";
  s.no_dial = "NO TONE";
  s.ring = "ALERT";
  s.ringing = "CALLING";
  ReplyContext dialling{true, false, false};
  EXPECT_EQ(classify_reply("LINE BUSY", s, dialling).kind, ReplyKind::kBusy);
  // A configured text replaces the default instead of adding to it, so the plain "BUSY" is no
  // longer recognised.
  EXPECT_EQ(classify_reply("BUSY", s, dialling).kind, ReplyKind::kOther);
  EXPECT_EQ(classify_reply("NO TONE", s, dialling).kind, ReplyKind::kNoDial);
  EXPECT_EQ(classify_reply("ALERT", s, {}).kind, ReplyKind::kRing);
  EXPECT_EQ(classify_reply("CALLING", s, dialling).kind, ReplyKind::kRinging);
}

}  // namespace
}  // namespace korvex
