// Two ZModem engines over a socket pair, each with a session file host: the
// sender walks a send list, the receiver decides, writes behind and lists.
// Files are compared byte for byte; a line cut in the middle of a file leaves
// a hidden partial that the next session resumes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "protocols/zmodem_engine.h"
#include "protocols/zmodem_frame.h"
#include "session/session_files.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"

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

// A file too long for ZModem's 32-bit positions is passed over with a log
// line and stays; the files behind it go out in the same batch.
TEST_F(SessionZModemTest, FileOver4GiBIsPassedOverAndTheRestIsSent) {
  std::string huge = out_ + "huge.iso";
  {
    File f;
    ASSERT_TRUE(f.open(huge, File::Mode::kCreate).ok());
    ASSERT_TRUE(f.truncate(5LL << 30).ok());  // sparse: takes no room
  }
  VectorSendList list;
  list.add({1, 0, 0, huge, "", 1});
  list.add({0, 0, 0, make("after.txt", 4000, 12), "", 2});
  Run run = session(list);
  EXPECT_EQ(run.sent, kBatchOk) << testing::LogCapture::joined();
  EXPECT_EQ(run.received, kBatchOk);
  ASSERT_EQ(list.reports.size(), 2u);
  EXPECT_EQ(list.reports[0].result, kSendItemRefused);
  EXPECT_EQ(list.reports[1].result, kSendItemSent);
  EXPECT_TRUE(testing::LogCapture::has({"huge.iso", "longer than 4 GiB, not sent"}));
  EXPECT_TRUE(testing::read_file_bytes(rx_settings_.files + "AFTER.TXT") ==
              testing::read_file_bytes(out_ + "after.txt"));
  EXPECT_EQ(file_size(huge), 5LL << 30);
}

// The sending side's real session host, with something appending to the
// file being sent once the first block went out (a tosser still writing a
// bundle, a flow-file entry still being copied).
class GrowingHost : public TransferHost {
 public:
  GrowingHost(SessionFiles& files, std::string path) : files_(files), path_(std::move(path)) {}
  bool next_file_to_send(OutgoingEntry* e) override { return files_.next_file_to_send(e); }
  bool stat_outgoing(const std::string& p, int64_t* size, int64_t* mtime) override {
    return files_.stat_outgoing(p, size, mtime);
  }
  std::unique_ptr<OutgoingFile> open_outgoing_file(const std::string& p,
                                                   const std::string& as) override {
    return files_.open_outgoing_file(p, as);
  }
  void file_sent(const OutgoingEntry& e, const SendReport& r) override { files_.file_sent(e, r); }
  IncomingDecision decide_incoming(std::string_view n, int64_t l, int64_t t) override {
    return files_.decide_incoming(n, l, t);
  }
  std::unique_ptr<IncomingFile> open_incoming_file(const IncomingDecision& d) override {
    return files_.open_incoming_file(d);
  }
  void file_received(const ReceiveReport& r) override { files_.file_received(r); }
  void progress(bool sending, int64_t position, int64_t length) override {
    if (grow_ && sending && position > 0) {
      grow_ = false;
      File f;
      EXPECT_TRUE(f.open(path_, File::Mode::kAppend).ok());
      EXPECT_TRUE(f.write("more lines\r\n", 12).ok());
    }
    files_.progress(sending, position, length);
  }
  bool grow_ = true;

 private:
  SessionFiles& files_;
  std::string path_;
};

