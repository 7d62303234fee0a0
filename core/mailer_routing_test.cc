// The event file steers the mailer's netmail packer: route lines, DIRECT and
// DENY events, read by the task's schedule, decide the node whose packet
// (and flow file) carries a stored message. Real schedule, real queue and
// packer, real files.
#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "common/settings.h"
#include "config/configuration.h"
#include "core/mailer_events.h"
#include "core/mailer_queue.h"
#include "core/session_hooks.h"
#include "netmail/packet.h"
#include "netmail/stored_message.h"
#include "nodelist/substitution_list.h"
#include "outbound/bso.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

const Address kUs{2, 5020, 1, 0};

// An "hh:mm-hh:mm" window that holds (or not) at the clock's local time.
std::string window_around(Clock& clock, bool open) {
  const int hour = static_cast<int>(event_local_time(clock.now_seconds()) / 3600 % 24);
  const int from = open ? hour : (hour + 2) % 24;
  return std::to_string(from) + ":00-" + std::to_string(from) + ":59";
}

class MailerRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    saved_own_ = own_addresses();
    for (const char* d : {"mail", "out", "packets", "flags"}) tree_.mkdir(d);
    Settings& s = settings();
    s.mail_out = tree_.path("mail/");
    s.bink_outbound = tree_.path("out/");
    s.packets = tree_.path("packets/");
    s.flag_dir = tree_.path("flags/");
    s.sys_path = tree_.path();
    s.binkstyle_pack_for = "2:*/*.*";
    own_addresses() = OwnAddresses{};
    own_addresses().main.address = kUs;
  }
  void TearDown() override {
    set_mailer_events(nullptr);
    set_mailer_queue(nullptr);
    settings() = saved_;
    own_addresses() = saved_own_;
  }

  // A Local message from us to dest, as the operator's editor writes it.
  void put_message(int number, const Address& dest, uint16_t attributes,
                   const std::string& subject) {
    MessageHeader h;
    h.from = "Sys Op";
    h.to = "Some One";
    h.subject = subject;
    h.date = "18 Dec 26  13:31:00";
    h.orig_zone = kUs.zone;
    h.orig_net = kUs.net;
    h.orig_node = kUs.node;
    h.dest_zone = dest.zone;
    h.dest_net = dest.net;
    h.dest_node = dest.node;
    h.attributes = attributes;
    std::string text =
        "\x01INTL 2:" + std::to_string(dest.net) + "/" + std::to_string(dest.node) + " 2:5020/1\r";
    if (dest.point != 0) text += "\x01TOPT " + std::to_string(dest.point) + "\r";
    text += "Hello there\r";
    ASSERT_TRUE(
        write_stored_message(message_path(settings().mail_out, number), h, text + '\0').ok());
  }

  std::string packet_path(const Address& a) {
    return bso_path_for_write(configured_outbound_dirs(), a,
                              bso_packet_extension(Flavour::kNormal));
  }

  Settings saved_;
  OwnAddresses saved_own_;
  testing::TempTree tree_{"routing"};
  FakeClock clock_;
};

