// What the robot writes besides its plain messages: templates with their
// macros, return and audit receipts, transit requests forwarded when the
// file arrives, and remote execution in its safe form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netmail/receipts.h"
#include "netmail/remote_execute.h"
#include "netmail/robot_message.h"
#include "netmail/stored_message.h"
#include "netmail/transit_requests.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

RobotFolder folder_in(const TempTree& t) {
  RobotFolder f;
  f.mail_out = t.path("mail/");
  f.own.main.address = {2, 5020, 1, 0};
  (void)make_dirs(f.mail_out);
  return f;
}

TEST(RobotTemplate, MacrosAreReplacedAndUnknownOnesDropped) {
  RobotMessage m;
  m.to = "Al Pha";
  m.current_node = {2, 5020, 7, 0};
  receipt_context() = {{2, 5020, 8, 1}, "Be Ta", "The subject"};
  // 2027-01-04 10:20:30 as local seconds.
  const int64_t local = 1799058030;
  EXPECT_EQ(expand_template("~A ~D ~L ~N ~P ~S ~T ~U|~a~Z~~x~", m, {2, 5020, 1, 0}, local),
            "2:5020/1.0 04/01/2027 2:5020/7.0 2:5020/8.1 Be Ta The subject 10:20 Al Pha|x");
}

TEST(Receipts, ReturnReceiptGoesBackToTheSenderWithItsTemplate) {
  TempTree t("receipt");
  LogCapture log;
  FakeClock clock;
  const RobotFolder folder = folder_in(t);
  t.write("sys/RETREQ.TPL", "Your message to ~P (~S) reached ~N.\r");
  MessageHeader h;
  h.from = "Al Pha";
  h.to = "Be Ta";
  h.subject = "Ping";
  h.orig_net = 5030;
  h.orig_node = 4;
  h.dest_net = 5020;
  h.dest_node = 1;
  h.attributes = kAttrReturnReceiptRequest;
  t.mkdir("in");
  ASSERT_TRUE(write_stored_message(t.path("in/2.MSG"), h,
                                   "\x01INTL 2:5020/1 2:5030/4\r\x01"
                                   "FMPT 3\rHello\r")
                  .ok());
  const int n =
      send_receipt(folder, t.path("in/2.MSG"), kReturnReceipt, t.path("sys/"), {0, 0, 0, 0}, clock);
  ASSERT_GT(n, 0);
  StoredMessage r;
  ASSERT_TRUE(read_stored_message(message_path(folder.mail_out, n), &r).ok());
  EXPECT_EQ(r.header.to, "Al Pha");
  EXPECT_EQ(r.header.attributes, 0x2181);
  EXPECT_EQ(
      (Address{r.header.dest_zone, r.header.dest_net, r.header.dest_node, r.header.dest_point}),
      (Address{2, 5030, 4, 3}));
  EXPECT_NE(r.text.find("Your message to Be Ta (Ping) reached 2:5020/1.0.\r\r--- Korvex"),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("\x01TOPT 3\r"), std::string::npos);
  // A file that cannot be read gives no receipt.
  EXPECT_EQ(send_receipt(folder, t.path("in/9.MSG"), kAuditReceipt, t.path("sys/"), {}, clock), -1);
}

TEST(TransitRequests, TheArrivingFileGoesToItsRequesterOnce) {
  TempTree t("transit");
  LogCapture log;
  FakeClock clock;
  const RobotFolder folder = folder_in(t);
  t.mkdir("sys");
  const std::string sys = t.path("sys/");
  EXPECT_EQ(record_transit_request(sys, folder.own, {2, 5030, 4, 0}, "2:5020/7 2:5020/8", "A.ZIP"),
            -1)
      << "two addresses: nothing to wait for";
  EXPECT_EQ(record_transit_request(sys, folder.own, {2, 5030, 4, 0}, "2:5020/7", "NODELIST.ZIP"),
            0);
  EXPECT_EQ(record_transit_request(sys, folder.own, {2, 5030, 5, 0}, "2:5020/7", "OTHER.ZIP"), 0);
  std::vector<TransitRequest> r = read_transit_requests(sys + kTransitRequestFile);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(file_size(sys + kTransitRequestFile), 60);
  EXPECT_EQ(r[0].file, "NODELIST.ZIP");
  EXPECT_EQ(r[0].from, (Address{2, 5020, 7, 0}));
  t.write("work/INBOUND.TMP", t.path("in/nodelist.zip") + "\r\n" + t.path("in/x.txt") + "\r\n");
  EXPECT_EQ(forward_transit_requests(sys, t.path("work/INBOUND.TMP"), folder, clock), 1);
  EXPECT_EQ(forward_transit_requests(sys, t.path("work/INBOUND.TMP"), folder, clock), 0);
  StoredMessage m;
  ASSERT_TRUE(read_stored_message(message_path(folder.mail_out, 1), &m).ok());
  EXPECT_EQ(m.header.subject, t.path("in/nodelist.zip"));
  EXPECT_EQ(m.header.attributes, 0x191);
  EXPECT_EQ(m.header.dest_node, 4);
  r = read_transit_requests(sys + kTransitRequestFile);
  EXPECT_EQ(r[0].requester.zone, 0) << "freed";
  // The free record is used again.
  EXPECT_EQ(record_transit_request(sys, folder.own, {2, 5030, 6, 0}, "2:5020/7", "B.ZIP"), 0);
  EXPECT_EQ(file_size(sys + kTransitRequestFile), 60);
}