// A file that grows while it is sent never reaches the receiver as a whole
// file and is not taken out of the outbound; the next session sends all of
// it.
TEST_F(SessionZModemTest, FileGrowingWhileSentIsNeverReportedWholeNorDeleted) {
  std::string path = make("grow.bin", 200000, 11);
  for (bool grows : {true, false}) {
    SCOPED_TRACE(grows ? "growing" : "next session");
    VectorSendList list;
    list.add({1, 0, 0, path, "", 1});
    testing::SocketPair pair = testing::make_socket_pair();
    testing::FdPort a(pair.fd[0]);
    testing::FdPort b(pair.fd[1]);
    ZModemOptions options;
    options.fixed_wait_percent = 25;
    options.timeout_seconds = 5;
    SessionFiles tx(tx_settings_, tx_facts_, tx_services_, system_clock());
    tx.prepare_transfer(&list);
    GrowingHost host(tx, path);
    host.grow_ = grows;
    SessionFiles rx(rx_settings_, rx_facts_, rx_services_, system_clock());
    rx.prepare_transfer(nullptr);
    BatchResult received = kBatchFailed;
    std::thread receiver([&] {
      ZModemOptions o = options;
      o.calling = false;
      ZModemEngine engine(b, system_clock(), rx, o);
      received = engine.receive_batch();
      b.hang_up();
    });
    ZModemEngine engine(a, system_clock(), host, options);
    BatchResult sent = engine.send_batch();
    if (sent != kBatchOk) a.hang_up();
    receiver.join();
    const std::string in = rx_settings_.files;
    ASSERT_EQ(list.reports.size(), 1u);
    if (grows) {
      EXPECT_NE(list.reports[0].result, kSendItemSent);
      EXPECT_EQ(file_size(path), 200012) << "the source stays";
      EXPECT_FALSE(file_exists(in + "GROW.BIN")) << "nothing shown as complete";
      EXPECT_TRUE(testing::LogCapture::has({"grow.bin", "changed while it was sent"}));
      EXPECT_FALSE(testing::LogCapture::has({"ZR-", "grow.bin", "OK"}));
    } else {
      EXPECT_EQ(sent, kBatchOk) << testing::LogCapture::joined();
      EXPECT_EQ(received, kBatchOk);
      EXPECT_EQ(list.reports[0].result, kSendItemSent);
      EXPECT_TRUE(testing::read_file_bytes(in + "GROW.BIN") == testing::read_file_bytes(path));
      EXPECT_EQ(file_size(in + "GROW.BIN"), 200012);
    }
  }
}

// A ZModem sender that offers whatever it is told to, built on the frame
// code: it can offer what no well-behaved sender does (no name, a name
// longer than a file name, a length past 32 bits).
class RawSender {
 public:
  explicit RawSender(testing::FdPort& port) : port_(port) {}

