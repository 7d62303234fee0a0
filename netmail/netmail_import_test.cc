// The netmail import over real files in a temporary tree: messages for us
// and in transit stored with their fields and kludges, packets that are not
// ours or are echomail moved to the inbound whole, bad packets set aside
// whole while the next packet is still imported.
#include "netmail/netmail_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netmail/packet.h"
#include "netmail/stored_message.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// The helper sets net and node but no zone, so the zones a test expects come from the packet
// header or from an INTL line in the text.
PackedMessage netmail(int16_t from_node, int16_t to_node, std::string text) {
  PackedMessage m;
  m.orig_node = from_node;
  m.dest_node = to_node;
  m.orig_net = 5020;
  m.dest_net = 5020;
  m.attributes = kAttrPrivate;
  m.date = "03 Jan 27  10:00:00";
  m.to = "Be Ta";
  m.from = "Al Pha";
  m.subject = "Hello";
  m.text = std::move(text);
  return m;
}

// The two NUL bytes at the end close the packet. Tests that cut bytes off the end lose these
// first, then the NUL and text of the last message.
std::string packet_bytes(int16_t from_node, int16_t to_node, const std::vector<PackedMessage>& ms,
                         const std::string& password = "") {
  PacketHeader h;
  h.orig = {2, 5020, from_node, 0};
  h.dest = {2, 5020, to_node, 0};
  h.year = 2027;
  h.password = password;
  const std::vector<uint8_t> head = encode_packet_header(h);
  std::string out(head.begin(), head.end());
  for (const PackedMessage& m : ms) out += encode_packed_message(m);
  return out + std::string(2, '\0');
}

// The hooks answer from plain fields, so a test can change an answer between two imports, and they
// record what the import asked for.
class RecordingHooks : public ImportHooks {
 public:
  bool robot_command(const RobotRequest& r) override {
    // The request is kept whether or not the command uses the message up, so both outcomes can be
    // checked through the same list.
    robot.push_back(r);
    return consume_robot;
  }
  void return_receipt(const std::string& path) override { receipts.push_back(path); }
  bool transit_files_allowed(const Address&, const Address&, const Address&) override {
    return allow_transit_files;
  }
  std::optional<uint64_t> disk_free(const std::string&) override { return free_bytes; }
  void disk_full() override { ++disk_errors; }
  void arcmail_received() override { ++arcmail; }
  void netmail_received() override { ++netmail_marks; }

  std::vector<RobotRequest> robot;
  std::vector<std::string> receipts;
  bool consume_robot = false;
  bool allow_transit_files = true;
  // The default is 2^40 bytes, far more than a test packet needs, so the disk check only matters
  // where a test lowers it.
  std::optional<uint64_t> free_bytes = uint64_t{1} << 40;
  int disk_errors = 0;
  int arcmail = 0;
  int netmail_marks = 0;
};

// We are 2:5020/99 with the further address 2:5020/98. The constructor makes work/ and in/ but not
// mail/, so most tests start without a folder for the stored messages.
class NetmailImport : public ::testing::Test {
 protected:
  NetmailImport() {
    t_.mkdir("work");
    t_.mkdir("in");
    o_.mail_in = t_.path("mail/");
    o_.inbound = t_.path("in/");
    o_.own.main.address = {2, 5020, 99, 0};
    o_.own.akas.push_back({{2, 5020, 98, 0}, ""});
  }
  int import(ImportCounts* counts = nullptr) {
    // The empty mask stands for "*.PKT".
    return import_packets(o_, session_, hooks_, clock_, t_.path("work/"), "", counts);
  }
  std::vector<std::string> stored() const {
    // The result of list_dir is dropped on purpose: when mail/ was never made the list stays
    // empty, which is what a test for "nothing stored" needs.
    std::vector<DirEntry> e;
    (void)list_dir(o_.mail_in, "*.MSG", &e);
    std::vector<std::string> names;
    for (const DirEntry& d : e) names.push_back(d.name);
    return names;
  }
  StoredMessage message(int n) const {
    StoredMessage m;
    // EXPECT is used because ASSERT can't stand in a function that returns a value. After a failed
    // read the caller goes on with a default message and fails on its fields too.
    EXPECT_TRUE(read_stored_message(message_path(o_.mail_in, n), &m).ok()) << n;
    return m;
  }

