// The hooks the running mailer hands to every session, used as the session
// file handling uses them: hold markers of the node called, DTR dropped by a
// transfer limit, the operator's keys and the outbound's netmail hook.
#include "core/session_hooks.h"

#include <gtest/gtest.h>

#include "common/log_sink.h"
#include "config/configuration.h"
#include "core/lifecycle.h"
#include "core/mailer_events.h"
#include "outbound/hold_markers.h"
#include "session/session_files.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::FakeModemLine;
using testing::ScriptedPort;

class CoreSessionHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("hooks");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
    saved_ = settings();
    settings().flag_dir = dir_ + "flags/";
    settings().files = dir_ + "in/";
    settings().files_unsecured = dir_ + "in/";
    ASSERT_TRUE(make_dirs(settings().flag_dir).ok());
    dirs_.flag_dir = settings().flag_dir;
  }
  void TearDown() override {
    settings() = saved_;
    core_state().command_line.extended_log = false;
    testing::remove_tree(dir_);
  }
  bool marker(HoldMarker m) { return file_exists(hold_marker_path(dirs_, kNode, m)); }
  bool logged_line(const std::string& text) { return log_.contains(text); }

  static constexpr Address kNode{2, 5020, 9, 0};
  std::string dir_;
  Settings saved_;
  OutboundDirs dirs_;
  testing::LogCapture log_;
  FakeClock clock_;
};

// A call from the queue clears the called node's hold markers; an answerer
// that holds all traffic (HAT) gets its .HAT marker and nothing is sent.
TEST_F(CoreSessionHooksTest, HoldMarkersOfTheCalledNode) {
  CoreSessionHooks hooks(clock_);
  for (HoldMarker m : {HoldMarker::kFreq, HoldMarker::kUntilEvent, HoldMarker::kAfterFailure}) {
    ASSERT_TRUE(set_hold_marker(dirs_, kNode, m, clock_.now_seconds()).ok());
  }
  SessionFacts facts;
  facts.calling = true;
  facts.from_queue = true;
  facts.remote_main = kNode;
  facts.work_dir = dir_ + "work/";
  {
    SessionFiles files(settings(), facts, hooks, clock_);
    files.prepare_transfer(nullptr);
  }
  EXPECT_FALSE(marker(HoldMarker::kFreq));
  EXPECT_FALSE(marker(HoldMarker::kUntilEvent));
  EXPECT_FALSE(marker(HoldMarker::kAfterFailure));

  facts.send_restriction = kSendNothing;
  VectorSendList list;
  list.add({0, 0, 100, dir_ + "never.bin", "", 1});
  SessionFiles files(settings(), facts, hooks, clock_);
  files.prepare_transfer(&list);
  EXPECT_TRUE(marker(HoldMarker::kAfterFailure));
  OutgoingEntry entry;
  EXPECT_FALSE(files.next_file_to_send(&entry));
}

// A transfer below the minimum speed hangs up: DTR goes down on the line
// the session runs on.
TEST_F(CoreSessionHooksTest, TransferLimitDropsDtr) {
  ScriptedPort port = ScriptedPort::modem(clock_);
  FakeModemLine line(port, clock_);
  SessionSurroundings around;
  around.line = &line;
  CoreSessionHooks hooks(clock_, around);
  SessionFacts facts;
  facts.remote_main = kNode;
  facts.work_dir = dir_ + "work/";
  facts.min_cps_in = 1000;
  SessionFiles files(settings(), facts, hooks, clock_);
  files.prepare_transfer(nullptr);
  clock_.advance_ms(90 * 1000);
  files.progress(false, 5000, 1000000);  // 5000 bytes in 90 seconds
  ASSERT_GE(line.dtr_changes().size(), 2u);
  EXPECT_FALSE(line.dtr_changes()[0].on);
  EXPECT_TRUE(line.dtr_changes().back().on);
  EXPECT_GE(line.dtr_changes().back().at - line.dtr_changes()[0].at, 200);
  EXPECT_TRUE(files.abort_requested());
}

// The outbound's netmail hook is the mailer's own (the messages are not
// kept on disk yet: with -G the number is logged), and the keys come from
// the operator's key source.
TEST_F(CoreSessionHooksTest, NetmailHookAndKeysAreTheMailers) {
  CoreSessionHooks hooks(clock_);
  SendListHooks* list_hooks = hooks.send_list_hooks();
  ASSERT_NE(list_hooks, nullptr);
  core_state().command_line.extended_log = true;
  list_hooks->mark_message_sent(17);
  EXPECT_TRUE(logged_line("Message 17 sent"));
  std::vector<int> keys{0x18, 0};
  hooks.set_key_source([&] {
    int k = keys.front();
    if (keys.size() > 1) keys.erase(keys.begin());
    return k;
  });
  EXPECT_EQ(hooks.transfer_key(), 0x18);
  EXPECT_EQ(hooks.transfer_key(), 0);
}

// The schedule reaches the session through these hooks: a LIMITOUT event
// ends a call at its length, a BREAK event ends any session once in its
// window, MAILONLY and DELAYFILES reach the send list.
TEST_F(CoreSessionHooksTest, ScheduleLimitsBreaksAndRestrictsTheSession) {
  MailerEvents events(clock_);
  set_mailer_events(&events);
  ASSERT_EQ(events.engine().load_events_text("LIMITOUT 2 2:5020/9\nMAILONLY 2:5020/9\n"
                                             "DELAYFILES *.ZIP 2:5020/*\n",
                                             dir_ + "EVENTS.CTL"),
            0);
  ScriptedPort port = ScriptedPort::modem(clock_);
  FakeModemLine line(port, clock_);
  SessionSurroundings around;
  around.line = &line;
  CoreSessionHooks hooks(clock_, around);
  EXPECT_EQ(hooks.session_limit_minutes(kNode, true), 2);
  EXPECT_EQ(hooks.session_limit_minutes(kNode, false), 0);
  EXPECT_TRUE(hooks.send_list_hooks()->event_holds(kNode, EventTest::kMailOnly));
  EXPECT_FALSE(hooks.send_list_hooks()->event_holds({2, 5020, 8, 0}, EventTest::kMailOnly));
  EXPECT_TRUE(hooks.send_list_hooks()->file_delayed("NODES.ZIP", kNode));
  EXPECT_FALSE(hooks.send_list_hooks()->file_delayed("NODES.TXT", kNode));

  SessionFacts facts;
  facts.calling = true;
  facts.remote_main = kNode;
  facts.work_dir = dir_ + "work/";
  {
    SessionFiles files(settings(), facts, hooks, clock_);
    files.prepare_transfer(nullptr);
    clock_.advance_ms(60 * 1000);
    files.progress(false, 500000, 1000000);
    EXPECT_FALSE(files.abort_requested());
    clock_.advance_ms(61 * 1000);
    files.progress(false, 900000, 1000000);
    EXPECT_TRUE(files.abort_requested());
  }

  ASSERT_EQ(events.engine().load_events_text("BREAK 0:00-24:00\n", dir_ + "EVENTS.CTL"), 0);
  for (int session = 0; session < 2; ++session) {
    SessionFiles files(settings(), facts, hooks, clock_);
    files.prepare_transfer(nullptr);
    clock_.advance_ms(11 * 1000);
    files.progress(false, 1000, 1000000);
    // Once in its window: the next session runs on.
    EXPECT_EQ(files.abort_requested(), session == 0);
  }
  EXPECT_TRUE(logged_line("Session ended by a BREAK event"));
  set_mailer_events(nullptr);
}

}  // namespace
}  // namespace korvex
