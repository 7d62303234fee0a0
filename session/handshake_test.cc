/*
 * Runs the answering and calling sides of the handshake against a scripted port and a fake clock,
 * then compares the outcome, the bytes sent, the hook calls and the log. The whole input is queued
 * before the handshake starts, so the far side cannot react to what we send; a scenario ends when
 * its bytes run out and the fake time has passed. The later tests check helpers without a line:
 * protocol order, session configuration, the EMSI log line and the session summary.
 */
#include "session/handshake.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "testing/log_capture.h"
#include "testing/loopback_port.h"
#include "testing/scripted_port.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::ScriptedPort;

const Address kUs{2, 5020, 200, 0};
const Address kCalled{2, 5020, 100, 0};

// Stands in for the program around the handshake: the test sets bbs beforehand, and the other
// calls are recorded for checking afterwards.
class Hooks : public HandshakeHooks {
 public:
  bool bbs_available() override { return bbs; }
  // The index is the entry's place in config.extern_mail. Returning 0 reports success, which is
  // what makes the calling side go on to rescan_node().
  int run_extern_mailer(int index, const ExternMailEntry&, const Address& remote) override {
    runs.push_back(index);
    run_for = remote;
    return 0;
  }
  void rescan_node(const Address& node) override { rescanned.push_back(node); }
  // Keeps the flag it was given, so that a test can see the link's error correction reach the
  // hook.
  void run_handshake_timeout(bool ec) override {
    ++timeouts;
    timeout_ec = ec;
  }
  bool bbs = false;
  std::vector<int> runs;
  Address run_for;
  std::vector<Address> rescanned;
  int timeouts = 0;
  bool timeout_ec = false;
};

// A handshake over a scripted line with a fake clock.
struct Rig {
  // The port gets the rig's clock, so that waiting on a silent line moves the same time the
  // handshake measures.
  Rig() : port(&clock, 10) {
    config = session_config_from(Settings{}, own());
    config.wait_mailer = 14;
  }
  // Static, so that the configuration tests can use the same addresses without building a rig.
  static OwnAddresses own() {
    OwnAddresses o;
    o.main = {kUs, ""};
    return o;
  }
  // Feeds the input first and then runs the handshake to its end in one call; port.out afterwards
  // holds what was sent.
  int answer(std::string_view input, const std::string& connect = "CONNECT 33600") {
    port.feed(input);
    Handshake h(port, clock, config, hooks);
    LinkFacts link;
    link.connect_text = connect;
    return h.answer_handshake(link);
  }
  // The called address has to be in the configuration before the call, since node masks are
  // compared with it and the rescan names it.
  int call(std::string_view input) {
    port.feed(input);
    config.emsi.called = {kCalled, ""};
    Handshake h(port, clock, config, hooks);
    return h.call_handshake(LinkFacts{});
  }
  // Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
  // "aaa".
  size_t count(std::string_view what) const {
    size_t n = 0;
    for (size_t at = port.out.find(what); at != std::string::npos; at = port.out.find(what, at + 1))
      ++n;
    return n;
  }
  // Declared ahead of port, because members are built in declaration order and port is given this
  // clock's address.
  FakeClock clock;
  ScriptedPort port;
  SessionConfig config;
  Hooks hooks;
  // In this mode the log shows message numbers such as "#47" instead of texts, so the checks do
  // not depend on wording.
  LogCapture log{LogCapture::kNumberedMessages};
};

TEST(AnswerHandshake, GreetsWithXonRequestConnectTextAndBannerThenGivesUpAfterWaitMailer) {
  Rig r;
  int64_t start = r.clock.now_seconds();
  EXPECT_EQ(r.answer(""), SESSION_FAILED);
  // rfind() with position 0 tries just the start of the text, so this is a prefix test: the XON
  // bytes and the request must come before anything else.
  EXPECT_EQ(r.port.out.rfind("\x11\x11\x11**EMSI_REQA77E\r", 0), 0u) << r.port.out;
  EXPECT_NE(r.port.out.find("\r\n[CONNECT 33600]\r\n"), std::string::npos);
  EXPECT_NE(r.port.out.find("Korvex v.0001b "), std::string::npos);
  // No BBS hours: the mail-only notice, padded to 47 characters.
  EXPECT_NE(r.port.out.find("Mail only system. Please hang up!              \r\n"),
            std::string::npos);
  // One request at the start, one after the banner, one per silent wait.
  EXPECT_GE(r.count("**EMSI_REQA77E\r"), 4u);
  // Measured on the fake clock: the rig's wait_mailer of 14 seconds is the lower bound, with up to
  // 6 more allowed for the steps around that wait.
  int64_t waited = r.clock.now_seconds() - start;
  EXPECT_GE(waited, 14);
  EXPECT_LE(waited, 14 + 6);
  EXPECT_EQ(r.hooks.timeouts, 0);
}