  TempTree t_{"import"};
  LogCapture log_{LogCapture::kNumberedMessages};
  ImportOptions o_;
  ImportSession session_;
  RecordingHooks hooks_;
  FakeClock clock_;
};

TEST_F(NetmailImport, NetmailForUsIsStoredWithEveryFieldAndKludgeAndThePacketGoes) {
  // The literal is split before FMPT because F is a hex digit: written in one piece, "\x01F" would
  // be the single character 0x1F.
  const std::string text =
      "\x01INTL 2:5020/99 2:5020/1\r\x01MSGID: 2:5020/1.3 1234abcd\r\x01"
      "FMPT 3\r\x01PID: crashwrite\rFirst line.\rSecond line.\r";
  PackedMessage m = netmail(1, 99, text);
  m.attributes = kAttrPrivate | kAttrCrash | kAttrSent | kAttrLocal;  // Sent, Local stay home
  m.cost = 5;
  t_.write("work/0000abcd.PKT", packet_bytes(1, 99, {m}));
  ImportCounts c;
  ASSERT_EQ(import(&c), kImportDone);
  EXPECT_EQ(c.packets, 1);
  EXPECT_FALSE(t_.exists("work/0000abcd.PKT"));
  // The first number in an empty folder is 2.
  ASSERT_EQ(stored(), std::vector<std::string>{"2.MSG"});
  const StoredMessage s = message(2);
  EXPECT_EQ(s.header.from, "Al Pha");
  EXPECT_EQ(s.header.to, "Be Ta");
  EXPECT_EQ(s.header.subject, "Hello");
  EXPECT_EQ(s.header.date, "03 Jan 27  10:00:00");
  EXPECT_EQ(s.header.cost, 5);
  EXPECT_EQ(s.header.attributes, kAttrPrivate | kAttrCrash);
  // The packed message has no point, so the 3 can only have come from the FMPT line.
  EXPECT_EQ(
      (Address{s.header.orig_zone, s.header.orig_net, s.header.orig_node, s.header.orig_point}),
      (Address{2, 5020, 1, 3}));
  EXPECT_EQ(
      (Address{s.header.dest_zone, s.header.dest_net, s.header.dest_node, s.header.dest_point}),
      (Address{2, 5020, 99, 0}));
  // Straight from the packet's sender: no "Recd from" note.
  EXPECT_EQ(s.text, text);
  EXPECT_EQ(hooks_.netmail_marks, 1);
}

TEST_F(NetmailImport, TransitMessageGetsInTransitAndTheNoteOfTheNodeItCameThrough) {
  // The message goes from node 7 to node 5 while the packet goes from node 1 to us, so the note
  // must name node 1 and not the writer. The text has no closing CR; the import has to add one, or
  // the note would run on from the last line.
  PackedMessage m = netmail(7, 5, "\x01INTL 2:5020/5 2:5020/7\rFor node 5.");
  m.attributes = kAttrPrivate | kAttrFileAttached;
  m.subject = "C:\\FILES\\A.ZIP /tmp/b.arj";
  t_.write("work/1.PKT", packet_bytes(1, 99, {m}));
  // With the attached files refused, the file bit must go from the attributes while the message
  // itself is still stored for its way on.
  hooks_.allow_transit_files = false;
  ASSERT_EQ(import(), kImportDone);
  const StoredMessage s = message(2);
  EXPECT_EQ(s.header.attributes, kAttrPrivate | kAttrInTransit);
  // Both kinds of slash end a path, so only the bare file names are left.
  EXPECT_EQ(s.header.subject, "A.ZIP b.arj");
  EXPECT_NE(s.text.find("For node 5.\r\x01Recd from 2:5020/1 @"), std::string::npos) << s.text;
}

