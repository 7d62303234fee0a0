#include "serial/tty_device.h"

#include <algorithm>

namespace korvex {
namespace {
// A hung-up device is tried again this often.
constexpr int kReopenIntervalMs = 1000;
// A kernel wait for a carrier change ends at least this often and the caller
// samples the lines: some serial drivers accept the wait and never report a
// change (an emulated 16550 here shows carrier changes to TIOCMGET only).
constexpr int kStatusWaitCapMs = 1000;
}  // namespace

TtyDevice::TtyDevice(std::string path, const PortOptions& options)
    : path_(std::move(path)), shared_(options.port_share) {}

TtyDevice::~TtyDevice() { close(); }

DeviceResult TtyDevice::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) return DeviceResult::kOk;
  dtr_ = true;
  if (!open_locked()) return DeviceResult::kFailed;
  opened_ = true;
  return DeviceResult::kOk;
}

bool TtyDevice::open_locked() {
  int fd = line_os::tty_open(path_, shared_);
  if (fd < 0) return false;
  line_os::tty_configure(fd, baud_, hard_flow_, soft_flow_);
  int bits = 0;
  modem_lines_ = line_os::tty_modem_bits(fd, &bits);
  status_wait_works_ = true;
  if (modem_lines_) line_os::tty_set_modem_bit(fd, line_os::kBitDtr, dtr_);
  fd_ = fd;
  replies_.reset(false);
  reply_carrier_.set(false);
  return true;
}

void TtyDevice::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = false;
    line_os::close_fd(fd_);
    fd_ = -1;
    replies_.reset(false);
    reply_carrier_.set(false);
  }
  wake();
}

void TtyDevice::hang_up_locked() {
  line_os::close_fd(fd_);
  fd_ = -1;
  replies_.reset(false);
  reply_carrier_.set(false);
  reopen_at_ms_ = line_os::monotonic_ms() + kReopenIntervalMs;
  status_wait_.interrupt();
  rx_waker_.wake();
  tx_waker_.wake();
}

void TtyDevice::try_reopen_locked() {
  if (!opened_ || fd_ >= 0 || !dtr_) return;
  if (line_os::monotonic_ms() < reopen_at_ms_) return;
  if (!open_locked()) reopen_at_ms_ = line_os::monotonic_ms() + kReopenIntervalMs;
}

long TtyDevice::read(uint8_t* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    try_reopen_locked();
    return 0;
  }
  long n = line_os::read_some(fd_, buffer, size);
  if (n < 0) {
    hang_up_locked();
    return -1;
  }
  if (n > 0 && !modem_lines_) reply_carrier_.set(replies_.feed(buffer, static_cast<size_t>(n)));
  return n;
}

long TtyDevice::write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return -1;
  long n = line_os::write_some(fd_, data, size);
  if (n < 0) {
    hang_up_locked();
    return -1;
  }
  return n;
}

void TtyDevice::wait(bool for_write, int timeout_ms) {
  line_os::Waker& waker = for_write ? tx_waker_ : rx_waker_;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = fd_;
    if (fd < 0 && opened_ && dtr_) {
      int64_t left = reopen_at_ms_ - line_os::monotonic_ms();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, timeout_ms));
    }
  }
  line_os::PollItem items[2];
  items[0].fd = waker.fd();
  items[0].want_read = true;
  int count = 1;
  if (fd >= 0) {
    items[1].fd = fd;
    items[1].want_read = !for_write;
    items[1].want_write = for_write;
    count = 2;
  }
  line_os::poll_fds(items, count, timeout_ms);
  if (items[0].readable) waker.drain();
}

bool TtyDevice::wait_carrier(bool was_on, int timeout_ms) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = fd_ >= 0 && modem_lines_ ? fd_ : -1;
    // A device that cannot wait for its modem lines is sampled by the caller.
    if (fd >= 0 && !status_wait_works_) return false;
  }
  if (fd >= 0) {
    auto result = status_wait_.wait(fd, std::min(timeout_ms, kStatusWaitCapMs));
    if (result != line_os::ModemStatusWait::kCannotWait) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == fd) status_wait_works_ = false;
    return false;
  }
  // A line without modem lines has the carrier its modem's replies give.
  reply_carrier_.wait(was_on, timeout_ms);
  return true;
}

void TtyDevice::wake() {
  status_wait_.interrupt();
  reply_carrier_.wake();
  rx_waker_.wake();
  tx_waker_.wake();
}

int TtyDevice::out_queue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ < 0 ? 0 : line_os::out_queue(fd_);
}

bool TtyDevice::ring() {
  std::lock_guard<std::mutex> lock(mutex_);
  int bits = 0;
  if (fd_ < 0 || !modem_lines_ || !line_os::tty_modem_bits(fd_, &bits)) return false;
  return (bits & line_os::kBitRi) != 0;
}

bool TtyDevice::carrier() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  if (!modem_lines_) return reply_carrier_.get();
  int bits = 0;
  if (!line_os::tty_modem_bits(fd_, &bits)) return false;
  return (bits & line_os::kBitCd) != 0;
}

void TtyDevice::set_dtr(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dtr_ = on;
    if (!opened_) return;
    if (modem_lines_ && fd_ >= 0) {
      line_os::tty_set_modem_bit(fd_, line_os::kBitDtr, on);
      return;
    }
    // A pseudo-terminal has no DTR line: the line simulator or socat on the
    // other side sees our hang-up when the device is closed, and the line
    // comes back when DTR is raised again.
    if (!on) {
      hang_up_locked();
    } else if (fd_ < 0) {
      reopen_at_ms_ = 0;
      try_reopen_locked();
    }
  }
  wake();
}

void TtyDevice::set_rts(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 && modem_lines_) line_os::tty_set_modem_bit(fd_, line_os::kBitRts, on);
}

void TtyDevice::set_line(long baud, bool hard_flow, bool soft_flow) {
  std::lock_guard<std::mutex> lock(mutex_);
  baud_ = baud;
  hard_flow_ = hard_flow;
  soft_flow_ = soft_flow;
  if (fd_ >= 0) line_os::tty_configure(fd_, baud_, hard_flow_, soft_flow_);
}

void TtyDevice::set_break(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) line_os::tty_break(fd_, on);
}

void TtyDevice::purge_in() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) line_os::tty_flush(fd_, true, false);
}

void TtyDevice::purge_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Flushing a pseudo-terminal throws away what the other side has not read
  // yet, which may be the last bytes of a session.
  if (fd_ >= 0 && modem_lines_) line_os::tty_flush(fd_, false, true);
}

int TtyDevice::handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_;
}

}  // namespace korvex