  // The receiver's answer to an offer (ZRPOS, ZSKIP, ZFERR); with ZRPOS the
  // data follows, then ZEOF, and the receiver's ZRINIT is awaited.
  int offer(const std::string& name, const std::string& fields, const std::string& data) {
    std::vector<uint8_t> info(name.begin(), name.end());
    info.push_back(0);
    info.insert(info.end(), fields.begin(), fields.end());
    info.push_back(0);
    send(zmodem::HeaderFormat::kBin16, zmodem::Header::at(zmodem::ZFILE, 0));
    std::vector<uint8_t> out;
    zmodem::encode_subpacket(info, zmodem::ZCRCW, false, escaper_, out);
    port_.put_block(out.data(), out.size());
    int answer = wait_for({zmodem::ZRPOS, zmodem::ZSKIP, zmodem::ZFERR});
    if (answer != zmodem::ZRPOS) return answer;
    send(zmodem::HeaderFormat::kBin16, zmodem::Header::at(zmodem::ZDATA, 0));
    out.clear();
    zmodem::encode_subpacket({reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                             zmodem::ZCRCE, false, escaper_, out);
    port_.put_block(out.data(), out.size());
    send(zmodem::HeaderFormat::kHex,
         zmodem::Header::at(zmodem::ZEOF, static_cast<uint32_t>(data.size())));
    return wait_for({zmodem::ZRINIT}) == zmodem::ZRINIT ? zmodem::ZRPOS : -1;
  }
  bool finish() {
    send(zmodem::HeaderFormat::kHex, zmodem::Header::at(zmodem::ZFIN, 0));
    bool ok = wait_for({zmodem::ZFIN}) == zmodem::ZFIN;
    port_.put_block(reinterpret_cast<const uint8_t*>("OO"), 2);
    return ok;
  }
  // The next header of one of the types, -1 after 10 seconds.
  int wait_for(std::initializer_list<int> types) {
    int64_t end = system_clock().now_hundredths() + 1000;
    while (system_clock().now_hundredths() < end) {
      if (!port_.ready()) {
        sleep_ms(2);
        continue;
      }
      if (decoder_.feed(static_cast<uint8_t>(port_.get())) != zmodem::DecodeStatus::kDone) {
        continue;
      }
      int type = decoder_.header().type;
      for (int t : types) {
        if (t == type) return type;
      }
    }
    return -1;
  }

 private:
  void send(zmodem::HeaderFormat format, const zmodem::Header& h) {
    std::vector<uint8_t> out;
    zmodem::encode_header(format, h, escaper_, out);
    port_.put_block(out.data(), out.size());
  }
  testing::FdPort& port_;
  zmodem::Escaper escaper_;
  zmodem::HeaderDecoder decoder_;
};

// Offers that cannot be taken (no name, a name over 255 bytes, a length of
// 5 GiB) are each passed over with a log line; the batch goes on and the
// files after them arrive whole. The nameless one is skipped; the others
// are refused, so that a mailer behind the sender keeps them.
TEST_F(SessionZModemTest, UnusableOffersArePassedOverAndTheBatchGoesOn) {
  testing::SocketPair pair = testing::make_socket_pair();
  testing::FdPort a(pair.fd[0]);
  testing::FdPort b(pair.fd[1]);
  SessionFiles rx(rx_settings_, rx_facts_, rx_services_, system_clock());
  rx.prepare_transfer(nullptr);
  BatchResult received = kBatchFailed;
  std::thread receiver([&] {
    ZModemOptions o;
    o.fixed_wait_percent = 25;
    o.timeout_seconds = 5;
    o.calling = false;
    ZModemEngine engine(b, system_clock(), rx, o);
    received = engine.receive_batch();
  });
  const std::string first = testing::random_bytes(3000, 31);
  const std::string second = testing::random_bytes(70, 32);
  RawSender sender(a);
  ASSERT_EQ(sender.wait_for({zmodem::ZRINIT}), zmodem::ZRINIT);
  struct Offer {
    std::string name, fields;
    int answer;
    const char* logged;
  };
  const Offer kOffers[] = {
      {"", "100 14762154613 0 1", zmodem::ZSKIP, "has no name"},
      {std::string(300, 'n') + ".ZIP", "100 14762154613 0 2", zmodem::ZFERR,
       "has a name longer than 255 bytes"},
      {"HUGE.BIN", "5368709120 14762154613 0 3", zmodem::ZFERR, "is longer than 4 GiB"},
  };
  for (const Offer& o : kOffers) {
    SCOPED_TRACE(o.logged);
    EXPECT_EQ(sender.offer(o.name, o.fields, ""), o.answer);
    EXPECT_TRUE(testing::LogCapture::has({"ZR-", o.logged}));
  }
  EXPECT_EQ(sender.offer("first.txt", "3000 14762154613 0 4", first), zmodem::ZRPOS);
  EXPECT_EQ(sender.offer("second.txt", "70 14762154613 0 5", second), zmodem::ZRPOS);
  EXPECT_TRUE(sender.finish());
  receiver.join();
  EXPECT_EQ(received, kBatchOk) << testing::LogCapture::joined();
  const std::string in = rx_settings_.files;
  EXPECT_TRUE(testing::read_file_bytes(in + "FIRST.TXT") == first);
  EXPECT_TRUE(testing::read_file_bytes(in + "SECOND.TXT") == second);
  std::vector<DirEntry> all;
  ASSERT_TRUE(list_dir(in, "*", &all, true).ok());
  EXPECT_EQ(all.size(), 2u) << "nothing of the passed-over offers";
}

}  // namespace
}  // namespace korvex
