/*
 * Drives run_external with real shell commands and an environment that records the hooks it calls.
 * The fake port follows close_port and reopen_port, so the runner meets a port whose state
 * changes, and a request to end the process is noted instead of carried out. The checks look at
 * which calls were made, not at their order.
 */
#include "core/external.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

// Records what the runner asked of the mailer.
class RecordingEnvironment : public ExternalEnvironment {
 public:
  std::vector<std::string> calls;
  // Changed by close_port and reopen_port, because the runner asks port_open again after the
  // command and must see the result.
  bool open = true;
  bool reopen_ok = true;
  // Stays -1 while exit_now is not called. The override returns, so run_external goes on to its
  // own return statement.
  int exit_code = -1;
  std::string console;
  bool port_open() override { return open; }
  void close_port() override { calls.push_back("close_port"); open = false; }
  bool reopen_port() override { calls.push_back("reopen_port"); open = reopen_ok; return reopen_ok; }
  // The lock is granted here, so a matching unlock is expected after the command.
  bool lock_port(int) override { calls.push_back("lock"); return true; }
  void unlock_port() override { calls.push_back("unlock"); }
  void write_queue_flags() override { calls.push_back("write_qflags"); }
  void read_queue_flags() override { calls.push_back("read_qflags"); }
  void save_screen(bool clear) override { calls.push_back(clear ? "save_clear" : "save_keep"); }
  void print_console(const std::string& text) override { console += text; }
  void exit_now(int code) override { exit_code = code; }
  void hang_up_and_init_modem() override { calls.push_back("init_modem"); }
  bool configured = true;
  bool port_configured() override { return configured; }
  bool has(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

class ExternalTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};

TEST_F(ExternalTest, PrefixesInAnyOrderAndRepeated) {
  // Leading blanks are dropped, and the second '!' just sets the same flag again.
  ExternalCommand cmd = parse_external_command("  !!=%dir");
  EXPECT_TRUE(cmd.close_port);
  EXPECT_TRUE(cmd.queue_flags_trip);
  EXPECT_TRUE(cmd.keep_screen);
  EXPECT_FALSE(cmd.announce);
  EXPECT_EQ(cmd.command_line, "dir");
  cmd = parse_external_command(":?+echo hi");
  EXPECT_TRUE(cmd.announce);
  EXPECT_TRUE(cmd.continue_answer);
  EXPECT_EQ(cmd.command_line, "echo hi");
}

TEST_F(ExternalTest, ExitStatusIsMaskedAndLogged) {
  RecordingEnvironment env;
  EXPECT_EQ(run_external(env, "exit 3", false), 3);
  // An exit status keeps eight bits, so 256 arrives as 0.
  EXPECT_EQ(run_external(env, "exit 256", false), 0);
  const std::vector<std::string> lines_ = log_.lines();
  // Each of the two runs logs a line before and a line after its command, hence four.
  ASSERT_GE(lines_.size(), 4u);
  EXPECT_NE(lines_[0].find("exit 3"), std::string::npos);
  EXPECT_EQ(lines_.back().substr(lines_.back().size() - 2), " 0");
  // $$ is the shell's own process number, so the shell dies by a signal instead of exiting with a
  // code, and 255 is expected.
  EXPECT_EQ(run_external(env, "kill -9 $$", false), 255);
  EXPECT_EQ(run_external(env, "   ", false), 0);  // nothing to run
}

TEST_F(ExternalTest, ClosePortQueueFlagsAndScreenAreHandedOverAndBack) {
  RecordingEnvironment env;
  // '!' closes the port, which rules out the lock, '=' asks for both queue flag calls, '%' keeps
  // the screen, and reinit brings the modem call.
  EXPECT_EQ(run_external(env, "!=%true", true), 0);
  EXPECT_TRUE(env.has("close_port"));
  EXPECT_TRUE(env.has("reopen_port"));
  EXPECT_FALSE(env.has("lock"));
  EXPECT_TRUE(env.has("save_keep"));
  EXPECT_TRUE(env.has("write_qflags"));
  EXPECT_TRUE(env.has("read_qflags"));
  EXPECT_TRUE(env.has("init_modem"));

  RecordingEnvironment plain;
  run_external(plain, "true", false);
  EXPECT_TRUE(plain.has("lock"));
  EXPECT_TRUE(plain.has("unlock"));
  EXPECT_TRUE(plain.has("save_clear"));
  EXPECT_FALSE(plain.has("init_modem"));
}

TEST_F(ExternalTest, PortThatCannotBeReopenedEndsWithSeven) {
  RecordingEnvironment env;
  env.reopen_ok = false;
  // The command itself succeeds, so the 7 can come only from the failed reopening.
  run_external(env, "!true", false);
  EXPECT_EQ(env.exit_code, 7);
}

TEST_F(ExternalTest, ClosePortPrefixWithoutAPortReopensNothing) {
  RecordingEnvironment env;
  env.open = false;
  env.configured = false;
  EXPECT_EQ(run_external(env, "!true", false), 0);
  EXPECT_FALSE(env.has("reopen_port"));
  EXPECT_EQ(env.exit_code, -1);
}

TEST_F(ExternalTest, ChildSeesTheUsersTimeZone) {
  // Kept as an optional, so that a TZ that was not set is removed again at the end instead of
  // being left with a value.
  const std::optional<std::string> saved = get_env("TZ");
  set_env("TZ", "Europe/Moscow");
  RecordingEnvironment env;
  std::string out = ::testing::TempDir() + "/tz_seen";
  // $TZ is expanded by the child shell, not by the test, so the file shows the environment the
  // child received.
  run_external(env, "echo \"$TZ\" > " + out, false);
  std::string seen;
  ASSERT_TRUE(read_file(out, &seen).ok());
  EXPECT_EQ(seen, "Europe/Moscow\n");
  remove_file(out);
  if (saved) {
    set_env("TZ", *saved);
  } else {
    unset_env("TZ");
  }
}

TEST_F(ExternalTest, TheShellItselfIsAnnounced) {
  RecordingEnvironment env;
  // With COMSPEC=/bin/true the "shell" ends at once whatever it is given.
  set_env("COMSPEC", "/bin/true");
  run_external(env, "/bin/true", false);
  unset_env("COMSPEC");
  EXPECT_FALSE(env.console.empty());
  RecordingEnvironment quiet;
  // With COMSPEC unset the interpreter is /bin/sh, which "true" does not match, so nothing is
  // printed.
  run_external(quiet, "true", false);
  EXPECT_TRUE(quiet.console.empty());
}

}  // namespace
}  // namespace korvex
