// The ZModem engine against scripted peers on a settable clock: the edge
// cases of sending and receiving, and bad input that must end in a ZRPOS, a
// time-out or a cancelled batch, never a hang or a file reported complete.
#include "protocols/zmodem_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string_view>

#include "protocols/testing/dir_host.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"

namespace korvex {
namespace {

using namespace zmodem;
using testing::DirHost;

// The shared scripted port with the peer's side of a ZModem exchange:
// reactions released when the engine has sent the n-th header of a type, and
// the headers it sent. Purges keep what the script fed.
class ZModemPort : public testing::ScriptedPort {
 public:
  ZModemPort() {
    purge_keeps_script = true;
    on_send = [this](uint8_t b) { saw(b); };
  }
  using ScriptedPort::feed;
  void feed(const std::vector<uint8_t>& bytes) {
    feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Bytes released when the engine sends its nth (1-based) header of type.
  void on(uint8_t type, int nth, std::vector<uint8_t> bytes) {
    reactions_[{type, nth}] = std::move(bytes);
  }
  // Headers the engine sent, in order.
  const std::vector<Header>& sent() const { return sent_; }
  int count_sent(uint8_t type) const {
    int n = 0;
    for (const auto& h : sent_) n += h.type == type;
    return n;
  }
  int64_t bytes_out() const { return static_cast<int64_t>(out.size()); }

 private:
  void saw(uint8_t b) {
    if (decoder_.feed(b) != DecodeStatus::kDone) return;
    const Header& h = decoder_.header();
    sent_.push_back(h);
    int nth = ++counts_[h.type];
    auto it = reactions_.find({h.type, nth});
    if (it != reactions_.end()) feed(it->second);
  }
  std::map<std::pair<uint8_t, int>, std::vector<uint8_t>> reactions_;
  std::map<uint8_t, int> counts_;
  HeaderDecoder decoder_;
  std::vector<Header> sent_;
};

std::vector<uint8_t> hex(uint8_t type, uint32_t pos = 0) {
  Escaper e;
  std::vector<uint8_t> out;
  encode_header(HeaderFormat::kHex, Header::at(type, pos), e, out);
  return out;
}

std::vector<uint8_t> zrinit() {
  Escaper e;
  std::vector<uint8_t> out;
  encode_header(HeaderFormat::kHex, Header::flags(ZRINIT, CANFDX | CANOVIO | CANFC32), e, out);
  return out;
}

// A binary header followed by one subpacket.
std::vector<uint8_t> frame(uint8_t type, uint32_t pos, std::string_view data, uint8_t end,
                           bool crc32 = true) {
  Escaper e;
  std::vector<uint8_t> out;
  encode_header(crc32 ? HeaderFormat::kBin32 : HeaderFormat::kBin16, Header::at(type, pos), e,
                out);
  encode_subpacket({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, end, crc32, e,
                   out);
  return out;
}

std::vector<uint8_t> zfile(std::string_view info) {
  return frame(ZFILE, 0, info, ZCRCW);
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("zengine");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing::remove_tree(dir_); }
  std::string file(const std::string& name, size_t size) {
    std::string path = dir_ + "/" + name;
    testing::write_file_bytes(path, testing::random_bytes(size, 5));
    return path;
  }
  int64_t elapsed_seconds() { return clock_.now_hundredths() / 100; }

  std::string dir_;
  FakeClock clock_;
  ZModemPort port_;
  testing::LogCapture log_;
};

TEST_F(EngineTest, LateZskipForPreviousFileDoesNotSkipCurrentOne) {
  DirHost host(dir_);
  std::string a = file("a.bin", 100), b = file("b.bin", 200);
  port_.feed(zrinit());
  port_.on(ZFILE, 1, hex(ZSKIP, 0));  // position 0: skip the current file
  port_.on(ZFILE, 2, hex(ZSKIP, 1));  // number 1 = the previous file: late
  port_.on(ZFILE, 3, hex(ZRPOS, 0));
  port_.on(ZEOF, 1, zrinit());
  ZModemEngine engine(port_, clock_, host, ZModemOptions{});
  SendReport ra, rb;
  EXPECT_EQ(kSendDelivered, engine.send_file(a, "", &ra));
  EXPECT_TRUE(ra.skipped);
  EXPECT_EQ(kSendDelivered, engine.send_file(b, "", &rb));
  EXPECT_FALSE(rb.skipped);
  EXPECT_EQ(200, rb.bytes);
  EXPECT_TRUE(testing::LogCapture::has({"ZS-", "b.bin 200 OK:"})) << testing::LogCapture::joined();
}

TEST_F(EngineTest, ZferrRefusesFileAndZrposAtLengthFinishesEarly) {
  DirHost host(dir_);
  std::string big = file("big.bin", 100000);
  port_.feed(zrinit());
  port_.on(ZFILE, 1, hex(ZFERR, 0));
  port_.on(ZFILE, 2, hex(ZRPOS, 0));
  port_.on(ZDATA, 1, hex(ZRPOS, 100000));  // "I have it all" right after the start
  port_.on(ZEOF, 1, zrinit());
  ZModemEngine engine(port_, clock_, host, ZModemOptions{});
  EXPECT_EQ(kSendRefused, engine.send_file(big, ""));
  SendReport r;
  EXPECT_EQ(kSendDelivered, engine.send_file(big, "", &r));
  EXPECT_LT(port_.bytes_out(), 30000);  // the rest of the file was not sent
}

TEST_F(EngineTest, SilentReceiverEndsInCancelWithinTheTimeouts) {
  DirHost host(dir_);
  std::string a = file("a.bin", 1000);
  ZModemEngine engine(port_, clock_, host, ZModemOptions{});
  EXPECT_EQ(kSendFailed, engine.send_file(a, ""));
  EXPECT_EQ(10, port_.count_sent(ZRQINIT));
  EXPECT_EQ(1, port_.count_sent(ZABORT));
  EXPECT_LE(elapsed_seconds(), 10 * 10 + 5);
}

TEST_F(EngineTest, ReceiverThatStopsAnsweringAfterDataFailsTheFileNotReportsIt) {
  DirHost host(dir_);
  std::string a = file("a.bin", 5000);
  port_.feed(zrinit());
  port_.on(ZFILE, 1, hex(ZRPOS, 0));  // then never a word about ZEOF
  ZModemEngine engine(port_, clock_, host, ZModemOptions{});
  SendReport r;
  EXPECT_EQ(kSendFailed, engine.send_file(a, "", &r));
  EXPECT_EQ(8, port_.count_sent(ZEOF));
  EXPECT_FALSE(testing::LogCapture::has({"OK:"}));
  EXPECT_LE(elapsed_seconds(), 8 * 8 + 5);
}

// ---------------------------------------------------------------- receiving

class ReceiveTest : public EngineTest {
 protected:
  BatchResult receive(ZModemOptions options = {}) {
    options.calling = false;
    ZModemEngine engine(port_, clock_, *host_, options);
    return engine.receive_batch();
  }
  std::string partial(const std::string& name) {
    return testing::read_file_bytes(DirHost::hidden(dir_ + "/" + name));
  }
  std::unique_ptr<DirHost> host_;
  void SetUp() override {
    EngineTest::SetUp();
    host_ = std::make_unique<DirHost>(dir_);
  }
};

TEST_F(ReceiveTest, WholeBatchFromScriptedSender) {
  port_.feed(hex(ZRQINIT));
  port_.on(ZRINIT, 1, zfile(std::string("x.txt\0" "11 0 0 1", 14)));
  port_.on(ZRPOS, 1, frame(ZDATA, 0, "hello world", ZCRCE) + hex(ZEOF, 11));
  port_.on(ZRINIT, 3, hex(ZFIN));
  EXPECT_EQ(kBatchOk, receive());
  EXPECT_EQ("hello world", testing::read_file_bytes(dir_ + "/x.txt"));
  EXPECT_TRUE(testing::LogCapture::has({"ZR-", "x.txt 11 OK:", "%."}));
  EXPECT_EQ(ZFIN, port_.sent().back().type);
}

TEST_F(ReceiveTest, CompleteFileIsAnsweredWithZskipCarryingSenderNumber) {
  testing::write_file_bytes(dir_ + "/have.txt", "12345");
  port_.feed(zfile(std::string("have.txt\0" "5 0 0 17", 17)));  // number 017 octal = 15
  port_.on(ZSKIP, 1, hex(ZFIN));
  EXPECT_EQ(kBatchOk, receive());
  ASSERT_EQ(1, port_.count_sent(ZSKIP));
  for (const auto& h : port_.sent()) {
    if (h.type == ZSKIP) {
      EXPECT_EQ(15u, h.position());
    }
  }
}

TEST_F(ReceiveTest, ShortCrc16StreamingBlockIsDamagedButCrc32IsNot) {
  struct Case {
    bool crc32;
    bool damaged;
  };
  const Case kCases[] = {{false, true}, {true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.crc32);
    ZModemPort port;
    DirHost host(dir_);
    std::string data(100, 'q');
    port.feed(zfile("b" + std::to_string(c.crc32) + std::string("\0" "100 0 0 1", 10)));
    Escaper e;
    std::vector<uint8_t> end_of_frame;
    encode_subpacket({}, ZCRCE, c.crc32, e, end_of_frame);
    port.on(ZRPOS, 1, frame(ZDATA, 0, data, ZCRCG, c.crc32) + end_of_frame + hex(ZABORT));
    ZModemOptions options;
    options.calling = false;
    ZModemEngine engine(port, clock_, host, options);
    EXPECT_EQ(kBatchFailed, engine.receive_batch());
    // A damaged block brings a second ZRPOS at 0; a good one none.
    EXPECT_EQ(c.damaged ? 2 : 1, port.count_sent(ZRPOS));
    ASSERT_EQ(1u, host.received.size());
    EXPECT_EQ(c.damaged ? 0 : 100, host.received[0].position);
  }
}

TEST_F(ReceiveTest, EarlyZeofIsIgnoredThenRepositions) {
  port_.feed(zfile(std::string("e.bin\0" "64 0 0 1", 14)));
  port_.on(ZRPOS, 1,
           frame(ZDATA, 0, std::string(32, 'a'), ZCRCE) + hex(ZEOF, 64) + hex(ZEOF, 64));
  // After the second early ZEOF the receiver waits 3 s and asks again from 32.
  port_.on(ZRPOS, 2, frame(ZDATA, 32, std::string(32, 'b'), ZCRCE) + hex(ZEOF, 64));
  port_.on(ZRINIT, 2, hex(ZFIN));
  int64_t start = clock_.now_hundredths();
  EXPECT_EQ(kBatchOk, receive());
  std::vector<uint32_t> rpos;
  for (const auto& h : port_.sent()) {
    if (h.type == ZRPOS) rpos.push_back(h.position());
  }
  EXPECT_EQ((std::vector<uint32_t>{0, 32}), rpos);
  EXPECT_EQ(std::string(32, 'a') + std::string(32, 'b'), testing::read_file_bytes(dir_ + "/e.bin"));
  EXPECT_LT(clock_.now_hundredths() - start, 1000);  // the 3 s wait, not T
}

TEST_F(ReceiveTest, BadInputEndsInRepositionOrCancelNeverCompletion) {
  struct Case {
    const char* what;
    std::vector<uint8_t> script;  // after the file is open (ZRPOS 0)
    BatchResult want;
    int64_t want_partial;  // bytes kept for resume, -1: no file
  };
  std::vector<uint8_t> bad_crc = frame(ZDATA, 0, "0123456789abcdef", ZCRCG);
  bad_crc[bad_crc.size() - 3] ^= 0x20;
  std::vector<uint8_t> truncated = hex(ZDATA, 0);
  truncated.resize(9);
  const Case kCases[] = {
      {"data beyond the announced length",
       frame(ZDATA, 0, std::string(40, 'x'), ZCRCE), kBatchFailed, 0},
      {"ZDATA position beyond our position",
       frame(ZDATA, 5000, "abcd", ZCRCE) + hex(ZABORT), kBatchFailed, 0},
      {"bad CRC then abort", bad_crc + hex(ZABORT), kBatchFailed, 0},
      {"sender stops mid-file",
       frame(ZDATA, 0, "0123456789abcdef", ZCRCG), kBatchFailed, 16},
      {"truncated headers only", truncated + truncated, kBatchFailed, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ZModemPort port;
    DirHost host(dir_);
    std::string name = "bad" + std::to_string(&c - kCases) + ".bin";
    port.feed(zfile(name + std::string("\0" "32 0 0 1", 9)));
    port.on(ZRPOS, 1, c.script);
    ZModemOptions options;
    options.calling = false;
    ZModemEngine engine(port, clock_, host, options);
    int64_t start = clock_.now_hundredths();
    EXPECT_EQ(c.want, engine.receive_batch());
    EXPECT_LE(clock_.now_hundredths() - start, 130 * 100);  // the 120 s batch limit
    EXPECT_EQ("<missing>", testing::read_file_bytes(dir_ + "/" + name));
    EXPECT_EQ(static_cast<size_t>(c.want_partial), partial(name).size());
    EXPECT_FALSE(testing::LogCapture::has({name, "OK:"}));
  }
}

// An offer that cannot be taken is answered (ZSKIP for no name, ZFERR so
// that the sender keeps the file otherwise) and the batch goes on: nothing
// is opened, nothing cancelled.
TEST_F(ReceiveTest, MalformedOffersArePassedOverAndTheBatchGoesOn) {
  struct Case {
    std::string offer;
    uint8_t answer;
  };
  const Case kCases[] = {
      {std::string("nolength\0", 9), ZFERR},
      {std::string("huge\0" "99999999999 0 0 1", 22), ZFERR},
      {std::string("neg\0" "-5 0 0 1", 12), ZFERR},
      {std::string("\0" "10 0 0 1", 9), ZSKIP},
      {std::string(256, 'n') + std::string("\0" "10 0 0 1", 9), ZFERR},
      {std::string("../../etc/passwd\0" "10 0 0 1", 25), ZRPOS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offer.substr(0, 20));
    ZModemPort port;
    DirHost host(dir_);
    ZModemOptions options;
    options.calling = false;
    ZModemEngine engine(port, clock_, host, options);
    if (c.answer == ZRPOS) {
      // A directory in the name is dropped by the host: the file lands in the inbound.
      port.feed(zfile(c.offer));
      port.on(ZRPOS, 1, frame(ZDATA, 0, "0123456789", ZCRCE) + hex(ZEOF, 10) + hex(ZFIN));
      EXPECT_EQ(kBatchOk, engine.receive_batch());
      EXPECT_EQ("0123456789", testing::read_file_bytes(dir_ + "/passwd"));
      continue;
    }
    port.feed(zfile(c.offer) + hex(ZFIN));
    EXPECT_EQ(kBatchOk, engine.receive_batch());
    EXPECT_EQ(1, port.count_sent(c.answer));
    EXPECT_EQ(0, port.count_sent(ZABORT));
    EXPECT_EQ(0, port.count_sent(ZRPOS));
  }
}

// A line that takes 10 ms for every byte the engine reads.
class SlowLinePort : public ZModemPort {
 public:
  explicit SlowLinePort(FakeClock& clock) : clock_(clock) {}
  int get() override {
    clock_.advance_ms(10);
    return ZModemPort::get();
  }

 private:
  FakeClock& clock_;
};

TEST_F(ReceiveTest, StreamingFrameLongerThanTheBatchLimitCompletes) {
  // One ZDATA frame streaming for about 150 s without a header in between, as
  // a large file does on a slow line: data is progress, not silence.
  SlowLinePort port(clock_);
  const size_t kBlocks = 15, kBlock = 1024;
  std::string data = testing::random_bytes(kBlocks * kBlock, 77);
  std::string info = "long.bin" + std::string(1, '\0') + std::to_string(data.size()) + " 0 0 1";
  port.feed(zfile(info));
  Escaper e;
  std::vector<uint8_t> stream;
  encode_header(HeaderFormat::kBin32, Header::at(ZDATA, 0), e, stream);
  for (size_t i = 0; i < kBlocks; ++i) {
    encode_subpacket({reinterpret_cast<const uint8_t*>(data.data()) + i * kBlock, kBlock},
                     i + 1 == kBlocks ? ZCRCE : ZCRCG, true, e, stream);
  }
  port.on(ZRPOS, 1, stream + hex(ZEOF, static_cast<uint32_t>(data.size())));
  port.on(ZRINIT, 2, hex(ZFIN));
  ZModemOptions options;
  options.calling = false;
  ZModemEngine engine(port, clock_, *host_, options);
  int64_t start = clock_.now_hundredths();
  EXPECT_EQ(kBatchOk, engine.receive_batch()) << testing::LogCapture::joined();
  EXPECT_GT(clock_.now_hundredths() - start, 130 * 100);
  EXPECT_TRUE(data == testing::read_file_bytes(dir_ + "/long.bin"));
}

TEST_F(ReceiveTest, PauseAnswerIsTheSmallerValue) {
  port_.feed(hex(ZFIN_PAUSE, 3600));
  ZModemOptions options;
  options.pause = 60;
  options.calling = true;  // a calling receiver answers three times
  ZModemEngine engine(port_, clock_, *host_, options);
  EXPECT_EQ(kBatchOk, engine.receive_batch());
  EXPECT_EQ(3600, engine.remote_pause());
  EXPECT_EQ(3, port_.count_sent(ZFIN_PAUSE));
  EXPECT_EQ(60u, port_.sent().back().position());
}

TEST_F(EngineTest, EndBatchReturnsPauseAndSaysOverAndOut) {
  DirHost host(dir_);
  port_.on(ZFIN_PAUSE, 1, hex(ZFIN_PAUSE, 90));
  ZModemEngine engine(port_, clock_, host, ZModemOptions{});
  EXPECT_EQ(90, engine.end_batch(true, true));
  EXPECT_EQ(3600u, port_.sent().front().position());
}

}  // namespace
}  // namespace korvex
