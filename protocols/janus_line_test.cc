// Two Janus engines, each sending and receiving at once, joined through the
// line simulator (tools/linesim) over loopback TCP: bit errors on the line,
// and the line cut in the middle of a file, followed by a resuming session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "protocols/janus_engine.h"
#include "protocols/testing/dir_host.h"
#include "protocols/testing/line_pair_test.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::DirHost;
using testing::FdPort;
using testing::LogCapture;

using JanusLineTest = testing::LinePairTest<JanusEngine, JanusOptions, &JanusEngine::janus_session>;

// At a bit error rate of 1e-5, a file of 1 MiB (about 8.4 million bits) meets some 84 flipped bits
// on average, so each direction has to recover many times within one session.
TEST_F(JanusLineTest, BitErrorsBothWaysStillGiveIdenticalFiles) {
  DirHost a(a_in_), b(b_in_);
  a.add_outgoing(make_file("a", "noise1.bin", 1 << 20, 31));
  a.add_outgoing(make_file("a", "noise2.bin", 70000, 32));
  b.add_outgoing(make_file("b", "noise3.bin", 1 << 20, 33));
  Run run = session(a, b, {"--ber", "1e-5", "--seed", "5"});
  // Checked first because run.a and run.b keep their initial -2 when the line never came up.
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
  // Both engines log into one shared capture, so a line from either side satisfies this.
  EXPECT_TRUE(LogCapture::has({"Janus: Bad"})) << LogCapture::joined();
}

// Both sessions use the same inbound directories; the hidden twin on disk is what links them,
// since each block builds its own hosts.
TEST_F(JanusLineTest, CutInTheMiddleKeepsPartialAndNextSessionResumesIt) {
  // 2097152 bytes, about twice the cut count, so the cut falls inside the file.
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
    // The visible name must not appear while the file is incomplete.
    EXPECT_EQ("<missing>", testing::read_file_bytes(b_in_ + "/big.bin"));
    ASSERT_EQ(1u, b.received.size());
    EXPECT_EQ(IncomingEnd::kIncomplete, b.received[0].end);
    struct stat st;
    ASSERT_EQ(0, stat(DirHost::hidden(b_in_ + "/big.bin").c_str(), &st));
    partial = st.st_size;
    // Framing and escapes also use up the cut count, so the partial is held to a range, 250000 to
    // 1572864, not an exact size.
    EXPECT_GT(partial, 250000);
    EXPECT_LT(partial, static_cast<int64_t>(kSize) * 3 / 4);
    std::string want = testing::read_file_bytes(path).substr(0, static_cast<size_t>(partial));
    // Resuming at the partial's size is right only if it is an exact prefix. Comparing inside
    // EXPECT_TRUE keeps the file bytes out of a failure message.
    EXPECT_TRUE(want == testing::read_file_bytes(DirHost::hidden(b_in_ + "/big.bin")));
  }
  {
    // Without this, lines of the first session could satisfy the log check below.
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
