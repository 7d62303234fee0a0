// The modem dialogue over the real port driver: the virtual modem with
// loopback TCP peers, and the line simulator playing a Hayes modem on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/log_sink.h"
#include "serial/modem_dialogue.h"
#include "serial/serial_port.h"
#include "serial/virtual_modem.h"
#include "testing/line_support.h"

namespace korvex {
namespace {

using testing::now_ms;

// A host whose handshake is a small exchange run by the test.
class ExchangeHost : public ModemHost {
 public:
  // Left empty, it makes handshake() return -1, so a test that expects a session has to set it
  // before dialling or answering.
  std::function<int(SessionRole)> on_handshake;
  int handshake(SessionRole role) override { return on_handshake ? on_handshake(role) : -1; }
  // Reports success without moving data, so the result of on_handshake alone decides which outcome
  // a test sees.
  bool transfer(SessionRole) override { return true; }
};

// Member order matters here: line keeps a reference to port, and the dialogue is built from port,
// line, host and settings. Being declared last, d is destroyed before all of them.
struct Rig {
  explicit Rig(PortOptions options) : port(std::move(options)), line(port) {
    // A constructor cannot use the ASSERT macros, because they return from the function. A failure
    // here is recorded and construction carries on.
    EXPECT_EQ(port.allocate(), 0);
    EXPECT_EQ(port.open(), 0);
    settings.baud = 38400;
    settings.dial_prefixes = {{0, "ATD"}};
    settings.connect_table = builtin_connect_table();
    // Both limits are longer than the 10 s dial timeout given to the virtual modem, so the modem's
    // own limit is the shorter one.
    settings.wait_carrier_s = 20;
    settings.time_dial_s = 20;
  }
  ~Rig() { port.close(); }
  // The dialogue is built on first use and then kept, so state such as ring_count carries over
  // from one call to the next within a test.
  ModemDialogue& dialogue() {
    if (!d) d = std::make_unique<ModemDialogue>(port, line, system_clock(), host, settings);
    return *d;
  }

  SerialPort port;
  SerialModemLine line;
  ExchangeHost host;
  ModemSettings settings;
  std::unique_ptr<ModemDialogue> d;
};

PortOptions virtual_modem_options() {
  PortOptions o;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. listen_port_of()
  // finds out which one was bound.
  o.port = "tcp:127.0.0.1:0";
  o.baud = 38400;
  o.modem_ring_ms = 300;
  o.modem_dial_timeout_s = 10;
  return o;
}

int listen_port_of(SerialPort& port) {
  // The cast gives null when the port runs on another kind of device; the resulting -1 then fails
  // the caller's check for a positive port.
  auto* modem = dynamic_cast<VirtualModem*>(port.device());
  return modem == nullptr ? -1 : modem->listen_port();
}

// The calling side's exchange: wait for the peer's greeting, answer it.
int caller_exchange(SerialPort& port) {
  // The returned text is searched for the greeting itself, so an empty or partial read after 10 s
  // counts as a failed session.
  if (testing::read_until(port, "HELLO FROM PEER", 10000).find("HELLO FROM PEER") ==
      std::string::npos) {
    return SESSION_FAILED;
  }
  testing::put_text(port, "HELLO FROM CALLER\r");
  // The answer has to go out before SESSION_READY lets the dialogue finish and hang up, because
  // the tests look for it in the peer's received text.
  port.drain_tx(false);
  return SESSION_READY;
}

// A TCP peer that accepts one call, greets, waits for the answer and then
// for the hang-up.
struct GreetingPeer {
  // Listening starts before the thread does, so tcp_port is valid as soon as the constructor
  // returns and a call may arrive before accept_one() runs. The thread captures this, so the
  // object must stay where it is.
  explicit GreetingPeer(bool silent = false) {
    listen_fd = testing::listen_loopback(&tcp_port);
    thread = std::thread([this, silent] {
      int fd = testing::accept_one(listen_fd, 15000);
      // Without a call in 15 s, received stays empty and saw_hang_up stays false, so the test
      // fails on its checks instead of blocking.
      if (fd < 0) return;
      if (!silent) {
        testing::write_all(fd, "HELLO FROM PEER\r");
      }
      bool eof = false;
      received = testing::read_to_eof(fd, 20000, &eof);
      // eof becomes true only if the other side closes; when the 20 s run out first, no hang-up is
      // recorded.
      saw_hang_up = eof;
      testing::close_fd(fd);
    });
  }
  ~GreetingPeer() {
    // Destroying a joinable std::thread ends the program, so a test that returns early is covered
    // here. The socket is closed after the join because the thread still uses it.
    if (thread.joinable()) thread.join();
    testing::close_fd(listen_fd);
  }
  void join() { thread.join(); }

