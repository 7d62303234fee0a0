// Two Hydra engines, each sending and receiving at once, joined through the
// line simulator (tools/linesim) over loopback TCP: bit errors on the line,
// and the line cut in the middle of a file or anywhere in the session,
// followed by a resuming session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "protocols/hydra_engine.h"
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

using HydraLineTest = testing::LinePairTest<HydraEngine, HydraOptions, &HydraEngine::hydra_session>;

TEST_F(HydraLineTest, BitErrorsBothWaysStillGiveIdenticalFiles) {
  DirHost a(a_in_), b(b_in_);
  a.add_outgoing(make_file("a", "noise1.bin", 1 << 20, 31));
  a.add_outgoing(make_file("a", "noise2.bin", 70000, 32));
  b.add_outgoing(make_file("b", "noise3.bin", 1 << 20, 33));
  // The files hold 2167152 bytes, about 17.3 million bits, so a rate of 1e-5 gives some 170 errors
  // on the file data alone.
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
  EXPECT_TRUE(LogCapture::has({"RPOS"})) << LogCapture::joined();
}

TEST_F(HydraLineTest, CutInTheMiddleKeepsPartialAndNextSessionResumesIt) {
  const size_t kSize = 2 << 20;
  std::string path = make_file("a", "big.bin", kSize, 41);
  int64_t partial = 0;
  {
    DirHost a(a_in_), b(b_in_);
    a.add_outgoing(path);
    // The cut comes after 1000000 bytes and the file has 2097152, so it cannot have crossed whole.
    Run run = session(a, b, {"--cut-bytes", "1000000"});
    ASSERT_TRUE(run.line_ok);
    EXPECT_TRUE(run.cut);
    EXPECT_EQ(1, run.a);
    EXPECT_EQ(1, run.b);
    ASSERT_EQ(1u, a.sent.size());
    EXPECT_EQ(kSendFailed, a.sent[0].result);
    EXPECT_FALSE(LogCapture::has({"HS-", "big.bin", "OK:"})) << LogCapture::joined();
    // The final name must not exist yet; the partial data lies under the hidden name checked
    // below.
    EXPECT_EQ("<missing>", testing::read_file_bytes(b_in_ + "/big.bin"));
    ASSERT_EQ(1u, b.received.size());
    EXPECT_EQ(IncomingEnd::kIncomplete, b.received[0].end);
    struct stat st;
    ASSERT_EQ(0, stat(DirHost::hidden(b_in_ + "/big.bin").c_str(), &st));
    partial = st.st_size;
    EXPECT_GT(partial, 250000);
    EXPECT_LT(partial, static_cast<int64_t>(kSize) * 3 / 4);
    std::string want = testing::read_file_bytes(path).substr(0, static_cast<size_t>(partial));
    // The next session appends to these bytes, so the partial file has to be an exact prefix of
    // the original.
    EXPECT_TRUE(want == testing::read_file_bytes(DirHost::hidden(b_in_ + "/big.bin")));
  }
  {
    // Drops the first session's lines, so that the log check at the end sees this session alone.
    LogCapture::clear();
    // New hosts on the same inbounds: what the resume knows of the first session comes from the
    // disk.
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
    EXPECT_TRUE(LogCapture::has({"HS-", "big.bin", from})) << LogCapture::joined();
  }
}

// Wherever the line drops, a file a sender reports delivered is in the
// other inbound complete, and a file a receiver calls complete is identical.
TEST_F(HydraLineTest, NoCutPointMakesAnUndeliveredFileReportedSent) {
  const char* const kNames[] = {"one.bin", "two.bin", "three.bin"};
  const size_t kSizes[] = {50000, 700, 30000};
  for (int i = 0; i < 3; ++i) {
    // Seeds 50 to 52 here and 60 to 62 for b give files of the same name different contents on the
    // two sides.
    make_file("a", kNames[i], kSizes[i], 50 + i);
    make_file("b", kNames[i], kSizes[i], 60 + i);
  }
  auto queue = [&](DirHost& a, DirHost& b) {
    for (const char* name : kNames) {
      a.add_outgoing(dir_ + "/a_out/" + name);
      b.add_outgoing(dir_ + "/b_out/" + name);
    }
  };
  long total = 0;
  {
    DirHost a(a_in_), b(b_in_);
    queue(a, b);
    Run run = session(a, b, {});
    ASSERT_TRUE(run.line_ok);
    ASSERT_EQ(0, run.a) << LogCapture::joined();
    total = run.carried;
    // The six files make 2 * 80700 = 161400 bytes, so a smaller count would mean the simulator's
    // figure cannot be used to place the cuts.
    ASSERT_GT(total, 160000);
  }
  // The simulator counts the bytes of both directions.
  for (long cut : {total / 10, total / 4, total / 2, total * 8 / 10, total - 400, total - 150,
                   total - 60, total - 20}) {
    SCOPED_TRACE(cut);
    // Without this the files of the run before would still be there, and the receiver would resume
    // or decline them instead of taking them afresh.
    fresh_inbounds();
    DirHost a(a_in_), b(b_in_);
    queue(a, b);
    Run run = session(a, b, {"--cut-bytes", std::to_string(cut)});
    // Neither the session results nor run.cut are checked: a cut placed near the end may fall
    // after the last file, or after the session. The checks below hold either way.
    ASSERT_TRUE(run.line_ok);
    for (auto [host, from] : {std::pair<DirHost*, const char*>{&a, "a"}, {&b, "b"}}) {
      for (size_t i = 0; i < host->sent.size(); ++i) {
        if (host->sent[i].result != kSendDelivered) continue;
        // Pairs reports with names by position, so queue() must add the files in the order of
        // kNames.
        EXPECT_TRUE(same(from, kNames[i])) << from << " " << kNames[i] << " reported delivered";
      }
    }
    // The pairs are swapped here: what b received came from a's outbound.
    for (auto [host, from] : {std::pair<DirHost*, const char*>{&b, "a"}, {&a, "b"}}) {
      for (const ReceiveReport& r : host->received) {
        if (r.end == IncomingEnd::kComplete) {
          EXPECT_TRUE(same(from, r.name)) << r.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvex
