// Whole mail sessions against a real peer: ifcico (ifmail) over loopback
// TCP, once calling us and once called by us. Our offer holds the ZModem
// family only, so ifcico settles on ZedZap; packets and attached files go
// both ways and are compared byte for byte. Fails when ifcico or socat is
// not installed (Debian packages "ifcico", "socat").
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "session/mail_session.h"
#include "session/testing/mail_system.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::FdPort;
using testing::LogCapture;
using testing::MailSystem;
using testing::read_file_bytes;
using testing::TcpListener;
using testing::ThreadLog;

constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";
const Address kPeer{2, 5020, 100, 0};  // ifcico
const Address kUs{2, 5020, 200, 0};

// ifcico's directories inside a MailSystem's root: its own configuration,
// inbound and BSO outbound (lower-case names, as it writes them).
struct IfcicoSide {
  explicit IfcicoSide(const std::string& root) : dir(root + "/ifcico/") {
    for (const char* d : {"inb", "outb", "nl", "files"}) (void)make_dirs(dir + d);
  }
  std::string write_config() const {
    std::string c = "logfile " + dir + "iflog\ndebugfile " + dir +
                    "ifdebug\nverbose 0\naddress 2:5020/100\npassword 2:5020/200 sesspw\n" +
                    "inbound " + dir + "inb\nlistinbound " + dir + "inb\nprotinbound " + dir +
                    "inb\noutbound " + dir + "outb\nnodelist " + dir + "nl/nodelist\n" +
                    "database " + dir + "ifdbm\nsequencer " + dir + "seq\n" +
                    "Name Ifcico Test Node\nLocation Nowhere\nSysOp Ivan Ifcico\n" +
                    "Phone -Unpublished-\nSpeed 33600\nFlags XA\n";
    (void)testing::write_file_bytes(dir + "config", c);
    return dir + "config";
  }
  // A packet and a kill-sent attach waiting at ifcico for us.
  void queue_for_us(const std::string& packet, const std::string& file_data) {
    (void)testing::write_file_bytes(dir + "outb/139c00c8.out", packet);
    (void)testing::write_file_bytes(dir + "files/fromif.bin", file_data);
    (void)testing::write_file_bytes(dir + "outb/139c00c8.flo", "^" + dir + "files/fromif.bin\n");
  }
  // The name of the file in ifcico's inbound holding exactly data, or "".
  std::string received(const std::string& data) const {
    std::vector<DirEntry> entries;
    if (!list_dir(dir + "inb", "*", &entries).ok()) return "";
    for (const DirEntry& e : entries) {
      if (!e.is_dir && read_file_bytes(dir + "inb/" + e.real_name) == data) return e.real_name;
    }
    return "";
  }
  std::string log() const {
    return file_exists(dir + "iflog") ? read_file_bytes(dir + "iflog") : std::string();
  }
  std::string dir;
};

// The protocol the session is to agree on: ProtocolOrder and the name the
// summary line gives it.
struct ProtocolCase {
  const char* order;
  const char* name;
};

class IfcicoSessionTest : public ::testing::TestWithParam<ProtocolCase> {
 protected:
  void SetUp() override {
    if (!file_exists(kIfcico)) GTEST_FAIL() << "ifcico is not installed (Debian package ifcico; make test installs it)";
    us_.settings.security_list = {{kPeer, "sesspw"}};
    us_.settings.protocol_order = GetParam().order;
    us_.settings.bbsname = "Korvex Session Station";
    our_packet_ = us_.queue_packet(kPeer, 4000, 41);
    our_file_ = testing::random_bytes(150000, 42);
    our_attach_ = us_.attach(kPeer, "toif.bin", our_file_, '^');
    their_packet_ =
        testing::packet_header(kPeer, kUs) + testing::random_bytes(1500, 43) + std::string(2, '\0');
    their_file_ = testing::random_bytes(90000, 44);
    peer_.queue_for_us(their_packet_, their_file_);
  }

  // Runs our side of the session on fd.
  int run_ours(int fd, SessionRole role, MailSessionHooks* hooks = nullptr) {
    FdPort port(fd);
    port.keep_received();
    SessionCall call;
    call.role = role;
    call.link.connect_text = "CONNECT 33600/TCP";
    call.connection.speed = 33600;
    if (role == SessionRole::kCalling) call.called = {kPeer, ""};
    ThreadLog::attach(&log_);
    int outcome = run_mail_session(call, port, system_clock(), us_.settings, us_.config(),
                                   hooks != nullptr ? *hooks : hooks_);
    ThreadLog::attach(nullptr);
    port.hang_up();
    return outcome;
  }

