/*
 * Builds small outbound trees with queue files, flags and boxes, scans them, and checks which node
 * the call queue picks and how it sizes what waits. Most tests follow one path: list nodes in the
 * lookup, write files, scan, then ask for the next node. Flags, events, hold markers and options
 * are varied around that path to show which of them stops or permits a call. Changed options take
 * effect through set_options(), and time moves only on the world's own clock. The later tests
 * cover the counters, sorting, rescans, purge markers and flavour changes.
 */
#include "outbound/call_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "outbound/hold_markers.h"
#include "outbound/outbound_key.h"
#include "outbound/own_outbound.h"
#include "outbound/queue_files.h"
#include "outbound/testing/english_messages.h"
#include "outbound/testing/queue_fixture.h"

namespace korvex {
namespace {

using testing::closed_window;
using testing::LogCapture;
using testing::QueueWorld;

// "NNNNFFFF" of a node in the main zone.
std::string bso_name(int net, int node) {
  // Eight hex digits and the terminator fit for values up to FFFF. Net 5000 is 1388 in hex, so
  // node 5000/1 gives "13880001".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X%04X", net, node);
  return buf;
}

// The two addresses differ only in the node number. A comes first when nothing else decides, so a
// case that expects B shows a real preference.
constexpr Address kA{2, 5000, 1, 0};
constexpr Address kB{2, 5000, 2, 0};
const std::string kNameA = bso_name(5000, 1);
const std::string kNameB = bso_name(5000, 2);
// At 100 bytes it is above the 60-byte limit for announced packets that the size test relies on.
// The content is filler; the tests count only its length.
const std::string kPacket(100, 'p');

// setup runs after both nodes are listed and before the scan, so it can change node records,
// options, flags and files alike. An empty expected value means that no call may be made.
struct SelectionCase {
  const char* name;
  std::function<void(QueueWorld&)> setup;
  std::optional<Address> expected;
};

// Each case: node A and node B listed; what waits and what is set decides.
TEST(CallQueueSelection, WhoIsCalled) {
  const SelectionCase kCases[] = {
      {"normal packet", [](QueueWorld& w) { w.t.write("out/" + kNameA + ".OUT", kPacket); }, kA},
      {"hold packet and hold files alone are never called",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".HUT", kPacket);
         w.t.write("f.bin", "data");
         // The list names a file that exists, so the case rests on the hold flavour and not on an
         // empty list.
         w.t.write("out/" + kNameA + ".HLO", w.t.path("f.bin") + "\r\n");
       },
       std::nullopt},
      {"crash before normal",
       [](QueueWorld& w) {
         // A has mail too and would win at equal rank, so B can only come out through its crash
         // packet.
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.t.write("out/" + kNameB + ".CUT", kPacket);
       },
       kB},
      {"immediate flow before normal",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.t.write("f.bin", "data");
         w.t.write("out/" + kNameB + ".ILO", w.t.path("f.bin") + "\r\n");
       },
       kB},
      {"lower-case names count",
       [](QueueWorld& w) { w.t.write("out/" + kNameA + ".out", kPacket); }, kA},
      {"unlisted node",
       [](QueueWorld& w) {
         // Undoes the add() the loop has just done. The packet is still written, so waiting mail
         // alone does not make an unknown node callable.
         w.lookup.nodes.erase(kA);
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       std::nullopt},
      {"node down",
       [](QueueWorld& w) {
         w.lookup.nodes[kA].lines[0].line_flags = kLineDown;
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       std::nullopt},
      {"no phone number",
       [](QueueWorld& w) {
         w.lookup.nodes[kA].lines[0].phone.clear();
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       std::nullopt},
      {"call window closed",
       [](QueueWorld& w) {
         w.lookup.nodes[kA].lines[0].call_windows = closed_window();
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       std::nullopt},
      {"second line open when the first is closed",
       [](QueueWorld& w) {
         // The reference is to the node record, not to a line, so it stays valid when push_back
         // below reallocates the lines.
         NodeRecord& r = w.lookup.nodes[kA];
         r.lines[0].call_windows = closed_window();
         // The added line has an open window and a number of its own, which is enough to make the
         // node callable. This case checks only the address, not which line was picked.
         r.lines.push_back(DialLine{"127.0.0.1:2", "", always_window(), {}, 0, 0});
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       kA},
      {"I flag calls outside the window",
       [](QueueWorld& w) {
         w.lookup.nodes[kA].lines[0].call_windows = closed_window();
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         // The last argument is a lifetime in seconds. Ten minutes is far longer than the case
         // runs, so the flag is still in force at selection.
         w.queue->qflag_set(kA, kQFlagImmediate, 600);
       },
       kA},
      {"H flag holds",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.queue->qflag_set(kA, kQFlagHold, 600);
       },
       std::nullopt},
      {"crash mail goes out in spite of H",
       [](QueueWorld& w) {
         // Differs from the case before only in the packet's flavour: the same H flag stops .OUT
         // but not .CUT.
         w.t.write("out/" + kNameA + ".CUT", kPacket);
         w.queue->qflag_set(kA, kQFlagHold, 600);
       },
       kA},
      {"HOLD event",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.hooks.events.insert({kA, EventTest::kHold});
       },
       std::nullopt},
      {"FREEZE event holds even crash mail",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".CUT", kPacket);
         // FREEZE is stronger than both HOLD and the H flag, since even a crash packet does not
         // get past it.
         w.hooks.events.insert({kA, EventTest::kFreeze});
       },
       std::nullopt},
      {"undialable",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.queue->qflag_set(kA, kQFlagUndialable, 0);
       },
       std::nullopt},
      {"request only, inside the request window",
       [](QueueWorld& w) {
         // Requests have windows of their own. This case and the next differ only in that window,
         // so it alone decides for a node with nothing but a .REQ waiting.
         w.lookup.nodes[kA].lines[0].request_windows = always_window();
         w.t.write("out/" + kNameA + ".REQ", "FILES\r\n");
       },
       kA},
      {"request only, outside the request window",
       [](QueueWorld& w) {
         w.lookup.nodes[kA].lines[0].request_windows = closed_window();
         w.t.write("out/" + kNameA + ".REQ", "FILES\r\n");
       },
       std::nullopt},
      {"request only with NOFREQ",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".REQ", "FILES\r\n");
         w.hooks.events.insert({kA, EventTest::kNoFreq});
       },
       std::nullopt},
      {"request only with requests held (.HFR)",
       [](QueueWorld& w) {
         // The marker is stamped from the world's clock, the same one the queue reads, so its age
         // does not depend on the real time.
         w.t.write("out/" + kNameA + ".REQ", "FILES\r\n");
         (void)set_hold_marker(w.dirs, kA, HoldMarker::kFreq, w.clock.now_seconds());
       },
       std::nullopt},
      {"fresh .HAT holds",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         (void)set_hold_marker(w.dirs, kA, HoldMarker::kAfterFailure, w.clock.now_seconds());
       },
       std::nullopt},
      {"an .HAT older than an hour is gone",
       [](QueueWorld& w) {
         // The marker is stamped 7200 seconds back, twice its lifetime of an hour, so it no longer
         // holds the packet.
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         (void)set_hold_marker(w.dirs, kA, HoldMarker::kAfterFailure,
                               w.clock.now_seconds() - 7200);
       },
       kA},
      {".HXT: files alone wait",
       [](QueueWorld& w) {
         w.t.write("f.bin", "data");
         // Files are the only traffic here. The next case sets the same marker with a packet
         // waiting and expects the call, so the marker separates files from mail.
         w.t.write("out/" + kNameA + ".FLO", w.t.path("f.bin") + "\r\n");
         (void)set_hold_marker(w.dirs, kA, HoldMarker::kUntilEvent, w.clock.now_seconds());
       },
       std::nullopt},
      {".HXT: mail goes",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         (void)set_hold_marker(w.dirs, kA, HoldMarker::kUntilEvent, w.clock.now_seconds());
       },
       kA},
      {"MAILONLY: files alone wait",
       [](QueueWorld& w) {
         w.t.write("f.bin", "data");
         w.t.write("out/" + kNameA + ".FLO", w.t.path("f.bin") + "\r\n");
         w.hooks.events.insert({kA, EventTest::kMailOnly});
       },
       std::nullopt},
      {"Call_Tries reached",
       [](QueueWorld& w) {
         w.options.call_tries = 2;
         w.set_options();
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         // The limit is inclusive: with call_tries at 2, the second counted attempt already stops
         // further calls.
         w.queue->count_call_attempt(kA);
         w.queue->count_call_attempt(kA);
       },
       std::nullopt},
      {"another task calls it",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         // The quote marks a call flag and the digits are the task number. Task 07 is not this
         // queue's own, whose call flag ends in '01, so the node counts as taken.
         w.t.write("flags/" + outbound_key_text(kA) + ".'07", "");
       },
       std::nullopt},
      {"another task is in a session with it",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         // A backquote in place of the quote marks a running session instead of a call; either one
         // keeps the node from being dialled.
         w.t.write("flags/" + outbound_key_text(kA) + ".`07", "");
       },
       std::nullopt},
      {"priority node first",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.t.write("out/" + kNameB + ".OUT", kPacket);
         w.queue->qflag_set(kB, kQFlagPriority, 600);
       },
       kB},
      {"with a priority node, no other node is called",
       [](QueueWorld& w) {
         w.t.write("out/" + kNameA + ".OUT", kPacket);
         w.t.write("out/" + kNameB + ".OUT", kPacket);
         w.queue->qflag_set(kB, kQFlagPriority, 600);
         // B is both priority and held, so it cannot be called itself, yet it still keeps A from
         // being called.
         w.queue->qflag_set(kB, kQFlagHold, 600);
       },
       std::nullopt},
      {"no port: not callable",
       [](QueueWorld& w) {
         w.options.port_configured = false;
         w.set_options();
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       std::nullopt},
      {"no port: a line that needs no modem",
       [](QueueWorld& w) {
         w.options.port_configured = false;
         w.set_options();
         // Without a port only a line flagged as needing no modem can be used. The case before has
         // the same options and an ordinary line, and expects no call.
         w.lookup.nodes[kA].lines[0].line_flags = kLineNoModem;
         w.t.write("out/" + kNameA + ".OUT", kPacket);
       },
       kA},
      {"own outbound normal packet",
       [](QueueWorld& w) { w.t.write("packets/" + outbound_key_text(kA) + ".PKT", kPacket); },
       kA},
      {"own outbound hold packet alone",
       [](QueueWorld& w) { w.t.write("packets/" + outbound_key_text(kA) + ".PKH", kPacket); },
       std::nullopt},
      {"normal file box",
       [](QueueWorld& w) { w.t.write("boxes/2.5000.1.0/file.zip", "zip"); }, kA},
      {"hold file box alone",
       [](QueueWorld& w) { w.t.write("boxes/2.5000.1.0.H/file.zip", "zip"); }, std::nullopt},
      {"own box directory (BOX)",
       [](QueueWorld& w) {
         // This directory lies outside boxes/ and its name carries no address, so the queue can
         // connect it with A only through the lookup's box list below.
         w.t.write("mybox/a.txt", "text");
         w.lookup.boxes.push_back({kA, w.t.path("mybox/")});
       },
       kA},
      {"point in its .PNT directory",
       [](QueueWorld& w) {
         // The point has to be listed itself; the entry for its node is not enough. The directory
         // names the node and the file name the point, so 00000007.OUT under 13880001.PNT belongs
         // to 2:5000/1.7.
         w.lookup.add({2, 5000, 1, 7});
         w.t.write("out/" + kNameA + ".PNT/00000007.OUT", kPacket);
       },
       Address{2, 5000, 1, 7}},
      {"node of another zone",
       [](QueueWorld& w) {
         w.lookup.add({31, 1, 2, 0});
         // The directory extension is the zone in three hex digits: 01F is zone 31. Nodes of the
         // main zone use plain out/.
         w.t.write("out.01F/" + bso_name(1, 2) + ".OUT", kPacket);
       },
       Address{31, 1, 2, 0}},
      {"own address is never queued",
       [](QueueWorld& w) {
         // The address is listed in the lookup, so it is left out because it is our own and not
         // because it is unknown.
         w.lookup.add({2, 5020, 999, 0});
         w.t.write("out/" + bso_name(5020, 999) + ".OUT", kPacket);
       },
       std::nullopt},
  };
  for (const SelectionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case keeps the files, flags and counters of one case out of the next.
    QueueWorld w;
    w.lookup.add(kA);
    w.lookup.add(kB);
    c.setup(w);
    // The scan must come after setup, since the entries are built from the files and options it
    // finds.
    w.scan();
    EXPECT_EQ(w.next(), c.expected);
  }
}

