// crashmail as the independent checker of our packets: what the packer
// writes, crashmail tosses into *.MSG netmail with the same names, subject,
// body and kludges; what crashwrite packs, our reader takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "netmail/netmail_packer.h"
#include "netmail/packet.h"
#include "netmail/stored_message.h"
#include "outbound/own_outbound.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

// Runs a command line; its output goes to a file in the tree.
int run(const std::string& command) { return std::system(command.c_str()); }

// A crashmail set-up for 2:5020/99 that takes packets from 2:5020/1 with
// the packet password "PKTPW".
std::string crashmail_prefs(const TempTree& t) {
  // Each directory that the prefs below name is made up front; r ends in a slash, so the names are
  // appended to it directly.
  for (const char* d : {"cm/in", "cm/out", "cm/tmp", "cm/pk", "cm/netmail", "cm/bad"}) t.mkdir(d);
  const std::string r = t.path("cm/");
  // The AKA has to equal the destination of the packet under test, and the NODE line has to carry
  // the packet password that the packer wrote for that address.
  std::string prefs =
      "SYSOP \"Be Ta\"\nLOGFILE \"" + r + "cm.log\"\nLOGLEVEL 6\n" + "DUPEFILE \"" + r +
      "dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\n" + "INBOUND \"" + r + "in\"\nOUTBOUND \"" + r +
      "out\"\nTEMPDIR \"" + r + "tmp\"\nCREATEPKTDIR \"" + r + "tmp\"\nPACKETDIR \"" + r +
      "pk\"\n" + "STATSFILE \"" + r + "stats\"\nAKA 2:5020/99.0\nDOMAIN \"FidoNet\"\n" +
      "NODE 2:5020/1.0 \"\" \"PKTPW\"\n" + "NETMAIL \"NETMAIL\" 2:5020/99.0 MSG \"" + r +
      "netmail\"\nAREA \"BAD\" 2:5020/99.0 MSG \"" + r + "bad\"\n";
  t.write("cm/crashmail.prefs", prefs);
  return t.path("cm/crashmail.prefs");
}

// Takes one stored message through both programs: write_stored_message puts it into mail/, the
// packing pass turns it into a packet in packets/, and a copy in cm/in is tossed by crashmail into
// cm/netmail. The result is read back with our own reader and compared with the header and body
// put in.
TEST(Crashmail, TossesOurPacketIntoTheSameNetmail) {
  const std::string crashmail = "/usr/bin/crashmail";
  ASSERT_TRUE(file_exists(crashmail)) << "crashmail is a test dependency (Debian crashmail)";
  TempTree t("crashmail");
  testing::LogCapture log;
  for (const char* d : {"mail", "packets"}) t.mkdir(d);
  NetmailOptions o;
  o.mail_out = t.path("mail/");
  o.dirs.packets = t.path("packets/");
  o.dirs.main_zone = 2;
  o.own.main.address = {2, 5020, 1, 0};
  // packet_password takes the part after the first comma, so the packet header gets PKTPW, the
  // same word that the NODE line of the prefs expects.
  o.security.push_back({{2, 5020, 99, 0}, "SESSPW,PKTPW"});
  MessageHeader h;
  h.from = "Al Pha";
  h.to = "Be Ta";
  h.subject = "Packed for crashmail";
  h.date = "18 Dec 26  13:31:00";
  h.orig_zone = 2;
  h.orig_net = 5020;
  h.orig_node = 1;
  h.dest_zone = 2;
  h.dest_net = 5020;
  h.dest_node = 99;
  h.attributes = kAttrLocal | kAttrPrivate;
  // INTL names the destination first and the origin second. The packer takes both addresses from
  // this line, so they must agree with the header fields above.
  const std::string body =
      "\x01INTL 2:5020/99 2:5020/1\r\x01MSGID: 2:5020/1 6789abcd\rFirst line of the body.\r"
      "Second line.\r";
  ASSERT_TRUE(write_stored_message(message_path(o.mail_out, 1), h, body + '\0').ok());
  NetmailHooks hooks;
  FakeClock clock;
  NetmailPacker packer(o, hooks, clock);
  packer.netmail_packing_pass();
  // No request, attach or hold bit is set, so the packer picks the plain kExtPkt packet for the
  // target.
  const std::string packet = own_outbound_path(o.dirs, {2, 5020, 99, 0}, kExtPkt);
  ASSERT_TRUE(file_exists(packet));

  const std::string prefs = crashmail_prefs(t);
  ASSERT_TRUE(copy_file(packet, t.path("cm/in/0000abcd.pkt")).ok());
  ASSERT_EQ(run(crashmail + " SETTINGS " + prefs + " TOSS >" + t.path("cm/out.txt") + " 2>&1"), 0);
  std::vector<DirEntry> tossed;
  ASSERT_TRUE(list_dir(t.path("cm/netmail"), "*.msg", &tossed).ok());
  StoredMessage got;
  bool found = false;
  for (const DirEntry& e : tossed) {
    StoredMessage m;
    if (read_stored_message(t.path("cm/netmail/" + e.real_name), &m).ok() &&
        m.header.subject == h.subject) {
      got = m;
      found = true;
    }
  }
  ASSERT_TRUE(found) << t.read("cm/out.txt") << t.read("cm/cm.log");
  EXPECT_EQ(got.header.from, h.from);
  EXPECT_EQ(got.header.to, h.to);
  EXPECT_EQ(got.header.dest_node, 99);
  EXPECT_EQ(got.header.orig_node, 1);
  EXPECT_NE(got.text.find("First line of the body.\rSecond line.\r"), std::string::npos);
  EXPECT_NE(got.text.find("\x01INTL 2:5020/99 2:5020/1\r"), std::string::npos);
  EXPECT_NE(got.text.find("\x01MSGID: 2:5020/1 6789abcd\r"), std::string::npos);
  // The check stops at the @ because the time and version after it come from the clock and the
  // program.
  EXPECT_NE(got.text.find("\x01Via 2:5020/1 @"), std::string::npos);
  EXPECT_TRUE(t.files().size() > 0);
  std::vector<DirEntry> bad;
  (void)list_dir(t.path("cm/bad"), "*.msg", &bad);
  // An empty BAD area passes, and so does a file of zero bytes; a file with content means that
  // crashmail put mail there.
  for (const DirEntry& e : bad) EXPECT_EQ(e.size, 0) << "message in BAD: " << e.name;
}

