/*
 * Checks the busy and call flags with several BusyFlags objects standing in for tasks, mostly over
 * a temporary directory tree and a fake clock. The BusyFlags tests run in one process: they plant
 * or create flags, age files through their modification time, and compare the answers with what is
 * left on disk. The BusyFlagTasks tests start the program behind BUSY_FLAG_WORKER through a shell,
 * either two at once or one that is killed while it holds a node. Semaphores lie outside the
 * temporary tree, so the tests that raise them take a net derived from the process id and unlink
 * the names themselves.
 */
#include "outbound/busy_flags.h"

#include <gtest/gtest.h>

#include <thread>

#include "outbound/outbound_key.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// Semaphore names are machine-wide: every test uses nets of its own.
int16_t unique_net(int n) {
  // The remainder keeps the net between 1000 and 30999, which fits a positive int16_t. Process 100
  // with n = 1 gives 700 + 1, so net 1701.
  return static_cast<int16_t>(1000 + (process_id() * 7 + n) % 30000);
}

// Zone 2 is the main zone, so its BSO files go straight into out/, while another zone gets a
// directory of its own such as out.003. Tests choose zones inside or outside 2 to cover both
// layouts.
struct Dirs {
  TempTree t;
  OutboundDirs dirs;
  FakeClock clock;
  Dirs() {
    t.mkdir("flags");
    t.mkdir("out");
    dirs.flag_dir = t.path("flags/");
    dirs.bink_outbound = t.path("out/");
    dirs.main_zone = 2;
    // The fake clock starts at real time because files created during a test get real modification
    // times; a clock far from them would make fresh flags look stale or lie in the future.
    clock.set_seconds(now_seconds());
  }
  // Scan and create get the same styles, so a flag made by one object is looked for in the same
  // places by another. task_mode and network stay off unless a test sets them.
  BusyFlagOptions task(int16_t n, uint16_t styles = kFlagStyleOwn) const {
    BusyFlagOptions o;
    o.task = n;
    o.scan = o.create = styles;
    return o;
  }
};

TEST(BusyFlags, NamesOfEveryStyle) {
  Dirs d;
  BusyFlags flags(d.dirs, d.task(3), d.clock);
  const Address a{1, 2, 3, 0};
  // The extension carries kind and task: a backquote for busy, an apostrophe for call, then two
  // digits of the task number. BSO and semaphore names below carry no task number, so every task
  // arrives at the same name for a node.
  EXPECT_EQ(flags.own_flag_path(a, FlagKind::kBusy), d.t.path("flags/B029E994.`03"));
  EXPECT_EQ(flags.own_flag_path(a, FlagKind::kCall), d.t.path("flags/B029E994.'03"));
  EXPECT_EQ(flags.bso_flag_path(a, FlagKind::kBusy), d.t.path("out.001/00020003.BSY"));
  EXPECT_EQ(flags.bso_flag_path({2, 2, 3, 4}, FlagKind::kCall),
            d.t.path("out/00020003.PNT/00000004.CSY"));
  EXPECT_EQ(BusyFlags::semaphore_flag_name(a, FlagKind::kBusy), "KORVEX_SEM_B029E994.BSY");
  EXPECT_EQ(BusyFlags::semaphore_flag_name(a, FlagKind::kCall), "KORVEX_SEM_B029E994.CSY");
  EXPECT_EQ(semaphore_name_for_path("\\SEMNODELIST"), "KORVEX_SEM_SEMNODELIST");
  EXPECT_EQ(semaphore_name_for_path("/var/flags/x.flg"), "KORVEX_SEM_x.flg");
}

TEST(BusyFlags, StyleWords) {
  struct Case {
    const char* value;
    uint16_t bits;
  };
  // Each style is one bit and words add up: "Bink Sem" is 2 | 4 = 6, and "FULL" sets all three.
  // Text without a known word gives 0, not the own style that BusyFlagOptions starts with.
  const Case kCases[] = {{"Normal", 1}, {"fdoor", 1}, {"Bink", 2},        {"SEM", 4},
                         {"Bink Sem", 6}, {"FULL", 7}, {"none of them", 0}, {"", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_busy_flag_styles(c.value), c.bits);
  }
}

