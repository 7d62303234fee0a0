// Mailboxes: which mailbox a message belongs to, the move with a forward
// address, and the export scan of what a mailbox's user wrote.
#include "netmail/mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netmail/stored_message.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

MailBoxEntry entry(const std::string& mask, const std::string& direction, const std::string& dir,
                   const std::string& forward = "") {
  MailBoxEntry e;
  e.mask = mask;
  e.direction = direction;
  e.directory = dir;
  e.address = forward;
  return e;
}

// Each header made here carries both Private and InTransit, so a test can tell whether a move
// cleared the transit flag. The addresses go into the numeric fields alone; INTL or TOPT lines
// have to be written into the text by the caller.
MessageHeader header(const Address& orig, const Address& dest, const std::string& to) {
  MessageHeader h;
  h.from = "Us Er";
  h.to = to;
  h.subject = "Subject";
  h.date = "03 Jan 27  10:00:00";
  h.orig_zone = orig.zone;
  h.orig_net = orig.net;
  h.orig_node = orig.node;
  h.orig_point = orig.point;
  h.dest_zone = dest.zone;
  h.dest_net = dest.net;
  h.dest_node = dest.node;
  h.dest_point = dest.point;
  h.attributes = kAttrPrivate | kAttrInTransit;
  return h;
}

// "a*b*c" against "aXbYc" needs both stars to find their run, "J?hn" against "Jhn" shows that '?'
// takes exactly one character, and the empty name is the case where even a lone star fails.
TEST(MailboxNames, PatternsMatchWithoutRegardToCase) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"John*", "john doe", true}, {"J?hn", "John", true},     {"J%hn", "Jahn", true},
      {"*Doe", "John Doe", true},  {"*o*e", "John Doe", true}, {"John", "Johnny", false},
      {"J?hn", "Jhn", false},      {"*", "", false},           {"a*b*c", "aXbYc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailbox_name_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(MailboxChoice, AddressAndNameKeysTakeTheirMessagesOnly) {
  TempTree t("mbox");
  OwnAddresses own;
  own.main.address = {2, 5020, 1, 0};
  // The third mailbox uses this same directory and forwards to its own key, 2:5020/1.7, the pair
  // that mailbox_for_address has to refuse.
  const std::string mail_out = t.path("mail/");
  std::vector<Mailbox> boxes = mailboxes_from(
      {entry("2:5020/1.5", "=", t.path("p5")), entry("2:5020/1.6", "<-", t.path("p6")),
       entry("2:5020/1.7", "=", mail_out, "2:5020/1.7"), entry("uucp", "->", t.path("uucp")),
       entry("Jo*", "=", t.path("jo"), "2:5020/77.1")},
      own);
  // The checks below index fixed positions, so a missing mailbox has to end the test before
  // boxes[4] is touched.
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_TRUE(dir_exists(t.path("p5")));
  EXPECT_EQ(mailbox_for_address(boxes, {2, 5020, 1, 5}, mail_out), &boxes[0]);
  EXPECT_EQ(mailbox_for_address(boxes, {2, 5020, 1, 6}, mail_out), nullptr) << "out only";
  EXPECT_EQ(mailbox_for_address(boxes, {2, 5020, 1, 7}, mail_out), nullptr)
      << "mail_out forwarding to its own key would take the message back in";
  EXPECT_EQ(mailbox_for_name(boxes, "user@example.org"), &boxes[3]);
  EXPECT_EQ(mailbox_for_name(boxes, "@example.org"), nullptr) << "'@' first does not count";
  // There is no '@' in "joan", so the uucp mailbox at index 3 passes it by and "Jo*" takes it in
  // spite of the small j.
  EXPECT_EQ(mailbox_for_name(boxes, "joan"), &boxes[4]);
  EXPECT_TRUE(boxes[4].has_forward());
  EXPECT_EQ(boxes[4].forward, (Address{2, 5020, 77, 1}));
  EXPECT_EQ(mailbox_for_name(boxes, "Sysop"), nullptr);
}

