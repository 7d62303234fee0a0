// Two Hydra engines joined by a socket pair, each on its own thread and
// each sending and receiving at once: clean lines in every packet format,
// noise, packets damaged on purpose, a hostile raw peer, and a line cut in
// the middle of a file then resumed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "protocols/hydra_engine.h"
#include "protocols/testing/dir_host.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::DirHost;
using testing::FdPort;
using testing::NoisyPort;

// Wraps one side's port and damages chosen Hydra packets on their way in: the
// frames are taken whole from the line, decoded, and a frame a rule picks
// gets one bit flipped before the engine sees it, so the same packet can be
// hit again when it is sent again. Bytes can also be held back for a while,
// a line with a long delay.
class PacketDamager : public testing::ForwardingPort {
 public:
  struct Rule {
    uint8_t type;
    int64_t offset;  // DATA: the first packet holding this file offset, then
                     // each packet sent again from where it began; -1: any
                     // packet of the type
    int times;       // how many of them are damaged
  };
  PacketDamager(PortVector& inner, std::vector<Rule> rules, int delay_ms = 0)
      : ForwardingPort(inner), rules_(std::move(rules)), delay_ms_(delay_ms) {
    latched_.assign(rules_.size(), -1);
  }
  int damaged() const { return damaged_; }

  int ready() override {
    pump();
    return !out_.empty() && out_.front().due <= clock_now() ? 1 : 0;
  }
  int get() override {
    if (!ready()) return 0;
    uint8_t b = out_.front().byte;
    out_.pop_front();
    return b;
  }
  int purge_in() override {
    out_.clear();
    frame_.clear();
    return inner_.purge_in();
  }
  // What is still on its way arrives before the line drops.
  int carrier() override {
    pump();
    return out_.empty() ? inner_.carrier() : kCarrierPresent;
  }
  int carrier_raw() override { return carrier(); }

 private:
  struct Held {
    uint8_t byte;
    int64_t due;
  };
  static int64_t clock_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Takes what the line has: bytes outside a frame pass at once, a frame
  // once it is complete.
  void pump() {
    while (inner_.ready()) {
      uint8_t c = static_cast<uint8_t>(inner_.get());
      bool after_dle = last_ == hydra::kDle;
      last_ = c == hydra::kDle && after_dle ? 0 : c;
      if (after_dle && (c == hydra::kBinary || c == hydra::kHex || c == hydra::kAscii ||
                        c == hydra::kUuencoded)) {
        // A frame starts: the DLE held last belongs to it; an unfinished
        // frame before it goes on as it is.
        std::vector<uint8_t>& held = frame_.empty() ? loose_ : frame_;
        held.pop_back();
        pass(held);
        frame_ = {hydra::kDle, c};
        continue;
      }
      if (frame_.empty()) {
        loose_.push_back(c);
        if (c != hydra::kDle) pass(loose_);
        continue;
      }
      frame_.push_back(c);
      if (after_dle && (c == hydra::kPacketEnd || c == hydra::kPacketEndEcho)) {
        judge();
        pass(frame_);
      }
    }
  }
  void pass(std::vector<uint8_t>& bytes) {
    int64_t due = clock_now() + delay_ms_;
    for (uint8_t b : bytes) out_.push_back({b, due});
    bytes.clear();
  }
  // Decodes the frame and damages it when a rule asks for it.
  void judge() {
    for (uint32_t options : {hydra::kC32, 0u}) {
      hydra::Decoder decoder;
      decoder.set_options(options);
      hydra::Status st = hydra::Status::kMore;
      for (uint8_t b : frame_) st = decoder.feed(b);
      if (st != hydra::Status::kPacket) continue;
      std::span<const uint8_t> data = decoder.payload();
      int32_t pos = -1;
      hydra::get_long(data, 0, &pos);
      for (size_t i = 0; i < rules_.size(); ++i) {
        Rule& r = rules_[i];
        if (r.type != decoder.type() || r.times <= 0) continue;
        if (r.offset >= 0) {
          int64_t end = pos + static_cast<int64_t>(std::max<size_t>(data.size(), 4) - 4);
          if (latched_[i] < 0 && end > r.offset) latched_[i] = pos;
          if (pos != latched_[i]) continue;
        }
        --r.times;
        flip();
        return;
      }
      return;
    }
  }
  void flip() {
    for (size_t i = frame_.size() / 2; i + 2 < frame_.size(); ++i) {
      uint8_t b = frame_[i], before = frame_[i - 1];
      if (b == hydra::kDle || before == hydra::kDle || (b ^ 0x01) == hydra::kDle) continue;
      frame_[i] = b ^ 0x01;
      ++damaged_;
      return;
    }
  }

  std::vector<Rule> rules_;
  std::vector<int64_t> latched_;
  int delay_ms_;
  std::deque<Held> out_;
  std::vector<uint8_t> loose_, frame_;
  uint8_t last_ = 0;
  int damaged_ = 0;
};

class HydraLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("hloop");
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"/a_out", "/a_in", "/b_out", "/b_in"}) {
      ASSERT_EQ(0, mkdir((dir_ + d).c_str(), 0755));
    }
  }
  void TearDown() override { testing::remove_tree(dir_); }

  // Both inbounds emptied for the next case of a table.
  bool empty_inbounds() {
    for (const char* d : {"/a_in", "/b_in"}) {
      testing::remove_tree(dir_ + d);
      if (mkdir((dir_ + d).c_str(), 0755) != 0) return false;
    }
    return true;
  }

  std::string make_file(const char* side, const std::string& name, size_t size, uint32_t seed) {
    std::string path = dir_ + "/" + side + "_out/" + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }
  bool same(const char* from, const char* to, const std::string& name) {
    std::string a = testing::read_file_bytes(dir_ + "/" + from + "_out/" + name);
    std::string b = testing::read_file_bytes(dir_ + "/" + to + "_in/" + name);
    return a != "<missing>" && a == b;
  }

  struct Line {
    int flips = 0;      // per million, both directions
    int drops = 0;
    int64_t cut_after = -1;  // caller's output bytes before the line drops
    std::vector<int64_t> flip_at_b;  // byte indices damaged on the way to b
    std::vector<PacketDamager::Rule> damage_to_a, damage_to_b;  // chosen packets
    int delay_ms = 0;                                           // each way
  };
  struct Run {
    int a = -2, b = -2;
    int damaged = 0;  // packets damaged by the rules
  };

  // Runs a session: a calls, b answers.
  Run session(DirHost& a_host, DirHost& b_host, HydraOptions options) {
    return session(a_host, b_host, options, Line());
  }
  Run session(DirHost& a_host, DirHost& b_host, HydraOptions options, const Line& line) {
    testing::SocketPair pair = testing::make_socket_pair();
    FdPort a(pair.fd[0]);
    FdPort b(pair.fd[1]);
    if (line.cut_after > 0) a.cut_after_output(line.cut_after);
    NoisyPort noisy_a(a, 11), noisy_b(b, 23);
    noisy_a.set_rates(line.flips, line.drops);
    noisy_b.set_rates(line.flips, line.drops);
    for (int64_t i : line.flip_at_b) noisy_b.flip_at(i);
    PacketDamager chosen_a(noisy_a, line.damage_to_a, line.delay_ms);
    PacketDamager chosen_b(noisy_b, line.damage_to_b, line.delay_ms);
    bool choose = line.delay_ms > 0 || !line.damage_to_a.empty() || !line.damage_to_b.empty();
    PortVector& port_a = choose ? static_cast<PortVector&>(chosen_a) : noisy_a;
    PortVector& port_b = choose ? static_cast<PortVector&>(chosen_b) : noisy_b;
    Run run;
    HydraOptions a_options = options;
    a_options.calling = true;
    HydraOptions b_options = options;
    b_options.calling = false;
    std::thread answering([&] {
      HydraEngine engine(port_b, system_clock(), b_host, b_options);
      run.b = engine.hydra_session();
      b.hang_up();
    });
    HydraEngine engine(port_a, system_clock(), a_host, a_options);
    run.a = engine.hydra_session();
    a.hang_up();
    answering.join();
    run.damaged = chosen_a.damaged() + chosen_b.damaged();
    return run;
  }

  std::string dir_;
  testing::LogCapture log_;
};

HydraOptions fast_options() {
  HydraOptions o;
  o.wait_percent = 10;  // T of 10 s becomes 1 s
  return o;
}

TEST_F(HydraLoopbackTest, BothWaysAtOnceInEveryFormat) {
  struct Case {
    const char* what;
    uint32_t want;
    Crc32Mode crc32;
    int64_t window;
    const char* options_logged;
  };
  const Case cases[] = {
      {"binary, CRC-32", 0, Crc32Mode::kAlways, 0, "XON,TLN,ASC,UUE,C32"},
      {"binary, CRC-16", 0, Crc32Mode::kNever, 0, "XON,TLN,ASC,UUE"},
      {"uuencoded on a 7-bit line", hydra::kHi8 | hydra::kCtl, Crc32Mode::kAlways, 0,
       "CTL,HI8,ASC,UUE,C32"},
      {"all escaped, windows", hydra::kXon | hydra::kTln | hydra::kCtl | hydra::kHic,
       Crc32Mode::kAlways, 8192, "XON,TLN,CTL,HIC,ASC,UUE,C32"},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
    every += "@\r@\x8d\x18\x18\x18\x18\x18\x18\\\\";
    ASSERT_TRUE(testing::write_file_bytes(dir_ + "/a_out/every.bin", every));
    a.add_outgoing(dir_ + "/a_out/every.bin");
    a.add_outgoing(make_file("a", "big.bin", 300000, seed++));
    a.add_outgoing(make_file("a", "empty.bin", 0, seed++));
    b.add_outgoing(make_file("b", "reply.bin", 250000, seed++));
    b.add_outgoing(make_file("b", "small.txt", 700, seed++), "Long Name Sent As.txt");
    HydraOptions options = fast_options();
    options.want = c.want;
    options.crc32 = c.crc32;
    options.tx_window = options.rx_window = c.window;
    Run run = session(a, b, options);
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b);
    for (const char* name : {"every.bin", "big.bin", "empty.bin"}) {
      EXPECT_TRUE(same("a", "b", name)) << name;
    }
    EXPECT_TRUE(same("b", "a", "reply.bin"));
    EXPECT_EQ(testing::read_file_bytes(dir_ + "/b_out/small.txt"),
              testing::read_file_bytes(dir_ + "/a_in/Long Name Sent As.txt"));
    ASSERT_EQ(3u, a.sent.size());
    for (const SendReport& r : a.sent) EXPECT_EQ(kSendDelivered, r.result);
    ASSERT_EQ(2u, b.sent.size());
    for (const SendReport& r : b.sent) EXPECT_EQ(kSendDelivered, r.result);
    EXPECT_TRUE(testing::LogCapture::has({"Hydra link options: ", c.options_logged}))
        << testing::LogCapture::joined();
    EXPECT_TRUE(testing::LogCapture::has({"HS-", "big.bin 300000 OK"}));
    EXPECT_TRUE(testing::LogCapture::has({"HR-", "reply.bin 250000 OK"}));
  }
}

TEST_F(HydraLoopbackTest, NoiseAndDamagedPacketsEndWithIdenticalFiles) {
  struct Case {
    const char* what;
    Line line;
  };
  const Case cases[] = {
      // About one damaged byte in 25000 each way, some dropped.
      {"random noise", {40, 10, -1, {}, {}, {}, 0}},
      // Bytes hit on purpose: inside the INIT, the file offers, early and
      // late DATA.
      {"chosen bytes", {0, 0, -1, {30, 120, 400, 2000, 20000, 150000, 150001, 150002}, {}, {}, 0}},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "noisy1.bin", 200000, seed++));
    b.add_outgoing(make_file("b", "noisy2.bin", 200000, seed++));
    Run run = session(a, b, fast_options(), c.line);
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b);
    EXPECT_TRUE(same("a", "b", "noisy1.bin"));
    EXPECT_TRUE(same("b", "a", "noisy2.bin"));
    // The damage was noticed and repaired by going back.
    EXPECT_TRUE(testing::LogCapture::has({"RPOS"})) << testing::LogCapture::joined();
  }
}

