// The main loop on a fake clock over the scripted modem: the wait and its
// spread, the clock set back, the keys, answering, a dial taken over by an
// incoming call, the modem supervision and bad input from the modem.
#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/language.h"
#include "core/modem_host_impl.h"
#include "platform/platform.h"
#include "serial/serial_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"

namespace korvex {
namespace {

using testing::FakeModemLine;
using testing::ScriptedPort;

// Takes no object: it asks whichever LogCapture is alive, which is log_ in the LoopTest fixture
// and a local one in the virtual modem test.
bool logged_text(const std::string& part) { return testing::LogCapture::contains(part); }

// The scripted modem, with a carrier that can be made to stay whatever
// happens to DTR.
class TestPort : public ScriptedPort {
 public:
  explicit TestPort(FakeClock& clock) : ScriptedPort(ScriptedPort::modem(clock)) {}
  // While stuck_carrier is false the scripted value passes through, so tests that set carrier_on,
  // or let a CONNECT reply act on the line, keep working.
  int carrier() override { return stuck_carrier ? kCarrierPresent : ScriptedPort::carrier(); }
  // Goes through the virtual carrier() so that both readings agree; if they differed, a stuck
  // carrier would look dropped to code that asks for the raw one.
  int carrier_raw() override { return carrier(); }
  bool stuck_carrier = false;
};

class TestLine : public FakeModemLine {
 public:
  using FakeModemLine::FakeModemLine;
  // The flag is switched by FakeServices through its line pointer, so opening and closing by the
  // loop shows here without a real device.
  bool is_open() const override { return !closed; }
  bool closed = false;
};

// Plays everything around the loop and keeps a record of it. Names of the steps go to order,
// commands to commands_run, status texts to statuses. A test steers the run through the public
// fields and ends it through exit.
class FakeServices : public LoopServices {
 public:
  explicit FakeServices(Clock& clock) : clock_(clock) {}

  int exit_code() override { return exit; }
  void set_exit_code(int code) override { exit = code; }
  bool key_waiting() override { return !keys.empty(); }
  KeyCode take_key() override {
    if (keys.empty()) return kKeyNone;
    KeyCode k = keys.front();
    keys.pop_front();
    return k;
  }
  // The test's hook into the running loop. on_pass goes first, so it may set a key or an exit
  // code, but once the time limit has passed 99 replaces whatever code it set.
  int semaphore_pass() override {
    if (on_pass) on_pass();
    // A test never runs for ever.
    if (clock_.now_hundredths() > limit_hundredths) exit = 99;
    return 0;
  }
  bool queue_kept() override { return true; }
  int callable_entries() override { return callable; }
  // Counts 0, 1, 2 and so on instead of being random, so any 2S draws in a row give each value
  // modulo 2S once and the ends of the spread are sure to be reached.
  int random() override { return next_random++; }
  // Notes the time and the wait that has just run out, then sets 98 at the chosen attempt. The
  // code is set before the request is handed over, so with stop_after_calls = 2 the second call
  // already finds the exit asked for. With no dial set it reports that there is nobody to call.
  bool next_call(DialRequest* request) override {
    call_times.push_back(clock_.now_hundredths());
    waits.push_back(state->wait);
    if (static_cast<int>(call_times.size()) >= stop_after_calls) exit = 98;
    if (!dial) return false;
    *request = *dial;
    return true;
  }
  void show_status(std::string_view text) override { statuses.emplace_back(text); }
  void import_netmail() override { order.push_back("import"); }
  void run_session_lists() override { order.push_back("session lists"); }
  int reload_configuration() override {
    order.push_back("reload");
    return 0;
  }
  void pack_netmail() override { order.push_back("pack"); }
  void scan_netmail() override { order.push_back("scan"); }
  // Attempts are counted whether or not they work, but the line is marked open again only when
  // open_works is true.
  bool open_port() override {
    ++open_attempts;
    if (open_works && line) line->closed = false;
    return open_works;
  }
  void close_port() override {
    if (line) line->closed = true;
  }
  // From run number events_exit_after onwards the events ask for an exit. With 3, runs one and two
  // give 0 and the third gives kEventsExit.
  int run_events() override {
    order.push_back("events");
    ++event_runs;
    return event_runs >= events_exit_after ? kEventsExit : 0;
  }
  void log_events_map() override { order.push_back("events map"); }
  std::string prompt(std::string_view title, std::string_view label) override {
    order.push_back("prompt " + std::string(label));
    return {};
  }
  // An empty typed stands for Esc: false is returned and values is left untouched.
  bool prompt_fields(std::string_view title, const std::vector<std::string>& labels,
                     std::vector<std::string>* values) override {
    order.push_back("prompt fields");
    if (!typed) return false;
    *values = *typed;
    return true;
  }
  // Accepts CIRCLE and refuses every other name, but records both, so a test can tell a refused
  // keyword from one that was not passed on.
  bool apply_keyword(std::string_view keyword, std::string_view value) override {
    order.push_back("apply " + std::string(keyword) + "=" + std::string(value));
    return keyword == "CIRCLE";
  }
  void show_text(std::string_view title, const std::vector<std::string>& lines) override {
    order.push_back("text " + std::string(title));
    shown_lines = lines;
  }
  void show_node_info(bool ask) override { order.push_back(ask ? "node lookup" : "node info"); }
  void run_queue_editor() override { order.push_back("queue editor"); }
  void show_user_keys() override { order.push_back("user keys"); }
  // The commands are recorded before on_command_list runs, so the callback can change the modem as
  // if the commands had done it.
  int run_command_list(const CommandList& list, bool interactive) override {
    for (const ProcessCommand& c : list) commands_run.push_back(c.text);
    if (on_command_list) on_command_list();
    return 0;
  }

