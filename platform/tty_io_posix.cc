// POSIX implementation of tty_io.h.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/tty_io.h"

namespace korvex {
namespace {

struct termios g_saved_termios;
std::atomic<bool> g_termios_saved{false};
std::atomic<int> g_raw_fd{-1};
std::atomic<bool> g_active{false};

}  // namespace

bool enter_raw_mode(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  // Saves on the first call alone; a second call would find the terminal raw already and save that
  // as the state to go back to.
  if (!g_termios_saved.load()) {
    g_saved_termios = t;
    g_raw_fd.store(fd);
    // The flag goes up last, so a signal handler that sees it set finds the settings and the
    // descriptor complete.
    g_termios_saved.store(true);
  }
  t.c_iflag &=
      static_cast<tcflag_t>(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  t.c_cflag |= CS8;
  // A read returns once one byte is there; time limits come from poll in read_with_timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSAFLUSH, &t) == 0;
}

void leave_raw_mode() {
  if (!g_termios_saved.load()) return;
  tcsetattr(g_raw_fd.load(), TCSAFLUSH, &g_saved_termios);
  // Cleared after the restore, so a signal in between still puts the settings back.
  g_termios_saved.store(false);
}

void restore_terminal_from_signal(const char* restore_output) {
  // The exchange lets one caller write the text; a second signal skips it and just sets the
  // settings again.
  if (g_active.exchange(false) && restore_output != nullptr) {
    const char* p = restore_output;
    size_t n = strlen(p);
    while (n > 0) {
      ssize_t w = write(kStdoutFd, p, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  if (g_termios_saved.load()) tcsetattr(g_raw_fd.load(), TCSANOW, &g_saved_termios);
}

void set_terminal_active(bool active) { g_active.store(active); }

bool terminal_active() { return g_active.load(); }

int read_with_timeout(int fd, uint8_t* buf, size_t size, int timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  int r = poll(&p, 1, timeout_ms);
  if (r == 0) return 0;
  // An interrupted wait counts as a time-out, so 0 may come back before timeout_ms has passed.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (p.revents & (POLLERR | POLLNVAL)) return -1;
  ssize_t n = read(fd, buf, size);
  if (n < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
  // Zero bytes after readiness is end of input, returned as -1 because 0 already means time-out.
  if (n == 0) return -1;
  return static_cast<int>(n);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

void ring_bell() {
  ssize_t ignored = write(kStdoutFd, "\a", 1);
  (void)ignored;
}

bool locale_is_utf8() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : names) {
    const char* v = getenv(name);
    // An empty variable counts as unset. The first non-empty one decides: LC_ALL=C gives false
    // even with LANG=en_US.UTF-8.
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s.find("UTF-8") != std::string::npos || s.find("UTF8") != std::string::npos;
  }
  return false;
}

}  // namespace korvex
