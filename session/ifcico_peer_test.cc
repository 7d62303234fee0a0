// The EMSI engines against a real peer: ifcico (ifmail) over loopback TCP.
// Fails when ifcico is not installed (Debian package "ifcico").
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "session/emsi.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::FdPort;
using testing::LogCapture;
using testing::TcpListener;

constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";
const Address kPeer{2, 5020, 100, 0};  // ifcico's address
const Address kUs{2, 5020, 200, 0};

// Each test builds its own IfcicoDir, so configuration, log and inbound files of one run cannot
// leak into the next. The member order matters: path is initialised from tree.root(), so tree has
// to be declared, and thus built, before it.
struct IfcicoDir {
  IfcicoDir() : tree("ifcico"), path(tree.root()) {
    for (const char* d : {"inb", "outb", "nl"}) tree.mkdir(d);
  }
  std::string p(const char* name) const { return (path / name).string(); }
  // ifcico's configuration: its address, the session password for us.
  std::string write_config(const std::string& password) const {
    // The stream is a local on purpose: it is flushed and closed when the function returns, so the
    // file is complete before the command line holding its path is started.
    std::ofstream f(p("config"));
    f << "logfile " << p("iflog") << "\n"
      << "debugfile " << p("ifdebug") << "\n"
      << "verbose 0\n"
      << "address 2:5020/100\n";
    // With an empty argument no password line is written at all, which leaves ifcico without a
    // session password for our address.
    if (!password.empty()) f << "password 2:5020/200 " << password << "\n";
    for (const char* k : {"inbound", "listinbound", "protinbound"})
      f << k << " " << p("inb") << "\n";
    f << "outbound " << p("outb") << "\n"
      << "nodelist " << p("nl/nodelist") << "\n"
      << "database " << p("ifdbm") << "\n"
      << "sequencer " << p("seq") << "\n"
      << "Name Ifcico Test Node\nLocation Nowhere\nSysOp Ivan Ifcico\n"
      << "Phone -Unpublished-\nSpeed 33600\nFlags XA\n";
    return p("config");
  }
  std::string log() const {
    // When ifcico never wrote a log, the open fails, nothing is copied and the result is an empty
    // string. Searches for expected text then fail, but a check that some text is absent would
    // pass.
    std::ifstream f(p("iflog"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  testing::TempTree tree;
  std::filesystem::path path;
};

// Both directions start from this configuration. The password is filed under kPeer, so a protected
// session needs the same word in ifcico's own file; the calling test adds the called address
// itself.
EmsiConfig our_config() {
  EmsiConfig c;
  c.own.main = {kUs, ""};
  c.system_name = "Korvex Answer Station";
  c.place = "Tver";
  c.sysop = "Anna Answer";
  c.phone = "7-082-2";
  c.flags = "CM";
  c.baud = 33600;
  c.security = {{kPeer, "sesspw"}};
  return c;
}

class IfcicoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without ifcico
    // reports a failed test and not a skipped one.
    if (!std::filesystem::exists(kIfcico)) GTEST_FAIL() << "ifcico is not installed (Debian package ifcico; make test installs it)";
  }
};

// ifcico calls; our answerer greets it as a session start would and runs the
// answering EMSI exchange.
int answer_ifcico(const IfcicoDir& dir, const std::string& ifcico_password,
                  const EmsiConfig& config, EmsiResult* result, std::string* line) {
  // The listener comes first because the command line below needs its port number, and ifcico must
  // find somebody listening when it dials.
  TcpListener listener;
  // -100 stands for "no session took place", here and when nobody connects. In both cases *result
  // and *line stay as the caller passed them.
  if (!listener.ok()) return -100;
  // timeout ends a hung ifcico after 60 seconds, which bounds the join further down. The last
  // argument is our own address, 2:5020/200, in domain form.
  std::string cmd =
      "timeout 60 " + std::string(kIfcico) + " -I " + dir.write_config(ifcico_password) +
      " -a 127.0.0.1:" + std::to_string(listener.port()) + " f200.n5020.z2 >/dev/null 2>&1";
  // std::system blocks until the command ends, so it gets a thread of its own while this one
  // answers the call. The lambda copies cmd, and the exit status is dropped because the tests
  // judge by outcome and by ifcico's log.
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  int outcome = -100;
  if (fd >= 0) {
    FdPort port(fd);
    // Recording is switched on before the reader takes its first byte, so that the text handed
    // back in *line covers the call from its start.
    port.keep_received();
    HandshakeState state;
    state.reset(SessionRole::kAnswering);
    RecognizerOptions options;
    HandshakeReader reader(port, system_clock(), state, options);
    EmsiEngine engine(reader, config, *result);
    std::string greeting =
        std::string(kEmsiReq) + "\r\nKorvex v.0001 test\r\n" + std::string(kEmsiReq);
    (void)port.put_block(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size());
    // Lines of text before the packet get a REQ each, as when answering.
    for (int k = 0; k < 20; ++k) {
      // At most 20 events are taken. A DAT or INQ ends the loop early, a line end or silence is
      // answered with another REQ, and other events merely use up a turn.
      char ev = reader.note_handshake_event();
      if (ev == kEventDat || ev == kEventInq) break;
      if (ev == kEventLineEnd || ev == kEventNothing) {
        (void)port.put_block(reinterpret_cast<const uint8_t*>(kEmsiReq.data()), kEmsiReq.size());
      }
    }
    // This runs even when the loop used up its 20 turns without seeing a DAT; the engine's own
    // result then decides the test.
    outcome = engine.emsi_accept_dat();
    // The line is dropped before the join, since the join waits for the ifcico process at the
    // other end of it.
    port.hang_up();
    *line = port.received();
  }
  // The join stands outside the branch because a std::thread destroyed while joinable terminates
  // the program. It also means that ifcico has exited before a caller reads its log.
  peer.join();
  return outcome;
}

TEST_F(IfcicoPeer, IfcicoCallsUsAndTheHandshakeCompletes) {
  IfcicoDir dir;
  LogCapture log{LogCapture::kNumberedMessages};
  EmsiResult result;
  std::string line;
  EmsiConfig config = our_config();
  int outcome = answer_ifcico(dir, "sesspw", config, &result, &line);
  // ifcico has exited by now, so its log holds the whole call.
  std::string peer_log = dir.log();
  // This one is an ASSERT because the fields checked below mean little without a finished
  // handshake; both logs are printed to show which side gave up.
  ASSERT_EQ(outcome, SESSION_READY) << log.all() << "\n--- ifcico:\n" << peer_log;
  EXPECT_EQ(result.remote.address, kPeer);
  EXPECT_TRUE(result.protected_session);
  EXPECT_EQ(result.remote_sysop, "Ivan Ifcico");
  // ifcico offers RH1 with HYD: Hydra with RH1 comes first in "RHJZ1".
  EXPECT_EQ(result.protocol, kProtocolXHydra) << line;
  // ifcico read our packet: it names our system and accepted the password.
  EXPECT_NE(peer_log.find("Korvex Answer Station"), std::string::npos) << peer_log;
  EXPECT_NE(peer_log.find("Korvex [D7] version 0001"), std::string::npos) << peer_log;
  EXPECT_NE(peer_log.find("\"OHFR\" value: \"00:00-24:00 00:00-24:00\""), std::string::npos);
  EXPECT_NE(peer_log.find("remote operator: Anna Answer"), std::string::npos);
  EXPECT_NE(peer_log.find("remote     time:"), std::string::npos);  // our TRX#
  // The session password was used in this call but must not reach our log.
  EXPECT_FALSE(log.contains("sesspw"));
}

TEST_F(IfcicoPeer, WrongPasswordFromIfcicoIsRefused) {
  IfcicoDir dir;
  LogCapture log{LogCapture::kNumberedMessages};
  EmsiResult result;
  std::string line;
  EmsiConfig config = our_config();
  // ifcico is configured with "guessed" while our_config() expects "sesspw" from the same address,
  // so only the password differs from the successful call.
  int outcome = answer_ifcico(dir, "guessed", config, &result, &line);
  std::string peer_log = dir.log();
  EXPECT_EQ(outcome, SESSION_FAILED) << log.all();
  EXPECT_TRUE(log.contains("#58 2:5020/100 #59")) << log.all();
  // Neither the word offered nor the word expected may be logged.
  EXPECT_FALSE(log.contains("guessed"));
  EXPECT_FALSE(log.contains("sesspw"));
  // ifcico read our refusal packet.
  EXPECT_NE(peer_log.find("Password Error"), std::string::npos) << peer_log;
  // The successful call requires this very text in ifcico's log; here its absence shows that a
  // refused caller is not told our system name.
  EXPECT_EQ(peer_log.find("Korvex Answer Station"), std::string::npos);
}

// Our caller dials ifcico: socat connects to our listener and runs ifcico in
// its answering (slave) mode on that connection.
TEST_F(IfcicoPeer, WeCallIfcicoAndTheHandshakeCompletes) {
  // The shell's "command -v" returns non-zero when socat cannot be found. The fixture checks for
  // ifcico only, so this test looks for its extra tool itself.
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  IfcicoDir dir;
  LogCapture log{LogCapture::kNumberedMessages};
  TcpListener listener;
  ASSERT_TRUE(listener.ok());
  std::string cmd = "timeout 60 socat TCP:127.0.0.1:" + std::to_string(listener.port()) +
                    " EXEC:'" + std::string(kIfcico) + " -I " + dir.write_config("sesspw") +
                    "' >/dev/null 2>&1";
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  ASSERT_GE(fd, 0);
  FdPort port(fd);
  port.keep_received();
  EmsiConfig config = our_config();
  config.called = {kPeer, ""};
  HandshakeState state;
  // The calling role is the counterpart of kAnswering in answer_ifcico; the rest of the reader and
  // engine setup is the same.
  state.reset(SessionRole::kCalling);
  RecognizerOptions options;
  HandshakeReader reader(port, system_clock(), state, options);
  EmsiResult result;
  EmsiEngine engine(reader, config, result);
  // Wake the answerer, then wait for its EMSI_REQ as a call start does.
  const uint8_t wake[] = {0x11, ' '};
  // Readiness is tested before each send, so nothing more is sent once ifcico has spoken. With one
  // second per round the loop gives up after about six seconds.
  for (int k = 0; k < 6 && !port.ready(); ++k) {
    (void)port.put_block(wake, sizeof wake);
    system_clock().sleep_ms(1000);
  }
  char ev = kEventNothing;
  // Up to ten events are read, so banner text or pauses ahead of the REQ do not fail the test.
  for (int k = 0; k < 10 && ev != kEventReq; ++k) ev = reader.note_handshake_event();
  ASSERT_EQ(ev, kEventReq) << port.received();
  int outcome = engine.emsi_exchange();
  port.hang_up();
  peer.join();
  // Read only after the join, when socat and the ifcico under it have finished.
  std::string peer_log = dir.log();
  ASSERT_EQ(outcome, SESSION_READY) << log.all() << "\n--- ifcico:\n" << peer_log;
  EXPECT_EQ(result.remote.address, kPeer);
  EXPECT_TRUE(result.protected_session);
  EXPECT_EQ(result.remote_sysop, "Ivan Ifcico");
  EXPECT_NE(result.time_difference, 0);
  EXPECT_EQ(result.protocol, kProtocolXHydra) << port.received();  // ifcico answers HYD with RH1
  EXPECT_NE(peer_log.find("remote  address: 2:5020/200"), std::string::npos) << peer_log;
  EXPECT_NE(peer_log.find("remote   system: Korvex Answer Station"), std::string::npos);
  EXPECT_FALSE(log.contains("sesspw"));
}

}  // namespace
}  // namespace korvex
