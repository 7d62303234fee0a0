// The external program runner in the running mailer's own environment: a
// real port driver on a pseudo-terminal and the real modem dialogue, with a
// modem on the other side that answers AT commands. What the modem hears,
// in order, shows the runner's modem steps around the child.
#include "core/mailer_environment.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "config/configuration.h"
#include "core/console_title.h"
#include "core/language.h"
#include "core/log.h"
#include "core/mailer_services.h"
#include "core/reload.h"
#include "nodelist/node_lookup.h"
#include "serial/modem_dialogue.h"
#include "serial/modem_line.h"
#include "serial/modem_settings.h"
#include "serial/serial_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

// The modem side of the pseudo-terminal: answers "AT..." with OK, answers
// the child's "CHILD" line with CONNECT when told to, and keeps every line.
class PtyModem {
 public:
  PtyModem(int fd, bool connect_on_child) : fd_(fd), connect_(connect_on_child) {
    thread_ = std::thread([this] { run(); });
  }
  ~PtyModem() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void run() {
    std::string pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
      char buffer[256];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t cr; (cr = pending.find_first_of("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, cr);
        pending.erase(0, cr + 1);
        if (line.empty()) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }
        if (line.rfind("AT", 0) == 0) testing::write_all(fd_, "\r\nOK\r\n");
        if (line == "CHILD" && connect_) testing::write_all(fd_, "\r\nCONNECT 33600\r\n");
      }
    }
  }

  int fd_;
  bool connect_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class MailerEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_state_ = config_state();
    std::string reason;
    ASSERT_EQ(load_language_file(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG", &reason),
              LanguageResult::kAccepted)
        << reason;
  }
  void TearDown() override {
    unload_language();
    mailer_environment().set_port(nullptr);
    mailer_environment().set_modem(nullptr);
    config_state() = saved_state_;
    settings() = Settings{};
    settings_holders() = SettingsHolders{};
    set_log_file("");
    set_title_prefix("");
  }

  // The configuration text with the given extra lines.
  std::string config_text(const std::string& extra) const {
    return "address 2:5020/9999\nPORT " + pty_.slave_path + "\nHardware_Flow No\n" + extra;
  }

  // Rewrites the configuration file a second later than its last write, so
  // that its modification time surely changes.
  void rewrite(const std::string& extra) {
    sleep_ms(1100);
    ASSERT_TRUE(write_file(config_state().config_file, config_text(extra)).ok());
  }

  size_t logged_count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : log_.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  // Loads a configuration of the given extra lines, as start-up does, so
  // that the runner's reload after the child finds it unchanged.
  void load(const std::string& extra) {
    ConfigState& state = config_state();
    state = ConfigState{};
    state.system_directory = dir_.root() + "/";
    state.config_file = dir_.root() + "/KORVEX.CTL";
    state.task_number = 1;
    state.hooks.report = [](bool, ReportKind, const std::string&) {};
    ASSERT_TRUE(write_file(state.config_file, config_text(extra)).ok());
    ASSERT_EQ(load_configuration(true), ConfigResult::kOk);
  }

  PortOptions port_options_for_test() const {
    PortOptions o;
    o.port = pty_.slave_path;
    o.hardware_flow = false;
    return o;
  }

  bool logged(const std::string& part) const {
    for (const std::string& line : log_.lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempTree dir_;
  testing::PtyPair pty_;
  testing::LogCapture log_;
  ConfigState saved_state_;
};

// Lines the modem heard, from the first one that is not initialisation.
std::vector<std::string> after_init(std::vector<std::string> lines) {
  while (!lines.empty() && lines.front() == "ATZ") lines.erase(lines.begin());
  return lines;
}

TEST_F(MailerEnvironmentTest, ModemStepsAroundTheChildReachTheLine) {
  struct Case {
    const char* name;
    const char* settings;
    const char* prefix;
    bool reinit;
    std::vector<std::string> heard;  // by the modem, after the start-up ATZ
  };
  const Case kCases[] = {
      // Busy_Hang_off: off hook while the child runs, on hook afterwards.
      {"busy", "Busy_Hang_off Yes\n", "", false, {"ATH1", "CHILD", "ATH0"}},
      {"not busy", "", "", false, {"CHILD"}},
      // The operator's shell (re-initialise flag): the modem is set up again.
      {"shell", "", "", true, {"CHILD", "ATZ"}},
      {"shell busy", "Busy_Hang_off Yes\n", "", true, {"ATH1", "CHILD", "ATH0", "ATZ"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    load(c.settings);
    SerialPort port(port_options_for_test());
    ASSERT_EQ(port.open(), 0);
    SerialModemLine line(port);
    ModemHost host;
    ModemDialogue modem(port, line, system_clock(), host, modem_settings_from(settings()));
    MailerEnvironment& env = mailer_environment();
    env.set_port(&port);
    env.set_modem(&modem);
    {
      PtyModem peer(pty_.master, false);
      modem.initialise();
      modem.state().ring_count = 3;
      const std::string command =
          std::string(c.prefix) + "printf 'CHILD\\r' >&" + std::to_string(port.handle());
      EXPECT_EQ(run_external(env, command, c.reinit), 0);
      sleep_ms(300);
      EXPECT_EQ(after_init(peer.lines()), c.heard);
      // Whatever rang before the program is forgotten.
      EXPECT_EQ(modem.state().ring_count, 0);
    }
    env.set_modem(nullptr);
    env.set_port(nullptr);
    port.close();
  }
}

// A line whose carrier falls with DTR, as a modem's does.
class CallerLine : public testing::FakeLine {
 public:
  explicit CallerLine(State* s) : FakeLine(s), state_(s) {}
  void set_dtr(bool on) override {
    FakeLine::set_dtr(on);
    if (!on) update(state_, [](State& st) { st.carrier = false; });
  }

 private:
  State* state_;
};

// "+": a caller the program left connected (a door, a callback) is taken
// over as an answered call, and the result is the answer's, not the child's.
TEST_F(MailerEnvironmentTest, PlusPrefixContinuesAsAnAnsweredCall) {
  load("");
  testing::FakeLine::State line_state;
  line_state.carrier = true;
  PortOptions options = port_options_for_test();
  SerialPort port(options, system_clock(), [&](const PortOptions&) {
    return std::make_unique<CallerLine>(&line_state);
  });
  ASSERT_EQ(port.open(), 0);
  sleep_ms(300);  // the status thread sees the carrier
  SerialModemLine line(port);
  ModemHost host;  // its handshake fails: the call is logged and ends
  ModemDialogue modem(port, line, system_clock(), host, modem_settings_from(settings()));
  MailerEnvironment& env = mailer_environment();
  env.set_port(&port);
  env.set_modem(&modem);
  EXPECT_NE(run_external(env, "+exit 5", false), 5);
  EXPECT_TRUE(logged("Incoming call")) << log_.all();
  EXPECT_TRUE(modem.state().session_done);
  env.set_modem(nullptr);
  env.set_port(nullptr);
  port.close();
}

// A reload reaches every object that copied the settings: the port driver,
// the modem dialogue, the log writer and the title. A file that vanishes or
// cannot be read keeps the settings in use, is logged once, and a good file
// is taken as soon as it is there.
TEST_F(MailerEnvironmentTest, ReloadReachesEveryHolderAndAFailedOneKeepsTheOld) {
  load("BAUD 9600\ninit1 ATZ|\n");
  SerialPort port(port_options_for_test());
  ASSERT_EQ(port.open(), 0);
  SerialModemLine line(port);
  ModemHost host;
  ModemDialogue modem(port, line, system_clock(), host, modem_settings_from(settings()));
  SettingsHolders& holders = settings_holders();
  holders.port = &port;
  holders.modem = &modem;
  holders.default_log = dir_.root() + "/KORVEX.LOG";
  modem.state().last_modem_reply = 1000;

  const std::string own_log = dir_.root() + "/own.log";
  rewrite("BAUD 19200\ninit1 AT&F|\nLog " + own_log + "\nTitlePrefix Line 2:\n");
  ASSERT_EQ(reload_if_changed(), ReloadResult::kReloaded);
  EXPECT_EQ(port.current_speed(), 19200);
  EXPECT_EQ(modem.settings().init1, "AT&F|");
  EXPECT_EQ(modem.state().last_modem_reply, 1);  // the new string goes out at once
  EXPECT_EQ(log_file_name(), own_log);
  console_title("Waiting");
  EXPECT_EQ(current_console_title(), "Line 2: Waiting");
  EXPECT_EQ(reload_if_changed(), ReloadResult::kUnchanged);

  // Log removed: back to the default name.
  rewrite("BAUD 19200\ninit1 AT&F|\n");
  ASSERT_EQ(reload_if_changed(), ReloadResult::kReloaded);
  EXPECT_EQ(log_file_name(), holders.default_log);

  // Gone, then an Include that is not there yet: the settings stay, the
  // failure is logged once per broken file, and nothing ends.
  const std::string path = config_state().config_file;
  ASSERT_TRUE(remove_file(path).ok());
  EXPECT_EQ(reload_if_changed(), ReloadResult::kFailed);
  EXPECT_EQ(reload_if_changed(), ReloadResult::kFailed);
  EXPECT_EQ(logged_count("not loaded"), 1u) << log_.all();
  rewrite("BAUD 300\nInclude " + dir_.root() + "/later.ctl\n");
  EXPECT_EQ(reload_if_changed(), ReloadResult::kFailed);
  EXPECT_EQ(reload_if_changed(), ReloadResult::kFailed);
  EXPECT_EQ(logged_count("not loaded"), 2u) << log_.all();
  EXPECT_EQ(settings().baud, 19200u);
  EXPECT_EQ(port.current_speed(), 19200);
  EXPECT_EQ(config_state().exit_code, 0);

  // The include arrives (the main file keeps its time): taken at once.
  ASSERT_TRUE(write_file(dir_.root() + "/later.ctl", "init1 ATZ|\n").ok());
  EXPECT_EQ(reload_if_changed(), ReloadResult::kReloaded);
  EXPECT_EQ(settings().baud, 300u);
  EXPECT_EQ(port.current_speed(), 300);
  EXPECT_EQ(modem.settings().init1, "ATZ|");
  holders = SettingsHolders{};
  port.close();
}

// A dial_prefix for nodes with given flags: its flag word is read as the
// nodelist's flags are, so a V34 node gets the V34 prefix.
TEST(MailerModemSettings, DialPrefixFlagWordsMatchTheNodelistFlags) {
  Settings s;
  s.dial_prefixes = {{"V34", "ATDT9"}, {"X75", "ATDI"}, {"", "ATDP"}};
  const ModemSettings m = mailer_modem_settings(s);
  ASSERT_EQ(m.dial_prefixes.size(), 3u);
  NodeRecord r;
  NodelistLine n;
  ASSERT_TRUE(parse_nodelist_line(",1,S,C,Sysop,7-1,33600,CM,V34", s, nullptr, &r, &n));
  const uint32_t caps = r.lines[0].capabilities;
  EXPECT_EQ(m.dial_prefixes[0].flags & caps, m.dial_prefixes[0].flags);
  EXPECT_NE(m.dial_prefixes[1].flags & caps, m.dial_prefixes[1].flags);
  EXPECT_EQ(m.dial_prefixes[2].flags, 0u);
}

}  // namespace
}  // namespace korvex
