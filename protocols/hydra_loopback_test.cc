// Two Hydra engines joined by a socket pair, each on its own thread and
// each sending and receiving at once: clean lines in every packet format,
// noise, packets damaged on purpose, a hostile raw peer, and a line cut in
// the middle of a file then resumed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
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
  // Changes a packet's data on its way (true: changed); it goes on with a
  // good CRC.
  using Rewrite = std::function<bool(uint8_t type, std::vector<uint8_t>& data)>;
  // A packet of our own making, put on the line before the first FINFO.
  struct Packet {
    uint8_t type;
    std::vector<uint8_t> data;
  };
  PacketDamager(PortVector& inner, std::vector<Rule> rules, int delay_ms = 0,
                Rewrite rewrite = nullptr, std::vector<Packet> inject = {})
      : ForwardingPort(inner),
        rules_(std::move(rules)),
        delay_ms_(delay_ms),
        rewrite_(std::move(rewrite)),
        inject_(std::move(inject)) {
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
      // The escapes of the default link options, so that the receiver
      // takes a packet made here as it takes one of the engine's.
      const uint32_t encode = options | hydra::kXon | hydra::kTln | hydra::kCtl;
      if (!inject_.empty() && decoder.type() == hydra::kFinfo) {
        std::vector<uint8_t> made;
        for (const Packet& p : inject_) {
          hydra::encode_packet(p.type, p.data, encode, made, frame_.back());
        }
        inject_.clear();
        pass(made);
      }
      if (rewrite_) {
        std::vector<uint8_t> changed(decoder.payload().begin(), decoder.payload().end());
        if (rewrite_(decoder.type(), changed)) {
          uint8_t end = frame_.back();
          frame_.clear();
          hydra::encode_packet(decoder.type(), changed, encode, frame_, end);
          return;
        }
      }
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
  Rewrite rewrite_;
  std::vector<Packet> inject_;
  std::deque<Held> out_;
  std::vector<uint8_t> loose_, frame_;
  uint8_t last_ = 0;
  int damaged_ = 0;
};

// A line that sends every byte back to where it came from (after the first
// `after` bytes), beside what the remote sends: what comes back is given
// whole, between the remote's bytes.
class EchoingPort : public testing::ForwardingPort {
 public:
  EchoingPort(PortVector& inner, int64_t after) : ForwardingPort(inner), after_(after) {}
  int put_block(const uint8_t* data, size_t n) override {
    for (size_t i = 0; i < n; ++i) {
      if (sent_++ >= after_) echo_.push_back(data[i]);
    }
    return inner_.put_block(data, n);
  }
  int ready() override { return !echo_.empty() || inner_.ready(); }
  int get() override {
    if (!echo_.empty() && (echoing_ || !inner_.ready())) {
      uint8_t b = echo_.front();
      echo_.pop_front();
      echoing_ = !echo_.empty();
      return b;
    }
    return inner_.get();
  }

 private:
  int64_t after_;
  int64_t sent_ = 0;
  std::deque<uint8_t> echo_;
  bool echoing_ = false;
};

// A line that carries one direction at a time, at about 100000 bytes a
// second: it turns round when the side that has it stops sending for 20 ms,
// or after a tenth of a second when the other side has bytes waiting. A side
// that does not have the line keeps its bytes (and its output queue is
// full). Each side's bytes are written by its own thread.
struct HalfDuplexLine {
  std::mutex mutex;
  int dir = -1;       // the side that has the line
  int64_t since = 0;  // ms, when it got it
  int64_t sent = 0;   // bytes sent since
  int64_t last[2] = {0, 0};
  bool waiting[2] = {false, false};
  int turns = 0;
};

