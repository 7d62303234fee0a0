// Two ZModem engines over a socket pair, each with a session file host: the
// sender walks a send list, the receiver decides, writes behind and lists.
// Files are compared byte for byte; a line cut in the middle of a file leaves
// a hidden partial that the next session resumes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "protocols/testing/fd_port.h"
#include "protocols/testing/log_capture.h"
#include "protocols/zmodem_engine.h"
#include "session/session_files.h"

namespace korvex {
namespace {

class QuietServices : public SessionServices {
 public:
  std::vector<std::string> commands;
  int run_command(const std::string& command, const std::string&) override {
    commands.push_back(command);
    return 0;
  }
};

class SessionZModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir("szm");
    ASSERT_FALSE(root_.empty());
    out_ = root_ + "/out/";
    ASSERT_TRUE(make_dirs(out_).ok());
    rx_settings_.files = root_ + "/in/";
    rx_settings_.files_unsecured = root_ + "/in/";
    rx_settings_.unpack = false;
    rx_facts_.work_dir = root_ + "/rxwork/";
    rx_facts_.own_addresses = {{2, 5020, 1, 0}};
    tx_facts_.work_dir = root_ + "/txwork/";
    tx_facts_.calling = true;
    tx_facts_.remote_main = {2, 5020, 1, 0};
  }
  void TearDown() override { testing::remove_tree(root_); }

  std::string make(const std::string& name, size_t size, uint32_t seed) {
    std::string path = out_ + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }

  struct Run {
    BatchResult sent = kBatchFailed;
    BatchResult received = kBatchFailed;
  };

  // One session: the caller sends `list`, the answerer receives.
  Run session(VectorSendList& list, int64_t cut_after = -1) {
    testing::SocketPair pair = testing::make_socket_pair();
    testing::FdPort a(pair.fd[0]);
    testing::FdPort b(pair.fd[1]);
    if (cut_after > 0) a.cut_after_output(cut_after);
    ZModemOptions options;
    options.fixed_wait_percent = 25;
    options.timeout_seconds = 5;
    SessionFiles tx(tx_settings_, tx_facts_, tx_services_, system_clock());
    tx.prepare_transfer(&list);
    SessionFiles rx(rx_settings_, rx_facts_, rx_services_, system_clock());
    rx.prepare_transfer(nullptr);
    Run run;
    std::thread receiver([&] {
      ZModemOptions o = options;
      o.calling = false;
      ZModemEngine engine(b, system_clock(), rx, o);
      run.received = engine.receive_batch();
      b.hang_up();
    });
    ZModemEngine engine(a, system_clock(), tx, options);
    run.sent = engine.send_batch();
    if (run.sent != kBatchOk) a.hang_up();
    receiver.join();
    return run;
  }

  std::string root_, out_;
  Settings tx_settings_, rx_settings_;
  SessionFacts tx_facts_, rx_facts_;
  QuietServices tx_services_, rx_services_;
  testing::LogCapture log_;
};

TEST_F(SessionZModemTest, SendListArrivesByteExactUnderSafeNames) {
  VectorSendList list;
  list.add({0, 0, 0, make("report.txt", 1000, 1), "", 1});
  list.add({0, 0, 0, make("big.bin", 400000, 2), "../../escape.bin", 2});
  list.add({0, 0, 0, make("empty.dat", 0, 3), "", 3});
  list.add({0, 0, 0, make("verylongname.text", 5000, 4), "", 4});
  Run run = session(list);
  EXPECT_EQ(run.sent, kBatchOk) << testing::LogCapture::joined();
  EXPECT_EQ(run.received, kBatchOk);
  const std::string in = rx_settings_.files;
  EXPECT_TRUE(testing::read_file_bytes(out_ + "report.txt") ==
              testing::read_file_bytes(in + "REPORT.TXT"));
  EXPECT_TRUE(testing::read_file_bytes(out_ + "big.bin") ==
              testing::read_file_bytes(in + "ESCAPE.BIN"));
  EXPECT_TRUE(file_exists(in + "EMPTY.DAT"));
  EXPECT_EQ(file_size(in + "EMPTY.DAT"), 0);
  EXPECT_TRUE(testing::read_file_bytes(out_ + "verylongname.text") ==
              testing::read_file_bytes(in + "VERYLONG.EXT"));
  EXPECT_FALSE(file_exists(root_ + "/escape.bin"));
  EXPECT_EQ(file_mtime(in + "REPORT.TXT"), file_mtime(out_ + "report.txt"));
  // Every entry was reported sent; the lists name the files.
  ASSERT_EQ(list.reports.size(), 4u);
  for (const auto& r : list.reports) EXPECT_EQ(r.result, kSendItemSent);
  std::string inbound_list = testing::read_file_bytes(rx_facts_.work_dir + "INBOUND.TMP");
  EXPECT_NE(inbound_list.find(in + "ESCAPE.BIN\r\n"), std::string::npos);
  std::string outbound_list = testing::read_file_bytes(tx_facts_.work_dir + "OUTBOUND.TMP");
  EXPECT_NE(outbound_list.find(out_ + "big.bin\r\n"), std::string::npos);
}

TEST_F(SessionZModemTest, CutMidFileLeavesHiddenPartialThatTheNextSessionResumes) {
  std::string big = make("cut.bin", 600000, 7);
  VectorSendList first;
  first.add({0, 0, 0, big, "", 1});
  Run run = session(first, 250000);
  EXPECT_EQ(run.sent, kBatchFailed);
  EXPECT_EQ(run.received, kBatchFailed);
  const std::string in = rx_settings_.files;
  EXPECT_FALSE(file_exists(in + "CUT.BIN"));
  int64_t partial = file_size(hidden_path(in + "CUT.BIN"));
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, 600000);
  ASSERT_EQ(first.reports.size(), 1u);
  EXPECT_EQ(first.reports[0].result, kSendItemFailed);
  // The partial bytes are the file's first bytes.
  std::string head = testing::read_file_bytes(hidden_path(in + "CUT.BIN"));
  EXPECT_TRUE(head == testing::read_file_bytes(big).substr(0, head.size()));

  VectorSendList second;
  second.add({0, 0, 0, big, "", 1});
  run = session(second);
  EXPECT_EQ(run.sent, kBatchOk) << testing::LogCapture::joined();
  EXPECT_EQ(run.received, kBatchOk);
  EXPECT_TRUE(testing::read_file_bytes(big) == testing::read_file_bytes(in + "CUT.BIN"));
  EXPECT_FALSE(file_exists(hidden_path(in + "CUT.BIN")));
  EXPECT_TRUE(testing::LogCapture::has({"ZR-", "cut.bin 600000 (from " + std::to_string(partial)}));
}

}  // namespace
}  // namespace korvex
