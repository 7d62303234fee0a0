// Two ZModem engines joined by a socket pair, each on its own thread: clean
// lines, noisy lines, and a line cut in the middle of a file then resumed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "protocols/testing/dir_host.h"
#include "protocols/zmodem_engine.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::DirHost;
using testing::FdPort;
using testing::NoisyPort;

// Each test gets its own temporary tree: src holds the files offered, dst is the receiving host's
// inbound. transfer() runs one batch to its end, so a test can call it twice on the same dst_ to
// model a dropped session and the next call. The log capture lives as long as the fixture, so its
// lines add up over every transfer in a test.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("zloop");
    ASSERT_FALSE(dir_.empty());
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
  }
  void TearDown() override { testing::remove_tree(dir_); }

  // Returns the full path, ready for add_outgoing. The write is checked with EXPECT_TRUE because
  // the fatal ASSERT macros work only in functions that return void; a failed write is recorded
  // and the test goes on.
  std::string make_file(const std::string& name, size_t size, uint32_t seed) {
    std::string path = src_ + "/" + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }

  // Both results start as failed, so a side counts as successful only when its engine returned
  // kBatchOk.
  struct Run {
    BatchResult sent = kBatchFailed;
    BatchResult received = kBatchFailed;
  };

  // Sends the files from one engine to the other; noise on both directions
  // when flips/drops are given; cut_after > 0 drops the line after that many
  // bytes from the sender.
  Run transfer(DirHost& tx_host, DirHost& rx_host, ZModemOptions options, int flips = 0,
               int drops = 0, int64_t cut_after = -1) {
    testing::SocketPair pair = testing::make_socket_pair();
    FdPort a(pair.fd[0]);
    FdPort b(pair.fd[1]);
    if (cut_after > 0) a.cut_after_output(cut_after);
    // The engines talk through the noisy wrappers, while the cut and the hang-up act on the plain
    // ports beneath them. With flips and drops at 0 the same path serves the clean tests.
    NoisyPort noisy_a(a, 11), noisy_b(b, 23);
    noisy_a.set_rates(flips, drops);
    noisy_b.set_rates(flips, drops);
    Run run;
    ZModemOptions tx_options = options;
    // Both ends share the caller's options except for this flag: the sender plays the calling side
    // and the receiver the answering one.
    tx_options.calling = true;
    ZModemOptions rx_options = options;
    rx_options.calling = false;
    // The lambda captures the ports, hosts and run by reference, which holds only because join()
    // comes before this function returns. Each thread writes its own field of run, and neither
    // field is read before the join.
    std::thread receiver([&] {
      ZModemEngine engine(noisy_b, system_clock(), rx_host, rx_options);
      run.received = engine.receive_batch();
      // Hanging up as soon as the receiver is done, whatever its result, lets a sender that still
      // waits for an answer find the line gone.
      b.hang_up();
    });
    ZModemEngine engine(noisy_a, system_clock(), tx_host, tx_options);
    run.sent = engine.send_batch();
    // This must come before the return: a std::thread destroyed while joinable ends the process,
    // and run.received is settled only once the thread has finished.
    receiver.join();
    return run;
  }

  std::string dir_, src_, dst_;
  testing::LogCapture log_;
};

