/*
 * Exercises the port driver with its real threads over a fake line whose state the tests change
 * while the port runs. The fixture's factory gives each open() a new FakeLine over one shared
 * state, where a test sets input, carrier and write budget and reads back what was written.
 * Because the threads act on their own time, tests poll with a deadline or sleep before they
 * check. Two plain tests at the start and end of the failure and format cases use the default
 * device factory and the port text parser instead.
 */
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/line_support.h"

namespace korvex {
namespace {

using testing::FakeLine;
using testing::now_ms;

// Global because the hook is a plain function pointer and cannot capture a fixture. A test that
// counts must reset it first.
std::atomic<int> g_refreshes{0};
void count_refresh() { ++g_refreshes; }

// A port over a fake line the test steers.
struct FakePortFixture : ::testing::Test {
  // Declared before port and so destroyed after it: the port's destructor still closes a FakeLine
  // that points to this state.
  FakeLine::State line;
  PortOptions options;
  std::unique_ptr<SerialPort> port;

  // Builds the port without opening it, so a test can still prepare the line before the threads
  // start.
  void make(int carrier_delay = 0) {
    options.port = "/dev/fake";
    options.carrier_delay = carrier_delay;
    port = std::make_unique<SerialPort>(
        options, system_clock(),
        [this](const PortOptions&) { return std::make_unique<FakeLine>(&line); });
  }
  // Changes made while the port is open go through here; the tests assign to line directly only
  // before open().
  void update(const std::function<void(FakeLine::State&)>& f) { FakeLine::update(&line, f); }
  size_t written() {
    std::lock_guard<std::mutex> lock(line.mutex);
    return line.written.size();
  }
  // Waits until the line has taken `n` bytes.
  bool wait_written(size_t n, int timeout_ms = 5000) {
    // The transmit thread writes in the background, so the count is polled rather than read once.
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      if (written() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(FakePortFixture, PutIsRefusedAtFullBufferUntilDrainedBelowLowMark) {
  make();
  line.write_budget = 0;  // the line takes nothing yet
  ASSERT_EQ(port->open(), 0);
  // Queues 16383 bytes, one less than the buffer size, with values that wrap at 256. Nothing
  // leaves, since the write budget is 0.
  for (int i = 0; i < SerialPort::kBufferSize - 1; ++i) {
    ASSERT_EQ(port->put(static_cast<uint8_t>(i)), kPortOk) << "byte " << i;
  }
  EXPECT_EQ(port->put(0x55), kPortFailed);  // 16383 queued: full
  // Holding the transmit lock gives no extra room: put_unlocked() obeys the same full flag.
  EXPECT_EQ(port->lock_tx(), 0);
  EXPECT_EQ(port->put_unlocked(0x55), kPortFailed);
  EXPECT_EQ(port->unlock_tx(), 0);

  // Drained to 16383 - 10000 = 6383 bytes: still above the low mark.
  update([](FakeLine::State& s) { s.write_budget = 10000; });
  // There is space for 10000 bytes now, but 6383 is not below 5461, so the full flag stays set and
  // the put is refused.
  ASSERT_TRUE(wait_written(10000));
  EXPECT_EQ(port->put(0x55), kPortFailed);

  // Drained below 5461: accepted again.
  update([](FakeLine::State& s) { s.write_budget = 1000; });
  // 16383 - 11000 = 5383 bytes are left, below the low mark.
  ASSERT_TRUE(wait_written(11000));
  // The line counts the bytes before the transmit thread clears the full flag, so the first put
  // may still be refused and is repeated.
  int64_t end = now_ms() + 2000;
  int result = kPortFailed;
  while (result != kPortOk && now_ms() < end) result = port->put(0xAA);
  EXPECT_EQ(result, kPortOk);

  // Every byte accepted reaches the line, in order.
  update([](FakeLine::State& s) { s.write_budget = -1; });
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  std::lock_guard<std::mutex> lock(line.mutex);
  // 16383 bytes from the loop and the one 0xAA make 16384. The refused 0x55 bytes must not appear.
  ASSERT_EQ(line.written.size(), static_cast<size_t>(SerialPort::kBufferSize));
  for (int i = 0; i < SerialPort::kBufferSize - 1; ++i) {
    ASSERT_EQ(static_cast<uint8_t>(line.written[static_cast<size_t>(i)]), static_cast<uint8_t>(i));
  }
  EXPECT_EQ(static_cast<uint8_t>(line.written.back()), 0xAA);
}

TEST_F(FakePortFixture, GetOnEmptyBufferReturnsZeroAndRefreshesStatus) {
  make();
  ASSERT_EQ(port->open(), 0);
  // The hook is set after open(), which itself refreshes the status when it raises DTR.
  port->set_hooks(count_refresh, nullptr);
  g_refreshes = 0;
  // ready() does not refresh, so the single refresh counted below comes from get() on the empty
  // buffer.
  EXPECT_EQ(port->ready(), 0);
  EXPECT_EQ(port->get(), 0);
  EXPECT_EQ(g_refreshes.load(), 1);
  EXPECT_EQ(port->port_status() & kStatusDataSeen, 0);

  // A received zero byte is told apart by ready().
  update([](FakeLine::State& s) { s.input = std::string("\0A", 2); });
  std::string got = testing::read_until(*port, "A", 3000);
  EXPECT_EQ(got, std::string("\0A", 2));
  // Still 1: reading bytes that are present calls no refresh.
  EXPECT_EQ(g_refreshes.load(), 1);
}

TEST_F(FakePortFixture, CarrierDropShorterThanDelayIsReportedAsGrace) {
  make(50);  // Carrier_Delay 50 hundredths = 0.5 s
  update([](FakeLine::State& s) { s.carrier = true; });
  ASSERT_EQ(port->open(), 0);
  EXPECT_EQ(port->carrier(), kCarrierPresent);
  EXPECT_EQ(port->carrier_raw(), kCarrierPresent);

  update([](FakeLine::State& s) { s.carrier = false; });
  int64_t dropped = now_ms();
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  // The time is taken after the call, so asked covers at least the moment at which carrier()
  // looked at the clock.
  int during = port->carrier();
  int64_t asked = now_ms() - dropped;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  update([](FakeLine::State& s) { s.carrier = true; });
  // On a slow machine the 500 ms of grace may have run out before the call, so the result is
  // judged only when it came within 400 ms.
  if (asked < 400) {
    EXPECT_EQ(during, kCarrierGrace);
  }
  EXPECT_EQ(port->carrier(), kCarrierPresent);

  // A drop longer than the delay ends in no carrier.
  update([](FakeLine::State& s) { s.carrier = false; });
  // 700 ms is past the 500 ms delay, even though the status thread may have noted the carrier
  // slightly after the last call.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(port->carrier(), kNoCarrier);
  // Nothing is queued, yet the drain fails because it tests carrier before the buffer.
  EXPECT_EQ(port->drain_tx(true), kPortFailed);
}

TEST_F(FakePortFixture, WithoutDelayCarrierIsTheRawLine) {
  make(0);
  update([](FakeLine::State& s) { s.carrier = true; });
  ASSERT_EQ(port->open(), 0);
  EXPECT_EQ(port->carrier(), kCarrierPresent);
  update([](FakeLine::State& s) { s.carrier = false; });
  // Carrier was present a moment ago, but a delay of 0 leaves out the grace test.
  EXPECT_EQ(port->carrier(), kNoCarrier);
  port->close();
  EXPECT_EQ(port->carrier(), kNoCarrier);
  EXPECT_EQ(port->carrier_raw(), kNoCarrier);
  EXPECT_EQ(port->ready(), 0);
}

TEST_F(FakePortFixture, CloseThenOpenStartsFreshThreadsAndMovesData) {
  make();
  ASSERT_EQ(port->open(), 0);
  EXPECT_EQ(port->thread_starts(), 3);
  // The second open() returns before the factory is asked, which is why the line counts two opens
  // at the end and not three.
  EXPECT_EQ(port->open(), 0);  // already open: nothing new
  EXPECT_EQ(port->thread_starts(), 3);
  port->close();
  EXPECT_FALSE(port->is_open());
  EXPECT_EQ(port->put(1), kPortFailed);
  ASSERT_EQ(port->open(), 0);
  EXPECT_EQ(port->thread_starts(), 6);
  EXPECT_EQ(line.opens, 2);
  update([](FakeLine::State& s) { s.input = "after reopen"; });
  EXPECT_EQ(testing::read_until(*port, "reopen", 3000), "after reopen");
  testing::put_text(*port, "out");
  // "out" must be written by the new transmit thread: the drain returns once that thread has
  // emptied the buffer.
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  std::lock_guard<std::mutex> lock(line.mutex);
  EXPECT_EQ(line.written, "out");
}

TEST_F(FakePortFixture, DeviceThatCannotBeOpenedFailsAndRetriesEnd) {
  make();
  line.fail_open = true;
  EXPECT_EQ(port->open(), kPortFailed);
  EXPECT_FALSE(port->is_open());
  int64_t start = now_ms();
  // Attempts fall at about 0, 50, 100 and so on up to 300 ms. The bounds below are loose, at least
  // 4 opens with the direct one and under 5 s, to allow for slow machines.
  EXPECT_EQ(port->open_with_retries(50, 300), kPortFailed);
  EXPECT_GE(line.opens, 4);
  EXPECT_LT(now_ms() - start, 5000);
  // The device appears: the next attempt succeeds.
  update([](FakeLine::State& s) { s.fail_open = false; });
  EXPECT_EQ(port->open_with_retries(50, 300), kPortOk);
  EXPECT_TRUE(port->is_open());
}

TEST(SerialPortOpen, MissingDevicePathFailsAndNoPortIsNoError) {
  PortOptions missing;
  missing.port = "/nonexistent/ttyKORVEX";
  // Uses the default factory, so a real open of a missing path fails here.
  SerialPort a(missing);
  EXPECT_EQ(a.open(), kPortFailed);
  // The port never opened: its buffer is empty and get() gives 0 without touching a device.
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(a.carrier(), kNoCarrier);

  PortOptions none;
  SerialPort b(none);
  // No port text counts as success without a line, so is_open() is what tells the two apart.
  EXPECT_EQ(b.open(), kPortOk);
  EXPECT_FALSE(b.is_open());

  PortOptions junk;
  junk.port = "COMX";
  SerialPort c(junk);
  // Text that is present but unusable still counts as configured, so open() goes on and fails at
  // the device.
  EXPECT_EQ(c.open(), kPortFailed);
}

TEST_F(FakePortFixture, HangUpMidWriteEndsInCarrierLossNotAHang) {
  make();
  update([](FakeLine::State& s) {
    s.carrier = true;
    s.write_budget = 100;
  });
  ASSERT_EQ(port->open(), 0);
  std::string data = testing::pattern(5000, 7);
  testing::put_text(*port, data);
  // Makes sure the hang-up falls in the middle of the data: 100 bytes are out and the rest is
  // still queued.
  ASSERT_TRUE(wait_written(100));
  update([](FakeLine::State& s) {
    s.carrier = false;
    s.hung_up = true;
  });
  int64_t start = now_ms();
  EXPECT_EQ(port->drain_tx(true), kPortFailed);
  EXPECT_LT(now_ms() - start, 5000);
  // The undeliverable bytes are dropped and counted, never reported sent.
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  // 100 written and 4900 dropped make 5000. Testing the sum shows that each byte was counted on
  // one side or the other.
  EXPECT_EQ(port->dropped_on_hangup() + static_cast<int64_t>(written()),
            static_cast<int64_t>(data.size()));
}

TEST_F(FakePortFixture, FloodWhileReceiveBufferFullLosesNothing) {
  make();
  std::string flood = testing::pattern(100000, 3);
  ASSERT_EQ(port->open(), 0);
  update([&](FakeLine::State& s) { s.input = flood; });
  // Let the receive buffer fill up while nobody reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(line.mutex);
    // The receive buffer fills to its whole 16384 bytes, so 100000 - 16384 = 83616 stay in the
    // line.
    EXPECT_EQ(line.input.size(), flood.size() - SerialPort::kBufferSize);
  }
  std::string got;
  int64_t end = now_ms() + 20000;
  while (got.size() < flood.size() && now_ms() < end) {
    // ready() is asked before each get(), since a zero from get() alone could also mean an empty
    // buffer.
    if (port->ready()) {
      got.push_back(static_cast<char>(port->get()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(got == flood) << "got " << got.size() << " of " << flood.size();
}

TEST_F(FakePortFixture, BlockPutUnderTransmitLockAndPurges) {
  make();
  line.write_budget = 0;
  ASSERT_EQ(port->open(), 0);
  ASSERT_EQ(port->lock_tx(), 0);
  for (char c : std::string("block")) EXPECT_EQ(port->put_unlocked(static_cast<uint8_t>(c)), 0);
  EXPECT_EQ(port->unlock_tx(), 0);
  EXPECT_EQ(port->unlock_tx(), kPortFailed);  // not held any more
  // The write budget is 0, so the bytes are still queued and the sending bit must show.
  EXPECT_NE(port->port_status() & kStatusSending, 0);
  EXPECT_EQ(port->purge_out(), 0);
  // The line accepts data from here on, so any byte of "block" that survived the purge would show
  // up in the final comparison.
  update([](FakeLine::State& s) { s.write_budget = -1; s.input = "stale"; });
  testing::read_until(*port, "stale", 2000);
  update([](FakeLine::State& s) { s.input = "junk"; });
  // Gives the receive thread time to move "junk" into its own buffer, so the purge has to clear
  // that and not just the line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(port->purge_in(), 0);
  EXPECT_EQ(port->ready(), 0);
  testing::put_text(*port, "fresh");
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  std::lock_guard<std::mutex> lock(line.mutex);
  EXPECT_EQ(line.written, "fresh");
}

// Every put form works while the caller holds the transmit lock itself
// (none takes it a second time), and a purge waits for a lock that another
// holder keeps longer than 4 s instead of leaving bytes queued that drain_tx
// would then report gone.
TEST_F(FakePortFixture, PutsUnderOurLockAndPurgeAgainstALongHeldLock) {
  make();
  line.write_budget = 0;
  ASSERT_EQ(port->open(), 0);
  ASSERT_EQ(port->lock_tx(), 0);
  const int64_t start = now_ms();
  EXPECT_EQ(port->put('a'), kPortOk);
  EXPECT_EQ(port->put_wait('b'), kPortOk);
  EXPECT_EQ(port->put_block(reinterpret_cast<const uint8_t*>("cd"), 2), kPortOk);
  EXPECT_EQ(port->put_unlocked('e'), kPortOk);
  // A put that tried to take the lock again would wait 4 s or more, so finishing within 1 s shows
  // that each form stored its bytes directly.
  EXPECT_LT(now_ms() - start, 1000);
  EXPECT_EQ(port->unlock_tx(), 0);
  update([](FakeLine::State& s) { s.write_budget = -1; });
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  EXPECT_TRUE(wait_written(5));

  // Shuts the line so that "stale" stays queued while the other thread takes the transmit lock.
  update([](FakeLine::State& s) { s.write_budget = 0; });
  testing::put_text(*port, "stale");
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    ASSERT_EQ(port->lock_tx(), 0);
    holding = true;
    // 4.5 s is longer than the 4 s limit of the put methods, so a purge with that limit would give
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    port->unlock_tx();
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reopened only once the holder has the lock; earlier, the transmit thread could have sent
  // "stale" before the purge.
  update([](FakeLine::State& s) { s.write_budget = -1; });
  EXPECT_EQ(port->purge_out(), 0);
  holder.join();
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  testing::put_text(*port, "fresh");
  EXPECT_EQ(port->drain_tx(false), kPortOk);
  EXPECT_TRUE(wait_written(10));
  // Ten bytes are the five from the first part and "fresh". The pause gives any left-over byte
  // time to arrive and spoil the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(line.mutex);
  EXPECT_EQ(line.written, "abcdefresh");
}

TEST_F(FakePortFixture, DtrAndStatusBits) {
  make();
  ASSERT_EQ(port->open(), 0);
  // open() raises DTR itself.
  EXPECT_TRUE(line.dtr);
  EXPECT_NE(port->port_status() & kStatusDtr, 0);
  EXPECT_FALSE(port->set_dtr(false));
  EXPECT_FALSE(line.dtr);
  EXPECT_EQ(port->port_status() & kStatusDtr, 0);
  EXPECT_EQ(port->port_status() & kStatusCarrierSeen, 0);
  update([](FakeLine::State& s) { s.carrier = true; });
  // Reading the line directly also updates the port's carrier flag, so port_status() need not wait
  // for the status thread.
  EXPECT_EQ(port->carrier_raw(), kCarrierPresent);
  int bits = port->port_status();
  EXPECT_NE(bits & kStatusCarrier, 0);
  EXPECT_NE(bits & kStatusCarrierSeen, 0);
  EXPECT_EQ(bits & kStatusRing, 0);
  // Carrier-seen stays set until it is cleared here. It is read back without a port_status() call
  // in between, which would set it again while carrier is on.
  port->set_carrier_seen(false);
  EXPECT_FALSE(port->carrier_seen());
}

TEST(PortText, Forms) {
  struct Case {
    const char* text;
    PortKind kind;
    const char* path;
    const char* host;
    int port;
  };
  // A plain number counts from 1 while the device names count from 0, so "4" gives ttyS3. IPv6
  // brackets are stripped, a lone number after "tcp:" is a port with an empty host, and 99999 is
  // refused as it exceeds 65535.
  const Case kCases[] = {
      {"", PortKind::kNone, "", "", 0},
      {"0", PortKind::kNone, "", "", 0},
      {"1", PortKind::kDevice, "/dev/ttyS0", "", 0},
      {"4", PortKind::kDevice, "/dev/ttyS3", "", 0},
      {"/dev/ttyUSB0", PortKind::kDevice, "/dev/ttyUSB0", "", 0},
      {"tcp:127.0.0.1:60179", PortKind::kVirtualModem, "", "127.0.0.1", 60179},
      {"tcp:[::1]:5000", PortKind::kVirtualModem, "", "::1", 5000},
      {"tcp:7000", PortKind::kVirtualModem, "", "", 7000},
      {"tcp:host:99999", PortKind::kInvalid, "", "", 0},
      {"tcp:host:", PortKind::kInvalid, "", "", 0},
      {"COM1", PortKind::kInvalid, "", "", 0},
      {"123456", PortKind::kInvalid, "", "", 0},
  };
  for (const Case& c : kCases) {
    // Adds the port text to a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.text);
    PortTarget t = parse_port_text(c.text);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.tcp_port, c.port);
  }
}

}  // namespace
}  // namespace korvex
