/*
 * Exercises the platform layer against a real directory tree, real child processes and real
 * signals. The file tests share one fixture that makes a temporary directory before each test and
 * removes it afterwards, so a test creates its own files there and inspects them through the
 * functions under test. Signal tests run their bodies in gtest death-test children, since the
 * handlers end the process. Tests that set environment variables unset or restore them at the end,
 * because tests run in the same process would otherwise see the changes.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "testing/temp_tree.h"

namespace korvex {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("platform");
    // This check has to come before the slash is added. TearDown runs even after a failed SetUp,
    // and an empty dir_ turned into "/" would hand the root directory to remove_tree.
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
  }
  void TearDown() override { testing::remove_tree(dir_); }
  std::string at(std::string_view name) const { return dir_ + std::string(name); }
  // A failed ASSERT here returns from touch alone, not from the calling test, which goes on to its
  // next statement with the failure recorded.
  void touch(std::string_view name, std::string_view data = "") {
    ASSERT_TRUE(write_file(at(name), data).ok()) << name;
  }
  // Ends in a slash after SetUp, so at() can build a path by plain concatenation.
  std::string dir_;
};

// ---------------------------------------------------------------- paths

TEST(PathTest, JoinSplitAndRootTests) {
  // Exactly one separator ends up between the parts, whether the left, the right, both or neither
  // brings one. An empty directory adds none, so "c" stays relative instead of becoming "/c".
  EXPECT_EQ(path_join("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(path_join("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(path_join("/a/b/", "/c"), "/a/b/c");
  EXPECT_EQ(path_join("", "c"), "c");
  // The directory part keeps its slash and is empty when there is none, so path_dir plus path_file
  // gives back the input: "/a/b/" + "c.flo".
  EXPECT_EQ(path_dir("/a/b/c.flo"), "/a/b/");
  EXPECT_EQ(path_dir("c.flo"), "");
  EXPECT_EQ(path_file("/a/b/c.flo"), "c.flo");
  EXPECT_EQ(path_file("c.flo"), "c.flo");
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/y"));
  // Backslashes become slashes, but the case is left alone; matching it to the names on disk is a
  // separate step, done by resolve_path_case.
  EXPECT_EQ(path_from_config("OUT\\BOUND.003\\00010002.FLO"), "OUT/BOUND.003/00010002.FLO");
  EXPECT_EQ(path_with_slash("/var/fido"), "/var/fido/");
  EXPECT_EQ(path_with_slash("/var/fido/"), "/var/fido/");
}

TEST(PathTest, RootedMeansSeparatorOrDriveLetter) {
  struct Case {
    const char* text;
    bool rooted;
  };
  // A drive is one letter followed by a colon, with or without a path after it. "1:x" fails
  // because a digit is no drive letter, "ab:c" because the colon is not the second character, and
  // "OUT\\" because its separator is at the end.
  const Case kCases[] = {
      {"/etc", true},   {"\\OUT", true}, {"C:\\FIDO", true}, {"d:", true},
      {"OUT\\", false}, {"", false},     {"1:x", false},     {"ab:c", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path_is_rooted(c.text), c.rooted);
  }
}

TEST(PathTest, TrailingDotsDroppedAsWin32Does) {
  EXPECT_EQ(strip_trailing_dots("NODE."), "NODE");
  EXPECT_EQ(strip_trailing_dots("2.5.1.0.."), "2.5.1.0");
  EXPECT_EQ(strip_trailing_dots("NODE"), "NODE");
  // Names made up of nothing but dots are exempt: stripping "." or ".." would leave an empty name
  // and lose the reference to the current or parent directory.
  EXPECT_EQ(strip_trailing_dots("."), ".");
  EXPECT_EQ(strip_trailing_dots(".."), "..");
}

// ---------------------------------------------------------------- names

TEST(NameTest, FoldsAsciiAndCp866Cyrillic) {
  EXPECT_TRUE(names_equal("00010002.flo", "00010002.FLO"));
  EXPECT_FALSE(names_equal("00010002.flo", "00010002.FL"));
  // CP866: a (0xA0) / A (0x80), ya (0xEF) / Ya (0x9F), yo (0xF1) / Yo (0xF0).
  EXPECT_TRUE(names_equal("\xA0\xEF\xF1", "\x80\x9F\xF0"));
  // CP866 keeps its lower-case Cyrillic letters in two separate blocks, so one fixed offset cannot
  // fold them: 0xA0 goes down by 0x20 to 0x80, while 0xE0 goes down by 0x50 to 0x90. The
  // box-drawing codes lie between the blocks and must not be shifted.
  EXPECT_EQ(fold_upper(0xE0), 0x90);
  EXPECT_EQ(fold_upper(0xB0), 0xB0);  // box drawing stays
  EXPECT_EQ(fold_upper('['), '[');
}

TEST(NameTest, WildcardsMatchWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // DOS rules rather than shell globbing: "*.*" also matches a name without a dot, and "NODE.*"
  // matches "NODE" but not "NODES". A "?" needs one character, so eight of them reject the
  // seven-character "1234567.PKT". The pattern must also reach the end of the name, which is why
  // "*.PKT" rejects "a.pkt.bak".
  const Case kCases[] = {
      {"*.FLO", "00010002.flo", true},  {"*.?LO", "00010002.hlo", true},
      {"*.?LO", "00010002.hl", false},  {"*.*", "NODOT", true},
      {"*", ".x", true},                {"*.PKT", "a.pkt.bak", false},
      {"????????.PKT", "1234567.PKT", false}, {"????????.PKT", "12345678.pkt", true},
      {"*.SU?", "X.SU0", true},         {"A*B*C", "AxxBxxBxC", true},
      {"A*B*C", "AxxBxxBx", false},     {"NODE.*", "NODE", true},
      {"NODE.*", "NODES", false},       {"", "", true},
      {"*.REQ", "ABC.REQ", true},       {"K-CRASH$.$01", "k-crash$.$01", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match);
  }
}

// ---------------------------------------------------------------- listing

using FileTest = TempDir;

TEST_F(FileTest, FindsLowerCaseFileAskedInUpperCase) {
  touch("00010002.flo", "^file\n");
  auto found = find_file(dir_, "00010002.FLO");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->real_name, "00010002.flo");
  EXPECT_EQ(found->size, 6);
  EXPECT_FALSE(found->hidden);
  EXPECT_FALSE(find_file(dir_, "00010003.FLO"));
}

// Relies on a case-sensitive file system, where the two touches create two files. Their different
// sizes show which one was found.
TEST_F(FileTest, ExactNameWinsOverFoldedName) {
  touch("a.pkt", "1");
  touch("A.PKT", "22");
  auto found = find_file(dir_, "A.PKT");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->real_name, "A.PKT");
  EXPECT_EQ(found->size, 2);
}

TEST_F(FileTest, WildcardListingMatchesBothCases) {
  touch("x.flo");
  touch("Y.FLO");
  touch("z.clo");
  touch("w.flo.bak");
  // A directory whose name fits the pattern is listed along with the files and is told apart by
  // is_dir.
  ASSERT_TRUE(make_dirs(at("sub.flo")).ok());
  std::vector<DirEntry> list;
  ASSERT_TRUE(list_dir(dir_, "*.FLO", &list).ok());
  ASSERT_EQ(list.size(), 3u);
  // Entries come sorted by byte value, not by folded name, so the upper-case "Y" precedes "s" and
  // "x".
  EXPECT_EQ(list[0].name, "Y.FLO");
  EXPECT_EQ(list[1].name, "sub.flo");
  EXPECT_TRUE(list[1].is_dir);
  EXPECT_EQ(list[2].name, "x.flo");
  list.clear();
  ASSERT_TRUE(list_dir(dir_, "*.?LO", &list).ok());
  // The three entries from before plus "z.clo", as "?" accepts its "c"; "w.flo.bak" still does not
  // fit.
  EXPECT_EQ(list.size(), 4u);
  list.clear();
  EXPECT_FALSE(list_dir(at("missing"), "*", &list).ok());
}

TEST_F(FileTest, ListingReportsSizeAndTime) {
  touch("a.pkt", "12345");
  ASSERT_TRUE(set_file_mtime(at("a.pkt"), 1000000000).ok());
  std::vector<DirEntry> list;
  ASSERT_TRUE(list_dir(dir_, "*.*", &list).ok());
  // A single entry also shows that "." and ".." are left out, even though "*.*" is the broadest
  // pattern.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size, 5);
  EXPECT_EQ(list[0].mtime, 1000000000);
  EXPECT_EQ(file_mtime(at("a.pkt")), 1000000000);
}

TEST_F(FileTest, ResolvesEveryComponentWithoutRegardToCase) {
  ASSERT_TRUE(make_dirs(at("outbound.003/00020003.pnt")).ok());
  touch("outbound.003/00020003.pnt/00000001.flo");
  // Both directories and the file name are asked for in the wrong case, and the result carries the
  // spelling found on disk. A component with no match in any case gives an empty result.
  auto p = resolve_path_case(at("OUTBOUND.003/00020003.PNT/00000001.FLO"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, at("outbound.003/00020003.pnt/00000001.flo"));
  EXPECT_FALSE(resolve_path_case(at("OUTBOUND.004/X")));
}

// ---------------------------------------------------------------- hidden

TEST_F(FileTest, HiddenRoundTripKeepsContent) {
  touch("INCOMING.ZIP", "partial");
  // Hiding is a rename to a name with a leading dot. Callers go on using the plain name for
  // set_hidden and is_hidden, while file_exists looks at the literal name and so no longer finds
  // it.
  ASSERT_TRUE(set_hidden(at("INCOMING.ZIP"), true).ok());
  EXPECT_TRUE(is_hidden(at("INCOMING.ZIP")));
  EXPECT_FALSE(file_exists(at("INCOMING.ZIP")));
  EXPECT_TRUE(file_exists(at(".INCOMING.ZIP")));
  // Hiding twice is fine.
  EXPECT_TRUE(set_hidden(at("INCOMING.ZIP"), true).ok());

  ASSERT_TRUE(set_hidden(at("INCOMING.ZIP"), false).ok());
  EXPECT_FALSE(is_hidden(at("INCOMING.ZIP")));
  std::string data;
  ASSERT_TRUE(read_file(at("INCOMING.ZIP"), &data).ok());
  EXPECT_EQ(data, "partial");
  EXPECT_EQ(set_hidden(at("NONE.ZIP"), true).code, StatusCode::kNotFound);
}

TEST_F(FileTest, HiddenFileListedOnlyWhenAsked) {
  touch("done.pkt");
  touch("part.pkt", "abc");
  ASSERT_TRUE(set_hidden(at("part.pkt"), true).ok());

  std::vector<DirEntry> list;
  ASSERT_TRUE(list_dir(dir_, "*.PKT", &list).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "done.pkt");
  EXPECT_FALSE(find_file(dir_, "PART.PKT"));

  list.clear();
  ASSERT_TRUE(list_dir(dir_, "*.PKT", &list, true).ok());
  ASSERT_EQ(list.size(), 2u);
  // Hidden entries carry two names: name is the plain one, used for matching the pattern, and
  // real_name is the dotted one on disk. Code that opens the file needs real_name.
  EXPECT_EQ(list[1].name, "part.pkt");
  EXPECT_EQ(list[1].real_name, ".part.pkt");
  EXPECT_TRUE(list[1].hidden);
  EXPECT_EQ(list[1].size, 3);

  auto found = find_file(dir_, "PART.PKT", true);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->hidden);
  EXPECT_EQ(found->real_name, ".part.pkt");
}

// With both the plain and the dotted file present, a rename in either direction would destroy one
// of them, so both calls return kExists. This differs from hiding twice, where the dotted file is
// there alone and the call succeeds.
TEST_F(FileTest, HidingNeverOverwritesAnotherFile) {
  touch("A.ZIP", "complete");
  touch(".A.ZIP", "partial");
  EXPECT_EQ(set_hidden(at("A.ZIP"), false).code, StatusCode::kExists);
  EXPECT_EQ(set_hidden(at("A.ZIP"), true).code, StatusCode::kExists);
  std::string data;
  ASSERT_TRUE(read_file(at("A.ZIP"), &data).ok());
  EXPECT_EQ(data, "complete");
  ASSERT_TRUE(read_file(at(".A.ZIP"), &data).ok());
  EXPECT_EQ(data, "partial");
}

// ---------------------------------------------------------------- files

TEST_F(FileTest, ExclusiveCreateRefusesSecondCreate) {
  ASSERT_TRUE(create_exclusive(at("B029E994.`03")).ok());
  Status second = create_exclusive(at("B029E994.`03"));
  EXPECT_EQ(second.code, StatusCode::kExists);
  EXPECT_FALSE(second.message.empty());
  // Opening with kCreateExclusive must give the same status as create_exclusive, so callers can
  // handle a lost race for a name the same way in both cases.
  File f;
  EXPECT_EQ(f.open(at("B029E994.`03"), File::Mode::kCreateExclusive).code,
            StatusCode::kExists);
}

TEST_F(FileTest, MoveAcrossDirsRefusesExistingTargetUnlessReplacing) {
  ASSERT_TRUE(make_dirs(at("a")).ok());
  ASSERT_TRUE(make_dirs(at("b")).ok());
  touch("a/f.txt", "one");
  touch("b/g.txt", "two");
  ASSERT_TRUE(move_file(at("a/f.txt"), at("b/f.txt")).ok());
  EXPECT_FALSE(file_exists(at("a/f.txt")));
  EXPECT_EQ(file_size(at("b/f.txt")), 3);

  // Crash-marker style: moving a temp file onto an existing name fails.
  touch("a/tmp", "x");
  EXPECT_EQ(move_file(at("a/tmp"), at("b/g.txt")).code, StatusCode::kExists);
  std::string data;
  ASSERT_TRUE(read_file(at("b/g.txt"), &data).ok());
  EXPECT_EQ(data, "two");
  // The third argument allows the target to be replaced; without it the move above left "two"
  // untouched.
  ASSERT_TRUE(move_file(at("a/tmp"), at("b/g.txt"), true).ok());
  ASSERT_TRUE(read_file(at("b/g.txt"), &data).ok());
  EXPECT_EQ(data, "x");
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesAndKeepsTime) {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char tmpl[] = "/dev/shm/korvex_platform_XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  std::string other = std::string(tmpl) + "/";
  struct stat a, b;
  // A rename cannot cross file systems, so differing device numbers guarantee that the move has to
  // copy the data. On the same device the test would prove nothing and is skipped.
  if (stat(tmpl, &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    std::filesystem::remove_all(other);
    GTEST_SKIP() << "/dev/shm and /tmp share a file system";
  }
  ASSERT_TRUE(write_file(other + "f.pkt", std::string(100000, 'z')).ok());
  ASSERT_TRUE(set_file_mtime(other + "f.pkt", 1234567890).ok());
  touch("busy");
  // The refused move comes first because it uses the same source file: it must leave that file in
  // place for the successful move below.
  EXPECT_EQ(move_file(other + "f.pkt", at("busy")).code, StatusCode::kExists);
  EXPECT_TRUE(file_exists(other + "f.pkt"));
  ASSERT_TRUE(move_file(other + "f.pkt", at("f.pkt")).ok());
  EXPECT_FALSE(file_exists(other + "f.pkt"));
  EXPECT_EQ(file_size(at("f.pkt")), 100000);
  EXPECT_EQ(file_mtime(at("f.pkt")), 1234567890);
  std::filesystem::remove_all(other);
}

TEST_F(FileTest, MakeDirsCreatesParents) {
  ASSERT_TRUE(make_dirs(at("x/y/z/")).ok());
  EXPECT_TRUE(dir_exists(at("x/y/z")));
  // A directory that already exists counts as success, while a plain file in the middle of the
  // path, as in "file/sub", is an error.
  EXPECT_TRUE(make_dirs(at("x/y")).ok());
  touch("file");
  EXPECT_FALSE(make_dirs(at("file/sub")).ok());
  // "x/y" still holds "z", so it is refused with its own status; remove_dir does not delete
  // recursively.
  EXPECT_EQ(remove_dir(at("x/y")).code, StatusCode::kNotEmpty);
  EXPECT_TRUE(remove_dir(at("x/y/z")).ok());
}

TEST_F(FileTest, FileHandleReadsWritesAndSetsTime) {
  File f;
  ASSERT_TRUE(f.open(at("in.zip"), File::Mode::kCreate).ok());
  ASSERT_TRUE(f.write("hello world", 11).ok());
  ASSERT_TRUE(f.write_at(0, "J", 1).ok());
  char buf[5] = {};
  ASSERT_TRUE(f.read_at(6, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "world");
  // A read that cannot be filled completely fails: 5 bytes from offset 8 would end at 13, but the
  // file has 11. The read from offset 6 ends exactly at 11 and succeeds.
  EXPECT_FALSE(f.read_at(8, buf, 5));
  EXPECT_EQ(f.size(), 11);
  // Set after the last write, since a later write would move the time forward again. The check
  // after close shows that closing keeps it.
  ASSERT_TRUE(f.set_mtime(946684800).ok());
  ASSERT_TRUE(f.close().ok());
  EXPECT_EQ(file_mtime(at("in.zip")), 946684800);
  std::string data;
  ASSERT_TRUE(read_file(at("in.zip"), &data).ok());
  EXPECT_EQ(data, "Jello world");
  ASSERT_TRUE(truncate_file(at("in.zip"), 5).ok());
  EXPECT_EQ(file_size(at("in.zip")), 5);
  ASSERT_TRUE(remove_file(at("in.zip")).ok());
  EXPECT_EQ(remove_file(at("in.zip")).code, StatusCode::kNotFound);
  // A missing file gives -1, which keeps it distinct from an empty file of size 0.
  EXPECT_EQ(file_size(at("in.zip")), -1);
}

TEST_F(FileTest, FreeSpaceAndLocalDrive) {
  auto free = disk_free(dir_);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(disk_free(at("no/such/dir")));
  EXPECT_FALSE(is_network_drive("/proc"));
}

TEST_F(FileTest, ScriptMadeExecutable) {
  touch("EXIT01.BAT", "#!/bin/sh\nexit 7\n");
  ASSERT_TRUE(set_executable(at("EXIT01.BAT")).ok());
  EXPECT_EQ(access(at("EXIT01.BAT").c_str(), X_OK), 0);
}

// All three handles belong to one process and still exclude each other, so the lock has to be tied
// to the open file. Classic POSIX fcntl record locks belong to the process and would let the
// writer succeed at once.
TEST_F(FileTest, SharedLocksMeetButExclusiveLockWaitsForClose) {
  touch("ndx", "x");
  File reader1, reader2, writer;
  ASSERT_TRUE(reader1.open(at("ndx"), File::Mode::kRead).ok());
  ASSERT_TRUE(reader2.open(at("ndx"), File::Mode::kRead).ok());
  ASSERT_TRUE(writer.open(at("ndx"), File::Mode::kReadWrite).ok());
  EXPECT_TRUE(reader1.try_lock(false));
  EXPECT_TRUE(reader2.try_lock(false));
  EXPECT_FALSE(writer.try_lock(true));
  reader1.close();
  // One remaining shared lock is enough to keep the writer out.
  EXPECT_FALSE(writer.try_lock(true));
  reader2.close();
  EXPECT_TRUE(writer.try_lock(true));
  File late;
  ASSERT_TRUE(late.open(at("ndx"), File::Mode::kRead).ok());
  EXPECT_FALSE(late.try_lock(false));
  // A File that was never opened reports failure to lock.
  EXPECT_FALSE(File().try_lock(false));
}

TEST_F(FileTest, OwnerOnlyPermission) {
  touch("flag");
  ASSERT_TRUE(set_owner_only(at("flag")).ok());
  struct stat st;
  ASSERT_EQ(stat(at("flag").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(set_owner_only(at("missing")).code, StatusCode::kNotFound);
}

// ---------------------------------------------------------------- processes

TEST(RunCommandTest, ExitCodesAsErrorlevels) {
  struct Case {
    const char* command;
    int status;
  };
  // An exit status has 8 bits, so 256 wraps to 0 while 255 survives. In the kill rows "$$" is the
  // shell itself, so death by a signal is reported as kRunKilled, not as an exit code. A pipeline
  // yields the status of its last command, hence 1 for "true | false".
  const Case kCases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 256", 0},
      {"exit 255", 255},
      {"kill -9 $$", kRunKilled},
      {"kill -TERM $$", kRunKilled},
      {"true | false", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run_command(c.command), c.status);
  }
}

TEST(RunCommandTest, ChildGetsExtraEnvironment) {
  set_env("KORVEX_TEST_GONE", "here");
  RunOptions opts;
  // An entry with nothing after "=" removes the variable from the child. The command can tell this
  // from an empty value, because "${KORVEX_TEST_GONE+x}" expands to "x" for a variable that is set
  // but empty.
  opts.extra_env = {"TZ=MSK-3", "KORVEX_TEST_GONE="};
  EXPECT_EQ(run_command("test \"$TZ\" = MSK-3 && test -z \"${KORVEX_TEST_GONE+x}\"", opts),
            0);
  // The removal applied to that one child; this process still has the variable and passes it on.
  EXPECT_EQ(run_command("test \"$KORVEX_TEST_GONE\" = here"), 0);
  unset_env("KORVEX_TEST_GONE");
}

TEST_F(FileTest, ChildInheritsTheGivenDescriptorOnly) {
  File port, other;
  ASSERT_TRUE(port.open(at("port"), File::Mode::kCreate).ok());
  ASSERT_TRUE(other.open(at("other"), File::Mode::kCreate).ok());
  RunOptions opts;
  opts.inherit_fd = port.fd();
  // The command succeeds if the first echo reaches the port and the second one fails, since "!"
  // inverts the subshell's status. The second fails when its descriptor is closed in the child.
  std::string cmd = "echo via-port >&" + std::to_string(port.fd()) +
                    " && ! (echo x >&" + std::to_string(other.fd()) + ") 2>/dev/null";
  EXPECT_EQ(run_command(cmd, opts), 0);
  std::string data;
  ASSERT_TRUE(read_file(at("port"), &data).ok());
  EXPECT_EQ(data, "via-port\n");
  EXPECT_EQ(file_size(at("other")), 0);
}

TEST(RunCommandTest, ComspecNamesTheInterpreter) {
  set_env("COMSPEC", "/nonexistent/interpreter");
  // An interpreter that cannot be started has its own result, so it is not mistaken for an exit
  // code of the command.
  EXPECT_EQ(run_command("exit 0"), kRunNotStarted);
  set_env("COMSPEC", "sh");  // found through PATH
  EXPECT_EQ(run_command("exit 4"), 4);
  unset_env("COMSPEC");
}

TEST(SignalTest, TermSetsFlagSecondTermEndsAtOnce) {
  // The statement runs in a child process, so the handlers and signals do not touch the test
  // runner. Exit codes 1 to 3 tell which step went wrong; success is 128 + SIGTERM, produced by
  // the second SIGTERM before _exit(3) is reached.
  EXPECT_EXIT(
      {
        install_signal_handlers(nullptr, nullptr);
        raise(SIGINT);  // ignored
        if (terminate_requested()) _exit(1);
        raise(SIGTERM);
        if (!terminate_requested()) _exit(2);
        raise(SIGTERM);
        _exit(3);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST(SignalTest, HangupCallsCloseCallbackAndExits) {
  EXPECT_EXIT(
      {
        install_signal_handlers(nullptr, [] {
          const char text[] = "closing\n";
          // Uses write because a signal handler may call only async-signal-safe functions, which
          // rules out stdio. Descriptor 2 is used since EXPECT_EXIT matches its pattern against
          // stderr, and the size minus 1 leaves out the terminating zero.
          ssize_t unused = write(2, text, sizeof text - 1);
          (void)unused;
        });
        raise(SIGHUP);
        _exit(3);
      },
      ::testing::ExitedWithCode(128 + SIGHUP), "closing");
}

TEST(SignalTest, CrashSignalRunsTheRestoreOnceThenDiesOfTheSignal) {
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
    SCOPED_TRACE(sig);
    // KilledBySignal demands a real death by the signal; a handler that exited with 128 + sig
    // would fail here. The parent process can thus still see the crash as a crash.
    EXPECT_EXIT(
        {
          install_crash_handlers([] {
            const char text[] = "restored\n";
            ssize_t unused = write(2, text, sizeof text - 1);
            (void)unused;
          });
          raise(sig);
          _exit(3);  // the signal must not be swallowed
        },
        ::testing::KilledBySignal(sig), "restored");
  }
}

// ---------------------------------------------------------------- semaphores

TEST(SemaphoreTest, NamesMappedToPosix) {
  EXPECT_EQ(semaphore_posix_name("KORVEX_SEM_B029E994.BSY"), "/KORVEX_SEM_B029E994.BSY");
  // POSIX names start with one slash and should contain no other, so a slash is put in front and
  // the backslashes and the space become underscores.
  EXPECT_EQ(semaphore_posix_name("\\SEM\\new list"), "/_SEM_new_list");
  EXPECT_LE(semaphore_posix_name(std::string(400, 'a')).size(), 251u);
}

TEST(SemaphoreTest, PostThenTryWaitAcrossHandles) {
  // The process id keeps test runs going on at the same time from sharing one semaphore, as the
  // names are system-wide.
  std::string name = "KORVEX_TEST_" + std::to_string(process_id()) + ".BSY";
  NamedSemaphore reader;
  EXPECT_EQ(reader.open(name, false).code, StatusCode::kNotFound);

  NamedSemaphore owner;
  ASSERT_TRUE(owner.open(name, true).ok());
  EXPECT_FALSE(owner.try_wait());
  // Posted before the reader opens its handle, so the count must live in the named semaphore
  // itself: exactly two waits succeed through the other handle, and the third returns false
  // without blocking.
  ASSERT_TRUE(owner.post(2).ok());
  ASSERT_TRUE(reader.open(name, false).ok());
  EXPECT_TRUE(reader.try_wait());
  EXPECT_TRUE(reader.try_wait());
  EXPECT_FALSE(reader.try_wait());
  reader.close();
  EXPECT_FALSE(reader.try_wait());
  EXPECT_TRUE(semaphore_unlink(name).ok());
  // After the unlink the name is gone at once, even though owner still holds the semaphore open.
  EXPECT_EQ(reader.open(name, false).code, StatusCode::kNotFound);
}

// ---------------------------------------------------------------- time zone

// The process keeps the user's zone; the design's seconds are the local
// wall clock, east and west of UTC, summer time included.
TEST(TimeZoneTest, UserTzStaysAndGivesTheLocalClock) {
  const std::optional<std::string> saved = get_env("TZ");
  const struct {
    const char* tz;
    int64_t utc;
    int32_t offset;
  } kCases[] = {
      {"EST5", 7 * 3600, -5 * 3600},
      {"MSK-3", 7 * 3600, 3 * 3600},
      {"<+0530>-5:30", 7 * 3600, 5 * 3600 + 1800},
      // Central Europe in July 2026 keeps summer time; in January not.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1784000000, 2 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1768000000, 3600},
      {"UTC0", 7 * 3600, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    set_env("TZ", c.tz);
    TimeZoneInfo info = init_time_zone();
    EXPECT_TRUE(info.tz_was_set);
    EXPECT_EQ(get_env("TZ").value_or(""), c.tz);
    EXPECT_EQ(local_utc_offset(c.utc), c.offset);
    EXPECT_EQ(local_seconds(c.utc), c.utc + c.offset);
  }
  unset_env("TZ");
  EXPECT_FALSE(init_time_zone().tz_was_set);
  if (saved) set_env("TZ", *saved);
  // Called again after TZ is back to its first state, so later tests do not run with the zone
  // state of the last call above.
  init_time_zone();
}

TEST(TerminalTest, NoTerminalUnderTests) {
  // ctest runs us with output to a pipe or file.
  if (isatty(1)) GTEST_SKIP() << "run from a terminal";
  EXPECT_FALSE(stdout_is_tty());
  EXPECT_FALSE(terminal_size());
}

}  // namespace
}  // namespace korvex
