/*
 * Carries a port's bytes over a loopback TCP connection. The listener or tcp_connect_loopback
 * yields a descriptor, which TcpPort then owns and closes. Reading goes through fill, which takes
 * one chunk without blocking for ready and get to use up; writing blocks until all is sent. End of
 * stream or a socket error sets closed_, yet bytes already buffered stay readable.
 */
#include "session/testing/tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace korvex {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

TcpListener::TcpListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept_one(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // Time-out and error both give -1. The caller owns the descriptor returned on success.
  if (::poll(&p, 1, timeout_ms) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int tcp_connect_loopback(int port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each try uses a new socket, so the peer may start listening late. With 250 ms and quick
  // refusals, tries start near 0, 100 and 200 ms. A timeout of 0 makes no try.
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

TcpPort::~TcpPort() { close_now(); }

void TcpPort::close_now() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 here a second call, or the destructor, does not close the descriptor again.
  fd_ = -1;
}

void TcpPort::fill() {
  // Reads just when the buffer is used up, since assign below would overwrite unread bytes.
  if (fd_ < 0 || closed_ || pos_ < buffer_.size()) return;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  // Zero means the peer closed its side; EAGAIN and EINTR only mean nothing was read this time.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    closed_ = true;
    return;
  }
  if (n < 0) return;
  buffer_.assign(buf, static_cast<size_t>(n));
  pos_ = 0;
  received.append(buf, static_cast<size_t>(n));
}

int TcpPort::ready() {
  fill();
  return pos_ < buffer_.size() ? 1 : 0;
}

int TcpPort::get() {
  fill();
  // An empty buffer looks like a received zero byte, so call ready first.
  if (pos_ >= buffer_.size()) return 0;
  return static_cast<uint8_t>(buffer_[pos_++]);
}

int TcpPort::put_block(const uint8_t* data, size_t n) {
  if (fd_ < 0 || closed_) return kPortFailed;
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. send may take part of
    // the data, hence the loop.
    ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      closed_ = true;
      return kPortFailed;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return kPortOk;
}

int TcpPort::purge_in() {
  buffer_.clear();
  pos_ = 0;
  return kPortOk;
}

}  // namespace korvex
