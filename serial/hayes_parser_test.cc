/*
 * Feeds typed text to the parser and checks the command lines, echo and replies that come back.
 * Tables cover the grammar of single lines and of dial targets; two other tests keep one parser
 * across several inputs, because settings, a half-typed line and the body for A/ must survive
 * between calls. The helper gathers the output of each call afresh, so an expectation sees just
 * what that call added.
 */
#include "serial/hayes_parser.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct Fed {
  std::string out;
  std::vector<HayesLine> lines;
};

Fed feed(HayesParser& p, const std::string& text) {
  Fed r;
  p.feed(text, &r.out, &r.lines);
  return r;
}

TEST(HayesParser, CommandLinesAndTheirActions) {
  struct Case {
    const char* input;
    HayesAction action;
    bool error;
    const char* dial;
  };
  // The ? in ATE1? is left over after E has read its 1, and is no command. In the last case the
  // backspace removes the X, so the body is just H.
  const Case kCases[] = {
      {"AT\r", HayesAction::kNone, false, ""},
      {"at\r", HayesAction::kNone, false, ""},
      {"ATZ\r", HayesAction::kReset, false, ""},
      {"AT&F\r", HayesAction::kReset, false, ""},
      {"ATH0\r", HayesAction::kHangUp, false, ""},
      {"ATH1\r", HayesAction::kHangUp, false, ""},
      {"ATA\r", HayesAction::kAnswer, false, ""},
      {"ATO\r", HayesAction::kOnline, false, ""},
      {"ATS0=1S7=60 M0 L1 X4\r", HayesAction::kNone, false, ""},
      {"AT&C1&D2\\N3%C0\r", HayesAction::kNone, false, ""},
      {"AT+FCLASS=0\r", HayesAction::kNone, false, ""},
      {"ATDT127.0.0.1:5000\r", HayesAction::kDial, false, "127.0.0.1:5000"},
      {"ATDP node.example.org \r", HayesAction::kDial, false, "node.example.org"},
      {"ATD[::1]:24554;\r", HayesAction::kDial, false, "[::1]:24554"},
      {"ATG\r", HayesAction::kNone, true, ""},
      {"ATS5\r", HayesAction::kNone, true, ""},
      {"AT&\r", HayesAction::kNone, true, ""},
      {"ATE1?\r", HayesAction::kNone, true, ""},
      {"noise AT\r", HayesAction::kNone, false, ""},
      {"ATX\bH\r", HayesAction::kHangUp, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    // A new parser for each case keeps settings and half-read input from leaking into the next.
    HayesParser p;
    Fed r = feed(p, c.input);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].action, c.action);
    EXPECT_EQ(r.lines[0].error, c.error);
    EXPECT_EQ(r.lines[0].dial, c.dial);
  }
}

TEST(HayesParser, EchoVerboseAndQuietShapeTheReplies) {
  HayesParser p;
  Fed r = feed(p, "AT\r");
  EXPECT_EQ(r.out, "AT\r");  // echo on by default
  EXPECT_EQ(p.result(HayesResult::kOk), "\r\nOK\r\n");
  EXPECT_EQ(p.result(HayesResult::kConnect, " 33600/ARQ"), "\r\nCONNECT 33600/ARQ\r\n");

  r = feed(p, "ATE0V0\r");
  EXPECT_EQ(r.out, "ATE0V0\r");  // the line that turns echo off is still echoed
  r = feed(p, "AT\r");
  EXPECT_EQ(r.out, "");
  // V0 turned words into numbers, so the reply is the enum value and a carriage return.
  EXPECT_EQ(p.result(HayesResult::kNoCarrier), "3\r");
  EXPECT_EQ(p.result(HayesResult::kBusy), "7\r");

  feed(p, "ATQ1\r");
  EXPECT_EQ(p.result(HayesResult::kOk), "");
  feed(p, "ATZ\r");
  EXPECT_TRUE(p.echo());
  EXPECT_TRUE(p.verbose());
  EXPECT_FALSE(p.quiet());
}

TEST(HayesParser, RepeatAndQueryAndSplitInput) {
  HayesParser p;
  // No carriage return yet, so the body stays open and the next call completes it to S7=45S7?.
  Fed r = feed(p, "ATS7=45");
  EXPECT_TRUE(r.lines.empty());
  r = feed(p, "S7?\r");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].info, "045\r\n");
  // The repeat sets and queries S7 again without a carriage return; 45 is shown padded to three
  // digits.
  r = feed(p, "A/");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].info, "045\r\n");
}

TEST(HayesParser, DialTargets) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // 1-234-567 passes as a host because names may consist of digits and dashes, while a blank
  // inside a name fails.
  const Case kCases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"f1.n5020.z2.binkp.net", true, "f1.n5020.z2.binkp.net", 60179},
      {"[::1]:24554", true, "::1", 24554},
      {"[::1]", true, "::1", 60179},
      {"", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:70000", false, "", 0},
      {"1-234-567", true, "1-234-567", 60179},
      {"a b", false, "", 0},
      {"host:12x", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string host;
    int port = 0;
    EXPECT_EQ(HayesParser::parse_target(c.text, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(HayesParser, OverlongLineIsCutNotOverflowed) {
  HayesParser p;
  // Of the 5000 letters 120 are kept; an M without a number is accepted, so the cut line still
  // runs without error.
  std::string input = "AT" + std::string(5000, 'M') + "\r";
  Fed r = feed(p, input);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_FALSE(r.lines[0].error);
}

}  // namespace
}  // namespace korvex
