// The ZModem engine against lrzsz (sz and rz) over a socket pair: files must
// arrive byte for byte in both directions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocols/testing/dir_host.h"
#include "protocols/zmodem_engine.h"
#include "testing/child_process.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::ChildProcess;
using testing::DirHost;
using testing::FdPort;

// Runs a real sz or rz as a child process on one end of a socket pair, with the engine on the
// other end in the test's own thread. The child's error output goes to a file in dir_ and is shown
// when it exits with anything but 0.
class LrzszTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some systems install these programs as lsz and lrz, so either name will do.
    sz_ = testing::find_program({"sz", "lsz"});
    rz_ = testing::find_program({"rz", "lrz"});
    // This is a fatal failure, not a skip: it returns from SetUp, and the test body does not run.
    if (sz_.empty() || rz_.empty()) GTEST_FAIL() << "lrzsz is not installed (Debian package lrzsz; make test installs it)";
    dir_ = testing::make_temp_dir("lrzsz");
    ASSERT_FALSE(dir_.empty());
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
  }
  void TearDown() override { testing::remove_tree(dir_); }

  // Writes count files of the given sizes into src and returns their names.
  std::vector<std::string> make_files(const std::vector<size_t>& sizes) {
    std::vector<std::string> names;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "file" + std::to_string(i) + ".bin";
      // The seed follows the index, so file3.bin is made with seed 103 and files of equal size in
      // one batch still differ. A mix-up between names would show in the comparison.
      EXPECT_TRUE(testing::write_file_bytes(src_ + "/" + name,
                                            testing::random_bytes(sizes[i], 100 + i)));
      names.push_back(name);
    }
    return names;
  }

  void expect_same(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      SCOPED_TRACE(n);
      std::string want = testing::read_file_bytes(src_ + "/" + n);
      std::string got = testing::read_file_bytes(dst_ + "/" + n);
      // Sizes are compared first so that a truncated file shows two lengths. This ASSERT leaves
      // only this helper: the remaining names go unchecked, but the caller carries on.
      ASSERT_EQ(want.size(), got.size());
      EXPECT_TRUE(want == got);
    }
  }

  // sz sends the names from src; our engine receives into dst.
  void receive_from_sz(const std::vector<std::string>& names,
                       const std::vector<std::string>& flags, ZModemOptions options) {
    testing::SocketPair pair = testing::make_socket_pair();
    ASSERT_GE(pair.fd[0], 0);
    std::vector<std::string> argv = {sz_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // sz gets bare names after its flags, and they resolve because the child is started in src_.
    argv.insert(argv.end(), names.begin(), names.end());
    ChildProcess child;
    ASSERT_TRUE(child.start(argv, pair.fd[1], src_, dir_ + "/sz.err"));
    // The parent must drop its copy of the child's end. While it stayed open, the engine would see
    // no hang-up even after sz had exited.
    close(pair.fd[1]);
    FdPort port(pair.fd[0]);
    DirHost host(dst_);
    options.calling = false;
    ZModemEngine engine(port, system_clock(), host, options);
    EXPECT_EQ(kBatchOk, engine.receive_batch()) << testing::LogCapture::joined();
    // sz says "OO" after our ZFIN: keep the line up until it is gone.
    EXPECT_EQ(0, child.wait_or_kill(20000)) << testing::read_file_bytes(dir_ + "/sz.err");
    // The count is checked before the contents, since a file that was never offered would leave no
    // report for the loop below to reject.
    ASSERT_EQ(names.size(), host.received.size());
    for (const auto& r : host.received) EXPECT_EQ(IncomingEnd::kComplete, r.end) << r.name;
    expect_same(names);
  }

  // Our engine sends the names from src; rz receives into dst.
  void send_to_rz(const std::vector<std::string>& names, const std::vector<std::string>& flags,
                  ZModemOptions options, std::vector<SendReport>* reports = nullptr) {
    testing::SocketPair pair = testing::make_socket_pair();
    ASSERT_GE(pair.fd[0], 0);
    std::vector<std::string> argv = {rz_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ChildProcess child;
    ASSERT_TRUE(child.start(argv, pair.fd[1], dst_, dir_ + "/rz.err"));
    // As on the receiving side, only rz may keep this end open, or its death would go unnoticed.
    close(pair.fd[1]);
    FdPort port(pair.fd[0]);
    DirHost host(dir_);
    for (const auto& n : names) host.add_outgoing(src_ + "/" + n);
    ZModemEngine engine(port, system_clock(), host, options);
    // The engine finishes its batch before the child is waited for, and port lives to the end of
    // the function, so rz can still read the closing bytes while it shuts down.
    EXPECT_EQ(kBatchOk, engine.send_batch()) << testing::LogCapture::joined();
    EXPECT_EQ(0, child.wait_or_kill(20000)) << testing::read_file_bytes(dir_ + "/rz.err");
    ASSERT_EQ(names.size(), host.sent.size());
    for (const auto& r : host.sent) EXPECT_EQ(kSendDelivered, r.result);
    // Reached only if the assertions above held, so after an early return the caller's vector is
    // unchanged.
    if (reports) *reports = host.sent;
    expect_same(names);
  }

  testing::LogCapture log_;
  std::string sz_, rz_, dir_, src_, dst_;
};

// Crosses block size with checksum width. The receiver steers the checksum through what it offers,
// while the block size is up to sz and its -8 flag.
TEST_F(LrzszTest, ReceivesFromSzByteExact) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Crc32Mode crc;
  };
  const Case kCases[] = {
      {"1k blocks, CRC-32", {}, Crc32Mode::kAlways},
      {"8k blocks (-8), CRC-32", {"-8"}, Crc32Mode::kAlways},
      {"1k blocks, CRC-16 (we do not offer CRC-32)", {}, Crc32Mode::kNever},
      {"8k blocks (-8), CRC-16", {"-8"}, Crc32Mode::kNever},
  };
  size_t round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::remove_tree(dst_);
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
    // The sizes sit on the edges: empty, one byte, and one below and exactly at 8192. The last
    // grows by 13 each round (70000, 70013, 70026, 70039), so its final short block changes length
    // from case to case.
    std::vector<std::string> names = make_files({0, 1, 100, 8191, 8192, 70000 + 13 * round++});
    ZModemOptions options;
    options.crc32 = c.crc;
    receive_from_sz(names, c.flags, options);
  }
}

TEST_F(LrzszTest, ReceivesBatchOfFiftySmallFilesFromSz) {
  std::vector<size_t> sizes;
  // Gives sizes from 1 to 900 with no empty file: index 0 gives 1, index 24 gives 889, and index
  // 25 wraps round to 26.
  for (size_t i = 0; i < 50; ++i) sizes.push_back(i * 37 % 900 + 1);
  std::vector<std::string> names = make_files(sizes);
  receive_from_sz(names, {}, ZModemOptions{});
  EXPECT_TRUE(testing::LogCapture::has({"ZR-", "file49.bin", "OK:"}));
}

// Besides the contents, this checks which mode was really used, by means of the label in the
// sender's log line.
TEST_F(LrzszTest, SendsToRzByteExact) {
  struct Case {
    const char* what;
    ProtocolCode variant;
    Crc32Mode crc;
    int start_block;
    const char* label;
  };
  // The label's block figure is not the starting size: the second case starts at 512 and must
  // still log 8k. The labels all differ, so a line logged by an earlier round cannot satisfy a
  // later one.
  const Case kCases[] = {
      {"ZedZap 8k CRC-32", kProtocolZedZap, Crc32Mode::kAlways, 8192, "32,Zap,8k"},
      {"ZedZap growing from 512, CRC-16", kProtocolZedZap, Crc32Mode::kNever, 512, "16,Zap,8k"},
      {"plain ZModem 1k", kProtocolZModem, Crc32Mode::kSmart, 512, "32,1k"},
  };
  size_t round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::remove_tree(dst_);
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
    std::vector<std::string> names = make_files({0, 1, 511, 8192, 100000 + 7 * round++});
    ZModemOptions options;
    options.variant = c.variant;
    options.crc32 = c.crc;
    options.start_block = c.start_block;
    send_to_rz(names, {}, options);
    EXPECT_TRUE(testing::LogCapture::has({std::string("ZS-") + c.label, "OK:"}))
        << testing::LogCapture::joined();
  }
}

TEST_F(LrzszTest, SendsBatchOfFiftySmallFilesToRz) {
  std::vector<size_t> sizes;
  // Sizes run from 1 to 700: index 13 gives 690, and index 14 wraps round to 43.
  for (size_t i = 0; i < 50; ++i) sizes.push_back(i * 53 % 700 + 1);
  send_to_rz(make_files(sizes), {}, ZModemOptions{});
}

}  // namespace
}  // namespace korvex
