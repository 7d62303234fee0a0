// Raw operating-system access for the line back ends: terminal devices,
// modem-control lines, TCP sockets, poll and wake-up pipes. Only the serial
// back ends (tty_device, virtual_modem) use it. Thread rules: every function is
// a plain system call wrapper and safe from any thread on distinct fds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace korvex::line_os {

// Modem-control bits as tty_modem_bits() reports them.
enum ModemBit : int {
  kBitDtr = 1,
  kBitRts = 2,
  kBitCd = 4,
  kBitRi = 8,
  kBitCts = 16,
  kBitDsr = 32,
};

// Opens a terminal device non-blocking for reading and writing, without
// close-on-exec (child programs inherit the line). Exclusive unless shared.
// Returns the fd, or -1.
int tty_open(const std::string& path, bool shared);

// Raw 8N1 at the given speed (nearest standard rate), RTS/CTS and XON/XOFF as
// asked. False when the device refuses the settings.
bool tty_configure(int fd, long baud, bool rtscts, bool xonxoff);

// Reads the modem-status lines; false when the device has none (a
// pseudo-terminal).
bool tty_modem_bits(int fd, int* bits);

// Waits in the kernel for a change of the modem-status inputs (carrier, DSR,
// CTS) of a serial device instead of sampling them. One thread waits at a
// time; interrupt() from any other thread ends its wait early.
class ModemStatusWait {
 public:
  enum Result { kChanged, kEnded, kCannotWait };
  ModemStatusWait() = default;
  ~ModemStatusWait();
  ModemStatusWait(const ModemStatusWait&) = delete;
  ModemStatusWait& operator=(const ModemStatusWait&) = delete;

  // kChanged when a line changed, kEnded after timeout_ms or interrupt(),
  // kCannotWait at once when the device has no such wait (a
  // pseudo-terminal, some USB adapters).
  Result wait(int fd, int timeout_ms);
  void interrupt();

 private:
  std::mutex mutex_;
  bool waiting_ = false;
  unsigned long waiter_ = 0;  // pthread_t of the thread in wait()
  uint64_t interrupts_ = 0;
  void* timer_ = nullptr;     // timer_t that ends the wait of timer_tid_
  long timer_tid_ = 0;
};

// Raises or drops one modem-control output (kBitDtr or kBitRts).
void tty_set_modem_bit(int fd, int bit, bool on);

// Starts or ends a break condition.
void tty_break(int fd, bool on);

// Discards the system's input and/or output queue.
void tty_flush(int fd, bool input, bool output);

// Bytes the system holds unread / not yet sent; 0 when it cannot tell.
int bytes_waiting(int fd);
int out_queue(int fd);

// Non-blocking read: bytes read, 0 when nothing waits, -1 on end of file or a
// hang-up/error.
long read_some(int fd, void* buffer, size_t size);

// Non-blocking write: bytes taken (0 when the device would block), -1 when the
// other side is gone.
long write_some(int fd, const void* data, size_t size);

void close_fd(int fd);

// A self-pipe that wakes one poll_fds() waiter.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return read_fd_; }
  void wake();
  void drain();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

struct PollItem {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // out: readable, hung up or in error
  bool writable = false;  // out
};

// Waits until one item is ready or timeout_ms passes (negative: no limit).
// Returns the number of ready items (0 on time-out).
int poll_fds(PollItem* items, int count, int timeout_ms);

// TCP. All sockets are non-blocking and close-on-exec, except the ones handed
// to a call (tcp_make_inheritable).
int tcp_listen(const std::string& host, int port);  // fd or -1
int tcp_accept(int listen_fd);                      // fd or -1 when none
// Starts a connection; fd of the socket in progress, or -1 when the name does
// not resolve or the attempt failed at once.
int tcp_connect_start(const std::string& host, int port);
enum class ConnectState { kPending, kConnected, kFailed, kReset };
// How a connection attempt stands; kReset when the peer accepted and then
// reset it at once (a line busy with another call).
ConnectState tcp_connect_result(int fd);
// Peeks without taking bytes: 1 when the peer has closed, 0 otherwise.
int tcp_peer_closed(int fd);
// Ends a socket with a reset instead of an orderly close.
void tcp_abort(int fd);
void make_inheritable(int fd, bool on);

// Local port a listening socket was bound to (for port 0 in tests).
int tcp_local_port(int fd);

// Monotonic milliseconds.
int64_t monotonic_ms();
void sleep_ms(int ms);

}  // namespace korvex::line_os
