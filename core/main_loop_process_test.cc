// The mailer as a real process on its main loop: the virtual modem answered
// by loopback TCP callers, the line simulator's modem on a pseudo-terminal,
// a modem that never replies, silent and flooding callers. Also the idle CPU
// benchmark (disabled; run it with --gtest_also_run_disabled_tests).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/korvex_process.h"
#include "platform/platform.h"
#include "serial/test_support.h"

namespace korvex {
namespace {

using testing::now_ms;

const char kBaseConfig[] =
    "address 2:5020/9999\n"
    "sysop Test Sysop\n"
    "PACKETS packets\n"
    "FILES inbound\n"
    "Flag_Dir flags\n"
    "ANSWER 0:00-23:59\n"
    "BAUD 38400\n";

int free_tcp_port() {
  int port = 0;
  int fd = testing::listen_loopback(&port);
  testing::close_fd(fd);
  return port;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

int count_entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return n;
}

// Every file below dir, as relative names.
void list_tree(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    out->insert(prefix + name);
    if (e->d_type == DT_DIR) list_tree(path, prefix + name + "/", out);
  }
  closedir(d);
}

class MailerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "korvex_loop_" + std::to_string(process_id()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    run_command("rm -rf '" + dir_ + "'");
    ASSERT_TRUE(make_dirs(dir_).ok());
    ASSERT_TRUE(copy_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG", dir_ + "KORVEX.LNG").ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!HasFailure()) run_command("rm -rf '" + dir_ + "'");
  }

  void configure(const std::string& extra) {
    ASSERT_TRUE(write_file(dir_ + "KORVEX.CTL", std::string(kBaseConfig) + extra).ok());
  }

  // Starts korvex headless (standard output in a file).
  void start(std::vector<std::string> args = {}) {
    pid_ = testing::spawn_headless_korvex(dir_, std::move(args));
    ASSERT_GT(pid_, 0);
  }

  int wait_exit(int timeout_ms = 20000) {
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      sleep_ms(10);
    }
    return -1;
  }

  std::string log() {
    std::string text;
    read_file(dir_ + "KORVEX.LOG", &text);
    return text;
  }

  // Waits until the log holds `count` copies of `part`.
  bool wait_log(const std::string& part, size_t count, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      if (count_of(log(), part) >= count) return true;
      sleep_ms(20);
    }
    return false;
  }

  // The mailer has initialised its modem once it logged the modem's OK.
  bool wait_ready() { return wait_log("Modem: OK", 1, 20000); }

  int connect_retrying(int port) {
    int64_t end = now_ms() + 10000;
    while (now_ms() < end) {
      int fd = testing::connect_loopback(port);
      if (fd >= 0) return fd;
      sleep_ms(50);
    }
    return -1;
  }

  int fds() { return count_entries("/proc/" + std::to_string(pid_) + "/fd"); }
  int threads() { return count_entries("/proc/" + std::to_string(pid_) + "/task"); }

  // One call through a TCP caller: connect, wait for the answer, say
  // something, go away, and wait until the mailer waits again.
  void one_call(int tcp_port, int n) {
    int fd = connect_retrying(tcp_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_log("Incoming call: CONNECT", static_cast<size_t>(n), 20000)) << log();
    testing::write_all(fd, "**EMSI_INQC816\r");
    testing::close_fd(fd);
    ASSERT_TRUE(wait_log("Incoming handshake failed", static_cast<size_t>(n), 20000)) << log();
    ASSERT_TRUE(wait_idle()) << log();
  }

  // Hung up and initialised again: the modem's OK after the last call. (A
  // caller that rings before that initialisation is turned away by the
  // virtual modem's reset, as the test must not race it.)
  bool wait_idle() {
    const size_t failed = log().rfind("Incoming call: CONNECT");
    if (failed == std::string::npos) return false;
    int64_t end = now_ms() + 15000;
    while (now_ms() < end) {
      const std::string text = log();
      const size_t init = text.find("Modem: ATZ", failed);
      if (init != std::string::npos && text.find("Modem: OK", init) != std::string::npos) {
        return true;
      }
      sleep_ms(20);
    }
    return false;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(MailerLoop, VirtualModemAnswersAfterAnswerRingRings) {
  const int tcp_port = free_tcp_port();
  configure("PORT tcp:127.0.0.1:" + std::to_string(tcp_port) + "\nAnswer_Ring 2\n");
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  int fd = connect_retrying(tcp_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_log("Incoming call: CONNECT 33600", 1, 20000)) << log();
  std::string text = log();
  // Two rings before the answer; the connect line carries the description.
  size_t connect = text.find("Incoming call: CONNECT 33600");
  EXPECT_EQ(count_of(text.substr(0, connect), "Modem: RING"), 2u) << text;
  EXPECT_NE(text.find("Incoming ring [RING]"), std::string::npos);
  // The answering handshake starts: the caller is asked for EMSI.
  std::string received;
  for (int i = 0; i < 500 && received.find("**EMSI_REQA77E") == std::string::npos; ++i) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    else sleep_ms(10);
  }
  EXPECT_NE(received.find("**EMSI_REQA77E"), std::string::npos) << received;
  testing::close_fd(fd);
  ASSERT_TRUE(wait_log("Incoming handshake failed", 1, 20000)) << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
}

TEST_F(MailerLoop, TenCallsInARowLeakNothing) {
  const int tcp_port = free_tcp_port();
  configure("PORT tcp:127.0.0.1:" + std::to_string(tcp_port) + "\n");
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  one_call(tcp_port, 1);
  if (HasFatalFailure()) return;
  sleep_ms(300);
  const int fds_after_first = fds();
  const int threads_after_first = threads();
  std::set<std::string> files_after_first;
  list_tree(dir_, "", &files_after_first);
  for (int n = 2; n <= 10; ++n) {
    one_call(tcp_port, n);
    if (HasFatalFailure()) return;
  }
  sleep_ms(300);
  EXPECT_EQ(fds(), fds_after_first);
  EXPECT_EQ(threads(), threads_after_first);
  std::set<std::string> files_after_last;
  list_tree(dir_, "", &files_after_last);
  EXPECT_EQ(files_after_last, files_after_first);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
  EXPECT_EQ(count_of(log(), "Incoming call: CONNECT 33600"), 10u);
}

TEST_F(MailerLoop, LineSimulatorModemOnAPseudoTerminal) {
  testing::TempDir sim_dir;
  testing::LineSim sim({"--a", "pty:" + sim_dir.path + "/modem", "--b", "tcp-listen:127.0.0.1:0",
                        "--modem", "a", "--connect-speed", "28800"},
                       sim_dir.path);
  ASSERT_TRUE(sim.ok());
  const long b_port = testing::json_number(sim.ready_text(), "b_port");
  ASSERT_GT(b_port, 0);
  configure("PORT " + sim_dir.path + "/modem\nHardware_Flow No\n");
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  for (int n = 1; n <= 3; ++n) {
    one_call(static_cast<int>(b_port), n);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(count_of(log(), "Incoming call: CONNECT 28800"), 3u) << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
}

TEST_F(MailerLoop, SilentModemEndsWithErrorlevelFive) {
  testing::PtyPair pty;
  ASSERT_GE(pty.master, 0);
  configure("PORT " + pty.slave_path + "\nHardware_Flow No\n"
            "PROCESS No Modem touch " + dir_ + "NOMODEM.TXT\n");
  start();
  // The modem's side reads and never answers.
  std::atomic<bool> stop{false};
  std::string heard;
  std::thread reader([&] {
    char buffer[256];
    while (!stop) {
      ssize_t n = ::read(pty.master, buffer, sizeof buffer);
      if (n > 0) heard.append(buffer, static_cast<size_t>(n));
      if (n <= 0) sleep_ms(20);
    }
  });
  int code = wait_exit(40000);
  stop = true;
  reader.join();
  EXPECT_EQ(code, 5);
  EXPECT_NE(log().find("Modem does not respond, giving up"), std::string::npos) << log();
  EXPECT_TRUE(file_exists(dir_ + "NOMODEM.TXT"));
  EXPECT_GE(count_of(heard, "ATZ\r"), 3u) << heard;
}

TEST_F(MailerLoop, SilentCallerIsHungUpAndTheNextCallAnswered) {
  const int tcp_port = free_tcp_port();
  configure("PORT tcp:127.0.0.1:" + std::to_string(tcp_port) + "\n");
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  int fd = connect_retrying(tcp_port);
  ASSERT_GE(fd, 0);
  bool eof = false;
  testing::read_to_eof(fd, 30000, &eof);
  testing::close_fd(fd);
  EXPECT_TRUE(eof);
  ASSERT_TRUE(wait_log("Incoming handshake failed", 1, 20000)) << log();
  ASSERT_TRUE(wait_idle()) << log();
  one_call(tcp_port, 2);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
}

TEST_F(MailerLoop, FloodingCallerNeitherHoldsTheLoopNorTheExit) {
  const int tcp_port = free_tcp_port();
  configure("PORT tcp:127.0.0.1:" + std::to_string(tcp_port) + "\n");
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  // First a flood that ends: the mailer goes back to waiting.
  for (int round = 1; round <= 2; ++round) {
    int fd = connect_retrying(tcp_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_log("Incoming call: CONNECT", static_cast<size_t>(round), 20000)) << log();
    const std::string junk = testing::pattern(65536, 7);
    int64_t end = now_ms() + (round == 1 ? 3000 : 2000);
    while (now_ms() < end) {
      if (!testing::write_all(fd, junk)) break;
    }
    if (round == 1) {
      testing::close_fd(fd);
      // The junk may read as a failed handshake or as a human's Esc-Esc.
      ASSERT_TRUE(wait_idle()) << log();
      continue;
    }
    // Then SIGTERM in the middle of a flood ends the run at once.
    const int64_t asked = now_ms();
    kill(pid_, SIGTERM);
    std::atomic<bool> done{false};
    std::thread flooder([&] {
      while (!done && testing::write_all(fd, junk)) {
      }
    });
    EXPECT_EQ(wait_exit(), 10);
    done = true;
    testing::close_fd(fd);
    flooder.join();
    EXPECT_LT(now_ms() - asked, 8000);
  }
}

// Idle CPU use of a mailer waiting on an open virtual-modem port.
TEST_F(MailerLoop, DISABLED_IdleCpuBenchmark) {
  const int tcp_port = free_tcp_port();
  configure("PORT tcp:127.0.0.1:" + std::to_string(tcp_port) + "\n");
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  sleep_ms(2000);
  auto cpu_ticks = [&] {
    std::string stat;
    read_file("/proc/" + std::to_string(pid_) + "/stat", &stat);
    size_t close = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    // Fields after the command name: state is field 3, utime 14, stime 15.
    std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &utime, &stime);
    return utime + stime;
  };
  const double seconds = 20;
  const unsigned long before = cpu_ticks();
  sleep_ms(static_cast<int>(seconds * 1000));
  const unsigned long after = cpu_ticks();
  const double percent =
      100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
      seconds;
  std::printf("idle korvex on a virtual-modem port: %.2f%% of one core over %.0f s\n", percent,
              seconds);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
}

}  // namespace
}  // namespace korvex
