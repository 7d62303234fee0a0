/*
 * Exercises the netmail code layer by layer: the byte formats of stored messages and packets, the
 * kludge and routing rules, the packer, and at the end the robot's messages and packets. The
 * format tests mostly encode, spoil and decode in memory, while the rest work on files inside a
 * TempTree. The packer tests share one fixture with its folders, options, hooks and clock; a test
 * puts a message in the mail folder, runs a pass or packs one number, then reads back the packet,
 * index or flow files and looks at what the hooks recorded. Log texts are checked through
 * LogCapture, which has to exist before the code under test runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "netmail/message_kludges.h"
#include "netmail/netmail_packer.h"
#include "netmail/packet.h"
#include "netmail/robot_message.h"
#include "netmail/routing.h"
#include "netmail/stored_message.h"
#include "outbound/own_outbound.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// The span only points into the string, so the string has to outlive it; the callers here pass
// named strings for that reason.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Names, subject and date are fixed, so tests can expect their literal values in packets; the date
// has the 19 characters of the stored form. Fields not set here keep the defaults of
// MessageHeader.
MessageHeader header_to(const Address& dest, const Address& orig, uint16_t attributes) {
  MessageHeader h;
  h.from = "Al Pha";
  h.to = "Be Ta";
  h.subject = "Subj one";
  h.date = "18 Dec 26  13:31:00";
  h.dest_zone = dest.zone;
  h.dest_net = dest.net;
  h.dest_node = dest.node;
  h.dest_point = dest.point;
  h.orig_zone = orig.zone;
  h.orig_net = orig.net;
  h.orig_node = orig.node;
  h.orig_point = orig.point;
  h.attributes = attributes;
  return h;
}

// ---------------------------------------------------------------- formats

TEST(StoredMessage, HeaderRoundTripKeepsEveryField) {
  MessageHeader h = header_to({2, 5020, 99, 5}, {2, 5020, 1, 0}, 0x0191);
  h.times_read = 3;
  // A negative cost shows that the sign survives the trip through the file's 16-bit field.
  h.cost = -7;
  h.reply_to = 11;
  h.next_reply = 12;
  const std::vector<uint8_t> b = encode_message_header(h);
  ASSERT_EQ(b.size(), kMessageHeaderSize);
  MessageHeader back;
  ASSERT_TRUE(decode_message_header(b, &back));
  EXPECT_EQ(back.from, h.from);
  EXPECT_EQ(back.subject, h.subject);
  EXPECT_EQ(back.date, h.date);
  EXPECT_EQ(back.dest_point, 5);
  EXPECT_EQ(back.cost, -7);
  EXPECT_EQ(back.attributes, 0x0191);
  EXPECT_EQ(back.next_reply, 12);
  // Fixed offsets are checked as well, because an encoder and a decoder that agree on a wrong
  // layout would still pass the round trip.
  EXPECT_EQ(b[166], 99);  // destination node at offset 166
  // The low byte of 0x0191 comes first, so 0x91 at offset 186 also pins the byte order.
  EXPECT_EQ(b[186], 0x91);
}

TEST(StoredMessage, BadFilesAreRefusedOrReadSafely) {
  TempTree t("msg");
  LogCapture log;
  // Shorter than a header: refused.
  t.write("1.MSG", std::string(100, 'x'));
  StoredMessage m;
  EXPECT_FALSE(read_stored_message(t.path("1.MSG"), &m).ok());
  // Text without a terminating NUL: read to the end of the file.
  std::vector<uint8_t> h = encode_message_header(header_to({2, 1, 2, 0}, {2, 1, 1, 0}, 0));
  std::string data(h.begin(), h.end());
  t.write("2.MSG", data + "no nul here");
  ASSERT_TRUE(read_stored_message(t.path("2.MSG"), &m).ok());
  EXPECT_EQ(m.text, "no nul here");
  // Name fields filled to their last byte with no NUL: cut at the field.
  std::string full(kMessageHeaderSize, 'A');
  // 65536 is one more than 16 bits can count, so a text length held in 16 bits would come out as 0
  // here.
  t.write("3.MSG", full + std::string(65536, 'B'));
  ASSERT_TRUE(read_stored_message(t.path("3.MSG"), &m).ok());
  // The header is all 'A' with no NUL anywhere, so only the field widths, 36 for a name and 72 for
  // the subject, can end these strings.
  EXPECT_EQ(m.header.from.size(), 36u);
  EXPECT_EQ(m.header.subject.size(), 72u);
  EXPECT_EQ(m.text.size(), 65536u);
}

TEST(Packet, HeaderFollowsType2Plus) {
  PacketHeader h;
  // The sender is a point on purpose: a point's packet carries -1 in the net field and the real
  // net in the auxiliary field, which a plain node would not exercise.
  h.orig = {2, 5020, 1, 7};
  h.dest = {2, 5020, 99, 0};
  h.year = 2026;
  h.month = 11;
  h.baud = 33600;
  h.password = "SECRET12";
  h.revision_major = 26;
  h.revision_minor = 4;
  const std::vector<uint8_t> b = encode_packet_header(h);
  ASSERT_EQ(b.size(), 58u);
  EXPECT_EQ(get_le16(b.data() + 18), 2);
  EXPECT_EQ(static_cast<int16_t>(get_le16(b.data() + 20)), -1);  // a point's net
  EXPECT_EQ(get_le16(b.data() + 38), 5020);                      // auxiliary net
  EXPECT_EQ(b[24], 0xD7);
  // Eight characters fill the password field from offset 26 to 33 and leave no room for a NUL, so
  // the reader has to stop at the field's width.
  EXPECT_EQ(std::string(b.begin() + 26, b.begin() + 34), "SECRET12");
  // The word at 40 is the one at 44 with its bytes swapped, 0x0100 against 0x0001; type 2+ readers
  // compare the two before they rely on the extended fields.
  EXPECT_EQ(get_le16(b.data() + 40), 0x0100);
  EXPECT_EQ(get_le16(b.data() + 44), 1);
  EXPECT_EQ(get_le16(b.data() + 50), 7);
  PacketHeader back;
  ASSERT_TRUE(decode_packet_header(b, &back));
  // The net comes back as 5020 although offset 20 holds -1, so the decoder has to fetch it from
  // the auxiliary field for a point.
  EXPECT_EQ(back.orig, h.orig);
  EXPECT_EQ(back.dest, h.dest);
  EXPECT_EQ(back.password, "SECRET12");
}

TEST(Packet, MessagesRoundTripAndFaultsAreNamed) {
  std::vector<uint8_t> hb = encode_packet_header(PacketHeader{});
  const std::string header(hb.begin(), hb.end());
  PackedMessage m;
  m.orig_node = 1;
  m.dest_node = 99;
  m.orig_net = m.dest_net = 5020;
  m.attributes = 0x0001;
  m.date = "18 Dec 26  13:31:00";
  m.to = "Be Ta";
  m.from = "Al Pha";
  m.subject = "Hi";
  m.text = "line\r";
  const std::string one = encode_packed_message(m);
  // A packet ends with a zero word where the type of a next message would stand, hence the two
  // NULs after the last message.
  const std::string good = header + one + one + std::string(2, '\0');
  PacketContents c;
  std::string why;
  ASSERT_EQ(read_packet(bytes_of(good), &c, &why), PacketRead::kOk) << why;
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[1].text, "line\r");
  EXPECT_EQ(c.messages[1].date, "18 Dec 26  13:31:00");

  struct Case {
    const char* name;
    std::string bytes;
    PacketRead result;
    // How many messages are still handed over: those read completely before the fault.
    size_t complete;
  };
  // Each case spoils the good packet in one place. Dropping the last byte of a message removes the
  // NUL of its text, and a 7 where the message type belongs stops the reading before the first
  // message.
  const Case cases[] = {
      {"short header", header.substr(0, 40), PacketRead::kShortHeader, 0},
      {"no terminator", header + one, PacketRead::kNoTerminator, 1},
      {"cut in the second message", header + one + one.substr(0, 30), PacketRead::kTruncatedMessage,
       1},
      {"text without NUL", header + one.substr(0, one.size() - 1), PacketRead::kTruncatedMessage,
       0},
      {"bad message type", header + std::string("\x07\x00", 2) + one, PacketRead::kBadMessageType,
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The same contents object serves every case and still holds two messages from the good packet
    // at first, so the counts hold only if read_packet starts it afresh.
    EXPECT_EQ(read_packet(bytes_of(k.bytes), &c, &why), k.result);
    EXPECT_EQ(c.messages.size(), k.complete);
    EXPECT_FALSE(why.empty());
  }
}

TEST(Packet, BadReceivedPacketsAreSetAsideNeverDeleted) {
  TempTree t("badpkt");
  LogCapture log;
  PacketHeader ph;
  ph.password = "Secret";
  std::vector<uint8_t> hb = encode_packet_header(ph);
  const std::string header(hb.begin(), hb.end());
  PackedMessage m;
  m.text = "body\r";
  const std::string one = encode_packed_message(m);
  struct Case {
    const char* name;
    std::string bytes;
    const char* password;
    PacketRead result;
    const char* log;
  };
  // The packet's own password is "Secret"; the first case shows that letter case does not matter.
  // Offset 58 in the log is where the first message begins, right after the 58-byte header.
  const Case cases[] = {
      {"good, password in another case", header + one + std::string(2, '\0'), "SECRET",
       PacketRead::kOk, ""},
      {"wrong password", header + one + std::string(2, '\0'), "other", PacketRead::kWrongPassword,
       "wrong packet password, set aside as 0001.BAD"},
      {"truncated message", header + one.substr(0, 20), "", PacketRead::kTruncatedMessage,
       "message cut short at offset 58, set aside as 0002.BAD"},
      {"text without NUL", header + one.substr(0, one.size() - 1), "",
       PacketRead::kTruncatedMessage, "set aside as 0003.BAD"},
  };
  // The counter names the files 0000.pkt, 0001.pkt and so on, and the expected log texts contain
  // these numbers, so a case added in the middle shifts the names that later cases expect.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char name[16];
    std::snprintf(name, sizeof name, "%04d.pkt", n++);
    t.write(name, c.bytes);
    PacketContents got;
    EXPECT_EQ(check_packet_file(t.path(name), c.password, &got), c.result);
    // A good packet stays where it is with its messages read; only the faulty ones are renamed.
    if (c.result == PacketRead::kOk) {
      EXPECT_TRUE(t.exists(name));
      EXPECT_EQ(got.messages.size(), 1u);
      continue;
    }
    EXPECT_FALSE(t.exists(name));
    std::string aside = name;
    // The name keeps its number and only the four characters of ".pkt" change, 0001.pkt becoming
    // 0001.BAD.
    aside.replace(aside.size() - 4, 4, ".BAD");
    EXPECT_EQ(t.read(aside), c.bytes);  // every byte kept
    EXPECT_TRUE(log.contains(c.log)) << LogCapture::all();
  }
}

TEST(Kludges, ReadsIntlPointsMsgidAndFlags) {
  struct Case {
    const char* text;
    bool intl;
    Address dest;
    int16_t topt, fmpt, msgid_zone;
    uint16_t flags;
  };
  // Where a kludge name begins with F the literal is split after \x01, since F is a hex digit and
  // would be taken into the escape. By these cases several FLAGS lines add up, TFS drops KFS, a
  // malformed INTL line counts as none, and an MSGID that starts with a domain gives zone 0.
  const Case cases[] = {
      {"\x01INTL 1:2/3 4:5/6\r\x01TOPT 7\r\x01"
       "FMPT 8\rtext\r",
       true,
       {1, 2, 3, 0},
       7,
       8,
       0,
       0},
      {"\x01MSGID: 3:33/44 1234abcd\r", false, {}, 0, 0, 3, 0},
      {"\x01MSGID: some@domain 1234abcd\r", false, {}, 0, 0, 0, 0},
      {"\x01"
       "FLAGS KFS DIR\r\x01"
       "FLAGS IMM HUB\r",
       false,
       {},
       0,
       0,
       0,
       kFlagKfs | kFlagDir | kFlagImm | kFlagHub},
      {"\x01"
       "FLAGS KFS TFS\r",
       false,
       {},
       0,
       0,
       0,
       kFlagTfs},
      {"\x01INTL 1:2/x 4:5/6\r", false, {}, 0, 0, 0, 0},
      {"INTL 1:2/3 4:5/6\r", false, {}, 0, 0, 0, 0},  // not a kludge line
  };
  for (const Case& c : cases) {
    // The trace text starts after the first byte, which is the unprintable \x01 in all cases but
    // the last.
    SCOPED_TRACE(c.text + 1);
    MessageKludges k = parse_kludges(c.text);
    EXPECT_EQ(k.intl, c.intl);
    // The destination is compared only where an INTL line was accepted; without one the test makes
    // no demand on it.
    if (c.intl) {
      EXPECT_EQ(k.intl_dest, c.dest);
    }
    EXPECT_EQ(k.dest_point, c.topt);
    EXPECT_EQ(k.orig_point, c.fmpt);
    EXPECT_EQ(k.msgid_zone, c.msgid_zone);
    EXPECT_EQ(k.flags, c.flags);
  }
  // Time 0 prints as 000000 although the offset is three hours: the time is printed as given, and
  // the offset only shows in the UTC+3 suffix.
  EXPECT_EQ(via_line("2:5020/1@fidonet", 0, 3 * 3600, 2604),
            "\x01Via 2:5020/1@fidonet @19700101.000000.UTC+3 Korvex 2604.NT\r");
}

// ---------------------------------------------------------------- routing

class TableRouteHooks : public RouteHooks {
 public:
  // An exact address answers 2 and the wildcard 1, so a caller can tell a precise match from a
  // general one; 0 is no match. The condition is compared as text, so it has to be written the way
  // format_address writes it.
  int match(std::string_view condition, const Address& a) override {
    if (condition == "*") return 1;
    return condition == format_address(a) ? 2 : 0;
  }
  // Every node has hub 100 here, so a hub statement shows up as node 100 in the expected address.
  int16_t hub_of(const Address&) override { return 100; }
  // Each case sets this before routing: 0 for no direct event, 1 for a general match, 2 for an
  // exact one that keeps the point.
  int direct = 0;
  int direct_event(const Address&) override { return direct; }
};

TEST(Routing, StatementsPointsAndDirectEvents) {
  OwnAddresses own;
  own.main.address = {2, 5020, 1, 0};
  // As the cases show, the first flag makes a statement count for mail and the second for files,
  // so this one is passed over when files are routed.
  RouteStatement host_all{true, false, false, "*", RouteTarget::kHost, {}, {}};
  RouteStatement via_addr{true,
                          true,
                          false,
                          "2:5020/77",
                          RouteTarget::kAddress,
                          {kRouteKeep, kRouteKeep, 55, kRouteKeep},
                          {}};
  RouteStatement hub_files{false, true, false, "*", RouteTarget::kHub, {}, {}};
  struct Case {
    const char* name;
    std::vector<RouteStatement> list;
    bool files;
    int direct;
    Address dest, want;
    int result;
  };
  // With the mail list used for files, host_all is skipped and hub_files turns 2:5020/99 into
  // 2:5020/100. In the exact address case only the node is replaced, 77 by 55, and kRouteKeep
  // leaves the other fields alone. A direct event wins over host_all, which would have given node
  // 0.
  const Case cases[] = {
      {"no statements: a node stays", {}, false, 0, {2, 5020, 99, 0}, {2, 5020, 99, 0}, kRouteNone},
      {"no statements: a point goes to its boss",
       {},
       false,
       0,
       {2, 5020, 99, 3},
       {2, 5020, 99, 0},
       kRouteNone},
      {"our own point stays", {}, false, 0, {2, 5020, 1, 3}, {2, 5020, 1, 3}, kRouteApplied},
      {"host statement", {host_all}, false, 0, {2, 5020, 99, 0}, {2, 5020, 0, 0}, kRouteApplied},
      {"exact address, % keeps fields",
       {via_addr},
       false,
       0,
       {2, 5020, 77, 0},
       {2, 5020, 55, 0},
       kRouteApplied},
      {"mail list not used for files",
       {host_all, hub_files},
       true,
       0,
       {2, 5020, 99, 0},
       {2, 5020, 100, 0},
       kRouteApplied},
      {"direct event keeps the node",
       {host_all},
       false,
       1,
       {2, 5020, 99, 4},
       {2, 5020, 99, 0},
       kRouteDirect},
      {"exact direct keeps the point",
       {host_all},
       false,
       2,
       {2, 5020, 99, 4},
       {2, 5020, 99, 4},
       kRouteDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouteHooks hooks;
    hooks.direct = c.direct;
    // route_destination rewrites the address it is given, so it works on a copy.
    Address d = c.dest;
    // The result does not tell whether the address changed: a foreign point loses its point number
    // under kRouteNone, while our own point stays as it is under kRouteApplied. Hence both are
    // checked.
    EXPECT_EQ(route_destination(&d, {2, 5020, 1, 0}, c.files, c.list, own, hooks), c.result);
    EXPECT_EQ(d, c.want);
  }
}

// ---------------------------------------------------------------- packing

class RecordingHooks : public NetmailHooks {
 public:
  // Nothing clears these lists, so their sizes count the calls of all passes in a test.
  std::vector<OwnPacked> own_packed;
  std::vector<Address> bso_packed;
  int rebuilds = 0;
  bool busy = false;
  void packed_own(const OwnPacked& w) override { own_packed.push_back(w); }
  void packed_bso(const Address& a) override { bso_packed.push_back(a); }
  void rebuild_own_outbound() override { ++rebuilds; }
  // The flag holds for every node alike, whatever address is asked about.
  bool is_busy(const Address&) override { return busy; }
};

class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four folders match the paths set below; a test that needs another folder writes into it
    // through the tree.
    for (const char* d : {"mail", "packets", "out", "in"}) t.mkdir(d);
    o.mail_out = t.path("mail/");
    o.inbound = t.path("in/");
    o.dirs.packets = t.path("packets/");
    o.dirs.bink_outbound = t.path("out/");
    // The destinations used here are all in zone 2, the main zone, so their BSO files are expected
    // directly in out/, as in out/139C0062.CUT.
    o.dirs.main_zone = 2;
    o.own.main.address = {2, 5020, 1, 0};
    o.own.main.domain = "fidonet";
  }
  // Writing a number again replaces the message, which is how a test changes one. A failed ASSERT
  // here leaves only this function, not the test that called it.
  void put(int n, const MessageHeader& h, const std::string& text, bool nul = true) {
    ASSERT_TRUE(write_stored_message(message_path(o.mail_out, n), h,
                                     nul ? text + std::string(1, '\0') : text)
                    .ok());
  }
  // ASSERT macros return without a value and cannot be used in a function that returns one, so a
  // failed read is noted and the contents are returned as they are; callers assert the message
  // count before they index.
  PacketContents packet(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(read_file(path, &bytes).ok()) << path;
    PacketContents c;
    std::string why;
    EXPECT_EQ(read_packet(bytes_of(bytes), &c, &why), PacketRead::kOk) << why;
    return c;
  }
  std::string own_path(const Address& a, std::string_view ext) {
    return own_outbound_path(o.dirs, a, ext);
  }

  TempTree t{"netmail"};
  LogCapture log;
  // A packer copies the options when it is built, so a change made here reaches only packers
  // created afterwards. Tests that switch to BSO halfway build a new one.
  NetmailOptions o;
  // A packer keeps references to the hooks and the clock, so unlike the options a change here,
  // such as setting busy, takes effect in a packer that already exists.
  RecordingHooks hooks;
  FakeClock clock;
};

const Address kDest{2, 5020, 99, 0};
const Address kUs{2, 5020, 1, 0};

TEST_F(PackerTest, OwnOutboundPacketCarriesTheMessageAndTheMdxRecord) {
  put(5, header_to(kDest, kUs, kAttrLocal | kAttrPrivate), "\x01MSGID: 2:5020/1 1\rHello\r");
  NetmailPacker p(o, hooks, clock);
  p.netmail_packing_pass();
  const PacketContents c = packet(own_path(kDest, kExtPkt));
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.header.orig, kUs);
  EXPECT_EQ(c.header.dest, kDest);
  EXPECT_EQ(c.messages[0].subject, "Subj one");
  EXPECT_EQ(c.messages[0].attributes, kAttrPrivate);  // Local stays home
  // The Via line follows the text directly; its time is left out of the comparison.
  EXPECT_NE(c.messages[0].text.find("Hello\r\x01Via 2:5020/1@fidonet @"), std::string::npos);
  std::vector<MdxRecord> mdx;
  ASSERT_EQ(read_mdx(own_path(kDest, kExtMdx), &mdx), IndexRead::kOk);
  ASSERT_EQ(mdx.size(), 1u);
  // The record ties the packet to message number 5, the number in the mail folder, so that the
  // message can be found again once the packet has gone.
  EXPECT_EQ(mdx[0], (MdxRecord{kMdxPacket, 5}));
  ASSERT_EQ(hooks.own_packed.size(), 1u);
  // 5 with the top bit set is 0x8005, which says that the message waits in the own outbound.
  EXPECT_EQ(p.map()[0].number, 5 | kMapPacked);
  // The message stays unmarked until its packet is sent; a second pass
  // leaves it alone.
  StoredMessage m;
  ASSERT_TRUE(read_stored_message(message_path(o.mail_out, 5), &m).ok());
  EXPECT_EQ(m.header.attributes & kAttrSent, 0);
  p.netmail_packing_pass();
  // Packing again would append to the same packet, so a count of one proves that the second pass
  // skipped the message.
  EXPECT_EQ(packet(own_path(kDest, kExtPkt)).messages.size(), 1u);
  // Sent with KillSent: the message goes.
  EXPECT_EQ(p.mark_message_sent(5), 0);
  EXPECT_TRUE(file_exists(message_path(o.mail_out, 5)));
  // The header was read before message 5 was marked, so the copy has no Sent bit and differs only
  // by KillSent, which turns marking into deleting.
  m.header.attributes |= kAttrKillSent;
  put(6, m.header, "x");
  // Message 6 came after the last pass and has no map record; marking works from the number and
  // the file alone.
  EXPECT_EQ(p.mark_message_sent(6), 0);
  EXPECT_FALSE(file_exists(message_path(o.mail_out, 6)));
}

TEST_F(PackerTest, FlavourAndStorageFollowTheAttributes) {
  // Only node 98 meets the condition, so one set of options covers both storages: node 99 goes to
  // the own outbound and node 98 to BSO.
  o.binkstyle_pack_for = "2:5020/98";
  struct Case {
    const char* name;
    Address dest;
    uint16_t attributes;
    const char* text;
    std::string packet;  // own outbound extension, or the BSO file relative to the tree
  };
  // BSO file names are net and node in hex, four digits each: 5020 is 139C and 98 is 0062. The
  // extension carries the flavour. Crash and Hold come from the attributes, but immediate comes
  // from the FLAGS line in the text.
  const Case cases[] = {
      {"normal", kDest, kAttrLocal, "x\r", ".PKT"},
      {"hold", kDest, kAttrLocal | kAttrHold, "x\r", ".PKH"},
      {"crash and hold go direct normal", kDest, kAttrLocal | kAttrHold | kAttrCrash, "x\r",
       ".PKT"},
      {"BSO crash", {2, 5020, 98, 0}, kAttrLocal | kAttrCrash, "x\r", "out/139C0062.CUT"},
      {"BSO hold", {2, 5020, 98, 0}, kAttrLocal | kAttrHold, "x\r", "out/139C0062.HUT"},
      {"BSO immediate",
       {2, 5020, 98, 0},
       kAttrLocal,
       "\x01"
       "FLAGS IMM\rx\r",
       "out/139C0062.IUT"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a destination, so without emptying both outbounds a packet left by an
    // earlier case could satisfy the check or raise the message count.
    for (const char* d : {"packets", "out"}) {
      for (const std::string& f : t.files()) {
        if (f.rfind(d, 0) == 0) (void)remove_file(t.path(f));
      }
    }
    put(n, header_to(c.dest, kUs, c.attributes), c.text);
    NetmailPacker p(o, hooks, clock);
    bool own = false;
    // Packing by number leaves the messages of earlier cases alone, though they are still in the
    // mail folder.
    EXPECT_EQ(p.pack_message(n, &own), kPackDone);
    // A leading dot marks an own outbound extension; anything else is a path below the tree.
    const std::string path = c.packet[0] == '.' ? own_path(c.dest, c.packet) : t.path(c.packet);
    ASSERT_TRUE(file_exists(path)) << c.packet << "\n" << ::testing::PrintToString(t.files());
    EXPECT_EQ(packet(path).messages.size(), 1u);
    ++n;
  }
}

TEST_F(PackerTest, BsoMessageIsMarkedSentAtOnceAndNotPackedTwice) {
  o.binkstyle_pack_for = "All";
  put(3, header_to(kDest, kUs, kAttrLocal), "Body\r");
  NetmailPacker p(o, hooks, clock);
  p.netmail_packing_pass();
  p.netmail_packing_pass();
  // The packet is expected under net 5020 and node 99 in hex, 139C and 0063, with the extension of
  // the normal flavour.
  EXPECT_EQ(packet(t.path("out/139C0063.OUT")).messages.size(), 1u);
  StoredMessage m;
  ASSERT_TRUE(read_stored_message(message_path(o.mail_out, 3), &m).ok());
  // Unlike a message in the own outbound, which stays unmarked while it waits, this one has its
  // Sent bit after the first pass, and that bit keeps it out of later packing.
  EXPECT_NE(m.header.attributes & kAttrSent, 0);
  EXPECT_EQ(hooks.bso_packed.size(), 1u);
}

TEST_F(PackerTest, AttachWritesFdxOrFlowLinesAndTheSubjectLosesPaths) {
  t.write("files/report.txt", "data");
  const std::string file = t.path("files/report.txt");
  MessageHeader h = header_to(kDest, kUs, kAttrLocal | kAttrFileAttached);
  h.subject = file;
  put(7, h,
      "\x01"
      "FLAGS KFS\r");
  NetmailPacker p(o, hooks, clock);
  bool own = false;
  ASSERT_EQ(p.pack_message(7, &own), kPackDone);
  EXPECT_TRUE(own);
  std::vector<FdxRecord> fdx;
  ASSERT_EQ(read_fdx(own_path(kDest, kExtFdx), &fdx), IndexRead::kOk);
  ASSERT_EQ(fdx.size(), 1u);
  EXPECT_EQ(fdx[0].path, file);
  // KFS in the message's FLAGS line turns into the delete flag on the file's record, so the wish
  // travels with the file and not with the text.
  EXPECT_EQ(fdx[0].flags, kFdxDelete | kFdxFinal);
  EXPECT_EQ(fdx[0].message, 7);
  // The size is that of the file on disk, four bytes for "data".
  EXPECT_EQ(fdx[0].size, 4u);
  // An attach with no text for the destination itself writes no message.
  EXPECT_EQ(packet(own_path(kDest, kExtPkt)).messages.size(), 0u);

  // BSO: the flow line with its prefix.
  o.binkstyle_pack_for = "All";
  h.attributes = kAttrLocal | kAttrFileAttached;
  put(8, h,
      "\x01"
      "FLAGS TFS\r");
  NetmailPacker bso(o, hooks, clock);
  ASSERT_EQ(bso.pack_message(8, &own), kPackDone);
  // TFS becomes the prefix '#', the BSO sign for cutting the file to zero length after it is sent.
  // Each flow line ends with CR and LF.
  EXPECT_EQ(t.read("out/139C0063.FLO"), "#" + file + "\r\n");
}

TEST_F(PackerTest, TransitAttachIsOnlyLookedUpByNameInTheInbound) {
  t.write("in/x.zip", "zz");
  t.write("secret/x.zip", "s");
  // The origin is node 44 and Local is not set, which makes this a message passing through and not
  // one written here.
  MessageHeader h = header_to(kDest, {2, 5020, 44, 0}, kAttrFileAttached);
  // The subject names two files, separated by a space. Only the last part of each path is used and
  // it is looked for in the inbound, so neither secret/ nor the ../ steps lead anywhere.
  h.subject = t.path("secret/x.zip") + " ../../etc/passwd";
  put(9, h, "");
  NetmailPacker p(o, hooks, clock);
  bool own = false;
  ASSERT_EQ(p.pack_message(9, &own), kPackDone);
  std::vector<FdxRecord> fdx;
  ASSERT_EQ(read_fdx(own_path(kDest, kExtFdx), &fdx), IndexRead::kOk);
  ASSERT_EQ(fdx.size(), 2u);
  EXPECT_EQ(fdx[0].path, t.path("in/x.zip"));
  // The test puts no such file into the inbound, so a record is written even when the file is
  // absent.
  EXPECT_EQ(fdx[1].path, t.path("in/passwd"));
}

TEST_F(PackerTest, RequestGoesToPkrAndReqLines) {
  MessageHeader h = header_to(kDest, kUs, kAttrLocal | kAttrFileRequest);
  h.subject = "FILES !pw NODELIST";
  put(10, h, "");
  NetmailPacker p(o, hooks, clock);
  bool own = false;
  ASSERT_EQ(p.pack_message(10, &own), kPackDone);
  EXPECT_TRUE(file_exists(own_path(kDest, kExtPkr)));
  std::string req;
  ASSERT_TRUE(read_file(own_path(kDest, kExtReq), &req).ok());
  // A word that starts with '!' is the password of the name before it and stays on that name's
  // line; every other word starts a line of its own.
  EXPECT_EQ(req, "FILES !pw\r\nNODELIST\r\n");
  std::vector<MdxRecord> mdx;
  ASSERT_EQ(read_mdx(own_path(kDest, kExtMdx), &mdx), IndexRead::kOk);
  // at() throws on an empty list, so a missing record fails the test instead of reading past the
  // end.
  EXPECT_EQ(mdx.at(0).kind, kMdxRequest);
}

TEST_F(PackerTest, WhatIsNotPackedStaysAsItWas) {
  struct Case {
    const char* name;
    MessageHeader header;
    std::string text;
    int result;
  };
  // kPackDone also covers "nothing to do", so the result alone does not show that a message was
  // left alone; the checks in the loop look at the outbound and at the file itself.
  const Case cases[] = {
      {"for us", header_to(kUs, {2, 5020, 44, 0}, 0), "hi\r", kPackDone},
      {"echomail", header_to(kDest, kUs, kAttrLocal), "AREA:FOO\rhi\r", kPackDone},
      {"hold to a future date", header_to(kDest, kUs, kAttrLocal), "Hold to 1/1/2099 10:00\rhi\r",
       kPackLater},
      {"already sent", header_to(kDest, kUs, kAttrLocal | kAttrSent), "hi\r", kPackDone},
  };
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(n, c.header, c.text);
    // Comparing every byte also catches a changed attribute, such as a Sent bit set on a message
    // that was never packed.
    const std::string before = t.read("mail/" + std::to_string(n) + ".MSG");
    NetmailPacker p(o, hooks, clock);
    bool own = false;
    EXPECT_EQ(p.pack_message(n, &own), c.result);
    EXPECT_FALSE(file_exists(own_path(kDest, kExtPkt)));
    EXPECT_EQ(t.read("mail/" + std::to_string(n) + ".MSG"), before);
    ++n;
  }
  // A past date lets it go.
  put(30, header_to(kDest, kUs, kAttrLocal), "Hold to 1/1/2001\rhi\r");
  NetmailPacker p(o, hooks, clock);
  bool own = false;
  EXPECT_EQ(p.pack_message(30, &own), kPackDone);
  EXPECT_TRUE(file_exists(own_path(kDest, kExtPkt)));
}

TEST_F(PackerTest, BadMessageFilesAreLeftInPlaceOrPackedWhole) {
  t.write("mail/1.MSG", std::string(50, 'x'));  // short: not a message
  // The good message stands between two bad ones, so the pass has to go on after the short file.
  put(2, header_to(kDest, kUs, kAttrLocal), "ok\r");
  // Absurd date, a subject field without its NUL, a 64 KB text without NUL.
  MessageHeader h = header_to(kDest, kUs, kAttrLocal);
  h.date = "99 Xyz 99  99:99:99";
  std::vector<uint8_t> hb = encode_message_header(h);
  // The subject follows two names of 36 bytes each and so fills bytes 72 to 143.
  std::fill(hb.begin() + 72, hb.begin() + 144, 'S');
  t.write("mail/3.MSG", std::string(hb.begin(), hb.end()) + std::string(65536, 'T'));
  NetmailPacker p(o, hooks, clock);
  p.netmail_packing_pass();
  EXPECT_EQ(t.read("mail/1.MSG"), std::string(50, 'x'));
  EXPECT_TRUE(t.exists("mail/3.MSG"));
  const PacketContents c = packet(own_path(kDest, kExtPkt));
  // Messages 2 and 3 share a packet, and the checks below rely on message 3 coming second.
  ASSERT_EQ(c.messages.size(), 2u) << LogCapture::all();
  // The stored field holds 72 characters, but the packet keeps 71, which leaves room for the
  // closing NUL within 72 bytes.
  EXPECT_EQ(c.messages[1].subject, std::string(71, 'S'));
  // The date is passed on as text, not parsed and written anew, so even a nonsensical one arrives
  // unchanged.
  EXPECT_EQ(c.messages[1].date, "99 Xyz 99  99:99:99");
  EXPECT_EQ(c.messages[1].text.substr(0, 65536), std::string(65536, 'T'));
}

TEST_F(PackerTest, LongTextIsCopiedWholeAndBusyNodesWait) {
  // Lines of 31 bytes are added until 70000 is reached, which gives 2259 lines or 70029 bytes,
  // more than a 16-bit length can hold.
  std::string text;
  while (text.size() < 70000) text += "A line of a long message text.\r";
  put(4, header_to(kDest, kUs, kAttrLocal), text);
  hooks.busy = true;
  NetmailPacker p(o, hooks, clock);
  p.netmail_packing_pass();
  EXPECT_FALSE(file_exists(own_path(kDest, kExtPkt)));
  EXPECT_EQ(p.map()[0].number, 0);  // refused: tried again next pass
  hooks.busy = false;
  // The same packer succeeds now, so the refusal left nothing behind in its map that blocks the
  // message.
  p.netmail_packing_pass();
  const PacketContents c = packet(own_path(kDest, kExtPkt));
  ASSERT_EQ(c.messages.size(), 1u);
  // Only the start is compared, because the packer adds its Via line after the text.
  EXPECT_EQ(c.messages[0].text.substr(0, text.size()), text);
}

TEST_F(PackerTest, ChangedPackedMessageRebuildsTheOwnOutbound) {
  put(2, header_to(kDest, kUs, kAttrLocal), "first\r");
  NetmailPacker p(o, hooks, clock);
  p.netmail_packing_pass();
  ASSERT_EQ(hooks.rebuilds, 0);
  // The new text has another length on purpose. The signature is built from file time and size,
  // and DOS time moves in steps of two seconds, so a text of equal length written at once could
  // give the same signature and go unnoticed.
  put(2, header_to(kDest, kUs, kAttrLocal), "second, longer\r");
  p.netmail_packing_pass();
  EXPECT_EQ(hooks.rebuilds, 1);
  EXPECT_EQ(p.map()[0].number, 2 | kMapPacked);
  // The saved map reads back.
  NetmailPacker q(o, hooks, clock);
  // Each saved word has the number with its mark in the low half, 0x8002 here, so both halves must
  // come back for the next run to recognise the message.
  q.restore_map(p.saved_map());
  EXPECT_EQ(q.map()[0].number, p.map()[0].number);
  EXPECT_EQ(q.map()[0].signature, p.map()[0].signature);
}

TEST_F(PackerTest, MessageWhoseOwnOutboundWasPurgedIsPackedAgain) {
  put(2, header_to(kDest, kUs, kAttrLocal), "first\r");
  NetmailPacker p(o, hooks, clock);
  p.netmail_packing_pass();
  ASSERT_TRUE(file_exists(own_path(kDest, kExtPkt)));
  // A repack or a flavour change purges the node's own outbound.
  for (std::string_view ext : {kExtPkt, kExtMdx}) (void)remove_file(own_path(kDest, ext));
  // Setting Hold leaves the size alone and mark_message keeps the file's time, so the signature
  // cannot reveal the change; the packer has to notice that the packet is gone.
  ASSERT_EQ(p.mark_message(2, kAttrHold, false), 0);
  p.netmail_packing_pass();
  EXPECT_EQ(packet(own_path(kDest, kExtPkh)).messages.size(), 1u);
  EXPECT_FALSE(file_exists(own_path(kDest, kExtPkt)));
  // With the old packet already gone there is nothing to clear out, so the message is simply
  // packed anew in the hold flavour, without asking for a rebuild.
  EXPECT_EQ(hooks.rebuilds, 0);
}

TEST(MessageNumbers, NextNumberAndTheLimit) {
  TempTree t("msgno");
  LogCapture log;
  EXPECT_EQ(next_message_number(t.root(), "MSG"), 1);
  t.write("7.msg", "");
  t.write("12.MSG", "");
  t.write("x3.MSG", "");
  // The numbers are compared as numbers, 12 above 7, the extension matches in either case, and
  // x3.MSG does not count because its name is not a plain number.
  EXPECT_EQ(next_message_number(t.root(), "MSG"), 13);
  t.write("32767.MSG", "");
  // 32768 would need bit 15, which the message map uses as its packed mark, so 0 is returned in
  // place of a number.
  EXPECT_EQ(next_message_number(t.root(), "MSG"), 0);
  EXPECT_TRUE(log.contains("Max. msg number is greater than 32766"));
}

// ---------------------------------------------------------------- robot messages

TEST(RobotMessage, HeaderKludgesAndBody) {
  TempTree t("robot");
  LogCapture log;
  FakeClock clock;
  RobotFolder f;
  f.mail_out = t.root();
  f.own.main = {{2, 5020, 1, 7}, "fidonet"};
  // The content is no valid message, but only the name counts for numbering, so the robot's
  // message becomes number 5.
  t.write("4.MSG", std::string(200, 'x'));
  RobotMessage m;
  m.dest = {2, 5020, 99, 3};
  m.to = "Some One";
  m.subject = "C:\\out\\files.zip";
  // The body ends without a CR, and the expected text shows one added so that the tear line starts
  // on its own line.
  m.body = "Line one\rLine two";
  m.attributes = 0x191;
  m.kludge_flags = kRobotDir | kRobotImm;
  ASSERT_EQ(create_robot_message(f, m, clock), 5);
  StoredMessage back;
  ASSERT_TRUE(read_stored_message(message_path(t.root(), 5), &back).ok());
  EXPECT_EQ(back.header.from, "Korvex robot");
  EXPECT_EQ(back.header.to, "Some One");
  EXPECT_EQ(back.header.attributes, 0x191);
  EXPECT_EQ(back.header.dest_node, 99);
  EXPECT_EQ(back.header.orig_node, 1);
  EXPECT_EQ(back.header.date.size(), 19u);
  const std::string& x = back.text;
  // INTL carries no point numbers; those follow in FMPT and TOPT. The MSGID does show point 7, and
  // its serial part is not compared.
  EXPECT_EQ(x.rfind("\x01INTL 2:5020/99 2:5020/1\r\x01MSGID: 2:5020/1.7@fidonet ", 0), 0u) << x;
  // Kept apart so that a name starting with F is not swallowed by the hex escape.
  const std::string soh = "\x01";
  for (const std::string& k :
       {soh + "FLAGS DIR IMM\r", soh + "PID: Korvex 2604.NT Robot \r",
        soh + "FMPT 7\r" + soh + "TOPT 3\rLine one\rLine two\r--- Korvex 2604.NT\r"}) {
    EXPECT_NE(x.find(k), std::string::npos) << k;
  }
  // The log shows only the file's name, without the path given in the subject.
  EXPECT_TRUE(log.contains("-> 2:5020/99.3 (File files.zip)"));
  // The packer reads the kludges back: the point and the DIR flag.
  const MessageKludges k = parse_kludges(x);
  EXPECT_TRUE(k.intl);
  EXPECT_EQ(k.dest_point, 3);
}

TEST(RobotMessage, OwnAddressesOnlyForServerNotify) {
  TempTree t("robot");
  LogCapture log;
  FakeClock clock;
  RobotFolder f;
  f.mail_out = t.root();
  f.own.main = {{2, 5020, 1, 0}, ""};
  RobotMessage m;
  m.dest = {2, 5020, 1, 0};
  m.subject = "Poll";
  m.attributes = 0x181;
  EXPECT_EQ(create_robot_message(f, m, clock), kRobotNotMade);
  EXPECT_FALSE(file_exists(message_path(t.root(), 1)));
  f.server_notify_set = true;
  f.server_notify = {2, 5020, 1, 0};
  // Number 1 is still free, so the refused attempt above used up no number and left no file.
  EXPECT_EQ(create_robot_message(f, m, clock), 1);
  // No body: kludge lines only, no tear line.
  StoredMessage back;
  ASSERT_TRUE(read_stored_message(message_path(t.root(), 1), &back).ok());
  EXPECT_EQ(back.text.find("---"), std::string::npos);
  EXPECT_EQ(back.text.find("FLAGS"), std::string::npos);
  // The folder is full: no number, nothing made.
  t.write("32767.MSG", "");
  // Another node is chosen so that the refusal can only come from the full folder and not from the
  // rule about own addresses.
  m.dest = {2, 5020, 2, 0};
  EXPECT_EQ(create_robot_message(f, m, clock), kRobotNoNumber);
}

TEST(RobotMessage, ProbeSearchForAFreeNumber) {
  struct Case {
    std::vector<int> taken;
    int want;
  };
  // This search takes the first gap, unlike next_message_number, which goes one past the highest:
  // for 1, 2 and 5 it gives 3, where the other would give 6.
  const Case cases[] = {
      {{}, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11},
      {{1, 2, 5}, 3},
      {{2}, 1},
  };
  for (const Case& c : cases) {
    TempTree t("probe");
    for (int n : c.taken) t.write(std::to_string(n) + ".MSG", "");
    EXPECT_EQ(probe_free_number(t.root(), "MSG"), c.want) << c.taken.size();
  }
}

TEST(RobotPacket, AppendsMessagesToAPacketMadeForTheDestination) {
  TempTree t("robotpkt");
  LogCapture log;
  FakeClock clock;
  OwnAddresses own;
  own.main = {{2, 5020, 1, 7}, "fidonet"};
  // The explicit length 12 keeps the NUL and the 0x1A in the string. Both are expected to vanish
  // from the message, with the text after them still read.
  t.write("FAILED.TXT", std::string("Not found\r\0\x1a", 12) + "X.ZIP\r");
  t.write("POLICY.TXT", "Be nice.\n");
  const std::string pkt = t.path("FAILED.PKH");
  const Address dest{2, 5020, 99, 3};
  ASSERT_EQ(write_robot_packet(pkt, own, dest, "Some One", "Failed file request",
                               t.path("FAILED.TXT"), t.path("POLICY.TXT"), clock, "SECRET"),
            0);
  // The packet exists by now, so this call adds a second message. It passes no password and names
  // a missing text file, and neither counts as a failure.
  ASSERT_EQ(write_robot_packet(pkt, own, dest, "Some One", "File request report",
                               t.path("MISSING.TXT"), "", clock),
            0);
  std::string bytes;
  ASSERT_TRUE(read_file(pkt, &bytes).ok());
  PacketContents c;
  std::string why;
  ASSERT_EQ(read_packet(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &c,
                        &why),
            PacketRead::kOk)
      << why;
  EXPECT_EQ(c.header.dest, dest);
  EXPECT_EQ(c.header.orig, own.main.address);
  // The header still has the password of the first call; appending did not rewrite it.
  EXPECT_EQ(c.header.password, "SECRET");
  ASSERT_EQ(c.messages.size(), 2u);
  const PackedMessage& m = c.messages[0];
  EXPECT_EQ(m.from, "Korvex robot");
  EXPECT_EQ(m.to, "Some One");
  EXPECT_EQ(m.subject, "Failed file request");
  EXPECT_EQ(m.attributes, 0x101);
  EXPECT_EQ(m.dest_node, 99);
  EXPECT_EQ(m.orig_net, 5020);
  // Here the MSGID comes first and has no domain, though one is set; create_robot_message writes
  // INTL first and adds the domain.
  EXPECT_EQ(m.text.rfind("\x01MSGID: 2:5020/1.7 ", 0), 0u) << m.text;
  // The two files follow each other after the kludges, the LF of the second becomes a CR, and an
  // empty line sets off the tear line.
  EXPECT_NE(m.text.find("\x01"
                        "FMPT 7\r\x01TOPT 3\r\x01INTL 2:5020/99 2:5020/1\r"
                        "Not found\rX.ZIP\rBe nice.\r\r--- Korvex 2604.NT\r"),
            std::string::npos)
      << m.text;
  EXPECT_EQ(c.messages[1].subject, "File request report");
  // With no text at all, only the empty line and the tear line follow the kludges.
  EXPECT_NE(c.messages[1].text.find("INTL 2:5020/99 2:5020/1\r\r--- Korvex"), std::string::npos);
  // A packet that cannot be made.
  EXPECT_EQ(write_robot_packet(t.path("no/such/dir/X.PKH"), own, dest, "A", "B", "", "", clock),
            -1);
}

}  // namespace
}  // namespace korvex
