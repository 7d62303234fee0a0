// Line helpers for tests: a scriptable fake line under the port driver,
// pseudo-terminal pairs, loopback sockets and the line simulator as a child
// process. Thread rules: FakeLine is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "serial/line_device.h"
#include "serial/serial_port.h"
#include "testing/temp_tree.h"

namespace korvex::testing {

// A line whose input, write capacity and carrier the test controls.
class FakeLine : public LineDevice {
 public:
  // Shared state, kept by the test while the port owns the device.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string input;       // bytes the line will deliver
    std::string written;     // bytes the port wrote
    long write_budget = -1;  // bytes writes may still take; -1 no limit
    bool carrier = false;
    bool hung_up = false;  // writes fail with -1
    bool fail_open = false;
    int opens = 0;
    bool dtr = false;
    int wakes = 0;
  };
  explicit FakeLine(State* state) : s_(state) {}

  DeviceResult open() override;
  void close() override {}
  long read(uint8_t* buffer, size_t size) override;
  long write(const uint8_t* data, size_t size) override;
  void wait(bool for_write, int timeout_ms) override;
  void wake() override;
  int out_queue() override { return 0; }
  bool carrier() override;
  void set_dtr(bool on) override;
  void set_rts(bool) override {}
  void set_line(long, bool, bool) override {}
  void set_break(bool) override {}
  void purge_in() override {}
  void purge_out() override {}
  int handle() override { return -1; }

  // Changes the state and wakes the port's threads.
  static void update(State* s, const std::function<void(State&)>& change);

 private:
  State* s_;
};

// A pseudo-terminal pair: the port opens slave_path; the test uses master.
struct PtyPair {
  PtyPair();
  ~PtyPair();
  int master = -1;
  std::string slave_path;
};

// Writes all bytes to fd (blocking with poll); false on error.
bool write_all(int fd, const std::string& data);
// Reads until `size` bytes arrived or timeout_ms passes.
std::string read_exactly(int fd, size_t size, int timeout_ms);
// Reads until the fd reaches end of file or timeout_ms passes.
std::string read_to_eof(int fd, int timeout_ms, bool* saw_eof);
void close_fd(int fd);

// Loopback TCP (TcpListener in testing/fd_port.h wraps these).
int listen_loopback(int* port);
int accept_one(int listen_fd, int timeout_ms);
int connect_loopback(int port);

// Reads from the port until `want` occurs in what arrived (returned) or
// timeout_ms passes.
std::string read_until(SerialPort& port, const std::string& want, int timeout_ms);
// Puts a text through port_put_block.
void put_text(SerialPort& port, const std::string& text);

// Pseudo-random test data.
std::string pattern(size_t size, uint32_t seed);

// The line simulator as a child process.
class LineSim {
 public:
  // Starts linesim.py with the arguments; waits for its ready file.
  explicit LineSim(const std::vector<std::string>& args, const std::string& dir);
  ~LineSim();
  bool ok() const { return pid_ > 0 && ready_; }
  // Ends it (SIGTERM) and waits; returns the stats file text.
  std::string stop();
  // Waits for it to exit by itself; false on time-out.
  bool wait_exit(int timeout_ms);
  std::string stats() const;
  std::string ready_text() const;

 private:
  int pid_ = -1;
  bool ready_ = false;
  std::string stats_path_;
  std::string ready_path_;
};

// Reads an integer field of the small JSON objects linesim writes.
long json_number(const std::string& json, const std::string& key);

int64_t now_ms();

}  // namespace korvex::testing