// Each case: the event file, the message's destination and kind, and the
// node whose packet must carry it (none: the message waits).
TEST_F(MailerRoutingTest, RouteLinesAndEventsChooseThePacket) {
  const std::string open = window_around(clock_, true);
  const std::string closed = window_around(clock_, false);
  const Address node{2, 5020, 99, 0};
  const Address point{2, 5020, 99, 5};
  const Address host{2, 5020, 0, 0};
  const Address other{2, 5020, 50, 0};
  struct Case {
    std::string name;
    std::string events;
    Address dest;
    bool attach;
    bool packed;  // false: DENY keeps the message back
    Address want;
  };
  const Case cases[] = {
      {"no route lines", "", node, false, true, node},
      {"MAIL-FOR to the host", "MAIL-FOR 2:5020/* Host\n", node, false, true, host},
      {"MAIL is MAIL-FOR", "MAIL 2:5020/99 2:5020/50\n", node, false, true, other},
      {"an address with % keeps the destination's node", "MAIL-FOR 2:5020/99 2:5030/%\n", node,
       false, true, Address{2, 5030, 99, 0}},
      {"the first matching line decides",
       "MAIL-FOR 2:5030/* Host\nMAIL-FOR 2:5020/* 2:5020/50\nMAIL-FOR 2:5020/* Host\n", node, false,
       true, other},
      {"FILES-FOR does not route mail", "FILES-FOR 2:5020/* Host\n", node, false, true, node},
      {"ALL-FOR routes mail", "ALL-FOR 2:5020/* Host\n", node, false, true, host},
      {"MAIL-FROM tests the origin", "MAIL-FROM 2:5020/1 2:5020/50\n", node, false, true, other},
      {"MAIL-FROM of another origin", "MAIL-FROM 2:5030/* 2:5020/50\n", node, false, true, node},
      {"open window", "MAIL-FOR 2:5020/* Host " + open + "\n", node, false, true, host},
      {"closed window", "MAIL-FOR 2:5020/* Host " + closed + "\n", node, false, true, node},
      {"a point matched exactly", "MAIL-FOR 2:5020/99.5 2:5020/50\n", point, false, true, other},
      {"a point matched by a mask goes by its boss's route", "MAIL-FOR 2:5020/* Host\n", point,
       false, true, host},
      {"Boss", "MAIL-FOR 2:5020/99.5 Boss\n", point, false, true, node},
      {"DIRECT wins over a route", "DIRECT 2:5020/99\nMAIL-FOR 2:5020/* Host\n", node, false, true,
       node},
      {"DIRECT by a mask sends a point's mail to its boss",
       "DIRECT 2:5020/*\nMAIL-FOR 2:5020/* Host\n", point, false, true, node},
      {"DIRECT by the exact point keeps the point", "DIRECT 2:5020/99.5\nMAIL-FOR 2:5020/* Host\n",
       point, false, true, point},
      {"DIRECT outside its window", "DIRECT 2:5020/99 " + closed + "\nMAIL-FOR 2:5020/* Host\n",
       node, false, true, host},
      {"DENY keeps the message back", "DENY 2:5020/99\n", node, false, false, node},
      {"DENY of the route's target", "DENY 2:5020/0\nMAIL-FOR 2:5020/* Host\n", node, false, false,
       host},
      {"DENY outside its window", "DENY 2:5020/99 " + closed + "\n", node, false, true, node},
      {"FILES-FOR routes an attach", "FILES-FOR 2:5020/* Host\nMAIL-FOR 2:5020/* 2:5020/50\n", node,
       true, true, host},
      {"MAIL-FOR does not route an attach", "MAIL-FOR 2:5020/* Host\n", node, true, true, node},
      {"ALL-FROM routes an attach", "ALL-FROM 2:5020/1 2:5020/50\n", node, true, true, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::remove_tree(tree_.path("out"));
    tree_.mkdir("out");
    const std::string file = tree_.path("report.txt");
    tree_.write("report.txt", "the report");
    MailerQueue queue(clock_);
    set_mailer_queue(&queue);
    MailerEvents events(clock_);
    set_mailer_events(&events);
    ASSERT_EQ(events.engine().load_events_text(c.events, "EVENTS.CTL"), 0);
    const uint16_t attributes =
        kAttrLocal | kAttrPrivate | kAttrKillSent | (c.attach ? kAttrFileAttached : 0);
    put_message(1, c.dest, attributes, c.attach ? file : "Hello");
    queue.pack_netmail();

    const std::string msg = message_path(settings().mail_out, 1);
    if (!c.packed) {
      EXPECT_TRUE(file_exists(msg)) << "a denied message stays";
      EXPECT_FALSE(file_exists(packet_path(c.want)));
      (void)remove_file(msg);
      continue;
    }
    EXPECT_FALSE(file_exists(msg)) << "packed into the BSO: marked sent and killed";
    std::string bytes;
    ASSERT_TRUE(read_file(packet_path(c.want), &bytes).ok()) << format_address(c.want);
    PacketContents p;
    std::string why;
    ASSERT_EQ(read_packet(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                          &p, &why),
              PacketRead::kOk)
        << why;
    EXPECT_EQ(p.header.dest, c.want);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].dest_node, c.dest.node);  // the message keeps its destination
    if (c.attach) {
      std::string flow;
      ASSERT_TRUE(read_file(bso_path_for_write(configured_outbound_dirs(), c.want,
                                               bso_flow_extension(Flavour::kNormal)),
                            &flow)
                      .ok());
      EXPECT_NE(flow.find(file), std::string::npos);
    }
  }
}

std::string read_all(const std::string& path) {
  std::string data;
  (void)read_file(path, &data);
  return data;
}

PacketContents read_packet_file(const std::string& path) {
  const std::string bytes = read_all(path);
  PacketContents p;
  std::string why;
  EXPECT_EQ(read_packet(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &p,
                        &why),
            PacketRead::kOk)
      << path << ": " << why;
  return p;
}

// SEND, POST, FREQ and UPDFREQ events write robot messages into the netmail
// folder; the scan after the engine pass packs them: a flow-file line, a
// packed message, request lines, each in the flavour the event names.
TEST_F(MailerRoutingTest, SendPostAndRequestEventsArePacked) {
  const std::string open = window_around(clock_, true);
  tree_.write("report.txt", "the report");
  const std::string file = tree_.path("report.txt");
  // Three files whose names do not fit one subject of 71 characters.
  std::string many;
  for (const char* name :
       {"first-of-three-files-with-long-names.txt", "second-of-three-files-with-long-names.txt",
        "third-of-three-files-with-long-names.txt"}) {
    tree_.write(name, name);
    many += " " + tree_.path(name);
  }
  MailerQueue queue(clock_);
  set_mailer_queue(&queue);
  std::vector<int> errors;
  queue.lookup().set_list(
      parse_substitution_list("2:5020/99 PHONE 555-0199\n", own_addresses(), &errors));
  MailerEvents events(clock_);
  set_mailer_events(&events);
  ASSERT_EQ(events.engine().load_events_text(
                "SEND 2:5020/99 " + file + " " + open + "\n" +
                    "POST (CRASH) 2:5020/98 Hello from the schedule, 2+2=4 " + open + "\n" +
                    "FREQ 2:5020/99 FILES.LST " + open + "\n" + "UPDFREQ 2:5020/99=news.txt " +
                    open + "\n" + "FREQ 2:5020/97 FILES.LST " + open + "\n" + "SEND 2:5020/96" +
                    many + " " + open + "\n",
                "EVENTS.CTL"),
            0);
  EXPECT_EQ(events.run_pass(), kEventsRan);

  const OutboundDirs dirs = configured_outbound_dirs();
  const Address listed{2, 5020, 99, 0};
  // SEND: the file in the node's flow file, an empty packet beside it.
  EXPECT_EQ(read_all(bso_path_for_write(dirs, listed, bso_flow_extension(Flavour::kNormal))),
            file + "\r\n");
  EXPECT_TRUE(read_packet_file(packet_path(listed)).messages.empty());
  // FREQ and UPDFREQ: the node is listed with a phone: its request list.
  EXPECT_EQ(read_all(bso_path_for_write(dirs, listed, ".REQ")), "FILES.LST\r\nnews.txt +0\r\n");
  // POST (CRASH): the text in a crash packet from the robot.
  const PacketContents post = read_packet_file(
      bso_path_for_write(dirs, {2, 5020, 98, 0}, bso_packet_extension(Flavour::kCrash)));
  ASSERT_EQ(post.messages.size(), 1u);
  EXPECT_EQ(post.messages[0].from, "Korvex robot");
  EXPECT_EQ(post.messages[0].to, "SysOp");
  EXPECT_EQ(post.messages[0].subject, "[No subject]");
  EXPECT_NE(post.messages[0].text.find("\rHello from the schedule, 2+2=4\r--- Korvex 2604.NT\r"),
            std::string::npos);
  EXPECT_NE(post.messages[0].text.find("\x01INTL 2:5020/98 2:5020/1\r"), std::string::npos);
  // A file list longer than a subject goes in several messages, none lost.
  EXPECT_EQ(
      read_all(bso_path_for_write(dirs, {2, 5020, 96, 0}, bso_flow_extension(Flavour::kNormal))),
      tree_.path("first-of-three-files-with-long-names.txt") + "\r\n" +
          tree_.path("second-of-three-files-with-long-names.txt") + "\r\n" +
          tree_.path("third-of-three-files-with-long-names.txt") + "\r\n");
  // A request to a node without a phone is not made; every message went.
  EXPECT_FALSE(file_exists(bso_path_for_write(dirs, {2, 5020, 97, 0}, ".REQ")));
  std::vector<DirEntry> left;
  (void)list_dir(settings().mail_out, "*.MSG", &left);
  EXPECT_TRUE(left.empty());
}

// "Boss" is a target of its own, not our address (which a route line may
// never name).
TEST_F(MailerRoutingTest, BossTargetIsReadAndOwnAddressIsRefused) {
  MailerEvents events(clock_);
  EXPECT_EQ(events.engine().load_events_text("MAIL-FOR 2:5020/99.* Boss\n", "E"), 0);
  ASSERT_EQ(events.engine().mail_routes().size(), 1u);
  const std::vector<RouteStatement> st = route_statements(events.engine());
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].target, RouteTarget::kBoss);
  EXPECT_EQ(events.engine().load_events_text("MAIL-FOR 2:5020/99 2:5020/1\n", "E"), 1);
}

}  // namespace
}  // namespace korvex
