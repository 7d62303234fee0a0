#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "outbound/send_list.h"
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

// The BSO name is the net and the node as four hex digits each: 5020 is 139C and 99 is 0063.
constexpr Address kMain{2, 5020, 99, 0};  // key BA47D6C0, BSO 139C0063

// The directories, clock, hooks and options a SendList is built from. Options must be changed
// before the list is constructed, and the Tree has to outlive the list, which reports into its
// hooks.
struct Tree {
  TempTree t;
  OutboundDirs dirs;
  FakeClock clock;
  RecordingHooks hooks;
  SendListOptions options;

  Tree() {
    for (const char* d : {"packets", "out", "flags", "f", "work"}) t.mkdir(d);
    dirs.packets = t.path("packets/");
    dirs.bink_outbound = t.path("out/");
    dirs.flag_dir = t.path("flags/");
    dirs.main_zone = 2;
    options.answering = true;
  }
  // Only forms the path, so it also serves for files that must not exist; file() creates the file
  // as well.
  std::string f(std::string_view name) const { return t.path("f/" + std::string(name)); }
  std::string file(std::string_view name) const {
    t.write("f/" + std::string(name), "content of " + std::string(name));
    return f(name);
  }
  // nullopt when the file is gone.
  std::optional<std::string> state(std::string_view rel) const {
    // The optional keeps a deleted file apart from a truncated one, which exists and reads as an
    // empty string.
    if (!t.exists(rel)) return std::nullopt;
    return t.read(rel);
  }
};