  int listen_fd = -1;
  int tcp_port = 0;
  std::thread thread;
  // A plain string written by the thread, so read it only after join().
  std::string received;
  std::atomic<bool> saw_hang_up{false};
};

DialRequest loopback_request(int tcp_port) {
  DialRequest r;
  r.address = Address{2, 5020, 77, 0};
  r.phone = "127.0.0.1:" + std::to_string(tcp_port);
  return r;
}

TEST(VirtualModemDialogue, DialReachesListenerAndHangsUpAfterTheSession) {
  Rig rig(virtual_modem_options());
  GreetingPeer peer;
  rig.host.on_handshake = [&](SessionRole) { return caller_exchange(rig.port); };
  rig.dialogue().initialise();
  EXPECT_TRUE(rig.dialogue().state().reply.ok);
  DialRequest r = loopback_request(peer.tcp_port);
  // kDialTransfer needs both halves to succeed: the handshake returns SESSION_READY and the host's
  // transfer() returns true.
  EXPECT_EQ(rig.dialogue().dial(r), kDialTransfer);
  EXPECT_EQ(rig.dialogue().state().connection.speed, 33600u);
  EXPECT_EQ(rig.dialogue().state().connection.max_block, 8192);
  EXPECT_EQ(rig.dialogue().state().connection.start_block, 1024);
  peer.join();
  EXPECT_NE(peer.received.find("HELLO FROM CALLER"), std::string::npos);
  EXPECT_TRUE(peer.saw_hang_up);
  EXPECT_EQ(rig.port.carrier_raw(), kNoCarrier);
  EXPECT_EQ(rig.port.current_speed(), 33600);  // the speed stays until the next answer
}

// The caller runs in its own thread while the main thread polls for the ring. Only answer() starts
// the handshake, whose "EMSI_REQ" releases the caller from its first read.
TEST(VirtualModemDialogue, AnswersARingingConnection) {
  Rig rig(virtual_modem_options());
  rig.dialogue().initialise();
  const int modem_port = listen_port_of(rig.port);
  ASSERT_GT(modem_port, 0);
  std::string caller_got;
  std::atomic<bool> caller_saw_hang_up{false};
  std::thread caller([&] {
    int fd = testing::connect_loopback(modem_port);
    if (fd < 0) return;
    caller_got = testing::read_exactly(fd, 8, 15000);  // "EMSI_REQ"
    testing::write_all(fd, "EMSI_DAT from caller\r");
    bool eof = false;
    testing::read_to_eof(fd, 20000, &eof);
    caller_saw_hang_up = eof;
    testing::close_fd(fd);
  });
  int64_t end = now_ms() + 10000;
  // Replies are read only when the test asks for them, so the ring is counted by this polling,
  // which gives up after 10 s.
  while (rig.dialogue().state().ring_count == 0 && now_ms() < end) {
    rig.dialogue().read_replies();
  }
  ASSERT_GT(rig.dialogue().state().ring_count, 0);
  rig.host.on_handshake = [&](SessionRole role) {
    EXPECT_EQ(role, SessionRole::kAnswering);
    testing::put_text(rig.port, "EMSI_REQ");
    std::string got = testing::read_until(rig.port, "EMSI_DAT from caller", 10000);
    return got.find("EMSI_DAT from caller") != std::string::npos ? SESSION_READY : SESSION_FAILED;
  };
  EXPECT_EQ(rig.dialogue().answer(), SESSION_READY);
  // The join comes before caller_got is read, since that string is written by the caller thread
  // without a lock.
  caller.join();
  EXPECT_EQ(caller_got, "EMSI_REQ");
  EXPECT_TRUE(caller_saw_hang_up);
  EXPECT_EQ(rig.dialogue().state().connection.speed, 33600u);
  EXPECT_EQ(rig.dialogue().state().ring_count, 0);
}

// The call connects but the handshake fails after 2 s, so dial() ends with kDialConnected rather
// than kDialTransfer, and the peer must still see the line close.
TEST(VirtualModemDialogue, SilentPeerEndsInAHangUpWithinItsTime) {
  Rig rig(virtual_modem_options());
  GreetingPeer peer(/*silent=*/true);
  rig.host.on_handshake = [&](SessionRole) {
    // The handshake gives up on a peer that says nothing.
    std::string got = testing::read_until(rig.port, "HELLO", 2000);
    return got.find("HELLO") == std::string::npos ? SESSION_FAILED : SESSION_READY;
  };
  const int64_t start = now_ms();
  DialRequest r = loopback_request(peer.tcp_port);
  EXPECT_EQ(rig.dialogue().dial(r), kDialConnected);
  peer.join();
  EXPECT_TRUE(peer.saw_hang_up);
  EXPECT_LT(now_ms() - start, 20000);
}

TEST(VirtualModemDialogue, RefusedCallIsNoCarrierAndAnAttempt) {
  Rig rig(virtual_modem_options());
  int closed_port = 0;
  // Opening a listener and closing it again yields a port number on which nothing listens, so the
  // connection is refused.
  int fd = testing::listen_loopback(&closed_port);
  testing::close_fd(fd);
  DialRequest r = loopback_request(closed_port);
  // The whole value is compared, so both flags must be set and no other.
  EXPECT_EQ(rig.dialogue().dial(r), kDialNoCarrier | kDialAttempt);
}

// The line simulator plays the modem on a pseudo-terminal.
PortOptions pty_options(const std::string& link) {
  PortOptions o;
  o.port = link;
  o.baud = 38400;
  // A pseudo-terminal has no RTS/CTS lines to carry hardware flow control.
  o.hardware_flow = false;
  return o;
}

TEST(LineSimDialogue, DialThroughASimulatedModem) {
  testing::TempTree dir;
  GreetingPeer peer;
  // The peer has to exist first because its port number goes into the simulator's arguments, and
  // the simulator must be ready before the rig opens the link it provides.
  testing::LineSim sim({"--a", "pty:" + dir.root() + "/modem", "--b",
                        "tcp-connect:127.0.0.1:" + std::to_string(peer.tcp_port), "--modem", "a",
                        "--connect-speed", "19200"},
                       dir.root());
  ASSERT_TRUE(sim.ok());
  Rig rig(pty_options(dir.root() + "/modem"));
  rig.host.on_handshake = [&](SessionRole) { return caller_exchange(rig.port); };
  rig.dialogue().initialise();
  DialRequest r = loopback_request(peer.tcp_port);
  // The simulator already has its TCP target from --b, so the number dialled need not be an
  // address.
  r.phone = "5551234";
  EXPECT_EQ(rig.dialogue().dial(r), kDialTransfer);
  EXPECT_EQ(rig.dialogue().state().connection.speed, 19200u);
  // The starting block follows the connect speed: 512 at 19200 here, against 1024 at 33600 in the
  // virtual modem test.
  EXPECT_EQ(rig.dialogue().state().connection.start_block, 512);
  peer.join();
  EXPECT_NE(peer.received.find("HELLO FROM CALLER"), std::string::npos);
  EXPECT_TRUE(peer.saw_hang_up);
}

TEST(LineSimDialogue, AnswerThroughASimulatedModem) {
  testing::TempTree dir;
  testing::LineSim sim({"--a", "pty:" + dir.root() + "/modem", "--b", "tcp-listen:127.0.0.1:0",
                        "--modem", "a", "--connect-speed", "28800"},
                       dir.root());
  ASSERT_TRUE(sim.ok());
  // The simulator was told to listen on port 0, so the real port has to be taken from its ready
  // text before a caller can connect.
  const long b_port = testing::json_number(sim.ready_text(), "b_port");
  ASSERT_GT(b_port, 0);
  Rig rig(pty_options(dir.root() + "/modem"));
  rig.dialogue().initialise();
  std::string caller_got;
  std::thread caller([&] {
    int fd = testing::connect_loopback(static_cast<int>(b_port));
    if (fd < 0) return;
    caller_got = testing::read_exactly(fd, 8, 20000);
    testing::write_all(fd, "EMSI_DAT from caller\r");
    bool eof = false;
    testing::read_to_eof(fd, 20000, &eof);
    testing::close_fd(fd);
  });
  int64_t end = now_ms() + 15000;
  while (rig.dialogue().state().ring_count == 0 && now_ms() < end) {
    rig.dialogue().read_replies();
  }
  ASSERT_GT(rig.dialogue().state().ring_count, 0);
  rig.host.on_handshake = [&](SessionRole) {
    testing::put_text(rig.port, "EMSI_REQ");
    std::string got = testing::read_until(rig.port, "EMSI_DAT from caller", 10000);
    return got.find("EMSI_DAT from caller") != std::string::npos ? SESSION_READY : SESSION_FAILED;
  };
  EXPECT_EQ(rig.dialogue().answer(), SESSION_READY);
  caller.join();
  EXPECT_EQ(caller_got, "EMSI_REQ");
  // The speed comes from the simulator's --connect-speed, not from the 38400 baud at which the
  // port was opened.
  EXPECT_EQ(rig.dialogue().state().connection.speed, 28800u);
}

}  // namespace
}  // namespace korvex
