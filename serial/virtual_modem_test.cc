#include "serial/virtual_modem.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "serial/serial_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::now_ms;
using testing::read_until;

// Polls every 5 ms and tests the condition once more after the deadline, so a change during the
// last sleep still counts as success.
bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// TCP port 0 lets the system pick a free port, so several modems can be open at once;
// listen_port_of() then tells which one it was. The ring interval of 300 ms keeps the tests that
// wait for several RINGs short.
PortOptions modem_options() {
  PortOptions o;
  o.port = "tcp:127.0.0.1:0";
  o.modem_ring_ms = 300;
  o.carrier_delay = 50;
  return o;
}

// Gives -1 when the port's device is not a virtual modem, which the fixture's check for a port
// above 0 then reports.
int listen_port_of(SerialPort& port) {
  auto* modem = dynamic_cast<VirtualModem*>(port.device());
  return modem == nullptr ? -1 : modem->listen_port();
}

// Sends a command and reads until `want` arrives.
std::string command(SerialPort& port, const std::string& text, const std::string& want,
                    int timeout_ms = 5000) {
  // The result holds everything read on the way, echo included, so callers search it for the reply
  // unless they know the exact text.
  testing::put_text(port, text);
  return read_until(port, want, timeout_ms);
}

// Reads exactly n bytes from the port.
std::string read_port(SerialPort& port, size_t n, int timeout_ms) {
  // On a time-out the string is shorter than n; callers notice through their comparison with the
  // expected data.
  std::string got;
  got.reserve(n);
  int64_t end = now_ms() + timeout_ms;
  while (got.size() < n && now_ms() < end) {
    if (port.ready()) {
      got.push_back(static_cast<char>(port.get()));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return got;
}

// A second open() in the same test replaces the port: the new SerialPort is constructed before the
// old one is destroyed, which works because each listens on a port of its own. open() returns void
// because the ASSERT macros need that, and a failed one leaves only open(), not the test.
struct ModemFixture : ::testing::Test {
  std::unique_ptr<SerialPort> port;
  int tcp_port = -1;
  void open(PortOptions o = modem_options()) {
    port = std::make_unique<SerialPort>(o);
    ASSERT_EQ(port->open(), 0);
    tcp_port = listen_port_of(*port);
    ASSERT_GT(tcp_port, 0);
  }
  // Connects a call from the port to a fresh loopback listener; returns the
  // accepted socket.
  int dial_listener() {
    // The system completes the TCP connection from the listen backlog, so CONNECT can be awaited
    // before accept_one() is called. The listener serves this one call and is closed; the caller
    // owns the returned socket and checks it, as this function can only use EXPECT.
    int lport = 0;
    int lfd = testing::listen_loopback(&lport);
    std::string reply = command(*port, "ATD127.0.0.1:" + std::to_string(lport) + "\r",
                                "CONNECT", 5000);
    EXPECT_NE(reply.find("CONNECT 33600"), std::string::npos) << reply;
    int fd = testing::accept_one(lfd, 5000);
    testing::close_fd(lfd);
    return fd;
  }
};

TEST_F(ModemFixture, AnswersTheAtDialogue) {
  open();
  struct Case {
    const char* command;
    const char* reply;
  };
  // The order matters, because each command changes the state for the next. Up to ATE0 the command
  // comes back first: "AT\r" is echoed and then "\r\nOK\r\n" follows. After ATE0 only the result
  // is left, and after ATV0 it is a bare digit, 0 for OK and 4 for ERROR. ATZ itself is not
  // echoed, as echo was still off while it was typed, but its answer is in words again and the
  // next AT is echoed.
  const Case kCases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"ATS0=0M1L2\r", "ATS0=0M1L2\r\r\nOK\r\n"},
      {"ATG\r", "ATG\r\r\nERROR\r\n"},
      {"AT&F\r", "AT&F\r\r\nOK\r\n"},
      {"ATA\r", "ATA\r\r\nNO CARRIER\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},
      {"ATV0\r", "0\r"},
      {"ATG\r", "4\r"},
      {"ATZ\r", "\r\nOK\r\n"},  // factory settings answer in words
      {"AT\r", "AT\r\r\nOK\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    std::string want = c.reply;
    std::string got = command(*port, c.command, want);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
}

TEST_F(ModemFixture, IncomingCallRingsUntilAnsweredAndRemoteCloseDropsCarrier) {
  open();
  int caller = testing::connect_loopback(tcp_port);
  ASSERT_GE(caller, 0);
  // The pattern spans two rings, which proves that the ringing repeats and is not a single notice.
  std::string rings = read_until(*port, "RING\r\n\r\nRING", 5000);
  EXPECT_NE(rings.find("\r\nRING\r\n\r\nRING\r\n"), std::string::npos) << rings;
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  // The connection handle becomes available only with the call; a ringing caller must not look
  // like an open line.
  EXPECT_EQ(port->handle(), -1);

  std::string reply = command(*port, "ATA\r", "CONNECT 33600\r\n");
  EXPECT_NE(reply.find("CONNECT 33600\r\n"), std::string::npos) << reply;
  EXPECT_EQ(port->carrier(), kCarrierPresent);
  EXPECT_GE(port->handle(), 0);

  // Bytes both ways.
  testing::write_all(caller, "EMSI_INQ");
  EXPECT_EQ(read_port(*port, 8, 5000), "EMSI_INQ");
  testing::put_text(*port, "EMSI_DAT");
  EXPECT_EQ(testing::read_exactly(caller, 8, 5000), "EMSI_DAT");

  testing::close_fd(caller);
  // Taken right after the close, so that the limit below measures how long the modem needs to
  // notice it.
  int64_t closed = now_ms();
  EXPECT_TRUE(wait_for([&] { return port->carrier() == kNoCarrier; }, 5000));
  // Carrier goes within the grace of 0.5 s plus the time to notice.
  EXPECT_LT(now_ms() - closed, 3000);
  EXPECT_NE(read_until(*port, "NO CARRIER", 3000).find("NO CARRIER"), std::string::npos);
  // Leftovers of the call are dropped until the output is purged, as the
  // modem dialogue does before each command.
  EXPECT_EQ(port->purge_out(), 0);
  EXPECT_NE(command(*port, "AT\r", "OK").find("OK"), std::string::npos);
}

TEST_F(ModemFixture, PortStatusShowsRingWhileACallerRingsAndCarrierOnceAnswered) {
  open();
  EXPECT_EQ(port->port_status() & kStatusRing, 0);
  int caller = testing::connect_loopback(tcp_port);
  ASSERT_GE(caller, 0);
  ASSERT_NE(read_until(*port, "RING", 5000).find("RING"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return (port->port_status() & kStatusRing) != 0; }, 3000));
  EXPECT_EQ(port->port_status() & kStatusCarrier, 0);
  ASSERT_NE(command(*port, "ATA\r", "CONNECT 33600\r\n").find("CONNECT"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return (port->port_status() & kStatusCarrier) != 0; }, 3000));
  testing::write_all(caller, "x");
  EXPECT_TRUE(wait_for([&] { return (port->port_status() & kStatusRing) == 0; }, 3000));
  testing::close_fd(caller);
}

TEST_F(ModemFixture, CallerThatGivesUpStopsTheRinging) {
  open();
  int caller = testing::connect_loopback(tcp_port);
  ASSERT_NE(read_until(*port, "RING", 3000).find("RING"), std::string::npos);
  testing::close_fd(caller);
  // More than two ring intervals, which gives the modem time to find the closed connection and
  // stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  read_until(*port, "", 100);
  // At 300 ms a ring, 800 ms would hold at least two more RINGs if the caller still counted as
  // waiting.
  EXPECT_EQ(read_until(*port, "RING", 800).find("RING"), std::string::npos);
  // With the caller gone there is nothing to answer, so ATA has to fail as it does on an idle
  // line.
  EXPECT_NE(command(*port, "ATA\r", "NO CARRIER").find("NO CARRIER"), std::string::npos);
}

TEST_F(ModemFixture, DialConnectsAndDtrDropClosesTheConnection) {
  PortOptions o = modem_options();
  o.modem_arq = true;
  open(o);
  int lport = 0;
  int lfd = testing::listen_loopback(&lport);
  // Waiting for "ARQ\r\n" rather than CONNECT makes sure the whole line, suffix included, is in
  // the reply.
  std::string reply =
      command(*port, "ATDT127.0.0.1:" + std::to_string(lport) + "\r", "ARQ\r\n", 5000);
  EXPECT_NE(reply.find("\r\nCONNECT 33600/ARQ\r\n"), std::string::npos) << reply;
  int fd = testing::accept_one(lfd, 5000);
  testing::close_fd(lfd);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(port->carrier_raw(), kCarrierPresent);
  testing::put_text(*port, "hello");
  EXPECT_EQ(testing::read_exactly(fd, 5, 5000), "hello");
  port->set_dtr(false);
  // Tested without waiting: the carrier must be off by the time set_dtr(false) returns.
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  bool eof = false;
  testing::read_to_eof(fd, 5000, &eof);
  // End of file at the far side shows that the TCP connection was closed and not just the carrier
  // flag cleared.
  EXPECT_TRUE(eof);
  testing::close_fd(fd);
}

TEST_F(ModemFixture, EscapeThenAthClosesTheConnection) {
  open();
  int fd = dial_listener();
  ASSERT_GE(fd, 0);
  // The escape needs silence before the three plus signs. Without this pause they would follow the
  // dialling too closely and pass as plain data.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing::put_text(*port, "+++");
  // This OK comes only after the second silence, so nothing more may be sent until it has been
  // read.
  std::string reply = read_until(*port, "OK", 5000);
  EXPECT_NE(reply.find("\r\nOK\r\n"), std::string::npos) << reply;
  EXPECT_EQ(port->carrier_raw(), kCarrierPresent);  // still in the call
  EXPECT_NE(command(*port, "ATH0\r", "OK").find("OK"), std::string::npos);
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  bool eof = false;
  std::string seen = testing::read_to_eof(fd, 5000, &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(seen, "+++");  // the escape travels, as on a modem
  testing::close_fd(fd);
}

TEST_F(ModemFixture, RefusedOrBadDialGivesNoCarrier) {
  open();
  int lport = 0;
  int lfd = testing::listen_loopback(&lport);
  testing::close_fd(lfd);  // nobody listens there now
  // Four ways to fail: a port that was just released, a host that cannot be used, no number at all
  // and port 0. Each must end in the same result code, so that the dialogue needs no special case.
  const std::string kDials[] = {"ATD127.0.0.1:" + std::to_string(lport) + "\r",
                                "ATDnot a host\r", "ATD\r", "ATDhost:0\r"};
  for (const std::string& dial : kDials) {
    SCOPED_TRACE(dial);
    std::string reply = command(*port, dial, "NO CARRIER", 10000);
    EXPECT_NE(reply.find("\r\nNO CARRIER\r\n"), std::string::npos) << reply;
    EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  }
}

// A hang-up or a reset ends only the current call: a caller who rings
// meanwhile keeps ringing and is answered afterwards. Only a line taken off
// hook, or a line in a call, turns a caller away, and the log says so.
TEST_F(ModemFixture, HangUpAndResetLeaveARingingCallerWaiting) {
  // Set up before the port is opened, so that the messages checked at the end cannot be missed.
  testing::LogCapture log;
  open();
  int first = dial_listener();
  ASSERT_GE(first, 0);
  // The dialogue drops the call after a session; a caller arrives while it
  // then sends ATH0 and ATZ.
  port->set_dtr(false);
  port->set_dtr(true);
  int caller = testing::connect_loopback(tcp_port);
  ASSERT_GE(caller, 0);
  EXPECT_NE(read_until(*port, "RING", 3000).find("RING"), std::string::npos);
  EXPECT_NE(command(*port, "ATH0\r", "OK").find("OK"), std::string::npos);
  EXPECT_NE(command(*port, "ATZ\r", "OK").find("OK"), std::string::npos);
  // A RING after both commands proves that neither ATH0 nor ATZ gave up the waiting connection;
  // the ATA then answers that same caller, as the "hello" shows.
  EXPECT_NE(read_until(*port, "RING", 3000).find("RING"), std::string::npos);
  EXPECT_NE(command(*port, "ATA\r", "CONNECT").find("CONNECT 33600"), std::string::npos);
  testing::put_text(*port, "hello");
  EXPECT_EQ(testing::read_exactly(caller, 5, 5000), "hello");

  // A third caller while the line is in a call hears busy.
  int third = testing::connect_loopback(tcp_port);
  ASSERT_GE(third, 0);
  bool eof = false;
  testing::read_to_eof(third, 5000, &eof);
  EXPECT_TRUE(eof);
  // Ends the call with the second caller; otherwise the fourth would be turned away as busy
  // instead of ringing.
  port->set_dtr(false);
  port->set_dtr(true);

  // A ringing caller is turned away when the line is taken off hook.
  int fourth = testing::connect_loopback(tcp_port);
  EXPECT_NE(read_until(*port, "RING", 3000).find("RING"), std::string::npos);
  EXPECT_NE(command(*port, "ATH1\r", "OK").find("OK"), std::string::npos);
  // Reset because it is still true from the third caller and would hide a connection left open.
  eof = false;
  testing::read_to_eof(fourth, 5000, &eof);
  EXPECT_TRUE(eof);
  const std::string all = log.all();
  EXPECT_NE(all.find("caller turned away (line in use)"), std::string::npos) << all;
  EXPECT_NE(all.find("ringing caller turned away (line taken off hook)"), std::string::npos)
      << all;
  for (int fd : {first, caller, third, fourth}) testing::close_fd(fd);
}

TEST_F(ModemFixture, DialToAModemWithACallRingingGivesBusy) {
  open();
  PortOptions ob = modem_options();
  SerialPort other(ob);
  ASSERT_EQ(other.open(), 0);
  int other_port = listen_port_of(other);
  // Occupies the other modem with a ringing call. The dial then still connects at TCP level, but
  // the connection is closed at once, and the dialling modem must report that as BUSY and not as
  // CONNECT.
  int first = testing::connect_loopback(other_port);
  ASSERT_NE(read_until(other, "RING", 3000).find("RING"), std::string::npos);
  std::string reply =
      command(*port, "ATD127.0.0.1:" + std::to_string(other_port) + "\r", "BUSY", 5000);
  EXPECT_NE(reply.find("\r\nBUSY\r\n"), std::string::npos) << reply;
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  testing::close_fd(first);
}

// Two virtual modems: A dials B, B answers, megabytes go both ways.
struct TwoModems {
  std::unique_ptr<SerialPort> a;
  std::unique_ptr<SerialPort> b;
  // Returns false instead of asserting, as it has a result to give. Echo is switched off on both
  // sides to keep command text out of what is read later.
  bool connect(PortOptions o) {
    a = std::make_unique<SerialPort>(o);
    b = std::make_unique<SerialPort>(o);
    if (a->open() != 0 || b->open() != 0) return false;
    command(*a, "ATE0\r", "OK");
    command(*b, "ATE0\r", "OK");
    // Only sent, not awaited: this one thread also has to answer on B, so A's result is read last.
    testing::put_text(*a, "ATD127.0.0.1:" + std::to_string(listen_port_of(*b)) + "\r");
    if (read_until(*b, "RING", 5000).find("RING") == std::string::npos) return false;
    if (command(*b, "ATA\r", "CONNECT", 5000).find("CONNECT") == std::string::npos) return false;
    // The rest of the CONNECT line is read on both sides, as it would otherwise stand in front of
    // the payload and spoil the byte comparison.
    read_until(*b, "\r\n", 1000);
    std::string ra = read_until(*a, "CONNECT", 5000);
    ra += read_until(*a, "\r\n", 1000);
    return ra.find("CONNECT") != std::string::npos;
  }
};

TEST(VirtualModemPair, MegabytesBothWaysArriveByteExact) {
  TwoModems m;
  ASSERT_TRUE(m.connect(modem_options()));
  const size_t kSize = 3 * 1024 * 1024;
  // Different seeds for the two directions, so data that came back to its own sender would not
  // compare equal.
  std::string ab = testing::pattern(kSize, 11);
  std::string ba = testing::pattern(kSize, 12);
  // Both senders and both readers run at the same time. With one of the readers missing, the
  // queues in that direction would fill up and its sender would stall.
  std::thread send_a([&] {
    m.a->put_block(reinterpret_cast<const uint8_t*>(ab.data()), kSize);
  });
  std::thread send_b([&] {
    m.b->put_block(reinterpret_cast<const uint8_t*>(ba.data()), kSize);
  });
  std::string at_b;
  std::thread recv_b([&] { at_b = read_port(*m.b, kSize, 60000); });
  std::string at_a = read_port(*m.a, kSize, 60000);
  send_a.join();
  send_b.join();
  recv_b.join();
  // EXPECT_TRUE on the comparison prints only the length on failure, where EXPECT_EQ would print
  // megabytes.
  EXPECT_TRUE(at_b == ab) << at_b.size();
  EXPECT_TRUE(at_a == ba) << at_a.size();
  EXPECT_EQ(m.a->drain_tx(true), kPortOk);
}

// An unpaced virtual modem has no modem's pauses to keep; a paced one plays
// a real line and keeps them.
TEST_F(ModemFixture, OnlyAPacedVirtualModemKeepsTheModemPauses) {
  open();
  EXPECT_FALSE(port->modem_pauses());
  PortOptions paced = modem_options();
  paced.modem_rate_limit = true;
  open(paced);
  EXPECT_TRUE(port->modem_pauses());
}

TEST(VirtualModemPair, RateLimitPacesToTheReportedSpeed) {
  PortOptions o = modem_options();
  o.modem_speed = 96000;  // 9600 bytes a second
  o.modem_rate_limit = true;
  TwoModems m;
  ASSERT_TRUE(m.connect(o));
  // Four seconds' worth of data at 9600 bytes a second. The limits below allow 4800 to 10080 bytes
  // a second, so the transfer must take between about 3.8 and 8 seconds.
  const size_t kSize = 38400;
  std::string data = testing::pattern(kSize, 5);
  int64_t start = now_ms();
  std::thread sender([&] {
    m.a->put_block(reinterpret_cast<const uint8_t*>(data.data()), kSize);
  });
  std::string got = read_port(*m.b, kSize, 30000);
  int64_t elapsed = now_ms() - start;
  sender.join();
  EXPECT_TRUE(got == data);
  double rate = static_cast<double>(kSize) * 1000.0 / static_cast<double>(elapsed);
  std::printf("virtual modem paced: %.0f bytes/s (setting 9600)\n", rate);
  EXPECT_LT(rate, 9600 * 1.05);
  EXPECT_GT(rate, 9600 * 0.5);
}

TEST_F(ModemFixture, PeerClosingMidWriteEndsTheCallWithoutHanging) {
  open();
  int fd = dial_listener();
  ASSERT_GE(fd, 0);
  std::string data = testing::pattern(4 * 1024 * 1024, 9);
  // The far end takes 100000 of the 4 MiB and closes, so the writer is in the middle of its block
  // when the connection goes.
  std::thread closer([&] {
    testing::read_exactly(fd, 100000, 5000);
    testing::close_fd(fd);
  });
  int64_t start = now_ms();
  int put = port->put_block(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  closer.join();
  // The failed write gives 0, the drain reports failure instead of waiting for its time-out, and
  // the bytes thrown away show up in dropped_on_hangup().
  EXPECT_EQ(put, 0);
  EXPECT_EQ(port->drain_tx(true), kPortFailed);
  EXPECT_LT(now_ms() - start, 30000);
  EXPECT_TRUE(wait_for([&] { return port->carrier() == kNoCarrier; }, 5000));
  EXPECT_GT(port->dropped_on_hangup(), 0);
  EXPECT_NE(read_until(*port, "NO CARRIER", 5000).find("NO CARRIER"), std::string::npos);
}

}  // namespace
}  // namespace korvex
