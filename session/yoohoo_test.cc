// The YooHoo handshake: hello packets built and read (domain, cut fields,
// capability bits, protocol choice in both roles), two engines over a
// loopback line, and bad hello packets (bad CRC, cut short, unterminated
// fields, an address we do not accept) that end in '?' answers, a clean
// failure and a clear log line. Also the FTS-0001 inbound's names.
#include "session/yoohoo.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/crc.h"
#include "platform/platform.h"
#include "session/fts1_session.h"
#include "testing/log_capture.h"
#include "testing/loopback_port.h"
#include "testing/scripted_port.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::LoopbackPair;
using testing::ScriptedPort;

const Address kCaller{2, 5020, 100, 0};
const Address kAnswerer{2, 5020, 200, 0};

// Builds the configuration of either system; names follow from whether `us` is the caller. The
// password is filed under the other side's address, so two calls with different passwords make a
// mismatch.
EmsiConfig config_of(const Address& us, const Address& them, const char* password) {
  EmsiConfig c;
  c.own.main = {us, ""};
  c.system_name = us == kCaller ? "Caller Station" : "Answer Station";
  c.sysop = us == kCaller ? "Carl Caller" : "Anna Answer";
  c.called = {them, ""};
  c.security = {{them, password}};
  c.protocol_order = "ZH1";
  c.version_number = 1;
  return c;
}

// Frames a packet as it travels: 0x1F, 128 bytes, CRC high byte first, 131 bytes in all. Packet
// byte n is therefore at index n + 1 of the string.
std::string framed(const HelloBytes& b) {
  uint16_t crc = crc16_xmodem(b);
  std::string s(1, '\x1f');
  s.append(reinterpret_cast<const char*>(b.data()), b.size());
  s.push_back(static_cast<char>(crc >> 8));
  s.push_back(static_cast<char>(crc & 0xFF));
  return s;
}

// Fields are given longer than their room on purpose, so one round trip shows both the values and
// the cuts.
TEST(HelloPacket, FieldsSurviveTheTripAndTheDomainNeedsItsBit) {
  HelloPacket p;
  p.product = yoohoo::kProductCode;
  p.major = 3;
  p.minor = 7;
  p.system_name = std::string(50, 'S');
  p.domain = "fidonet";
  p.sysop = "A Sysop With A Very Long Name Indeed";
  p.address = {2, 5020, 100, 7};
  p.password = "longpassword";
  p.capabilities = yoohoo::kZedZap | yoohoo::kDomain;
  HelloBytes b = build_hello_bytes(p);
  EXPECT_EQ(b[0], 'o');
  EXPECT_EQ(b[2], 1);
  HelloPacket q = parse_hello(b);
  EXPECT_EQ(q.system_name, std::string(42, 'S'));  // cut to make room for the domain
  EXPECT_EQ(q.domain, "fidonet");
  EXPECT_EQ(q.sysop, std::string(p.sysop.substr(0, 19)));
  EXPECT_EQ(q.address, p.address);
  EXPECT_EQ(q.password, "longpass");  // eight characters, unterminated
  EXPECT_EQ(q.major, 3);
  EXPECT_EQ(q.minor, 7);

  // The same bytes without the domain bit: no domain.
  b[114] = static_cast<uint8_t>(yoohoo::kZedZap);
  // Capabilities lie low byte first at 114 and 115. kDomain is 0x4000, so its bit is in byte 115,
  // and clearing that byte hides a domain whose text is still in the packet.
  b[115] = 0;
  EXPECT_EQ(parse_hello(b).domain, "");
  // Without a domain the name is cut to 58 characters.
  p.capabilities = yoohoo::kZedZap;
  p.system_name = std::string(70, 'N');
  EXPECT_EQ(parse_hello(build_hello_bytes(p)).system_name.size(), 58u);

  // Fields that fill their room without a NUL stop at the field's end.
  HelloBytes full;
  // With every byte 'X' the capabilities read 0x5858, which includes the domain bit. The name
  // takes all 60 bytes, so the domain would start at 71, past the field, and must not be read.
  full.fill('X');
  HelloPacket f = parse_hello(full);
  EXPECT_EQ(f.system_name.size(), 60u);
  // The sysop field has 20 bytes, but the parser stops at 19 characters.
  EXPECT_EQ(f.sysop.size(), 19u);
  EXPECT_EQ(f.password.size(), 8u);
}

