// The mailer as a real process on its main loop: the virtual modem answered
// by loopback TCP callers, the line simulator's modem on a pseudo-terminal,
// a modem that never replies, silent and flooding callers. Also the idle CPU
// benchmark (disabled; run it with --gtest_also_run_disabled_tests).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/korvex_process.h"
#include "testing/line_support.h"
#include "testing/temp_tree.h"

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
    dir_ = testing::make_temp_dir("loop");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
    ASSERT_TRUE(copy_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG", dir_ + "KORVEX.LNG").ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!HasFailure()) testing::remove_tree(dir_);
  }

  void configure(const std::string& extra) {
    ASSERT_TRUE(write_file(dir_ + "KORVEX.CTL", std::string(kBaseConfig) + extra).ok());
  }

  // Starts korvex headless (standard output in a file).
  void start(std::vector<std::string> args = {}, const std::string& tz = "UTC") {
    pid_ = testing::spawn_headless_korvex(dir_, std::move(args), tz);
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

  std::string read_console() {
    std::string text;
    read_file(dir_ + "console.out", &text);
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
  testing::TempTree sim_dir;
  testing::LineSim sim({"--a", "pty:" + sim_dir.root() + "/modem", "--b", "tcp-listen:127.0.0.1:0",
                        "--modem", "a", "--connect-speed", "28800"},
                       sim_dir.root());
  ASSERT_TRUE(sim.ok());
  const long b_port = testing::json_number(sim.ready_text(), "b_port");
  ASSERT_GT(b_port, 0);
  configure("PORT " + sim_dir.root() + "/modem\nHardware_Flow No\n");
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

// The sample configuration as shipped, with its virtual-modem PORT line
// taken in: the modem answers its initialisation and the mailer waits for
// calls.
TEST_F(MailerLoop, SampleConfigurationWorksAsShipped) {
  std::string sample;
  ASSERT_TRUE(read_file(std::string(KORVEX_SOURCE_DIR) + "/examples/korvex.ctl", &sample).ok());
  const std::string commented = "; PORT           tcp:127.0.0.1:60179";
  const size_t at = sample.find(commented);
  ASSERT_NE(at, std::string::npos);
  const int tcp_port = free_tcp_port();
  sample.replace(at, commented.size(), "PORT tcp:127.0.0.1:" + std::to_string(tcp_port));
  ASSERT_TRUE(write_file(dir_ + "KORVEX.CTL", sample).ok());
  start({"-DM"});
  std::string text;
  auto sample_log = [&] {
    read_file(dir_ + "korvex.log", &text);
    return text;
  };
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; ++i) {
    ready = count_of(sample_log(), "Modem: OK") >= 2;  // init1 and init2
    if (!ready) sleep_ms(20);
  }
  EXPECT_TRUE(ready) << text << read_console();
  // A caller is answered: the mailer is waiting.
  int fd = connect_retrying(tcp_port);
  ASSERT_GE(fd, 0);
  bool answered = false;
  for (int i = 0; i < 1000 && !answered; ++i) {
    answered = sample_log().find("Incoming call: CONNECT") != std::string::npos;
    if (!answered) sleep_ms(20);
  }
  EXPECT_TRUE(answered) << text;
  testing::close_fd(fd);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
  EXPECT_EQ(sample_log().find("does not respond"), std::string::npos) << text;
}

// A modem that never answers is reported with what was sent and what came
// back, so that the sysop sees why.
TEST_F(MailerLoop, SilentModemLogSaysWhatWasSentAndHeard) {
  testing::PtyPair pty;
  ASSERT_GE(pty.master, 0);
  configure("PORT " + pty.slave_path + "\nHardware_Flow No\ninit1 ATZ\n");
  start();
  // The modem echoes what it gets and never says OK (the string lacks its Enter).
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buffer[256];
    while (!stop) {
      ssize_t n = ::read(pty.master, buffer, sizeof buffer);
      if (n > 0) testing::write_all(pty.master, std::string(buffer, static_cast<size_t>(n)));
      else sleep_ms(20);
    }
  });
  const int code = wait_exit(40000);
  stop = true;
  echo.join();
  EXPECT_EQ(code, 5);
  EXPECT_NE(log().find("Modem sent \"ATZ\", heard \"ATZ"), std::string::npos) << log();
}

