// YooHoo and FTS-0001 sessions against a real peer: ifcico (ifmail) with
// "options NoEMSI" speaks WaZOO YooHoo, with "NoEMSI NoWaZOO" plain
// FTS-0001. YooHoo in both roles moves packets and files both ways; an
// FTS-0001 caller hands us its packet and file, directly and through the
// line simulator at modem speeds with bit errors. Files are compared byte
// for byte. Fails when ifcico, socat or python3 is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "session/mail_session.h"
#include "session/testing/mail_system.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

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

// The peer's directories, config and outbound, kept under the root of our own test system.
// received() and log() read what the ifcico process left on disk, so call them after it has ended.
struct Ifcico {
  explicit Ifcico(const std::string& root) : dir(root + "/ifcico/") {
    for (const char* d : {"inb", "outb", "nl", "files"}) (void)make_dirs(dir + d);
  }
  // Rewrites the config and returns its path for ifcico's -I option. The password is the one
  // ifcico holds for 2:5020/200; passing anything but the fixture's "sesspw" sets up a mismatch.
  std::string write_config(const std::string& options, const std::string& password) const {
    std::string c = "logfile " + dir + "iflog\ndebugfile " + dir +
                    "ifdebug\nverbose 0\naddress 2:5020/100\npassword 2:5020/200 " + password +
                    "\ninbound " + dir + "inb\nlistinbound " + dir + "inb\nprotinbound " + dir +
                    "inb\noutbound " + dir + "outb\nnodelist " + dir + "nl/nodelist\n" +
                    "database " + dir + "ifdbm\nsequencer " + dir + "seq\n" +
                    "Name Ifcico Test Node\nLocation Nowhere\nSysOp Ivan Ifcico\n" +
                    "Phone -Unpublished-\nSpeed 33600\nFlags XA\noptions " + options + "\n";
    (void)testing::write_file_bytes(dir + "config", c);
    return dir + "config";
  }
  // Outbound names are our net and node in hex: 5020 is 139c and 200 is 00c8. The .out file is the
  // packet itself, the .flo file lists files to send, and '^' asks for deletion after sending.
  void queue_for_us(const std::string& packet, const std::string& file_data) {
    (void)testing::write_file_bytes(dir + "outb/139c00c8.out", packet);
    (void)testing::write_file_bytes(dir + "files/fromif.bin", file_data);
    (void)testing::write_file_bytes(dir + "outb/139c00c8.flo", "^" + dir + "files/fromif.bin\n");
  }
  // Searches by content, since a received packet may be stored under another name. Returns "" when
  // the directory can't be listed or nothing matches, so callers compare with "".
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

// The name of a file in dir holding exactly data, or "".
std::string holding(const std::string& dir, const std::string& data) {
  std::vector<DirEntry> entries;
  if (!list_dir(dir, "*", &entries).ok()) return "";
  for (const DirEntry& e : entries) {
    if (!e.is_dir && read_file_bytes(path_join(dir, e.real_name)) == data) return e.real_name;
  }
  return "";
}

// Queues mail in both directions before a test starts. The test then runs ifcico from a second
// thread while run_ours takes our side of the line in the test's own thread.
class OldSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_exists(kIfcico))
      GTEST_FAIL() << "ifcico is not installed (Debian package ifcico; make test installs it)";
    us_.settings.security_list = {{kPeer, "sesspw"}};
    // ZedZap comes first, and expect_files_went_both_ways looks for it in the log.
    us_.settings.protocol_order = "Z1";
    us_.settings.bbsname = "Korvex Session Station";
    our_packet_ = us_.queue_packet(kPeer, 4000, 41);
    our_file_ = testing::random_bytes(60000, 42);
    our_attach_ = us_.attach(kPeer, "toif.bin", our_file_, '^');
    // The two zero bytes are the end mark of an FTS-0001 packet; the random bytes before them only
    // have to arrive unchanged.
    their_packet_ =
        testing::packet_header(kPeer, kUs) + testing::random_bytes(1500, 43) + std::string(2, '\0');
    their_file_ = testing::random_bytes(30000, 44);
    peer_.queue_for_us(their_packet_, their_file_);
  }

  // Runs one session on a connected socket and returns its outcome. The calling side must be told
  // whom it calls; the answering side gets no address here and has to learn it from the peer.
  int run_ours(int fd, SessionRole role) {
    FdPort port(fd);
    port.keep_received();
    SessionCall call;
    call.role = role;
    call.link.connect_text = "CONNECT 33600/TCP";
    call.connection.speed = 33600;
    if (role == SessionRole::kCalling) call.called = {kPeer, ""};
    ThreadLog::attach(&log_);
    int outcome = run_mail_session(call, port, system_clock(), us_.settings, us_.config(), hooks_);
    // Detached as soon as the session is over, so that no pointer to log_ stays behind when the
    // fixture is destroyed.
    ThreadLog::attach(nullptr);
    // The line is dropped before the callers join the peer thread, so ifcico is not left waiting
    // on an open connection.
    port.hang_up();
    return outcome;
  }
  // ifcico calls us at a fresh listener; our outcome.
  int ifcico_calls_us(const std::string& options) {
    TcpListener listener;
    if (!listener.ok()) return -100;
    // The timeout command ends ifcico after 60 seconds, so the join below returns even when a
    // session hangs. The last argument is our address, 2:5020/200, written as node, net and zone.
    std::string cmd =
        "timeout 60 " + std::string(kIfcico) + " -I " + peer_.write_config(options, "sesspw") +
        " -a 127.0.0.1:" + std::to_string(listener.port()) + " f200.n5020.z2 >/dev/null 2>&1";
    std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
    int fd = listener.accept_one(30000);
    // -100 stands for "no session ran": either the listener failed or nobody connected.
    int outcome = fd >= 0 ? run_ours(fd, SessionRole::kAnswering) : -100;
    // Waits until ifcico has exited, so its inbound and log are complete when the test reads them.
    // Destroying a thread that was not joined would also terminate the program.
    peer.join();
    return outcome;
  }
  std::string logs() const { return ThreadLog::joined(log_) + "\n--- ifcico:\n" + peer_.log(); }

  void expect_files_went_both_ways() {
    EXPECT_NE(peer_.received(our_packet_), "") << logs();
    EXPECT_EQ(peer_.received(our_file_), "toif.bin") << logs();
    // Compared inside EXPECT_TRUE so that a mismatch shows the logs and not 30000 random bytes.
    EXPECT_TRUE(read_file_bytes(us_.settings.files + "FROMIF.BIN") == their_file_) << logs();
    // The packet may lie in the inbound or in the work directory. The two names are joined, so a
    // find in either one makes the text non-empty.
    EXPECT_NE(holding(us_.settings.files, their_packet_) +
                  holding(choose_work_dir(us_.settings), their_packet_),
              "")
        << logs();
    // Mail that was sent must leave our outbound: the file attached with '^' and the packet are
    // both gone.
    EXPECT_FALSE(file_exists(our_attach_));
    EXPECT_FALSE(file_exists(us_.bso(kPeer, ".OUT")));
    EXPECT_TRUE(ThreadLog::contains(log_, "#64 YooHoo, #65 ZedZap")) << logs();
    EXPECT_TRUE(ThreadLog::contains(log_, "#60")) << logs();  // a protected session
    EXPECT_FALSE(ThreadLog::contains(log_, "sesspw"));
    EXPECT_TRUE(hooks_.finished_ok);
    EXPECT_NE(peer_.log().find("WaZOO session"), std::string::npos) << peer_.log();
  }

  LogCapture capture_{LogCapture::kNumberedMessages};
  ThreadLog thread_log_;
  MailSystem us_{"yoo", kUs};
  // Built from us_.root, so us_ must stay declared before it.
  Ifcico peer_{us_.root};
  testing::RecordingSessionHooks hooks_;
  std::vector<std::string> log_;
  std::string our_packet_, our_file_, our_attach_, their_packet_, their_file_;
};

TEST_F(OldSessionTest, IfcicoCallsUsWithYooHooAndMailGoesBothWays) {
  int outcome = ifcico_calls_us("NoEMSI");
  ASSERT_EQ(outcome, SESSION_READY) << logs();
  expect_files_went_both_ways();
  EXPECT_TRUE(ThreadLog::contains(log_, "#33 Ifcico Test Node")) << logs();
}

TEST_F(OldSessionTest, WeCallIfcicoWithYooHooAndMailGoesBothWays) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  TcpListener listener;
  ASSERT_TRUE(listener.ok());
  // socat connects to our listener and ties the socket to ifcico's standard input and output.
  // Without -a ifcico answers, so we play the calling side although the TCP connection comes from
  // its end.
  std::string cmd = "timeout 60 socat TCP:127.0.0.1:" + std::to_string(listener.port()) +
                    " EXEC:'" + std::string(kIfcico) + " -I " +
                    peer_.write_config("NoEMSI", "sesspw") + "' >/dev/null 2>&1";
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  int outcome = fd >= 0 ? run_ours(fd, SessionRole::kCalling) : -100;
  peer.join();
  ASSERT_EQ(outcome, SESSION_READY) << logs();
  expect_files_went_both_ways();
}

TEST_F(OldSessionTest, AWrongYooHooPasswordIsRefused) {
  TcpListener listener;
  ASSERT_TRUE(listener.ok());
  // ifcico holds "wrongpw" for us while our security list has "sesspw", so the refusal must come
  // from our side.
  std::string cmd =
      "timeout 60 " + std::string(kIfcico) + " -I " + peer_.write_config("NoEMSI", "wrongpw") +
      " -a 127.0.0.1:" + std::to_string(listener.port()) + " f200.n5020.z2 >/dev/null 2>&1";
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  int outcome = fd >= 0 ? run_ours(fd, SessionRole::kAnswering) : -100;
  peer.join();
  EXPECT_EQ(outcome, SESSION_FAILED) << logs();
  EXPECT_TRUE(ThreadLog::contains(log_, "#58 2:5020/100")) << logs();
  EXPECT_FALSE(file_exists(us_.settings.files + "FROMIF.BIN"));
  EXPECT_FALSE(ThreadLog::contains(log_, "wrongpw"));
}

