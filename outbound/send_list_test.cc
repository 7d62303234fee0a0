/*
 * Checks SendList against real packets, index files, flow files and boxes in a temporary directory
 * tree: which entries it builds and in what order, how the walk ends, and what is left on disk and
 * marked afterwards. A test writes its files into a Tree, sets the options, and only then calls
 * build, because the list takes its own copy of the directories and options. Hooks and clock are
 * held by reference, so the Tree has to be declared before the list and outlive it. Whole lists
 * are compared as lines of text from describe_all, so one changed flag, name or position fails a
 * test.
 */
#include "outbound/send_list.h"

#include <gtest/gtest.h>

#include "outbound/bso.h"
#include "outbound/file_boxes.h"
#include "outbound/hold_markers.h"
#include "outbound/testing/english_messages.h"
#include "outbound/testing/send_list_tree.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::describe_all;
using testing::fdx_bytes;
using testing::LogCapture;
using testing::mdx_bytes;
using testing::packet_bytes;
using testing::RecordingHooks;
using testing::TempTree;

// The BSO name is net and node as four hex digits each: 5020 is 139C and 99 is 0063. Changing an
// address here means changing the file names and expected strings in the tests as well.
constexpr Address kMain{2, 5020, 99, 0};  // key BA47D6C0, BSO 139C0063
constexpr Address kAka{2, 5020, 98, 0};   // BSO 139C0062

struct Tree {
  TempTree t;
  OutboundDirs dirs;
  FakeClock clock;
  RecordingHooks hooks;
  SendListOptions options;

  Tree() {
    for (const char* d : {"packets", "out", "boxes", "flags", "f", "boxdir"}) t.mkdir(d);
    dirs.packets = t.path("packets/");
    dirs.bink_outbound = t.path("out/");
    dirs.file_boxes = t.path("boxes/");
    dirs.flag_dir = t.path("flags/");
    // Both test addresses are in zone 2, so their BSO files belong in out/ itself and not in a
    // directory for another zone.
    dirs.main_zone = 2;
  }
  // Forms the path without creating the file, which suits a list line whose file need not exist;
  // file() also writes the content.
  std::string f(std::string_view name) const { return t.path("f/" + std::string(name)); }
  // A file to send, with some content.
  std::string file(std::string_view name, std::string_view data = "data") const {
    t.write("f/" + std::string(name), data);
    return f(name);
  }
  // Cuts the tree's root off the box path, because TempTree::write takes names relative to that
  // root.
  std::string box(const Address& a, bool hold) const {
    std::string p = file_box_path(dirs, a, hold);
    return p.substr(t.path().size());
  }
  // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value. Pass {} to leave the AKA out.
  SendList build(const std::vector<Address>& akas = {kAka}) {
    SendList list(dirs, options, hooks, clock);
    EXPECT_EQ(list.build_send_list(kMain, akas), 0);
    return list;
  }
};

