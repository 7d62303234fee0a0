#include "serial/serial_port.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <new>

namespace korvex {
namespace {

using std::chrono::milliseconds;

// When this wait runs out, get() and peek_block() report no data and consume() removes nothing, so
// a long holder of the port lock looks like a silent line.
constexpr auto kPortLockWait = milliseconds(16000);
constexpr auto kTxLockWait = milliseconds(4000);
constexpr int kRefusedPauseMs = 50;
constexpr int kPutRetryMs = 2;
// Three minutes, the limit for both drain loops. The clock counts hundredths of a second, so they
// multiply by 10 before comparing.
constexpr int kDrainLimitMs = 180 * 1000;
constexpr int kBreakMs = 330;
constexpr int kStatusIntervalMs = 50;
// Idle waits are long: the line wakes the threads when something happens.
constexpr int kIdleWaitMs = 10000;
// A line that reports its carrier changes is still looked at this often.
constexpr int kStatusWaitMs = 10000;

}  // namespace

// Members initialise in declaration order, so options_ already holds the moved settings when
// current_speed_ and carrier_delay_ read them. No device exists until open().
SerialPort::SerialPort(PortOptions options, Clock& clock, DeviceFactory factory)
    : options_(std::move(options)),
      clock_(clock),
      factory_(std::move(factory)),
      current_speed_(options_.baud),
      carrier_delay_(options_.carrier_delay) {}

// Destroying a std::thread that is still joinable ends the program, so the threads must be joined
// here.
SerialPort::~SerialPort() { close(); }

bool SerialPort::configured() const {
  return parse_port_text(options_.port).kind != PortKind::kNone;
}

// The buffers are kept across close() and reopened ports. A non-empty rx_buffer_ stands for both,
// which is why a failure clears both: a half-finished allocation would otherwise pass as complete
// on the next call.
int SerialPort::allocate() {
  if (!rx_buffer_.empty()) return 0;
  try {
    // Ten spare bytes, as the line code has always had.
    rx_buffer_.assign(kBufferSize + 10, 0);
    tx_buffer_.assign(kBufferSize + 10, 0);
  } catch (const std::bad_alloc&) {
    rx_buffer_.clear();
    tx_buffer_.clear();
    return -1;
  }
  return 0;
}

// A port that is not configured also gives 0, so a caller that needs a line must ask is_open() as
// well.
int SerialPort::open() {
  if (!configured() || open_) return 0;
  if (allocate() != 0) return -1;
  std::unique_ptr<LineDevice> device = factory_ ? factory_(options_) : nullptr;
  if (!device || device->open() != DeviceResult::kOk) return -1;
  // Ownership passes on only after the device has opened. A device that fails is destroyed on
  // return, and device_ stays null.
  device_ = std::move(device);
  // No worker thread runs yet, so the buffer state is reset without the locks. Once the threads
  // below have started, the counts may be touched only under them.
  rx_count_ = rx_read_ = 0;
  rx_empty_ = true;
  rx_data_seen_ = false;
  tx_count_ = 0;
  tx_full_ = false;
  tx_idle_ = true;
  tx_pending_ = false;
  dcd_ = device_->carrier();
  stop_ = false;
  open_ = true;
  rx_thread_ = std::thread(&SerialPort::receive_thread, this);
  tx_thread_ = std::thread(&SerialPort::transmit_thread, this);
  status_thread_ = std::thread(&SerialPort::status_thread, this);
  thread_starts_ += 3;
  set_speed();
  set_dtr(true);
  // Drops what arrived while the line was being set up. The receive thread is already running, so
  // purge_in() takes the port lock for this.
  purge_in();
  return 0;
}

// Tries at least once, even with total_ms 0, since the time is tested after a failed attempt. With
// 10000 ms the loop ends at the first failure 1000 hundredths or more after the start.
int SerialPort::open_with_retries(int interval_ms, int total_ms) {
  int64_t start = clock_.now_hundredths();
  for (;;) {
    if (open() == 0) return 0;
    if ((clock_.now_hundredths() - start) * 10 >= total_ms) return -1;
    clock_.sleep_ms(interval_ms);
  }
}

// Does not drain: the transmit thread leaves its loop at stop_, and bytes still queued are
// forgotten at the next open(). Call drain_tx() first if they matter.
void SerialPort::close() {
  if (!open_) return;
  stop_ = true;
  {
    // Taking the mutex after stop_ is set means the transmit thread either sees stop_ in its test
    // or is already waiting when the notify comes. Without it the wake-up could be lost and the
    // join below would hang.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    tx_pending_ = true;
  }
  pending_cv_.notify_all();
  stop_cv_.notify_all();
  rx_space_cv_.notify_all();
  wake_input_waiters();
  device_->wake();
  // All three threads use device_ without a lock, so they must have ended before it is closed and
  // released.
  rx_thread_.join();
  tx_thread_.join();
  status_thread_.join();
  device_->close();
  device_.reset();
  open_ = false;
  dcd_ = false;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    tx_pending_ = false;
  }
  redraw();
}

void SerialPort::update_options(const PortOptions& options) {
  options_.baud = options.baud;
  options_.lock_baud = options.lock_baud;
  options_.hardware_flow = options.hardware_flow;
  options_.break_mode = options.break_mode;
  options_.carrier_delay = options.carrier_delay;
  carrier_delay_ = options.carrier_delay;
  // With the port closed or carrier up, current_speed_ keeps its value. The other new settings
  // then reach the line at the next set_speed(), soft_flow() or hard_flow().
  if (open_ && !dcd_) {
    current_speed_ = options.baud;
    set_speed();
  }
}

bool SerialPort::set_dtr(bool on) {
  if (device_) device_->set_dtr(on);
  dtr_ = on;
  refresh();
  return on;
}

void SerialPort::set_rts(bool on) {
  if (device_) device_->set_rts(on);
}

int SerialPort::port_status() {
  int bits = 0;
  if (dtr_) bits |= kStatusDtr;
  if (rx_data_seen_) bits |= kStatusDataSeen;
  if (!tx_idle_) bits |= kStatusSending;
  if (open_ && ri_) bits |= kStatusRing;
  if (open_ && dcd_) {
    bits |= kStatusCarrier;
    carrier_seen_ = true;
  }
  if (carrier_seen_) bits |= kStatusCarrierSeen;
  return bits;
}

int SerialPort::handle() { return device_ ? device_->handle() : -1; }

// ---- threads ----

void SerialPort::receive_thread() {
  while (!stop_) {
    device_->wait(false, kIdleWaitMs);
    if (stop_) break;
    // A ringing modem sends its RING replies, which end the wait.
    ri_ = device_->ring();
    if (!port_lock_.try_lock_for(milliseconds(100))) {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      stop_cv_.wait_for(lock, milliseconds(50), [this] { return stop_.load(); });
      continue;
    }
    if (rx_read_ > 0) {
      if (rx_count_ > 0) std::memmove(rx_buffer_.data(), rx_buffer_.data() + rx_read_, rx_count_);
      rx_read_ = 0;
    }
    int space = kBufferSize - rx_count_;
    if (space == 0) {
      // Full: leave the bytes in the system (flow control holds the sender)
      // until the reader makes room.
      rx_waiting_space_ = true;
      port_lock_.unlock();
      std::unique_lock<std::mutex> lock(rx_space_mutex_);
      rx_space_cv_.wait_for(lock, milliseconds(100));
      continue;
    }
    long n = device_->read(rx_buffer_.data() + rx_count_, static_cast<size_t>(space));
    bool arrived = false;
    if (n > 0) {
      rx_count_ += static_cast<int>(n);
      arrived = rx_empty_.exchange(false);
    }
    port_lock_.unlock();
    if (arrived) wake_input_waiters();
  }
}

