// The netmail pieces through the running mailer's own hooks: the packer
// hands messages to the configured mailboxes, a message marked sent gets
// its audit receipt, and the import carries the robot's commands out with
// the rights of their passwords and the facts of the session they came in.
// Real queue, packer, import and files; the session facts as the handshake
// leaves them.
#include "core/mailer_netmail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "config/configuration.h"
#include "core/lifecycle.h"
#include "core/mailer_events.h"
#include "core/mailer_queue.h"
#include "core/session_hooks.h"
#include "netmail/packet.h"
#include "netmail/stored_message.h"
#include "outbound/bso.h"
#include "platform/platform.h"
#include "session/emsi.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;

const Address kUs{2, 5020, 1, 0};

class MailerNetmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    saved_own_ = own_addresses();
    for (const char* d : {"mail", "in", "out", "packets", "flags", "inbound", "work"}) {
      tree_.mkdir(d);
    }
    Settings& s = settings();
    s.mail_out = tree_.path("mail/");
    s.mail_in = tree_.path("in/");
    s.files = tree_.path("inbound/");
    s.bink_outbound = tree_.path("out/");
    s.packets = tree_.path("packets/");
    s.flag_dir = tree_.path("flags/");
    s.sys_path = tree_.path();
    s.task_temp_dir = tree_.path("work/");
    s.unpack = true;
    s.binkstyle_pack_for = "2:*/*.*";
    own_addresses() = OwnAddresses{};
    own_addresses().main.address = kUs;
    ++config_state().generation;
    forget_import_session();
  }
  void TearDown() override {
    forget_import_session();
    set_mailer_events(nullptr);
    set_mailer_queue(nullptr);
    settings() = saved_;
    own_addresses() = saved_own_;
    ++config_state().generation;
  }

  void put(const std::string& folder, int number, const Address& orig, const Address& dest,
           const std::string& to, uint16_t attributes) {
    MessageHeader h;
    h.from = "Sys Op";
    h.to = to;
    h.subject = "Hello";
    h.date = "03 Jan 27  10:00:00";
    h.orig_zone = orig.zone;
    h.orig_net = orig.net;
    h.orig_node = orig.node;
    h.dest_zone = dest.zone;
    h.dest_net = dest.net;
    h.dest_node = dest.node;
    h.attributes = attributes;
    std::string text = "\x01INTL " + std::to_string(dest.zone) + ":" + std::to_string(dest.net) +
                       "/" + std::to_string(dest.node) + " " + std::to_string(orig.zone) + ":" +
                       std::to_string(orig.net) + "/" + std::to_string(orig.node) + "\r";
    if (orig.point != 0)
      text +=
          "\x01"
          "FMPT " +
          std::to_string(orig.point) + "\r";
    if (dest.point != 0) text += "\x01TOPT " + std::to_string(dest.point) + "\r";
    ASSERT_TRUE(write_stored_message(message_path(folder, number), h, text + "Text\r").ok());
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<DirEntry> e;
    (void)list_dir(dir, "*.MSG", &e);
    std::vector<std::string> out;
    for (const DirEntry& d : e) out.push_back(d.name);
    return out;
  }

  Settings saved_;
  OwnAddresses saved_own_;
  testing::TempTree tree_{"mnetmail"};
  FakeClock clock_;
};

TEST_F(MailerNetmailTest, ThePackerHandsMessagesToTheMailboxesTheyBelongTo) {
  Settings& s = settings();
  auto box = [](const std::string& mask, const std::string& dir, const std::string& fwd) {
    MailBoxEntry e;
    e.mask = mask;
    e.direction = "=";
    e.directory = dir;
    e.address = fwd;
    return e;
  };
  s.mail_boxes = {box("2:5020/1.5", tree_.path("p5"), ""), box("uucp", tree_.path("gate"), ""),
                  box("John*", tree_.path("john"), "2:5020/77")};
  ++config_state().generation;
  const uint16_t local = kAttrLocal | kAttrPrivate | kAttrKillSent;
  put(s.mail_out, 1, {2, 5020, 50, 0}, {2, 5020, 1, 5}, "Point Five", kAttrPrivate);
  put(s.mail_out, 2, {2, 5020, 50, 0}, kUs, "someone@example.org", kAttrPrivate);
  put(s.mail_out, 3, {2, 5020, 50, 0}, kUs, "John Doe", kAttrPrivate);
  put(s.mail_out, 4, {2, 5020, 50, 0}, kUs, "Sys Op", kAttrPrivate);
  put(s.mail_out, 5, kUs, {2, 5020, 60, 0}, "Far Node", local);
  MailerQueue queue(clock_);
  set_mailer_queue(&queue);
  LogCapture log(LogCapture::kNumberedMessages);
  queue.pack_netmail();
  EXPECT_EQ(names(tree_.path("p5")), std::vector<std::string>{"1.MSG"}) << LogCapture::all();
  EXPECT_EQ(names(tree_.path("gate")), std::vector<std::string>{"1.MSG"});
  EXPECT_EQ(names(tree_.path("john")), std::vector<std::string>{"1.MSG"});
  // What the mailboxes took left mail_out; mail for us stays, the rest was packed.
  EXPECT_EQ(names(s.mail_out), std::vector<std::string>{"4.MSG"});
  StoredMessage m;
  ASSERT_TRUE(read_stored_message(tree_.path("john/1.MSG"), &m).ok());
  EXPECT_EQ(m.header.dest_node, 77) << "the forward address";
  EXPECT_NE(m.text.find("\x01INTL 2:5020/77 2:5020/50\r"), std::string::npos) << m.text;
  EXPECT_TRUE(LogCapture::has({"#267 3 #268 John Doe,2:5020/77"})) << LogCapture::all();
}

TEST_F(MailerNetmailTest, AMessageAskingForAnAuditGetsItsReceiptWhenSent) {
  Settings& s = settings();
  s.audit_send_msg = true;
  tree_.write("AUDIT.TPL", "~P got it.\r");
  core_state().system_directory = tree_.path();
  put(s.mail_out, 1, {2, 5030, 4, 0}, {2, 5020, 60, 0}, "Far Node",
      kAttrPrivate | kAttrAuditRequest | kAttrKillSent);
  MailerQueue queue(clock_);
  set_mailer_queue(&queue);
  ASSERT_EQ(queue.packer().mark_message_sent(1), 0);
  EXPECT_FALSE(file_exists(message_path(s.mail_out, 1))) << "killed once sent";
  std::vector<std::string> made = names(s.mail_out);
  ASSERT_EQ(made.size(), 1u);
  StoredMessage r;
  ASSERT_TRUE(read_stored_message(s.mail_out + made[0], &r).ok());
  EXPECT_EQ(r.header.to, "Sys Op");
  EXPECT_EQ(r.header.dest_net, 5030);
  EXPECT_NE(r.header.attributes & kAttrIsReturnReceipt, 0);
  EXPECT_NE(r.text.find("Far Node got it.\r"), std::string::npos) << r.text;
}

TEST_F(MailerNetmailTest, AReturnReceiptIsPackedBackToTheSender) {
  Settings& s = settings();
  s.audit_rrq_msg = true;
  tree_.write("RETREQ.TPL", "Received: ~S\r");
  core_state().system_directory = tree_.path();
  PacketHeader ph;
  ph.orig = {2, 5020, 9, 0};
  ph.dest = kUs;
  const std::vector<uint8_t> head = encode_packet_header(ph);
  PackedMessage m;
  m.orig_net = m.dest_net = 5020;
  m.orig_node = 9;
  m.dest_node = 1;
  m.attributes = kAttrPrivate | kAttrReturnReceiptRequest;
  m.date = "03 Jan 27  10:00:00";
  m.to = "Sys Op";
  m.from = "Remote Sysop";
  m.subject = "Did it arrive?";
  m.text = "Please confirm.\r";
  tree_.write("work/1.PKT", std::string(head.begin(), head.end()) + encode_packed_message(m) +
                                std::string(2, '\0'));
  MailerQueue queue(clock_);
  set_mailer_queue(&queue);
  LogCapture log;
  ASSERT_EQ(import_work_packets(""), 0);
  EXPECT_EQ(names(s.mail_in).size(), 1u);
  queue.pack_netmail();
  std::string bytes;
  const std::string packet = bso_path_for_write(configured_outbound_dirs(), {2, 5020, 9, 0},
                                                bso_packet_extension(Flavour::kNormal));
  ASSERT_TRUE(read_file(packet, &bytes).ok()) << packet;
  PacketContents p;
  std::string why;
  ASSERT_EQ(read_packet({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &p, &why),
            PacketRead::kOk)
      << why;
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].to, "Remote Sysop");
  EXPECT_NE(p.messages[0].attributes & kAttrIsReturnReceipt, 0);
  EXPECT_NE(p.messages[0].text.find("Received: Did it arrive?\r"), std::string::npos);
}

// A packet from 2:5020/9 with one robot command.
std::string robot_packet(const std::string& to, const std::string& subject,
                         const std::string& body) {
  PacketHeader ph;
  ph.orig = {2, 5020, 9, 0};
  ph.dest = kUs;
  const std::vector<uint8_t> head = encode_packet_header(ph);
  PackedMessage m;
  m.orig_net = m.dest_net = 5020;
  m.orig_node = 9;
  m.dest_node = 1;
  m.date = "03 Jan 27  10:00:00";
  m.to = to;
  m.from = "Remote Sysop";
  m.subject = subject;
  m.text = "\x01INTL 2:5020/1 2:5020/9\r" + body;
  return std::string(head.begin(), head.end()) + encode_packed_message(m) + std::string(2, '\0');
}

TEST_F(MailerNetmailTest, RobotCommandsFollowTheirRightsAndTheSessionTheyCameIn) {
  Settings& s = settings();
  s.k_password = "KeyPw";
  s.remote_exec = "2:5020/9";
  const std::string ran = tree_.path("ran.txt");
  const std::string pwned = tree_.path("pwned");
  s.remote_exec_command = "cat *F >> " + ran;
  tree_.write("inbound/REPORT.TXT", "A report");
  tree_.write("secret.txt", "not for export");
  MailerQueue queue(clock_);
  set_mailer_queue(&queue);
  MailerEvents events(clock_);
  set_mailer_events(&events);
  EmsiResult protected_session;
  protected_session.remote.address = {2, 5020, 9, 0};
  protected_session.protected_session = true;
  EmsiResult open_session = protected_session;
  open_session.protected_session = false;
  const std::string evil = "echo one; touch " + pwned + "\r$(touch " + pwned + ")\r";
  struct Case {
    const char* name;
    const EmsiResult* session;  // null: imported without a session
    std::string to, subject, body;
    bool ran;            // the configured command ran
    bool stored;         // the message is in mail_in
    const char* logged;  // a part of the log
    const char* robot;   // the subject of a robot message made, "" none
  };
  const Case cases[] = {
      {"EXEC in its protected session", &protected_session, "Korvex|keypw", "EXEC", evil, true,
       false, "Remote execution for 2:5020/9.0: cat", "K-Server report"},
      {"EXEC without a password", &protected_session, "Korvex", "EXEC", evil, false, true, "#466",
       ""},
      {"EXEC with a wrong password", &protected_session, "Korvex|nope", "EXEC", evil, false, true,
       "#466", ""},
      {"EXEC in an unprotected session", &open_session, "Korvex|KeyPw", "EXEC", evil, false, false,
       "refused: the session was not password-protected", ""},
      {"EXEC without a session", nullptr, "Korvex|KeyPw", "EXEC", evil, false, false,
       "refused: the message did not come in a session", ""},
      {"SET in an unprotected session", &open_session, "Korvex|KeyPw", "SET Kill_Empty YES", "",
       false, true, "Robot SET for 2:5020/9.0 refused", ""},
      {"SET in its protected session", &protected_session, "Korvex|KeyPw", "SET Kill_Empty YES", "",
       false, true, "'Kill_Empty'='YES'", ""},
      {"SEND a file of the inbound", nullptr, "Korvex|KeyPw", "SEND REPORT.TXT 2:5020/9",
       "Thanks\r", false, true, "", "REPORT.TXT"},
      {"SEND a file outside the inbound", nullptr, "Korvex|KeyPw", "SEND ../secret.txt 2:5020/9",
       "Thanks\r", false, true, "is no file of the inbound", ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCapture::kNumberedMessages);
    (void)remove_file(ran);
    testing::remove_tree(s.mail_in);
    testing::remove_tree(s.mail_out);
    tree_.mkdir("in");
    tree_.mkdir("mail");
    forget_import_session();
    if (c.session != nullptr) note_import_session(*c.session, own_addresses().main);
    tree_.write("work/" + std::to_string(++number) + ".PKT", robot_packet(c.to, c.subject, c.body));
    EXPECT_EQ(import_work_packets(""), 0);
    EXPECT_EQ(file_exists(ran), c.ran) << LogCapture::all();
    if (c.ran) {
      EXPECT_EQ(tree_.read("ran.txt"), "echo one; touch " + pwned + "\n$(touch " + pwned + ")\n");
    }
    EXPECT_FALSE(file_exists(pwned));
    EXPECT_EQ(!names(s.mail_in).empty(), c.stored);
    if (*c.logged != '\0') {
      EXPECT_TRUE(LogCapture::contains(c.logged)) << LogCapture::all();
    }
    EXPECT_FALSE(LogCapture::contains("KeyPw") || LogCapture::contains("keypw"));
    const std::vector<std::string> made = names(s.mail_out);
    if (*c.robot == '\0') {
      EXPECT_TRUE(made.empty());
    } else {
      ASSERT_EQ(made.size(), 1u);
      StoredMessage r;
      ASSERT_TRUE(read_stored_message(s.mail_out + made[0], &r).ok());
      EXPECT_NE(r.header.subject.find(c.robot), std::string::npos) << r.header.subject;
      EXPECT_EQ(r.header.dest_node, 9);
    }
    // A stored command keeps the to name without its password.
    for (const std::string& n : names(s.mail_in)) {
      StoredMessage m;
      ASSERT_TRUE(read_stored_message(s.mail_in + n, &m).ok());
      EXPECT_EQ(m.header.to, "Korvex");
    }
  }
  EXPECT_TRUE(settings().kill_empty) << "the allowed SET was applied";
}

}  // namespace
}  // namespace korvex