TEST(AfterSend, FlowFileWithEveryPrefixAndResult) {
  auto make = [](Tree& w) {
    std::string flo;
    flo += w.file("plain") + "\r\n";
    flo += "+" + w.file("plus") + "\r\n";
    flo += "^" + w.file("caret") + "\r\n";
    flo += "-" + w.file("minus") + "\r\n";
    flo += "=" + w.file("equal") + "\r\n";
    flo += "#" + w.file("hash") + "\r\n";
    flo += "~" + w.file("tilde") + "\r\n";
    flo += "^" + w.file("refused") + "\r\n";
    w.t.write("out/139C0063.FLO", flo);
  };
  const std::string kKept = "content of ";
  struct Case {
    const char* name;
    bool kill_truncate;
    std::vector<int> results;  // for the entries in order, until the list ends
    // file -> content, "" for empty, "-" for gone
    std::map<std::string, std::string> files;
    // the flow file afterwards (lines without the path prefix "f/"), "-" gone
    std::string flow;
  };
  // In the results 1 is delivered, 0 refused and -1 the end of the batch. Any rewrite of the flow
  // file also drops the "~" line, although its file was never offered. With -1 on the first entry
  // nothing has been delivered, so no rewrite takes place and the "~" line survives with the rest;
  // with -1 on the fourth, three deliveries are enough to cause one.
  const Case kCases[] = {
      {"all delivered but the last refused",
       false,
       {1, 1, 1, 1, 1, 1, 0},
       {{"plain", "k"}, {"plus", "k"}, {"caret", "-"}, {"minus", "-"}, {"equal", "-"},
        {"hash", ""}, {"tilde", "k"}, {"refused", "k"}},
       "^refused\r\n"},
      {"Kill_Truncate deletes the '#' file",
       true,
       {1, 1, 1, 1, 1, 1, 0},
       {{"plain", "k"}, {"plus", "k"}, {"caret", "-"}, {"minus", "-"}, {"equal", "-"},
        {"hash", "-"}, {"tilde", "k"}, {"refused", "k"}},
       "^refused\r\n"},
      {"everything delivered",
       false,
       {1, 1, 1, 1, 1, 1, 1},
       {{"plain", "k"}, {"plus", "k"}, {"caret", "-"}, {"minus", "-"}, {"equal", "-"},
        {"hash", ""}, {"tilde", "k"}, {"refused", "-"}},
       "-"},
      {"batch fails on the first file: nothing changes",
       false,
       {-1},
       {{"plain", "k"}, {"plus", "k"}, {"caret", "k"}, {"minus", "k"}, {"equal", "k"},
        {"hash", "k"}, {"tilde", "k"}, {"refused", "k"}},
       "plain\r\n+plus\r\n^caret\r\n-minus\r\n=equal\r\n#hash\r\n~tilde\r\n^refused\r\n"},
      {"batch fails on the fourth file",
       false,
       {1, 1, 1, -1},
       {{"plain", "k"}, {"plus", "k"}, {"caret", "-"}, {"minus", "k"}, {"equal", "k"},
        {"hash", "k"}, {"tilde", "k"}, {"refused", "k"}},
       "-minus\r\n=equal\r\n#hash\r\n^refused\r\n"},
      {"refused files stay, delivered ones leave",
       false,
       {0, 1, 0, 1, 0, 1, 0},
       {{"plain", "k"}, {"plus", "k"}, {"caret", "k"}, {"minus", "-"}, {"equal", "k"},
        {"hash", ""}, {"tilde", "k"}, {"refused", "k"}},
       "plain\r\n^caret\r\n=equal\r\n^refused\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tree w;
    w.options.kill_truncate = c.kill_truncate;
    make(w);
    SendList list(w.dirs, w.options, w.hooks, w.clock);
    ASSERT_EQ(list.build_send_list(kMain, {}), 0);
    // Eight lines give seven entries because the "~" line is passed over, so index 6 is the file
    // "refused".
    ASSERT_EQ(list.entries().size(), 7u);
    // A row may stop early: after -1 the remaining entries get no report, as in a batch that ended
    // there.
    for (size_t i = 0; i < c.results.size(); ++i) list.after_send(static_cast<int>(i), c.results[i]);
    for (const auto& [name, want] : c.files) {
      SCOPED_TRACE(name);
      std::optional<std::string> got = w.state("f/" + name);
      if (want == "-") {
        EXPECT_FALSE(got.has_value());
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want == "k" ? kKept + name : want);
      }
    }
    std::string flow = c.flow;
    if (flow != "-") {
      // Put the directory back in front of each path.
      std::string full;
      size_t pos = 0;
      while (pos < flow.size()) {
        size_t end = flow.find("\r\n", pos);
        std::string line = flow.substr(pos, end - pos);
        // A prefix character has to stay in front of the directory: "^refused" is split after one
        // character, while "plain" is split at 0 and gets the whole path. Each line in the table
        // must end in CRLF, since pos moves on by that pair.
        size_t at = std::string("+^-=#~").find(line[0]) != std::string::npos ? 1 : 0;
        full += line.substr(0, at) + w.f(line.substr(at)) + "\r\n";
        pos = end + 2;
      }
      EXPECT_EQ(w.state("out/139C0063.FLO"), full);
    } else {
      EXPECT_FALSE(w.t.exists("out/139C0063.FLO"));
    }
    // The rewrite must not leave a second file beside the flow file, whether lines remained or the
    // flow file went away.
    EXPECT_FALSE(w.t.exists("out/139C0063.FL~"));
  }
}

TEST(AfterSend, TwoOfThreeSentLeavesTheThirdLine) {
  Tree w;
  std::string a = w.file("a"), b = w.file("b"), c = w.file("c");
  w.t.write("out/139C0063.FLO", "^" + a + "\r\n^" + b + "\r\n^" + c + "\r\n");
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  int i = list.send_list_first();
  list.after_send(i, kAfterSendDelivered);
  i = list.send_list_next();
  list.after_send(i, kAfterSendDelivered);
  i = list.send_list_next();  // the session ends before the third is reported
  // Neither reported entry is the last of its list and neither failed, so after_send itself has
  // not rewritten the flow file. The two lines must be gone once the walk has returned -1, and the
  // third stays because it was never marked handled.
  EXPECT_EQ(list.send_list_next(), -1);
  EXPECT_EQ(w.t.read("out/139C0063.FLO"), "^" + c + "\r\n");
  EXPECT_FALSE(w.t.exists("f/a"));
  EXPECT_TRUE(w.t.exists("f/c"));
}

