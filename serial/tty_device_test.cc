/*
 * Runs SerialPort and the kernel's modem-status wait against real terminals. In the port tests the
 * slave end of a pseudo-terminal is the port's device, while the test holds the master end and
 * writes the modem's part, including the CONNECT and NO CARRIER lines from which TtyDevice derives
 * carrier when a device has no modem lines. Changes that arrive through another thread or the
 * kernel are polled for with a deadline, so a missing one fails the test instead of hanging it.
 */
#include "serial/tty_device.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "serial/serial_port.h"
#include "testing/line_support.h"

namespace korvex {
namespace {

using testing::now_ms;

// Checks cond about every 5 ms and once more after the deadline, so a change during the last sleep
// still counts.
bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// poll() reports POLLHUP on the master once no slave descriptor is open; the zero time-out makes
// this a sample, not a wait.
bool master_sees_hangup(int master) {
  pollfd p{master, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

struct PtyFixture : ::testing::Test {
  // Declared before port, so it is destroyed after it and the port closes while its master end
  // still exists.
  testing::PtyPair pty;
  std::unique_ptr<SerialPort> port;
  void SetUp() override {
    ASSERT_GE(pty.master, 0);
    PortOptions options;
    options.port = pty.slave_path;
    options.hardware_flow = false;
    port = std::make_unique<SerialPort>(options);
    ASSERT_EQ(port->open(), 0);
    ASSERT_GE(port->handle(), 0);
  }
};

TEST_F(PtyFixture, ThreeMegabytesEachWayArriveByteExact) {
  const size_t kSize = 3 * 1024 * 1024;
  std::string to_port = testing::pattern(kSize, 1);
  std::string from_port = testing::pattern(kSize, 2);
  std::string master_got;
  // A pseudo-terminal buffers far less than 3 MB, so each direction needs a writer and a reader
  // running at once; a single thread would block with nobody emptying the other end.
  std::thread writer([&] { testing::write_all(pty.master, to_port); });
  std::thread reader([&] { master_got = testing::read_exactly(pty.master, kSize, 60000); });
  std::thread sender([&] {
    EXPECT_EQ(port->put_block(reinterpret_cast<const uint8_t*>(from_port.data()), kSize), 0);
  });
  std::string port_got;
  port_got.reserve(kSize);
  int64_t end = now_ms() + 60000;
  while (port_got.size() < kSize && now_ms() < end) {
    if (port->ready()) {
      port_got.push_back(static_cast<char>(port->get()));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  sender.join();
  writer.join();
  reader.join();
  EXPECT_EQ(port_got.size(), kSize);
  EXPECT_TRUE(port_got == to_port);
  EXPECT_EQ(master_got.size(), kSize);
  EXPECT_TRUE(master_got == from_port);
  EXPECT_EQ(port->dropped_on_hangup(), 0);
}

TEST_F(PtyFixture, CarrierFollowsConnectAndNoCarrierReplies) {
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  testing::write_all(pty.master, "\r\nCONNECT 33600/ARQ\r\n");
  EXPECT_TRUE(wait_for([&] { return port->carrier_raw() == kCarrierPresent; }, 3000));
  // Session data that merely contains the words does not drop carrier.
  testing::write_all(pty.master, "xx NO CARRIER inside a line\r\n");
  // Gives the port time to read the line; checked at once, carrier would still be on simply
  // because nothing had been parsed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(port->carrier_raw(), kCarrierPresent);
  testing::write_all(pty.master, "\r\nNO CARRIER\r\n");
  EXPECT_TRUE(wait_for([&] { return port->carrier_raw() == kNoCarrier; }, 3000));
}

TEST_F(PtyFixture, DtrDropClosesTheDeviceAndRaiseReopensIt) {
  testing::write_all(pty.master, "\r\nCONNECT 9600\r\n");
  ASSERT_TRUE(wait_for([&] { return port->carrier_raw() == kCarrierPresent; }, 3000));
  // With no DTR line to drop, the device closes its descriptor, which also resets the carrier
  // learned from replies.
  port->set_dtr(false);
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  EXPECT_TRUE(wait_for([&] { return master_sees_hangup(pty.master); }, 3000));
  port->set_dtr(true);
  EXPECT_TRUE(wait_for([&] { return !master_sees_hangup(pty.master); }, 3000));
  testing::put_text(*port, "back");
  EXPECT_EQ(testing::read_exactly(pty.master, 4, 3000), "back");
}

TEST_F(PtyFixture, OutputPurgeDoesNotThrowAwayBytesHandedToThePty) {
  testing::put_text(*port, "last bytes of a session");
  // Draining first gets the bytes out to the pseudo-terminal, so the purge that follows is tested
  // on bytes already handed over.
  ASSERT_EQ(port->drain_tx(false), kPortOk);
  EXPECT_EQ(port->purge_out(), 0);
  EXPECT_EQ(testing::read_exactly(pty.master, 23, 3000), "last bytes of a session");
}

TEST(PtyVanishing, PortThatVanishesEndsInNoCarrierWithoutHanging) {
  auto pty = std::make_unique<testing::PtyPair>();
  PortOptions options;
  options.port = pty->slave_path;
  options.carrier_delay = 20;
  SerialPort port(options);
  ASSERT_EQ(port.open(), 0);
  testing::write_all(pty->master, "\r\nCONNECT 33600\r\n");
  ASSERT_TRUE(wait_for([&] { return port.carrier_raw() == kCarrierPresent; }, 3000));
  // Takes the CONNECT reply out of the input, so that get() returning 0 below means nothing is
  // left.
  testing::read_until(port, "33600\r\n", 3000);
  pty.reset();  // the other side goes away for good
  EXPECT_TRUE(wait_for([&] { return port.carrier() == kNoCarrier; }, 3000));
  EXPECT_EQ(port.handle(), -1);
  EXPECT_EQ(port.get(), 0);
  testing::put_text(port, "into the void");
  int64_t start = now_ms();
  EXPECT_EQ(port.drain_tx(true), kPortFailed);
  EXPECT_EQ(port.drain_tx(false), kPortOk);
  EXPECT_LT(now_ms() - start, 5000);
  // "into the void" is 13 bytes, none of which could be delivered.
  EXPECT_EQ(port.dropped_on_hangup(), 13);
  port.close();
  EXPECT_FALSE(port.is_open());
}

// The kernel's wait for a modem-status change: refused at once by a
// pseudo-terminal (the port then samples), and on a serial device ended by its
// time-out or by another thread. A serial device with modem lines is taken
// from KORVEX_TEST_SERIAL, else /dev/ttyS0 when it has them; the test only
// opens it and reads its lines, it changes no setting.
TEST(ModemStatusWait, PseudoTerminalRefusesSerialDeviceEndsOnTimeOrInterrupt) {
  testing::PtyPair pty;
  int slave = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  line_os::ModemStatusWait pty_wait;
  int64_t start = now_ms();
  EXPECT_EQ(pty_wait.wait(slave, 5000), line_os::ModemStatusWait::kCannotWait);
  EXPECT_LT(now_ms() - start, 1000);
  ::close(slave);

  const char* named = std::getenv("KORVEX_TEST_SERIAL");
  std::string path = named != nullptr ? named : "/dev/ttyS0";
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int bits = 0;
  if (fd < 0 || !line_os::tty_modem_bits(fd, &bits)) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no serial device with modem lines at " << path;
  }
  line_os::ModemStatusWait wait;
  start = now_ms();
  auto timed = wait.wait(fd, 300);
  int64_t took = now_ms() - start;
  if (timed == line_os::ModemStatusWait::kCannotWait) {
    ::close(fd);
    GTEST_SKIP() << path << " has no modem-status wait";
  }
  // Only a kEnded result must have lasted about the 300 ms asked for; 250 leaves some slack.
  if (timed == line_os::ModemStatusWait::kEnded) {
    EXPECT_GE(took, 250);
  }
  EXPECT_LT(took, 5000);

  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wait.interrupt();
  });
  start = now_ms();
  // Asks for 20 s and is interrupted after about 200 ms, so a wait that ignored interrupt() would
  // break the 5 s limit.
  wait.wait(fd, 20000);
  EXPECT_LT(now_ms() - start, 5000);
  interrupter.join();
  ::close(fd);
}

}  // namespace
}  // namespace korvex