// Something waiting for the node in every storage and flavour.
void fill_everything(Tree& w) {
  const TempTree& t = w.t;
  t.write("packets/BA47D6C0.PKT", packet_bytes("normal"));
  t.write("packets/BA47D6C0.PKH", packet_bytes("hold"));
  t.write("packets/BA47D6C0.PKA", packet_bytes("routed"));
  t.write("packets/BA47D6C0.PKO", packet_bytes("routed hold"));
  t.write("packets/BA47D6C0.PKR", packet_bytes("request"));
  t.write("packets/BA47D6C0.REQ", "FILES\r\n");
  // Messages 10 and 11 belong to the .PKT and .PKH packets, 12 is the file request, 13 and 14 are
  // the attaches. Messages 15 and 16 are left out on purpose: they appear only in the .FDX below
  // and travel in the routed packets.
  t.write("packets/BA47D6C0.MDX", mdx_bytes({{kMdxPacket, 10},
                                             {kMdxHoldPacket, 11},
                                             {kMdxRequest, 12},
                                             {kMdxAttach, 13},
                                             {kMdxHoldAttach, 14}}));
  // An entry with kFdxFinal marks its own message. Without it, as with att3 and att5, the entry
  // gets flag B 128 and its number goes to the packet instead: 15 to the .PKA and 16 to the .PKO.
  t.write("packets/BA47D6C0.FDX",
          fdx_bytes({{kFdxDelete | kFdxFinal, 0, 4, w.file("att1")},
                     {kFdxFinal, 13, 4, w.file("att2")},
                     {0, 15, 4, w.file("att3")},
                     {kFdxHold | kFdxFinal, 14, 4, w.file("att4")},
                     {kFdxHold, 16, 4, w.file("att5")}}));
  for (const char* ext : {".CUT", ".IUT", ".DUT", ".OUT", ".HUT"}) {
    t.write(std::string("out/139C0063") + ext, packet_bytes(ext));
  }
  // The prefix of a line decides what happens to the file after sending: '^' deletes, '#'
  // truncates, none keeps it. As the only live line of its list each file is both first (B 8) and
  // last (A 32), so c becomes A41 = 1 + 8 + 32, d A42 = 2 + 8 + 32, and i A40.
  t.write("out/139C0063.CLO", "^" + w.file("c") + "\r\n");
  t.write("out/139C0063.ILO", w.file("i") + "\r\n");
  t.write("out/139C0063.DLO", "#" + w.file("d") + "\r\n");
  // The sent line comes first to show that it is not counted: f still gets the first-of-list flag.
  // The file "old" is never created.
  t.write("out/139C0063.FLO", "~" + w.f("old") + "\r\n" + w.file("f") + "\r\n");
  t.write("out/139C0063.HLO", w.file("h") + "\r\n");
  t.write("out/139C0063.REQ", "BSOFILES\r\n");
  t.write("out/139C0062.OUT", packet_bytes("aka"));
  t.write(w.box(kMain, false) + "boxfile.zip", "box");
  t.write(w.box(kMain, true) + "holdfile.zip", "hold box");
  t.write("boxdir/sub.zip", "sub");
  // The empty condition fits every node; "1:*" does not fit a zone 2 address, so bc1.txt must
  // appear in no case.
  w.options.broadcasts = {{w.file("bc.txt"), ""}, {w.file("bc1.txt"), "1:*"}};
  w.options.box_dir = t.path("boxdir/");
}