TEST(CallQueueSelection, HoldOnlyNodeIsListedButNotCalled) {
  QueueWorld w;
  w.lookup.add(kA);
  w.t.write("out/" + kNameA + ".HUT", kPacket);
  w.scan();
  // Being listed and being callable are separate: the entry exists with its held bytes, while
  // selection passes over it.
  ASSERT_EQ(w.addresses(), std::vector<Address>{kA});
  EXPECT_EQ(w.queue->entries()[0].bso_hold_mail, kPacket.size());
  EXPECT_EQ(w.next(), std::nullopt);
}

TEST(CallQueueSelection, RoundRobinFromTheCursorAndOneCallFlagAtATime) {
  QueueWorld w;
  w.lookup.add(kA);
  w.lookup.add(kB);
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  w.t.write("out/" + kNameB + ".OUT", kPacket);
  w.scan();

  NodeRecord r;
  // A successful pick fills in the node record and also sets the call flag on disk, which stays
  // until release_call_flag().
  ASSERT_EQ(w.queue->next_node_to_call(&r), NextCall::kEntry);
  EXPECT_EQ(r.address, kA);
  // selected is an index into the record's lines, so 0 is the first line.
  EXPECT_EQ(r.selected, 0);
  // Our call flag is there while the call runs, and goes with release.
  const std::string call_flag = w.t.path("flags/" + outbound_key_text(kA) + ".'01");
  EXPECT_TRUE(file_exists(call_flag));
  EXPECT_EQ(w.queue->tally().mail, kPacket.size());

  // A second task on the same flag directory does not take node A meanwhile.
  BusyFlagOptions second;
  second.task = 2;
  BusyFlags busy2(w.dirs, second, w.clock);
  CallQueue q2(w.dirs, w.options, w.clock, w.lookup, w.hooks, busy2);
  // The second queue takes over a copy of the entries instead of scanning. Both queues therefore
  // see the same nodes, and only the flag files on disk tell them apart.
  q2.restore(std::vector<QueueEntry>(w.queue->entries().begin(), w.queue->entries().end()));
  NodeRecord r2;
  // A comes first in this queue as well, but the flag of task 1 is still on disk, so the pick
  // moves on to B.
  ASSERT_EQ(q2.next_node_to_call(&r2), NextCall::kEntry);
  EXPECT_EQ(r2.address, kB);
  q2.release_call_flag();

  w.queue->release_call_flag();
  EXPECT_FALSE(file_exists(call_flag));
  // The main loop moves the cursor on after a call: B is next.
  w.queue->set_cursor(w.queue->entry_after_cursor());
  // Without the cursor step A would be eligible again, because its flag is released and its packet
  // still waits.
  EXPECT_EQ(w.next(), kB);
}