TEST(MailboxMove, ForwardAddressRewritesTheHeaderAndTheKludges) {
  TempTree t("mbox");
  FakeClock clock;
  MailboxMoveOptions o;
  o.mail_out = t.path("mail/");
  o.main.address = {2, 5020, 1, 0};
  const MessageHeader h = header({2, 5020, 9, 0}, {2, 5020, 1, 0}, "John");
  bool full = false;
  // The text has an INTL but no TOPT, and an LF before one CR. The result must show the
  // destination half of INTL changed from 2:5020/1 to 2:5020/77, the origin half untouched, a new
  // TOPT 1 after the leading kludges, the LF gone and a CR closing the last line.
  const int n = move_to_mailbox(o, h,
                                "\x01INTL 2:5020/1 2:5020/9\r\x01MSGID: 2:5020/9 1\rHello\n\r"
                                "there",
                                t.path("box/"), {2, 5020, 77, 1}, clock, &full);
  ASSERT_EQ(n, 1);
  StoredMessage m;
  ASSERT_TRUE(read_stored_message(t.path("box/1.MSG"), &m).ok());
  EXPECT_EQ(
      (Address{m.header.dest_zone, m.header.dest_net, m.header.dest_node, m.header.dest_point}),
      (Address{2, 5020, 77, 1}));
  EXPECT_EQ(m.header.attributes & kAttrInTransit, 0) << "out of mail_out: not in transit";
  // The literal is split after the 0x01 escape because a hex escape takes all hex digits that
  // follow it, and the F of "Forwarded" is one.
  EXPECT_EQ(m.text.substr(0, m.text.find("\x01"
                                         "Forwarded")),
            "\x01INTL 2:5020/77 2:5020/9\r\x01MSGID: 2:5020/9 1\r\x01TOPT 1\rHello\rthere\r");
  EXPECT_NE(m.text.find("\x01"
                        "Forwarded by Korvex 2604.NT 2:5020/1, "),
            std::string::npos);
  // No room: nothing written, the disk error for an existing directory.
  o.free_bytes = 10;
  // Ten bytes cannot hold the message, and box/ exists since the first move, which is the
  // condition for *disk_full. The address of all -1 means no forward.
  EXPECT_EQ(move_to_mailbox(o, h, "x", t.path("box/"), {-1, -1, -1, -1}, clock, &full), -1);
  EXPECT_TRUE(full);
  EXPECT_FALSE(file_exists(t.path("box/2.MSG")));
}

TEST(MailboxScan, WhatTheUserWroteIsExportedAndMarkedSent) {
  TempTree t("mbox");
  testing::LogCapture log;
  FakeClock clock;
  clock.set_seconds(2'000'000'000);
  OwnAddresses own;
  own.main.address = {2, 5020, 1, 0};
  std::vector<Mailbox> boxes =
      mailboxes_from({entry("2:5020/1.5", "=", t.path("p5"), "2:5020/1.5")}, own);
  boxes[0].indicator = 'P';
  const std::string box = t.path("p5/");
  // The user's reply out, one kept (no KillSent) and one killed; mail for the
  // mailbox's own key stays.
  MessageHeader out = header({2, 5020, 1, 5}, {2, 5020, 50, 0}, "Far Away");
  ASSERT_TRUE(
      write_stored_message(box + "1.MSG", out, "\x01INTL 2:5020/50 2:5020/1\rReply\r").ok());
  // The header already written to 1.MSG is used again, so the two files differ only in KillSent
  // and in their text.
  out.attributes |= kAttrKillSent;
  ASSERT_TRUE(write_stored_message(box + "2.MSG", out, "\x01INTL 2:5020/50 2:5020/1\rGone\r").ok());
  const MessageHeader in = header({2, 5020, 50, 0}, {2, 5020, 1, 5}, "Point Five");
  ASSERT_TRUE(
      write_stored_message(box + "3.MSG", in, "\x01INTL 2:5020/1 2:5020/50\r\x01TOPT 5\rIn\r")
          .ok());
  MailboxScanOptions o;
  o.export_dir = t.path("mail/");
  o.move.mail_out = o.export_dir;
  o.move.main = own.main;
  o.own = own;
  // The letter stands for 3.MSG, which counts as unread while the mailbox has no LASTREAD file.
  EXPECT_EQ(mailbox_scan(boxes, o, clock), " P");
  std::vector<DirEntry> exported;
  ASSERT_TRUE(list_dir(o.export_dir, "*.MSG", &exported).ok());
  ASSERT_EQ(exported.size(), 2u);
  StoredMessage m;
  ASSERT_TRUE(read_stored_message(box + "1.MSG", &m).ok());
  EXPECT_NE(m.header.attributes & kAttrSent, 0);
  EXPECT_FALSE(file_exists(box + "2.MSG"));
  ASSERT_TRUE(read_stored_message(box + "3.MSG", &m).ok());
  EXPECT_EQ(m.header.attributes & kAttrSent, 0);
  // The export folder started empty, so the reply, exported first, has number 1 there as well.
  ASSERT_TRUE(read_stored_message(o.export_dir + "1.MSG", &m).ok());
  EXPECT_NE(m.text.find("Reply\r\x01"
                        "Forwarded by"),
            std::string::npos);
  // A second scan finds nothing new.
  EXPECT_EQ(mailbox_scan(boxes, o, clock), " P");
  exported.clear();
  ASSERT_TRUE(list_dir(o.export_dir, "*.MSG", &exported).ok());
  // 1.MSG now carries Sent and 2.MSG is gone, so the count must stay at two.
  EXPECT_EQ(exported.size(), 2u);
  // LASTREAD says 3 was read: no indicator.
  t.write("p5/LASTREAD", std::string("\x03\x00", 2));
  // The explicit length 2 keeps the zero byte in the string. Read low byte first, the file gives
  // 3, the highest number in the mailbox.
  EXPECT_EQ(mailbox_scan(boxes, o, clock), "");
}

}  // namespace
}  // namespace korvex