void SerialPort::transmit_thread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pending_mutex_);
      pending_cv_.wait(lock, [this] { return tx_pending_ || stop_; });
    }
    if (stop_) break;
    if (!tx_lock_.try_lock_for(milliseconds(50))) {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      stop_cv_.wait_for(lock, milliseconds(10), [this] { return stop_.load(); });
      continue;
    }
    long written = 0;
    if (tx_count_ > 0) {
      // The transmit lock is held during the write, which keeps the start of the buffer and
      // tx_count_ fixed while the device reads from them.
      written = device_->write(tx_buffer_.data(), static_cast<size_t>(tx_count_));
      tx_idle_ = false;
      if (written < 0) {
        // The line hung up: these bytes can never be delivered.
        dropped_ += tx_count_;
        tx_count_ = 0;
        tx_idle_ = true;
      } else if (written >= tx_count_) {
        tx_count_ = 0;
        tx_idle_ = true;
      } else if (written > 0) {
        // A partial write keeps the order: with 5000 queued and 100 written, bytes 100 to 4999
        // move to the front and tx_count_ becomes 4900.
        std::memmove(tx_buffer_.data(), tx_buffer_.data() + written,
                     static_cast<size_t>(tx_count_ - written));
        tx_count_ -= static_cast<int>(written);
      }
      // The full flag is set at 16383 bytes but cleared only below 5461, so writers are let in
      // again when there is room for a good run, not for each byte sent.
      if (tx_count_ < kLowMark) tx_full_ = false;
    }
    bool empty = tx_count_ == 0;
    if (empty) {
      // Cleared while the transmit lock is still held. After an unlock, a writer could store a
      // byte, find the event still set and skip its signal, and clearing it then would strand that
      // byte.
      std::lock_guard<std::mutex> lock(pending_mutex_);
      tx_pending_ = false;
    }
    tx_lock_.unlock();
    if (empty) {
      pending_cv_.notify_all();
    } else if (written == 0) {
      // The line took nothing. Both locks are free during this wait, so writers can go on
      // queueing.
      device_->wait(true, kIdleWaitMs);
    }
  }
}

void SerialPort::status_thread() {
  while (!stop_) {
    bool on = device_->carrier();
    dcd_ = on;
    // carrier() measures its grace period from this time, so it must be kept up to date even when
    // nobody calls carrier().
    if (on) carrier_last_seen_ = clock_.now_hundredths();
    // A line that reports its carrier changes is waited on; any other is
    // sampled. A carrier that was up stayed up until the wait ended.
    if (device_->wait_carrier(on, kStatusWaitMs)) {
      if (on) carrier_last_seen_ = clock_.now_hundredths();
      continue;
    }
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait_for(lock, milliseconds(kStatusIntervalMs), [this] { return stop_.load(); });
  }
}

void SerialPort::wake_input_waiters() {
  // Taking the mutex orders the flag before a waiter's test of it.
  { std::lock_guard<std::mutex> lock(rx_wait_mutex_); }
  rx_wait_cv_.notify_all();
}

void SerialPort::signal_tx_pending() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // An event already set needs no new notify: the transmit thread goes on until it finds the
    // buffer empty.
    if (tx_pending_) return;
    tx_pending_ = true;
  }
  pending_cv_.notify_all();
}

// The caller must hold the transmit lock. The byte that brings the count to 16383 is still stored
// and sets the full flag; later ones are refused until the flag is cleared, even if some room has
// appeared.
bool SerialPort::store_byte_locked(uint8_t byte) {
  if (tx_full_ || tx_count_ >= kBufferSize - 1) {
    tx_full_ = true;
    return false;
  }
  tx_buffer_[static_cast<size_t>(tx_count_++)] = byte;
  if (tx_count_ >= kBufferSize - 1) tx_full_ = true;
  return true;
}