TEST(Crashmail, OurReaderTakesWhatCrashwritePacks) {
  const std::string crashwrite = "/usr/bin/crashwrite";
  ASSERT_TRUE(file_exists(crashwrite)) << "crashwrite comes with Debian crashmail";
  TempTree t("crashwrite");
  t.mkdir("pk");
  t.write("text.txt", "Hello from crashwrite\r\nline two\r\n");
  // The origin has point 3, which the reader must give back in two ways: in the packet header's
  // address and as an FMPT kludge in the message text.
  ASSERT_EQ(run(crashwrite + " DIR " + t.path("pk") +
                " FROMNAME \"Al Pha\" FROMADDR 2:5020/1.3 TONAME \"Be Ta\" TOADDR 2:5020/99"
                " SUBJECT \"Written by crashwrite\" PASSWORD PKTPW TEXT " +
                t.path("text.txt") + " >/dev/null 2>&1"),
            0);
  std::vector<DirEntry> pkts;
  ASSERT_TRUE(list_dir(t.path("pk"), "*.pkt", &pkts).ok());
  ASSERT_EQ(pkts.size(), 1u);
  std::string bytes;
  ASSERT_TRUE(read_file(t.path("pk/" + pkts[0].real_name), &bytes).ok());
  PacketContents c;
  std::string why;
  ASSERT_EQ(read_packet({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &c, &why),
            PacketRead::kOk)
      << why;
  EXPECT_EQ(c.header.password, "PKTPW");
  EXPECT_EQ(c.header.orig, (Address{2, 5020, 1, 3}));
  EXPECT_EQ(c.header.dest, (Address{2, 5020, 99, 0}));
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].from, "Al Pha");
  EXPECT_EQ(c.messages[0].to, "Be Ta");
  EXPECT_EQ(c.messages[0].subject, "Written by crashwrite");
  EXPECT_NE(c.messages[0].text.find("Hello from crashwrite"), std::string::npos);
  // The literal is in two pieces because a hex escape takes every hex digit that follows: in one
  // piece the F of FMPT would become part of the character code.
  EXPECT_NE(c.messages[0].text.find("\x01"
                                    "FMPT 3"),
            std::string::npos);
}

}  // namespace
}  // namespace korvex