  void expect_files_went_both_ways() {
    std::string ifcico_log = peer_.log();
    std::string ours = ThreadLog::joined(log_);
    // ifcico has our packet and our file; we have its.
    EXPECT_NE(peer_.received(our_packet_), "") << ours << "\n--- ifcico:\n" << ifcico_log;
    EXPECT_EQ(peer_.received(our_file_), "toif.bin") << ifcico_log;
    EXPECT_TRUE(read_file_bytes(us_.settings.files + "FROMIF.BIN") == their_file_) << ours;
    bool packet_found = false;
    for (const std::string& name : us_.inbound_names()) {
      if (read_file_bytes(us_.settings.files + name) == their_packet_) packet_found = true;
    }
    EXPECT_TRUE(packet_found) << ours;
    // Our outbound is clean; the session ran the protocol asked for, protected.
    EXPECT_FALSE(file_exists(our_attach_));
    EXPECT_FALSE(file_exists(us_.bso(kPeer, ".FLO")));
    EXPECT_FALSE(file_exists(us_.bso(kPeer, ".OUT")));
    EXPECT_TRUE(ThreadLog::contains(log_, std::string("#65 ") + GetParam().name + ",")) << ours;
    EXPECT_TRUE(ThreadLog::contains(log_, "2:5020/100")) << ours;
    EXPECT_FALSE(ThreadLog::contains(log_, "sesspw"));
    EXPECT_TRUE(hooks_.finished_ok);
  }

  // The hooks of a system whose event map holds one kind of event for
  // every node (the event map test is the one input of these restrictions).
  class EventHooks : public testing::RecordingSessionHooks, public SendListHooks {
   public:
    bool event_holds(const Address&, EventTest kind) override { return holds == kind; }
    SendListHooks* send_list_hooks() override { return this; }
    std::optional<EventTest> holds;
  };

  LogCapture capture_{LogCapture::kNumberedMessages};
  ThreadLog thread_log_;
  MailSystem us_{"msi", kUs};
  IfcicoSide peer_{us_.root};
  testing::RecordingSessionHooks hooks_;
  std::vector<std::string> log_;
  std::string our_packet_, our_file_, our_attach_, their_packet_, their_file_;
};

TEST_P(IfcicoSessionTest, IfcicoCallsUsAndFilesGoBothWays) {
  TcpListener listener;
  ASSERT_TRUE(listener.ok());
  std::string cmd = "timeout 90 " + std::string(kIfcico) + " -I " + peer_.write_config() +
                    " -a 127.0.0.1:" + std::to_string(listener.port()) +
                    " f200.n5020.z2 >/dev/null 2>&1";
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  int outcome = fd >= 0 ? run_ours(fd, SessionRole::kAnswering) : -100;
  peer.join();
  ASSERT_EQ(outcome, SESSION_READY) << ThreadLog::joined(log_) << "\n--- ifcico:\n" << peer_.log();
  expect_files_went_both_ways();
}

TEST_P(IfcicoSessionTest, WeCallIfcicoAndFilesGoBothWays) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  TcpListener listener;
  ASSERT_TRUE(listener.ok());
  std::string cmd = "timeout 90 socat TCP:127.0.0.1:" + std::to_string(listener.port()) +
                    " EXEC:'" + std::string(kIfcico) + " -I " + peer_.write_config() +
                    "' >/dev/null 2>&1";
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  int outcome = fd >= 0 ? run_ours(fd, SessionRole::kCalling) : -100;
  peer.join();
  ASSERT_EQ(outcome, SESSION_READY) << ThreadLog::joined(log_) << "\n--- ifcico:\n" << peer_.log();
  expect_files_went_both_ways();
}

// ifcico calls us while an event restricts what we take: SENDONLY makes
// our answer say HAT (hold all traffic) and MAILONLY says HXT (mail only);
// ifcico reads the packet (its debug log shows it) and holds its traffic.
TEST_P(IfcicoSessionTest, OurAnswerSaysHoldWhenAnEventRestrictsTheSession) {
  struct Case {
    EventTest event;
    const char* code;
  };
  for (const Case& c : {Case{EventTest::kSendOnly, "HAT"}, Case{EventTest::kMailOnly, "HXT"}}) {
    SCOPED_TRACE(c.code);
    (void)std::remove((peer_.dir + "ifdebug").c_str());
    EventHooks hooks;
    hooks.holds = c.event;
    TcpListener listener;
    ASSERT_TRUE(listener.ok());
    std::string cmd = "timeout 90 " + std::string(kIfcico) + " -x32 -I " + peer_.write_config() +
                      " -a 127.0.0.1:" + std::to_string(listener.port()) +
                      " f200.n5020.z2 >/dev/null 2>&1";
    std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
    int fd = listener.accept_one(30000);
    int outcome = fd >= 0 ? run_ours(fd, SessionRole::kAnswering, &hooks) : -100;
    peer.join();
    const std::string debug = read_file_bytes(peer_.dir + "ifdebug");
    const std::string ours = ThreadLog::joined(log_);
    EXPECT_NE(debug.find("{8N1," + std::string(c.code)), std::string::npos)
        << ours << "\n--- ifcico:\n" << debug.substr(0, 20000);
    EXPECT_NE(outcome, -100);
    // Held traffic does not come in.
    if (c.event == EventTest::kSendOnly) {
      EXPECT_FALSE(file_exists(us_.settings.files + "FROMIF.BIN")) << ours;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, IfcicoSessionTest,
                         ::testing::Values(ProtocolCase{"Z1", "ZedZap"},
                                           ProtocolCase{"HZ1", "Hydra"}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvex
