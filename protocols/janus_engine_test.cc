// The Janus engine against a scripted peer (packets written here from the
// packet layout, time on a fake clock): block sizes and their backing off,
// file numbers, a file the remote has, requests refused by the calling side,
// and hostile input ending cleanly with the partial file kept. Then two
// engines over a socket pair, each sending and receiving at once: files both
// ways with a resume, and the FREQPKT exchange with a request server double.
#include "protocols/janus_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <span>
#include <thread>

#include "protocols/testing/dir_host.h"
#include "testing/fd_port.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"

namespace korvex {
namespace {

using testing::DirHost;
using testing::FdPort;
using testing::LogCapture;
using testing::ScriptedPort;
using Bytes = std::vector<uint8_t>;

std::string packet(uint8_t type, const Bytes& data, bool crc32 = false) {
  Bytes out;
  janus::encode_packet(type, data, crc32, out);
  return std::string(out.begin(), out.end());
}

Bytes le32(int32_t v) {
  Bytes b;
  janus::put_long(b, v);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Capabilities and the file-number extension.
Bytes caps_number(int16_t number, uint8_t caps = 0xC0) {
  uint16_t u = static_cast<uint16_t>(number);
  return {caps, 0xCC, 0x00, static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
}

struct Seen {
  uint8_t type;
  Bytes data;
};

// The packets an engine sent, decoded.
std::vector<Seen> sent_packets(const std::string& out) {
  std::vector<Seen> seen;
  janus::Decoder d;
  for (char c : out) {
    if (d.feed(static_cast<uint8_t>(c)) == janus::Status::kPacket) {
      seen.push_back({d.type(), Bytes(d.data().begin(), d.data().end())});
    }
  }
  return seen;
}

int count(const std::vector<Seen>& seen, uint8_t type) {
  int n = 0;
  for (const Seen& s : seen) n += s.type == type;
  return n;
}

class JanusScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("jscript");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing::remove_tree(dir_); }
  std::string make_file(const std::string& name, size_t size, uint32_t seed) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }

  std::string dir_;
  FakeClock clock_;
  LogCapture log_;
};

TEST_F(JanusScriptedTest, At2400OneRposHalvesTheBlockAndARepeatedStampIsIgnored) {
  DirHost host(dir_);
  host.add_outgoing(make_file("a.bin", 5000, 1));
  ScriptedPort port(&clock_);
  JanusOptions o;
  o.connect_speed = 2400;
  JanusEngine engine(port, clock_, host, o);
  EXPECT_EQ(1024, engine.max_block());
  EXPECT_EQ(1024, engine.block_size());
  EXPECT_EQ(10, engine.threshold());
  // The first file of the calling side is number -1.
  port.feed(packet(janus::kFnack, cat({le32(0), caps_number(-1)})));
  port.feed(packet(janus::kRpos, cat({le32(0), le32(7)})));
  port.feed(packet(janus::kRpos, cat({le32(0), le32(7)})));
  EXPECT_EQ(-1, engine.janus_session()) << LogCapture::joined();  // no EOFACK ever comes
  EXPECT_EQ(512, engine.block_size());
  EXPECT_EQ(21, engine.threshold());
  std::vector<Seen> seen = sent_packets(port.out);
  ASSERT_GE(count(seen, janus::kBlk), 10);
  // Blocks of 512 from the start, none beyond the file.
  int32_t at = -1;
  for (const Seen& s : seen) {
    if (s.type != janus::kBlk) continue;
    ASSERT_TRUE(janus::get_long(s.data, 0, &at));
    EXPECT_LE(s.data.size() - 4, 512u);
    EXPECT_LE(at + static_cast<int64_t>(s.data.size()) - 4, 5000);
  }
  ASSERT_EQ(1u, host.sent.size());
  EXPECT_EQ(kSendFailed, host.sent[0].result);
  EXPECT_TRUE(LogCapture::has({"JS-32 a.bin 5000 failed at"})) << LogCapture::joined();
}

TEST_F(JanusScriptedTest, FnackForAnotherFileNumberIsIgnoredAndTheFnameGoesAgain) {
  DirHost host(dir_);
  host.add_outgoing(make_file("a.bin", 100, 2));
  ScriptedPort port(&clock_);
  JanusEngine engine(port, clock_, host, JanusOptions{});
  port.feed(packet(janus::kFnack, cat({le32(0), caps_number(5)})));
  EXPECT_EQ(-1, engine.janus_session());
  std::vector<Seen> seen = sent_packets(port.out);
  EXPECT_GE(count(seen, janus::kFname), 2);
  EXPECT_EQ(0, count(seen, janus::kBlk));
  // Until a FNACK is taken, packets go out with CRC-16.
  EXPECT_EQ('!', port.out[1]);
  EXPECT_EQ(0, engine.shared_capabilities());
}

TEST_F(JanusScriptedTest, RemoteHavingTheFileGetsItCountedDeliveredWithoutData) {
  DirHost host(dir_);
  host.add_outgoing(make_file("a.bin", 3000, 3));
  ScriptedPort port(&clock_);
  JanusEngine engine(port, clock_, host, JanusOptions{});
  port.feed(packet(janus::kFnack, cat({le32(-1), caps_number(-1)})));
  (void)engine.janus_session();
  ASSERT_GE(host.sent.size(), 1u);
  EXPECT_EQ(kSendDelivered, host.sent[0].result);
  EXPECT_TRUE(host.sent[0].skipped);
  EXPECT_EQ(0, host.sent[0].bytes);
  std::vector<Seen> seen = sent_packets(port.out);
  EXPECT_EQ(0, count(seen, janus::kBlk));
  // The next FNAME is the empty one ending the batch, number -2, CRC-32 now.
  ASSERT_GE(count(seen, janus::kFname), 2);
  const Seen* last = nullptr;
  for (const Seen& s : seen) {
    if (s.type == janus::kFname) last = &s;
  }
  EXPECT_EQ(cat({Bytes{0}, caps_number(-2)}), last->data);
  EXPECT_TRUE(LogCapture::has({"JS-32 a.bin skipped by the remote"})) << LogCapture::joined();
}

// A request host double: records the lines served and the session ends.
class RequestHost : public DirHost {
 public:
  using DirHost::DirHost;
  std::vector<std::string> lines;
  std::vector<bool> firsts;
  int ends = 0;
  // Request line -> file to add to the send list.
  std::map<std::string, std::string> files;
  void serve_request_line(std::string_view line, bool first) override {
    lines.emplace_back(line);
    firsts.push_back(first);
    auto it = files.find(std::string(line));
    if (it != files.end()) add_outgoing(it->second);
  }
  void request_session_end() override { ++ends; }
};

TEST_F(JanusScriptedTest, CallingSideAnswersAFreqpktWithFreqnak) {
  RequestHost host(dir_);
  ScriptedPort port(&clock_);
  JanusEngine engine(port, clock_, host, JanusOptions{});
  // Our empty FNAME is number -1; the remote asks for a file in answer.
  port.feed(packet(janus::kFreq, cat({text("NODELIST"), Bytes{0}, caps_number(-1)})));
  (void)engine.janus_session();
  EXPECT_TRUE(host.lines.empty());
  EXPECT_GE(count(sent_packets(port.out), janus::kFreqNak), 1);
  EXPECT_EQ(1, host.ends);
}

TEST_F(JanusScriptedTest, HostileInputEndsCleanlyInTimeAndKeepsThePartialFile) {
  const std::string data = testing::random_bytes(10000, 4);
  DirHost host(dir_);
  ScriptedPort port(&clock_);
  JanusOptions o;
  o.calling = false;
  JanusEngine engine(port, clock_, host, o);
  std::string in;
  in += packet(janus::kFname, cat({text("part.bin"), Bytes{0}, text("10000 14524770400 0"),
                                   Bytes{0}, caps_number(-1)}));
  in += packet(janus::kBlk, cat({le32(0), Bytes(data.begin(), data.begin() + 2000)}), true);
  std::string damaged = packet(janus::kBlk, cat({le32(2000), Bytes(500, 'x')}), true);
  damaged[200] ^= 0x01;
  in += damaged;
  in += packet('Z', text("unknown"), true);                              // unknown type
  in += packet(janus::kRpos, Bytes{1, 2}, true);                         // too short
  in += packet(janus::kFnack, Bytes{1}, true);                           // too short
  in += packet(janus::kEofAck, text("junk"), true);                      // not waiting for one
  in += packet(janus::kBlk, cat({le32(9000), Bytes(2000, 'y')}), true);  // beyond the end
  in += std::string("\x10\x23") + std::string(3000, 'q');                // too long a body
  port.feed(in);
  const int64_t start = clock_.now_hundredths();
  EXPECT_EQ(-1, engine.janus_session());
  // The brain-dead time, then the hang-up.
  EXPECT_LE(clock_.now_hundredths() - start, 200 * 100);
  ASSERT_EQ(1u, host.received.size());
  EXPECT_EQ(IncomingEnd::kIncomplete, host.received[0].end);
  EXPECT_EQ(2000, host.received[0].position);
  EXPECT_TRUE(data.substr(0, 2000) ==
              testing::read_file_bytes(DirHost::hidden(dir_ + "/part.bin")));
  std::vector<Seen> seen = sent_packets(port.out);
  EXPECT_GE(count(seen, janus::kRpos), 1);
  EXPECT_EQ(0, count(seen, janus::kEofAck));
  EXPECT_TRUE(LogCapture::has({"JR-32 part.bin 10000 failed at 2000"})) << LogCapture::joined();
  EXPECT_TRUE(LogCapture::has({"Janus session failed (receive state 2"})) << LogCapture::joined();
}

TEST_F(JanusScriptedTest, MalformedFnameEndsTheSessionWithALogLine) {
  DirHost host(dir_);
  ScriptedPort port(&clock_);
  JanusOptions o;
  o.calling = false;
  JanusEngine engine(port, clock_, host, o);
  port.feed(packet(janus::kFname, cat({text("x.bin"), Bytes{0}, text("lots"), Bytes{0}})));
  EXPECT_EQ(-1, engine.janus_session());
  EXPECT_TRUE(host.received.empty());
  EXPECT_TRUE(LogCapture::has({"x.bin: malformed file information"})) << LogCapture::joined();
}

// ------------------------------------------------- two engines, socket pair

class JanusPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("jpair");
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"/a_out", "/a_in", "/b_out", "/b_in"}) {
      ASSERT_EQ(0, mkdir((dir_ + d).c_str(), 0755));
    }
  }
  void TearDown() override { testing::remove_tree(dir_); }

  std::string make_file(const char* side, const std::string& name, size_t size, uint32_t seed) {
    std::string path = dir_ + "/" + side + "_out/" + name;
    EXPECT_TRUE(testing::write_file_bytes(path, testing::random_bytes(size, seed)));
    return path;
  }
  bool same(const char* from, const std::string& name) const {
    std::string a = testing::read_file_bytes(dir_ + "/" + from + "_out/" + name);
    std::string in = dir_ + (from[0] == 'a' ? "/b_in/" : "/a_in/");
    return a != "<missing>" && a == testing::read_file_bytes(in + name);
  }

  // a calls b; the results of both sessions.
  std::pair<int, int> session(DirHost& a_host, DirHost& b_host, bool chat = false) {
    testing::SocketPair pair = testing::make_socket_pair();
    FdPort a(pair.fd[0]), b(pair.fd[1]);
    JanusOptions o;
    o.wait_percent = 10;
    o.chat_agreed = chat;
    JanusOptions bo = o;
    bo.calling = false;
    int rb = -2;
    std::thread answering([&] {
      JanusEngine engine(b, system_clock(), b_host, bo);
      rb = engine.janus_session();
    });
    JanusEngine engine(a, system_clock(), a_host, o);
    int ra = engine.janus_session();
    answering.join();
    return {ra, rb};
  }

  std::string dir_;
  LogCapture log_;
};

TEST_F(JanusPairTest, FilesGoBothWaysAtOnceIdenticalWithResumeAndAnEmptyFile) {
  DirHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
  std::string big = make_file("a", "big.bin", 300000, 11);
  a.add_outgoing(big);
  a.add_outgoing(make_file("a", "empty.bin", 0, 12));
  b.add_outgoing(make_file("b", "back.bin", 200000, 13));
  b.add_outgoing(make_file("b", "small.bin", 700, 14));
  // b holds the first 100000 bytes of big.bin from an earlier session.
  ASSERT_TRUE(testing::write_file_bytes(DirHost::hidden(dir_ + "/b_in/big.bin"),
                                        testing::read_file_bytes(big).substr(0, 100000)));
  auto [ra, rb] = session(a, b);
  EXPECT_EQ(0, ra) << LogCapture::joined();
  EXPECT_EQ(0, rb);
  for (const char* name : {"big.bin", "empty.bin"}) EXPECT_TRUE(same("a", name)) << name;
  for (const char* name : {"back.bin", "small.bin"}) EXPECT_TRUE(same("b", name)) << name;
  ASSERT_EQ(2u, a.sent.size());
  EXPECT_EQ(kSendDelivered, a.sent[0].result);
  EXPECT_EQ(100000, a.sent[0].start);
  EXPECT_EQ(200000, a.sent[0].bytes);
  for (const SendReport& r : b.sent) EXPECT_EQ(kSendDelivered, r.result);
  EXPECT_TRUE(LogCapture::has({"JS-32 big.bin 300000 (from 100000) OK:"})) << LogCapture::joined();
  EXPECT_TRUE(LogCapture::has({"JR-32 back.bin 200000 OK:"})) << LogCapture::joined();
  EXPECT_TRUE(LogCapture::has({"Resuming big.bin from 100000"}));
}

