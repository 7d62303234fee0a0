// Test ports on a real descriptor: a port vector over a file descriptor (a
// socket pair end, a loopback TCP connection to a peer program, a pty master)
// without threads, and a noisy wrapper that damages or drops incoming bytes.
// Thread rules: one port per thread; the two ends of a pair may run on two.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/null_port.h"

namespace korvex::testing {

class FdPort : public NullPort {
 public:
  // Takes ownership of fd (closed on destruction) and makes it non-blocking.
  explicit FdPort(int fd);
  ~FdPort() override;
  FdPort(const FdPort&) = delete;
  FdPort& operator=(const FdPort&) = delete;

  // The line drops (both directions shut down) once n more bytes went out.
  void cut_after_output(int64_t n) { cut_at_ = bytes_out_ + n; }
  int64_t bytes_in() const { return bytes_in_; }
  // Keeps every byte read from now on, for checks (off by default: the
  // benchmarks move many megabytes).
  void keep_received() { keep_received_ = true; }
  const std::string& received() const { return received_; }
  int64_t bytes_out() const { return bytes_out_; }
  int fd() const { return fd_; }
  // Shuts the line down now (a hang-up).
  void hang_up();

  int get() override;
  int ready() override;
  int put_block(const uint8_t* data, size_t n) override;
  int carrier() override { return closed_ ? kNoCarrier : kCarrierPresent; }
  int purge_in() override;
  size_t peek_block(uint8_t* buffer, size_t n) override;
  void consume(size_t n) override;
  int wait_input(int timeout_ms) override;

 private:
  bool fill();

  int fd_;
  bool closed_ = false;
  std::vector<uint8_t> in_;
  std::string received_;
  bool keep_received_ = false;
  size_t in_pos_ = 0;
  int64_t bytes_in_ = 0;
  int64_t bytes_out_ = 0;
  int64_t cut_at_ = -1;
};

// Wraps a port and damages what comes in: bits flipped at chosen byte
// indices or at random (a seeded rate per million), bytes dropped likewise.
class NoisyPort : public ForwardingPort {
 public:
  explicit NoisyPort(PortVector& inner, uint32_t seed = 1) : ForwardingPort(inner), rng_(seed) {}
  void set_rates(int flips_per_million, int drops_per_million) {
    flip_rate_ = flips_per_million;
    drop_rate_ = drops_per_million;
  }
  void flip_at(int64_t index) { flips_.insert(index); }
  void drop_at(int64_t index) { drops_.insert(index); }
  int64_t damaged() const { return damaged_; }

  int get() override;
  int ready() override;
  int purge_in() override;

 private:
  bool chance(int per_million);
  bool load();

  std::mt19937 rng_;
  int flip_rate_ = 0;
  int drop_rate_ = 0;
  std::set<int64_t> flips_;
  std::set<int64_t> drops_;
  int64_t index_ = 0;
  int64_t damaged_ = 0;
  bool have_ = false;
  uint8_t next_ = 0;
};

// A listening socket on 127.0.0.1 with a free port number.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Waits up to timeout_ms for one connection; its descriptor or -1.
  int accept_one(int timeout_ms);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects to 127.0.0.1:port, trying for up to timeout_ms; descriptor or -1.
int tcp_connect_loopback(int port, int timeout_ms);

// A connected socket pair: [0] and [1].
struct SocketPair {
  int fd[2] = {-1, -1};
};
SocketPair make_socket_pair();

}  // namespace korvex::testing