TEST(SendList, OrderForEveryRoleAndSendRestriction) {
  // Each line reads: local file, name offered if it differs, sums of flags A and B, then {messages
  // carried} or #message to mark. A17 is delete (1) plus packet (16), and <fresh> stands for a
  // newly made packet name. The node's own packet comes first, then the BSO packets in the order
  // CUT, IUT, DUT, OUT.
  const std::vector<std::string> kCallPackets = {
      "packets/BA47D6C0.PKT -> <fresh>.PKT A17 B0 {10}", "out/139C0063.CUT -> <fresh>.PKT A17 B0",
      "out/139C0063.IUT -> <fresh>.PKT A17 B0", "out/139C0063.DUT -> <fresh>.PKT A17 B0",
      "out/139C0063.OUT -> <fresh>.PKT A17 B0"};
  // Hold mail waits until the remote calls, so .PKH and .HUT join the packets only when answering.
  std::vector<std::string> answer_packets = kCallPackets;
  answer_packets.push_back("packets/BA47D6C0.PKH -> <fresh>.PKT A17 B0 {11}");
  answer_packets.push_back("out/139C0063.HUT -> <fresh>.PKT A17 B0");
  const std::string kAkaOut = "out/139C0062.OUT -> <fresh>.PKT A17 B0";

  struct Case {
    const char* name;
    bool answering;
    SendRestriction restriction;
    std::vector<std::string> want;
    bool hxt;  // the .HXT marker is made
  };
  std::vector<Case> cases;
  {
    // Requests go out only when calling, after the packets and before any files. The own .REQ is
    // deleted once sent (A1), but the BSO .REQ has A0 because session_end_outbound deletes it
    // later. The .PKA has to follow the attaches, which decide the messages it carries. No hold
    // item and no broadcast may appear here.
    std::vector<std::string> w = kCallPackets;
    for (const char* s :
         {"packets/BA47D6C0.REQ -> 139C0063.REQ A1 B0",
          "packets/BA47D6C0.PKR -> <fresh>.PKT A17 B0", "out/139C0063.REQ -> 139C0063.REQ A0 B0",
          "boxes/024SS033.00/boxfile.zip A1 B0", "f/att1 A5 B0", "f/att2 A4 B0 #13",
          "f/att3 A4 B128 #15", "packets/BA47D6C0.PKA -> <fresh>.PKT A17 B0 {15}", "f/c A41 B8",
          "f/i A40 B8", "f/d A42 B8", "f/f A40 B8", "boxdir/sub.zip A1 B0"}) {
      w.push_back(s);
    }
    w.push_back(kAkaOut);
    cases.push_back({"calling, no restriction", false, kSendFree, w, false});
  }
  {
    // Compared with calling, the three request entries are gone, the hold flavours are added, and
    // the broadcast stands between the flow files and the BOX directory.
    std::vector<std::string> w = answer_packets;
    for (const char* s :
         {"boxes/024SS033.00/boxfile.zip A1 B0", "boxes/024SS033.00H/holdfile.zip A1 B0",
          "f/att1 A5 B0", "f/att2 A4 B0 #13", "f/att3 A4 B128 #15", "f/att4 A4 B0 #14",
          "f/att5 A4 B128 #16", "packets/BA47D6C0.PKA -> <fresh>.PKT A17 B0 {15}",
          "packets/BA47D6C0.PKO -> <fresh>.PKT A17 B0 {16}", "f/c A41 B8", "f/i A40 B8",
          "f/d A42 B8", "f/f A40 B8", "f/h A40 B8", "f/bc.txt A0 B0", "boxdir/sub.zip A1 B0"}) {
      w.push_back(s);
    }
    w.push_back(kAkaOut);
    cases.push_back({"answering, no restriction", true, kSendFree, w, false});
  }
  {
    // Both restrictions leave only the packets, without requests, boxes, attaches, routed packets
    // or flow files. They differ in the marker: only kSendHoldFiles on an outgoing call makes the
    // .HXT.
    std::vector<std::string> w = kCallPackets;
    w.push_back(kAkaOut);
    cases.push_back({"calling, mail only (MAILONLY)", false, kSendMailOnly, w, false});
    cases.push_back({"calling, remote holds files (HXT)", false, kSendHoldFiles, w, true});
  }
  {
    // A broadcast is still offered under this restriction, and no .HXT is made because the remote
    // called us.
    std::vector<std::string> w = answer_packets;
    w.push_back("f/bc.txt A0 B0");
    w.push_back(kAkaOut);
    cases.push_back({"answering, mail only", true, kSendHoldFiles, w, false});
  }
  cases.push_back({"calling, remote picks up nothing (HAT)", false, kSendNothing, {}, false});
  cases.push_back({"answering, caller picks up nothing (NPU)", true, kSendNothing, {}, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, since building can rewrite the .FLO and create a marker that would
    // carry over into the next one.
    Tree w;
    fill_everything(w);
    std::vector<std::string> before = w.t.files();
    w.options.answering = c.answering;
    w.options.send_restriction = c.restriction;
    LogCapture log;
    SendList list = w.build();
    EXPECT_EQ(describe_all(w.t, list), c.want);
    EXPECT_EQ(w.t.exists("flags/BA47D6C0.HXT"), c.hxt);
    // The plain sum holds only because nothing here is a duplicate or an empty packet; those are
    // listed but add nothing to total().
    int64_t total = 0;
    for (const SendEntry& e : list.entries()) total += e.size;
    EXPECT_EQ(list.total(), total);
    // Building takes nothing away but the flow file's sent ('~') line.
    for (const std::string& f : before) EXPECT_TRUE(w.t.exists(f)) << f;
    if (c.restriction == kSendFree && !c.answering) {
      EXPECT_EQ(list.request_messages(), std::vector<uint16_t>{12});
    }
  }
}

// A .PKT without an .MDX naming its message is not offered. Once message 7 is indexed, the .XMA is
// offered in place of the .PKT, with the bundle flag (B32), a name ending in a weekday and a
// digit, and the same message to mark.
TEST(SendList, OwnPacketNeedsItsIndexAndBundleReplacesIt) {
  Tree w;
  w.t.write("packets/BA47D6C0.PKT", packet_bytes("orphan"));
  EXPECT_TRUE(w.build({}).entries().empty());

  w.t.write("packets/BA47D6C0.MDX", mdx_bytes({{kMdxPacket, 7}}));
  w.t.write("packets/BA47D6C0.XMA", "compressed");
  SendList list = w.build({});
  EXPECT_EQ(describe_all(w.t, list),
            std::vector<std::string>{"packets/BA47D6C0.XMA -> BA47D6C0.MO0 A17 B32 {7}"});
}

TEST(SendList, EmptyPacketAddsNothingToTheTotal) {
  Tree w;
  w.t.write("out/139C0063.CUT", packet_bytes());  // a poll: header and terminator
  w.t.write("out/139C0063.OUT", packet_bytes("mail"));
  SendList list = w.build({});
  ASSERT_EQ(list.entries().size(), 2u);
  // Both packets are listed, but the 64 bytes are those of the .OUT alone.
  EXPECT_EQ(list.total(), 64);
}

// The .CLO is read before the .FLO, so its entry stays active. The later one remains in the list
// with kSendDisabled set, and the ten bytes count once.
TEST(SendList, SameFileInTwoFlowFilesIsSentOnce) {
  Tree w;
  std::string f = w.file("twice.zip", "0123456789");
  w.t.write("out/139C0063.CLO", f + "\r\n");
  w.t.write("out/139C0063.FLO", "^" + f + "\r\n");
  SendList list = w.build({});
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].flags_b & kSendDisabled, 0);
  EXPECT_EQ(list.entries()[1].flags_b & kSendDisabled, kSendDisabled);
  EXPECT_EQ(list.total(), 10);
}