class HalfDuplexPort : public testing::ForwardingPort {
 public:
  HalfDuplexPort(PortVector& inner, HalfDuplexLine& line, int side)
      : ForwardingPort(inner), line_(line), side_(side) {}
  int put_block(const uint8_t* data, size_t n) override {
    pending_.insert(pending_.end(), data, data + n);
    pump();
    return kPortOk;
  }
  int out_queue() override {
    pump();
    return static_cast<int>(pending_.size()) + inner_.out_queue();
  }
  int ready() override {
    pump();
    return inner_.ready();
  }
  // Waits (up to 5 s) until everything this side sent is on the line.
  void flush() {
    for (int i = 0; i < 5000 && !pending_.empty(); ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void pump() {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(line_.mutex);
      const int64_t now = now_ms();
      const int other = 1 - side_;
      line_.waiting[side_] = !pending_.empty();
      if (!pending_.empty()) {
        bool free =
            line_.dir < 0 ||
            (line_.dir == other && !line_.waiting[other] && now - line_.last[other] >= 20) ||
            (line_.dir == other && now - line_.since >= 100);
        if (free) {
          if (line_.dir == other) ++line_.turns;
          line_.dir = side_;
          line_.since = now;
          line_.sent = 0;
        }
      }
      if (line_.dir == side_ && !pending_.empty()) {
        int64_t allowed = (now - line_.since + 1) * 100 - line_.sent;
        n = static_cast<size_t>(
            std::clamp<int64_t>(allowed, 0, static_cast<int64_t>(pending_.size())));
        line_.sent += static_cast<int64_t>(n);
        if (n > 0) line_.last[side_] = now;
      }
    }
    if (n == 0) return;
    inner_.put_block(pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  }

  HalfDuplexLine& line_;
  int side_;
  std::vector<uint8_t> pending_;
};

// A host with a chat window and a request server: what the operator types
// goes out one text at a time, what is shown is kept, and the request
// server can add files to send.
class ExtrasHost : public DirHost {
 public:
  using DirHost::DirHost;
  std::deque<std::string> typed;
  std::string shown;
  int served = 0;
  size_t received_when_served = 0;
  std::function<void()> serve;

  std::string take_chat_output() override {
    if (typed.empty()) return {};
    std::string t = typed.front();
    typed.pop_front();
    return t;
  }
  void chat_input(std::span<const uint8_t> bytes) override {
    shown.append(bytes.begin(), bytes.end());
  }
  void serve_received_requests() override {
    ++served;
    received_when_served = received.size();
    if (serve) serve();
  }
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
    PacketDamager::Rewrite rewrite_to_a, rewrite_to_b;
    std::vector<PacketDamager::Packet> inject_to_b;
    char echo_to = 0;                       // 'a' or 'b': that side hears its own bytes
    int64_t echo_after = 0;                 // bytes before the echo starts
    HalfDuplexLine* half_duplex = nullptr;  // one direction at a time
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
    PacketDamager chosen_a(noisy_a, line.damage_to_a, line.delay_ms, line.rewrite_to_a);
    PacketDamager chosen_b(noisy_b, line.damage_to_b, line.delay_ms, line.rewrite_to_b,
                           line.inject_to_b);
    bool choose = line.delay_ms > 0 || !line.damage_to_a.empty() || !line.damage_to_b.empty() ||
                  line.rewrite_to_a || line.rewrite_to_b || !line.inject_to_b.empty();
    PortVector& chosen_or_noisy_a = choose ? static_cast<PortVector&>(chosen_a) : noisy_a;
    PortVector& chosen_or_noisy_b = choose ? static_cast<PortVector&>(chosen_b) : noisy_b;
    EchoingPort echo_a(chosen_or_noisy_a, line.echo_after);
    EchoingPort echo_b(chosen_or_noisy_b, line.echo_after);
    PortVector& echo_or_not_a = line.echo_to == 'a' ? echo_a : chosen_or_noisy_a;
    PortVector& echo_or_not_b = line.echo_to == 'b' ? echo_b : chosen_or_noisy_b;
    HalfDuplexLine unused;
    HalfDuplexPort half_a(echo_or_not_a, line.half_duplex ? *line.half_duplex : unused, 0);
    HalfDuplexPort half_b(echo_or_not_b, line.half_duplex ? *line.half_duplex : unused, 1);
    PortVector& port_a = line.half_duplex ? half_a : echo_or_not_a;
    PortVector& port_b = line.half_duplex ? half_b : echo_or_not_b;
    Run run;
    HydraOptions a_options = options;
    a_options.calling = true;
    HydraOptions b_options = options;
    b_options.calling = false;
    std::thread answering([&] {
      HydraEngine engine(port_b, system_clock(), b_host, b_options);
      run.b = engine.hydra_session();
      half_b.flush();
      b.hang_up();
    });
    HydraEngine engine(port_a, system_clock(), a_host, a_options);
    run.a = engine.hydra_session();
    half_a.flush();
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
  Case cases[2];
  // About one damaged byte in 25000 each way, some dropped.
  cases[0].what = "random noise";
  cases[0].line.flips = 40;
  cases[0].line.drops = 10;
  // Bytes hit on purpose: inside the INIT, the file offers, early and late
  // DATA.
  cases[1].what = "chosen bytes";
  cases[1].line.flip_at_b = {30, 120, 400, 2000, 20000, 150000, 150001, 150002};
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

HydraOptions debug_options() {
  HydraOptions o = fast_options();
  o.debug = true;
  return o;
}

// The number a packet carries after `offset` bytes, changed by `by` in the
// first packet of `type` only.
PacketDamager::Rewrite change_number(uint8_t type, size_t offset, int32_t by) {
  auto done = std::make_shared<bool>(false);
  return [=](uint8_t t, std::vector<uint8_t>& data) {
    int32_t n = 0;
    if (*done || t != type || !hydra::get_long(data, offset, &n)) return false;
    *done = true;
    std::vector<uint8_t> changed;
    hydra::put_long(changed, n + by);
    std::copy(changed.begin(), changed.end(), data.begin() + static_cast<long>(offset));
    return true;
  };
}

// The first FINFO of a file given a number of the answerer's sign.
PacketDamager::Rewrite finfo_number_positive() {
  auto done = std::make_shared<bool>(false);
  return [=](uint8_t t, std::vector<uint8_t>& data) {
    if (*done || t != hydra::kFinfo || data.size() < 44) return false;
    *done = true;
    std::vector<uint8_t> changed;
    hydra::put_long(changed, 7);
    std::copy(changed.begin(), changed.end(), data.end() - 4);
    return true;
  };
}

// Both sides number their files, the caller down from -1, the answerer up
// from 1; an answer or a resend request for another file is ignored and the
// offer repeated, and an offer of the wrong sign is our own come back.
TEST_F(HydraLoopbackTest, FileNumbersTieAnswersToTheirFiles) {
  struct Case {
    const char* what;
    Line line;
    bool completes;
    std::vector<const char*> logged;
  };
  std::vector<Case> cases(4);
  cases[0] = {"numbers on a clean line",
              {},
              true,
              {"NFI: FINFO for -1", "NFI: FINFO for -2", "NFI: FINFO for 1"}};
  cases[1].what = "FINFOACK for another file";
  cases[1].line.rewrite_to_a = change_number(hydra::kFinfoAck, 4, 100);
  cases[1].completes = true;
  cases[1].logged = {"NFI: Received addon in FINFOACK: ", "NFI: FINFO ignored",
                     "_RS: Ignored duplicate FINFO"};
  cases[2].what = "RPOS for another file";
  cases[2].line.damage_to_b = {{hydra::kData, 30000, 1}};
  cases[2].line.rewrite_to_a = change_number(hydra::kRpos, 12, 5);
  cases[2].completes = true;
  cases[2].logged = {"NFI: Received addon in RPOS: ", "NFI: RPOS ignored"};
  cases[3].what = "the caller's offer with the answerer's sign";
  cases[3].line.rewrite_to_b = finfo_number_positive();
  cases[3].completes = false;
  cases[3].logged = {"NFI: FINFO 7 is our own", "? Error: Echoed packet detected"};
  uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "one.bin", 60000, seed++));
    a.add_outgoing(make_file("a", "two.bin", 3000, seed++));
    b.add_outgoing(make_file("b", "three.bin", 5000, seed++));
    Run run = session(a, b, debug_options(), c.line);
    EXPECT_EQ(c.completes ? 0 : 1, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(c.completes ? 0 : 1, run.b);
    EXPECT_TRUE(testing::LogCapture::has({"Hydra link options: ", "C32,NFI"}));
    for (const char* line : c.logged) {
      EXPECT_TRUE(testing::LogCapture::has({line})) << line << "\n"
                                                    << testing::LogCapture::joined();
    }
    if (c.completes) {
      EXPECT_TRUE(same("a", "b", "one.bin"));
      EXPECT_TRUE(same("a", "b", "two.bin"));
      EXPECT_TRUE(same("b", "a", "three.bin"));
    }
    // Nothing reported delivered that did not arrive.
    for (size_t i = 0; i < a.sent.size(); ++i) {
      if (a.sent[i].result == kSendDelivered) {
        EXPECT_TRUE(same("a", "b", i == 0 ? "one.bin" : "two.bin"));
      }
    }
  }
}

// Both sides offer the echo markers: the caller's packets end with 'p', and
// a line that sends our own bytes back ends the session at the first packet
// that comes back, from the start or in the middle of a file, with nothing
// reported delivered that did not arrive.
TEST_F(HydraLoopbackTest, EchoMarkersEndASessionOnAnEchoingLine) {
  struct Case {
    const char* what;
    char echo_to;
    int64_t after;
  };
  const Case cases[] = {
      {"no echo", 0, 0},
      {"the caller hears itself from the start", 'a', 0},
      {"the answerer hears itself from the middle of a file", 'b', 40000},
      {"the caller hears itself from the middle of a file", 'a', 40000},
  };
  uint32_t seed = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "echo1.bin", 100000, seed++));
    b.add_outgoing(make_file("b", "echo2.bin", 100000, seed++));
    Line line;
    line.echo_to = c.echo_to;
    line.echo_after = c.after;
    Run run = session(a, b, debug_options(), line);
    EXPECT_TRUE(testing::LogCapture::has({"Echo suppression mode enabled"}) || c.after == 0)
        << testing::LogCapture::joined();
    if (c.echo_to == 0) {
      EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
      EXPECT_EQ(0, run.b);
      EXPECT_TRUE(testing::LogCapture::has({"Hydra link options: ", "NFI,ECP"}));
      EXPECT_TRUE(same("a", "b", "echo1.bin"));
      EXPECT_TRUE(same("b", "a", "echo2.bin"));
      continue;
    }
    EXPECT_EQ(1, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(1, run.b);
    EXPECT_TRUE(testing::LogCapture::has({"? Error: Echoed packet detected"}))
        << testing::LogCapture::joined();
    // What is reported delivered or complete did arrive whole.
    for (const SendReport& r : a.sent) {
      if (r.result == kSendDelivered) {
        EXPECT_TRUE(same("a", "b", "echo1.bin"));
      }
    }
    for (const SendReport& r : b.sent) {
      if (r.result == kSendDelivered) {
        EXPECT_TRUE(same("b", "a", "echo2.bin"));
      }
    }
    for (const ReceiveReport& r : b.received) {
      if (r.end == IncomingEnd::kComplete) {
        EXPECT_TRUE(same("a", "b", "echo1.bin"));
      }
    }
    for (const ReceiveReport& r : a.received) {
      if (r.end == IncomingEnd::kComplete) {
        EXPECT_TRUE(same("b", "a", "echo2.bin"));
      }
    }
  }
}

std::vector<uint8_t> device_data(int32_t id, const char* device, const std::string& text) {
  std::vector<uint8_t> d;
  hydra::put_long(d, id);
  d.insert(d.end(), device, device + 3);
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// Chat travels as CON device packets, one at a time; the answerer holds
// back a first one-line greeting until a different text follows, drops the
// texts of its ignore list, and shows a text of two lines at once.
TEST_F(HydraLoopbackTest, ChatTextsReachTheRemotesChatWindow) {
  struct Case {
    const char* what;
    std::vector<std::string> typed;
    std::string shown;
  };
  const Case cases[] = {
      {"a greeting alone", {"Greetings from a\r"}, ""},
      {"the same greeting twice", {"Greetings from a\r", "Greetings from a\r"}, ""},
      {"a greeting and a question",
       {"Greetings from a\r", "Are you there?\r"},
       "Greetings from a\nAre you there?\r"},
      {"two lines at once", {"  line one\rline two\r"}, "line one\rline two\r"},
      {"an ignored greeting",
       {"HELLO robot\r", "Are you there?\r", "Still there?\r"},
       "Are you there?\nStill there?\r"},
  };
  uint32_t seed = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    ExtrasHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "chat.bin", 80000, seed++));
    b.add_outgoing(make_file("b", "chat2.bin", 20000, seed++));
    for (const std::string& t : c.typed) a.typed.push_back(t);
    HydraOptions options = debug_options();
    options.chat_agreed = true;
    options.chat_ignore = {"hello"};
    Run run = session(a, b, options);
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b);
    EXPECT_TRUE(testing::LogCapture::has({"Hydra link options: ", "C32,DEV,NFI"}));
    EXPECT_EQ(c.shown, b.shown);
    EXPECT_TRUE(a.typed.empty());
    EXPECT_TRUE(same("a", "b", "chat.bin"));
  }
}

// Device packets made by hand: a message is logged, the printer and error
// devices are taken and dropped, a repeated packet is answered and not
// shown twice; a DEVDACK lost once makes the sender repeat, and one that
// never comes ends the session after ten repeats.
TEST_F(HydraLoopbackTest, DevicePacketsAreAnsweredRepeatedAndGivenUp) {
  struct Case {
    const char* what;
    std::vector<PacketDamager::Packet> inject;
    int dacks_lost;
    bool completes;
    std::string shown;
    std::vector<const char*> logged;
  };
  const std::string typed = "first text, two lines\rof it\r";
  const Case cases[] = {
      {"made by hand",
       {{hydra::kDevData, device_data(901, "MSG", "the sysop is out")},
        {hydra::kDevData, device_data(902, "PRN", "to paper")},
        {hydra::kDevData, device_data(903, "ERR", "to stderr")},
        {hydra::kDevData, device_data(904, "CON", "one\rtwo\r")},
        {hydra::kDevData, device_data(904, "CON", "one\rtwo\r")},
        // Damaged ones: too short for an id, no end to the device name.
        {hydra::kDevData, {1, 2}},
        {hydra::kDevData, {5, 0, 0, 0, 'C', 'O', 'N'}}},
       0,
       true,
       "one\rtwo\r" + typed,
       {"Hydra message: the sysop is out", "device PRN: 8 bytes ignored",
        "device ERR: 9 bytes ignored"}},
      {"a DEVDACK lost once", {}, 1, true, typed, {"Timeout DEV 1"}},
      {"no DEVDACK ever",
       {},
       1000,
       false,
       typed,
       {"Timeout DEV 10", "Hydra session failed (Too many errors)"}},
  };
  uint32_t seed = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    ExtrasHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "dev.bin", 20000, seed++));
    Line line;
    line.inject_to_b = c.inject;
    if (c.inject.empty()) a.typed.push_back(typed);
    if (c.dacks_lost > 0) line.damage_to_a = {{hydra::kDevDack, -1, c.dacks_lost}};
    HydraOptions options = debug_options();
    options.chat_agreed = true;
    Run run = session(a, b, options, line);
    EXPECT_EQ(c.completes ? 0 : 1, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(c.completes ? 0 : 1, run.b);
    for (const char* l : c.logged) {
      EXPECT_TRUE(testing::LogCapture::has({l})) << l << "\n" << testing::LogCapture::joined();
    }
    EXPECT_FALSE(testing::LogCapture::has({"Timeout DEV 11"}));
    // Shown once however often it came.
    EXPECT_EQ(c.inject.empty() ? typed : "one\rtwo\r", b.shown);
    if (c.completes) {
      EXPECT_TRUE(same("a", "b", "dev.bin"));
    }
  }
}

// On a line that carries one direction at a time both sides get their
// files through, taking turns or not. Taking turns, the one that finds the
// other sending too gives it the turn with a message and an IDLE and waits;
// the waits are logged on both sides and left out of the figures, and the
// line turns round less often.
TEST_F(HydraLoopbackTest, HalfDuplexLinkTakesTurns) {
  int turns[2] = {0, 0};
  for (bool taking_turns : {false, true}) {
    SCOPED_TRACE(taking_turns ? "taking turns" : "not taking turns");
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "turn1.bin", 150000, 700));
    a.add_outgoing(make_file("a", "turn2.bin", 50000, 701));
    b.add_outgoing(make_file("b", "turn3.bin", 150000, 702));
    HydraOptions options = debug_options();
    options.wait_percent = 20;
    options.half_duplex = taking_turns;
    options.chat_agreed = true;
    HalfDuplexLine half;
    Line line;
    line.half_duplex = &half;
    Run run = session(a, b, options, line);
    turns[taking_turns ? 1 : 0] = half.turns;
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b);
    EXPECT_TRUE(same("a", "b", "turn1.bin"));
    EXPECT_TRUE(same("a", "b", "turn2.bin"));
    EXPECT_TRUE(same("b", "a", "turn3.bin"));
    for (const char* l :
         {"Hydra: waiting for the remote to finish sending", "Hydra message: KORVEX: one-way turn",
          "HS Oneway time=", "HR Oneway time="}) {
      EXPECT_EQ(taking_turns, testing::LogCapture::has({l})) << l << "\n"
                                                             << testing::LogCapture::joined();
    }
  }
  std::printf("half-duplex line turned round %d times, %d taking turns\n", turns[0], turns[1]);
  EXPECT_LT(turns[1], turns[0]);
}

// xHydra: the caller's first batch carries its requests only and the
// answerer's is empty; the answerer serves the requests before the normal
// batch, whose files reach the caller in the same session. Plain Hydra
// serves after a first batch that carries everything.
TEST_F(HydraLoopbackTest, RequestBatchComesFirstAndIsServedAtOnce) {
  for (bool xhydra : {true, false}) {
    SCOPED_TRACE(xhydra ? "xHydra" : "Hydra");
    testing::LogCapture::clear();
    ASSERT_TRUE(empty_inbounds());
    ExtrasHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
    a.add_outgoing(make_file("a", "normal.bin", 30000, 800));
    a.add_outgoing(make_file("a", "req.txt", 20, 801), "0000FFFF.REQ");
    b.add_outgoing(make_file("b", "reply.bin", 10000, 802));
    std::string served = make_file("b", "served.bin", 15000, 803);
    b.serve = [&] { b.add_outgoing(served); };
    HydraOptions options = fast_options();
    options.xhydra = xhydra;
    Run run = session(a, b, options);
    EXPECT_EQ(0, run.a) << testing::LogCapture::joined();
    EXPECT_EQ(0, run.b);
    EXPECT_EQ(1, b.served);
    EXPECT_EQ(0, a.served);
    ASSERT_EQ(2u, b.received.size());
    // Offered in its 8.3 form, in lower case.
    EXPECT_EQ(xhydra ? "0000ffff.req" : "normal.bin", b.received[0].name);
    EXPECT_EQ(xhydra ? 1u : 2u, b.received_when_served);
    EXPECT_TRUE(same("a", "b", "normal.bin"));
    EXPECT_TRUE(same("b", "a", "reply.bin"));
    EXPECT_TRUE(same("b", "a", "served.bin"));
    ASSERT_EQ(2u, a.sent.size());
    for (const SendReport& r : a.sent) EXPECT_EQ(kSendDelivered, r.result);
  }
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
    // The calling side offers EPO, the answering side EPI.
    const uint32_t all =
        kXon | kTln | kCtl | kHic | kHi8 | kBrk | kAsc | kUue | kC32 | kDev | kNfi | kEpo;
    EXPECT_EQ(all & ~c.can_without, engine.can_options());
    EXPECT_EQ(c.want, engine.want_options());
  }
}

}  // namespace
}  // namespace korvex