// A line that never stops sending line ends (a modem echoing CRs, a human
// at the keyboard) cannot hold either side of the handshake for ever.
TEST(Handshake, EndlessLineEndsAreBoundedOnBothSides) {
  for (bool calling : {false, true}) {
    SCOPED_TRACE(calling ? "calling" : "answering");
    Rig r;
    // The generator does not run dry, so a loop without a limit would hang here rather than fail
    // an expectation.
    r.port.generator = [] { return static_cast<uint8_t>('\r'); };
    const int64_t start = r.clock.now_seconds();
    EXPECT_EQ(calling ? r.call("") : r.answer(""), SESSION_FAILED);
    EXPECT_LE(r.clock.now_seconds() - start, 130);
  }
}

// A caller's YOOHOO starts YooHoo (we answer ENQ), and two TSYNC bytes an
// FTS-0001 session that uses the line up; each only when switched on.
TEST(AnswerHandshake, YooHooAndTsyncStartTheirSessionsWhenEnabled) {
  struct Case {
    const char* what;
    const char* input;
    bool yoohoo, fts1;
    int outcome;
    bool enq_sent;
  };
  // The YooHoo rows feed a single byte and then silence, so both fail; the ENQ is what shows that
  // YooHoo was started. The TSYNC rows leave YooHoo on and still expect no ENQ.
  const Case cases[] = {
      {"yoohoo", "\xf1", true, false, SESSION_FAILED, true},
      {"yoohoo off", "\xf1", false, false, SESSION_FAILED, false},
      {"tsync", "\xae\xae\x04", true, true, SESSION_HANDED_OFF, false},
      {"tsync off", "\xae\xae\x04", true, false, SESSION_FAILED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.config.yoohoo_enable = c.yoohoo;
    r.config.fts1_enable = c.fts1;
    EXPECT_EQ(r.answer(c.input), c.outcome);
    EXPECT_EQ(r.port.out.find('\x05') != std::string::npos, c.enq_sent);
    if (c.outcome == SESSION_HANDED_OFF) {
      EXPECT_TRUE(r.log.contains("#42"));
      EXPECT_TRUE(r.log.contains("#26"));  // the caller's EOT ended the batch
    }
  }
}

TEST(AnswerHandshake, LongConnectTextIsCutAt75) {
  Rig r;
  (void)r.answer("", std::string(100, 'C'));
  // The brackets prove that exactly 75 of the 100 characters are kept; the next check rules out a
  // longer run anywhere else in the output.
  EXPECT_NE(r.port.out.find("[" + std::string(75, 'C') + "]"), std::string::npos);
  EXPECT_EQ(r.port.out.find(std::string(76, 'C')), std::string::npos);
}

TEST(AnswerHandshake, HandshakeTimeoutProcessTakesTheLine) {
  Rig r;
  r.config.handshake_timeout_process = true;
  // Built by hand because Rig::answer() has no way to mark the link as error corrected.
  Handshake h(r.port, r.clock, r.config, r.hooks);
  LinkFacts link;
  link.error_corrected = true;
  EXPECT_EQ(h.answer_handshake(link), SESSION_HANDED_OFF);
  EXPECT_EQ(r.hooks.timeouts, 1);
  EXPECT_TRUE(r.hooks.timeout_ec);
  EXPECT_TRUE(r.log.contains("#46"));
}

TEST(AnswerHandshake, EscEscGoesToTheBbsOnlyInsideBbsHours) {
  struct Case {
    bool bbs;
    int outcome;
    const char* banner_sent;
    const char* notice;
  };
  // The input is the same two ESC bytes in both rows; the bbs flag alone decides the outcome, the
  // banner file and the notice.
  const Case kCases[] = {
      {true, SESSION_TO_BBS, "Welcome to the BBS", "Press ESC twice to force loading BBS"},
      {false, SESSION_HANDED_OFF, "Mail only here", "Mail only system."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bbs);
    Rig r;
    std::string dir = testing::make_temp_dir("hsbbs");
    ASSERT_TRUE(testing::write_file_bytes(dir + "/bbs.txt", "Welcome to the BBS"));
    ASSERT_TRUE(testing::write_file_bytes(dir + "/nobbs.txt", "Mail only here"));
    // Both banner files are set in either case, so the choice between them rests on the hook's
    // answer.
    r.config.bbs_banner = dir + "/bbs.txt";
    r.config.nobbs_banner = dir + "/nobbs.txt";
    r.hooks.bbs = c.bbs;
    EXPECT_EQ(r.answer("\x1b\x1b"), c.outcome);
    EXPECT_NE(r.port.out.find(c.notice), std::string::npos);
    EXPECT_NE(r.port.out.find(c.banner_sent), std::string::npos) << r.port.out;
    EXPECT_TRUE(r.log.contains("#47"));
    testing::remove_tree(dir);
  }
}

TEST(AnswerHandshake, LoneEscapesAreNoBbsRequest) {
  Rig r;
  r.hooks.bbs = true;
  // Neither x nor y is a hexadecimal digit, so each escape code stops at 1b. The letter between
  // the two ESC bytes breaks the pair.
  EXPECT_EQ(r.answer("\x1bx\x1by"), SESSION_FAILED);
  EXPECT_FALSE(r.log.contains("#47"));
}

TEST(AnswerHandshake, ExternMailTextHandsTheLineToItsProgram) {
  Rig r;
  // The second entry has a mask and a text that the input does not contain, so a run must report
  // index 0.
  r.config.extern_mail = {{"", "FrontDoor", "fd.exe"}, {"2:5020/*", "Binkley", "bt.exe"}};
  r.config.loading_external_string = "Loading the other mailer";
  EXPECT_EQ(r.answer("hello from FrontDoor 2.33\r"), SESSION_HANDED_OFF);
  // The braces make a vector with one element of value 0, not an empty one.
  ASSERT_EQ(r.hooks.runs, std::vector<int>{0});
  char padded[96];
  // Pads or cuts the text to 78 columns; with the CR in front, the CR LF behind and the closing
  // NUL that is 82 bytes, which fit in the buffer.
  std::snprintf(padded, sizeof padded, "\r%-78.78s\r\n", "Loading the other mailer");
  EXPECT_NE(r.port.out.find(padded), std::string::npos);
  EXPECT_TRUE(r.log.contains("#40 'FrontDoor', #41"));
  // Answering never rescans: the caller is not known.
  EXPECT_TRUE(r.hooks.rescanned.empty());
}

TEST(AnswerHandshake, MaskedExternMailNeverMatchesAnIncomingCall) {
  Rig r;
  // Even the mask "All" needs a known address to match, and an incoming caller has none at this
  // stage.
  r.config.extern_mail = {{"All", "Binkley", "bt.exe"}};
  EXPECT_EQ(r.answer("this is Binkley\r"), SESSION_FAILED);
  EXPECT_TRUE(r.hooks.runs.empty());
  // The text line got a request of its own.
  EXPECT_GE(r.count("**EMSI_REQA77E\r"), 4u);
}

TEST(CallHandshake, NothingEntryRunsAtOnceForAMatchingNode) {
  struct Case {
    const char* mask;
    bool runs;
  };
  // The called node is 2:5020/100: an empty mask matches it, its own address matches it, and a
  // mask for zone 1 does not.
  const Case kCases[] = {{"", true}, {"2:5020/100", true}, {"1:*/*", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    Rig r;
    r.config.extern_mail = {{c.mask, "nothing", "other.exe"}};
    int outcome = r.call("");
    if (c.runs) {
      EXPECT_EQ(outcome, SESSION_HANDED_OFF);
      EXPECT_EQ(r.hooks.runs, std::vector<int>{0});
      EXPECT_EQ(r.hooks.run_for, kCalled);
      // A successful external session rescans the called node.
      EXPECT_EQ(r.hooks.rescanned, std::vector<Address>{kCalled});
      EXPECT_TRUE(r.log.contains("#185 2:5020/100"));
      EXPECT_TRUE(r.port.out.empty());  // nothing was sent to wake the answerer
    } else {
      // Without a match the call goes on as an ordinary handshake and fails on the silent line.
      EXPECT_EQ(outcome, SESSION_FAILED);
      EXPECT_TRUE(r.hooks.runs.empty());
    }
  }
}

TEST(CallHandshake, SilentAnswererGetsWakeBytesAndInquiriesThenEmsiStarts) {
  Rig r;
  // With YooHoo off, EMSI is what the caller starts by itself once the wait is over.
  r.config.yoohoo_enable = false;
  EXPECT_EQ(r.call(""), SESSION_FAILED);
  EXPECT_EQ(r.port.out.rfind("\x11 \x11 ", 0), 0u);
  EXPECT_GE(r.count("**EMSI_INQC816\r"), 4u);
  EXPECT_EQ(r.port.out.find('\xf1'), std::string::npos);
  // emsi_exchange sent our packet; it names our address.
  EXPECT_NE(r.port.out.find("**EMSI_DAT"), std::string::npos);
  EXPECT_NE(r.port.out.find("{EMSI}{2:5020/200"), std::string::npos);
  // Our offer carries Hydra, Janus (chat offered after it) and the ZModem family.
  EXPECT_NE(r.port.out.find("{HYD,JAN,CHT,ZAP,ZMO,NRQ}"), std::string::npos) << r.port.out;
}

// With YooHoo on, each inquiry is followed by a YOOHOO byte, and after the
// wait it is YooHoo, not EMSI, that we start by ourselves.
TEST(CallHandshake, SilentAnswererGetsYooHooBytesThenYooHooStarts) {
  Rig r;
  EXPECT_EQ(r.call(""), SESSION_FAILED);
  // The pattern includes the YOOHOO byte, so an inquiry counts only when that byte follows it
  // directly.
  EXPECT_GE(r.count("**EMSI_INQC816\r\xf1"), 4u);
  EXPECT_EQ(r.port.out.find("**EMSI_DAT"), std::string::npos);
}

// An answerer that answers our YOOHOO with ENQ gets our hello packet.
TEST(CallHandshake, EnqFromTheAnswererStartsYooHoo) {
  Rig r;
  EXPECT_EQ(r.call("\x05"), SESSION_FAILED);  // nothing follows the ENQ
  EXPECT_NE(r.port.out.find('\xf1'), std::string::npos);
  EXPECT_EQ(r.port.out.find("**EMSI_DAT"), std::string::npos);
}

TEST(ProtocolOrder, OnlyTheZModemFamilyHydraXHydraAndJanusAreKept) {
  struct Case {
    const char* configured;
    const char* kept;
  };
  // Letters are upper-cased and unknown ones dropped. "R" gains whichever of 1 and H is missing:
  // "R" becomes "R1H", while "rzd1" has its 1 and gains just the H. When nothing is left, as for
  // "X", the result is "Z1".
  const Case kCases[] = {{"RHJZ1", "RHJZ1"}, {"HZD", "HZD"}, {"J", "J"},  {"1Z", "1Z"},
                         {"rzd1", "RZD1H"},  {"", "Z1"},     {"X", "Z1"}, {"R", "R1H"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(available_protocol_order(c.configured), c.kept);
  }
  Settings s;
  // X is dropped from the order that is offered, but the order as configured is kept beside it
  // unchanged.
  s.protocol_order = "HJDXZ";
  SessionConfig config = session_config_from(s, Rig::own());
  EXPECT_EQ(config.emsi.protocol_order, "HJDZ");
  EXPECT_EQ(config.configured_protocol_order, "HJDXZ");
}

TEST(SessionConfigFrom, CarriesTheHandshakeKeywords) {
  Settings s;
  // Three passwords in one entry: the calling role is expected to pick the third.
  s.security_list = {{kCalled, "pw1,pw2,pw3"}};
  // Twenty entries go in and 16 are expected to come out, so the list is capped.
  s.extern_mail.resize(20, ExternMailEntry{"", "X", "x.exe"});
  // One command under this hook is enough to switch handshake_timeout_process on; the last check
  // shows it off for default settings.
  s.process_hooks[static_cast<int>(ProcessHook::kHandshakeTimeout)] = {{"timeout.bat", 0}};
  s.wait_mailer = 30;
  s.bbsname = "Our BBS";
  SessionConfig c = session_config_from(s, Rig::own());
  EXPECT_EQ(c.emsi.own.main.address, kUs);
  ASSERT_EQ(c.emsi.security.size(), 1u);
  EXPECT_EQ(session_password(c.emsi.security, kCalled, SessionRole::kCalling), "pw3");
  EXPECT_EQ(c.extern_mail.size(), 16u);
  EXPECT_TRUE(c.handshake_timeout_process);
  EXPECT_EQ(c.wait_mailer, 30);
  EXPECT_EQ(c.emsi.system_name, "Our BBS");
  EXPECT_FALSE(session_config_from(Settings{}, Rig::own()).handshake_timeout_process);
}

TEST(EmsiLog, LineHasDayFirstStampAndNoPassword) {
  std::string packet = "**EMSI_DAT0030{EMSI}{2:5020/100}{TopSecret}{8N1}{ZAP}ABCD";
  std::string line = emsi_log_line(packet, 1700000000);  // 14 Nov 2023 22:13:20
  EXPECT_EQ(line.rfind("14/11 22:13:20 ", 0), 0u) << line;
  EXPECT_EQ(line.find("TopSecret"), std::string::npos);
  // The password's braces stay with nothing between them, so the fields after it keep their
  // places.
  EXPECT_NE(line.find("{2:5020/100}{}{8N1}"), std::string::npos) << line;
  // Read by people, on Linux: one LF.
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line[line.size() - 2], '\r');
}

TEST(SessionSummary, NamesHandshakeProtocolAndChat) {
  struct Case {
    ProtocolCode protocol;
    bool half_duplex, chat;
    const char* line;
  };
  // "#460" stands before "#461" when chat was not agreed and is missing when it was.
  const Case kCases[] = {
      {kProtocolZedZap, false, false, "#64 EMSI, #65 ZedZap, #66 #460#461"},
      {kProtocolZModem, false, true, "#64 EMSI, #65 Zmodem, #66 #461"},
      {kProtocolDirZap, false, false, "#65 DirZap,"},
      {kProtocolHydra, true, false, "#65 Hydra/hdx,"},
      {kProtocolXHydra, false, false, "#65 xHydra,"},
      {kProtocolJanus, false, false, "#65 Janus,"},
      {kProtocolNone, false, false, "#65 Not compatible,"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // A new capture per case, so that a line logged for an earlier protocol cannot satisfy this
    // one.
    LogCapture log{LogCapture::kNumberedMessages};
    HandshakeState state;
    state.link_half_duplex = c.half_duplex;
    EmsiResult result;
    result.protocol = c.protocol;
    result.chat_agreed = c.chat;
    // A limit of 0 means no limit, hence no "#399" line.
    log_session_summary(state, result, 0);
    EXPECT_TRUE(log.contains(c.line)) << log.all();
    EXPECT_FALSE(log.contains("#399"));
  }
}

TEST(SessionSummary, LimitAndTrafficLinesThenTheFiguresMerge) {
  LogCapture log{LogCapture::kNumberedMessages};
  HandshakeState state;
  EmsiResult result;
  result.remote_traffic_known = true;
  result.remote_traffic_mail = 2048;
  result.remote_traffic_files = 100;
  // Besides logging, the call changes result: the 2048 of mail is added to the 100 of files,
  // giving 2148, and the mail figure becomes 0.
  log_session_summary(state, result, 25);
  EXPECT_TRUE(log.contains("#399"));
  EXPECT_TRUE(log.contains("#400"));
  EXPECT_EQ(result.remote_traffic_mail, 0u);
  EXPECT_EQ(result.remote_traffic_files, 2148u);
}

}  // namespace
}  // namespace korvex