TEST(SendList, FlowFileOfOnlySentLinesIsDeleted) {
  Tree w;
  w.t.write("out/139C0063.FLO", "~" + w.file("a") + "\r\n~" + w.file("b") + "\r\n");
  w.t.write("out/139C0063.CLO", ";just a comment\r\n");
  // The temporary list is destroyed at the end of this statement, so the two checks below see the
  // state after both building and destruction.
  EXPECT_TRUE(w.build({}).entries().empty());
  EXPECT_FALSE(w.t.exists("out/139C0063.FLO"));
  EXPECT_FALSE(w.t.exists("out/139C0063.CLO"));
}

// Truncate turns into delete for both sources: the attach gets A5 = 4 + 1 instead of 6, and the
// flow file entry A41 instead of 42.
TEST(SendList, KillTruncateDeletesInsteadOfTruncating) {
  Tree w;
  w.options.kill_truncate = true;
  w.t.write("out/139C0063.FLO", "#" + w.file("t") + "\r\n");
  w.t.write("packets/BA47D6C0.FDX", testing::fdx_bytes({{kFdxTruncate | kFdxFinal, 3, 4,
                                                          w.file("a")}}));
  SendList list = w.build({});
  EXPECT_EQ(describe_all(w.t, list),
            (std::vector<std::string>{"f/a A5 B0 #3", "f/t A41 B8"}));
}

// A message may be marked sent only when none of its files is still waiting. With "first" delayed,
// "second" goes out with -1 in place of message 20. With "routed" delayed, message 21 is taken off
// the .PKA, which is still sent but now carries an empty message list.
TEST(SendList, DelayedFilesStayAndTheirMessagesStayUnsent) {
  Tree w;
  w.hooks.delayed = {"late.zip", "first", "routed"};
  w.t.write("out/139C0063.FLO", w.file("late.zip") + "\r\n");
  w.t.write("packets/BA47D6C0.PKA", packet_bytes("routed"));
  w.t.write("packets/BA47D6C0.FDX",
            fdx_bytes({{kFdxFinal, 0, 4, w.file("first")},    // dropped: the attach is gone
                       {kFdxFinal, 20, 4, w.file("second")},  // sent, message not marked
                       {0, 21, 4, w.file("routed")},          // delayed: excluded
                       {0, 21, 4, w.file("routed2")}}));
  LogCapture log;
  SendList list = w.build({});
  EXPECT_EQ(describe_all(w.t, list),
            (std::vector<std::string>{"f/second A4 B0 #-1", "f/routed2 A4 B128 #21",
                                      "packets/BA47D6C0.PKA -> <fresh>.PKT A17 B0"}));
  EXPECT_TRUE(w.t.exists("out/139C0063.FLO"));  // kept for later
  EXPECT_TRUE(log.contains("Message 21 excluded")) << log.all();
}