TEST(BusyFlags, OwnStyleTestsOtherTasksAndStaleness) {
  // One second past kStaleFlagSeconds, the smallest whole age that is beyond the limit.
  const int64_t kOld = 18001;
  struct Case {
    const char* name;
    const char* file;  // in the flag directory
    int64_t age;
    bool network;
    bool busy;
    // Whether the file survives the test. A stale flag is deleted when it bears our own task
    // number; one of another task is passed over and left for that task to clear.
    bool file_left;
  };
  const Case kCases[] = {
      {"another task's fresh flag", "B029E994.`02", 0, false, true, true},
      {"another task's call flag is not a busy flag", "B029E994.'02", 0, false, false, true},
      {"our own fresh flag", "B029E994.`01", 0, false, false, true},
      {"another task's stale flag is ignored, not deleted", "B029E994.`02", kOld, false, false,
       true},
      {"our own stale flag is deleted", "B029E994.`01", kOld, false, false, false},
      {"with -NETWORK nothing goes stale", "B029E994.`0A", kOld, true, true, true},
      {"lower-case digits", "b029e994.`0a", 0, false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Dirs d;
    d.t.write(std::string("flags/") + c.file, "");
    // The age is set through the file time and counted from the fake clock, so it is exact however
    // long the test takes.
    ASSERT_TRUE(set_file_mtime(d.t.path(std::string("flags/") + c.file),
                               d.clock.now_seconds() - c.age).ok());
    BusyFlagOptions o = d.task(1);
    o.network = c.network;
    BusyFlags flags(d.dirs, o, d.clock);
    std::vector<std::string> notes;
    flags.set_status_line([&](const std::string& s) { notes.push_back(s); });
    EXPECT_EQ(flags.flag_test({1, 2, 3, 0}, FlagKind::kBusy), c.busy);
    EXPECT_EQ(d.t.exists(std::string("flags/") + c.file), c.file_left);
    EXPECT_EQ(notes.size(), c.busy ? 1u : 0u);
  }
}

// Six hours are 21600 seconds, beyond the limit of 18000. Unlike another task's own-style flag, a
// stale BSO file is deleted by the test itself, so here the file exists exactly when the answer is
// busy.
TEST(BusyFlags, BsoFlagGoesStaleAfterFiveHours) {
  struct Case {
    int64_t age;
    bool network;
    bool busy;
  };
  const Case kCases[] = {{0, false, true}, {6 * 3600, false, false}, {6 * 3600, true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.age + c.network);
    Dirs d;
    // The name is in lower case although flag_create writes .BSY, so the lookup must find either
    // spelling.
    d.t.write("out/00050006.bsy", "");
    ASSERT_TRUE(set_file_mtime(d.t.path("out/00050006.bsy"), d.clock.now_seconds() - c.age).ok());
    BusyFlagOptions o = d.task(1, kFlagStyleBso);
    o.network = c.network;
    BusyFlags flags(d.dirs, o, d.clock);
    EXPECT_EQ(flags.flag_test({2, 5, 6, 0}, FlagKind::kBusy), c.busy);
    EXPECT_EQ(d.t.exists("out/00050006.bsy"), c.busy);
  }
}

TEST(BusyFlags, CreateIsExclusiveAndLeavesNothingOnFailure) {
  Dirs d;
  BusyFlags one(d.dirs, d.task(1, kFlagStyleOwn | kFlagStyleBso), d.clock);
  BusyFlags two(d.dirs, d.task(2, kFlagStyleOwn | kFlagStyleBso), d.clock);
  const Address a{3, 7, 8, 0};  // outside the main zone
  ASSERT_EQ(one.flag_create(a, FlagKind::kBusy), 0);
  EXPECT_TRUE(d.t.exists("out.003/00070008.BSY"));
  EXPECT_TRUE(two.flag_test(a, FlagKind::kBusy));
  EXPECT_EQ(two.flag_create(a, FlagKind::kBusy), -1);
  // The failed create must take back whatever it had made in the other style; an own-style file
  // left here would make the node look busy to task 1.
  EXPECT_FALSE(d.t.exists("flags/" + outbound_key_text(a) + ".`02"));
  one.flag_remove(a, FlagKind::kBusy);
  // The zone directory made for the flag goes with it.
  EXPECT_EQ(d.t.files(), std::vector<std::string>{});
  EXPECT_FALSE(d.t.exists("out.003"));
  EXPECT_FALSE(two.flag_test(a, FlagKind::kBusy));
  EXPECT_EQ(two.flag_create(a, FlagKind::kBusy), 0);
  two.flag_remove(a, FlagKind::kBusy);
}

// A point's flag lies two levels down, in a .PNT directory inside the zone directory. Removing the
// flag has to take both away when they were made for it, from the inside out.
TEST(BusyFlags, PointFlagOutsideTheMainZoneLeavesNoDirectories) {
  Dirs d;
  BusyFlags one(d.dirs, d.task(1, kFlagStyleBso), d.clock);
  const Address p{3, 7, 8, 9};
  ASSERT_EQ(one.flag_create(p, FlagKind::kCall), 0);
  EXPECT_TRUE(d.t.exists("out.003/00070008.PNT/00000009.CSY"));
  one.flag_remove(p, FlagKind::kCall);
  EXPECT_FALSE(d.t.exists("out.003"));
  // The main zone's directory is the outbound itself and stays.
  ASSERT_EQ(one.flag_create({2, 7, 8, 9}, FlagKind::kBusy), 0);
  one.flag_remove({2, 7, 8, 9}, FlagKind::kBusy);
  EXPECT_TRUE(d.t.exists("out"));
  EXPECT_TRUE(d.t.files().empty());
}

TEST(BusyFlags, OwnStyleStepsBackWhenAnotherTaskGotThereToo) {
  Dirs d;
  BusyFlags one(d.dirs, d.task(1), d.clock);
  BusyFlags two(d.dirs, d.task(2), d.clock);
  const Address a{2, 7, 8, 0};
  // Both tested the node free at the same moment; one creates first.
  ASSERT_FALSE(one.flag_test(a, FlagKind::kBusy));
  ASSERT_FALSE(two.flag_test(a, FlagKind::kBusy));
  ASSERT_EQ(one.flag_create(a, FlagKind::kBusy), 0);
  // Own-style files of two tasks differ in name (.`01 and .`02), so creating the file cannot
  // collide by itself. The -1 has to come from looking for the other task's flag.
  EXPECT_EQ(two.flag_create(a, FlagKind::kBusy), -1);
  EXPECT_FALSE(d.t.exists("flags/" + outbound_key_text(a) + ".`02"));
  // A call flag and a busy flag do not stand in each other's way.
  EXPECT_EQ(two.flag_create(a, FlagKind::kCall), 0);
  two.flag_remove(a, FlagKind::kCall);
  one.flag_remove(a, FlagKind::kBusy);
}

TEST(BusyFlags, BareNumberAndZoneZeroAreNotFlagged) {
  Dirs d;
  BusyFlags flags(d.dirs, d.task(1, kFlagStyleOwn | kFlagStyleBso), d.clock);
  // Such a call has no node to protect: the create reports success but writes no file in either
  // style.
  EXPECT_EQ(flags.flag_create(kBareNumber, FlagKind::kCall), 0);
  EXPECT_TRUE(d.t.files().empty());
}

TEST(BusyFlags, SemaphoreFlagOfAnotherTaskMakesTheNodeBusy) {
  Dirs d;
  const Address a{2, unique_net(1), 1, 0};
  std::string name = BusyFlags::semaphore_flag_name(a, FlagKind::kBusy);
  (void)semaphore_unlink(name);
  {
    BusyFlags one(d.dirs, d.task(1, kFlagStyleAll), d.clock);
    BusyFlags two(d.dirs, d.task(2, kFlagStyleAll), d.clock);
    // Raising the semaphore directly, not through flag_create, makes no .BSY or own-style flag
    // file, so the busy answer below can come from the semaphore alone.
    ASSERT_EQ(one.semaphore_create(name), 0);  // no file at all
    EXPECT_TRUE(two.flag_test(a, FlagKind::kBusy));
    EXPECT_TRUE(two.semaphore_test(name));
    EXPECT_TRUE(two.semaphore_test(name));  // a test never uses the flag up
    one.semaphore_remove(name);
    EXPECT_FALSE(two.flag_test(a, FlagKind::kBusy));

    ASSERT_EQ(one.semaphore_create(name), 0);
    // Task 2 has raised nothing, so the remove takes the count down to 0 instead of giving back a
    // share. Task 1 then finds the semaphore clear although it had raised it.
    two.semaphore_remove(name);  // not ours: drained
    EXPECT_FALSE(one.semaphore_test(name));
    // Raised once more and left that way on purpose: the end of this block runs the destructor,
    // which must give it back before task 3 looks.
    ASSERT_EQ(one.semaphore_create(name), 0);
  }
  // A task that ends gives back what it raised.
  BusyFlags three(d.dirs, d.task(3, kFlagStyleSem), d.clock);
  EXPECT_FALSE(three.semaphore_test(name));
  EXPECT_TRUE(semaphore_unlink(name).ok());
}

TEST(BusyFlags, ClearOwnFlagsOnlyWithTaskMode) {
  Dirs d;
  for (const char* f : {"B029E994.`01", "12345678.'01", "IS_SLEEP.`01", "B029E994.`02",
                        "AAAAAAAA.'0F", "B029E994.HXT", "B029E994.`zz"}) {
    d.t.write(std::string("flags/") + f, "");
  }
  BusyFlagOptions o = d.task(1);
  BusyFlags alone(d.dirs, o, d.clock);
  // Without task_mode the call touches no file and does not count the other tasks' flags either,
  // hence 0 with two of them present.
  EXPECT_EQ(alone.clear_own_flags(), 0);
  EXPECT_EQ(d.t.files().size(), 7u);
  o.task_mode = true;
  BusyFlags tasked(d.dirs, o, d.clock);
  // Three files of task 1 go, whatever stands before the extension, and the result counts the
  // flags of tasks 02 and 0F. The .HXT file and the `zz one are not flags with a task number: they
  // are neither deleted nor counted, so 7 - 3 = 4 files stay.
  EXPECT_EQ(tasked.clear_own_flags(), 2);
  EXPECT_EQ(d.t.files(), (std::vector<std::string>{"flags/AAAAAAAA.'0F", "flags/B029E994.HXT",
                                                   "flags/B029E994.`02",
                                                   "flags/B029E994.`zz"}));
}

// ---------------------------------------------------------------- two tasks

struct WorkerRun {
  // Starts as a failure, so a run that never reported cannot pass for exit status 0.
  int status = -1;
  std::string out;
};

// Two runs may overlap, so each needs an output file of its own. If that file cannot be read, out
// stays empty and the caller's check for "served " fails.
WorkerRun run_worker(const std::string& args, const std::string& out_file) {
  WorkerRun r;
  r.status = run_command(std::string(BUSY_FLAG_WORKER) + " " + args + " > " + out_file);
  (void)read_file(out_file, &r.out);
  return r;
}

TEST(BusyFlagTasks, TwoTasksNeverServeTheSameNodeAtOnce) {
  struct Case {
    const char* name;
    uint16_t styles;
  };
  const Case kCases[] = {{"own style", kFlagStyleOwn},
                         {"BSO style", kFlagStyleBso},
                         {"all styles", kFlagStyleAll}};
  int n = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Dirs d;
    d.t.mkdir("serving");
    // The counter gives each style a different net (n = 11, 12, 13), so a semaphore from one round
    // cannot disturb the next.
    int16_t net = unique_net(++n);
    auto unlink_all = [&] {
      for (int16_t node = 1; node <= 4; ++node) {
        (void)semaphore_unlink(BusyFlags::semaphore_flag_name({2, net, node, 0}, FlagKind::kBusy));
      }
    };
    unlink_all();  // a run killed earlier may have left one
    auto args = [&](int task) {
      return "serve " + d.t.path("flags") + " " + d.t.path("out") + " " + d.t.path("serving") +
             " " + std::to_string(task) + " " + std::to_string(c.styles) + " " +
             std::to_string(net) + " 150";
    };
    WorkerRun one, two;
    // run_command returns the finished command's status and so blocks; a thread for each worker
    // lets them overlap. Both are joined before one and two are read.
    std::thread a([&] { one = run_worker(args(1), d.t.path("one.txt")); });
    std::thread b([&] { two = run_worker(args(2), d.t.path("two.txt")); });
    a.join();
    b.join();
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(two.status, 0) << two.out;
    // rfind at position 0 can match only the start of the text. The 7 used below is the length of
    // "served " and steps over it to the number.
    EXPECT_EQ(one.out.rfind("served ", 0), 0u) << one.out;
    EXPECT_EQ(two.out.rfind("served ", 0), 0u) << two.out;
    // Both tasks got work done, and every flag is gone again.
    EXPECT_GT(std::atoi(one.out.c_str() + 7) + std::atoi(two.out.c_str() + 7), 0);
    // Anything besides the two output files, such as a flag, a zone directory's file or a
    // semaphore record, was left behind by a worker.
    for (const std::string& f : d.t.files()) {
      EXPECT_TRUE(f == "one.txt" || f == "two.txt") << f;
    }
    unlink_all();
  }
}

TEST(BusyFlagTasks, FlagOfAKilledTaskIsCleanedUp) {
  Dirs d;
  int16_t net = unique_net(50);
  const Address a{2, net, 1, 0};
  std::string key = outbound_key_text(a);
  std::string flag = d.t.path("flags/" + key + ".`01");
  std::string bsy = d.t.path("out/" + [&] {
    char b[16];
    // The cast to uint16_t keeps the field at four digits even for a negative net. Net 1701 gives
    // 06A50001.BSY.
    std::snprintf(b, sizeof b, "%04X0001.BSY", static_cast<unsigned>(static_cast<uint16_t>(net)));
    return std::string(b);
  }());
  // Task 1 takes the node in the own and BSO styles and is killed.
  std::string cmd = std::string(BUSY_FLAG_WORKER) + " hold " + d.t.path("flags") + " " +
                    d.t.path("out") + " 1 3 " + std::to_string(net) + " > " +
                    d.t.path("hold.txt") + " & pid=$!; n=0; while [ ! -s " + d.t.path("hold.txt") +
                    " ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; kill -9 $pid; wait $pid";
  (void)run_command(cmd);
  // The shell waited until the worker had written something, for at most 400 steps of 0.05
  // seconds, and then used kill -9, so no destructor ran and the files stay. Style 3 is own (1)
  // plus BSO (2).
  ASSERT_TRUE(file_exists(flag));
  ASSERT_TRUE(file_exists(bsy));

  // Task 2 finds the node busy.
  BusyFlags two(d.dirs, d.task(2, kFlagStyleOwn | kFlagStyleBso), d.clock);
  EXPECT_TRUE(two.flag_test(a, FlagKind::kBusy));

  // Five hours later the flags no longer hold: the BSO flag is deleted by the
  // next test, the own-style flag of the dead task is passed over.
  d.clock.set_seconds(d.clock.now_seconds() + kStaleFlagSeconds + 60);
  EXPECT_FALSE(two.flag_test(a, FlagKind::kBusy));
  EXPECT_FALSE(file_exists(bsy));
  EXPECT_TRUE(file_exists(flag));

  // Task 1 starting again under TASK_Mode clears its own leftovers at once.
  BusyFlagOptions o = d.task(1);
  o.task_mode = true;
  BusyFlags restarted(d.dirs, o, d.clock);
  // The result counts flags of other tasks, so the deleted leftover of task 1 does not show in it.
  EXPECT_EQ(restarted.clear_own_flags(), 0);
  EXPECT_FALSE(file_exists(flag));
}