TEST(AfterSend, SessionCutShortStillUpdatesTheFlowFile) {
  Tree w;
  std::string a = w.file("a"), b = w.file("b");
  w.t.write("out/139C0063.FLO", a + "\r\n" + b + "\r\n");
  {
    // The inner block destroys the list before the flow file is read. With only the first of two
    // entries delivered, this is the last chance for its line to leave, and b must still be listed
    // for the next session.
    SendList list(w.dirs, w.options, w.hooks, w.clock);
    ASSERT_EQ(list.build_send_list(kMain, {}), 0);
    list.after_send(list.send_list_first(), kAfterSendDelivered);
  }  // no -1, no walk past the end: the carrier was simply gone
  EXPECT_EQ(w.t.read("out/139C0063.FLO"), b + "\r\n");
  EXPECT_TRUE(w.t.exists("f/a"));
}

TEST(AfterSend, OutboundMadeDuringTheSessionGoesOutInASecondWalk) {
  Tree w;
  w.t.write("out/139C0063.OUT", packet_bytes("m"));
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) {
    list.after_send(i, kAfterSendDelivered);
  }
  w.t.write("out/139C0063.CUT", packet_bytes("packets are not looked at again"));
  w.t.write("out/139C0063.FLO", "^" + w.file("new") + "\r\n");
  // The result counts what was added: the flow file's one entry, not the .CUT written next to it.
  EXPECT_EQ(list.add_session_outbound(), 1);
  EXPECT_EQ(describe_all(w.t, list), std::vector<std::string>{"f/new A41 B8"});
}

TEST(AfterSend, SameFileInTwoFlowFilesLeavesBothOnce) {
  Tree w;
  std::string f = w.file("twice");
  // The first line has no prefix and means keep, the second has "^" and means delete, and both
  // name the same file. One of the two entries is disabled as a duplicate.
  w.t.write("out/139C0063.CLO", f + "\r\n");
  w.t.write("out/139C0063.FLO", "^" + f + "\r\n" + "^" + w.file("other") + "\r\n");
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  ASSERT_EQ(list.entries().size(), 3u);
  for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) {
    // The duplicate gets no report of its own. mark_duplicates_handled finds it by equal size and
    // name when its twin is delivered and marks it handled, so its line leaves its own flow file
    // too. Its delete flag is not acted on, which is why the file survives.
    if (list.entries()[static_cast<size_t>(i)].flags_b & kSendDisabled) continue;
    list.after_send(i, kAfterSendDelivered);
  }
  EXPECT_FALSE(w.t.exists("out/139C0063.CLO"));
  EXPECT_FALSE(w.t.exists("out/139C0063.FLO"));
  EXPECT_TRUE(w.t.exists("f/twice"));  // the delivered entry said keep
  EXPECT_FALSE(w.t.exists("f/other"));
}

TEST(AfterSend, PacketsMarkTheirMessagesAndBundlesTakeTheirSources) {
  Tree w;
  w.t.write("packets/BA47D6C0.MDX", mdx_bytes({{kMdxPacket, 10}, {kMdxPacket, 11},
                                               {kMdxHoldPacket, 12}}));
  w.t.write("packets/BA47D6C0.PKT", packet_bytes("n"));
  w.t.write("packets/BA47D6C0.XKT", packet_bytes("n"));
  w.t.write("packets/BA47D6C0.XMA", "bundle");
  w.t.write("packets/BA47D6C0.PKH", packet_bytes("h"));
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  // The entries are the bundle .XMA and the hold packet .PKH; the .PKT the bundle was made from is
  // not offered beside it.
  ASSERT_EQ(list.entries().size(), 2u);
  // The bundle is deleted, and remove_bundle_sources takes the .PKT and .XKT with it. Its
  // extension is not .XMH, so the .PKH is left alone. Messages 10 and 11 are marked, while 12
  // belongs to the hold packet.
  list.after_send(0, kAfterSendDelivered);
  EXPECT_EQ(w.hooks.marked, (std::vector<uint16_t>{10, 11}));
  EXPECT_EQ(w.t.files(), (std::vector<std::string>{"packets/BA47D6C0.MDX",
                                                   "packets/BA47D6C0.PKH"}));
  list.after_send(1, kAfterSendRefused);
  EXPECT_TRUE(w.t.exists("packets/BA47D6C0.PKH"));
  EXPECT_EQ(w.hooks.marked, (std::vector<uint16_t>{10, 11}));
}