// A block lost again each time it is sent again, the end of the file hit,
// the caller's first INIT hit; on a quick line and on one whose delay each
// way is more than a quarter of the time-out. Both files arrive whole: the
// receiver asks again at once when the block it asked for is lost again, so
// a bad patch of line costs no retries however long it lasts.
TEST_F(HydraLoopbackTest, ChosenPacketsHitAgainAndAgainStillEndWithIdenticalFiles) {
  using hydra::kData;
  using hydra::kEof;
  using hydra::kInit;
  const int64_t kSize = 120000;
  struct Case {
    const char* what;
    std::vector<PacketDamager::Rule> to_b;
    int delay_ms;
  };
  const Case cases[] = {
      {"a block, twelve times", {{kData, 60000, 12}}, 0},
      {"a block, six times, slow line", {{kData, 60000, 6}}, 300},
      {"the last block twelve times, the end three", {{kData, kSize - 1, 12}, {kEof, -1, 3}}, 0},
      {"the last block and the end three times, slow line",
       {{kData, kSize - 1, 3}, {kEof, -1, 3}},
       300},
      {"the caller's first INIT", {{kInit, -1, 1}}, 0},
      {"the caller's first two INITs, slow line", {{kInit, -1, 2}}, 300},
  };
  uint32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "hit.bin", kSize, seed++));
    b.add_outgoing(make_file("b", "back.bin", 30000, seed++));
    Line line;
    line.damage_to_b = c.to_b;
    line.delay_ms = c.delay_ms;
    // On the slow line T stays well above the round trip on a loaded machine.
    HydraOptions options = fast_options();
    if (c.delay_ms > 0) options.wait_percent = 30;
    Run run = session(a, b, options, line);
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b) << testing::LogCapture::joined();
    int wanted = 0;
    for (const PacketDamager::Rule& r : c.to_b) wanted += r.times;
    EXPECT_EQ(wanted, run.damaged);
    EXPECT_TRUE(same("a", "b", "hit.bin"));
    EXPECT_TRUE(same("b", "a", "back.bin"));
    ASSERT_EQ(1u, a.sent.size());
    EXPECT_EQ(kSendDelivered, a.sent[0].result);
  }
}

TEST_F(HydraLoopbackTest, CutLineKeepsPartialFileAndNextSessionResumes) {
  std::string path = make_file("a", "resume.bin", 400000, 9);
  int64_t partial = 0;
  {
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(path);
    Line line;
    line.cut_after = 150000;
    Run run = session(a, b, fast_options(), line);
    EXPECT_EQ(1, run.a);
    EXPECT_EQ(1, run.b);
    // Nothing reported delivered that did not arrive.
    ASSERT_EQ(1u, a.sent.size());
    EXPECT_EQ(kSendFailed, a.sent[0].result);
    ASSERT_EQ(1u, b.received.size());
    EXPECT_EQ(IncomingEnd::kIncomplete, b.received[0].end);
    struct stat st;
    ASSERT_EQ(0, stat(DirHost::hidden(dir_ + "/b_in/resume.bin").c_str(), &st));
    partial = st.st_size;
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 150000);
    std::string want = testing::read_file_bytes(path).substr(0, static_cast<size_t>(partial));
    EXPECT_TRUE(want == testing::read_file_bytes(DirHost::hidden(dir_ + "/b_in/resume.bin")));
    EXPECT_FALSE(testing::LogCapture::has({"OK:"}));
  }
  {
    testing::LogCapture::clear();
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(path);
    Run run = session(a, b, fast_options());
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b);
    ASSERT_EQ(1u, b.received.size());
    EXPECT_EQ(partial, b.received[0].start);
    EXPECT_TRUE(same("a", "b", "resume.bin"));
    std::string from = "(from " + std::to_string(partial) + ") OK:";
    EXPECT_TRUE(testing::LogCapture::has({"HS-", "resume.bin", from}))
        << testing::LogCapture::joined();
  }
}

TEST_F(HydraLoopbackTest, HaveSkipAndRefuseKeepTheSendersFiles) {
  DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
  std::string have = make_file("a", "have.bin", 5000, 3);
  ASSERT_TRUE(testing::write_file_bytes(dir_ + "/b_in/have.bin", testing::read_file_bytes(have)));
  a.add_outgoing(have);
  a.add_outgoing(make_file("a", "later.bin", 4000, 4));
  a.add_outgoing(make_file("a", "nope.bin", 4000, 5));
  a.add_outgoing(make_file("a", "new.bin", 3000, 6));
  a.add_outgoing(dir_ + "/a_out/missing.bin");
  b.skip_names.insert("later.bin");
  b.refuse_names.insert("nope.bin");
  Run run = session(a, b, fast_options());
  EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
  EXPECT_EQ(0, run.b);
  ASSERT_EQ(5u, a.sent.size());
  EXPECT_EQ(kSendDelivered, a.sent[0].result);  // the remote has it
  EXPECT_TRUE(a.sent[0].skipped);
  EXPECT_EQ(kSendRefused, a.sent[1].result);   // kept for another session
  EXPECT_EQ(kSendRefused, a.sent[2].result);
  EXPECT_EQ(kSendDelivered, a.sent[3].result);
  EXPECT_TRUE(a.sent[4].missing);
  EXPECT_EQ("<missing>", testing::read_file_bytes(dir_ + "/b_in/later.bin"));
  EXPECT_EQ("<missing>", testing::read_file_bytes(dir_ + "/b_in/nope.bin"));
  EXPECT_TRUE(same("a", "b", "new.bin"));
}

TEST_F(HydraLoopbackTest, OperatorSkipKeepsTheFileAtTheSender) {
  DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
  a.add_outgoing(make_file("a", "skipme.bin", 300000, 12));
  a.add_outgoing(make_file("a", "after.bin", 1000, 13));
  b.skip_at = 20000;
  Run run = session(a, b, fast_options());
  EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
  EXPECT_EQ(0, run.b);
  ASSERT_EQ(2u, a.sent.size());
  EXPECT_EQ(kSendRefused, a.sent[0].result);
  EXPECT_EQ("<missing>", testing::read_file_bytes(dir_ + "/b_in/skipme.bin"));
  EXPECT_TRUE(same("a", "b", "after.bin"));
}

TEST(HydraParametersTest, FollowSpeedAndSettings) {
  struct Case {
    int64_t speed;
    Crc32Mode crc32;
    LinkClass link;
    bool direct_xon, direct_tln;
    int start_block, max_block;
    int64_t timeout;
    uint32_t can_without, want;
  };
  using namespace hydra;
  const Case cases[] = {
      {1200, Crc32Mode::kSmart, LinkClass::kPlain, false, false, 256, 512, 34, kDev,
       kXon | kTln},
      {2400, Crc32Mode::kSmart, LinkClass::kErrorCorrected, true, false, 512, 2048, 17,
       kC32 | kDev, kTln},
      {33600, Crc32Mode::kNever, LinkClass::kPlain, true, true, 512, 2048, 10, kC32 | kDev, 0},
      {300, Crc32Mode::kAlways, LinkClass::kErrorCorrected, false, true, 256, 256, 60, kDev,
       kXon},
  };
  testing::SocketPair pair = testing::make_socket_pair();
  FdPort port(pair.fd[0]);
  DirHost host("/nonexistent");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    HydraOptions o;
    o.connect_speed = c.speed;
    o.crc32 = c.crc32;
    o.link = c.link;
    o.direct_xon = c.direct_xon;
    o.direct_tln = c.direct_tln;
    HydraEngine engine(port, system_clock(), host, o);
    EXPECT_EQ(c.start_block, engine.block_size());
    EXPECT_EQ(c.max_block, engine.max_block());
    EXPECT_EQ(c.timeout, engine.timeout_seconds());
    const uint32_t all = kXon | kTln | kCtl | kHic | kHi8 | kBrk | kAsc | kUue | kC32 | kDev;
    EXPECT_EQ(all & ~c.can_without, engine.can_options());
    EXPECT_EQ(c.want, engine.want_options());
  }
}

}  // namespace
}  // namespace korvex