// While the mailer waits, KORVEX.CTL vanishes, then names an Include that
// is not there yet: the mailer goes on with the settings it has. The good
// file that follows is taken: its new init string reaches the modem and its
// Log the log writer.
TEST_F(MailerLoop, ConfigurationThatVanishesOrBreaksNeverEndsTheRun) {
  const int tcp_port = free_tcp_port();
  const std::string port_line = "PORT tcp:127.0.0.1:" + std::to_string(tcp_port) + "\n";
  configure(port_line);
  start({"-DM"});
  ASSERT_TRUE(wait_ready()) << log();
  auto running = [&] {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  };
  ASSERT_TRUE(remove_file(dir_ + "KORVEX.CTL").ok());
  sleep_ms(6500);
  EXPECT_TRUE(running()) << log();
  sleep_ms(1100);
  configure(port_line + "Include " + dir_ + "later.ctl\n");
  sleep_ms(6500);
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(count_of(log(), "not loaded"), 2u) << log();

  sleep_ms(1100);
  configure(port_line + "init1 AT&F|\nLog " + dir_ + "second.log\n");
  std::string second;
  for (int i = 0; i < 1000 && second.find("Modem: AT&F") == std::string::npos; ++i) {
    sleep_ms(20);
    read_file(dir_ + "second.log", &second);
  }
  EXPECT_NE(second.find("Modem: AT&F"), std::string::npos) << log() << second;
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 10);
}

// A command of a PROCESS list rewrites KORVEX.CTL: the reload after it
// replaces the lists, and the list being run stops there instead of walking
// freed commands.
TEST_F(MailerLoop, CommandListEndsWhenAReloadReplacesIt) {
  testing::PtyPair pty;
  ASSERT_GE(pty.master, 0);
  const std::string base = std::string(kBaseConfig) + "PORT " + pty.slave_path +
                           "\nHardware_Flow No\n";
  const std::string ran = dir_ + "ran.txt";
  ASSERT_TRUE(write_file(dir_ + "NEW.CTL", base + "PROCESS No_Modem echo new >> " + ran +
                                               "\n").ok());
  configure("PORT " + pty.slave_path + "\nHardware_Flow No\n" +
            "PROCESS No_Modem echo one >> " + ran + "\n" +
            "#cp " + dir_ + "NEW.CTL " + dir_ + "KORVEX.CTL\n" +
            "#echo three >> " + ran + "\n");
  start();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[256];
    while (!stop) {
      if (::read(pty.master, buffer, sizeof buffer) <= 0) sleep_ms(20);
    }
  });
  const int code = wait_exit(40000);
  stop = true;
  reader.join();
  EXPECT_EQ(code, 5) << log();
  std::string text;
  read_file(ran, &text);
  EXPECT_EQ(text, "one\n") << log();
}

// In a zone east and one west of UTC, an ANSWER window around the local
// time (and far from UTC) answers a caller, and the log stamps read the
// local clock.
TEST_F(MailerLoop, AnswerWindowAndLogStampsFollowTheLocalClock) {
  const struct {
    const char* tz;
    int offset_minutes;
  } kZones[] = {{"<+0530>-5:30", 330}, {"<-07>7", -420}};
  for (const auto& zone : kZones) {
    SCOPED_TRACE(zone.tz);
    auto local_minutes = [&] {
      const int64_t utc_minutes = static_cast<int64_t>(time(nullptr)) / 60;
      return static_cast<int>(((utc_minutes + zone.offset_minutes) % 1440 + 1440) % 1440);
    };
    auto hhmm = [](int minutes) {
      minutes = (minutes % 1440 + 1440) % 1440;
      char text[8];
      std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
      return std::string(text);
    };
    const int now_local = local_minutes();
    const int tcp_port = free_tcp_port();
    remove_file(dir_ + "KORVEX.LOG");
    ASSERT_TRUE(write_file(dir_ + "KORVEX.CTL",
                           "address 2:5020/9999\nPACKETS packets\nFILES inbound\n"
                           "Flag_Dir flags\nPORT tcp:127.0.0.1:" + std::to_string(tcp_port) +
                               "\nANSWER " + hhmm(now_local - 60) + "-" + hhmm(now_local + 60) +
                               "\n")
                    .ok());
    start({"-DM"}, zone.tz);
    ASSERT_TRUE(wait_ready()) << log();
    int fd = connect_retrying(tcp_port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_log("Incoming call: CONNECT", 1, 20000)) << log();
    testing::close_fd(fd);
    // The stamp of the answer line is the local time of day.
    const std::string text = log();
    const size_t at = text.find("Incoming call: CONNECT");
    ASSERT_NE(at, std::string::npos);
    const size_t line = text.rfind('\n', at) + 1;
    const int stamped = std::stoi(text.substr(line + 6, 2)) * 60 + std::stoi(text.substr(line + 9, 2));
    const int drift = ((stamped - local_minutes()) % 1440 + 1440) % 1440;
    EXPECT_TRUE(drift <= 1 || drift >= 1439) << text.substr(line, 40) << " local " << hhmm(local_minutes());
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 10);
  }
}

