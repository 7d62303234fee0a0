// TCP sockets for the Internet lines (binkp): a listener on an IPv4 or IPv6
// address, a connector with a time-out, non-blocking reads and writes and a
// wait for readiness. Descriptors are plain ints owned by the caller
// (tcp_close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvex {

// Listens on host:port ("" or "*" for every address, "[::1]" or "::1" for
// IPv6). The descriptor, or -1 with *error set.
int tcp_listen(const std::string& host, int port, std::string* error);
// The bound port of a listener (when it was asked for port 0).
int tcp_local_port(int fd);
// Takes one waiting connection (non-blocking); -1 when none. *peer gets
// "address:port".
int tcp_accept(int listen_fd, std::string* peer);
// Connects to host:port within timeout_ms; -1 with *error set.
int tcp_connect(const std::string& host, int port, int timeout_ms, std::string* error);
// Bytes read (> 0), 0 when none are waiting, -1 when the peer closed or on an error.
int64_t tcp_read(int fd, uint8_t* buf, size_t n);
// Bytes written (>= 0, 0 when the socket is full), -1 on an error.
int64_t tcp_write(int fd, const uint8_t* buf, size_t n);
// Waits up to timeout_ms for the socket: bit 1 readable (or closed), bit 2
// writable; 0 on a time-out.
int tcp_wait(int fd, bool want_read, bool want_write, int timeout_ms);
void tcp_close(int fd);

// "host:port", "[v6]:port" or "host" (default_port) split; false on a bad port.
bool split_host_port(const std::string& text, int default_port, std::string* host, int* port);

}  // namespace korvex