TEST(AfterSend, RefusedDirectAttachLeavesItsMessageUnsent) {
  Tree w;
  // An attach of several files carries its message number on the last one and 0 on those before:
  // a1, a2 and a3 together are message 30, and b1 alone is message 31.
  w.t.write("packets/BA47D6C0.FDX",
            fdx_bytes({{kFdxFinal | kFdxDelete, 0, 4, w.file("a1")},
                       {kFdxFinal, 0, 4, w.file("a2")},
                       {kFdxFinal | kFdxDelete, 30, 4, w.file("a3")},
                       {kFdxFinal | kFdxDelete, 31, 4, w.file("b1")}}));
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  int64_t total = list.total();
  // The refused entry has message 0, so after_send walks forward: it drops a2, then drops a3,
  // clears its number 30 and stops there. b1 belongs to the next attach and is not reached.
  list.after_send(0, kAfterSendRefused);
  EXPECT_EQ(describe_all(w.t, list),
            (std::vector<std::string>{"f/a1 A5 B0", " A4 B0", " A5 B0", "f/b1 A5 B0 #31"}));
  // Only the dropped followers leave the total; the refused a1 keeps its path and its share.
  EXPECT_EQ(list.total(), total - 2 * 13);  // "content of a2", "content of a3"
  // Dropping empties an entry in place without erasing it, so b1 is still index 3.
  list.after_send(3, kAfterSendDelivered);
  EXPECT_EQ(w.hooks.marked, std::vector<uint16_t>{31});
  for (const char* f : {"f/a1", "f/a2", "f/a3"}) EXPECT_TRUE(w.t.exists(f)) << f;
  EXPECT_FALSE(w.t.exists("f/b1"));
}

TEST(AfterSend, RefusedRoutedAttachIsPackedAgain) {
  Tree w;
  w.t.write("packets/BA47D6C0.PKA", packet_bytes("routed"));
  w.t.write("packets/BA47D6C0.FDX",
            fdx_bytes({{0, 40, 4, w.file("r1")}, {0, 41, 4, w.file("r2")}}));
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  ASSERT_EQ(list.entries().size(), 3u);
  testing::EnglishMessages english;
  LogCapture log;
  // The refusal has to come before the packet's report. It excludes message 40, so that the
  // packet, delivered last, marks 41 alone; in the other order 40 would be marked sent although
  // its file stayed behind.
  list.after_send(0, kAfterSendRefused);
  list.after_send(1, kAfterSendDelivered);
  list.after_send(2, kAfterSendDelivered);
  EXPECT_TRUE(log.contains("Message 40 excluded")) << log.all();
  // The routed files' messages are marked through the packet only.
  EXPECT_EQ(w.hooks.marked, std::vector<uint16_t>{41});
}

TEST(AfterSend, RequestReportFollowsTheAnsweringEntries) {
  Tree w;
  w.options.work_dir = w.t.path("work/");
  w.t.write("out/139C0063.OUT", packet_bytes("m"));
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  // Two answers of 3000 and 2200 bytes, the first refused: the report and
  // the traffic count the delivered one only.
  SendEntry served;
  served.flags_b = kSendFreqAnswer | kSendFreqFirst;
  served.size = 3000;
  served.path = w.file("refused");
  int refused = list.add_entry(served);
  served.flags_b = kSendFreqAnswer | kSendFreqReport;
  served.size = 2200;
  served.path = w.file("served");
  int answer = list.add_entry(served);
  w.t.write("work/freq.pkh", packet_bytes("report"));
  w.t.write("work/FAILED.PKH", packet_bytes("failed"));
  list.after_send(refused, kAfterSendRefused);
  EXPECT_EQ(w.hooks.reports, 0);
  list.after_send(answer, kAfterSendDelivered);
  EXPECT_EQ(w.hooks.reports, 1);
  EXPECT_EQ(w.hooks.report_kb, 2);
  EXPECT_EQ(w.hooks.traffic, 1);
  EXPECT_EQ(w.hooks.traffic_kb, 2);
  ASSERT_EQ(list.entries().size(), 5u);
  EXPECT_EQ(testing::describe(w.t, list.entries()[3]), "work/freq.pkh -> <fresh>.PKT A17 B0");
  EXPECT_EQ(testing::describe(w.t, list.entries()[4]), "work/FAILED.PKH -> <fresh>.PKT A17 B0");
  EXPECT_NE(list.entries()[3].send_as, list.entries()[4].send_as);

  // A batch that fails on an answer: only the traffic delivered before it.
  served.flags_b = kSendFreqAnswer;
  served.size = 4096;
  int delivered = list.add_entry(served);
  list.after_send(delivered, kAfterSendDelivered);
  int failed = list.add_entry(served);
  list.after_send(failed, kAfterSendFailed);
  EXPECT_EQ(w.hooks.reports, 1);
  EXPECT_EQ(w.hooks.traffic, 2);
  EXPECT_EQ(w.hooks.traffic_kb, 6);
}