// Runs the same three files through four pairings of protocol variant, link class and data
// subpacket ending. The contents are the hard cases: every byte value, a file of many blocks, and
// one with no data at all.
TEST_F(LoopbackTest, CleanLineDeliversEveryVariantByteExact) {
  struct Case {
    const char* what;
    ProtocolCode variant;
    LinkClass link;
    uint8_t frame_end;
  };
  const Case kCases[] = {
      {"ZedZap plain link", kProtocolZedZap, LinkClass::kPlain, zmodem::ZCRCG},
      {"DirZap error-corrected", kProtocolDirZap, LinkClass::kErrorCorrected, zmodem::ZCRCG},
      {"ZModem with ZCRCQ", kProtocolZModem, LinkClass::kPlain, zmodem::ZCRCQ},
      {"ZedZap with ZCRCW", kProtocolZedZap, LinkClass::kPlain, zmodem::ZCRCW},
  };
  // Counts on across the cases, so big.bin is made with seeds 1, 3, 5 and 7 and a copy left from
  // one case could not pass for the next one's.
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The inbound is emptied for each case. every.bin has the same contents each time, so a copy
    // left behind would be taken as already complete and never cross the line.
    testing::remove_tree(dst_);
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
    DirHost tx(dir_), rx(dst_);
    // All byte values, including ZDLE, XON/XOFF and "@\r", must pass.
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
    // Adds ten bytes to the 256: "@" before a carriage return with and without the high bit, then
    // six 0x18 in a row. 0x18 is both ZDLE and CAN, and a run of five CANs aborts a ZModem
    // session, so these must go out escaped.
    every += "@\r@\x8d\x18\x18\x18\x18\x18\x18";
    ASSERT_TRUE(testing::write_file_bytes(src_ + "/every.bin", every));
    tx.add_outgoing(src_ + "/every.bin");
    tx.add_outgoing(make_file("big.bin", 300000, seed++));
    tx.add_outgoing(make_file("empty.bin", 0, seed++));
    ZModemOptions options;
    options.variant = c.variant;
    options.link = c.link;
    options.frame_end = c.frame_end;
    Run run = transfer(tx, rx, options);
    EXPECT_EQ(kBatchOk, run.sent) << testing::LogCapture::joined();
    EXPECT_EQ(kBatchOk, run.received);
    for (const char* name : {"every.bin", "big.bin", "empty.bin"}) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 300000 bytes of binary;
      // the file name is enough to find it.
      EXPECT_TRUE(testing::read_file_bytes(src_ + "/" + name) ==
                  testing::read_file_bytes(dst_ + "/" + name))
          << name;
    }
  }
}

// Damage may cost time but never content: both ends must finish with kBatchOk, and the log must
// show that a repair took place, or the test would also pass on a line without noise.
TEST_F(LoopbackTest, NoisyLineCompletesWithIdenticalFiles) {
  DirHost tx(dir_), rx(dst_);
  tx.add_outgoing(make_file("noisy1.bin", 200000, 7));
  tx.add_outgoing(make_file("noisy2.bin", 30000, 8));
  ZModemOptions options;
  options.timeout_seconds = 5;
  options.fixed_wait_percent = 25;
  // About one damaged byte in 20000 each way, some dropped.
  Run run = transfer(tx, rx, options, 40, 10);
  EXPECT_EQ(kBatchOk, run.sent) << testing::LogCapture::joined();
  EXPECT_EQ(kBatchOk, run.received);
  for (const char* name : {"noisy1.bin", "noisy2.bin"}) {
    EXPECT_TRUE(testing::read_file_bytes(src_ + "/" + name) ==
                testing::read_file_bytes(dst_ + "/" + name))
        << name;
  }
  // The noise was noticed and repaired: the receiver asked to go back.
  EXPECT_TRUE(testing::LogCapture::has({"ZRPOS"})) << testing::LogCapture::joined();
}

// Two sessions over one inbound. The first is cut and must leave a hidden partial file that is a
// true prefix of the source; the second must start at exactly that length and finish the file.
TEST_F(LoopbackTest, CutLineKeepsPartialFileAndNextRunResumes) {
  std::string path = make_file("resume.bin", 400000, 9);
  int64_t partial = 0;
  {
    DirHost tx(dir_), rx(dst_);
    tx.add_outgoing(path);
    // The line drops after 150000 bytes of sender output, well inside the 400000-byte file.
    Run run = transfer(tx, rx, ZModemOptions{}, 0, 0, 150000);
    EXPECT_EQ(kBatchFailed, run.sent);
    EXPECT_EQ(kBatchFailed, run.received);
    // Nothing reported delivered that did not arrive.
    ASSERT_EQ(1u, tx.sent.size());
    EXPECT_EQ(kSendFailed, tx.sent[0].result);
    ASSERT_EQ(1u, rx.received.size());
    EXPECT_EQ(IncomingEnd::kIncomplete, rx.received[0].end);
    struct stat st;
    ASSERT_EQ(0, stat(DirHost::hidden(dst_ + "/resume.bin").c_str(), &st));
    partial = st.st_size;
    EXPECT_GT(partial, 0);
    // The cut counts everything the sender puts out, headers, checksums and escapes included, so
    // the file data that got through must be less than 150000 bytes.
    EXPECT_LT(partial, 150000);
    // The reported position must match the size on disk. The next session resumes at that offset,
    // and a difference would leave a gap or repeat bytes.
    EXPECT_EQ(partial, rx.received[0].position);
    std::string want = testing::read_file_bytes(path).substr(0, static_cast<size_t>(partial));
    EXPECT_TRUE(want == testing::read_file_bytes(DirHost::hidden(dst_ + "/resume.bin")));
    EXPECT_FALSE(testing::LogCapture::has({"OK:"}));
  }
  {
    // Fresh hosts start with empty reports; the only thing carried over from the first session is
    // the partial file in dst_.
    DirHost tx(dir_), rx(dst_);
    tx.add_outgoing(path);
    Run run = transfer(tx, rx, ZModemOptions{});
    EXPECT_EQ(kBatchOk, run.sent) << testing::LogCapture::joined();
    EXPECT_EQ(kBatchOk, run.received);
    ASSERT_EQ(1u, rx.received.size());
    EXPECT_EQ(partial, rx.received[0].start);
    EXPECT_TRUE(testing::read_file_bytes(path) ==
                testing::read_file_bytes(dst_ + "/resume.bin"));
    // With a partial of 120000 bytes, for example, both logs must hold "(from 120000) OK:", which
    // ties the success line to the resumed offset.
    std::string from = "(from " + std::to_string(partial) + ") OK:";
    EXPECT_TRUE(testing::LogCapture::has({"ZS-", "resume.bin", from}))
        << testing::LogCapture::joined();
    EXPECT_TRUE(testing::LogCapture::has({"ZR-", "resume.bin", from}));
  }
}