class ShellRun : public RemoteExecHooks {
 public:
  int run(const std::string& command_line) override {
    commands.push_back(command_line);
    return run_command(command_line);
  }
  void deliver_report(const std::string& path) override {
    std::string r;
    (void)read_file(path, &r);
    reports.push_back(r);
  }
  std::vector<std::string> commands;
  std::vector<std::string> reports;
};

TEST(RemoteExecute, EachConditionMustHoldAndEveryAttemptIsLogged) {
  RemoteExecGate ok;
  ok.command = "true";
  ok.sender_allowed = ok.all_rights = ok.in_session = ok.protected_session = true;
  ok.session_addresses = {{2, 5020, 1, 0}};
  const Address sender{2, 5020, 1, 0};
  EXPECT_EQ(remote_exec_refusal(ok, sender), "");
  struct Case {
    const char* name;
    void (*change)(RemoteExecGate*);
  };
  const Case cases[] = {
      {"not configured", [](RemoteExecGate* g) { g->command.clear(); }},
      {"sender not allowed", [](RemoteExecGate* g) { g->sender_allowed = false; }},
      {"no k-password", [](RemoteExecGate* g) { g->all_rights = false; }},
      {"not in a session", [](RemoteExecGate* g) { g->in_session = false; }},
      {"unprotected session", [](RemoteExecGate* g) { g->protected_session = false; }},
      {"another remote",
       [](RemoteExecGate* g) {
         g->session_addresses = {{2, 5020, 2, 0}};
       }},
  };
  TempTree t("rexec");
  for (const Case& c : cases) {
    LogCapture log;
    RemoteExecGate g = ok;
    c.change(&g);
    ShellRun hooks;
    EXPECT_EQ(remote_execute(g, sender, "ls\r", t.path(), "Report", hooks), -1) << c.name;
    EXPECT_TRUE(hooks.commands.empty()) << c.name;
    EXPECT_TRUE(LogCapture::has({"Remote execution for 2:5020/1.0 refused"})) << c.name;
  }
}

TEST(RemoteExecute, MessageTextWithShellMetacharactersNeverReachesAShell) {
  TempTree t("rexec");
  LogCapture log;
  const std::string pwned = t.path("pwned");
  const std::string text = "; touch " + pwned + "\r$(touch " + pwned + ")\r`touch " + pwned +
                           "`\r| touch " + pwned + " && echo x\r--- tear line\r\x01PID: x\r";
  RemoteExecGate g;
  g.command = "cat *F > " + t.path("seen");
  g.sender_allowed = g.all_rights = g.in_session = g.protected_session = true;
  g.session_addresses = {{2, 5020, 1, 0}};
  ShellRun hooks;
  ASSERT_EQ(remote_execute(g, {2, 5020, 1, 0}, text, t.path(), "Report of today", hooks), 0);
  ASSERT_EQ(hooks.commands.size(), 1u);
  EXPECT_EQ(hooks.commands[0].find("touch"), std::string::npos) << hooks.commands[0];
  EXPECT_FALSE(file_exists(pwned));
  // The command got the lines as data, byte for byte.
  EXPECT_EQ(t.read("seen"), "; touch " + pwned + "\n$(touch " + pwned + ")\n`touch " + pwned +
                                "`\n| touch " + pwned + " && echo x\n");
  ASSERT_EQ(hooks.reports.size(), 1u);
  EXPECT_EQ(hooks.reports[0].rfind("Report of today\r\n", 0), 0u);
  EXPECT_NE(hooks.reports[0].find("Exit code 0"), std::string::npos);
  EXPECT_FALSE(file_exists(t.path("K-SERV.DAT")));
  EXPECT_FALSE(file_exists(t.path("K-SERVER.TXT")));
}

TEST(RemoteExecute, DataPathIsQuotedForTheShell) {
  EXPECT_EQ(remote_exec_command_line("run *F now", "/w/it's here"), "run '/w/it'\\''s here' now");
}

}  // namespace
}  // namespace korvex
