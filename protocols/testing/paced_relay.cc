/*
 * Runs one thread that copies bytes both ways between the program's socket and the line. The way
 * to the line is paced by an allowance that grows with time and shrinks by what is read from the
 * program; the way back is not paced. The loop ends when stop_ is set, or when one side has gone
 * and the bytes held for the other are delivered or dropped.
 */
#include "protocols/testing/paced_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace korvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what the descriptor takes now; false when it failed for good.
bool write_some(int fd, std::vector<uint8_t>* pending) {
  if (pending->empty()) return true;
  // MSG_NOSIGNAL makes a closed peer show as an error return instead of a SIGPIPE, which by
  // default would end the process.
  ssize_t n = send(fd, pending->data(), pending->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    pending->erase(pending->begin(), pending->begin() + n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Reads up to `most` bytes onto the end of `into`: the count, 0 at end of
// file or a failure, -1 when nothing is there now.
long read_some(int fd, std::vector<uint8_t>* into, size_t most) {
  uint8_t buf[4096];
  ssize_t n = read(fd, buf, std::min(most, sizeof buf));
  if (n > 0) {
    into->insert(into->end(), buf, buf + n);
    return n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  return 0;
}

}  // namespace

PacedRelay::PacedRelay(int line_fd, double bytes_per_second, int ahead)
    : line_fd_(line_fd), rate_(bytes_per_second), ahead_(std::max(ahead, 64)) {
  int pair[2];
  // On failure no thread starts and program_end_ stays -1, but line_fd_ is still owned and the
  // destructor closes it.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  // Small socket buffers: the program's writes wait as they would for a UART.
  int small = 4096;
  for (int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  setsockopt(line_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  program_end_ = pair[0];
  relay_end_ = pair[1];
  set_nonblocking(relay_end_);
  set_nonblocking(line_fd_);
  thread_ = std::thread([this] { run(); });
}

PacedRelay::~PacedRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : {program_end_, relay_end_, line_fd_}) {
    if (fd >= 0) close(fd);
  }
}

int PacedRelay::take_program_end() {
  int fd = program_end_;
  program_end_ = -1;
  return fd;
}

void PacedRelay::run() {
  std::vector<uint8_t> to_line, to_program;
  double allowance = ahead_;
  Clock::time_point last = Clock::now();
  Clock::time_point drained{};
  bool program_gone = false;
  bool line_gone = false;
  while (!stop_) {
    Clock::time_point now = Clock::now();
    // At 1000 bytes per second, 10 ms adds 10 bytes. The cap at ahead_ keeps an idle spell from
    // saving up more than one buffer to send in a burst.
    allowance = std::min<double>(
        ahead_, allowance + std::chrono::duration<double>(now - last).count() * rate_);
    last = now;
    if (line_gone && to_program.empty()) {
      shutdown(relay_end_, SHUT_RDWR);  // the program sees the hang-up
      return;
    }
    if (program_gone && to_line.empty()) {
      if (drained == Clock::time_point{}) drained = now;
      if (now - drained >= std::chrono::milliseconds(linger_ms_)) {
        shutdown(line_fd_, SHUT_RDWR);
        return;
      }
    }
    pollfd p[2] = {{relay_end_, 0, 0}, {line_fd_, 0, 0}};
    // POLLIN is asked for only once to_line is empty, so a slow line leaves the program's bytes in
    // the small socket buffers until its writes wait.
    if (!program_gone && to_line.empty() && allowance >= 1) p[0].events |= POLLIN;
    if (!program_gone && !to_program.empty()) p[0].events |= POLLOUT;
    if (!line_gone && to_program.size() < 65536) p[1].events |= POLLIN;
    if (!line_gone && !to_line.empty()) p[1].events |= POLLOUT;
    // The short timeout brings the loop round to see stop_ and to refill the allowance when no
    // descriptor is ready.
    poll(p, 2, 10);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      long n = read_some(relay_end_, &to_line, static_cast<size_t>(allowance));
      if (n > 0) allowance -= static_cast<double>(n);
      if (n == 0) program_gone = true;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (read_some(line_fd_, &to_program, 65536) == 0) line_gone = true;
    }
    if (!line_gone && !write_some(line_fd_, &to_line)) line_gone = true;
    // Bytes nobody can take are dropped, here and below, so that the empty checks at the top of
    // the loop can end the run.
    if (line_gone) to_line.clear();
    if (!program_gone && !write_some(relay_end_, &to_program)) program_gone = true;
    if (program_gone) to_program.clear();
  }
}

}  // namespace korvex::testing
