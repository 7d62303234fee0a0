// POSIX implementation of line_os.h.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/line_os.h"

namespace korvex::line_os {
namespace {

struct SpeedEntry {
  long baud;
  speed_t code;
};

const SpeedEntry kSpeeds[] = {
    {300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Returns the table entry with the smallest distance. On a tie the earlier, slower entry stays,
// because the comparison is strict: 14400 is 4800 away from both 9600 and 19200 and gives B9600.
speed_t nearest_speed(long baud) {
  speed_t best = B38400;
  long best_gap = -1;
  for (const SpeedEntry& e : kSpeeds) {
    long gap = e.baud > baud ? e.baud - baud : baud - e.baud;
    if (best_gap < 0 || gap < best_gap) {
      best_gap = gap;
      best = e.code;
    }
  }
  return best;
}

void set_cloexec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// Appends to both vectors in step, so lengths[i] belongs to out[i]. An empty host becomes a null
// name, which stands for the wildcard address when passive and for loopback otherwise.
bool resolve(const std::string& host, int port, std::vector<sockaddr_storage>* out,
             std::vector<socklen_t>* lengths, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  const char* name = host.empty() ? nullptr : host.c_str();
  if (getaddrinfo(name, service.c_str(), &hints, &list) != 0) return false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out->push_back(s);
    lengths->push_back(a->ai_addrlen);
  }
  freeaddrinfo(list);
  return !out->empty();
}

}  // namespace

int tty_open(const std::string& path, bool shared) {
  // O_NOCTTY keeps the line from becoming the controlling terminal of the process, and O_NONBLOCK
  // lets the open return without waiting for carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (!isatty(fd)) {
    ::close(fd);
    return -1;
  }
  if (!shared && ioctl(fd, TIOCEXCL) != 0) {
    // A device that cannot be made exclusive is still usable.
  }
  set_cloexec(fd, false);
  return fd;
}

bool tty_configure(int fd, long baud, bool rtscts, bool xonxoff) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  // With CLOCAL the driver ignores carrier, so losing it does not hang up the terminal.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
  t.c_cflag |= CS8;
  if (rtscts) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~CRTSCTS;
  }
  // cfmakeraw clears IXON but not IXOFF or IXANY, so all three are cleared before the wanted ones
  // are set.
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (xonxoff) t.c_iflag |= IXON | IXOFF;
  // With VMIN at 1 an empty non-blocking read fails with EAGAIN instead of returning 0, which lets
  // read_some treat 0 as a hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  speed_t code = nearest_speed(baud);
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool tty_modem_bits(int fd, int* bits) {
  int m = 0;
  if (ioctl(fd, TIOCMGET, &m) != 0) return false;
  int b = 0;
  if (m & TIOCM_DTR) b |= kBitDtr;
  if (m & TIOCM_RTS) b |= kBitRts;
  if (m & TIOCM_CAR) b |= kBitCd;
  if (m & TIOCM_RNG) b |= kBitRi;
  if (m & TIOCM_CTS) b |= kBitCts;
  if (m & TIOCM_DSR) b |= kBitDsr;
  *bits = b;
  return true;
}

namespace {

// The signal that ends a modem-status wait: it only has to interrupt the
// system call, so its handler does nothing and it is never restarted.
int modem_wait_signal() { return SIGRTMIN + 4; }

void ignore_modem_wait_signal(int) {}

void install_modem_wait_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = ignore_modem_wait_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART the blocked ioctl fails with EINTR, which wait() turns into kEnded. A
    // handler must be installed, since the default action of a real-time signal ends the process.
    action.sa_flags = 0;
    sigaction(modem_wait_signal(), &action, nullptr);
  });
}

}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

ModemStatusWait::~ModemStatusWait() {
  if (timer_ != nullptr) timer_delete(static_cast<timer_t>(timer_));
}

// Blocks in TIOCMIWAIT, which has no time-out of its own, so a timer signal aimed at this thread
// supplies one. interrupt() sends the same signal, and both therefore come back as kEnded.
ModemStatusWait::Result ModemStatusWait::wait(int fd, int timeout_ms) {
  install_modem_wait_handler();
  const long tid = static_cast<long>(syscall(SYS_gettid));
  uint64_t interrupts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The timer signals one kernel thread by its id, so a call from a different thread needs a new
    // timer; calls from the same thread reuse the old one.
    if (timer_ == nullptr || timer_tid_ != tid) {
      if (timer_ != nullptr) timer_delete(static_cast<timer_t>(timer_));
      timer_ = nullptr;
      struct sigevent event {};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = modem_wait_signal();
      event._sigev_un._tid = static_cast<pid_t>(tid);
      timer_t timer;
      if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return kCannotWait;
      timer_ = timer;
      timer_tid_ = tid;
    }
    // The snapshot is taken under the same lock that sets waiting_. An interrupt() after this
    // point changes the count and also finds a thread to signal.
    interrupts = interrupts_;
    waiting_ = true;
    waiter_ = static_cast<unsigned long>(pthread_self());
  }
  // The timer ends the wait even when an interrupt() came just before the
  // system call and found nothing to interrupt yet.
  struct itimerspec due {};
  // 2500 ms becomes 2 s and 500000000 ns.
  due.it_value.tv_sec = timeout_ms / 1000;
  due.it_value.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  // An all-zero time would disarm the timer rather than fire it, so a zero time-out becomes 1 ns.
  if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  timer_settime(static_cast<timer_t>(timer_), 0, &due, nullptr);
  int result = -1;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If the count has moved, the signal may already have been spent before the ioctl began, so
    // the ioctl is skipped and the result is kEnded.
    if (interrupts_ != interrupts) error = EINTR;
  }
  if (error == 0) {
    result = ioctl(fd, TIOCMIWAIT, TIOCM_CAR | TIOCM_DSR | TIOCM_CTS);
    error = result == 0 ? 0 : errno;
  }
  // Disarmed before returning, so that an unexpired timer does not later interrupt some other
  // system call of this thread.
  struct itimerspec off {};
  timer_settime(static_cast<timer_t>(timer_), 0, &off, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = false;
  }
  if (result == 0) return kChanged;
  if (error == EINTR) return kEnded;
  return kCannotWait;
}

// Holding the mutex across pthread_kill keeps the waiter inside wait() until the signal is sent,
// so its thread handle is still valid. An interrupt with nobody waiting is not remembered: the
// next wait() takes a fresh snapshot.
void ModemStatusWait::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++interrupts_;
  if (waiting_) pthread_kill(static_cast<pthread_t>(waiter_), modem_wait_signal());
}

void tty_set_modem_bit(int fd, int bit, bool on) {
  // A bit other than kBitRts is taken as DTR.
  int m = bit == kBitRts ? TIOCM_RTS : TIOCM_DTR;
  ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &m);
}

void tty_break(int fd, bool on) { ioctl(fd, on ? TIOCSBRK : TIOCCBRK); }

void tty_flush(int fd, bool input, bool output) {
  if (input && output) {
    tcflush(fd, TCIOFLUSH);
  } else if (input) {
    tcflush(fd, TCIFLUSH);
  } else if (output) {
    tcflush(fd, TCOFLUSH);
  }
}

int bytes_waiting(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int out_queue(int fd) {
  int n = 0;
  if (ioctl(fd, TIOCOUTQ, &n) != 0) return 0;
  return n;
}

// size must be above 0, because a zero-byte read returns 0 and would be reported as a hang-up.
long read_some(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return n;
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long write_some(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. A terminal is no socket, so send fails with ENOTSOCK and plain
    // write takes over.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

Waker::Waker() {
  int fds[2];
  // Both ends are non-blocking: wake() must not stall on a full pipe, and drain() needs the read
  // to fail once the pipe is empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

Waker::~Waker() {
  close_fd(read_fd_);
  close_fd(write_fd_);
}

void Waker::wake() {
  char c = 1;
  ssize_t n = ::write(write_fd_, &c, 1);
  (void)n;  // a full pipe already wakes the waiter
}

// Empties the pipe completely, so several wake() calls before it collapse into one wake-up.
// Without it the read end would stay readable and poll_fds would keep returning at once.
void Waker::drain() {
  char buffer[64];
  while (::read(read_fd_, buffer, sizeof buffer) > 0) {
  }
}

int poll_fds(PollItem* items, int count, int timeout_ms) {
  pollfd fds[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events =
        static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
    items[i].readable = items[i].writable = false;
  }
  int n = ::poll(fds, count, timeout_ms);
  if (n <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    short r = fds[i].revents;
    // poll reports hang-ups and errors even when they were not asked for. They count as readable
    // so that the caller reads and learns of the end from the result.
    items[i].readable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    items[i].writable = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
  return n;
}

int tcp_listen(const std::string& host, int port) {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lengths;
  if (!resolve(host, port, &addrs, &lengths, true)) return -1;
  // Takes the first resolved address that can be bound and listened on; a failing one is closed
  // and the next tried.
  for (size_t i = 0; i < addrs.size(); ++i) {
    int fd = ::socket(addrs[i].ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int one = 1;
    // Allows a restart to bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addrs[i]), lengths[i]) == 0 &&
        ::listen(fd, 8) == 0) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

int tcp_accept(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return -1;
  int one = 1;
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int tcp_connect_start(const std::string& host, int port) {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lengths;
  if (!resolve(host, port, &addrs, &lengths, false)) return -1;
  // The first address that resolves is tried; loopback tests and IP nodes
  // give one address.
  int fd = ::socket(addrs[0].ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On a non-blocking socket EINPROGRESS is the normal answer; tcp_connect_result then tells how
  // the attempt ended.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addrs[0]), lengths[0]) == 0 ||
      errno == EINPROGRESS) {
    return fd;
  }
  ::close(fd);
  return -1;
}

ConnectState tcp_connect_result(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // The socket turns writable when the attempt ends, whether well or badly, so SO_ERROR must tell
  // which.
  if (::poll(&p, 1, 0) <= 0) return ConnectState::kPending;
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a failure has to be taken from the first call that reports
  // it.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return ConnectState::kFailed;
  if (err == 0) return ConnectState::kConnected;
  if (err == ECONNRESET || err == EPIPE) return ConnectState::kReset;
  return ConnectState::kFailed;
}

int tcp_peer_closed(int fd) {
  char c;
  // Unread bytes hide a close: while any are queued the peek returns 1 and the answer is 0, so the
  // caller can still read them.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return 1;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 1;
  return 0;
}

void tcp_abort(int fd) {
  if (fd < 0) return;
  // Lingering switched on with a time of 0 makes close send a reset and discard unsent data.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void make_inheritable(int fd, bool on) { set_cloexec(fd, !on); }

int tcp_local_port(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return -1;
  // The port is stored in network byte order, hence ntohs.
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  return -1;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345; the rest of the millisecond is cut off.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back to ts, so the loop sleeps only what is
  // left rather than starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace korvex::line_os