TEST(HelloPacket, AssemblerChecksCrcAndSignal) {
  HelloPacket p;
  p.address = kCaller;
  std::string good = framed(build_hello_bytes(p));
  std::string bad_crc = good;
  bad_crc.back() ^= 1;
  HelloBytes no_signal = build_hello_bytes(p);
  // Framed again below with a matching CRC, so only the signal byte can cause the kBad.
  no_signal[0] = 'x';
  struct Case {
    const char* what;
    std::string bytes;
    HelloAssembler::State want;
  };
  const Case cases[] = {
      {"good", good, HelloAssembler::State::kGood},
      {"bad CRC", bad_crc, HelloAssembler::State::kBad},
      {"wrong signal", framed(no_signal), HelloAssembler::State::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelloAssembler a;
    HelloAssembler::State s = HelloAssembler::State::kMore;
    // Starts at 1 because feed() expects the bytes after 0x1F. The 130 bytes that follow end with
    // the verdict, which is what s holds after the loop.
    for (size_t k = 1; k < c.bytes.size(); ++k) s = a.feed(static_cast<uint8_t>(c.bytes[k]));
    EXPECT_EQ(s, c.want);
  }
  EXPECT_STREQ(product_name(215), "Korvex");
  EXPECT_STREQ(product_name(12), "FrontDoor");
  // An unlisted code runs through to the table's closing entry.
  EXPECT_STREQ(product_name(999), "Unknown mailer");
}

TEST(HelloPacket, OfferAndProtocolChoice) {
  // 'R' stands for no protocol here, so no bit is set and the ZModem fallback applies.
  EXPECT_EQ(hello_offer("R", false), yoohoo::kZModem);
  EXPECT_EQ(hello_offer("ZH1", false), yoohoo::kZedZap | yoohoo::kHydra | yoohoo::kZModem);
  EXPECT_EQ(hello_offer("J", true), yoohoo::kZModem);  // no Janus on half duplex
  EXPECT_EQ(hello_offer("J", false), yoohoo::kJanus);

  struct Case {
    const char* order;
    uint16_t offer;
    bool half_duplex;
    ProtocolCode want;
  };
  const Case answering[] = {
      {"HZ1", yoohoo::kZModem, false, kProtocolZModem},  // 1 takes ZModem unseen
      {"HZ", yoohoo::kZModem, false, kProtocolZedZap},   // nothing fits: ZedZap
      {"HZ1", yoohoo::kHydra | yoohoo::kZedZap, false, kProtocolHydra},
      {"ZH", yoohoo::kHydra | yoohoo::kZedZap, false, kProtocolZedZap},
      {"JZ", yoohoo::kJanus | yoohoo::kZedZap, true, kProtocolZedZap},
      {"JZ", yoohoo::kJanus | yoohoo::kZedZap, false, kProtocolJanus},
  };
  for (const Case& c : answering) {
    SCOPED_TRACE(std::string(c.order) + " " + std::to_string(c.offer));
    EXPECT_EQ(hello_choice_answering(c.offer, c.order, c.half_duplex), c.want);
  }
  // The answer's bits decide for the caller: Hydra is taken although Z comes first in its order.
  // In the next check ZedZap is answered but its letter is missing, which leaves ZModem.
  EXPECT_EQ(hello_choice_calling(yoohoo::kHydra, "ZH1"), kProtocolHydra);
  EXPECT_EQ(hello_choice_calling(yoohoo::kZedZap, "1"), kProtocolZModem);
  EXPECT_EQ(hello_choice_calling(yoohoo::kZedZap, "Z"), kProtocolZedZap);
}

// One end of the line with its own state and result. The reader is constructed from state and
// options, so both must stay declared before it.
struct Side {
  Side(testing::LoopbackPort& port, SessionRole role, EmsiConfig c)
      : config(std::move(c)), reader(port, system_clock(), state, options) {
    state.reset(role);
  }
  EmsiConfig config;
  HandshakeState state;
  RecognizerOptions options;
  HandshakeReader reader;
  EmsiResult result;
  int outcome = -100;
  // The engine is made here and not in the constructor, so a test can still change config after
  // building a Side. An outcome of -100 means that run() did not finish.
  void run() {
    YooHooEngine engine(reader, config, result);
    engine.wait_percent = 20;
    outcome = engine.yoohoo_session_start();
  }
};

TEST(YooHooEngine, TwoSystemsShakeHandsAndAgreeOnAProtocol) {
  struct Case {
    const char* what;
    const char* caller_pw;
    const char* answer_pw;
    int want_answerer;
    bool protected_session;
  };
  const Case cases[] = {
      {"same password", "sesspw", "sesspw", SESSION_READY, true},
      {"wrong password", "nottheone", "sesspw", SESSION_FAILED, false},
      {"no passwords", "", "", SESSION_READY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(LogCapture::kNumberedMessages);
    LoopbackPair pair;
    Side caller(pair.a(), SessionRole::kCalling, config_of(kCaller, kAnswerer, c.caller_pw));
    Side answerer(pair.b(), SessionRole::kAnswering, config_of(kAnswerer, kCaller, c.answer_pw));
    // The two orders differ on purpose: the caller has "ZH1" and the answerer "HZ1", so the agreed
    // protocol shows whose order counted.
    answerer.config.protocol_order = "HZ1";
    // Each side waits for the other's bytes, so they need a thread each.
    std::thread t([&] {
      answerer.run();
      // A refused caller would go on waiting for an answer; hanging up lets caller.run() come to
      // its end, and only then is the thread joined.
      if (answerer.outcome != SESSION_READY) pair.hang_up();
    });
    caller.run();
    t.join();
    EXPECT_EQ(answerer.outcome, c.want_answerer) << LogCapture::all();
    // After a refusal only the answerer's outcome and log are checked: the caller's address must
    // be named, the wrong password must not appear.
    if (c.want_answerer != SESSION_READY) {
      EXPECT_TRUE(LogCapture::has({"#58 2:5020/100"})) << LogCapture::all();
      EXPECT_FALSE(LogCapture::contains("nottheone"));
      continue;
    }
    EXPECT_EQ(caller.outcome, SESSION_READY) << LogCapture::all();
    EXPECT_EQ(answerer.result.remote.address, kCaller);
    EXPECT_EQ(caller.result.remote.address, kAnswerer);
    // The answerer takes the first of its letters that the caller offers.
    EXPECT_EQ(answerer.result.protocol, kProtocolHydra);
    EXPECT_EQ(caller.result.protocol, kProtocolHydra);
    // Without passwords the session still succeeds, but neither side may call it protected.
    EXPECT_EQ(answerer.result.protected_session, c.protected_session);
    EXPECT_EQ(caller.result.protected_session, c.protected_session);
    EXPECT_TRUE(answerer.state.yoohoo_session);
    EXPECT_EQ(answerer.result.remote_sysop, "Carl Caller");
    EXPECT_TRUE(LogCapture::has({"#30"})) << LogCapture::all();
    EXPECT_FALSE(LogCapture::contains("sesspw"));
  }
}

// The answering side fed the caller's hello packets by a script.
class HelloInput : public ::testing::Test {
 protected:
  // Feeds the whole script first and then runs receive_hello once, which gives 0 for an accepted
  // hello and -1 for a failure. Reader and engine are local; what a test inspects later lives in
  // the fixture.
  int receive(const std::string& script, EmsiConfig config = config_of(kAnswerer, kCaller, "")) {
    // The repeat of a bad hello is already queued behind it, so a purge of the input must leave
    // the script alone.
    port_.purge_keeps_script = true;
    port_.feed(script);
    config_ = std::move(config);
    state_.reset(SessionRole::kAnswering);
    HandshakeReader reader(port_, clock_, state_, options_);
    YooHooEngine engine(reader, config_, result_);
    return engine.receive_hello();
  }
  int count_out(char c) const {
    int n = 0;
    for (char o : port_.out) n += o == c;
    return n;
  }
  HelloBytes caller_hello(const Address& a = kCaller) {
    HelloPacket p;
    p.address = a;
    p.system_name = "Caller";
    // ZedZap is the only offer, so the default order "ZH1" settles on it at its first letter.
    p.capabilities = yoohoo::kZedZap;
    return build_hello_bytes(p);
  }

  LogCapture log_;
  FakeClock clock_;
  ScriptedPort port_{&clock_};
  EmsiConfig config_;
  HandshakeState state_;
  RecognizerOptions options_;
  EmsiResult result_;
};

TEST_F(HelloInput, BadCrcIsAnsweredWithAQuestionMarkAndTheRepeatIsTaken) {
  std::string bad = framed(caller_hello());
  // Index 40 is packet byte 39, inside the system name field and past the end of "Caller". The
  // flipped bit leaves the signal intact and breaks only the CRC.
  bad[40] ^= 1;
  EXPECT_EQ(receive(bad + framed(caller_hello())), 0) << LogCapture::all();
  EXPECT_EQ(count_out('?'), 1);
  EXPECT_EQ(result_.remote.address, kCaller);
  EXPECT_EQ(result_.protocol, kProtocolZedZap);
}

TEST_F(HelloInput, BadPacketsEndTheHandshakeCleanly) {
  std::string bad = framed(caller_hello());
  bad[40] ^= 1;
  std::string eleven;
  for (int k = 0; k < 11; ++k) eleven += bad;
  EmsiConfig refusing = config_of(kAnswerer, kCaller, "");
  // Accepts zone 3 only, so the caller's 2:5020/100 is turned away although its packet is well
  // formed.
  refusing.accept_nodes = "3:*/*";
  // A net of -1 is sent as 0xFFFF and read back as -1.
  HelloBytes negative = caller_hello({2, -1, 5, 0});
  struct Case {
    const char* what;
    std::string script;
    EmsiConfig config;
    const char* log;
  };
  // The packet cut to 60 characters has 0x1F and 59 bytes, so the assembler gives no verdict and
  // the wait has to end it. A null log means that no message is checked.
  const Case cases[] = {
      {"eleven bad CRCs", eleven, config_of(kAnswerer, kCaller, ""), "too many bad hello packets"},
      {"cut short", framed(caller_hello()).substr(0, 60), config_of(kAnswerer, kCaller, ""),
       nullptr},
      {"address not accepted", framed(caller_hello()), refusing, "2:5020/100"},
      {"negative address", framed(negative), config_of(kAnswerer, kCaller, ""), nullptr},
      {"our own address", framed(caller_hello(kAnswerer)), config_of(kAnswerer, kCaller, ""),
       nullptr},
      {"silence", "", config_of(kAnswerer, kCaller, ""), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::clear();
    // A new port drops unread script and earlier output, so the count after the loop covers the
    // last case alone. The clock runs on, which is why each case measures from its own start.
    port_ = ScriptedPort(&clock_);
    const int64_t start = clock_.now_hundredths();
    EXPECT_EQ(receive(c.script, c.config), -1);
    EXPECT_LE(clock_.now_hundredths() - start, 45 * 100);  // within the time-outs
    if (c.log != nullptr) {
      EXPECT_TRUE(LogCapture::contains(c.log)) << LogCapture::all();
    }
  }
  EXPECT_EQ(count_out('?'), 0);  // the last case: silence
}

TEST(Fts1Inbound, PacketsGetNewNamesAndNoFileIsReplaced) {
  testing::TempTree dir;
  dir.mkdir("in");
  dir.mkdir("work");
  dir.write("in/README.TXT", "older");
  FakeClock clock;
  // The clock stands still during the test, so names built from its seconds would collide unless
  // the inbound moves on by itself.
  clock.set_seconds(0x12345678);
  // The flag selects where packets go: with true they are named in the work directory, with false,
  // as in the last check, in the inbound.
  Fts1Inbound inbound({dir.path("in"), dir.path("work"), true}, clock);
  IncomingDecision packet = inbound.decide_incoming("abcd.pkt", 0, 0);
  EXPECT_EQ(packet.path, dir.path("work/12345678.PKT"));
  IncomingDecision second = inbound.decide_incoming("OTHER.PKT", 0, 0);
  EXPECT_EQ(second.path, dir.path("work/12345679.PKT"));  // the same second: the next name
  // The directory part of the sent name must not lead out of the inbound, and the existing
  // README.TXT must keep its contents, so the file gets another name there.
  IncomingDecision text = inbound.decide_incoming("../etc/README.TXT", 0, 0);
  EXPECT_EQ(text.action, IncomingDecision::kReceive);
  EXPECT_EQ(text.path.substr(0, dir.path("in/").size()), dir.path("in/"));
  EXPECT_NE(text.path, dir.path("in/README.TXT"));
  EXPECT_EQ(dir.read("in/README.TXT"), "older");
  // With no name sent, the clock's seconds in hex and .XMO make one up.
  IncomingDecision unnamed = inbound.decide_incoming("", 0, 0);
  EXPECT_EQ(unnamed.path, dir.path("in/12345678.XMO"));
  Fts1Inbound no_unpack({dir.path("in"), dir.path("work"), false}, clock);
  EXPECT_EQ(no_unpack.decide_incoming("x.PKT", 0, 0).path, dir.path("in/12345678.PKT"));
}

}  // namespace
}  // namespace korvex
