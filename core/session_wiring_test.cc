// The mailer's own modem host and session hooks (not test doubles of them):
// what the dialogue and the session ask of them reaches the outbound, the
// flag directory and the task's work directory.
#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "config/configuration.h"
#include "core/mailer_queue.h"
#include "core/main_loop.h"
#include "core/modem_host_impl.h"
#include "core/session_hooks.h"
#include "platform/platform.h"
#include "serial/modem_dialogue.h"
#include "testing/scripted_port.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::FakeModemLine;
using testing::ScriptedPort;

class ExitOnlyServices : public LoopServices {
 public:
  int exit_code() override { return code; }
  void set_exit_code(int c) override { code = c; }
  int code = 0;
};

// The program-wide settings pointed at a temporary tree for one test.
class WiringFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("wiring");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
    saved_ = settings();
    saved_task_ = config_state().task_number;
    for (const char* d : {"out", "flags", "packets", "work"}) {
      ASSERT_TRUE(make_dirs(dir_ + d).ok());
    }
    Settings& s = settings();
    s.bink_outbound = dir_ + "out/";
    s.flag_dir = dir_ + "flags/";
    s.packets = dir_ + "packets/";
    s.task_temp_dir = dir_ + "work/";
    own_addresses().main.address = Address{2, 5020, 200, 0};
  }
  void TearDown() override {
    settings() = saved_;
    config_state().task_number = saved_task_;
    testing::remove_tree(dir_);
  }
  void write(const std::string& name, size_t size) {
    ASSERT_TRUE(write_file(dir_ + name, std::string(size, 'x')).ok());
  }

  std::string dir_;
  Settings saved_;
  int16_t saved_task_ = 1;
  FakeClock clock_;
  ExitOnlyServices services_;
};

// FreePoll's size limit is judged on the mail really waiting for the
// entry's nodes: a caller whose nodes have more waiting than the limit is
// not taken for a free poll (nor refused as one).
TEST_F(WiringFixture, FreePollSeesTheTrafficWaiting) {
  write("out/139c0001.out", 5000);  // 2:5020/1
  ScriptedPort port = ScriptedPort::modem(clock_);
  FakeModemLine line(port, clock_);
  LoopModemHost host(services_, clock_, port);
  EXPECT_EQ(host.waiting_traffic("2:5020/*"), 5000);
  EXPECT_EQ(host.waiting_traffic("2:5030/*"), 0);
  ModemSettings m;
  m.flag_dir = dir_ + "flags/";
  m.free_poll = {{"5550001", 1000, 60, "2:5020/*"}, {"5550002", 1000, 60, "2:5030/*"}};
  ModemDialogue dialogue(port, line, clock_, host, m);
  EXPECT_EQ(dialogue.free_poll_match("5550001"), -1);
  EXPECT_EQ(dialogue.free_poll_match("5550002"), 1);
}

// The dialled node carries this task's call flag from before the dial until
// the attempt ends; another task's host refuses to dial it meanwhile.
TEST_F(WiringFixture, DialledNodeIsFlaggedForOtherTasks) {
  ScriptedPort port = ScriptedPort::modem(clock_);
  LoopModemHost first(services_, clock_, port);
  LoopModemHost second(services_, clock_, port);
  const Address node{2, 5020, 1, 0};
  config_state().task_number = 1;
  ASSERT_TRUE(first.mark_node_busy(node));
  config_state().task_number = 2;
  EXPECT_FALSE(second.mark_node_busy(node));
  config_state().task_number = 1;
  first.release_node_busy(node);
  config_state().task_number = 2;
  EXPECT_TRUE(second.mark_node_busy(node));
  second.release_node_busy(node);
  EXPECT_TRUE(first.mark_node_busy(kBareNumber));  // a bare number has no flag
}

// A new connection starts without the temporary files an earlier session of
// the task left in its work directory; other files stay.
TEST_F(WiringFixture, NewSessionClearsTheTasksTemporaryFiles) {
  write("work/INBOUND.TMP", 10);
  write("work/old.tmp", 10);
  write("work/keep.pkt", 10);
  ScriptedPort port = ScriptedPort::modem(clock_);
  LoopModemHost host(services_, clock_, port);
  host.begin_session(SessionRole::kAnswering);
  EXPECT_FALSE(file_exists(dir_ + "work/INBOUND.TMP"));
  EXPECT_FALSE(file_exists(dir_ + "work/old.tmp"));
  EXPECT_TRUE(file_exists(dir_ + "work/keep.pkt"));
}

// A refused call reaches the mailer's call queue: the node waits (H flag);
// a caller's wrong password is not counted against anyone.
TEST_F(WiringFixture, RefusalsReachTheCallQueue) {
  MailerQueue queue(clock_);
  set_mailer_queue(&queue);
  CoreSessionHooks hooks(clock_);
  const Address refused{2, 5020, 7, 0};
  const Address caller{2, 5020, 8, 0};
  hooks.record_refusal(refused, SessionRefusal::kWrongSystem);
  hooks.record_refusal(caller, SessionRefusal::kCallerBadPassword);
  EXPECT_TRUE(queue.queue().qflag_test(refused, kQFlagHold));
  EXPECT_FALSE(queue.queue().qflag_test(caller, kQFlagHold));
  set_mailer_queue(nullptr);
}

}  // namespace
}  // namespace korvex
