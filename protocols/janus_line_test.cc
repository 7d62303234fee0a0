// Two Janus engines, each sending and receiving at once, joined through the
// line simulator (tools/linesim) over loopback TCP: bit errors on the line,
// and the line cut in the middle of a file, followed by a resuming session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "protocols/janus_engine.h"
#include "protocols/testing/dir_host.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::DirHost;
using testing::FdPort;
using testing::LogCapture;

class JanusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("jline");
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"/a_out", "/b_out"}) ASSERT_EQ(0, mkdir((dir_ + d).c_str(), 0755));
    fresh_inbounds();
  }
  void TearDown() override { testing::remove_tree(dir_); }

  void fresh_inbounds() {
    ++inbounds_;
    a_in_ = dir_ + "/a_in" + std::to_string(inbounds_);
    b_in_ = dir_ + "/b_in" + std::to_string(inbounds_);
    ASSERT_EQ(0, mkdir(a_in_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(b_in_.c_str(), 0755));
  }

  std::string make_file(const char* side, const std::string& name, size_t size, uint32_t seed) {
    std::string path = dir_ + "/" + side + "_out/" + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }
  // The file sent from side `from` is in the other side's inbound whole.
  bool same(const char* from, const std::string& name) const {
    std::string a = testing::read_file_bytes(dir_ + "/" + from + "_out/" + name);
    std::string in = from[0] == 'a' ? b_in_ : a_in_;
    return a != "<missing>" && a == testing::read_file_bytes(in + "/" + name);
  }

  struct Run {
    bool line_ok = false;
    int a = -2, b = -2;
    long carried = -1;
    bool cut = false;
  };

  // One session, a calling b, through a fresh line simulator.
  Run session(DirHost& a_host, DirHost& b_host, const std::vector<std::string>& line_args) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FdPort a(fd_a), b(fd_b);
    JanusOptions options;
    options.wait_percent = 20;
    JanusOptions b_options = options;
    b_options.calling = false;
    std::thread answering([&] {
      JanusEngine engine(b, system_clock(), b_host, b_options);
      run.b = engine.janus_session();
      // The last HALTACK packets may still be on the line.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      b.hang_up();
    });
    {
      JanusEngine engine(a, system_clock(), a_host, options);
      run.a = engine.janus_session();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      a.hang_up();
    }
    answering.join();
    (void)sim.wait_exit(10000);
    std::string stats = sim.stop();
    long a_to_b = testing::json_number(stats, "a_to_b");
    long b_to_a = testing::json_number(stats, "b_to_a");
    if (a_to_b >= 0 && b_to_a >= 0) run.carried = a_to_b + b_to_a;
    run.cut = testing::json_number(stats, "cut") == 1;
    return run;
  }

  std::string dir_, a_in_, b_in_;
  int inbounds_ = 0;
  int sims_ = 0;
  LogCapture log_;
};

TEST_F(JanusLineTest, BitErrorsBothWaysStillGiveIdenticalFiles) {
  DirHost a(a_in_), b(b_in_);
  a.add_outgoing(make_file("a", "noise1.bin", 1 << 20, 31));
  a.add_outgoing(make_file("a", "noise2.bin", 70000, 32));
  b.add_outgoing(make_file("b", "noise3.bin", 1 << 20, 33));
  Run run = session(a, b, {"--ber", "1e-5", "--seed", "5"});
  ASSERT_TRUE(run.line_ok);
  EXPECT_EQ(0, run.a) << LogCapture::joined();
  EXPECT_EQ(0, run.b);
  EXPECT_TRUE(same("a", "noise1.bin"));
  EXPECT_TRUE(same("a", "noise2.bin"));
  EXPECT_TRUE(same("b", "noise3.bin"));
  for (const SendReport& r : a.sent) EXPECT_EQ(kSendDelivered, r.result);
  for (const SendReport& r : b.sent) EXPECT_EQ(kSendDelivered, r.result);
  // The damage was seen and repaired by going back, not passed on.
  EXPECT_TRUE(LogCapture::has({"Remote asks to resend from"})) << LogCapture::joined();
  EXPECT_TRUE(LogCapture::has({"Janus: Bad"})) << LogCapture::joined();
}

TEST_F(JanusLineTest, CutInTheMiddleKeepsPartialAndNextSessionResumesIt) {
  const size_t kSize = 2 << 20;
  std::string path = make_file("a", "big.bin", kSize, 41);
  int64_t partial = 0;
  {
    DirHost a(a_in_), b(b_in_);
    a.add_outgoing(path);
    Run run = session(a, b, {"--cut-bytes", "1000000"});
    ASSERT_TRUE(run.line_ok);
    EXPECT_TRUE(run.cut);
    EXPECT_EQ(-1, run.a);
    EXPECT_EQ(-1, run.b);
    ASSERT_EQ(1u, a.sent.size());
    EXPECT_EQ(kSendFailed, a.sent[0].result);
    EXPECT_FALSE(LogCapture::has({"JS-", "big.bin", "OK:"})) << LogCapture::joined();
    EXPECT_TRUE(LogCapture::has({"JR-32 big.bin", "failed at"})) << LogCapture::joined();
    EXPECT_EQ("<missing>", testing::read_file_bytes(b_in_ + "/big.bin"));
    ASSERT_EQ(1u, b.received.size());
    EXPECT_EQ(IncomingEnd::kIncomplete, b.received[0].end);
    struct stat st;
    ASSERT_EQ(0, stat(DirHost::hidden(b_in_ + "/big.bin").c_str(), &st));
    partial = st.st_size;
    EXPECT_GT(partial, 250000);
    EXPECT_LT(partial, static_cast<int64_t>(kSize) * 3 / 4);
    std::string want = testing::read_file_bytes(path).substr(0, static_cast<size_t>(partial));
    EXPECT_TRUE(want == testing::read_file_bytes(DirHost::hidden(b_in_ + "/big.bin")));
  }
  {
    LogCapture::clear();
    DirHost a(a_in_), b(b_in_);
    a.add_outgoing(path);
    Run run = session(a, b, {});
    ASSERT_TRUE(run.line_ok);
    EXPECT_EQ(0, run.a) << LogCapture::joined();
    EXPECT_EQ(0, run.b);
    ASSERT_EQ(1u, b.received.size());
    EXPECT_EQ(partial, b.received[0].start);
    ASSERT_EQ(1u, a.sent.size());
    EXPECT_EQ(kSendDelivered, a.sent[0].result);
    EXPECT_EQ(partial, a.sent[0].start);
    EXPECT_TRUE(same("a", "big.bin"));
    // Only the rest crossed the line.
    EXPECT_LT(run.carried, static_cast<long>(kSize - partial) * 11 / 10);
    std::string from = "(from " + std::to_string(partial) + ") OK:";
    EXPECT_TRUE(LogCapture::has({"JS-32 big.bin", from})) << LogCapture::joined();
  }
}

}  // namespace
}  // namespace korvex
