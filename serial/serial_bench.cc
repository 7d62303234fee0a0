// serial_bench: throughput of the port layer over a pseudo-terminal pair and
// over two virtual modems (no rate limit), and the CPU an idle open port uses
// over 10 seconds. Prints figures; not part of the test suite.
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "serial/serial_port.h"
#include "serial/virtual_modem.h"
#include "testing/line_support.h"

namespace korvex {
namespace {

using testing::now_ms;

// Adds user and system time of the whole process, so the work of every thread counts, not just
// that of the caller.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sends `size` bytes from `from` to `to` through the vector; bytes a second.
double transfer(SerialPort& from, SerialPort& to, size_t size) {
  std::string data = testing::pattern(size, 1);
  int64_t start = now_ms();
  // Sending has its own thread so that this one can read meanwhile. The thread refers to data,
  // which must therefore live until the join.
  std::thread sender([&] {
    from.put_block(reinterpret_cast<const uint8_t*>(data.data()), size);
  });
  size_t got = 0;
  bool same = true;
  // Gives up after 120 seconds, so lost bytes cannot hang the benchmark; the rate is then worked
  // out from what did arrive.
  while (got < size && now_ms() - start < 120000) {
    if (to.ready()) {
      // Compares each byte with the one sent at the same position, so lost or reordered bytes show
      // up as damage.
      same &= static_cast<char>(to.get()) == data[got];
      ++got;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  int64_t elapsed = now_ms() - start;
  sender.join();
  if (got != size || !same) std::printf("  (transfer incomplete or damaged: %zu bytes)\n", got);
  // An elapsed time of 0 ms is taken as 1 to avoid a division by zero. 16777216 bytes in 2000 ms
  // give 8388608 bytes a second.
  return static_cast<double>(got) * 1000.0 / static_cast<double>(elapsed ? elapsed : 1);
}

double pty_throughput(size_t size) {
  testing::PtyPair pty;
  PortOptions o;
  o.port = pty.slave_path;
  // A pseudo-terminal has no RTS/CTS lines to pace the output with.
  o.hardware_flow = false;
  SerialPort port(o);
  if (port.open() != 0) return 0;
  std::string data = testing::pattern(size, 2);
  int64_t start = now_ms();
  std::thread sender([&] {
    port.put_block(reinterpret_cast<const uint8_t*>(data.data()), size);
  });
  std::string got = testing::read_exactly(pty.master, size, 120000);
  int64_t elapsed = now_ms() - start;
  sender.join();
  if (got != data) std::printf("  (pty transfer incomplete or damaged)\n");
  // Uses the number of bytes received, not the size asked for, so a short read does not inflate
  // the figure.
  return static_cast<double>(got.size()) * 1000.0 / static_cast<double>(elapsed ? elapsed : 1);
}

// The opposite direction: the master side writes and the port reads byte by byte. Bytes are only
// counted here, not compared.
double pty_receive_throughput(size_t size) {
  testing::PtyPair pty;
  PortOptions o;
  o.port = pty.slave_path;
  o.hardware_flow = false;
  SerialPort port(o);
  if (port.open() != 0) return 0;
  std::string data = testing::pattern(size, 3);
  int64_t start = now_ms();
  std::thread writer([&] { testing::write_all(pty.master, data); });
  size_t got = 0;
  while (got < size && now_ms() - start < 120000) {
    if (port.ready()) {
      port.get();
      ++got;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  int64_t elapsed = now_ms() - start;
  writer.join();
  return static_cast<double>(got) * 1000.0 / static_cast<double>(elapsed ? elapsed : 1);
}

// The port number the virtual modem listens on, or -1 when the device is not a virtual modem.
// Needed because the benchmark asks for port 0 and has to learn which one it got.
int listen_port_of(SerialPort& port) {
  auto* modem = dynamic_cast<VirtualModem*>(port.device());
  return modem == nullptr ? -1 : modem->listen_port();
}

double modem_throughput(size_t size) {
  PortOptions o;
  // Port 0 lets the system choose a free port, so both modems can use the same options.
  o.port = "tcp:127.0.0.1:0";
  SerialPort a(o);
  SerialPort b(o);
  if (a.open() != 0 || b.open() != 0) return 0;
  // Turns command echo off on both sides, so that the replies awaited below are not mixed with
  // echoed commands.
  testing::put_text(a, "ATE0\r");
  testing::put_text(b, "ATE0\r");
  testing::read_until(a, "OK", 2000);
  testing::read_until(b, "OK", 2000);
  testing::put_text(a, "ATD127.0.0.1:" + std::to_string(listen_port_of(b)) + "\r");
  // The call has to ring before "ATA" can answer it. Both sides then read up to the end of the
  // CONNECT line, because any rest of it would be taken by transfer() for the first data bytes.
  // 33600 is the default modem_speed.
  testing::read_until(b, "RING", 5000);
  testing::put_text(b, "ATA\r");
  testing::read_until(b, "CONNECT 33600\r\n", 5000);
  testing::read_until(a, "CONNECT 33600\r\n", 5000);
  return transfer(a, b, size);
}

void idle_cpu(const char* name, SerialPort& port) {
  // The share is CPU time over measured time: 0.05 s used in 10.0 s print as 0.500%. The port only
  // has to stay open meanwhile.
  double before = cpu_seconds();
  int64_t start = now_ms();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double used = cpu_seconds() - before;
  double wall = static_cast<double>(now_ms() - start) / 1000.0;
  std::printf("idle %-22s CPU %.3f s over %.1f s (%.3f%%)\n", name, used, wall,
              100.0 * used / wall);
  (void)port;
}

}  // namespace
}  // namespace korvex

int main() {
  using namespace korvex;
  // 16 MiB; the shift by 20 below turns it back into 16 for the heading.
  const size_t kSize = 16 * 1024 * 1024;
  std::printf("port layer throughput, %zu MB each, no rate limit:\n", kSize >> 20);
  std::printf("  pty, port -> pty          %8.0f KB/s\n", pty_throughput(kSize) / 1024);
  std::printf("  pty, pty -> port          %8.0f KB/s\n", pty_receive_throughput(kSize) / 1024);
  std::printf("  virtual modem A -> B      %8.0f KB/s\n", modem_throughput(kSize) / 1024);
  {
    // The block destroys this port and its terminal pair before the next measurement. CPU time is
    // taken for the whole process, so a port still open would be counted there too.
    testing::PtyPair pty;
    PortOptions o;
    o.port = pty.slave_path;
    SerialPort port(o);
    if (port.open() == 0) idle_cpu("pty port", port);
  }
  {
    PortOptions o;
    o.port = "tcp:127.0.0.1:0";
    SerialPort port(o);
    // If the port does not open, its line is left out and the program still returns 0.
    if (port.open() == 0) idle_cpu("virtual modem port", port);
  }
  return 0;
}
