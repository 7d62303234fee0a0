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
class NoisyPort : public PortVector {
 public:
  explicit NoisyPort(PortVector& inner, uint32_t seed = 1) : inner_(inner), rng_(seed) {}
  void set_rates(int flips_per_million, int drops_per_million) {
    flip_rate_ = flips_per_million;
    drop_rate_ = drops_per_million;
  }
  void flip_at(int64_t index) { flips_.insert(index); }
  void drop_at(int64_t index) { drops_.insert(index); }
  int64_t damaged() const { return damaged_; }

  int out_queue() override { return inner_.out_queue(); }
  int soft_flow(bool on) override { return inner_.soft_flow(on); }
  int send_break() override { return inner_.send_break(); }
  int set_speed() override { return inner_.set_speed(); }
  int hard_flow(bool on) override { return inner_.hard_flow(on); }
  int put_wait(uint8_t byte) override { return inner_.put_wait(byte); }
  int put_unlocked(uint8_t byte) override { return inner_.put_unlocked(byte); }
  int get() override;
  int unlock_tx() override { return inner_.unlock_tx(); }
  int ready() override;
  int drain_os(bool c) override { return inner_.drain_os(c); }
  int drain_tx(bool c) override { return inner_.drain_tx(c); }
  int put_block(const uint8_t* data, size_t n) override { return inner_.put_block(data, n); }
  int put(uint8_t byte) override { return inner_.put(byte); }
  int carrier() override { return inner_.carrier(); }
  int lock_tx() override { return inner_.lock_tx(); }
  int purge_out() override { return inner_.purge_out(); }
  int carrier_raw() override { return inner_.carrier_raw(); }
  int purge_in() override;

 private:
  bool chance(int per_million);
  bool load();

  PortVector& inner_;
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
