/*
 * Runs the outbound operations on real files in a temporary tree and often compares the whole list
 * of files left, so that a wrong deletion and a stray file both show. The Outbound fixture sets up
 * its four directories anew for each test or table case, because joins and purges use up their
 * input. Node 1:2/3 serves for the own outbound, under the key B029E994, and node 2:1/2 for BSO
 * names, which start with 00010002.
 */
#include "outbound/node_outbound.h"

#include <gtest/gtest.h>

#include "outbound/flow_file.h"
#include "outbound/outbound_key.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// An FTS-0001 packet: a 58-byte header whose bytes are `h`, the message
// bytes, and the two-byte terminator.
std::string packet(char h, std::string_view messages) {
  // A packet without messages comes to 60 bytes; one message byte makes it 61.
  return std::string(58, h) + std::string(messages) + std::string(2, '\0');
}

struct Outbound {
  TempTree t;
  OutboundDirs dirs;
  Outbound() {
    t.mkdir("packets");
    t.mkdir("flags");
    t.mkdir("out");
    t.mkdir("boxes");
    dirs.packets = t.path("packets/");
    dirs.flag_dir = t.path("flags/");
    dirs.bink_outbound = t.path("out/");
    dirs.file_boxes = t.path("boxes/");
    // With zone 2 as the main zone, the files of a zone 2 node lie directly in out/.
    dirs.main_zone = 2;
  }
};

TEST(NodeOutbound, FindsEveryStorageInAnyCase) {
  Outbound o;
  // Net 5030 is 13A6 in hex and node 1001 is 03E9, hence the BSO name 13A603E9. The box name has
  // the same numbers in base 32 after zone 02: 5030 = 4*1024 + 29*32 + 6 is 4t6, and 1001 = 31*32
  // + 9 is 0v9.
  const Address node{2, 5030, 1001, 0};
  std::string key = outbound_key_text(node);
  o.t.write("packets/" + key + ".PKT", packet('h', "m"));
  o.t.write("packets/" + key + ".mdx", std::string("\x01\x00\x05\x00", 4));
  // Has the key of another node, so it must not be among the two own files.
  o.t.write("packets/00000000.PKT", "other node");
  o.t.write("out/13a603e9.hut", packet('h', ""));
  o.t.write("out/13A603E9.FLO", "/f/a\r\n");
  o.t.write("boxes/024t60v9.00/file", "x");
  o.t.write("boxes/024T60V9.00H/file", "x");
  NodeOutbound n = find_node_outbound(o.dirs, node);
  ASSERT_EQ(n.own.size(), 2u);
  // The order comes from the sort by extension; the .PKT was written first.
  EXPECT_EQ(n.own[0].ext, ".MDX");
  EXPECT_EQ(n.own[1].ext, ".PKT");
  ASSERT_EQ(n.bso.size(), 2u);
  EXPECT_EQ(n.bso[0].ext, ".FLO");
  EXPECT_EQ(n.bso[1].path, o.t.path("out/13a603e9.hut"));
  ASSERT_EQ(n.boxes.size(), 2u);
  EXPECT_FALSE(n.boxes[0].hold);
  EXPECT_TRUE(n.boxes[1].hold);
  EXPECT_TRUE(find_node_outbound(o.dirs, {2, 1, 1, 0}).empty());
}

TEST(NodeOutbound, PurgeByMasterOrMarkerBySlave) {
  Outbound o;
  const Address node{1, 2, 3, 0};
  // .XMA is written along with the extensions that a purge takes, to show that it survives.
  for (const char* ext : {".PKT", ".PKH", ".PKA", ".PKO", ".PKR", ".REQ", ".FDX", ".XMA"}) {
    o.t.write(std::string("packets/B029E994") + ext, "x");
  }
  // Each record is two 16-bit numbers, low byte first, so these 8 bytes read as {1, 5} and {4, 6}.
  o.t.write("packets/b029e994.mdx", std::string("\x01\x00\x05\x00\x04\x00\x06\x00", 8));

  // The call that is not from the master comes first: it leaves the files in place, so the master
  // call below still has them to delete, and the new marker with them.
  EXPECT_EQ(purge_own_outbound(o.dirs, node, false), PurgeResult::kMarked);
  EXPECT_TRUE(o.t.exists("packets/B029E994.QUE"));
  EXPECT_TRUE(o.t.exists("packets/B029E994.PKT"));

  std::vector<MdxRecord> mdx;
  EXPECT_EQ(purge_own_outbound(o.dirs, node, true, &mdx), PurgeResult::kPurged);
  EXPECT_EQ(mdx, (std::vector<MdxRecord>{{1, 5}, {4, 6}}));
  // Bundles are not part of a node purge.
  EXPECT_EQ(o.t.files(), std::vector<std::string>{"packets/B029E994.XMA"});
}