TEST(CallQueueSelection, NodeServedElsewhereSinceTheScanIsSkipped) {
  QueueWorld w;
  w.lookup.add(kA);
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  w.scan();
  // The files went in a session of another task before this one dialled.
  ASSERT_TRUE(remove_file(w.t.path("out/" + kNameA + ".OUT")).ok());
  // Selection checks the files again and does not rely on the sizes from the last scan, which
  // would still show 100 bytes for A.
  EXPECT_EQ(w.next(), std::nullopt);
  // The stale entry is dropped during selection, without another scan.
  EXPECT_TRUE(w.queue->empty());
}

TEST(CallQueueSelection, ImmediateRequestAndBareNumber) {
  QueueWorld w;
  w.lookup.add(kA).lines[0].call_windows = closed_window();
  // The second line is closed as well, so neither line could be picked on its window.
  w.lookup.nodes[kA].lines.push_back(DialLine{"127.0.0.1:2", "", closed_window(), {}, 0, 0});
  w.scan();
  // Nothing waits and the windows are closed: an immediate call still goes,
  // and asking for the next line moves to line 1.
  w.queue->request_immediate(kA, false);
  NodeRecord r;
  ASSERT_EQ(w.queue->next_node_to_call(&r), NextCall::kEntry);
  EXPECT_EQ(r.address, kA);
  w.queue->release_call_flag();
  w.queue->request_immediate(kA, true);
  ASSERT_EQ(w.queue->next_node_to_call(&r), NextCall::kEntry);
  EXPECT_EQ(r.selected, 1);
  w.queue->release_call_flag();

  w.queue->request_bare_number("127.0.0.1:60179");
  ASSERT_EQ(w.queue->next_node_to_call(&r), NextCall::kBareNumber);
  // A bare number has no node behind it, so the record carries the reserved address kBareNumber
  // and one line made from the number.
  EXPECT_EQ(r.address, kBareNumber);
  ASSERT_NE(r.selected_line(), nullptr);
  EXPECT_EQ(r.selected_line()->phone, "127.0.0.1:60179");
  // An unknown node's request is dropped.
  w.queue->request_immediate({2, 1, 1, 0}, false);
  EXPECT_EQ(w.queue->next_node_to_call(&r), NextCall::kNone);
  // The request is used up even though it led to no call, so it cannot come back on a later pick.
  EXPECT_FALSE(w.queue->immediate_requested());
}

