/*
 * Drives the modem dialogue with scripted modem replies, queued keys and a fake clock, so the
 * tests can check durations as well as results. A test fills the settings and the port's reply
 * rules first, then calls the dialogue, whose commands use up matching rules while the host double
 * supplies session outcomes and records calls. Afterwards the test compares the returned word with
 * the commands sent, the log, the DTR changes and the host's counters. Settings are copied when a
 * dialogue is built, so they must be complete before that. Tests that loop over cases usually
 * build a fresh clock, port, line and host, because rules, commands and time carry over otherwise.
 */
#include "serial/modem_dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/messages.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::FakeModemLine;
using testing::ScriptedPort;

// The English texts of the messages the dialogue logs.
const char* english(int n) {
  switch (n) {
    case 2: return "Incoming call: %s";
    case 3: return "Incoming handshake failed";
    case 13: return "No dial prefix for zone %d, call skipped";
    case 14: return "Dialling %s";
    case 15: return "Immediate call to";
    case 16: return "Calling";
    case 17: return "Outgoing call connected: %s";
    case 21: return "Modem statistics:";
    case 114: return "Incoming ring";
    case 398: return ", aborted after %d s";
    case 410: return "Modem: %s";
    case 469: return "seconds";
    case 52: return "Address";
    case 53: return "is in a session with another task";
    case 493: return "Caller rejected: %s";
    // A number without a case here has no text, so a test that looks for a further message in the
    // log needs its case added first.
    default: return nullptr;
  }
}

// Stands in for everything the dialogue asks of the program besides the line. Results are plain
// fields a test sets beforehand; calls are counted or stored in order for checking afterwards.
class RecordingHost : public ModemHost {
 public:
  int handshake(SessionRole role) override {
    handshakes.push_back(role);
    return handshake_result;
  }
  bool transfer(SessionRole) override {
    ++transfers;
    return transfer_ok;
  }
  // Hands out one queued key per poll and 0 once the queue is empty. A 0 in the queue is therefore
  // a poll without a key: {0, 0, Esc} lets two polls pass before the abort.
  int poll_key() override {
    if (keys.empty()) return 0;
    int k = keys.front();
    keys.erase(keys.begin());
    return k;
  }
  // Counts the claim even when it is refused, so busy_marked tells how often a claim was tried,
  // not how often it was won.
  bool mark_node_busy(const Address&) override {
    ++busy_marked;
    return !node_busy_elsewhere;
  }
  void release_node_busy(const Address&) override { ++busy_released; }
  void count_attempt(const Address&, bool) override { ++attempts; }
  void run_modem_action(const ExternResponse& e) override { actions.push_back(e.action); }
  void sound(std::string_view event) override { sounds.emplace_back(event); }
  int bbs_handoff() override {
    ++bbs_runs;
    return bbs_result;
  }

  // The defaults describe a session that succeeds, so a test sets only the step that is to go
  // differently.
  int handshake_result = SESSION_READY;
  bool transfer_ok = true;
  std::vector<SessionRole> handshakes;
  int transfers = 0;
  std::vector<int> keys;
  int busy_marked = 0;
  bool node_busy_elsewhere = false;
  int bbs_runs = 0;
  int bbs_result = SESSION_FAILED;
  int busy_released = 0;
  int attempts = 0;
  std::vector<std::string> actions;
  std::vector<std::string> sounds;
};

// Owns one complete set of doubles. Declaration order matters: the port is built on the clock and
// the line on both, while the dialogue keeps references to them and to the host, so it is declared
// later and destroyed earlier.
class ModemDialogueTest : public ::testing::Test {
 protected:
  // The message provider is program-wide, so the previous one is kept and put back in the
  // destructor; otherwise later tests would log through this file's texts.
  ModemDialogueTest() : port_(ScriptedPort::modem(clock_)), line_(port_, clock_) {
    previous_messages_ = set_message_provider(english);
    settings_.baud = 38400;
    settings_.connect_table = builtin_connect_table();
  }
  ~ModemDialogueTest() override { set_message_provider(previous_messages_); }

  // Builds the dialogue on first use, after the test body has changed settings_. The constructor
  // takes the settings by value, so a change to settings_ after the first call no longer reaches
  // it.
  ModemDialogue& dialogue() {
    if (!dialogue_) dialogue_ = std::make_unique<ModemDialogue>(port_, line_, clock_, host_, settings_);
    return *dialogue_;
  }
  bool logged(std::string_view text) const { return log_.contains(text); }
  // Whole seconds of fake time, rounded down: 4.99 s counts as 4. A lower bound of 50 thus needs
  // the full 50 s, and an upper check of "at most 4" allows anything below 5 s. The cast is there
  // because reading the clock is not a const call.
  int64_t seconds_since(int64_t start) const {
    return (const_cast<FakeClock&>(clock_).now_hundredths() - start) / 100;
  }
  FakeClock clock_;
  ScriptedPort port_;
  FakeModemLine line_;
  RecordingHost host_;
  ModemSettings settings_;
  std::unique_ptr<ModemDialogue> dialogue_;
  testing::LogCapture log_;
  MessageProvider previous_messages_ = nullptr;
};

// The scripted port takes the first unused rule that matches a command, so
// each test lists its specific replies ("ATA", "ATDP") before the catch-all
// "AT" -> OK.
using ScriptedModem = ModemDialogueTest;

TEST_F(ScriptedModem, InitialiseSendsBothStringsAndSeesOk) {
  settings_.init1 = "ATZ|";
  settings_.init2 = "AT&C1|";
  // The last argument keeps this rule in use after a match; without it one command would use the
  // rule up and the second string would get no OK.
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  dialogue().initialise();
  EXPECT_EQ(port_.commands(), (std::vector<std::string>{"ATZ", "AT&C1"}));
  EXPECT_TRUE(dialogue().state().reply.ok);
  EXPECT_GT(dialogue().state().last_modem_reply, 0);
  ASSERT_FALSE(line_.dtr_changes().empty());
  // The last DTR change must be a raise: a modem left with DTR low could not take the next call.
  EXPECT_TRUE(line_.dtr_changes().back().on);
}

// The caller hung up just as the modem was reset: the reset went into the
// ending call and the modem says NO CARRIER instead of OK.
TEST_F(ScriptedModem, InitialisationEatenByAnEndingCallIsSentAgain) {
  settings_.init1 = "ATZ|";
  // This rule serves one command only. The repeated ATZ falls through to the catch-all and gets
  // OK, which is what ends the retry.
  port_.on_command("ATZ", "\r\nNO CARRIER\r\n", 20);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  dialogue().initialise();
  EXPECT_EQ(port_.commands(), (std::vector<std::string>{"ATZ", "ATZ"}));
  EXPECT_TRUE(dialogue().state().reply.ok);
}

TEST_F(ScriptedModem, RingsAreCountedAndRingingIsNot) {
  settings_.max_rings = 3;
  port_.push("\r\nRING\r\n");
  dialogue().read_replies();
  EXPECT_EQ(dialogue().state().ring_count, 1);
  EXPECT_TRUE(logged("Incoming ring [RING]"));
  // RINGING begins with RING, so a plain prefix test would count it as an incoming call. The count
  // has to stay at 1 while the separate flag is set.
  port_.push("\r\nRINGING\r\n");
  dialogue().read_replies();
  EXPECT_EQ(dialogue().state().ring_count, 1);
  EXPECT_TRUE(dialogue().state().reply.ringing_counted);
  // The third line brings the count to 2, not 3: the incoming rings add up across reads, although
  // the reply flags are cleared at each one.
  port_.push("RING\r\n");
  dialogue().read_replies();
  EXPECT_EQ(dialogue().state().ring_count, 2);
}

TEST_F(ScriptedModem, ReplySplitAcrossReadsIsJoined) {
  port_.push("\r\nCONN");
  // The rest of the line comes 1.5 s later, past the second of silence that ends a read. The first
  // read must return without a result and keep "CONN" for the next one.
  port_.push("ECT 33600\r\n", 1500);
  dialogue().read_replies();
  EXPECT_FALSE(dialogue().state().reply.connected);
  clock_.advance_ms(600);
  dialogue().read_replies();
  EXPECT_TRUE(dialogue().state().reply.connected);
  // Without a locked speed the line follows the speed in the CONNECT text, so it leaves the
  // configured 38400 for 33600.
  EXPECT_EQ(line_.current_speed(), 33600);
  EXPECT_EQ(dialogue().state().connect_description, "CONNECT 33600");
}

TEST_F(ScriptedModem, UserResponseRunsItsAction) {
  // A reply equal to the first field makes the entry due, and the second field is what the host
  // receives. No CONNECT follows, so the answer still fails after the action has run.
  settings_.extern_responses = {{"FAX CALL", "fax.sh"}};
  settings_.wait_carrier_s = 20;
  port_.on_command("ATA", "\r\nFAX CALL\r\n", 1000);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  EXPECT_EQ(dialogue().answer(), SESSION_FAILED);
  EXPECT_EQ(host_.actions, (std::vector<std::string>{"fax.sh"}));
}

// One connect line and the parameters the answer must derive from it through the connect table;
// timeout and max_block are looked up, not sent by the modem.
struct AnswerCase {
  const char* name;
  const char* reply;
  uint32_t speed;
  bool error_corrected;
  int timeout;
  int max_block;
};

TEST_F(ScriptedModem, AnswerTakesSpeedAndParametersFromTheConnectLine) {
  // A suffix such as /ARQ or /V42 marks the link as error corrected. A bare CONNECT carries no
  // number and is taken as 300, with the shorter timeout of 25 and the smallest block, 512.
  const AnswerCase kCases[] = {
      {"arq", "\r\nCONNECT 9600/ARQ\r\n", 9600, true, 30, 4096},
      {"bare", "\r\nCONNECT\r\n", 300, false, 25, 512},
      {"v34", "\r\nCONNECT 33600/V42\r\n", 33600, true, 30, 8192},
  };
  for (const AnswerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedPort port = ScriptedPort::modem(clock);
    FakeModemLine line(port, clock);
    RecordingHost host;
    // The 1 raises carrier together with the reply, 3 s after ATA; the session needs carrier as
    // well as the text.
    port.on_command("ATA", c.reply, 3000, 1);
    port.on_command("AT", "\r\nOK\r\n", 50, -1, true);
    ModemDialogue d(port, line, clock, host, settings_);
    // The log capture belongs to the fixture and outlives the case, so it is emptied to keep an
    // earlier case's line from satisfying the check below.
    log_.clear();
    EXPECT_EQ(d.answer(), SESSION_READY);
    EXPECT_EQ(host.handshakes, (std::vector<SessionRole>{SessionRole::kAnswering}));
    EXPECT_EQ(host.transfers, 1);
    const ConnectionParameters& p = d.state().connection;
    EXPECT_EQ(p.speed, c.speed);
    EXPECT_EQ(p.error_corrected, c.error_corrected);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.max_block, c.max_block);
    // Skips the leading CR LF of the scripted reply, and the resize cuts the trailing pair,
    // leaving for example "Incoming call: CONNECT 9600/ARQ".
    std::string expected = std::string("Incoming call: ") + (c.reply + 2);
    expected.resize(expected.size() - 2);
    EXPECT_TRUE(logged(expected)) << expected;
    // After the session the line goes back on hook and the modem is set up again.
    ASSERT_GE(port.commands().size(), 3u);
    EXPECT_EQ(port.commands()[0], "ATA");
    EXPECT_NE(std::find(port.commands().begin(), port.commands().end(), "ATH0"),
              port.commands().end());
    EXPECT_EQ(port.commands().back(), "ATZ");
    // The connect line had moved the port to the caller's speed, 9600 in the first case. It must
    // be back at the configured speed before the modem is used again.
    EXPECT_EQ(line.current_speed(), 38400);  // back to BAUD
  }
}

TEST_F(ScriptedModem, LockedSpeedWithCarrierButNoConnectCountsAsConnected) {
  settings_.lock_baud = 38400;
  settings_.baud = 38400;
  settings_.wait_carrier_s = 50;
  port_.on_command("ATA", "", 4000, 1);  // carrier rises, no CONNECT line
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().answer(), SESSION_READY);
  // Carrier is up after 4 s, but the answer goes on waiting for a CONNECT line and accepts carrier
  // alone only when the 50 s are over.
  EXPECT_GE(seconds_since(start), 50);
  EXPECT_EQ(dialogue().state().connect_description, "CONNECT ????");
  // No reply named a speed, so the locked one is taken for the connection, and the description
  // carries question marks in its place.
  EXPECT_EQ(dialogue().state().connection.speed, 38400u);
  EXPECT_TRUE(logged("Incoming call: CONNECT ????"));
}

TEST_F(ScriptedModem, WithoutLockedSpeedASilentModemEndsTheAnswer) {
  settings_.wait_carrier_s = 30;
  // The same line behaviour as with a locked speed, carrier at 4 s and no text. Without the lock
  // there is no speed to fall back on, so the call is given up when the wait ends.
  port_.on_command("ATA", "", 4000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().answer(), SESSION_FAILED);
  EXPECT_GE(seconds_since(start), 30);
  // The 15 s above the wait leave room for hanging up and initialising, which happen before answer
  // returns.
  EXPECT_LT(seconds_since(start), 45);
  EXPECT_TRUE(host_.handshakes.empty());
  EXPECT_NE(port_.out.find("\r"), std::string::npos);
}

TEST_F(ScriptedModem, NoCarrierEndsTheAnswerAtOnce) {
  port_.on_command("ATA", "\r\nNO CARRIER\r\n", 8000);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().answer(), SESSION_FAILED);
  // The reply comes at 8 s, which leaves under 7 s for the clean-up; the rest of the carrier wait
  // must not be sat out.
  EXPECT_LT(seconds_since(start), 15);
  EXPECT_TRUE(host_.handshakes.empty());
}

TEST_F(ScriptedModem, EscapeAbortsTheAnswer) {
  host_.keys = {0, 0, kModemKeyEsc};
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  EXPECT_EQ(dialogue().answer(), SESSION_FAILED);
  EXPECT_TRUE(host_.handshakes.empty());
}

TEST_F(ScriptedModem, GarbageBeforeTheConnectLineIsHarmless) {
  std::string garbage = "\x01\xff\xfe garbage ~~~ \x1b[0m";
  // The overlong line and the control bytes must neither be kept without limit nor spoil the line
  // after them. CONNECT starts after a line end of its own, so it is still read as a separate
  // reply.
  garbage += std::string(300, 'Z');  // an overlong line
  garbage += "\r\n\r\n+++\rATX\r";
  port_.on_command("ATA", garbage + "\r\nCONNECT 14400/REL\r\n", 2000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  EXPECT_EQ(dialogue().answer(), SESSION_READY);
  EXPECT_EQ(dialogue().state().connection.speed, 14400u);
  EXPECT_TRUE(dialogue().state().connection.error_corrected);
}

TEST_F(ScriptedModem, FloodingLineDoesNotHoldTheAnswerPastItsTime) {
  settings_.wait_carrier_s = 20;
  // Bytes without any line end: there is never silence and never a complete reply, so only a check
  // of the clock inside the reading loop can end the wait.
  port_.flood("x");
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().answer(), SESSION_FAILED);
  port_.flood("");
  EXPECT_GE(seconds_since(start), 20);
  EXPECT_LT(seconds_since(start), 40);
}

TEST_F(ScriptedModem, ConnectedAlreadyFormNeedsCarrier) {
  // With no carrier there is no connection to take over, so the call returns before any handshake.
  EXPECT_EQ(dialogue().answer(true), 0);
  EXPECT_TRUE(host_.handshakes.empty());
  port_.carrier_on = true;
  host_.handshake_result = SESSION_HANDED_OFF;
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  // The handshake's outcome comes back unchanged. No CONNECT text was ever read for a connection
  // made elsewhere, hence the description with question marks.
  EXPECT_EQ(dialogue().answer(true), SESSION_HANDED_OFF);
  EXPECT_EQ(dialogue().state().connect_description, "CONNECT ????");
  EXPECT_TRUE(logged("Incoming call: CONNECT ????"));
}

TEST_F(ScriptedModem, FreePollCallerIsRejected) {
  testing::TempTree tree("modem-reject");
  // An empty root would make flag_dir "/", the top of the file system, so the test stops here
  // before the dialogue can use it.
  ASSERT_FALSE(tree.root().empty());
  settings_.flag_dir = tree.root() + "/";
  // The first field is the number compared with the one in the CALLER NUMBER line. A match ends
  // the answer before the handshake and sends the reject string instead.
  settings_.free_poll = {{"5550001", 1000, 60, "2:5020/1"}};
  settings_.modem_reject_answer = "ATH1|";
  // The modem has taken the call by then (carrier is up).
  port_.on_command("ATA", "\r\nCALLER NUMBER: 5550001\r\n", 2000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  EXPECT_EQ(dialogue().answer(), SESSION_FAILED);
  EXPECT_TRUE(logged("Caller rejected: 5550001"));
  EXPECT_NE(std::find(port_.commands().begin(), port_.commands().end(), "ATH1"),
            port_.commands().end());
  EXPECT_TRUE(host_.handshakes.empty());
  // The modem took the call all the same (carrier is up): it is hung up.
  bool dropped = false;
  for (const auto& c : line_.dtr_changes()) dropped |= !c.on;
  EXPECT_TRUE(dropped);
}

// A caller handed to the BBS comes back to a line that is hung up and a
// modem initialised again; the BBS's result is the answer's.
TEST_F(ScriptedModem, BbsHandOffHangsUpAndInitialisesAfterwards) {
  host_.handshake_result = SESSION_TO_BBS;
  host_.bbs_result = 7;
  port_.on_command("ATA", "\r\nCONNECT 33600\r\n", 2000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  // The 7 is set in the host double and must pass through the hang-up and initialisation
  // untouched; neither step may replace the result.
  EXPECT_EQ(dialogue().answer(), 7);
  EXPECT_EQ(host_.bbs_runs, 1);
  bool dropped = false;
  for (const auto& c : line_.dtr_changes()) dropped |= !c.on;
  EXPECT_TRUE(dropped);
  const std::vector<std::string>& sent = port_.commands();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "ATZ"), sent.end());
  // The busy mark set for answering has to be cleared on this path too, or the main loop would go
  // on seeing a modem in use.
  EXPECT_FALSE(dialogue().state().modem_busy);
}

// ---------------------------------------------------------------- dialling

DialRequest node_request() {
  // An underscore in the phone number is dialled as a space, so this number is sent as "7-095-555
  // 0001". The 0 at the end of the address is left out when it is printed: 2:5020/1.
  DialRequest r;
  r.address = Address{2, 5020, 1, 0};
  r.phone = "7-095-555_0001";
  return r;
}

// One modem reply to a dial under given answer_on and attempt_on lists, with the result word
// expected. The lists name replies: one turns a reply into an answered call, the other makes it
// count as an attempt.
struct DialCase {
  const char* name;
  const char* reply;
  int delay_ms;
  const char* answer_on;
  const char* attempt_on;
  int result;
};

TEST_F(ScriptedModem, DialResultWords) {
  // BUSY gives 0x01, and 0x401 once attempt_on names it. The NO ANSWER reply gives the no-carrier
  // bit, 0x402 in all; kDialNoAnswer is the word for a dial that runs out of time or rings. NO
  // DIAL in answer_on turns the missing dial tone into -1, answer instead.
  const DialCase kCases[] = {
      {"busy", "\r\nBUSY\r\n", 3000, "RING", "NO CARRIER NO ANSWER", kDialBusy},
      {"fast busy", "\r\nBUSY\r\n", 500, "RING", "NO CARRIER NO ANSWER", kDialBusy},
      {"busy attempt", "\r\nBUSY\r\n", 3000, "RING", "BUSY NO CARRIER", kDialBusy | kDialAttempt},
      {"no carrier", "\r\nNO CARRIER\r\n", 5000, "RING", "NO CARRIER NO ANSWER",
       kDialNoCarrier | kDialAttempt},
      {"no answer", "\r\nNO ANSWER\r\n", 5000, "RING", "NO CARRIER NO ANSWER",
       kDialNoCarrier | kDialAttempt},
      {"no dial", "\r\nNO DIAL TONE\r\n", 1000, "RING", "NO CARRIER NO ANSWER", kDialNoDialTone},
      {"no dial answers", "\r\nNO DIAL TONE\r\n", 1000, "RING NO DIAL", "NO CARRIER",
       kDialAnswerInstead},
      {"voice", "\r\nVOICE\r\n", 5000, "RING", "", kDialNoCarrier},
  };
  for (const DialCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedPort port = ScriptedPort::modem(clock);
    FakeModemLine line(port, clock);
    RecordingHost host;
    ModemSettings s = settings_;
    s.answer_on = c.answer_on;
    s.attempt_on = c.attempt_on;
    port.on_command("ATDP", c.reply, c.delay_ms);
    port.on_command("AT", "\r\nOK\r\n", 50, -1, true);
    ModemDialogue d(port, line, clock, host, s);
    log_.clear();
    DialRequest r = node_request();
    EXPECT_EQ(d.dial(r), c.result);
    EXPECT_EQ(port.commands().front(), "ATDP7-095-555 0001");
    EXPECT_TRUE(host.handshakes.empty());
    // The test for a positive result comes first because -1 has all bits set and would seem to
    // contain kDialAttempt.
    EXPECT_EQ(host.attempts, c.result > 0 && (c.result & kDialAttempt) ? 1 : 0);
    if (c.result != kDialAnswerInstead) {
      // The dial line ends with the modem's answer, not with "NO MODEM".
      std::string first_word(c.reply + 2, 4);
      // Four characters of the reply are enough to tell the cases apart: "BUSY", "NO C", "NO A",
      // "NO D", "VOIC".
      EXPECT_TRUE(logged("Calling 2:5020/1, ATDP7-095-555 0001, " + first_word)) << first_word;
      EXPECT_FALSE(logged("NO MODEM"));
      EXPECT_FALSE(d.state().dialling);
    }
    // The node was claimed before the command went out, so it must be released however the dial
    // ends, answer instead included; a claim left behind would keep the node from being dialled.
    EXPECT_GE(host.busy_released, 1);
  }
}

TEST_F(ScriptedModem, DialConnectsAndRunsTheCallingSession) {
  settings_.max_rings = 5;
  port_.on_command("ATDP", "\r\nRINGING\r\n\r\nRINGING\r\n", 3000);
  // Arrives at 9 s, after the two RINGING lines at 3 s. Two rings stay below the limit of 5, so
  // the dial is still waiting when carrier rises.
  port_.push("\r\nCONNECT 33600/ARQ\r\n", 9000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  DialRequest r = node_request();
  EXPECT_EQ(dialogue().dial(r), kDialTransfer);
  EXPECT_EQ(dialogue().state().ring_count, 0);  // RINGING is not a RING
  EXPECT_EQ(host_.handshakes, (std::vector<SessionRole>{SessionRole::kCalling}));
  EXPECT_EQ(dialogue().state().connection.speed, 33600u);
  EXPECT_EQ(dialogue().state().connection.timeout, 30);
  EXPECT_TRUE(logged("Outgoing call connected: CONNECT 33600/ARQ"));
  EXPECT_EQ(host_.busy_marked, 1);
  // The session initialises the modem after hanging up, and the end of the dial must not do so
  // again; a second ATZ would show up here.
  EXPECT_EQ(std::count(port_.commands().begin(), port_.commands().end(), "ATZ"), 1);
}

// A dial acts only on what the modem answers to its own command: neither an
// unsolicited NO CARRIER read before the dial nor the BUSY that ended the
// previous dial may end it before the modem connects.
TEST_F(ScriptedModem, DialActsOnlyOnRepliesToItsOwnCommand) {
  {
    SCOPED_TRACE("stale NO CARRIER before the dial");
    port_.push("\r\nNO CARRIER\r\n");
    port_.on_command("ATDP", "\r\nCONNECT 33600\r\n", 8000, 1);
    port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
    DialRequest r = node_request();
    const int64_t start = clock_.now_hundredths();
    EXPECT_EQ(dialogue().dial(r), kDialTransfer);
    // Only the reply to ATDP comes at 8 s. A shorter time would mean the dial had ended on the old
    // NO CARRIER.
    EXPECT_GE(seconds_since(start), 8);
    EXPECT_EQ(host_.handshakes.size(), 1u);
    EXPECT_EQ(host_.attempts, 0);
  }
  {
    SCOPED_TRACE("two dials in a row");
    FakeClock clock;
    ScriptedPort port = ScriptedPort::modem(clock);
    FakeModemLine line(port, clock);
    RecordingHost host;
    // Two rules for the same command, each good for one match: the first dial gets BUSY, the
    // second CONNECT.
    port.on_command("ATDP", "\r\nBUSY\r\n", 2000, -1);
    port.on_command("ATDP", "\r\nCONNECT 33600\r\n", 8000, 1);
    port.on_command("AT", "\r\nOK\r\n", 50, -1, true);
    // A prefix with "-" asks for no initialisation between the dials.
    ModemSettings s = settings_;
    // An initialisation between the dials would read an OK and clear the reply flags on the way,
    // hiding whether the second dial starts from clean flags itself.
    s.dial_prefixes = {ModemDialPrefix{0, "-ATDP"}};
    ModemDialogue d(port, line, clock, host, s);
    DialRequest first = node_request();
    EXPECT_EQ(d.dial(first), kDialBusy);
    DialRequest second = node_request();
    EXPECT_EQ(d.dial(second), kDialTransfer);
    EXPECT_EQ(host.handshakes.size(), 1u);
  }
}

// A node that another task is calling or serving is not dialled at all.
TEST_F(ScriptedModem, NodeBusyElsewhereIsNotDialled) {
  host_.node_busy_elsewhere = true;
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  DialRequest r = node_request();
  EXPECT_EQ(dialogue().dial(r), kDialNodeBusy);
  EXPECT_TRUE(port_.commands().empty());
  EXPECT_TRUE(logged("Address 2:5020/1 is in a session with another task"));
  // The claim was refused, so there is nothing to release; a release here would drop the mark that
  // belongs to the other task.
  EXPECT_EQ(host_.busy_released, 0);
  EXPECT_EQ(host_.attempts, 0);
}

TEST_F(ScriptedModem, FailedTransferGivesConnectedWithoutSuccess) {
  host_.transfer_ok = false;
  port_.on_command("ATDP", "\r\nCONNECT 2400\r\n", 4000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  DialRequest r = node_request();
  // The call connected but brought no successful transfer: 0x100 instead of 0x200, and no attempt
  // bit.
  EXPECT_EQ(dialogue().dial(r), kDialConnected);
}

TEST_F(ScriptedModem, TooManyRingingRepliesEndTheDial) {
  settings_.max_rings = 2;
  // RINGING comes at about 3, 8 and 13 s against a limit of 2. Going over it ends the dial as no
  // answer, 0x04 with 0x400, long before a CONNECT could still come.
  port_.on_command("ATDP", "\r\nRINGING\r\n", 3000);
  port_.push("\r\nRINGING\r\n", 8000);
  port_.push("\r\nRINGING\r\n", 13000);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  DialRequest r = node_request();
  EXPECT_EQ(dialogue().dial(r), kDialNoAnswer | kDialAttempt);
  EXPECT_TRUE(logged("No Answer:"));
  // dial_Terminate dropped DTR.
  bool dropped = false;
  for (const auto& c : line_.dtr_changes()) dropped |= !c.on;
  EXPECT_TRUE(dropped);
}

TEST_F(ScriptedModem, SilentModemTimesOutWithNoModem) {
  settings_.time_dial_s = 40;
  // No reply rule is set, so not even the initialisation gets an OK. The dial runs its full 40 s.
  DialRequest r = node_request();
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().dial(r), kDialNoAnswer | kDialAttempt);
  EXPECT_GE(seconds_since(start), 40);
  EXPECT_LT(seconds_since(start), 60);
  EXPECT_TRUE(logged("NO MODEM"));
  // The value 1 forces an initialisation, so a modem that kept silent is set up again before it is
  // relied on.
  EXPECT_EQ(dialogue().state().last_modem_reply, 1);
}

TEST_F(ScriptedModem, NodeWaitTimeOverridesTheDialTime) {
  settings_.time_dial_s = 200;
  DialRequest r = node_request();
  // The node's own 15 s win over the general 200 s; the bound of 30 leaves room for the hang-up
  // and initialisation.
  r.wait_time_s = 15;
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().dial(r), kDialNoAnswer | kDialAttempt);
  EXPECT_LT(seconds_since(start), 30);
}

TEST_F(ScriptedModem, LockedSpeedCarrierAtDialTimeoutCountsAsConnected) {
  settings_.lock_baud = 38400;
  settings_.time_dial_s = 20;
  // Carrier at 3 s with no text. As when answering, a locked speed lets carrier stand for the
  // missing CONNECT, but only once the 20 s of dial time are over.
  port_.on_command("ATDP", "", 3000, 1);
  port_.on_command("AT", "\r\nOK\r\n", 50, -1, true);
  DialRequest r = node_request();
  EXPECT_EQ(dialogue().dial(r), kDialTransfer);
  EXPECT_TRUE(logged("Outgoing call connected: CONNECT ????"));
}

TEST_F(ScriptedModem, PendingRingMeansAnswerInstead) {
  port_.push("\r\nRING\r\n");
  DialRequest r = node_request();
  EXPECT_EQ(dialogue().dial(r), kDialAnswerInstead);
  // The waiting ring is found before anything is sent; a dial command at that moment would collide
  // with the incoming call.
  EXPECT_TRUE(port_.commands().empty());
}

TEST_F(ScriptedModem, RingDuringTheDialMeansAnswerInstead) {
  // Here the ring comes after the dial command, so the same result has to come from the wait for
  // replies.
  port_.on_command("ATDP", "\r\nRING\r\n", 3000);
  DialRequest r = node_request();
  EXPECT_EQ(dialogue().dial(r), kDialAnswerInstead);
}

TEST_F(ScriptedModem, ImmediateCallBusiesOutAPendingRing) {
  port_.push("\r\nRING\r\n");
  port_.on_command("ATDP", "\r\nBUSY\r\n", 3000);
  DialRequest r = node_request();
  r.immediate = true;
  EXPECT_EQ(dialogue().dial(r), kDialBusy);
  ASSERT_GE(port_.commands().size(), 3u);
  // ATH1 takes the line off hook and ATH0 puts it back, which refuses the ring before the number
  // is dialled. No rule answers these two, so the dial must go on without an OK.
  EXPECT_EQ(port_.commands()[0], "ATH1");
  EXPECT_EQ(port_.commands()[1], "ATH0");
  EXPECT_EQ(port_.commands()[2], "ATDP7-095-555 0001");
}

TEST_F(ScriptedModem, EscapeAbortsTheDial) {
  host_.keys = {0, 0, 0, kModemKeyEsc};
  DialRequest r = node_request();
  // An abort sets no result bit, so the word is 0, the same value as kDialNodeBusy. The log tells
  // them apart, and a key press must not be reported as a missing modem.
  EXPECT_EQ(dialogue().dial(r), 0);
  EXPECT_TRUE(logged("aborted after"));
  EXPECT_FALSE(logged("NO MODEM"));
}

TEST_F(ScriptedModem, FloodingLineDoesNotHoldTheDialPastItsTime) {
  settings_.time_dial_s = 25;
  // This flood consists of complete lines, so reads keep returning without silence. At least 25 s
  // must pass, so the dial has to end by its time and not by the stream of RINGING.
  port_.flood("RINGING\r\n\xff");
  DialRequest r = node_request();
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(dialogue().dial(r), kDialNoAnswer | kDialAttempt);
  port_.flood("");
  EXPECT_GE(seconds_since(start), 25);
  EXPECT_LT(seconds_since(start), 45);
}

TEST_F(ScriptedModem, DialCommandFromPrefixes) {
  // An entry applies when its flag is among the request's, and the entry with flag 0 takes what is
  // left. A leading "-" is not sent; it turns off the initialisation after the call.
  settings_.dial_prefixes = {{0x01, "ATDT"}, {0x100, "-ATX4DT"}, {0, "ATDP"}};
  settings_.no_dash = false;
  struct Case {
    const char* name;
    uint32_t flags;
    const char* own;
    bool no_dash;
    const char* command;
    bool init_after;
  };
  // Flags 0x41 contain 0x01 and choose ATDT; 0x02 matches no entry and falls to ATDP. A node's own
  // prefix beats the table even when a flag matches. A prefix with "|" is already a whole command,
  // so neither number nor CR is added. no_dash sends dashes as spaces.
  const Case kCases[] = {
      {"hst line", 0x01 | 0x40, "", false, "ATDT7-095-555 0001\r", true},
      {"minus prefix", 0x100 | 0x80, "", false, "ATX4DT7-095-555 0001\r", false},
      {"flagless", 0x02, "", false, "ATDP7-095-555 0001\r", true},
      {"own prefix", 0x01, "ATD", false, "ATD7-095-555 0001\r", true},
      {"bar in prefix", 0, "ATDT5551234|", false, "ATDT5551234|", true},
      {"no dash", 0x02, "", true, "ATDP7 095 555 0001\r", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModemSettings s = settings_;
    s.no_dash = c.no_dash;
    ModemDialogue d(port_, line_, clock_, host_, s);
    DialRequest r = node_request();
    r.modem_flags = c.flags;
    r.own_prefix = c.own;
    bool init_after = false, none = false;
    EXPECT_EQ(d.dial_command(r, &init_after, &none), c.command);
    EXPECT_EQ(init_after, c.init_after);
    EXPECT_FALSE(none);
  }
  ModemSettings s = settings_;
  // Without a flag 0 entry nothing fits this request, so the call is skipped and the log names the
  // zone, the first number of the address.
  s.dial_prefixes = {{0x01, "ATDT"}};
  ModemDialogue d(port_, line_, clock_, host_, s);
  DialRequest r = node_request();
  log_.clear();
  EXPECT_EQ(d.dial(r), kDialNotPlaced);
  EXPECT_TRUE(logged("No dial prefix for zone 2"));
}

TEST_F(ScriptedModem, StatisticsAreCopiedToTheLogUntilOk) {
  settings_.statistics = "AT&V1|";
  // The report has no fixed length: lines are copied until OK, which closes it.
  port_.on_command("AT&V1", "TERMINATION REASON.. LOCAL\r\nLAST TX RATE 33600\r\nOK\r\n", 200);
  dialogue().after_session_statistics();
  EXPECT_TRUE(logged("Modem statistics:"));
  EXPECT_TRUE(logged("TERMINATION REASON.. LOCAL"));
  EXPECT_TRUE(logged("LAST TX RATE 33600"));
}

TEST_F(ScriptedModem, StatisticsStopOnASilentModem) {
  settings_.statistics = "AT&V1|";
  // No line end and no OK follow, so silence has to end the copying, and the unfinished line must
  // still reach the log.
  port_.on_command("AT&V1", "PARTIAL", 200);
  const int64_t start = clock_.now_hundredths();
  dialogue().after_session_statistics();
  EXPECT_LE(seconds_since(start), 4);
  EXPECT_TRUE(logged("PARTIAL"));
}

TEST_F(ScriptedModem, HangUpDropsDtrWhenCarrierStays) {
  port_.carrier_on = true;
  dialogue().hang_up();
  ASSERT_GE(line_.dtr_changes().size(), 2u);
  EXPECT_FALSE(line_.dtr_changes()[0].on);
  // DTR stays low for 200 hundredths, 2 s, so that the modem notices the drop.
  EXPECT_EQ(line_.dtr_changes()[1].at - line_.dtr_changes()[0].at, 200);
  // ATH0 goes out twice because the carrier is still up after the first attempt.
  EXPECT_EQ(std::count(port_.commands().begin(), port_.commands().end(), "ATH0"), 2);
  EXPECT_FALSE(line_.carrier_seen());
}

// With no modem behind the line the same steps run without the pauses kept
// for a modem: hang-up and initialisation cost no waiting of their own.
TEST_F(ScriptedModem, ALineWithoutAModemSkipsTheModemPauses) {
  struct Case {
    bool pauses;
    int64_t dtr_low;       // hundredths between the DTR drop and raise
    int64_t hang_up_min;   // hundredths the whole hang-up takes at least
  };
  settings_.init1 = "ATZ|";
  // With a modem the hang-up takes at least 3.6 s, 2 s of it with DTR low. Without one DTR is
  // still dropped and raised, but with no time between.
  for (const Case& c : {Case{true, 200, 360}, Case{false, 0, 0}}) {
    SCOPED_TRACE(c.pauses ? "modem" : "no modem");
    port_.pauses = c.pauses;
    port_.carrier_on = true;
    // Both cases share one dialogue and line, so the DTR changes of this round are found by
    // counting from here.
    const size_t before = line_.dtr_changes().size();
    const int64_t start = clock_.now_hundredths();
    dialogue().hang_up();
    const int64_t took = clock_.now_hundredths() - start;
    ASSERT_GE(line_.dtr_changes().size(), before + 2);
    EXPECT_EQ(line_.dtr_changes()[before + 1].at - line_.dtr_changes()[before].at, c.dtr_low);
    EXPECT_GE(took, c.hang_up_min);
    if (!c.pauses) {
      EXPECT_LE(took, 5);  // the configured Modem_delay only
    }

    port_.carrier_on = false;
    // Registered in each round, since the rule is used up by one ATZ. It answers without delay, so
    // the time measured below is the dialogue's own waiting.
    port_.on_command("ATZ", "\r\nOK\r\n");
    const int64_t init_start = clock_.now_hundredths();
    dialogue().initialise();
    EXPECT_TRUE(dialogue().state().reply.ok);
    const int64_t init_took = clock_.now_hundredths() - init_start;
    if (c.pauses) {
      // At least 0.6 s of fixed pauses with a modem, against at most 0.05 s without one.
      EXPECT_GE(init_took, 60);
    } else {
      EXPECT_LE(init_took, 5);
    }
  }
}

}  // namespace
}  // namespace korvex
