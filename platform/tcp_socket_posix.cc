/*
 * Wraps the POSIX socket calls so that callers see plain descriptors and small integer results.
 * Listening and connecting both go through resolve(), try the addresses it returns in turn and
 * free the list before they return; the descriptor that works is non-blocking and belongs to the
 * caller until tcp_close(). Reads and writes turn errno into a count, 0 for "try again" or -1 for
 * a finished connection, which suits a loop of tcp_wait() followed by tcp_read() or tcp_write().
 * No state is kept between calls.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp_socket.h"

namespace korvex {
namespace {

// Adds O_NONBLOCK to the flags already set, and marks the descriptor close-on-exec so that a
// program started with exec does not inherit the connection.
void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// getaddrinfo takes an IPv6 address without brackets: "[::1]" becomes "::1", and "[]" becomes
// empty, which resolve() treats like "*".
std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The caller frees the returned list with freeaddrinfo; nullptr means failure. An empty host or
// "*" is passed as a null node, which getaddrinfo resolves to the wildcard addresses when passive
// is set and to loopback when it is not.
addrinfo* resolve(const std::string& host, int port, bool passive, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::string h = strip_brackets(host);
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  const int rc =
      getaddrinfo(h.empty() || h == "*" ? nullptr : h.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (error) *error = std::string("cannot resolve ") + h + ": " + gai_strerror(rc);
    return nullptr;
  }
  return list;
}

}  // namespace

// Pass 0 tries the IPv6 addresses, pass 1 the whole list. *error may hold text from an address
// that failed before another one worked, so it counts only when the result is -1.
int tcp_listen(const std::string& host, int port, std::string* error) {
  addrinfo* list = resolve(host, port, true, error);
  if (!list) return -1;
  int fd = -1;
  // Prefer IPv6 for "every address" (it takes IPv4 too), else the first that binds.
  for (int pass = 0; pass < 2 && fd < 0; ++pass) {
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (pass == 0 && a->ai_family != AF_INET6) continue;
      int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s < 0) continue;
      int one = 1;
      (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Must be cleared before bind: with IPV6_V6ONLY off, one wildcard IPv6 socket also takes
      // IPv4 callers.
      if (a->ai_family == AF_INET6) {
        int zero = 0;
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 64) == 0) {
        fd = s;
        break;
      }
      // The text is built before close(), which may change errno.
      if (error) *error = std::string("cannot listen: ") + std::strerror(errno);
      close(s);
    }
  }
  freeaddrinfo(list);
  if (fd >= 0) set_nonblocking(fd);
  return fd;
}

int tcp_local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int tcp_accept(int listen_fd, std::string* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (fd < 0) return -1;
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is set again
  // here.
  set_nonblocking(fd);
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    // An IPv4 caller on a dual-stack listener arrives as AF_INET6 and is shown in brackets in its
    // v4-mapped form.
    if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      port = ntohs(s6->sin6_port);
      *peer = std::string("[") + text + "]:" + std::to_string(port);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
      port = ntohs(s4->sin_port);
      *peer = std::string(text) + ":" + std::to_string(port);
    }
  }
  return fd;
}

int tcp_connect(const std::string& host, int port, int timeout_ms, std::string* error) {
  addrinfo* list = resolve(host, port, false, error);
  if (!list) return -1;
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) continue;
    // Has to come before connect(), which would otherwise block for as long as the system likes
    // instead of timeout_ms.
    set_nonblocking(s);
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      // POLLOUT reports that the attempt has ended, not that it succeeded; SO_ERROR tells which.
      // Its value is copied to errno so that the message below fits this failure too.
      if (poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        (void)getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      int one = 1;
      (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd = s;
    } else {
      if (error) *error = std::string("cannot connect: ") + std::strerror(errno);
      close(s);
    }
  }
  freeaddrinfo(list);
  return fd;
}

// recv gives 0 when the peer has closed, which becomes -1 here because 0 already means "nothing
// yet". An interrupted call also counts as nothing yet.
int64_t tcp_read(int fd, uint8_t* buf, size_t n) {
  const ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
  if (r > 0) return r;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

int64_t tcp_write(int fd, const uint8_t* buf, size_t n) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
  // that would end the process. The count may be less than n; the caller keeps the rest.
  const ssize_t r = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r >= 0) return r;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int tcp_wait(int fd, bool want_read, bool want_write, int timeout_ms) {
  pollfd p{fd, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
  if (poll(&p, 1, timeout_ms) <= 0) return 0;
  int r = 0;
  // poll reports POLLHUP and POLLERR even when not asked, so bit 1 can be set without want_read;
  // the next tcp_read() then finds out what happened.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) r |= 1;
  if (p.revents & POLLOUT) r |= 2;
  return r;
}

void tcp_close(int fd) {
  if (fd >= 0) close(fd);
}

// "[::1]:24554" gives "::1" and 24554; "::1" has several colons and keeps default_port; "host:"
// fails for its empty port. *host and *port may already be changed when the result is false.
bool split_host_port(const std::string& text, int default_port, std::string* host, int* port) {
  *port = default_port;
  size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    const size_t close_at = text.find(']');
    if (close_at == std::string::npos) return false;
    *host = text.substr(1, close_at - 1);
    if (close_at + 1 < text.size()) {
      if (text[close_at + 1] != ':') return false;
      colon = close_at + 1;
    }
  } else {
    colon = text.rfind(':');
    // A bare IPv6 address has more than one colon: no port in it.
    if (colon != std::string::npos && text.find(':') != colon) colon = std::string::npos;
    *host = text.substr(0, colon);
  }
  if (colon != std::string::npos) {
    const std::string p = text.substr(colon + 1);
    // Five digits at most keep std::stoi from overflowing and throwing; 99999 still gets through
    // and is caught by the range check.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *port = std::stoi(p);
    if (*port <= 0 || *port > 65535) return false;
  }
  return true;
}

}  // namespace korvex
