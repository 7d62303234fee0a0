/*
 * Carries port traffic over a non-blocking descriptor and can damage it on the way in. Reads go
 * through fill, which appends to in_; get, peek_block and consume then work from in_pos_ onwards.
 * Once closed_ is set, no more is read or sent, but bytes already buffered can still be taken.
 * NoisyPort pulls single bytes from the port it wraps and holds one survivor until get takes it.
 * The rest makes loopback connections and socket pairs.
 */
#include "testing/fd_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/line_support.h"

namespace korvex::testing {

FdPort::FdPort(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdPort::~FdPort() {
  if (fd_ >= 0) close(fd_);
}

void FdPort::hang_up() {
  // shutdown ends the traffic but keeps the descriptor number reserved until the destructor closes
  // it.
  if (!closed_) shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

// Reads what the descriptor has now; false when nothing came.
bool FdPort::fill() {
  if (closed_) return false;
  // The buffer is emptied only when everything was consumed, so unread bytes keep their place.
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  uint8_t buf[65536];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n > 0) {
    in_.insert(in_.end(), buf, buf + n);
    if (keep_received_) {
      received_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    bytes_in_ += n;
    return true;
  }
  // Zero is end of file. The three listed errors only mean that nothing can be read now, so the
  // line stays up.
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
  return false;
}

int FdPort::ready() {
  if (in_pos_ < in_.size()) return 1;
  return fill() ? 1 : 0;
}

int FdPort::get() {
  // An empty port and a received zero byte both give 0; call ready first to tell them apart.
  if (!ready()) return 0;
  return in_[in_pos_++];
}

size_t FdPort::peek_block(uint8_t* buffer, size_t n) {
  if (!ready()) return 0;
  size_t k = std::min(n, in_.size() - in_pos_);
  std::copy_n(in_.data() + in_pos_, k, buffer);
  return k;
}

void FdPort::consume(size_t n) { in_pos_ += std::min(n, in_.size() - in_pos_); }

int FdPort::wait_input(int timeout_ms) {
  if (ready()) return 1;
  if (closed_) return 0;
  pollfd p{fd_, POLLIN, 0};
  poll(&p, 1, timeout_ms);
  // The result of poll is not needed, as ready tries the read itself and also notices a closed
  // line.
  return ready();
}

int FdPort::purge_in() {
  in_.clear();
  in_pos_ = 0;
  // Repeats until the descriptor has nothing left; the discarded bytes still count in bytes_in_.
  while (fill()) {
    in_.clear();
    in_pos_ = 0;
  }
  return kPortOk;
}

int FdPort::put_block(const uint8_t* data, size_t n) {
  if (closed_) return kPortFailed;
  bool cut = false;
  // With 50 bytes out, cut_after_output(100) sets cut_at_ to 150. A block of 120 would reach 170,
  // so n becomes 100; those bytes go out, then the line drops and the call fails. A block that
  // ends exactly on the limit is cut too.
  if (cut_at_ >= 0 && bytes_out_ + static_cast<int64_t>(n) >= cut_at_) {
    n = static_cast<size_t>(std::max<int64_t>(0, cut_at_ - bytes_out_));
    cut = true;
  }
  size_t done = 0;
  int waited_ms = 0;
  while (done < n) {
    ssize_t w = send(fd_, data + done, n - done, MSG_NOSIGNAL);
    // A pty master is not a socket, so send refuses it and write takes over.
    if (w < 0 && errno == ENOTSOCK) w = write(fd_, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      bytes_out_ += w;
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      closed_ = true;
      return kPortFailed;
    }
    // Full: take in what the other side sends meanwhile, so that two ports
    // writing at each other never stall.
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    poll(&p, 1, 100);
    if (p.revents & POLLIN) fill();
    if (closed_) return kPortFailed;
    // Each round without room adds 100, even if input ended the poll early, and progress does not
    // reset the sum.
    if (!(p.revents & POLLOUT) && (waited_ms += 100) > 720'000) return kPortFailed;
  }
  if (cut) {
    hang_up();
    return kPortFailed;
  }
  return kPortOk;
}

bool NoisyPort::chance(int per_million) {
  if (per_million <= 0) return false;
  return std::uniform_int_distribution<int>(0, 999'999)(rng_) < per_million;
}

// Loads the next surviving byte into next_.
bool NoisyPort::load() {
  while (!have_) {
    if (!inner_.ready()) return false;
    uint8_t b = static_cast<uint8_t>(inner_.get());
    int64_t i = index_++;
    // Indices count the bytes taken from the inner port from 0, dropped ones included, so a drop
    // does not shift later positions.
    if (drops_.count(i) || chance(drop_rate_)) {
      ++damaged_;
      continue;
    }
    if (flips_.count(i) || chance(flip_rate_)) {
      // Flips exactly one of the eight bits, so the byte always changes.
      b ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng_));
      ++damaged_;
    }
    next_ = b;
    have_ = true;
  }
  return true;
}

int NoisyPort::ready() { return load() ? 1 : 0; }

int NoisyPort::get() {
  if (!load()) return 0;
  have_ = false;
  return next_;
}

int NoisyPort::purge_in() {
  // The held byte has already left the inner port, so it must be discarded separately. Bytes
  // purged inside the inner port do not advance index_.
  have_ = false;
  return inner_.purge_in();
}

TcpListener::TcpListener() { fd_ = listen_loopback(&port_); }

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept_one(int timeout_ms) { return testing::accept_one(fd_, timeout_ms); }

int tcp_connect_loopback(int port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Retries because a peer just started may not be listening yet.
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_loopback(port);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

SocketPair make_socket_pair() {
  SocketPair pair;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair.fd) != 0) pair.fd[0] = pair.fd[1] = -1;
  return pair;
}

}  // namespace korvex::testing
