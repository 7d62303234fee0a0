// End-to-end tests of tools/linesim/linesim.py with the port driver on its
// pseudo-terminal ends and loopback sockets on its TCP ends.
#include <gtest/gtest.h>

#include <thread>

#include "serial/script.h"
#include "serial/serial_port.h"
#include "testing/line_support.h"

namespace korvex {
namespace {

using testing::now_ms;

// Checks the condition about every 5 ms and once more after the deadline, so one that comes true
// during the last sleep still counts, and a timeout of zero still gives one check.
bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The timeout covers the whole read and not each byte. When it runs out, the bytes that did arrive
// are returned, so a caller sees a shortfall as a shorter string.
std::string read_port(SerialPort& port, size_t n, int timeout_ms) {
  std::string got;
  got.reserve(n);
  int64_t end = now_ms() + timeout_ms;
  while (got.size() < n && now_ms() < end) {
    if (port.ready()) {
      got.push_back(static_cast<char>(port.get()));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
  return got;
}

// A failed open is reported as a non-fatal failure, because gtest's ASSERT macros cannot be used
// in a function that returns a value. The port object is returned in either case and is never
// null.
std::unique_ptr<SerialPort> open_pty_port(const std::string& link) {
  PortOptions o;
  o.port = link;
  // A pseudo-terminal has no RTS and CTS wires, so hardware flow control would have nothing to go
  // by.
  o.hardware_flow = false;
  auto port = std::make_unique<SerialPort>(o);
  EXPECT_EQ(port->open(), 0);
  return port;
}

TEST(LineSim, RateLimitedPtyPairCarriesMegabytesByteExactAtTheSetRate) {
  testing::TempTree dir;
  const long kRate = 4'000'000;  // bits a second: 400,000 bytes a second
  testing::LineSim sim({"--a", "pty:" + dir.root() + "/a", "--b", "pty:" + dir.root() + "/b",
                        "--rate", std::to_string(kRate)},
                       dir.root());
  ASSERT_TRUE(sim.ok());
  auto a = open_pty_port(dir.root() + "/a");
  auto b = open_pty_port(dir.root() + "/b");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both ends seen

  const size_t kSize = 2 * 1024 * 1024;
  std::string data = testing::pattern(kSize, 21);
  std::string back = testing::pattern(64 * 1024, 22);
  int64_t start = now_ms();
  // Each direction has a sending thread of its own, which leaves this thread free to drain b while
  // both sends are under way.
  std::thread sender([&] {
    a->put_block(reinterpret_cast<const uint8_t*>(data.data()), kSize);
  });
  std::thread replier([&] {
    b->put_block(reinterpret_cast<const uint8_t*>(back.data()), back.size());
  });
  std::string got = read_port(*b, kSize, 60000);
  // Taken before the reply is read, so it times the a-to-b direction alone. At the set rate
  // 2,097,152 bytes take about 5.2 seconds; at the lowest accepted rate they take about 26, still
  // within the 60 seconds allowed.
  int64_t elapsed = now_ms() - start;
  std::string got_back = read_port(*a, back.size(), 10000);
  sender.join();
  replier.join();
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_TRUE(got_back == back) << got_back.size();
  // Ten bits are counted for each byte, as with a start and a stop bit: 2,097,152 bytes in 5243 ms
  // give about 4,000,000 bits a second.
  double rate = static_cast<double>(kSize) * 10.0 * 1000.0 / static_cast<double>(elapsed);
  std::printf("line simulator: %.0f bits/s measured, %ld set\n", rate, kRate);
  // The pace never exceeds the set rate; below it only a broken pace is
  // caught, since a loaded machine may deliver much less.
  EXPECT_LT(rate, kRate * 1.05);
  EXPECT_GT(rate, kRate * 0.2);

  a->close();
  b->close();
  std::string stats = sim.stop();
  EXPECT_EQ(testing::json_number(stats, "a_to_b"), static_cast<long>(kSize)) << stats;
  EXPECT_EQ(testing::json_number(stats, "b_to_a"), static_cast<long>(back.size())) << stats;
}

TEST(LineSim, ModemOnPtyDialsATcpPeerAndCarrierFollowsTheCall) {
  testing::TempTree dir;
  int lport = 0;
  int lfd = testing::listen_loopback(&lport);
  testing::LineSim sim({"--a", "pty:" + dir.root() + "/modem", "--modem", "a", "--b",
                        "tcp-connect:127.0.0.1:" + std::to_string(lport), "--rate", "96000"},
                       dir.root());
  ASSERT_TRUE(sim.ok());
  auto port = open_pty_port(dir.root() + "/modem");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing::put_text(*port, "ATZ\r");
  EXPECT_NE(testing::read_until(*port, "OK", 5000).find("OK"), std::string::npos);
  testing::put_text(*port, "ATDT 1-234\r");
  // Reads up to and including the line end. A CR LF left behind would come in front of the peer's
  // text and spoil the exact comparison of 11 bytes below.
  std::string reply = testing::read_until(*port, "CONNECT 96000\r\n", 10000);
  EXPECT_NE(reply.find("CONNECT 96000"), std::string::npos) << reply;
  int fd = testing::accept_one(lfd, 5000);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(wait_for([&] { return port->carrier_raw() == kCarrierPresent; }, 3000));

  testing::put_text(*port, "to the peer");
  EXPECT_EQ(testing::read_exactly(fd, 11, 5000), "to the peer");
  testing::write_all(fd, "to the port");
  EXPECT_EQ(read_port(*port, 11, 5000), "to the port");

  // The peer goes away: NO CARRIER on the modem end, carrier drops.
  testing::close_fd(fd);
  EXPECT_NE(testing::read_until(*port, "NO CARRIER", 5000).find("NO CARRIER"),
            std::string::npos);
  // Checked once without waiting: by the time NO CARRIER can be read, the carrier must already be
  // down.
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  testing::put_text(*port, "AT\r");
  EXPECT_NE(testing::read_until(*port, "OK", 5000).find("OK"), std::string::npos);
  testing::close_fd(lfd);
  port->close();
  std::string stats = sim.stop();
  EXPECT_EQ(testing::json_number(stats, "calls"), 1) << stats;
}

TEST(LineSim, IncomingCallRingsOnTheModemEndUntilAnswered) {
  testing::TempTree dir;
  testing::LineSim sim(
      {"--a", "pty:" + dir.root() + "/modem", "--modem", "a", "--b", "tcp-listen:127.0.0.1:0"},
      dir.root());
  ASSERT_TRUE(sim.ok());
  // Listening on port 0 lets the system pick a free port; the number it chose is read from the
  // simulator's ready text.
  long b_port = testing::json_number(sim.ready_text(), "b_port");
  ASSERT_GT(b_port, 0);
  auto port = open_pty_port(dir.root() + "/modem");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int caller = testing::connect_loopback(static_cast<int>(b_port));
  ASSERT_GE(caller, 0);
  EXPECT_NE(testing::read_until(*port, "RING", 5000).find("RING"), std::string::npos);
  testing::put_text(*port, "ATA\r");
  EXPECT_NE(testing::read_until(*port, "CONNECT", 5000).find("CONNECT 33600"),
            std::string::npos);
  // Takes the rest of the CONNECT line, so that the next five bytes read are the caller's.
  testing::read_until(*port, "\r\n", 500);
  testing::write_all(caller, "hello");
  EXPECT_EQ(read_port(*port, 5, 5000), "hello");
  // Our DTR drop hangs up the call: the TCP peer sees the end.
  port->set_dtr(false);
  bool eof = false;
  testing::read_to_eof(caller, 5000, &eof);
  EXPECT_TRUE(eof);
  testing::close_fd(caller);
  port->close();
}

// A dial script on the port driver against the simulator's Hayes modem, in
// real time: it resets and dials the modem, waits for the connection and
// passes a login prompt of the remote. The remote gets exactly what the
// script sent after CONNECT, nothing of what it said itself.
TEST(LineSim, DialScriptTalksToTheHayesModemAndPassesALoginPrompt) {
  testing::TempTree dir;
  int lport = 0;
  int lfd = testing::listen_loopback(&lport);
  testing::LineSim sim(
      {"--a", "pty:" + dir.root() + "/modem", "--modem", "a", "--b",
       "tcp-connect:127.0.0.1:" + std::to_string(lport), "--connect-speed", "26400"},
      dir.root());
  ASSERT_TRUE(sim.ok());
  auto port = open_pty_port(dir.root() + "/modem");
  // Written by the remote thread and read by the test only after the join, so it needs no lock.
  std::string heard;
  std::thread remote([&] {
    int fd = testing::accept_one(lfd, 10000);
    if (fd < 0) return;
    testing::write_all(fd, "Gate\r\nlogin: ");
    heard = testing::read_exactly(fd, 6, 10000);
    testing::write_all(fd, "Password: ");
    heard += testing::read_exactly(fd, 8, 10000);
    testing::write_all(fd, "\r\nWelcome\r\n");
    bool eof = false;
    // Goes on reading until the call ends, so anything sent beyond the two answers is added to
    // heard and fails the comparison.
    heard += testing::read_to_eof(fd, 3000, &eof);
    testing::close_fd(fd);
  });
  // The two MULTIWAIT lines wait for either reply and jump to the label of the one that comes.
  // "assword:" matches a prompt with a large or a small P, and %1 is filled with the word after
  // the script name, here "secret".
  dir.write("dial.scr",
            "XMIT ATZ|\nWAIT 5 OK\nXMIT ATDT5551234|\n"
            "MULTIWAIT 10 NO CARRIER : failed\nMULTIWAIT CONNECT : up\n"
            ":failed\nXMIT ATH|\n"
            ":up\nWAIT 10 login:\nXMITLN fido\n"
            "WAIT 10 assword:\n-XMITLN %1\nWAIT 10 Welcome\nGOTO done failed\n:done\nEXIT\n");
  // A local class cannot use the test's local variables, so the directory is handed to it through
  // a member after construction.
  struct Hooks : ScriptHooks {
    std::string script_dir() override { return dir; }
    uint32_t current_speed() override { return 26400; }
    std::string dir;
  } hooks;
  hooks.dir = dir.root() + "/";
  ScriptEngine engine(*port, system_clock(), hooks);
  ASSERT_EQ(engine.load_script("dial.scr secret"), 0);
  EXPECT_EQ(engine.run_script(), 0);
  // Has to come before the join: the DTR drop ends the call and gives the remote thread the end of
  // stream it waits for.
  port->set_dtr(false);
  remote.join();
  EXPECT_EQ(heard, "fido\r\nsecret\r\n");
  port->close();
  testing::close_fd(lfd);
  std::string stats = sim.stop();
  EXPECT_EQ(testing::json_number(stats, "calls"), 1) << stats;
}

TEST(LineSim, CutAfterBytesHangsUpBothEnds) {
  testing::TempTree dir;
  int lport = 0;
  int lfd = testing::listen_loopback(&lport);
  testing::LineSim sim({"--a", "pty:" + dir.root() + "/a", "--b",
                        "tcp-connect:127.0.0.1:" + std::to_string(lport), "--cut-bytes", "10000"},
                       dir.root());
  ASSERT_TRUE(sim.ok());
  auto port = open_pty_port(dir.root() + "/a");
  int fd = testing::accept_one(lfd, 5000);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string data = testing::pattern(50000, 4);
  testing::put_text(*port, data);
  bool eof = false;
  std::string got = testing::read_to_eof(fd, 10000, &eof);
  EXPECT_TRUE(eof);
  // The cut need not fall exactly on byte 10,000, as bytes already under way may still arrive.
  // What arrives must be an unaltered beginning of the 50,000 sent.
  EXPECT_GE(got.size(), 10000u);
  EXPECT_LT(got.size(), data.size());
  EXPECT_EQ(got, data.substr(0, got.size()));
  EXPECT_TRUE(sim.wait_exit(10000));
  EXPECT_EQ(testing::json_number(sim.stats(), "cut"), 1) << sim.stats();
  // The pty end hung up too: the port sees the device go.
  EXPECT_TRUE(wait_for([&] { return port->handle() == -1; }, 5000));
  testing::close_fd(fd);
  testing::close_fd(lfd);
}

TEST(LineSim, BitErrorsAndDropsDamageTheStream) {
  testing::TempTree dir;
  int lport = 0;
  int lfd = testing::listen_loopback(&lport);
  testing::LineSim sim(
      {"--a", "pty:" + dir.root() + "/a", "--b", "tcp-connect:127.0.0.1:" + std::to_string(lport),
       "--ber", "0.001", "--drop", "0.001"},
      dir.root());
  ASSERT_TRUE(sim.ok());
  auto port = open_pty_port(dir.root() + "/a");
  int fd = testing::accept_one(lfd, 5000);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t kSize = 100000;
  std::string data = testing::pattern(kSize, 8);
  testing::put_text(*port, data);
  // With bytes dropped the full count is not reached, so this read normally ends by its 3 second
  // timeout and returns what came.
  std::string got = testing::read_exactly(fd, kSize, 3000);
  // About 100 bytes dropped and about 800 bits flipped.
  EXPECT_LT(got.size(), kSize);
  // 100,000 bytes at a drop rate of 0.001 lose about 100, so a loss of 400 is far outside chance.
  EXPECT_GT(got.size(), kSize - 400);
  size_t differ = 0;
  // The first 1000 bytes should hold about 8 flipped bits and one dropped byte, which shifts all
  // that follow it.
  for (size_t i = 0; i < std::min(got.size(), size_t{1000}); ++i) differ += got[i] != data[i];
  EXPECT_GT(differ, 0u);
  testing::close_fd(fd);
  testing::close_fd(lfd);
  port->close();
}

}  // namespace
}  // namespace korvex