TEST(SendList, HeldRequestsAreNotedOncePerSession) {
  struct Case {
    RequestRestriction restriction;
    const char* log;
    bool hfr;
  };
  // The 60 minutes come from the default ch_interval of 3600 seconds. Only the held case leaves a
  // .HFR marker.
  const Case kCases[] = {
      {kRequestsHeld, "File requests not accepted by 2:5020/99, next try in 60 min.", true},
      {kRequestsRefused, "2:5020/99 accepts no file requests now", false},
      {kRequestsOutsideHours, "File requests held for this session", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.restriction);
    Tree w;
    w.options.request_restriction = c.restriction;
    w.t.write("packets/BA47D6C0.REQ", "A\r\n");
    w.t.write("out/139C0063.REQ", "B\r\n");
    testing::EnglishMessages english;
    LogCapture log;
    SendList list = w.build({});
    EXPECT_TRUE(list.entries().empty());
    EXPECT_TRUE(log.contains(c.log)) << log.all();
    // Two request files wait, in packets/ and in out/, yet the notice may be logged only once.
    EXPECT_EQ(LogCapture::lines().size(), 1u) << log.all();
    EXPECT_EQ(w.t.exists("flags/BA47D6C0.HFR"), c.hfr);
  }
}

// A clock whose every look costs ten seconds.
class SlowClock : public FakeClock {
 public:
  // 1000 hundredths are ten seconds, so the budget of 20 seconds is used up after a few looks.
  int64_t now_hundredths() override {
    h_ += 1000;
    return h_;
  }

 private:
  int64_t h_ = 0;
};

TEST(SendList, SizesAreNotReadOnceTheTimeBudgetIsUsed) {
  Tree w;
  std::string flo;
  for (int i = 0; i < 30; ++i) flo += w.file("n" + std::to_string(i), "xy") + "\r\n";
  w.t.write("out/139C0063.FLO", flo);
  SlowClock slow;
  // Built by hand because Tree::build would pass the ordinary clock.
  SendList list(w.dirs, w.options, w.hooks, slow);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  ASSERT_EQ(list.entries().size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // The sizes of entries 0 to 18 are read, two bytes each, and the rest are not. If the clock
    // were asked for every file, the budget would end within the first few, so this limit also
    // fixes how seldom it is asked; changing that moves the 19.
    EXPECT_EQ(list.entries()[i].size, i < 19 ? 2u : kSizeNotTaken);
  }
}

TEST(SendList, FastScanTakesNoSizes) {
  Tree w;
  w.options.fast_scan = true;
  w.t.write("out/139C0063.FLO", w.file("a", "abc") + "\r\n" + w.file("a", "abc") + "\r\n");
  SendList list = w.build({});
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].size, kSizeNotTaken);
  EXPECT_EQ(list.entries()[1].flags_b & kSendDisabled, 0);  // no duplicate search either
}

// The order follows the flavour and not the writing: .CUT is index 0 although it was written
// second. Passing the end empties the list, so indexes and references from the walk are no longer
// valid, while another send_list_next still returns -1.
TEST(SendList, WalkEndsAndFreesTheList) {
  Tree w;
  w.t.write("out/139C0063.OUT", packet_bytes("a"));
  w.t.write("out/139C0063.CUT", packet_bytes("b"));
  SendList list = w.build({});
  std::vector<int> seen;
  for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) seen.push_back(i);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_TRUE(list.entries().empty());
  EXPECT_EQ(list.send_list_next(), -1);
}