TEST(NodeOutbound, PurgeAllSparesBusyNodes) {
  Outbound o;
  const int64_t now = 1700000000;
  o.t.write("packets/B029E994.PKT", "x");
  o.t.write("packets/B029E994.XKT", "x");
  o.t.write("packets/b029e994.fdx", "x");
  o.t.write("packets/11111111.PKH", "x");
  o.t.write("packets/11111111.XMH", "x");
  o.t.write("packets/README", "keep");
  o.t.write("flags/11111111.`01", "");  // task 1 has the node
  // Two keys are found. B029E994 has three files in mixed case but counts once, and its .XKT goes
  // too, since here the whole key is removed. 11111111 is busy, so it keeps its files and gains a
  // .QUE.
  EXPECT_EQ(purge_all_own_outbound(o.dirs, now), 1);
  EXPECT_EQ(o.t.files(), (std::vector<std::string>{"flags/11111111.`01", "packets/11111111.PKH",
                                                   "packets/11111111.QUE",
                                                   "packets/11111111.XMH", "packets/README"}));
}

TEST(NodeOutbound, ChangeFlavourJoinsBsoPacketsAndLists) {
  struct Case {
    Flavour target;
    const char* packet;
    const char* flow;
  };
  // No case has .FLO as its target, so the .flo list below is moved each time.
  const Case kCases[] = {
      {Flavour::kCrash, "out/00010002.CUT", "out/00010002.CLO"},
      {Flavour::kHold, "out/00010002.HUT", "out/00010002.HLO"},
      {Flavour::kNormal, "out/00010002.OUT", "out/00010002.DLO"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.packet);
    Outbound o;
    o.t.write("out/00010002.out", packet('A', "msg-a"));
    o.t.write("out/00010002.IUT", packet('B', "msg-b"));
    o.t.write("out/00010002.hut", packet('C', "msg-c"));
    o.t.write("out/00010002.flo", "^/f/1\r\n");
    // Has no line end: when this list is the target, the join must add one, or /f/2 and the next
    // entry would run together.
    o.t.write("out/00010002.HLO", "/f/2");
    LogCapture log;
    ASSERT_EQ(change_flavour(o.dirs, {2, 1, 2, 0}, c.target, kChangeMail | kChangeFiles, true,
                             nullptr),
              0);
    EXPECT_TRUE(log.contains(std::string("-> ") + flavour_name(c.target))) << log.all();
    std::vector<std::string> files = o.t.files();
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    // The target packet is one valid packet: the first header, every message,
    // one terminator.
    std::string joined = o.t.read(files[0].find("UT") != std::string::npos ? files[0] : files[1]);
    // Three messages of 5 bytes make 15, so the total is 75; a header or terminator left over from
    // a source would make it longer.
    EXPECT_EQ(joined.size(), 58u + 15u + 2u);
    // Checks that some message follows the header at once, not which one, so the joining order
    // does not matter.
    EXPECT_EQ(joined.substr(58, 15).find("msg-"), 0u);
    EXPECT_NE(joined.find("msg-a"), std::string::npos);
    EXPECT_NE(joined.find("msg-b"), std::string::npos);
    EXPECT_NE(joined.find("msg-c"), std::string::npos);
    EXPECT_EQ(joined.substr(joined.size() - 2), std::string(2, '\0'));
    std::string list;
    for (const std::string& f : files) {
      if (f.find("LO") != std::string::npos || f.find("lo") != std::string::npos) {
        list = o.t.read(f);
      }
    }
    std::vector<FlowLine> lines = flow_files_of(parse_flow_text(list, "joined"));
    ASSERT_EQ(lines.size(), 2u);
    // Accepts the two entries in either order.
    EXPECT_EQ(lines[0].path == "/f/1" ? lines[1].path : lines[0].path, "/f/2");
  }
}

TEST(NodeOutbound, ChangeFlavourOfOwnOutboundSetsMessagesAndPurges) {
  Outbound o;
  const Address node{1, 2, 3, 0};
  o.t.write("packets/B029E994.PKT", packet('h', "m"));
  std::vector<uint8_t> mdx;
  // With only mail asked for, messages 10 and 11 reach the setter, while 12 (an attach) and 13 (a
  // request) do not.
  for (MdxRecord r : std::vector<MdxRecord>{{kMdxPacket, 10}, {kMdxHoldPacket, 11},
                                            {kMdxAttach, 12}, {kMdxRequest, 13}}) {
    encode_mdx_record(r, &mdx);
  }
  o.t.write("packets/B029E994.MDX", std::string(mdx.begin(), mdx.end()));
  std::vector<std::pair<uint16_t, Flavour>> changed;
  auto setter = [&](uint16_t m, Flavour f) { changed.emplace_back(m, f); };
  ASSERT_EQ(change_flavour(o.dirs, node, Flavour::kHold, kChangeMail, true, setter), 0);
  EXPECT_EQ(changed, (std::vector<std::pair<uint16_t, Flavour>>{{10, Flavour::kHold},
                                                                {11, Flavour::kHold}}));
  // The purge is not limited to mail: the .MDX goes together with the records that were not
  // changed.
  EXPECT_TRUE(o.t.files().empty());
  // Nothing is left for the node by now, so the -1 comes from the refused flavour alone.
  EXPECT_EQ(change_flavour(o.dirs, node, Flavour::kImmediate, kChangeMail, true, setter), -1);
}