// The runner's own ends: a configuration that cannot be read again after a
// program (2) and a port that cannot be reopened (7) end the process with
// that errorlevel and the crash marker, never with an abort and a core.
TEST_F(MailerLoop, RunnerFailuresEndWithTheirErrorlevel) {
  struct Case {
    const char* name;
    std::string command;
    int code;
  };
  const Case kCases[] = {
      {"configuration gone", "rm -f " + dir_ + "KORVEX.CTL", 2},
      {"port gone", "!rm -f " + dir_ + "modem", 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::PtyPair pty;
    ASSERT_GE(pty.master, 0);
    // The port is reached through a name the command can take away.
    remove_file(dir_ + "modem");
    ASSERT_EQ(symlink(pty.slave_path.c_str(), (dir_ + "modem").c_str()), 0);
    configure("PORT " + dir_ + "modem\nHardware_Flow No\nPROCESS No_Modem " + c.command + "\n");
    remove_file(dir_ + "console.out");
    start();
    // A modem that never answers: the loop gives up and runs PROCESS No_Modem.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buffer[256];
      while (!stop) {
        if (::read(pty.master, buffer, sizeof buffer) <= 0) sleep_ms(20);
      }
    });
    const int code = wait_exit(40000);
    stop = true;
    reader.join();
    EXPECT_EQ(code, c.code) << log();
    EXPECT_NE(read_console().find("errorlevel " + std::to_string(c.code) + "."),
              std::string::npos)
        << read_console();
    EXPECT_EQ(read_console().find("terminate"), std::string::npos) << read_console();
    EXPECT_TRUE(file_exists(dir_ + "K-CRASH$.$01"));
    remove_file(dir_ + "K-CRASH$.$01");
  }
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


// The command runner's own commands in a PROCESS list of the real mailer
// (Empty_queue runs while the queue is empty): a flag and a semaphore made,
// a Log line, Block stopping the list while a flag is missing, Kill, and Exit
// writing the rest of its text to the exit batch file and ending the run
// with its errorlevel.
TEST_F(MailerLoop, BuiltInCommandsOfACommandList) {
  const int port = free_tcp_port();
  const std::string sem = "\\SEM\\k20_" + std::to_string(process_id());
  configure("PORT tcp:127.0.0.1:" + std::to_string(port) + "\nCIRCLE 1\n" +
            "PROCESS Empty_queue Creat made.flg\n"
            "#Creat " + sem + "\n"
            "#Block !" + sem + "\n"
            "#Log list ran\n"
            "#Block !go.flg\n"
            "#Kill made.flg\n"
            "#Kill " + sem + "\n"
            "#Exit 7 echo task *T done\n"
            "#Log never reached\n");
  start();
  ASSERT_TRUE(wait_log("Blocked by flag !go.flg", 1, 20000)) << log();
  EXPECT_TRUE(file_exists(dir_ + "flags/made.flg"));
  EXPECT_NE(log().find("Flag created: made.flg"), std::string::npos) << log();
  EXPECT_NE(log().find("Flag created: " + sem), std::string::npos) << log();
  EXPECT_EQ(log().find("Blocked by flag !" + sem), std::string::npos) << log();
  EXPECT_FALSE(file_exists(dir_ + "EXIT01.BAT"));
  ASSERT_TRUE(write_file(dir_ + "flags/go.flg", "").ok());
  EXPECT_EQ(wait_exit(20000), 7) << log();
  const std::string text = log();
  EXPECT_GE(count_of(text, "list ran"), 2u) << text;
  EXPECT_EQ(count_of(text, "never reached"), 0u) << text;
  EXPECT_FALSE(file_exists(dir_ + "flags/made.flg"));
  std::string batch;
  ASSERT_TRUE(read_file(dir_ + "EXIT01.BAT", &batch).ok());
  EXPECT_EQ(batch, "echo task 1 done\n");
}

// Set applies a keyword at run time; Control reloads the configuration and
// every side file and ends the list it stands in, as the lists may have
// been rebuilt: what follows it never runs.
TEST_F(MailerLoop, SetAndControlInACommandList) {
  const int port = free_tcp_port();
  configure("PORT tcp:127.0.0.1:" + std::to_string(port) + "\nCIRCLE 1\n" +
            "PROCESS Empty_queue Set CIRCLE 2\n"
            "#Log before control\n"
            "#Control\n"
            "#Log after control\n");
  start();
  ASSERT_TRUE(wait_log("before control", 3, 20000)) << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(20000), 10) << log();
  const std::string text = log();
  EXPECT_GE(count_of(text, "Setting 'CIRCLE'='2'"), 3u) << text;
  EXPECT_EQ(count_of(text, "after control"), 0u) << text;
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
