// Two whole mail sessions in one process over a socket pair: each side has
// its own system directory with a BSO outbound holding a mail packet and a
// file attach for the other. The files arrive byte for byte, the outbound
// is cleaned as the flow-file prefixes say, and a line cut in the middle of
// a file leaves a hidden partial that the next session resumes.
#include "session/mail_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "session/testing/mail_system.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::MailSystem;
using testing::read_file_bytes;
using testing::RecordingSessionHooks;
using testing::ThreadLog;

const Address kCallerAddress{2, 5020, 200, 0};
const Address kAnswererAddress{2, 5020, 100, 0};

struct Side {
  int outcome = -100;
  std::vector<std::string> log;
  RecordingSessionHooks hooks;
  SessionCounters counters;
};

SessionCall call_for(SessionRole role, const Address& called) {
  SessionCall c;
  c.role = role;
  c.link.connect_text = "CONNECT 33600/ARQ";
  c.connection.speed = 33600;
  if (role == SessionRole::kCalling) c.called = {called, ""};
  return c;
}

// Runs one side of a session on its own thread.
void run_side(MailSystem& sys, const SessionCall& call, PortVector& port, Side* side,
              testing::FdPort* own_port) {
  ThreadLog::attach(&side->log);
  SessionConfig config = sys.config();
  MailSession session(port, system_clock(), sys.settings, config, side->hooks);
  int outcome = session.handshake(call);
  if (outcome == SESSION_READY) outcome = session.transfer() ? SESSION_READY : SESSION_FAILED;
  side->outcome = outcome;
  side->counters = session.counters();
  own_port->hang_up();
  ThreadLog::attach(nullptr);
}

class MailSessionTest : public ::testing::Test {
 protected:
  // One connection between the two systems; cut_after > 0 drops the line
  // once the caller has sent that many bytes.
  // flips: indices of the answerer's incoming bytes that arrive damaged.
  void connect_with_answerer_keys(const std::vector<int>& keys) {
    answerer_keys_ = keys;
    connect();
  }
  void connect(int64_t cut_after = -1, bool answerer_busy = false,
               const std::vector<int64_t>& flips = {}) {
    caller_side_ = std::make_unique<Side>();
    answerer_side_ = std::make_unique<Side>();
    answerer_side_->hooks.refuse_busy = answerer_busy;
    answerer_side_->hooks.transfer_keys = answerer_keys_;
    testing::SocketPair pair = testing::make_socket_pair();
    testing::FdPort a(pair.fd[0]);
    testing::FdPort b(pair.fd[1]);
    if (cut_after > 0) a.cut_after_output(cut_after);
    testing::NoisyPort noisy_b(b);
    for (int64_t at : flips) noisy_b.flip_at(at);
    std::thread answerer([&] {
      run_side(answerer_, call_for(SessionRole::kAnswering, {}), noisy_b, answerer_side_.get(), &b);
    });
    SessionCall caller_call = call_for(SessionRole::kCalling, kAnswererAddress);
    caller_call.zmodem_pause = caller_pause_;
    run_side(caller_, caller_call, a, caller_side_.get(), &a);
    answerer.join();
    damaged_ = noisy_b.damaged();
  }

  std::string both_logs() {
    return "--- caller:\n" + ThreadLog::joined(caller_side_->log) + "--- answerer:\n" +
           ThreadLog::joined(answerer_side_->log);
  }

  LogCapture capture_{LogCapture::kNumberedMessages};  // message numbers as "#N"
  ThreadLog thread_log_;
  MailSystem caller_{"msc", kCallerAddress};
  MailSystem answerer_{"msa", kAnswererAddress};
  std::unique_ptr<Side> caller_side_, answerer_side_;
  int64_t damaged_ = 0;
  std::vector<int> answerer_keys_;
  bool caller_pause_ = false;
};

// The inbound file whose content equals data, or "".
std::string find_by_content(const MailSystem& sys, const std::string& data) {
  for (const std::string& name : sys.inbound_names()) {
    if (read_file_bytes(sys.settings.files + name) == data) return name;
  }
  return "";
}

// The same session with each protocol the two systems can agree on.
struct ProtocolCase {
  const char* order;  // ProtocolOrder on both sides
  const char* name;   // as the summary line names it
};
class MailSessionProtocolTest : public MailSessionTest,
                                public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(MailSessionProtocolTest, BothSidesDeliverPacketsAndAttachesAndCleanTheirOutbound) {
  caller_.settings.protocol_order = GetParam().order;
  answerer_.settings.protocol_order = GetParam().order;
  std::string caller_pkt = caller_.queue_packet(kAnswererAddress, 3000, 11);
  std::string caller_file = testing::random_bytes(120000, 12);
  std::string caller_attach = caller_.attach(kAnswererAddress, "report.zip", caller_file, '^');
  std::string answerer_pkt = answerer_.queue_packet(kCallerAddress, 500, 21);
  std::string answerer_file = testing::random_bytes(70000, 22);
  std::string answerer_attach =
      answerer_.attach(kCallerAddress, "nodediff.a26", answerer_file, '^');
  std::string kept_file = testing::random_bytes(999, 23);
  std::string kept = answerer_.attach(kCallerAddress, "keep.txt", kept_file, 0);
  caller_.settings.security_list = {{kAnswererAddress, "Pw4Both"}};
  answerer_.settings.security_list = {{kCallerAddress, "Pw4Both"}};
  answerer_.settings.emsi_log = answerer_.root + "/emsi.log";

  connect();
  ASSERT_EQ(caller_side_->outcome, SESSION_READY) << both_logs();
  ASSERT_EQ(answerer_side_->outcome, SESSION_READY) << both_logs();

  // Every file arrived whole, under its own name (packets under a fresh
  // .PKT name).
  EXPECT_TRUE(file_exists(answerer_.settings.files + "REPORT.ZIP")) << both_logs();
  EXPECT_TRUE(read_file_bytes(answerer_.settings.files + "REPORT.ZIP") == caller_file);
  EXPECT_TRUE(read_file_bytes(caller_.settings.files + "NODEDIFF.A26") == answerer_file);
  EXPECT_TRUE(read_file_bytes(caller_.settings.files + "KEEP.TXT") == kept_file);
  std::string pkt_at_answerer = find_by_content(answerer_, caller_pkt);
  std::string pkt_at_caller = find_by_content(caller_, answerer_pkt);
  EXPECT_NE(pkt_at_answerer.find(".PKT"), std::string::npos) << both_logs();
  EXPECT_NE(pkt_at_caller.find(".PKT"), std::string::npos) << both_logs();

  // The outbound: packets and ^ files deleted, the unprefixed file kept,
  // the flow files gone.
  for (MailSystem* sys : {&caller_, &answerer_}) {
    const Address& peer = sys == &caller_ ? kAnswererAddress : kCallerAddress;
    SCOPED_TRACE(format_address(sys->address));
    EXPECT_FALSE(file_exists(sys->bso(peer, ".OUT")));
    EXPECT_FALSE(file_exists(sys->bso(peer, ".FLO")));
  }
  EXPECT_FALSE(file_exists(caller_attach));
  EXPECT_FALSE(file_exists(answerer_attach));
  EXPECT_TRUE(file_exists(kept));

  // Both logs name the other side; both sides agreed on the protocol.
  const std::string agreed = std::string("#65 ") + GetParam().name + ",";
  EXPECT_TRUE(ThreadLog::contains(caller_side_->log, "2:5020/100")) << both_logs();
  EXPECT_TRUE(ThreadLog::contains(answerer_side_->log, "2:5020/200")) << both_logs();
  EXPECT_TRUE(ThreadLog::contains(caller_side_->log, agreed)) << both_logs();
  EXPECT_TRUE(ThreadLog::contains(answerer_side_->log, agreed)) << both_logs();

  // The EMSI log holds the caller's packet without its password, and no log
  // line shows it.
  std::string emsi_log = read_file_bytes(answerer_.settings.emsi_log);
  EXPECT_NE(emsi_log.find("{EMSI}{2:5020/200}{}{"), std::string::npos) << emsi_log;
  EXPECT_EQ(emsi_log.find("Pw4Both"), std::string::npos);
  EXPECT_FALSE(ThreadLog::contains(caller_side_->log, "Pw4Both"));
  EXPECT_FALSE(ThreadLog::contains(answerer_side_->log, "Pw4Both"));
  EXPECT_TRUE(ThreadLog::contains(answerer_side_->log, "#60")) << both_logs();  // protected

  // The session lists name what went each way.
  std::string sent = read_file_bytes(caller_.settings.sys_path + "OUTBOUND.TMP");
  EXPECT_NE(sent.find(caller_attach + "\r\n"), std::string::npos) << sent;
  std::string got = read_file_bytes(answerer_.settings.sys_path + "INBOUND.TMP");
  EXPECT_NE(got.find(answerer_.settings.files + "REPORT.ZIP\r\n"), std::string::npos) << got;

  // Busy flags of the remote were released and the session reported done.
  for (Side* side : {caller_side_.get(), answerer_side_.get()}) {
    EXPECT_TRUE(side->hooks.finished);
    EXPECT_TRUE(side->hooks.finished_ok);
  }
  const auto& removed = answerer_side_->hooks.busy_removed;
  EXPECT_NE(std::find(removed.begin(), removed.end(), kCallerAddress), removed.end());
  EXPECT_EQ(caller_side_->counters.files_sent, 2);
  EXPECT_EQ(answerer_side_->counters.files_received, 2);
}

// The operator's skip key (Ctrl-X) during a transfer drops the file being
// received when RxSkipManual is on; with it off the key does nothing.
TEST_F(MailSessionTest, OperatorSkipKeyDropsTheIncomingFileOnlyWithRxSkipManual) {
  caller_.settings.protocol_order = answerer_.settings.protocol_order = "Z1";
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    std::string data = testing::random_bytes(300000, 31);
    std::string attach = caller_.attach(kAnswererAddress, "big.bin", data, 0);
    answerer_.settings.rx_skip_manual = allowed;
    (void)remove_file(answerer_.settings.files + "BIG.BIN");
    caller_side_.reset();
    answerer_side_ = std::make_unique<Side>();
    // The answerer's operator presses Ctrl-X as the transfer begins.
    connect_with_answerer_keys({0x18});
    ASSERT_EQ(answerer_side_->outcome, SESSION_READY) << both_logs();
    EXPECT_EQ(file_exists(answerer_.settings.files + "BIG.BIN"), !allowed) << both_logs();
    EXPECT_EQ(ThreadLog::contains(answerer_side_->log, "skipped by the operator"), allowed);
    EXPECT_TRUE(file_exists(attach)) << "a kept attach stays";
  }
}

// A caller that ends its batch with a pause (ZFIN_PAUSE) makes the
// answerer run its ZPause commands once the batch has ended well.
TEST_F(MailSessionTest, PausedBatchRunsTheZPauseCommands) {
  caller_.settings.protocol_order = answerer_.settings.protocol_order = "Z1";
  caller_.attach(kAnswererAddress, "one.txt", testing::random_bytes(5000, 41), '^');
  answerer_.settings.process_hooks[static_cast<int>(ProcessHook::kZPause)] = {{"pause-cmd", 0}};
  caller_pause_ = true;
  connect();
  ASSERT_EQ(answerer_side_->outcome, SESSION_READY) << both_logs();
  EXPECT_EQ(answerer_side_->hooks.commands, (std::vector<std::string>{"pause-cmd"}));
  EXPECT_TRUE(ThreadLog::contains(answerer_side_->log, "Remote pauses for 60 min.")) << both_logs();
  // Without the pause nothing runs.
  caller_pause_ = false;
  caller_.attach(kAnswererAddress, "two.txt", testing::random_bytes(5000, 42), '^');
  connect();
  EXPECT_TRUE(answerer_side_->hooks.commands.empty());
}

TEST_F(MailSessionTest, NothingToSendEitherWayStillEndsWell) {
  connect();
  EXPECT_EQ(caller_side_->outcome, SESSION_READY) << both_logs();
  EXPECT_EQ(answerer_side_->outcome, SESSION_READY) << both_logs();
  EXPECT_TRUE(caller_.inbound_names().empty());
  EXPECT_TRUE(answerer_.inbound_names().empty());
}

TEST_P(MailSessionProtocolTest, DamagedBytesOnTheLineAreRepairedAndFilesArriveWhole) {
  caller_.settings.protocol_order = GetParam().order;
  answerer_.settings.protocol_order = GetParam().order;
  std::string data = testing::random_bytes(400000, 61);
  std::string path = caller_.attach(kAnswererAddress, "noisy.bin", data, '^');
  connect(-1, false, {30000, 120000, 121000, 250000, 380000});
  ASSERT_EQ(caller_side_->outcome, SESSION_READY) << both_logs();
  ASSERT_EQ(answerer_side_->outcome, SESSION_READY) << both_logs();
  EXPECT_TRUE(read_file_bytes(answerer_.settings.files + "NOISY.BIN") == data);
  EXPECT_FALSE(file_exists(path));
  // Every damaged byte did reach the receiver.
  EXPECT_EQ(damaged_, 5);
}

TEST_F(MailSessionTest, BusyCallerIsRefusedAndTheOutboundStaysUntouched) {
  std::string pkt = caller_.queue_packet(kAnswererAddress, 300, 51);
  connect(-1, true);
  EXPECT_EQ(answerer_side_->outcome, SESSION_FAILED);
  EXPECT_EQ(caller_side_->outcome, SESSION_FAILED);
  EXPECT_TRUE(ThreadLog::contains(answerer_side_->log, "#52 2:5020/200 #53"))
      << ThreadLog::joined(answerer_side_->log);
  EXPECT_TRUE(read_file_bytes(caller_.bso(kAnswererAddress, ".OUT")) == pkt);
  EXPECT_TRUE(answerer_.inbound_names().empty());
  // The refused side holds no flag and ran no transfer.
  EXPECT_TRUE(answerer_side_->hooks.busy_removed.empty());
  EXPECT_FALSE(answerer_side_->hooks.finished);
  EXPECT_FALSE(caller_side_->hooks.finished);
  // The caller gave back the flags its handshake took.
  EXPECT_EQ(caller_side_->hooks.busy_removed.size(), caller_side_->hooks.busy_set.size());
}

TEST_P(MailSessionProtocolTest, LineCutMidFileLeavesHiddenPartialThatTheNextSessionResumes) {
  caller_.settings.protocol_order = GetParam().order;
  answerer_.settings.protocol_order = GetParam().order;
  std::string big = testing::random_bytes(700000, 31);
  std::string path = caller_.attach(kAnswererAddress, "big.bin", big, '^');
  connect(300000);
  EXPECT_NE(caller_side_->outcome, SESSION_READY);
  EXPECT_NE(answerer_side_->outcome, SESSION_READY);
  const std::string in = answerer_.settings.files;
  EXPECT_FALSE(file_exists(in + "BIG.BIN"));
  std::string partial = read_file_bytes(hidden_path(in + "BIG.BIN"));
  ASSERT_GT(partial.size(), 0u) << both_logs();
  ASSERT_LT(partial.size(), big.size());
  EXPECT_TRUE(partial == big.substr(0, partial.size()));
  // Nothing was delivered: the file and its flow-file line stay.
  EXPECT_TRUE(file_exists(path));
  EXPECT_NE(read_file_bytes(caller_.bso(kAnswererAddress, ".FLO")).find(path), std::string::npos);
  EXPECT_FALSE(answerer_side_->hooks.finished_ok);

  connect();
  ASSERT_EQ(caller_side_->outcome, SESSION_READY) << both_logs();
  ASSERT_EQ(answerer_side_->outcome, SESSION_READY) << both_logs();
  EXPECT_TRUE(read_file_bytes(in + "BIG.BIN") == big);
  EXPECT_FALSE(file_exists(hidden_path(in + "BIG.BIN")));
  // Only the missing part went over the line.
  EXPECT_LE(answerer_side_->counters.bytes_received,
            static_cast<int64_t>(big.size() - partial.size()));
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(file_exists(caller_.bso(kAnswererAddress, ".FLO")));
}

INSTANTIATE_TEST_SUITE_P(Protocols, MailSessionProtocolTest,
                         ::testing::Values(ProtocolCase{"Z1", "ZedZap"},
                                           ProtocolCase{"HZ1", "Hydra"},
                                           ProtocolCase{"RHZ1", "xHydra"}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvex
