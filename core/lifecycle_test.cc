// The mailer as a real process: started headless in a scratch system
// directory, stopped with signals, its files and errorlevels checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/korvex_process.h"
#include "testing/temp_tree.h"

extern char** environ;

namespace korvex {
namespace {

const char kConfig[] =
    "address 2:5020/9999\n"
    "sysop Test Sysop\n"
    "PACKETS packets\n"
    "FILES inbound\n"
    "Flag_Dir flags\n"
    "ANSWER 0:00-23:59\n";

class Mailer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("life");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
    ASSERT_TRUE(copy_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG", dir_ + "KORVEX.LNG").ok());
    ASSERT_TRUE(write_file(dir_ + "KORVEX.CTL", kConfig).ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!HasFailure()) testing::remove_tree(dir_);
  }

  // Starts korvex with standard output in a file (so it runs headless).
  void start(std::vector<std::string> args = {}) {
    pid_ = testing::spawn_headless_korvex(dir_, std::move(args));
    ASSERT_GT(pid_, 0);
  }

  // Waits (up to 20 s) for the process to end; returns its exit status.
  int wait_exit() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      sleep_ms(10);
    }
    return -1;
  }

  // Waits until the mailer has reached its main loop (the queue flags file is
  // read after the configuration, so the packets directory exists by then).
  bool wait_running() {
    for (int i = 0; i < 2000; ++i) {
      if (dir_exists(dir_ + "packets/K-$$-1") && file_exists(dir_ + "K-CRASH$.$01")) {
        sleep_ms(300);
        return true;
      }
      sleep_ms(10);
    }
    return false;
  }

  std::string read(const std::string& name) {
    std::string text;
    read_file(dir_ + name, &text);
    return text;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(Mailer, SigtermEndsThroughTheNormalShutdown) {
  start();
  ASSERT_TRUE(wait_running());
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
  std::string log = read("KORVEX.LOG");
  EXPECT_NE(log.find("Exit with errorlevel 10\n"), std::string::npos) << log;
  EXPECT_FALSE(file_exists(dir_ + "K-CRASH$.$01"));
  EXPECT_TRUE(file_exists(dir_ + "packets/QUEUE.$$$"));
  EXPECT_EQ(file_size(dir_ + "packets/MAILMAP.$$$"), 1000 * 4);
  EXPECT_NE(read("console.out").find("Errorlevel 10."), std::string::npos);

  // The second start reports a normal end of the first in its start line.
  start();
  ASSERT_TRUE(wait_running());
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
  log = read("KORVEX.LOG");
  EXPECT_NE(log.find("Korvex 2604.NT, started; log last written"), std::string::npos) << log;
  // The date of the last write carries the full year.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(log last written \d\d/\d\d/20\d\d \d\d:\d\d\n)")))
      << log;
}

TEST_F(Mailer, HangupLeavesTheCrashMarkerForTheNextStart) {
  // The start line tells when the log was last written, so there is one.
  ASSERT_TRUE(write_file(dir_ + "KORVEX.LOG", "\r\n").ok());
  start();
  ASSERT_TRUE(wait_running());
  kill(pid_, SIGHUP);
  EXPECT_NE(wait_exit(), 10);
  EXPECT_TRUE(file_exists(dir_ + "K-CRASH$.$01"));

  start();
  ASSERT_TRUE(wait_running());
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
  std::string log = read("KORVEX.LOG");
  EXPECT_NE(log.find("restarted after an abnormal end"), std::string::npos) << log;
  EXPECT_FALSE(file_exists(dir_ + "K-CRASH$.$01"));
}

TEST_F(Mailer, LanguageFileMissingOrCorrupt) {
  remove_file(dir_ + "KORVEX.LNG");
  start();
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_NE(read("console.out").find("Error: Can't accept Korvex message file KORVEX.LNG"),
            std::string::npos);

  // One flipped text byte breaks the CRC.
  std::string lng;
  ASSERT_TRUE(read_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG", &lng).ok());
  lng[10] ^= 0x01;
  ASSERT_TRUE(write_file(dir_ + "BAD.LNG", lng).ok());
  start({"-V" + dir_ + "BAD.LNG"});
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_NE(read("console.out").find("Error: Can't accept Korvex message file " + dir_ + "BAD.LNG"),
            std::string::npos)
      << read("console.out");
}

// Requests the mailer cannot honour end at once, before anything is
// touched, with a line that says why.
TEST_F(Mailer, RefusedCommandLinesSayWhy) {
  const struct {
    const char* argument;
    const char* says;
  } kCases[] = {
      // 0x100 would share its files with task 0.
      {"-N256", "task number 256 is too large"},
      {"-N4096", "task number 4096 is too large"},
      {"-TTATDT5551234", "terminal-only run (-TT) is not available"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argument);
    start({c.argument});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(read("console.out").find(c.says), std::string::npos) << read("console.out");
    EXPECT_FALSE(file_exists(dir_ + "K-CRASH$.$00"));
    EXPECT_FALSE(file_exists(dir_ + "K-CRASH$.$01"));
    EXPECT_FALSE(file_exists(dir_ + "KORVEX.LOG"));
  }
}

TEST_F(Mailer, MissingConfigurationEndsWithTwo) {
  remove_file(dir_ + "KORVEX.CTL");
  start();
  EXPECT_EQ(wait_exit(), 2);
  EXPECT_NE(read("console.out").find("Exit with errorlevel 2."), std::string::npos);
}

TEST_F(Mailer, ConfigurationErrorLineIsPrintedWithItsNumber) {
  ASSERT_TRUE(write_file(dir_ + "KORVEX.CTL", std::string(kConfig) + "No_Such_Keyword 1\n").ok());
  start();
  ASSERT_TRUE(wait_running());
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
  EXPECT_NE(read("console.out").find("Error in line 7 in " + dir_ + "KORVEX.CTL"),
            std::string::npos)
      << read("console.out");
}

}  // namespace
}  // namespace korvex