TEST(NodeOutbound, JoinRefusesDamagedPacketsAndKeepsThem) {
  struct Case {
    const char* name;
    std::string source;
    std::string target;  // empty: no target file
  };
  // Each case trips one check: 40 and 30 bytes are below the minimum of 60, while 70 and 90 bytes
  // are long enough but do not end in two zeros.
  const Case kCases[] = {
      {"source shorter than its header", std::string(40, 'x'), packet('T', "t")},
      {"source without terminator", std::string(70, 'x'), packet('T', "t")},
      {"target shorter than its header", packet('S', "s"), std::string(30, 'y')},
      {"target without terminator", packet('S', "s"), std::string(90, 'y')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outbound o;
    o.t.write("out/00010002.OUT", c.source);
    o.t.write("out/00010002.CUT", c.target);
    // A good packet next to the bad source or target; whether it gets joined depends on the target
    // alone.
    o.t.write("out/00010002.IUT", packet('I', "good"));
    LogCapture log;
    // One refused source makes the result -1, even when the other was joined.
    EXPECT_EQ(change_flavour(o.dirs, {2, 1, 2, 0}, Flavour::kCrash, kChangeMail, true, nullptr),
              -1);
    EXPECT_TRUE(log.contains("left in place")) << log.all();
    EXPECT_EQ(o.t.read("out/00010002.OUT"), c.source);
    // True for the first two cases, whose target is a valid 61-byte packet. In the last two the
    // target must come back byte for byte and the good packet must stay.
    if (c.target.size() >= 60 && c.target.back() == '\0') {
      // The good packet still went into the target.
      EXPECT_FALSE(o.t.exists("out/00010002.IUT"));
      EXPECT_NE(o.t.read("out/00010002.CUT").find("good"), std::string::npos);
    } else if (c.target.size() < 60 || c.target.back() != '\0') {
      EXPECT_EQ(o.t.read("out/00010002.CUT"), c.target);
      EXPECT_TRUE(o.t.exists("out/00010002.IUT"));
    }
  }
}

TEST(NodeOutbound, PollPacketNeverReplacesMail) {
  Outbound o;
  std::vector<uint8_t> header(58, 'H');
  LogCapture log;
  ASSERT_EQ(create_poll_packet(o.t.path("out/00010002.HUT"), {2, 1, 2, 0}, header), kPollCreated);
  EXPECT_EQ(o.t.read("out/00010002.HUT"), std::string(58, 'H') + std::string(2, '\0'));
  EXPECT_TRUE(log.contains("2:1/2 (hold)")) << log.all();
  o.t.write("out/00010002.cut", packet('M', "mail"));
  // The lower-case file has to be found under the upper-case name. The result is kPollCreated
  // although nothing is written.
  ASSERT_EQ(create_poll_packet(o.t.path("out/00010002.CUT"), {2, 1, 2, 0}, header), kPollCreated);
  EXPECT_EQ(o.t.read("out/00010002.cut"), packet('M', "mail"));
  EXPECT_FALSE(o.t.exists("out/00010002.CUT"));
  EXPECT_TRUE(log.contains("2:1/2 (bink style)"));
  ASSERT_EQ(create_poll_packet(o.t.path("packets/B029E994.PKR"), {1, 2, 3, 0}, header),
            kPollCreated);
  EXPECT_TRUE(log.contains("1:2/3 (freq)"));
  // The parent in this path is the .HUT file written above, so no directory can be made there and
  // the open fails.
  EXPECT_EQ(create_poll_packet(o.t.path("out/00010002.HUT/00000001.OUT"), {1, 2, 3, 0}, header),
            kPollCreateFailed);
}

TEST(NodeOutbound, RemoveEmptyBsoFiles) {
  Outbound o;
  o.t.write("out/00010002.OUT", packet('h', ""));    // a poll packet
  o.t.write("out/00010002.CUT", packet('h', "m"));   // has a message
  o.t.write("out/00010002.FLO", "~/f/sent\r\n");     // names nothing
  o.t.write("out/00010002.HLO", "/f/x\r\n");
  o.t.write("out/00010002.DLO", std::string("\x01\x02\r\n", 4));  // unreadable: kept
  o.t.write("out/00010002.REQ", "");
  // The three are .OUT, .FLO and .REQ. The .CUT has 61 bytes, one more than an empty packet, and
  // the .HLO names a file.
  EXPECT_EQ(remove_empty_bso_files(o.dirs, {2, 1, 2, 0}), 3);
  EXPECT_EQ(o.t.files(), (std::vector<std::string>{"out/00010002.CUT", "out/00010002.DLO",
                                                   "out/00010002.HLO"}));
}

}  // namespace
}  // namespace korvex