TEST(CallQueueCounters, UndialableAfterFailedCallsUntilTheOperatorClearsIt) {
  // Installs the English texts, since the log lines are compared by their wording below.
  testing::EnglishMessages english;
  LogCapture log;
  QueueWorld w;
  w.options.undial_on_call_tries = 3;
  w.set_options();
  w.lookup.add(kA);
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  w.scan();
  // Two attempts stay one below the limit of 3, so the node must still be unmarked and callable.
  for (int i = 0; i < 2; ++i) w.queue->count_call_attempt(kA);
  EXPECT_FALSE(w.queue->qflag_test(kA, kQFlagUndialable));
  EXPECT_EQ(w.next(), kA);
  w.queue->count_call_attempt(kA);
  EXPECT_TRUE(w.queue->qflag_test(kA, kQFlagUndialable));
  EXPECT_TRUE(log.contains("3 call attempts reached, 2:5000/1 marked undialable")) << log.all();
  EXPECT_TRUE(log.contains("2:5000/1 marked undialable"));
  ASSERT_EQ(w.hooks.undialable.size(), 1u);
  EXPECT_EQ(w.hooks.undialable[0].second, UndialableMode::kCallsOrHandshakes);
  // Marking the node sets the attempt count back to 0. After the operator clears the flag, the
  // node has a full set of three attempts again.
  EXPECT_EQ(w.queue->flags_of(kA)->call_attempts, 0);
  // Each flag has a fixed place among the five letters, with a dash where it is not set; U is in
  // the fourth.
  EXPECT_EQ(w.queue->qflag_letters(kA), "---U-");
  EXPECT_EQ(w.next(), std::nullopt);
  w.queue->qflag_clear(kA, kQFlagUndialable);
  EXPECT_EQ(w.next(), kA);
}