// ---- the vector ----

int SerialPort::out_queue() { return device_ ? device_->out_queue() : 0; }

int SerialPort::soft_flow(bool on) {
  if (device_) {
    // A non-zero lock_baud fixes the line speed whatever speed the connection reported.
    long baud = options_.lock_baud ? options_.lock_baud : current_speed_.load();
    device_->set_line(baud, options_.hardware_flow, on);
  }
  return 0;
}

int SerialPort::send_break() {
  if (!options_.break_mode || !device_) return 0;
  device_->set_break(true);
  clock_.sleep_ms(kBreakMs);
  device_->set_break(false);
  return 0;
}

// Passes false for software flow control, so a setting made through soft_flow() ends here.
int SerialPort::set_speed() {
  if (device_) {
    long baud = options_.lock_baud ? options_.lock_baud : current_speed_.load();
    device_->set_line(baud, options_.hardware_flow, false);
  }
  redraw();
  return 0;
}

int SerialPort::hard_flow(bool on) {
  if (device_) {
    long baud = options_.lock_baud ? options_.lock_baud : current_speed_.load();
    // Can switch hardware flow control off, but on only if the options allow it.
    device_->set_line(baud, on && options_.hardware_flow, false);
  }
  return 0;
}

// Only lock_tx() records an owner. The transmit thread and the put methods lock without doing so,
// and an empty id matches no running thread.
bool SerialPort::holds_tx() const { return tx_owner_.load() == std::this_thread::get_id(); }

// Retries without a time limit until the byte is stored or the port closes. The lock is released
// between tries, since the transmit thread needs it to make room. Under the caller's own lock a
// full buffer gives -1 at once.
int SerialPort::put_wait(uint8_t byte) {
  // Under our own transmit lock the byte goes in directly; waiting would wait
  // for ourselves.
  if (holds_tx()) return put_unlocked(byte);
  for (;;) {
    if (!open_) return -1;
    tx_idle_ = false;
    if (!tx_full_ && tx_lock_.try_lock_for(kTxLockWait)) {
      bool stored = store_byte_locked(byte);
      tx_lock_.unlock();
      signal_tx_pending();
      if (stored) return 0;
    }
    clock_.sleep_ms(kPutRetryMs);
  }
}

// Sends no signal to the transmit thread; unlock_tx() does that once for all bytes stored under
// the lock.
int SerialPort::put_unlocked(uint8_t byte) {
  if (tx_owner_.load() != std::this_thread::get_id()) return -1;
  tx_idle_ = false;
  return store_byte_locked(byte) ? 0 : -1;
}

// Returns 0 for an empty buffer as well as for a received zero byte, so ask ready() first where
// the difference matters.
int SerialPort::get() {
  if (!port_lock_.try_lock_for(kPortLockWait)) return 0;
  if (rx_count_ == 0) {
    port_lock_.unlock();
    rx_data_seen_ = false;
    refresh();
    return 0;
  }
  uint8_t byte = rx_buffer_[static_cast<size_t>(rx_read_++)];
  // Set under the port lock, so it cannot overwrite the false that the receive thread stores when
  // new bytes arrive.
  if (--rx_count_ == 0) rx_empty_ = true;
  port_lock_.unlock();
  if (rx_waiting_space_.exchange(false)) rx_space_cv_.notify_all();
  return byte;
}

// Copies without removing; the bytes stay unread until consume() is called with the number used.
size_t SerialPort::peek_block(uint8_t* buffer, size_t n) {
  if (!open_ || rx_empty_) return 0;
  if (!port_lock_.try_lock_for(kPortLockWait)) return 0;
  size_t k = std::min(n, static_cast<size_t>(rx_count_));
  if (k > 0) std::memcpy(buffer, rx_buffer_.data() + rx_read_, k);
  port_lock_.unlock();
  return k;
}