// Three files, three outcomes: one the inbound already has, one the receiving host refuses by
// name, and one that is really transferred. The first two must not end the batch or count as
// failures.
TEST_F(LoopbackTest, SkipAndCompleteAlreadyAreNotResent) {
  DirHost tx(dir_), rx(dst_);
  std::string have = make_file("have.bin", 5000, 3);
  // An identical copy under its final name, not the hidden one, is what makes the receiver treat
  // the file as complete.
  ASSERT_TRUE(testing::write_file_bytes(dst_ + "/have.bin", testing::read_file_bytes(have)));
  tx.add_outgoing(have);
  tx.add_outgoing(make_file("later.bin", 4000, 4));
  tx.add_outgoing(make_file("new.bin", 3000, 5));
  rx.skip_names.insert("later.bin");
  Run run = transfer(tx, rx, ZModemOptions{});
  EXPECT_EQ(kBatchOk, run.sent) << testing::LogCapture::joined();
  EXPECT_EQ(kBatchOk, run.received);
  // Skipped files are reported too, in queue order, so the indexes below match the order of the
  // add_outgoing calls.
  ASSERT_EQ(3u, tx.sent.size());
  EXPECT_TRUE(tx.sent[0].skipped);
  EXPECT_TRUE(tx.sent[1].skipped);
  EXPECT_FALSE(tx.sent[2].skipped);
  EXPECT_EQ("<missing>", testing::read_file_bytes(dst_ + "/later.bin"));
  EXPECT_TRUE(testing::read_file_bytes(src_ + "/new.bin") ==
              testing::read_file_bytes(dst_ + "/new.bin"));
  ASSERT_EQ(3u, rx.received.size());
  EXPECT_TRUE(rx.received[0].already_complete);
}

// The skip comes while data is already flowing, at 20000 of 200000 bytes, so the sender has to
// abandon a file midway and still deliver the next one.
TEST_F(LoopbackTest, OperatorSkipDropsIncomingFileAndBatchGoesOn) {
  DirHost tx(dir_), rx(dst_);
  tx.add_outgoing(make_file("skipme.bin", 200000, 12));
  tx.add_outgoing(make_file("after.bin", 1000, 13));
  rx.skip_at = 20000;
  Run run = transfer(tx, rx, ZModemOptions{});
  EXPECT_EQ(kBatchOk, run.sent) << testing::LogCapture::joined();
  EXPECT_EQ(kBatchOk, run.received);
  EXPECT_EQ("<missing>", testing::read_file_bytes(dst_ + "/skipme.bin"));
  // Unlike a cut line, a skip leaves no hidden partial file, so there is nothing for a later
  // session to resume.
  EXPECT_EQ("<missing>", testing::read_file_bytes(DirHost::hidden(dst_ + "/skipme.bin")));
  EXPECT_TRUE(testing::read_file_bytes(src_ + "/after.bin") ==
              testing::read_file_bytes(dst_ + "/after.bin"));
}

}  // namespace
}  // namespace korvex