TEST_F(JanusPairTest, CallersRequestLinesAreServedOneByOneAndTheFilesFound) {
  RequestHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
  ASSERT_TRUE(testing::write_file_bytes(
      dir_ + "/a_out/0000ffff.req", "NODELIST\r\nSECRET.ZIP !passw0rd|passw0rd\r\n\r\nNONE\r\n"));
  a.add_outgoing(dir_ + "/a_out/0000ffff.req");
  a.add_outgoing(make_file("a", "mail.pkt", 5000, 21));
  b.files["NODELIST"] = make_file("b", "nodelist.999", 40000, 22);
  b.files["SECRET.ZIP !passw0rd|passw0rd"] = make_file("b", "secret.zip", 3000, 23);
  // The answering side asks too: the calling side does not serve.
  ASSERT_TRUE(testing::write_file_bytes(dir_ + "/b_out/back.req", "FILES\r\n"));
  b.add_outgoing(dir_ + "/b_out/back.req");
  auto [ra, rb] = session(a, b);
  EXPECT_EQ(0, ra) << LogCapture::joined();
  EXPECT_EQ(0, rb);
  EXPECT_EQ((std::vector<std::string>{"NODELIST", "SECRET.ZIP !passw0rd|passw0rd", "NONE"}),
            b.lines);
  EXPECT_EQ((std::vector<bool>{true, false, false}), b.firsts);
  EXPECT_TRUE(a.lines.empty());
  EXPECT_TRUE(same("b", "nodelist.999"));
  EXPECT_TRUE(same("b", "secret.zip"));
  EXPECT_TRUE(same("a", "mail.pkt"));
  EXPECT_EQ(1, a.ends);
  EXPECT_EQ(1, b.ends);
  // The request list counts as sent once every line went.
  bool req_sent = false;
  for (size_t i = 0; i < a.sent.size(); ++i) {
    if (a.sent_paths[i].find(".req") != std::string::npos) {
      req_sent = a.sent[i].result == kSendDelivered;
    }
  }
  EXPECT_TRUE(req_sent);
  EXPECT_TRUE(LogCapture::has({"Janus/32 request: NODELIST"})) << LogCapture::joined();
  EXPECT_TRUE(LogCapture::has({"request: SECRET.ZIP !passw0rd|********"}));
  EXPECT_FALSE(LogCapture::has({"|passw0rd"}));
}

// A host whose operator types one chat text, and that keeps what is shown.
class ChatHost : public DirHost {
 public:
  using DirHost::DirHost;
  std::string typed;
  std::string shown;
  std::string take_chat_output() override {
    std::string t;
    t.swap(typed);
    return t;
  }
  void chat_input(std::span<const uint8_t> bytes) override {
    shown.append(bytes.begin(), bytes.end());
  }
};

TEST_F(JanusPairTest, ChatTextAskingForTheWindowIsShownWithoutItsEnq) {
  ChatHost a(dir_ + "/a_in"), b(dir_ + "/b_in");
  a.add_outgoing(make_file("a", "one.bin", 20000, 31));
  a.typed = "\x05Hello from the caller";
  auto [ra, rb] = session(a, b, true);
  EXPECT_EQ(0, ra) << LogCapture::joined();
  EXPECT_EQ(0, rb);
  EXPECT_EQ("Hello from the caller", b.shown);
  EXPECT_TRUE(same("a", "one.bin"));
}

}  // namespace
}  // namespace korvex