void SerialPort::consume(size_t n) {
  if (n == 0 || !port_lock_.try_lock_for(kPortLockWait)) return;
  // The receive thread may have moved the unread bytes to the start since
  // they were copied; their order and the read pointer's meaning stay.
  int k = static_cast<int>(std::min(n, static_cast<size_t>(rx_count_)));
  rx_read_ += k;
  rx_count_ -= k;
  if (rx_count_ == 0) rx_empty_ = true;
  port_lock_.unlock();
  if (rx_waiting_space_.exchange(false)) rx_space_cv_.notify_all();
}

// Returns 1 only if bytes are there. close() also ends the wait, with 0, and a negative timeout
// counts as 0.
int SerialPort::wait_input(int timeout_ms) {
  if (!open_) return 0;
  std::unique_lock<std::mutex> lock(rx_wait_mutex_);
  bool waiting = rx_wait_cv_.wait_for(lock, milliseconds(std::max(0, timeout_ms)),
                                      [this] { return !rx_empty_ || stop_ || !open_; });
  return waiting && !rx_empty_ && open_ ? 1 : 0;
}

int SerialPort::unlock_tx() {
  if (tx_owner_.load() != std::this_thread::get_id()) return -1;
  // The owner is cleared before the unlock. Afterwards another thread may already have recorded
  // itself in lock_tx(), and its entry would be wiped.
  tx_owner_ = std::thread::id();
  tx_lock_.unlock();
  signal_tx_pending();
  return 0;
}

int SerialPort::ready() {
  if (!open_) return 0;
  bool waiting = !rx_empty_;
  rx_data_seen_ = waiting;
  return waiting ? 1 : 0;
}

int SerialPort::drain_os(bool check_carrier) {
  int64_t start = clock_.now_hundredths();
  // The system tells no one when its queue empties: look again soon at
  // first (a fast line empties in a moment), then every 150 ms.
  int pause_ms = 2;
  for (;;) {
    if (check_carrier && carrier() == kNoCarrier) return kPortFailed;
    if (out_queue() == 0) return kPortOk;
    refresh();
    if ((clock_.now_hundredths() - start) * 10 >= kDrainLimitMs) return kPortTimedOut;
    clock_.sleep_ms(pause_ms);
    pause_ms = std::min(pause_ms * 2, 150);
  }
}

// Waits for our own buffer only; drain_os() covers the system's queue. Carrier is tested first, so
// a lost line is reported even when nothing is queued. The 100 ms slices let carrier, status and
// time limit be looked at again.
int SerialPort::drain_tx(bool check_carrier) {
  int64_t start = clock_.now_hundredths();
  for (;;) {
    if (check_carrier && carrier() == kNoCarrier) return kPortFailed;
    {
      std::unique_lock<std::mutex> lock(pending_mutex_);
      if (!tx_pending_ || !open_) return kPortOk;
      pending_cv_.wait_for(lock, milliseconds(100), [this] { return !tx_pending_; });
      if (!tx_pending_) continue;  // test carrier once more, then report
    }
    refresh();
    if ((clock_.now_hundredths() - start) * 10 >= kDrainLimitMs) return kPortTimedOut;
  }
}

// A result of -1 may leave the first part of the block queued.
int SerialPort::put_block(const uint8_t* data, size_t n) {
  size_t i = 0;
  if (holds_tx()) {
    tx_idle_ = false;
    while (i < n && store_byte_locked(data[i])) ++i;
    return i == n ? 0 : -1;
  }
  // As put_wait for each byte, but every lock taken queues as many as fit.
  while (i < n) {
    if (!open_) return -1;
    tx_idle_ = false;
    if (!tx_full_ && tx_lock_.try_lock_for(kTxLockWait)) {
      // The buffer is full at size - 1, as for single bytes.
      size_t room = tx_count_ < kBufferSize - 1 ? static_cast<size_t>(kBufferSize - 1 - tx_count_) : 0;
      // With 16000 bytes queued and a block of 1000, room is 383: those go in, the buffer counts
      // as full, and the other 617 wait until it has drained below the low mark.
      size_t take = std::min(room, n - i);
      std::memcpy(tx_buffer_.data() + tx_count_, data + i, take);
      tx_count_ += static_cast<int>(take);
      i += take;
      if (tx_count_ >= kBufferSize - 1) tx_full_ = true;
      tx_lock_.unlock();
      signal_tx_pending();
      if (i == n) return 0;
    }
    clock_.sleep_ms(kPutRetryMs);
  }
  return 0;
}

int SerialPort::put(uint8_t byte) {
  if (!open_) return -1;
  if (holds_tx()) return put_unlocked(byte);
  tx_idle_ = false;
  if (tx_full_ || !tx_lock_.try_lock_for(kTxLockWait)) {
    // The pause slows a caller that repeats a refused put at once.
    clock_.sleep_ms(kRefusedPauseMs);
    return -1;
  }
  bool stored = store_byte_locked(byte);
  tx_lock_.unlock();
  signal_tx_pending();
  if (!stored) {
    clock_.sleep_ms(kRefusedPauseMs);
    return -1;
  }
  return 0;
}

int SerialPort::carrier() {
  if (!open_) return kNoCarrier;
  int64_t now = clock_.now_hundredths();
  if (carrier_raw() == kCarrierPresent) {
    carrier_last_seen_ = now;
    carrier_seen_ = true;
    return kCarrierPresent;
  }
  int delay = carrier_delay_;
  // With a delay of 50 and carrier last seen at 1000, a call at 1030 reports grace and one at 1050
  // no carrier.
  if (delay > 0 && now - carrier_last_seen_.load() < delay) return kCarrierGrace;
  return kNoCarrier;
}

int SerialPort::lock_tx() {
  // Repeated calls by the owner are not counted: the first unlock_tx() releases the lock.
  if (tx_owner_.load() == std::this_thread::get_id()) return 0;
  if (!tx_lock_.try_lock_for(kTxLockWait)) return -1;
  tx_owner_ = std::this_thread::get_id();
  return 0;
}

int SerialPort::purge_out() {
  tx_idle_ = true;
  // The buffer is emptied under the transmit lock, however long another
  // holder keeps it (the transmit thread holds it for one write): giving up
  // would leave bytes queued that drain_tx then calls gone.
  const bool held = holds_tx();
  if (!held) tx_lock_.lock();
  tx_count_ = 0;
  if (!tx_buffer_.empty()) std::memset(tx_buffer_.data(), 0, tx_buffer_.size());
  {
    // As in the transmit thread, the event is cleared before the lock is released, so the signal
    // of a later put is not lost.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    tx_pending_ = false;
  }
  if (!held) tx_lock_.unlock();
  pending_cv_.notify_all();
  if (device_) device_->purge_out();
  tx_full_ = false;
  return 0;
}

int SerialPort::carrier_raw() {
  if (!open_ || !device_) return kNoCarrier;
  // The line itself answers at once; the status thread's copy may be 50 ms old.
  bool on = device_->carrier();
  // port_status() and update_options() read this copy, so a call here also brings them up to date.
  dcd_ = on;
  return on ? kCarrierPresent : kNoCarrier;
}

int SerialPort::purge_in() {
  if (!port_lock_.try_lock_for(kPortLockWait)) return 0;
  // The device's queue goes first and the buffer second, under one hold of the port lock, so the
  // receive thread cannot carry old bytes across in between.
  if (device_) device_->purge_in();
  rx_count_ = rx_read_ = 0;
  if (!rx_buffer_.empty()) std::memset(rx_buffer_.data(), 0, rx_buffer_.size());
  rx_empty_ = true;
  port_lock_.unlock();
  if (rx_waiting_space_.exchange(false)) rx_space_cv_.notify_all();
  return 0;
}

}  // namespace korvex