TEST(CallQueueCounters, HandshakesAndAbortsHaveTheirOwnLimits) {
  LogCapture log;
  QueueWorld w;
  w.options.undial_on_hs_tries = 2;
  w.options.undial_on_session_aborts = 1;
  w.set_options();
  // Counters work on the flag records alone: neither node is in the lookup or the queue in this
  // test.
  w.queue->count_handshake_failure(kA);
  EXPECT_FALSE(w.queue->qflag_test(kA, kQFlagUndialable));
  w.queue->count_handshake_failure(kA);
  EXPECT_TRUE(w.queue->qflag_test(kA, kQFlagUndialable));
  w.queue->count_call_attempt(kB);
  w.queue->count_session_abort(kB);
  EXPECT_TRUE(w.queue->qflag_test(kB, kQFlagUndialable));
  // The earlier call attempt is gone as well, although it was the abort limit that marked the
  // node.
  EXPECT_EQ(w.queue->flags_of(kB)->call_attempts, 0);
  ASSERT_EQ(w.hooks.undialable.size(), 2u);
  EXPECT_EQ(w.hooks.undialable[1].second, UndialableMode::kSessionAborts);
  // Zone 0 and the bare number are not counted.
  w.queue->count_call_attempt({0, 1, 1, 0});
  w.queue->count_call_attempt(kBareNumber);
  // Only A and B have records, so the two uncounted addresses did not even create empty ones.
  EXPECT_EQ(w.queue->flag_records().size(), 2u);
}

TEST(CallQueueFlags, TimedFlagsExpireAndEmptyRecordsAreDropped) {
  QueueWorld w;
  // Several flags can be set at once and share one lifetime, here 60 seconds.
  w.queue->qflag_set(kA, kQFlagHold | kQFlagCrash, 60);
  EXPECT_TRUE(w.queue->qflag_test(kA, kQFlagHold));
  EXPECT_EQ(w.queue->qflag_letters(kA), "-H--C");
  // One second past the lifetime of 60 seconds.
  w.clock.advance_ms(61000);
  EXPECT_FALSE(w.queue->qflag_test(kA, kQFlagHold));
  // The time is already back to 0 though no scan pass has run. The record itself is still there
  // and goes only with the pass below.
  EXPECT_EQ(w.queue->flags_of(kA)->hold_until, 0u);
  w.queue->scan_pass();
  EXPECT_EQ(w.queue->flags_of(kA), nullptr);
}