// Damaged outbound files are reported and left out; everything else still
// goes out, and after a session that delivered all that was offered nothing
// is gone that was not sent.
TEST(AfterSend, BadInputIsReportedSkippedAndKept) {
  Tree w;
  testing::EnglishMessages english;
  std::string good = w.file("good");
  w.t.mkdir("elsewhere");
  w.t.write("out/139C0063.FLO",
            "^" + w.f("") + std::string(300, 'L') + "\r\n" +        // overlong
                std::string("\x01\x02\xff junk\r\n") +               // binary
                "^" + w.f("gone") + "\r\n" +                         // does not exist
                "^" + w.t.path("elsewhere") + "\r\n" +               // a directory
                "^../../../../../../etc/korvex-no-such-file\r\n" +   // outside, missing
                "^" + good + "\r\n");
  w.t.write("out/139C0063.CUT", std::string(30, 'p'));  // shorter than its header
  w.t.write("out/139C0063.OUT", packet_bytes("mail"));
  w.t.write("packets/BA47D6C0.FDX",
            fdx_bytes({{kFdxFinal | kFdxDelete, 50, 4, w.file("att")}}) + std::string(77, 'z'));
  w.t.write("packets/BA47D6C0.MDX", mdx_bytes({{kMdxPacket, 60}}) + "\x01\x00\x07");
  w.t.write("packets/BA47D6C0.PKT", packet_bytes("own"));
  // Taken after the last write, so that the loop below can account for each file, the damaged ones
  // included.
  std::vector<std::string> before = w.t.files();

  LogCapture log;
  SendList list(w.dirs, w.options, w.hooks, w.clock);
  ASSERT_EQ(list.build_send_list(kMain, {}), 0);
  EXPECT_EQ(describe_all(w.t, list),
            (std::vector<std::string>{"packets/BA47D6C0.PKT -> <fresh>.PKT A17 B0 {60}",
                                      "out/139C0063.OUT -> <fresh>.PKT A17 B0",
                                      "f/att A5 B0 #50", "f/good A41 B8"}));
  for (const char* text : {"too long", "not text", "File not found: " , "f/gone",
                           "elsewhere", "korvex-no-such-file", "shorter than its header",
                           "not a multiple of 256", "not a multiple of 4"}) {
    EXPECT_TRUE(log.contains(text)) << text << "\n" << log.all();
  }
  for (int i = list.send_list_first(); i >= 0; i = list.send_list_next()) {
    list.after_send(i, kAfterSendDelivered);
  }
  std::vector<std::string> sent = {"packets/BA47D6C0.PKT", "out/139C0063.OUT", "f/att",
                                   "f/good"};
  for (const std::string& f : before) {
    bool was_sent = std::find(sent.begin(), sent.end(), f) != sent.end();
    // The test works in both directions because each of the four delivered entries is one that
    // gets deleted. The record files, the short .CUT and the flow file must remain.
    EXPECT_EQ(w.t.exists(f), !was_sent) << f;
  }
  // The unsendable lines stay in the flow file; the sent one left it.
  std::string flo = w.t.read("out/139C0063.FLO");
  EXPECT_EQ(flo.find(good), std::string::npos);
  EXPECT_NE(flo.find("gone"), std::string::npos);
  EXPECT_NE(flo.find(std::string(300, 'L')), std::string::npos);
  EXPECT_NE(flo.find("junk"), std::string::npos);
  // The order is that of the entries: the packet with message 60 is offered before the attach with
  // message 50, and the .OUT between them marks nothing.
  EXPECT_EQ(w.hooks.marked, (std::vector<uint16_t>{60, 50}));
}

}  // namespace
}  // namespace korvex
