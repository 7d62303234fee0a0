/*
 * Tests the log writer by logging through its public functions and comparing the file byte for
 * byte with the expected text. Each LogTest gets a temporary folder, a fake clock and a UTC zone,
 * so stamps are predictable. The writer's state belongs to the process, not to the fixture, so
 * set-up and tear-down both reset it. Recording hooks catch what goes to the status line and the
 * log window, and the last test forks two processes to check appending from several tasks.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "common/messages.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

// 14 Nov 2023 22:13:20 UTC.
constexpr int64_t kNow = 1'700'000'000;
// The stamp is 15 bytes long, its trailing blank included; the buffer tests count on that length.
constexpr char kStamp[] = "14/11 22:13:20 ";

// Any number but 22 gives "?", so a writer asking for the wrong message fails the comparison of
// the status text.
const char* test_messages(int n) { return n == 22 ? "Log file error" : "?"; }

// The hooks are plain function pointers without a context argument, so what they record has to
// live in globals; SetUp empties them for each test.
std::vector<std::string> g_status;
void record_status(const char* message, const char* path) {
  g_status.push_back(std::string(message) + "|" + path);
}
std::vector<std::string> g_window;
void record_window(uint16_t colour, const char* text) {
  g_window.push_back(std::to_string(colour) + "|" + text);
}

class LogTest : public ::testing::Test {
 protected:
  // TZ is saved before it is changed, and init_time_zone follows so that the change takes effect.
  // The reset comes before the clock and file are set because it takes the writer back to its
  // start-up state.
  void SetUp() override {
    dir_ = testing::make_temp_dir("log");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "KORVEX.LOG").string();
    saved_tz_ = get_env("TZ");
    set_env("TZ", "UTC0");
    init_time_zone();
    reset_log_writer();
    clock_.set_seconds(kNow);
    set_log_clock(&clock_);
    set_log_file(path_);
    g_status.clear();
    g_window.clear();
    set_log_status_hook(&record_status);
    old_provider_ = set_message_provider(&test_messages);
  }
  // The writer is reset while clock_ and the folder still exist, since it was given a pointer to
  // the one and a path in the other. A TZ that was unset before is unset again rather than left
  // empty.
  void TearDown() override {
    reset_log_writer();
    set_log_sink(nullptr);
    set_message_provider(old_provider_);
    testing::remove_tree(dir_);
    if (saved_tz_) {
      set_env("TZ", *saved_tz_);
    } else {
      unset_env("TZ");
    }
    init_time_zone();
  }
  // A missing file reads as an empty string too, so tests that must tell the two apart ask
  // fs::exists.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string path_;
  FakeClock clock_;
  MessageProvider old_provider_ = nullptr;
  std::optional<std::string> saved_tz_;
};

// A person reads the log: its stamps and its day breaks follow the local
// clock of the user's zone, east or west of UTC.
TEST_F(LogTest, StampsFollowTheLocalClock) {
  // A POSIX TZ offset counts westward: "-5:30" lies east of UTC, so 22:13:20 becomes 03:43:20 on
  // the next day, and "7" lies west, giving 15:13:20.
  const struct {
    const char* tz;
    const char* stamp;
  } kCases[] = {
      {"UTC0", "14/11 22:13:20 "},
      {"<+0530>-5:30", "15/11 03:43:20 "},
      {"<-07>7", "14/11 15:13:20 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    // Each case starts with no file and no day seen; otherwise the two empty lines would be
    // missing from the later cases.
    fs::remove(path_);
    reset_log_writer();
    set_log_clock(&clock_);
    set_log_file(path_);
    set_env("TZ", c.tz);
    init_time_zone();
    write_log_text("zone");
    EXPECT_EQ(contents(), std::string("\n\n") + c.stamp + "zone\n");
  }
}

// The line end expected here is a single LF, and the three trailing blanks are gone.
TEST_F(LogTest, LineCarriesStampAndCrLfWithoutTrailingBlanks) {
  write_log_text("Hello world   ");
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "Hello world\n");
}

// The window gets the formatted text without the stamp, after the LF and CR have been removed.
TEST_F(LogTest, LogLineThroughTheSinkRemovesLineFeedsAndReachesTheWindow) {
  install_log_writer();
  set_log_window_hook(&record_window);
  log_line(7, "two\nparts %d\r", 5);
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "twoparts 5\n");
  ASSERT_EQ(g_window.size(), 1u);
  EXPECT_EQ(g_window[0], "7|twoparts 5");
}

// The cut comes before the line end is removed: 290 + 1 + 9 characters make the 300, and dropping
// the LF leaves 299.
TEST_F(LogTest, DirectTextIsCutTo300CharactersAndKeptOnOneLine) {
  write_log_text(std::string(290, 'a') + "\n" + std::string(20, 'b'));
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + std::string(290, 'a') +
                            std::string(9, 'b') + "\n");
}

// The second line falls on the same day and gets no empty lines. The third stamp is expected at
// 22:14:20, so the minute from advance_ms still counts after set_seconds.
TEST_F(LogTest, TwoEmptyLinesBeforeEachNewDayOnly) {
  write_log_text("one");
  clock_.advance_ms(60'000);
  write_log_text("two");
  clock_.set_seconds(kNow + 86400);
  write_log_text("three");
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "one\n" +
                            "14/11 22:14:20 two\n" + "\n\n" +
                            "15/11 22:14:20 three\n");
}

// The empty lines depend on what this run has logged, not on what the file already holds.
TEST_F(LogTest, FirstLineAfterStartIsPrecededByTwoEmptyLines) {
  std::ofstream(path_, std::ios::binary) << "old\n";
  write_log_text("new run");
  EXPECT_EQ(contents(), std::string("old\n\n\n") + kStamp + "new run\n");
}

TEST_F(LogTest, OpenLineIsEndedByContinueOrByTheNextLine) {
  open_log_line("Dialling 2:5020/1");
  continue_log_line(", BUSY");
  open_log_line("Dialling 2:5020/2");
  write_log_text("Aborted");
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "Dialling 2:5020/1, BUSY\n" +
                            kStamp + "Dialling 2:5020/2\n" + kStamp + "Aborted\n");
}

// An empty text gets no stamp, just the line end.
TEST_F(LogTest, EmptyTextWritesAnEmptyLine) {
  write_log_text("a");
  write_log_text("");
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "a\n\n");
}

TEST_F(LogTest, BufferIsWrittenWhenTheNextLineWouldNotFitAndOnFlush) {
  install_log_writer();
  set_log_buffer_size(100);
  // Each line is 15 + 10 + 1 = 26 bytes; the first one has 2 more.
  const std::string line = std::string(kStamp) + "0123456789\n";
  for (int i = 0; i < 3; ++i) write_log_text("0123456789");
  // Two lines fill 28 + 26 = 54 bytes, which is not above 100 - 3 - 26 = 71, so the third is still
  // buffered.
  EXPECT_FALSE(fs::exists(path_));
  write_log_text("0123456789");  // 80 > 100 - 3 - 26: the three go out first
  EXPECT_EQ(contents(), "\n\n" + line + line + line);
  flush_log();  // the program-wide flush reaches this writer
  EXPECT_EQ(contents(), "\n\n" + line + line + line + line);
  // The buffer is already empty, so a second flush must add nothing: the size stays 2 + 4 * 26 =
  // 106.
  flush_log_buffer();
  EXPECT_EQ(contents().size(), 2 + 4 * line.size());
}

// Even "short" needs 2 + 15 + 5 + 1 = 23 bytes and exceeds the buffer of 20. The order of the two
// lines must survive as well.
TEST_F(LogTest, LineLongerThanTheBufferGoesStraightToTheFile) {
  set_log_buffer_size(20);
  write_log_text("short");
  write_log_text(std::string(100, 'x'));
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "short\n" + kStamp +
                            std::string(100, 'x') + "\n");
}

TEST_F(LogTest, RawBytesAndContinueGoThroughTheBuffer) {
  set_log_buffer_size(1000);
  open_log_line("Stat");
  continue_log_line(" follows");
  write_log_raw("ATI11\rOK\r");
  EXPECT_FALSE(fs::exists(path_));
  flush_log_buffer();
  EXPECT_EQ(contents(), std::string("\n\n") + kStamp + "Stat follows\nATI11\rOK\r");
}

TEST_F(LogTest, UnwritableLogIsReportedWithMessage22AndNothingStops) {
  std::ofstream(dir_ / "file") << "x";
  const std::string bad = (dir_ / "file" / "KORVEX.LOG").string();  // parent is a file
  set_log_file(bad);
  write_log_text("lost");
  ASSERT_EQ(g_status.size(), 1u);
  EXPECT_EQ(g_status[0], "Log file error|" + bad);

  // With a buffer the open is put off until the flush, so the second report appears there and not
  // at the write.
  set_log_buffer_size(200);
  write_log_text("buffered and lost");
  EXPECT_EQ(g_status.size(), 1u);
  flush_log_buffer();
  EXPECT_EQ(g_status.size(), 2u);

  // A writable file again: logging goes on (the dropped buffer took the
  // day's two empty lines with it).
  set_log_buffer_size(0);
  set_log_file(path_);
  write_log_text("back");
  EXPECT_EQ(contents(), std::string(kStamp) + "back\n");
  EXPECT_EQ(g_status.size(), 2u);
}

TEST_F(LogTest, NoFileNameLogsNothing) {
  set_log_file("");
  write_log_text("nowhere");
  flush_log_buffer();
  EXPECT_TRUE(g_status.empty());
  EXPECT_FALSE(fs::exists(path_));
}

// Two processes append 1000 lines each to one file; every line must arrive
// whole, with or without a write buffer.
TEST_F(LogTest, TwoTasksAppendingToOneFileNeverBreakALine) {
  // 0 tests one append per line, 4096 one append per flushed block of lines.
  for (int buffer : {0, 4096}) {
    SCOPED_TRACE(buffer);
    fs::remove(path_);
    // Both children start writing when the parent closes the pipe.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (int task = 0; task < 2; ++task) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // read returns when no write end of the pipe is open, so the child must close its own copy
        // or it would wait for ever.
        close(start[1]);
        char byte;
        (void)!read(start[0], &byte, 1);
        set_log_buffer_size(buffer);
        for (int i = 0; i < 1000; ++i) {
          write_log_text("task " + std::to_string(task) + " line " + std::to_string(i) +
                         " " + std::string(static_cast<size_t>(40 + i % 50), 'z'));
        }
        // _exit skips destructors and the fixture's tear-down, which would delete the folder under
        // the other processes; the child's copy of the buffer must therefore be flushed by hand.
        flush_log_buffer();
        _exit(0);
      }
      children[task] = pid;
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::regex line_form("14/11 22:13:20 task ([01]) line ([0-9]+) (z+)");
    std::istringstream in(contents());
    std::string line;
    int seen[2] = {0, 0};
    while (std::getline(in, line)) {
      // Each child starts with no day seen and writes its own two empty lines, which may land
      // among the other's lines.
      if (line.empty()) continue;
      ASSERT_NE(line.back(), '\r');
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
      const int task = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      // Comparing the number with the count so far also catches lost and doubled lines, not just
      // swapped ones.
      EXPECT_EQ(i, seen[task]) << "lines of one task out of order";
      EXPECT_EQ(m[3].length(), 40 + i % 50);
      ++seen[task];
    }
    EXPECT_EQ(seen[0], 1000);
    EXPECT_EQ(seen[1], 1000);
  }
}

}  // namespace
}  // namespace korvex
