// A port vector over a loopback TCP connection, for tests that put a real
// FidoNet peer (ifcico) on the other end. Test-only: it talks to the socket
// directly rather than through the serial driver. Thread rules: one thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/port_vector.h"

namespace korvex {

// A listening socket on 127.0.0.1 with a free port number.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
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

class TcpPort : public PortVector {
 public:
  explicit TcpPort(int fd) : fd_(fd) {}
  ~TcpPort() override;
  void close_now();
  std::string received;  // every byte read, for checks

  int out_queue() override { return 0; }
  int soft_flow(bool) override { return kPortOk; }
  int send_break() override { return kPortOk; }
  int set_speed() override { return kPortOk; }
  int hard_flow(bool) override { return kPortOk; }
  int put_wait(uint8_t byte) override { return put(byte); }
  int put_unlocked(uint8_t byte) override { return put(byte); }
  int get() override;
  int unlock_tx() override { return kPortOk; }
  int ready() override;
  int drain_os(bool) override { return kPortOk; }
  int drain_tx(bool) override { return kPortOk; }
  int put_block(const uint8_t* data, size_t n) override;
  int put(uint8_t byte) override { return put_block(&byte, 1); }
  int carrier() override { return (fd_ >= 0 && !closed_) ? kCarrierPresent : kNoCarrier; }
  int lock_tx() override { return kPortOk; }
  int purge_out() override { return kPortOk; }
  int carrier_raw() override { return carrier(); }
  int purge_in() override;

 private:
  void fill();
  int fd_;
  bool closed_ = false;
  std::string buffer_;
  size_t pos_ = 0;
};

}  // namespace korvex