TEST(CallQueueSort, Orders) {
  // mode is the sort_mode option: 2 sorts by address, 3 by address in reverse, 4 by size with the
  // smallest first. custom is a list of address masks separated by blanks; nodes matching an
  // earlier mask come first, and those matching none follow in the order of mode.
  struct Case {
    const char* name;
    uint16_t mode;
    const char* custom;
    std::vector<Address> expected;
  };
  // Sizes: 2:463/1 has the most, 2:50/1 the least.
  const std::vector<std::pair<Address, size_t>> nodes = {
      {{2, 5020, 1, 0}, 200}, {{2, 50, 1, 0}, 100},  {{2, 463, 1, 0}, 400},
      {{1, 5020, 1, 0}, 300}, {{2, 5, 1, 0}, 250},   {{2, 5020, 1, 2}, 150}};
  const Case kCases[] = {
      {"address: zone, net aligned left (463 < 50 < 5020), node, point",
       2,
       "",
       {{1, 5020, 1, 0}, {2, 463, 1, 0}, {2, 5, 1, 0}, {2, 50, 1, 0}, {2, 5020, 1, 0},
        {2, 5020, 1, 2}}},
      {"address reversed",
       3,
       "",
       {{2, 5020, 1, 2}, {2, 5020, 1, 0}, {2, 50, 1, 0}, {2, 5, 1, 0}, {2, 463, 1, 0},
        {1, 5020, 1, 0}}},
      {"size",
       4,
       "",
       {{2, 50, 1, 0}, {2, 5020, 1, 2}, {2, 5020, 1, 0}, {2, 5, 1, 0}, {1, 5020, 1, 0},
        {2, 463, 1, 0}}},
      {"custom order first, then address",
       2,
       "2:5020/*.* 1:*/*.*",
       {{2, 5020, 1, 0}, {2, 5020, 1, 2}, {1, 5020, 1, 0}, {2, 463, 1, 0}, {2, 5, 1, 0},
        {2, 50, 1, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueueWorld w;
    w.options.sort_mode = c.mode;
    w.options.sort_custom = c.custom;
    w.set_options();
    for (const auto& [a, size] : nodes) {
      const int64_t values[] = {static_cast<int64_t>(size)};
      // Updating the sizes of an unknown address also creates its entry, so the queue can be
      // filled without files or a scan.
      w.queue->queue_update_sizes(a, 0, values);
    }
    w.queue->queue_sort();
    EXPECT_EQ(w.addresses(), c.expected);
  }
  // Mode 0 leaves the order alone.
  QueueWorld w;
  w.options.sort_mode = 0;
  w.set_options();
  for (const auto& [a, size] : nodes) (void)w.queue->queue_entry_for(a);
  w.queue->queue_sort();
  // 2:5020/1 was entered first and stays first. An address sort would have put 1:5020/1 there.
  EXPECT_EQ(w.addresses()[0], (Address{2, 5020, 1, 0}));
}

TEST(CallQueueScan, SizesOfEveryStorage) {
  QueueWorld w;
  w.t.write("f1.bin", std::string(1000, 'a'));
  w.t.write("f2.bin", std::string(500, 'b'));
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  // The lower-case extension must be counted together with .OUT, and it is the one crash item in
  // this test.
  w.t.write("out/" + kNameA + ".cut", kPacket);
  w.t.write("out/" + kNameA + ".HUT", std::string(70, 'h'));
  // '~' lines are sent already; '^' and '#' prefixes are not part of the name.
  w.t.write("out/" + kNameA + ".FLO",
            "^" + w.t.path("f1.bin") + "\r\n~" + w.t.path("f2.bin") + "\r\n");
  w.t.write("out/" + kNameA + ".HLO", "#" + w.t.path("f2.bin") + "\r\n");
  w.t.write("out/" + kNameA + ".REQ", "FILES\r\n");
  const std::string key = outbound_key_text(kA);
  w.lookup.add(kA);  // the own outbound is found by the keys of known nodes
  w.t.write("packets/" + key + ".PKT", std::string(80, 'n'));
  w.t.write("packets/" + key + ".PKH", std::string(90, 'o'));
  w.t.write("packets/" + key + ".REQ", "X\r\n");
  std::vector<uint8_t> fdx;
  ASSERT_TRUE(encode_fdx_record({0, 0, 1000, w.t.path("f1.bin")}, &fdx));
  // The second record is appended to the same buffer, so the .FDX file holds one normal and one
  // held file.
  ASSERT_TRUE(encode_fdx_record({kFdxHold, 0, 500, w.t.path("f2.bin")}, &fdx));
  w.t.write("packets/" + key + ".FDX", std::string(fdx.begin(), fdx.end()));
  w.t.write("boxes/2.5000.1.0/a", "123");
  w.t.write("boxes/2.5000.1.0.H/b", "12345");
  w.scan();

  const QueueEntry* e = w.queue->find(kA);
  ASSERT_NE(e, nullptr);
  // The .OUT and the .cut packet, 100 bytes each; the .HUT packet is kept apart as hold mail.
  EXPECT_EQ(e->bso_mail, 200u);
  EXPECT_EQ(e->bso_hold_mail, 70u);
  // Only f1.bin counts. The line for f2.bin begins with '~', so its 500 bytes are left out.
  EXPECT_EQ(e->bso_files, 1000u);
  EXPECT_EQ(e->bso_hold_files, 500u);
  EXPECT_EQ(e->bso_request, 7u);
  EXPECT_EQ(e->own_mail, 80u);
  EXPECT_EQ(e->own_hold_mail, 90u);
  EXPECT_EQ(e->own_files, 1000u);
  EXPECT_EQ(e->own_hold_files, 500u);
  EXPECT_EQ(e->own_request, 3u);
  EXPECT_EQ(e->box, 3u);
  EXPECT_EQ(e->hold_box, 5u);
  // crash_until is a point in time, not a yes or no; the .cut packet puts it ahead of the clock.
  EXPECT_GT(e->crash_until, static_cast<uint32_t>(w.clock.now_seconds()));
  // The handshakes announce packets above 60 bytes and the normal files.
  const Address one[] = {kA};
  TrafficTally t = w.queue->traffic_for(one);
  // Own and BSO packets are 80 and 200 bytes. The held 90 and 70 bytes are not announced.
  EXPECT_EQ(t.mail, 80u + 200u);
  // The flow file, the .FDX record and the normal box add up to 2003 bytes; the held 500, 500 and
  // 5 stay out.
  EXPECT_EQ(t.files, 1000u + 1000u + 3u);

  // Fast scan counts a flow file by its own size; a flow file naming
  // nothing that exists still makes the node callable.
  QueueWorld fast;
  fast.options.fast_scan = true;
  fast.set_options();
  fast.t.write("out/" + kNameA + ".FLO", "/nonexistent/file\r\n");
  fast.t.write("out/" + kNameB + ".FLO", "");
  fast.scan();
  // The path has 17 characters and the line end two, so the flow file itself is 19 bytes long.
  EXPECT_EQ(fast.queue->find(kA)->bso_files, 19u);
  QueueWorld slow;
  slow.t.write("out/" + kNameA + ".FLO", "/nonexistent/file\r\n");
  slow.scan();
  EXPECT_EQ(slow.queue->find(kA)->bso_files, 0u);
  // The full scan finds no file to size, so a single byte of mail keeps the entry from being
  // empty.
  EXPECT_EQ(slow.queue->find(kA)->bso_mail, 1u);
}

TEST(CallQueueScan, OnlyChangedNodesAreRescanned) {
  testing::EnglishMessages english;
  QueueWorld w;
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  w.t.write("out/" + kNameB + ".OUT", kPacket);
  w.scan();
  EXPECT_EQ(w.hooks.count_status("Rescanning"), 2);
  // Clears the recorded statuses so that the next counts cover only the scan before them.
  w.hooks.statuses.clear();
  w.queue->bso_scan(true);
  EXPECT_EQ(w.hooks.count_status("Rescanning"), 0);
  w.t.write("out/" + kNameB + ".OUT", kPacket + "more");
  w.queue->bso_scan(true);
  // Only B is read again. Its file has grown by four bytes, while nothing about A has changed.
  EXPECT_EQ(w.hooks.count_status("Rescanning"), 1);
  EXPECT_EQ(w.queue->find(kB)->bso_mail, kPacket.size() + 4);
  // Files gone: the entry goes with them.
  ASSERT_TRUE(remove_file(w.t.path("out/" + kNameA + ".OUT")).ok());
  w.queue->bso_scan(true);
  EXPECT_EQ(w.addresses(), std::vector<Address>{kB});
  // Within two seconds an unforced scan does nothing.
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  w.queue->bso_scan(false);
  EXPECT_EQ(w.queue->find(kA), nullptr);
  // Moves the clock half a second past the two-second limit, so the unforced scan below takes
  // effect.
  w.clock.advance_ms(2500);
  w.queue->bso_scan(false);
  EXPECT_NE(w.queue->find(kA), nullptr);
}

TEST(CallQueueScan, DenyAndNoScanFlag) {
  QueueWorld w;
  w.hooks.events.insert({kA, EventTest::kDeny});
  w.t.write("out/" + kNameA + ".OUT", kPacket);
  w.t.write("out/" + kNameB + ".OUT", kPacket);
  w.options.flag_noscan = "NOSCAN.FLG";
  w.set_options();
  // While this flag file exists the scan pass does nothing, so the queue stays empty although two
  // packets wait.
  w.t.write("flags/NOSCAN.FLG", "");
  w.queue->scan_pass();
  EXPECT_TRUE(w.queue->empty());
  ASSERT_TRUE(remove_file(w.t.path("flags/NOSCAN.FLG")).ok());
  w.queue->scan_pass();
  // A denied node is entered by the zone scan but its files are not counted.
  ASSERT_NE(w.queue->find(kB), nullptr);
  EXPECT_EQ(w.queue->find(kB)->bso_mail, kPacket.size());
  // Either result passes: no entry for A, or an entry without mail. The null check comes first, so
  // a missing entry is not dereferenced.
  EXPECT_EQ(w.queue->find(kA) == nullptr || w.queue->find(kA)->bso_mail == 0, true);
}

TEST(CallQueueScan, QueMarkerPurgesOrDeletes) {
  QueueWorld w;
  w.lookup.add(kA);
  const std::string key = outbound_key_text(kA);
  w.t.write("packets/" + key + ".PKT", kPacket);
  w.scan();
  ASSERT_EQ(w.queue->find(kA)->own_mail, kPacket.size());
  // A slave asks for a purge: the node is not called until the master did it.
  w.t.write("packets/" + key + ".QUE", "");
  // The marker is looked for at selection time, so it stops the call even though the entry was
  // built before it appeared.
  EXPECT_EQ(w.next(), std::nullopt);
  // A marker of an unknown key whose node is busy elsewhere stays.
  w.t.write("packets/0000ABCD.QUE", "");
  w.t.write("packets/0000ABCD.PKT", kPacket);
  // A session flag of task 05 is the only difference between ABCD and DCBA. Neither key belongs to
  // a listed node, so the flag decides which packet is deleted.
  w.t.write("flags/0000ABCD.`05", "");
  w.t.write("packets/0000DCBA.QUE", "");
  w.t.write("packets/0000DCBA.PKT", kPacket);
  w.queue->rescan_marked_nodes();
  EXPECT_FALSE(w.t.exists("packets/" + key + ".PKT"));
  EXPECT_FALSE(w.t.exists("packets/" + key + ".QUE"));
  // Once the purge has removed A's only packet, its entry leaves the queue too.
  EXPECT_EQ(w.queue->find(kA), nullptr);
  EXPECT_TRUE(w.t.exists("packets/0000ABCD.PKT"));
  EXPECT_FALSE(w.t.exists("packets/0000DCBA.PKT"));
  EXPECT_FALSE(w.t.exists("packets/0000DCBA.QUE"));
}

TEST(CallQueueScan, RebuildKeepsTheOwnOutboundWithoutAPacker) {
  QueueWorld w;
  w.lookup.add(kA);
  w.t.write("packets/" + outbound_key_text(kA) + ".PKT", kPacket);
  w.t.write("out/" + kNameB + ".OUT", kPacket);
  w.scan();
  // Gives B a count of 1, so the check at the end can show that the rebuild resets it.
  w.queue->count_call_attempt(kB);
  w.queue->rebuild_queue(true);
  EXPECT_TRUE(w.t.exists("packets/" + outbound_key_text(kA) + ".PKT"));
  EXPECT_EQ(w.addresses(), (std::vector<Address>{kA, kB}));
  EXPECT_EQ(w.queue->flags_of(kB)->call_attempts, 0);
}

TEST(CallQueueApply, ChangeFlavourToHoldStopsTheCalls) {
  QueueWorld w;
  w.lookup.add(kA);
  // The packet is 70 bytes long, above the 60-byte limit. The two closing NULs are built by count,
  // since a string literal would end at the first of them.
  w.t.write("out/" + kNameA + ".CUT", std::string(58, 'h') + std::string(10, 'm') + std::string(2, '\0'));
  w.scan();
  EXPECT_EQ(w.next(), kA);
  EXPECT_EQ(w.queue->queue_apply("2:5000/1", kApplyChangeFlavour,
                                 kFlavourArgHold | kFlavourArgMail),
            1);
  // The change of flavour shows on disk as a change of extension, from .CUT to .HUT.
  EXPECT_TRUE(w.t.exists("out/" + kNameA + ".HUT"));
  // The crash time has to go with the .CUT name, or the entry would still rank as crash mail,
  // which is called in spite of holds.
  EXPECT_EQ(w.queue->find(kA)->crash_until, 0u);
  EXPECT_EQ(w.next(), std::nullopt);
}

}  // namespace
}  // namespace korvex