// Semaphores outlive a task that is killed. Another task's test finds one
// that only dead tasks raised and takes it for stale; a new task of the same
// number gives back what its predecessor left, before anyone tests it.
TEST(BusyFlagTasks, SemaphoreOfAKilledTaskIsStaleAndItsSuccessorClearsIt) {
  Dirs d;
  int16_t net = unique_net(60);
  const Address a{2, net, 1, 0};
  std::string name = BusyFlags::semaphore_flag_name(a, FlagKind::kBusy);
  (void)semaphore_unlink(name);
  // Returns whether the semaphore is still raised after the kill. A successful try_wait takes one
  // off the count, and post(1) puts it back, so the probe leaves the count as it found it. The
  // output file is removed at the end because the next round's wait loop could otherwise see the
  // old text and kill the worker too early.
  auto hold_and_kill = [&] {
    std::string cmd = std::string(BUSY_FLAG_WORKER) + " hold " + d.t.path("flags") + " " +
                      d.t.path("out") + " 1 " + std::to_string(kFlagStyleSem) + " " +
                      std::to_string(net) + " > " + d.t.path("hold.txt") +
                      " & pid=$!; n=0; while [ ! -s " + d.t.path("hold.txt") +
                      " ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; kill -9 $pid; "
                      "wait $pid; rm -f " + d.t.path("hold.txt");
    (void)run_command(cmd);
    NamedSemaphore sem;
    EXPECT_TRUE(sem.open(name, false).ok());
    bool raised = sem.try_wait();
    if (raised) (void)sem.post(1);
    return raised;
  };
  LogCapture log;
  for (bool successor : {false, true}) {
    SCOPED_TRACE(successor ? "task 1 starts again" : "task 2 tests");
    ASSERT_TRUE(hold_and_kill()) << "the killed task's semaphore stays raised";
    if (successor) {
      // task_mode is off here: deleting own-style files depends on it, giving back semaphores does
      // not.
      BusyFlags restarted(d.dirs, d.task(1, kFlagStyleSem), d.clock);
      EXPECT_EQ(restarted.clear_own_flags(), 0);
    }
    BusyFlags two(d.dirs, d.task(2, kFlagStyleSem), d.clock);
    EXPECT_FALSE(two.flag_test(a, FlagKind::kBusy));
    NamedSemaphore sem;
    ASSERT_TRUE(sem.open(name, false).ok());
    // try_wait failing means the count is 0, so the whole raise of the dead task was given back,
    // not just a part.
    EXPECT_FALSE(sem.try_wait()) << "given back";
    EXPECT_TRUE(log.contains("Stale semaphore " + name + " cleared")) << log.all();
    for (const std::string& f : d.t.files()) {
      // The dead task's record must go too; record names start with SEM.
      EXPECT_EQ(f.find("flags/SEM"), std::string::npos) << f;
    }
  }
  // A live task's semaphore still holds the node.
  BusyFlags one(d.dirs, d.task(1, kFlagStyleSem), d.clock);
  ASSERT_EQ(one.flag_create(a, FlagKind::kBusy), 0);
  BusyFlags two(d.dirs, d.task(2, kFlagStyleSem), d.clock);
  // The same test that cleared the dead task's semaphore must respect this one, because task 1 is
  // alive and still holds its record locked.
  EXPECT_TRUE(two.flag_test(a, FlagKind::kBusy));
  one.flag_remove(a, FlagKind::kBusy);
  EXPECT_TRUE(semaphore_unlink(name).ok());
}

}  // namespace
}  // namespace korvex