TEST_F(NetmailImport, PacketToOurNetAndNodeInAnotherZoneIsOurs) {
  PacketHeader h;
  h.orig = {3, 5020, 1, 0};
  // Our own address with this node is 2:5020/98, so only the zone differs.
  h.dest = {3, 5020, 98, 0};
  const std::vector<uint8_t> head = encode_packet_header(h);
  t_.write("work/z.PKT", std::string(head.begin(), head.end()) +
                             encode_packed_message(netmail(1, 98, "Hi.")) + std::string(2, '\0'));
  ASSERT_EQ(import(), kImportDone);
  EXPECT_EQ(stored().size(), 1u);
}

struct MovedCase {
  const char* name;
  std::string bytes;
  bool to_inbound;  // else set aside in BAD
};

// Ten packets that must not be imported come before z.PKT, which must be. Cases d and j begin with
// a whole, good message, so they also show that nothing is stored before the entire packet has
// been looked at.
TEST_F(NetmailImport, BadForeignAndEchomailPacketsMoveWholeAndTheNextIsStillImported) {
  const std::string good = packet_bytes(1, 99, {netmail(1, 99, "Good one.")});
  std::string other_type = good;
  // Byte 18 of the header is the low byte of the packet type, which is 2 in the packets the import
  // takes.
  other_type[18] = 3;
  std::string garbage_messages = good.substr(0, kPktHeaderBytes) + std::string(300, '\x7f');
  const std::string two = packet_bytes(1, 99, {netmail(1, 99, "One."), netmail(1, 99, "Two.")});
  std::string no_nul = packet_bytes(1, 99, {netmail(1, 99, "cut")});
  no_nul.resize(no_nul.size() - 3);  // the text's NUL and the terminator gone
  PackedMessage no_fields = netmail(1, 99, "x");
  // The 30 bytes are the 14 of the fixed fields and the first 16 of the 20-byte date, so the
  // packet ends before any name.
  std::string missing_fields =
      good.substr(0, kPktHeaderBytes) + encode_packed_message(no_fields).substr(0, 30);
  // In d the 20 missing bytes are the 2 that end the packet, "Two." with its NUL (5), the subject
  // (6) and the sender's name (7), so the second message stops after its receiver. In j the AREA
  // line is the second line of the second message, behind a kludge, and must still be found there.
  const MovedCase cases[] = {
      {"a.PKT", "", false},
      {"b.PKT", good.substr(0, 40), false},
      {"c.PKT", garbage_messages, false},
      {"d.PKT", two.substr(0, two.size() - 20), false},
      {"e.PKT", no_nul, false},
      {"f.PKT", missing_fields, false},
      {"g.PKT", packet_bytes(1, 99, {netmail(1, 99, "pw")}, "WRONG"), false},
      {"h.PKT", packet_bytes(1, 4, {netmail(1, 4, "For node 4.")}), true},
      {"i.PKT", other_type, true},
      {"j.PKT",
       packet_bytes(1, 99,
                    {netmail(1, 99, "Netmail first."),
                     netmail(1, 99, "\x01PATH: 5020/1\rAREA:R50.SYSOP\rEcho.")},
                    "RIGHT"),
       true},
  };
  // The packet password is the second field, RIGHT; the first one plays no part here. Packets h
  // and i carry no password and still belong in the inbound.
  o_.security.push_back({{2, 5020, 1, 0}, "SESS,RIGHT"});
  for (const MovedCase& c : cases) t_.write(std::string("work/") + c.name, c.bytes);
  // The password is in small letters here, so this import also shows that letter case doesn't
  // count.
  t_.write("work/z.PKT", packet_bytes(1, 99, {netmail(1, 99, "Good one.")}, "right"));
  ImportCounts counts;
  ASSERT_EQ(import(&counts), kImportDone);
  for (const MovedCase& c : cases) {
    EXPECT_FALSE(t_.exists(std::string("work/") + c.name)) << c.name;
    if (c.to_inbound) continue;
    EXPECT_EQ(t_.read(std::string("work/BAD/") + c.name), c.bytes) << c.name;
    EXPECT_TRUE(LogCapture::has({"Packet ", c.name, "set aside"})) << c.name << LogCapture::all();
  }
  // The foreign ones lie in the inbound byte for byte under new names.
  std::vector<DirEntry> in;
  ASSERT_TRUE(list_dir(o_.inbound, "*.PKT", &in).ok());
  std::vector<std::string> moved;
  // The names in the inbound are chosen by the import, so the files are matched by content. The
  // three foreign packets differ in their bytes, so one can't stand in for another.
  for (const DirEntry& e : in) moved.push_back(t_.read("in/" + e.real_name));
  for (const MovedCase& c : cases) {
    if (c.to_inbound) {
      EXPECT_NE(std::find(moved.begin(), moved.end(), c.bytes), moved.end()) << c.name;
    }
  }
  // The 3 are h, i and j; the 7 are a to g.
  EXPECT_EQ(counts.to_inbound, 3);
  EXPECT_EQ(counts.set_aside, 7);
  EXPECT_EQ(hooks_.arcmail, 3);
  // Only the last packet was imported: nothing of the others, nothing half.
  ASSERT_EQ(stored(), std::vector<std::string>{"2.MSG"});
  EXPECT_EQ(message(2).text, "Good one.");
  EXPECT_TRUE(LogCapture::has({"#255"})) << LogCapture::all();
}