// The walk after the first one adds what the session produced, and nothing
// the first walk offered: kept and truncated attaches are not sent twice,
// a refused attach packet is not read again.
TEST(SendList, SecondWalkNeverOffersWhatTheFirstOffered) {
  Tree w;
  w.t.write("packets/BA47D6C0.FDX", fdx_bytes({{kFdxFinal, 13, 4, w.file("kept")},
                                               {kFdxTruncate | kFdxFinal, 14, 4, w.file("trunc")},
                                               {0, 15, 4, w.file("routed")}}));
  w.t.write("packets/BA47D6C0.PKA", packet_bytes("routed"));
  w.t.write("out/139C0063.FLO", w.file("refused") + "\r\n");
  SendList list = w.build({});
  for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) {
    // The routed packet and the flow file's entry are refused; the three attaches count as
    // delivered.
    bool refuse = list.entry(i).path.find("PKA") != std::string::npos ||
                  list.entry(i).path.find("refused") != std::string::npos;
    list.after_send(i, refuse ? kAfterSendRefused : kAfterSendDelivered);
  }
  EXPECT_EQ(w.t.read("f/trunc"), "");
  EXPECT_TRUE(w.t.exists("packets/BA47D6C0.PKA"));
  // Made during the session: one more line in the flow file.
  w.t.write("out/139C0063.FLO", w.file("refused") + "\r\n" + w.file("fresh") + "\r\n");
  // The first walk has already freed its entries, so the next walk sees only what is added here.
  // "refused" stands in the flow file again but was offered before, so only "fresh" may come up.
  list.add_session_outbound();
  std::vector<std::string> offered;
  for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) {
    // A path offered before may be absent or merely disabled; the test accepts both.
    if (!(list.entry(i).flags_b & kSendDisabled)) offered.push_back(list.entry(i).path);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{w.f("fresh")}));
}

// After a good call the remote's BSO requests that went out are deleted;
// one that was never offered (held requests, mail only, HXT) or that the
// remote refused waits for the next call. An immediate call to a node that
// takes no requests drops them.
TEST(SendList, SessionEndDeletesBsoRequestsThatWentOutAndMarksRequestMessages) {
  struct Case {
    const char* what;
    RequestRestriction restriction;
    SendRestriction send_restriction;
    bool immediate;
    int result;  // what the remote did with each request offered
    bool deleted;
  };
  const Case kCases[] = {
      {"sent", kRequestsFree, kSendFree, false, kAfterSendDelivered, true},
      {"refused by the remote", kRequestsFree, kSendFree, false, kAfterSendRefused, false},
      {"mail only (HXT)", kRequestsFree, kSendHoldFiles, false, kAfterSendDelivered, false},
      {"held (.HFR)", kRequestsHeld, kSendFree, false, kAfterSendDelivered, false},
      {"not accepted now", kRequestsRefused, kSendFree, false, kAfterSendDelivered, false},
      {"not accepted now, immediate call", kRequestsRefused, kSendFree, true, kAfterSendDelivered,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Tree w;
    w.options.request_restriction = c.restriction;
    w.options.send_restriction = c.send_restriction;
    w.options.immediate_call = c.immediate;
    w.t.write("out/139C0063.REQ", "A\r\n");
    // The lower-case extension on the AKA's file checks that the search ignores case and covers
    // the AKAs too.
    w.t.write("out/139C0062.req", "B\r\n");
    w.t.write("packets/BA47D6C0.REQ", "C\r\n");
    w.t.write("packets/BA47D6C0.MDX", mdx_bytes({{kMdxRequest, 30}, {kMdxRequest, 31}}));
    SendList list = w.build({kAka});
    for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) {
      list.after_send(i, c.result);
    }
    // The walk above has passed the end and freed the entries, so what was delivered has to be
    // remembered apart from them.
    list.session_end_outbound();
    EXPECT_EQ(w.t.exists("out/139C0063.REQ"), !c.deleted);
    EXPECT_EQ(w.t.exists("out/139C0062.req"), !c.deleted);
    std::vector<uint16_t> want;
    // Marking depends on the two restrictions and not on the remote's answer: 30 and 31 are marked
    // in the refused case as well, although the BSO files stay.
    if (c.restriction == kRequestsFree && c.send_restriction == kSendFree) want = {30, 31};
    EXPECT_EQ(w.hooks.marked, want);
  }
}

}  // namespace
}  // namespace korvex
