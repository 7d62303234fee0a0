// Two ZModem engines joined through the line simulator (tools/linesim) over
// loopback TCP: bit errors on the line, and the line cut in the middle of a
// file or anywhere in a batch, followed by a resuming session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/testing/dir_host.h"
#include "protocols/testing/paced_relay.h"
#include "protocols/zmodem_engine.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::DirHost;
using testing::FdPort;
using testing::LogCapture;

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("zline");
    ASSERT_FALSE(dir_.empty());
    src_ = dir_ + "/src";
    ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    fresh_inbound();
  }
  void TearDown() override { testing::remove_tree(dir_); }

  void fresh_inbound() {
    dst_ = dir_ + "/dst" + std::to_string(++inbounds_);
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
  }

  std::string make_file(const std::string& name, size_t size, uint32_t seed) {
    std::string path = src_ + "/" + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }

  bool same(const std::string& name) const {
    return testing::read_file_bytes(src_ + "/" + name) ==
           testing::read_file_bytes(dst_ + "/" + name);
  }

  struct Run {
    bool line_ok = false;
    BatchResult sent = kBatchFailed;
    BatchResult received = kBatchFailed;
    long carried = -1;  // bytes the simulator carried, both ways
    bool cut = false;
    bool line_ended = false;  // the simulator saw the hang-up and ended
  };

  // One batch from tx_host to rx_host through a fresh line simulator started
  // with `line_args` (besides its two listening ends).
  Run transfer(DirHost& tx_host, DirHost& rx_host, const std::vector<std::string>& line_args,
               ZModemOptions options = {}) {
    Run run;
    std::string sim_dir = dir_ + "/sim" + std::to_string(++sims_);
    if (mkdir(sim_dir.c_str(), 0755) != 0) return run;
    std::vector<std::string> args = {"--a", "tcp-listen:0", "--b", "tcp-listen:0"};
    args.insert(args.end(), line_args.begin(), line_args.end());
    testing::LineSim sim(args, sim_dir);
    if (!sim.ok()) return run;
    std::string ready = sim.ready_text();
    int fd_a = testing::connect_loopback(static_cast<int>(testing::json_number(ready, "a_port")));
    int fd_b = testing::connect_loopback(static_cast<int>(testing::json_number(ready, "b_port")));
    if (fd_a < 0 || fd_b < 0) {
      testing::close_fd(fd_a);
      testing::close_fd(fd_b);
      return run;
    }
    run.line_ok = true;
    std::unique_ptr<testing::PacedRelay> relay_a, relay_b;
    if (paced_ > 0) {
      relay_a = std::make_unique<testing::PacedRelay>(fd_a, paced_);
      relay_b = std::make_unique<testing::PacedRelay>(fd_b, paced_);
      relay_a->set_linger_ms(300);
      relay_b->set_linger_ms(300);
      fd_a = relay_a->take_program_end();
      fd_b = relay_b->take_program_end();
    }
    // Bytes sent before the simulator has taken both calls would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FdPort a(fd_a), b(fd_b);
    ZModemOptions tx_options = options;
    tx_options.calling = true;
    ZModemOptions rx_options = options;
    rx_options.calling = false;
    std::atomic<bool> sender_done{false};
    std::thread receiver([&] {
      ZModemEngine engine(b, system_clock(), rx_host, rx_options);
      run.received = engine.receive_batch();
      // Its last answer may still be on the line: hang up once the sender
      // is done with it (or gave up).
      for (int i = 0; i < 1000 && !sender_done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      b.hang_up();
    });
    {
      ZModemEngine engine(a, system_clock(), tx_host, tx_options);
      run.sent = engine.send_batch();
      sender_done = true;
      a.hang_up();
    }
    receiver.join();
    run.line_ended = sim.wait_exit(10000);
    std::string stats = sim.stop();
    long a_to_b = testing::json_number(stats, "a_to_b");
    long b_to_a = testing::json_number(stats, "b_to_a");
    if (a_to_b >= 0 && b_to_a >= 0) run.carried = a_to_b + b_to_a;
    run.cut = testing::json_number(stats, "cut") == 1;
    return run;
  }

  std::string dir_, src_, dst_;
  int inbounds_ = 0;
  int sims_ = 0;
  double paced_ = 0;  // bytes per second: each end on a paced serial relay
  LogCapture log_;
};

TEST_F(LineTest, BitErrorsOnTheLineStillGiveIdenticalFiles) {
  DirHost tx(dir_), rx(dst_);
  tx.add_outgoing(make_file("noise1.bin", 1 << 20, 31));
  tx.add_outgoing(make_file("noise2.bin", 70000, 32));
  ZModemOptions options;
  options.timeout_seconds = 5;
  options.fixed_wait_percent = 25;
  Run run = transfer(tx, rx, {"--ber", "1e-5", "--seed", "5"}, options);
  ASSERT_TRUE(run.line_ok);
  EXPECT_EQ(kBatchOk, run.sent) << LogCapture::joined();
  EXPECT_EQ(kBatchOk, run.received);
  EXPECT_TRUE(same("noise1.bin"));
  EXPECT_TRUE(same("noise2.bin"));
  ASSERT_EQ(2u, tx.sent.size());
  for (const SendReport& r : tx.sent) EXPECT_EQ(kSendDelivered, r.result);
  // The damage was seen and repaired by going back, not passed on.
  EXPECT_TRUE(LogCapture::has({"ZRPOS"})) << LogCapture::joined();
}

TEST_F(LineTest, PacedSerialEndsCarryABatchAndHangUpAtTheEnd) {
  // Modem-like buffers: the sender can be only about a kilobyte ahead.
  paced_ = 40000;
  DirHost tx(dir_), rx(dst_);
  tx.add_outgoing(make_file("paced1.bin", 120000, 61));
  tx.add_outgoing(make_file("paced2.bin", 5000, 62));
  Run run = transfer(tx, rx, {"--rate", "400000"});
  ASSERT_TRUE(run.line_ok);
  EXPECT_EQ(kBatchOk, run.sent) << LogCapture::joined();
  EXPECT_EQ(kBatchOk, run.received);
  EXPECT_TRUE(same("paced1.bin"));
  EXPECT_TRUE(same("paced2.bin"));
  EXPECT_TRUE(run.line_ended);
  EXPECT_FALSE(run.cut);
  // A clean line with small buffers needs no going back.
  EXPECT_FALSE(LogCapture::has({"ZRPOS"})) << LogCapture::joined();
}

TEST_F(LineTest, CutInTheMiddleKeepsPartialAndNextSessionResumesIt) {
  const size_t kSize = 2 << 20;
  std::string path = make_file("big.bin", kSize, 41);
  const long kCut = 1'000'000;
  int64_t partial = 0;
  {
    DirHost tx(dir_), rx(dst_);
    tx.add_outgoing(path);
    Run run = transfer(tx, rx, {"--cut-bytes", std::to_string(kCut)});
    ASSERT_TRUE(run.line_ok);
    EXPECT_TRUE(run.cut);
    EXPECT_EQ(kBatchFailed, run.sent);
    EXPECT_EQ(kBatchFailed, run.received);
    // The sender never calls the file delivered.
    ASSERT_EQ(1u, tx.sent.size());
    EXPECT_EQ(kSendFailed, tx.sent[0].result);
    EXPECT_FALSE(LogCapture::has({"ZS-", "big.bin", "OK:"})) << LogCapture::joined();
    // The receiver keeps what arrived, hidden, and shows nothing in the inbound.
    EXPECT_EQ("<missing>", testing::read_file_bytes(dst_ + "/big.bin"));
    ASSERT_EQ(1u, rx.received.size());
    EXPECT_EQ(IncomingEnd::kIncomplete, rx.received[0].end);
    struct stat st;
    ASSERT_EQ(0, stat(DirHost::hidden(dst_ + "/big.bin").c_str(), &st));
    partial = st.st_size;
    // The simulator hangs up after the delivery that passed the count, so
    // somewhat more than kCut may have crossed; the file is still half sent.
    // A receiver slowed by a loaded machine has read less of it when the
    // line goes: what it kept is what it read.
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<int64_t>(kSize) * 3 / 4);
    EXPECT_LE(partial, run.carried);
    EXPECT_EQ(partial, rx.received[0].position);
    std::string want = testing::read_file_bytes(path).substr(0, static_cast<size_t>(partial));
    EXPECT_TRUE(want == testing::read_file_bytes(DirHost::hidden(dst_ + "/big.bin")));
  }
  {
    DirHost tx(dir_), rx(dst_);
    tx.add_outgoing(path);
    Run run = transfer(tx, rx, {});
    ASSERT_TRUE(run.line_ok);
    EXPECT_FALSE(run.cut);
    EXPECT_EQ(kBatchOk, run.sent) << LogCapture::joined();
    EXPECT_EQ(kBatchOk, run.received);
    ASSERT_EQ(1u, rx.received.size());
    EXPECT_EQ(partial, rx.received[0].start);
    ASSERT_EQ(1u, tx.sent.size());
    EXPECT_EQ(kSendDelivered, tx.sent[0].result);
    EXPECT_EQ(partial, tx.sent[0].start);
    EXPECT_TRUE(same("big.bin"));
    EXPECT_EQ("<missing>", testing::read_file_bytes(DirHost::hidden(dst_ + "/big.bin")));
    // Only the rest crossed the line.
    EXPECT_LT(run.carried, static_cast<long>(kSize - partial) * 11 / 10);
    std::string from = "(from " + std::to_string(partial) + ") OK:";
    EXPECT_TRUE(LogCapture::has({"ZR-", "big.bin", from})) << LogCapture::joined();
    EXPECT_TRUE(LogCapture::has({"ZS-", "big.bin", from}));
  }
}

// Wherever the line drops, a file the sender reports delivered is in the
// inbound complete, and a file the receiver calls complete is identical.
TEST_F(LineTest, NoCutPointMakesAnUndeliveredFileReportedSent) {
  const char* const kNames[] = {"one.bin", "two.bin", "three.bin"};
  const size_t kSizes[] = {50000, 700, 30000};
  for (int i = 0; i < 3; ++i) make_file(kNames[i], kSizes[i], 50 + i);
  auto queue = [&](DirHost& tx) {
    for (const char* name : kNames) tx.add_outgoing(src_ + "/" + name);
  };
  long total = 0;
  {
    DirHost tx(dir_), rx(dst_);
    queue(tx);
    Run run = transfer(tx, rx, {});
    ASSERT_TRUE(run.line_ok);
    ASSERT_EQ(kBatchOk, run.sent) << LogCapture::joined();
    total = run.carried;
    ASSERT_GT(total, 80000);
  }
  struct Case {
    const char* what;
    long cut;
  };
  const Case kCases[] = {
      {"first file", total / 10},           {"end of the first file", 50000},
      {"last file", total * 8 / 10},        {"end of the last file", total - 200},
      {"end of file exchange", total - 90}, {"end of batch", total - 40},
      {"last headers", total - 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fresh_inbound();
    DirHost tx(dir_), rx(dst_);
    queue(tx);
    Run run = transfer(tx, rx, {"--cut-bytes", std::to_string(c.cut)});
    ASSERT_TRUE(run.line_ok);
    EXPECT_TRUE(run.cut) << "session of " << total << " bytes, cut at " << c.cut;
    for (size_t i = 0; i < tx.sent.size(); ++i) {
      if (tx.sent[i].result != kSendDelivered) continue;
      EXPECT_FALSE(tx.sent[i].skipped) << kNames[i];
      EXPECT_TRUE(same(kNames[i])) << kNames[i] << " reported delivered";
    }
    for (const ReceiveReport& r : rx.received) {
      if (r.end == IncomingEnd::kComplete) {
        EXPECT_TRUE(same(r.name)) << r.name;
      }
    }
  }
}

}  // namespace
}  // namespace korvex