TEST_F(NetmailImport, AreaInOtherLetterCaseIsNotEchomail) {
  // Only "AREA:" in capitals marks echomail, so this text is an ordinary first line and the
  // message stays netmail.
  t_.write("work/1.PKT", packet_bytes(1, 99, {netmail(1, 99, "area:NOT.ECHO\rText.")}));
  ASSERT_EQ(import(), kImportDone);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(NetmailImport, OverlongNamesAreCutToTheirFields) {
  PackedMessage m = netmail(1, 99, "Body.");
  m.subject = std::string(300, 'S');
  m.from = std::string(100, 'F') + "   ";
  std::string bytes = packet_bytes(1, 99, {});
  // encode_packed_message keeps to the fields: write the long ones by hand.
  std::string packed = encode_packed_message(m);
  // The names start after 14 bytes of fixed fields and 20 of date: 19 characters and a NUL.
  const size_t names = 14 + 20;
  // The NULs are added as single characters; added as a string literal, "\0" would count as empty
  // and the fields would run together.
  packed = packed.substr(0, names) + m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
  bytes = bytes.substr(0, kPktHeaderBytes) + packed + std::string(2, '\0');
  t_.write("work/1.PKT", bytes);
  ASSERT_EQ(import(), kImportDone);
  const StoredMessage s = message(2);
  // The subject keeps 71 characters and the sender's name 35. The text must still be read from its
  // right place, after the full 300 and 103 characters that were sent.
  EXPECT_EQ(s.header.subject, std::string(71, 'S'));
  EXPECT_EQ(s.header.from, std::string(35, 'F'));
  EXPECT_EQ(s.text, "Body.");
}

TEST_F(NetmailImport, NoRoomForAMessageLeavesThePacketAndNothingOfItImported) {
  t_.write("work/1.PKT", packet_bytes(1, 99, {netmail(1, 99, "A."), netmail(1, 99, "B.")}));
  // Every number up to the last one taken: the second message finds none.
  t_.write("mail/32766.MSG", std::string(190, '\0'));
  ASSERT_EQ(import(), kImportStopped);
  EXPECT_TRUE(t_.exists("work/1.PKT"));
  EXPECT_EQ(stored(), std::vector<std::string>{"32766.MSG"});
  EXPECT_TRUE(LogCapture::contains("#258")) << LogCapture::all();
}

TEST_F(NetmailImport, TooLittleDiskSpaceLeavesThePacketAndSetsTheDiskError) {
  t_.write("work/1.PKT", packet_bytes(1, 99, {netmail(1, 99, "A.")}));
  hooks_.free_bytes = 10;
  // A full disk doesn't count as a failed run: the result is still kImportDone, and the packet
  // waits for a later one.
  ASSERT_EQ(import(), kImportDone);
  EXPECT_TRUE(t_.exists("work/1.PKT"));
  EXPECT_EQ(hooks_.disk_errors, 1);
  EXPECT_TRUE(stored().empty());
}

TEST_F(NetmailImport, RobotPasswordIsNeitherLoggedNorStored) {
  PackedMessage m = netmail(1, 99, "\x01INTL 2:5020/99 2:5020/1\rText.");
  // The part before the bar is the robot's name and the part after it the password, which may hold
  // a space.
  m.to = "Korvex|Sec ret";
  m.subject = "POLL 2:5020/7";
  t_.write("work/1.PKT", packet_bytes(1, 99, {m}));
  ASSERT_EQ(import(), kImportDone);
  ASSERT_EQ(hooks_.robot.size(), 1u);
  EXPECT_EQ(hooks_.robot[0].password, "Sec ret");
  EXPECT_EQ(hooks_.robot[0].requester, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(message(2).header.to, "Korvex");
  EXPECT_FALSE(LogCapture::contains("Sec ret"));
  // A command that uses its message up leaves nothing in mail_in.
  hooks_.consume_robot = true;
  t_.write("work/2.PKT", packet_bytes(1, 99, {m}));
  ASSERT_EQ(import(), kImportDone);
  // The one message left is the one from the first import.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(NetmailImport, PasswordLinesBeforeTheTextAreCutOutAndSetAttributes) {
  o_.k_password = "Secret";
  // The 600 characters put the second password line in a later block of text than the visible
  // words before it.
  const std::string later = std::string(600, 'x') + "\rSET!secret!Attrib KILL\r";
  t_.write("work/1.PKT",
           packet_bytes(1, 99, {netmail(1, 99, "SET!SECRET!Attrib HOLD DIR\rText.\r" + later)}));
  // The setting is in mixed case and the line in capitals, and they must still match.
  ASSERT_EQ(import(), kImportDone);
  const StoredMessage s = message(2);
  // HOLD becomes an attribute, while DIR has none and is written as a FLAGS kludge. The exact
  // comparison also shows that KILL from the later line had no effect.
  EXPECT_EQ(s.header.attributes, kAttrPrivate | kAttrHold | kAttrLocal);
  EXPECT_EQ(s.text.find("SET!SECRET"), std::string::npos);
  // The 16 characters are the kludge with its CR (11) and "Text." (5). The literal is split
  // because F would be read as part of the hex escape.
  EXPECT_EQ(s.text.substr(0, 16),
            "\x01"
            "FLAGS DIR\rText.");
  // After visible text in an earlier block, the line stays.
  EXPECT_NE(s.text.find("SET!secret!Attrib KILL"), std::string::npos);
  EXPECT_FALSE(LogCapture::contains("Secret"));
}

TEST_F(NetmailImport, EmptyMessagesGoWithKillEmptyExceptToTheFixRobots) {
  o_.kill_empty = true;
  PackedMessage to_fix = netmail(1, 99, "\x01MSGID: 2:5020/1 1\r");
  to_fix.to = "AreaFix";
  // Neither message says anything, as a kludge and blanks don't count as text. The second gets
  // number 2, so the dropped one used up no number.
  t_.write("work/1.PKT",
           packet_bytes(1, 99, {netmail(1, 99, "\x01MSGID: 2:5020/1 2\r  \r"), to_fix}));
  ASSERT_EQ(import(), kImportDone);
  ASSERT_EQ(stored(), std::vector<std::string>{"2.MSG"});
  EXPECT_EQ(message(2).header.to, "AreaFix");
}

TEST_F(NetmailImport, ReturnReceiptIsAskedForMessagesForUsOnly) {
  o_.audit_rrq = true;
  PackedMessage rrq = netmail(1, 99, "Please confirm.");
  rrq.attributes |= kAttrReturnReceiptRequest;
  PackedMessage transit = netmail(1, 5, "\x01INTL 2:5020/5 2:5020/1\rNot ours.");
  transit.attributes |= kAttrReturnReceiptRequest;
  // Both messages carry the request bit, so only their destination can make the difference.
  t_.write("work/1.PKT", packet_bytes(1, 99, {rrq, transit}));
  ASSERT_EQ(import(), kImportDone);
  ASSERT_EQ(hooks_.receipts.size(), 1u);
  EXPECT_EQ(hooks_.receipts[0], message_path(o_.mail_in, 2));
  EXPECT_NE(message(2).header.attributes & kAttrReturnReceiptRequest, 0);
}

}  // namespace
}  // namespace korvex