  // Zero means keep running. The fake ends a run with 99 for the time limit and 98 for the call
  // count, which keeps them apart from the loop's own 5 and 10.
  int exit = 0;
  std::optional<std::vector<std::string>> typed;  // the pop-up's fields; none: Esc
  std::vector<std::string> shown_lines;
  std::deque<KeyCode> keys;
  std::function<void()> on_pass;
  std::function<void()> on_command_list;
  // Compared with the clock's reading itself, not with the time since the start, so a test on the
  // system clock must add the current reading.
  int64_t limit_hundredths = 100000;  // 1000 s
  int callable = 0;
  int next_random = 0;
  int stop_after_calls = 1000;
  std::unique_ptr<DialRequest> dial;
  std::vector<int64_t> call_times;
  std::vector<int> waits;
  std::vector<std::string> commands_run;
  // Must be set before the first next_call(), which reads the wait through it without a check.
  LoopState* state = nullptr;
  int event_runs = 0;
  int events_exit_after = 1 << 30;
  std::vector<std::string> statuses;
  std::vector<std::string> order;
  // May stay null: open_port() and close_port() then leave the line alone, as in the virtual modem
  // test.
  TestLine* line = nullptr;
  bool open_works = true;
  int open_attempts = 0;

 private:
  Clock& clock_;
};

// The loop over a scripted modem that answers every AT command with OK.
class LoopTest : public ::testing::Test {
 protected:
  // The later members hold references to the earlier ones, so the order of the declarations below
  // matters: the clock comes first, then the port, the line, the services and the host.
  LoopTest() : port_(clock_), line_(port_, clock_), services_(clock_), host_(services_, clock_, port_) {
    services_.state = &state_;
    services_.line = &line_;
    settings_.answer = always_window();
  }
  // Several tests compare message texts, so the real language file has to be loaded first; on a
  // refusal the reason is printed and the test body does not run.
  void SetUp() override {
    std::string reason;
    ASSERT_EQ(load_language_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG", &reason),
              LanguageResult::kAccepted)
        << reason;
  }
  void TearDown() override { unload_language(); }

  void modem_says_ok() { port_.on_command("AT", "OK\r\n", 50, -1, true); }

  // Builds the dialogue and the loop at the first call. The modem settings are worked out from
  // settings_ at that moment, so a test should change those before it first calls loop() or run().
  MainLoop& loop() {
    if (!loop_) {
      modem_ = std::make_unique<ModemDialogue>(port_, line_, clock_, host_,
                                               services_.modem_settings(settings_));
      loop_ = std::make_unique<MainLoop>(settings_, clock_, services_, state_, *modem_, line_,
                                         port_);
      // The host is built before the loop because the dialogue needs it, so the way back to the
      // loop is handed over afterwards.
      host_.set_loop(loop_.get());
    }
    return *loop_;
  }
  void run() {
    loop().start();
    loop().run();
  }
  // Valid only once loop() or run() has built the dialogue.
  ModemState& modem_state() { return modem_->state(); }
  // Gives the position of the first command at or after from that begins with prefix, or -1.
  // Passing an earlier result as from proves an order, but that result must be checked first: -1
  // turned into size_t is beyond any list and finds nothing.
  int command_index(const std::string& prefix, size_t from = 0) {
    const auto& c = port_.commands();
    for (size_t i = from; i < c.size(); ++i) {
      if (c[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int command_count(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : port_.commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  FakeClock clock_;
  TestPort port_;
  TestLine line_;
  FakeServices services_;
  LoopModemHost host_;
  Settings settings_;
  LoopState state_;
  std::unique_ptr<ModemDialogue> modem_;
  // Declared after modem_ so that it is destroyed first, as it was built on a reference to the
  // dialogue.
  std::unique_ptr<MainLoop> loop_;
  testing::LogCapture log_;
};

TEST(ComputeWait, SpreadDynamicAndFloor) {
  struct Case {
    int base, spread;
    bool dynamic;
    int callable, random, want;
  };
  // The shift is d = S - (random mod 2S). For 30 with spread 10, random 0 gives d = 10 and 40,
  // while 19 gives d = -9 and 21. The dynamic wait then divides by the callable entries: 60 / 3 =
  // 20, and with no entries it stays undivided.
  const Case kCases[] = {
      {30, 10, false, 0, 0, 40},   {30, 10, false, 0, 19, 21},  {30, 10, false, 0, 10, 30},
      {30, 10, false, 0, 20, 40},  // the random number is taken modulo 2S
      {60, 0, true, 3, 7, 20},     {60, 0, true, 0, 0, 60},     {60, 0, false, 3, 0, 60},
      {1, 10, false, 0, 19, 1},    // W + d not positive: W stays
      {2, 0, true, 5, 0, 1},       // never below one second
      {60, 30, true, 2, 59, 15},   // d = -29, then halved
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.base) + "(" + std::to_string(c.spread) + ") r=" +
                 std::to_string(c.random));
    EXPECT_EQ(compute_wait(c.base, c.spread, c.dynamic, c.callable, c.random), c.want);
  }
  int low = 1000, high = 0;
  for (int r = 0; r < 1000; ++r) {
    const int w = compute_wait(30, 10, false, 0, r);
    low = std::min(low, w);
    high = std::max(high, w);
  }
  // The range is not symmetric: the largest remainder modulo 20 is 19, so the lowest shift is -9
  // and 20 is not reached.
  EXPECT_EQ(low, 21);
  EXPECT_EQ(high, 40);
}

TEST_F(LoopTest, SpreadWaitsBetweenCallAttempts) {
  modem_says_ok();
  settings_.circle = 30;
  settings_.circle_spread = 10;
  // 21 attempts give 20 gaps, as many as the 20 values of the spread, so the consecutive numbers
  // from random() must produce both 21 and 40.
  services_.stop_after_calls = 21;
  run();
  ASSERT_EQ(services_.call_times.size(), 21u);
  int low = 1000, high = 0;
  for (size_t i = 1; i < services_.call_times.size(); ++i) {
    const int64_t gap = services_.call_times[i] - services_.call_times[i - 1];
    const int wait = services_.waits[i];
    SCOPED_TRACE("attempt " + std::to_string(i));
    EXPECT_GE(wait, 21);
    EXPECT_LE(wait, 40);
    // The attempt comes when the wait has run out, within a pass.
    EXPECT_GE(gap, (wait - 1) * 100);
    EXPECT_LE(gap, (wait + 1) * 100);
    low = std::min(low, wait);
    high = std::max(high, wait);
  }
  EXPECT_EQ(low, 21);
  EXPECT_EQ(high, 40);
}

TEST_F(LoopTest, DynamicWaitIsSharedByTheCallableEntries) {
  modem_says_ok();
  settings_.circle = 60;
  settings_.circle_dynamic = true;
  services_.callable = 3;
  services_.stop_after_calls = 4;
  run();
  ASSERT_EQ(services_.call_times.size(), 4u);
  for (size_t i = 1; i < services_.call_times.size(); ++i) {
    // 60 s shared by three callable entries is 20 s, and the gap may be off by one second either
    // way.
    EXPECT_EQ(services_.waits[i], 20);
    const int64_t gap = services_.call_times[i] - services_.call_times[i - 1];
    EXPECT_GE(gap, 1900);
    EXPECT_LE(gap, 2100);
  }
}

TEST_F(LoopTest, ClockSetBackStartsACallAttemptAtOnce) {
  modem_says_ok();
  settings_.circle = 600;
  services_.stop_after_calls = 1;
  bool set_back = false;
  int64_t set_back_at = 0;
  services_.on_pass = [&] {
    // Done once, about 30 s into a wait of 600 s; without the flag the clock would be set back at
    // every later pass too.
    if (!set_back && clock_.now_hundredths() > 3000) {
      set_back = true;
      set_back_at = clock_.now_hundredths();
      // The value set lies below the current reading by the seconds run so far plus an hour, about
      // 3630 at this point, far more than the wait itself.
      clock_.set_seconds(clock_.now_seconds() - clock_.now_hundredths() / 100 - 3600);
    }
  };
  run();
  ASSERT_TRUE(set_back);
  ASSERT_EQ(services_.call_times.size(), 1u);
  EXPECT_LT(services_.call_times[0] - set_back_at, 300);  // not the 600 s wait
}

TEST_F(LoopTest, WaitKeysChangeTheBaseButNotBelowOne) {
  modem_says_ok();
  struct Case {
    int base;
    KeyCode key;
    int want;
  };
  // The base is kept as int16_t, so 32767 is its top and one more would overflow. The '=' key
  // counts up like '+'. There is no spread here, so the running wait and the base end up equal.
  const Case kCases[] = {{1, '-', 1}, {5, '-', 4}, {5, '+', 6}, {5, '=', 6}, {32767, '+', 32767}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.base) + " key " + std::to_string(c.key));
    settings_.circle = static_cast<int16_t>(c.base);
    state_.wait = c.base;
    EXPECT_EQ(loop().handle_key(c.key), MainLoop::Place::kWait);
    EXPECT_EQ(settings_.circle, c.want);
    EXPECT_EQ(state_.wait, c.want);
  }
}

TEST_F(LoopTest, KeysEndCallOrAnswerTheWait) {
  modem_says_ok();
  EXPECT_EQ(loop().handle_key(kKeyAltX), MainLoop::Place::kReturn);
  EXPECT_EQ(services_.exit, 10);
  // The fake keeps the code that Alt-X set, so it is cleared before the next keys are tried.
  services_.exit = 0;
  EXPECT_EQ(loop().handle_key(' '), MainLoop::Place::kCall);
  state_.asleep = true;
  EXPECT_EQ(loop().handle_key(' '), MainLoop::Place::kWait);  // no calls while asleep
  state_.asleep = false;
  EXPECT_EQ(loop().handle_key(kKeyAltA), MainLoop::Place::kAnswerNow);
  // Alt-Backspace lists the events map.
  EXPECT_EQ(loop().handle_key(kKeyAltBackspace), MainLoop::Place::kWait);
  EXPECT_EQ(services_.order.back(), "events map");
  // A Key definition runs its action and starts a new wait.
  settings_.keys.push_back({0x7800, "<Alt-1>", "echo hi"});
  // The definition was added after the loop had been built, so this also shows that the loop looks
  // at the current settings when a key arrives.
  EXPECT_EQ(loop().handle_key(0x7800), MainLoop::Place::kHead);
}

TEST_F(LoopTest, KeysOfMissingFunctionsSaySoAtOnceWithoutAPrompt) {
  modem_says_ok();
  const KeyCode kKeys[] = {kKeyAltP, 0x1300 /* Alt-R */, 0x1F00 /* Alt-S */, 0x2000 /* Alt-D */,
                           0x1700 /* Alt-I */};
  for (KeyCode key : kKeys) {
    SCOPED_TRACE(key);
    services_.order.clear();
    services_.statuses.clear();
    EXPECT_EQ(loop().handle_key(key), MainLoop::Place::kWait);
    // The streamed front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(services_.order.empty()) << services_.order.front();  // no prompt first
    ASSERT_FALSE(services_.statuses.empty());
    // The text stays on the status line: the waiting text does not replace it.
    EXPECT_NE(services_.statuses.back().find("not available"), std::string::npos)
        << services_.statuses.back();
  }
}

TEST_F(LoopTest, EachScreenKeyReachesItsOwnFunction) {
  modem_says_ok();
  struct Case {
    KeyCode key;
    const char* want;
  };
  const Case kCases[] = {
      {kKeyEnter, "queue editor"}, {kKeyCtrlEnter, "node info"},     {'/', "node lookup"},
      {'?', "node lookup"},        {kKeyCtrlF1, "node lookup"},      {kKeyF1, "text Help"},
      {kKeyAltF1, "user keys"},    {kKeyAltBackspace, "events map"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    services_.order.clear();
    EXPECT_EQ(loop().handle_key(c.key), MainLoop::Place::kWait);
    // Exactly one entry is wanted, so a key that also set off a second function would fail here.
    ASSERT_EQ(services_.order.size(), 1u);
    EXPECT_EQ(services_.order[0], c.want);
  }
  // The help is the key table, with what this version lacks marked.
  loop().handle_key(kKeyF1);
  bool poll_marked = false;
  for (const std::string& line : services_.shown_lines) {
    if (line.find("Alt-P") == 0) poll_marked = line.find("not yet") != std::string::npos;
  }
  EXPECT_TRUE(poll_marked);
}

TEST_F(LoopTest, KeywordPromptAppliesOnlyWhatWasAcceptedAndKnown) {
  modem_says_ok();
  // Esc at any of its fields: nothing applied, nothing logged.
  services_.typed.reset();
  loop().handle_key(kKeyAltEquals);
  // The fields were asked for but no apply step followed.
  EXPECT_EQ(services_.order, (std::vector<std::string>{"prompt fields"}));
  EXPECT_FALSE(logged_text("Keyboard setting"));
  // An unknown keyword is told on the status line and not logged as set.
  services_.order.clear();
  services_.typed = std::vector<std::string>{"NOSUCH", "1"};
  loop().handle_key(kKeyAltEquals);
  EXPECT_EQ(services_.order.back(), "apply NOSUCH=1");
  EXPECT_NE(services_.statuses.back().find("Unknown keyword or bad value: NOSUCH"),
            std::string::npos);
  EXPECT_FALSE(logged_text("Keyboard setting 'NOSUCH'"));
  // A known one is applied and logged.
  services_.typed = std::vector<std::string>{"CIRCLE", "30"};
  // Alt-minus opens the same prompt as Alt-equals, which was used above.
  loop().handle_key(kKeyAltMinus);
  EXPECT_TRUE(logged_text("Keyboard setting 'CIRCLE'='30'"));
}

TEST_F(LoopTest, AltXDuringTheWaitEndsWithTen) {
  modem_says_ok();
  settings_.circle = 600;
  services_.on_pass = [&] {
    // Asked for after 50 s and only while no key is waiting, so the passes until the loop takes it
    // do not pile up more. The loop then has 5 s to end.
    if (clock_.now_hundredths() > 5000 && services_.keys.empty())
      services_.keys.push_back(kKeyAltX);
  };
  run();
  EXPECT_EQ(services_.exit, 10);
  EXPECT_LT(clock_.now_hundredths(), 5500);
}

TEST_F(LoopTest, RingInsideAnswerIsAnsweredAfterAnswerRing) {
  settings_.answer_ring = 2;
  port_.on_command("ATA", "CONNECT 33600\r\n", 500, 1);
  modem_says_ok();  // after the specific replies: the first match wins
  port_.push("RING\r\n", 2000);
  port_.push("RING\r\n", 5000);
  services_.limit_hundredths = 6000;  // ends after the call
  run();
  const int ata = command_index("ATA");
  // Must hold before ata is used as the starting point of the searches below.
  ASSERT_GE(ata, 0);
  EXPECT_TRUE(logged_text("Incoming call: CONNECT 33600"));
  EXPECT_TRUE(logged_text("Incoming handshake failed"));
  // Hung up and initialised again after the call.
  EXPECT_GE(command_index("ATH0", ata), 0);
  EXPECT_GE(command_index("ATZ", ata), 0);
  EXPECT_EQ(modem_state().ring_count, 0);
}

TEST_F(LoopTest, SingleRingIsForgottenAfterMaxRingInterval) {
  modem_says_ok();
  settings_.answer_ring = 2;
  port_.push("RING\r\n", 2000);
  services_.limit_hundredths = 3000;
  run();
  EXPECT_EQ(command_index("ATA"), -1);
  // Had the ring been kept, a single ring much later would count as the second and be answered.
  EXPECT_EQ(modem_state().ring_count, 0);
}

TEST_F(LoopTest, RingsOutsideAnswerAreCountedButNeverAnswered) {
  modem_says_ok();
  // The fixture allows answering at all times; an empty window takes that away.
  settings_.answer.clear();
  port_.push("RING\r\n", 2000);
  port_.push("RING\r\n", 5000);
  services_.limit_hundredths = 3000;
  run();
  EXPECT_EQ(command_index("ATA"), -1);
  EXPECT_GE(modem_state().ring_count, 1);
}

TEST_F(LoopTest, GarbageAndASplitRingStillAnswer) {
  port_.on_command("ATA", "NO CARRIER\r\n", 500);
  modem_says_ok();  // after the specific replies: the first match wins
  // Holds bytes outside ASCII, empty lines, a cut-off CONNECT and the first half of a RING. The
  // second half comes in a later push, so the reader has to keep an unfinished line between reads.
  port_.push("\x01\xff\x80garbage\r\n\r\nCONNEC\r\nRI", 2000);
  port_.push("NG\r\n", 2300);
  services_.limit_hundredths = 4000;
  run();
  EXPECT_GE(command_index("ATA"), 0);
}

TEST_F(LoopTest, DialTakenByARingInsideAnswerAnswers) {
  settings_.circle = 5;
  services_.dial = std::make_unique<DialRequest>();
  services_.dial->address = Address{2, 5020, 77, 0};
  services_.dial->phone = "5551234";
  // The reply to the dial command is itself a RING, so the outgoing call must give way and ATA
  // follow.
  port_.on_command("ATDP", "RING\r\n", 500);
  port_.on_command("ATA", "CONNECT 33600\r\n", 500, 1);
  modem_says_ok();  // after the specific replies: the first match wins
  // The first attempt dials and the second one ends the run.
  services_.stop_after_calls = 2;
  run();
  const int dial = command_index("ATDP5551234");
  ASSERT_GE(dial, 0);
  EXPECT_GE(command_index("ATA", dial), 0);
  EXPECT_TRUE(logged_text("Incoming call: CONNECT 33600"));
}

TEST_F(LoopTest, DialAnsweredOnNoDialToneAnswersWithNoRingCounted) {
  settings_.circle = 5;
  // No RING is ever sent here, so the ring count cannot be what triggers the ATA; the reply to the
  // dial has to do it.
  settings_.answer_on = "RING NO DIAL";
  services_.dial = std::make_unique<DialRequest>();
  services_.dial->address = Address{2, 5020, 77, 0};
  services_.dial->phone = "5551234";
  port_.on_command("ATDP", "NO DIAL\r\n", 500);
  port_.on_command("ATA", "NO CARRIER\r\n", 500);
  modem_says_ok();  // after the specific replies: the first match wins
  services_.stop_after_calls = 2;
  run();
  const int dial = command_index("ATDP5551234");
  ASSERT_GE(dial, 0);
  EXPECT_GE(command_index("ATA", dial), 0);
}

TEST_F(LoopTest, CallWithoutDialPrefixIsNotTakenForARing) {
  modem_says_ok();
  settings_.circle = 5;
  settings_.dial_prefixes = {{"V32B", "ATD"}};  // matches no line: no prefix at all
  services_.dial = std::make_unique<DialRequest>();
  services_.dial->address = Address{2, 5020, 77, 0};
  services_.dial->phone = "5551234";
  services_.stop_after_calls = 2;
  run();
  // Nothing was dialled, and that result must not lead into the answering path.
  EXPECT_EQ(command_index("ATA"), -1);
}

TEST_F(LoopTest, RingsDuringAnImmediateCallAreRejected) {
  modem_says_ok();
  // A long base wait shows that the short gaps measured below come from the immediate call and not
  // from CIRCLE.
  settings_.circle = 600;
  port_.push("RING\r\n", 2000);
  services_.limit_hundredths = 3500;
  // Asked for before run(), so the request has to survive start().
  loop().start_immediate_call(1, 0);
  run();
  EXPECT_EQ(command_index("ATA"), -1);
  const int offhook = command_index("ATH1");
  ASSERT_GE(offhook, 0);
  EXPECT_GE(command_index("ATH0", offhook), 0);
  // The immediate call waits one second between attempts.
  ASSERT_GE(services_.call_times.size(), 10u);
  EXPECT_LE(services_.call_times[2] - services_.call_times[1], 200);
}

TEST_F(LoopTest, SilentModemEndsWithFiveAfterNoModemCommands) {
  // No rule: the modem never answers.
  settings_.process_hooks[static_cast<int>(ProcessHook::kNoModem)] = {{"reset-modem", 0}};
  run();
  EXPECT_EQ(services_.exit, 5);
  // An exact comparison: the commands run once, not again at every failed initialisation.
  EXPECT_EQ(services_.commands_run, std::vector<std::string>{"reset-modem"});
  EXPECT_TRUE(logged_text("Modem does not respond, giving up"));
  // Initialised at start, again, after a DTR drop and after the commands.
  EXPECT_GE(command_count("ATZ"), 4);
  bool dtr_dropped = false;
  for (const auto& change : line_.dtr_changes()) dtr_dropped |= !change.on;
  EXPECT_TRUE(dtr_dropped);
}

TEST_F(LoopTest, NoModemCommandsThatWakeTheModemKeepTheLoopGoing) {
  settings_.process_hooks[static_cast<int>(ProcessHook::kNoModem)] = {{"reset-modem", 0}};
  // The modem has no reply rule until the commands run, so the first attempts to reach it fail and
  // only the one after the commands can succeed.
  services_.on_command_list = [&] { modem_says_ok(); };
  services_.limit_hundredths = 6000;
  run();
  EXPECT_EQ(services_.exit, 99);  // the test's own end, not 5
  EXPECT_FALSE(logged_text("giving up"));
}

TEST_F(LoopTest, ModemReinitialisedAfterInitInterval) {
  modem_says_ok();
  settings_.init_interval = 120;
  // Longer than the whole run, so no call attempt gets in between and adds an ATZ of its own.
  settings_.circle = 6000;
  services_.limit_hundredths = 30000;  // 300 s
  run();
  EXPECT_EQ(services_.exit, 99);
  EXPECT_GE(command_count("ATZ"), 3);  // start, 120 s, 240 s
  EXPECT_LE(command_count("ATZ"), 4);
}

TEST_F(LoopTest, FloodingModemKeepsTheTimingAndTheKeyboard) {
  modem_says_ok();
  settings_.circle = 10;
  bool flooding = false;
  services_.on_pass = [&] {
    // The flood begins from a pass, after start() has had its normal replies, and is started once.
    if (!flooding) {
      flooding = true;
      port_.flood("garbage without end ");
    }
    if (clock_.now_hundredths() > 6000 && services_.keys.empty()) services_.keys.push_back(kKeyAltX);
  };
  run();
  EXPECT_EQ(services_.exit, 10);
  EXPECT_LT(clock_.now_hundredths(), 6000 + 400);  // one read of at most 3 s
  ASSERT_GE(services_.call_times.size(), 3u);
  for (size_t i = 1; i < services_.call_times.size(); ++i) {
    // The 10 s wait may be late by one long read and a pass, hence the 4 s on top.
    EXPECT_LE(services_.call_times[i] - services_.call_times[i - 1], (10 + 4) * 100);
  }
}

TEST_F(LoopTest, CarrierThatCannotBeDroppedGoesToTheModemFailure) {
  modem_says_ok();
  port_.carrier_on = true;
  // The modem replies, so the failure procedure finds it alive and goes on;
  // the carrier is dropped by the DTR drop of the hang-up.
  services_.limit_hundredths = 2000;
  run();
  EXPECT_GE(command_count("ATH0"), 1);
  EXPECT_EQ(port_.carrier(), kNoCarrier);
}

TEST_F(LoopTest, PostSessionStepsRunInOrderAfterAnAnsweredCall) {
  port_.on_command("ATA", "CONNECT 33600\r\n", 500, 1);
  modem_says_ok();  // after the specific replies: the first match wins
  port_.push("RING\r\n", 2000);
  bool answered = false;
  // Asks for the end at the first pass that finds ATA sent, so one answered call is enough for the
  // run.
  services_.on_pass = [&] {
    if (!answered && command_index("ATA") >= 0) {
      answered = true;
      services_.exit = 97;
    }
  };
  services_.order.clear();
  run();
  ASSERT_TRUE(answered);
  // The work after the call, from the netmail import to the events.
  std::vector<std::string> after;
  bool seen_import = false;
  for (const std::string& step : services_.order) {
    // Events also run before the call, so everything ahead of the first import is left out of the
    // comparison.
    seen_import |= step == "import";
    if (seen_import) after.push_back(step);
  }
  const std::vector<std::string> want = {"import", "session lists", "reload",
                                         "pack",   "scan",          "events"};
  // Guards the begin() + 6 below, which would go past the end of a shorter list.
  ASSERT_GE(after.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 6), want);
  EXPECT_FALSE(modem_->state().session_done);
}

TEST_F(LoopTest, CarrierThatStaysAfterHangingUpIsReported) {
  modem_says_ok();
  port_.stuck_carrier = true;
  services_.limit_hundredths = 3000;
  run();
  bool reported = false;
  for (const std::string& s : services_.statuses) reported |= s == "Carrier cannot be dropped";
  EXPECT_TRUE(reported);
  EXPECT_EQ(services_.exit, 99);  // the modem still replies: no errorlevel 5
}

TEST_F(LoopTest, CarrierThatStaysOnASilentModemEndsWithFive) {
  // Unlike the test before, no reply rule is registered, so the failure procedure finds a modem
  // that does not answer and gives up.
  port_.stuck_carrier = true;
  run();
  bool reported = false;
  for (const std::string& s : services_.statuses) reported |= s == "Carrier cannot be dropped";
  EXPECT_TRUE(reported);
  EXPECT_EQ(services_.exit, 5);
  EXPECT_TRUE(logged_text("Modem does not respond, giving up"));
  EXPECT_TRUE(services_.call_times.empty());  // ended at the cycle head, before any wait
}

TEST_F(LoopTest, PortThatCannotBeReopenedEndsWithFive) {
  modem_says_ok();
  line_.closed = true;
  services_.open_works = false;
  run();
  EXPECT_EQ(services_.exit, 5);
  // Attempts every 500 ms for 10 seconds, each one shown.
  EXPECT_GE(services_.open_attempts, 20);
  // 10 s at 500 ms makes 20 attempts; two more are allowed for the ones at the edges of the
  // period.
  EXPECT_LE(services_.open_attempts, 22);
  int shown = 0;
  for (const std::string& s : services_.statuses) shown += s.rfind("Reopening the port", 0) == 0;
  EXPECT_EQ(shown, services_.open_attempts);
}

TEST_F(LoopTest, KeepPortClosedClosesThePortBetweenCalls) {
  modem_says_ok();
  settings_.keep_port_closed = true;
  services_.limit_hundredths = 1000;
  run();
  EXPECT_TRUE(line_.closed);
  // A port the loop closed itself must not be taken for a lost one, which would start the
  // reopening attempts.
  EXPECT_EQ(services_.open_attempts, 0);
}

TEST_F(LoopTest, EventsExitEndsTheLoopWithoutAnExitCode) {
  modem_says_ok();
  services_.events_exit_after = 3;
  run();
  // The end comes from the result of run_events(), so the exit code stays at zero.
  EXPECT_EQ(services_.exit, 0);
  EXPECT_EQ(services_.event_runs, 3);
}

TEST_F(LoopTest, EmptyQueueCommandsRunAtTheCycleHead) {
  modem_says_ok();
  settings_.circle = 5;
  settings_.process_hooks[static_cast<int>(ProcessHook::kEmptyQueue)] = {{"poll-hub", 0}};
  services_.stop_after_calls = 2;
  run();
  // The hook belongs to every cycle, so two call attempts bring at least two runs of it.
  EXPECT_GE(services_.commands_run.size(), 2u);
  EXPECT_EQ(services_.commands_run[0], "poll-hub");
  EXPECT_TRUE(logged_text("Queue is empty"));
}

// The calling side over the real port driver: the virtual modem dials a
// loopback listener handed over as the next node to call.
TEST(LoopOverVirtualModem, CallsTheNodeTheQueueHandsOver) {
  PortOptions options;
  options.port = "tcp:127.0.0.1:0";
  options.baud = 38400;
  SerialPort port(options);
  ASSERT_EQ(port.allocate(), 0);
  ASSERT_EQ(port.open(), 0);
  SerialModemLine line(port);
  int peer_port = 0;
  const int listen_fd = testing::listen_loopback(&peer_port);
  std::atomic<bool> peer_saw_hang_up{false};
  std::thread peer([&] {
    // The time limit lets the thread finish even if no call arrives, so the join below cannot
    // hang.
    int fd = testing::accept_one(listen_fd, 20000);
    if (fd < 0) return;
    // Sends an EMSI request so that the caller starts a handshake, then closes, which makes that
    // handshake fail.
    testing::write_all(fd, "**EMSI_REQA77E\r");
    sleep_ms(500);
    testing::close_fd(fd);  // the caller is left with no carrier
    peer_saw_hang_up = true;
  });
  Settings settings;
  settings.circle = 1;
  settings.dial_prefixes = {{"", "ATD"}};
  FakeServices services(system_clock());
  LoopState state;
  services.state = &state;
  services.dial = std::make_unique<DialRequest>();
  services.dial->address = Address{2, 5020, 77, 0};
  // The virtual modem takes the host and port of the listener as the phone number.
  services.dial->phone = "127.0.0.1:" + std::to_string(peer_port);
  services.stop_after_calls = 2;
  // The system clock does not start at zero, so the 60 s are added to its present reading.
  services.limit_hundredths = system_clock().now_hundredths() + 6000;
  LoopModemHost host(services, system_clock(), port);
  ModemDialogue modem(port, line, system_clock(), host, services.modem_settings(settings));
  MainLoop loop(settings, system_clock(), services, state, modem, line, port);
  host.set_loop(&loop);
  testing::LogCapture log;
  ASSERT_EQ(load_language_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG"),
            LanguageResult::kAccepted);
  loop.start();
  EXPECT_GT(modem.state().last_modem_reply, 1);
  loop.run();
  // There is no fixture here to do this, so the messages are unloaded by hand.
  unload_language();
  // Joined before the listening socket is closed and before the flag is read, so the peer has
  // finished with both.
  peer.join();
  testing::close_fd(listen_fd);
  port.close();
  EXPECT_TRUE(peer_saw_hang_up);
  EXPECT_EQ(services.exit, 98);  // the second call attempt ends the test
  EXPECT_TRUE(logged_text("Outgoing handshake failed"));
  ASSERT_EQ(services.call_times.size(), 2u);
}

}  // namespace
}  // namespace korvex