// FTS-0001: ifcico calls, sends its packet and file, and we send nothing.
TEST_F(OldSessionTest, IfcicoCallsUsWithFts0001AndHandsOverItsMail) {
  us_.settings.fts1_enable = true;
  us_.settings.wait_mailer = 30;  // ifcico's second TSYNC may come late
  int outcome = ifcico_calls_us("NoEMSI NoWaZOO");
  ASSERT_EQ(outcome, SESSION_HANDED_OFF) << logs();
  // Mail goes to the directory for unsecured files when one is set, and to the normal inbound
  // otherwise.
  const std::string inbound =
      us_.settings.files_unsecured.empty() ? us_.settings.files : us_.settings.files_unsecured;
  EXPECT_EQ(holding(inbound, their_file_), "FROMIF.BIN") << logs();
  // Unpack is off here: the packet, under a name of its own, waits in the
  // inbound too.
  std::string packet = holding(inbound, their_packet_);
  // A packet that was not found leaves "" with size 0, so this check fails for a missing packet
  // too.
  EXPECT_EQ(packet.size(), 12u) << logs();  // "%08lX.PKT"
  EXPECT_TRUE(ThreadLog::contains(log_, "#42")) << logs();
  EXPECT_TRUE(ThreadLog::contains(log_, "XR FROMIF.BIN 30000 OK")) << logs();
}

// The same FTS-0001 call through the line simulator: the line paced to
// modem speed and flipping bits. Damaged blocks are asked for again; the
// files arrive whole.
struct LineCase {
  // The name becomes part of the test's name, so it may hold only characters googletest accepts.
  // Rate and error rate stay text because they go straight onto the simulator's command line.
  const char* name;
  const char* rate;
  const char* ber;
};

// The base fixture already derives from ::testing::Test, so only the parameter interface is added;
// SetUp still queues the mail first.
class Fts1LineTest : public OldSessionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Fts1LineTest, BlocksAreRetriedAndTheFilesArriveWhole) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "python3 is not installed (Debian package python3; make test installs it)";
  // Smaller mail, so that a call at 9600 bps stays short.
  their_file_ = testing::random_bytes(3000, 45);
  // SetUp queued the 30000-byte file. Queueing again under the same names puts the smaller one in
  // its place, and their_file_ must match it for the comparison at the end.
  peer_.queue_for_us(their_packet_, their_file_);
  us_.settings.fts1_enable = true;
  us_.settings.wait_mailer = 30;  // ifcico's second TSYNC may come late
  TcpListener listener;
  ASSERT_TRUE(listener.ok());
  testing::TempTree sim_dir;
  // The simulator sits between the two: ifcico calls its side a and side b connects to our
  // listener. Port 0 lets the system choose a free port, and the fixed seed repeats the same
  // random sequence.
  testing::LineSim sim(
      {"--a", "tcp-listen:0", "--b", "tcp-connect:127.0.0.1:" + std::to_string(listener.port()),
       "--rate", GetParam().rate, "--ber", GetParam().ber, "--seed", "7", "--once"},
      sim_dir.root());
  ASSERT_TRUE(sim.ok());
  // The chosen port is known only from the simulator's ready text, so ifcico's command is built
  // after it.
  const long port = testing::json_number(sim.ready_text(), "a_port");
  std::string cmd = "timeout 60 " + std::string(kIfcico) + " -I " +
                    peer_.write_config("NoEMSI NoWaZOO", "sesspw") +
                    " -a 127.0.0.1:" + std::to_string(port) + " f200.n5020.z2 >/dev/null 2>&1";
  std::thread peer([cmd] { (void)std::system(cmd.c_str()); });
  int fd = listener.accept_one(30000);
  int outcome = fd >= 0 ? run_ours(fd, SessionRole::kAnswering) : -100;
  peer.join();
  (void)sim.stop();
  const std::string inbound =
      us_.settings.files_unsecured.empty() ? us_.settings.files : us_.settings.files_unsecured;
  EXPECT_EQ(outcome, SESSION_HANDED_OFF) << logs();
  EXPECT_EQ(holding(inbound, their_file_), "FROMIF.BIN") << logs();
  EXPECT_NE(holding(inbound, their_packet_), "") << logs();
}

INSTANTIATE_TEST_SUITE_P(Lines, Fts1LineTest,
                         ::testing::Values(LineCase{"At9600", "9600", "1e-5"},
                                           LineCase{"At33600", "33600", "1e-5"}),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvex
