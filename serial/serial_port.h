// The port driver: owns the task's one line, moves bytes between it and two
// 16 KB buffers with a receive, a transmit and a modem-status thread, and
// offers the port vector to the rest of the mailer. The main thread calls the
// vector and the control operations; the receive buffer is guarded by the
// port lock, the transmit buffer by the transmit lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "serial/line_device.h"
#include "serial/port_options.h"

namespace korvex {

// Bits of port_status() for the status line "TR OH RD SD RI CD".
enum PortStatusBit : int {
  kStatusDtr = 0x01,          // TR
  kStatusDataSeen = 0x02,     // RD
  kStatusSending = 0x04,      // SD
  kStatusRing = 0x08,         // RI (sampled by the receive thread)
  kStatusCarrier = 0x10,      // CD
  kStatusCarrierSeen = 0x20,  // OH
};

class SerialPort : public PortVector {
 public:
  static constexpr int kBufferSize = 16384;
  static constexpr int kLowMark = kBufferSize / 3;           // 5461
  static constexpr int kHighMark = 2 * (kBufferSize / 3);    // 10922

  using DeviceFactory = std::function<std::unique_ptr<LineDevice>(const PortOptions&)>;
  using Hook = void (*)();

  // The factory builds the back end at each open (tests pass a fake).
  explicit SerialPort(PortOptions options, Clock& clock = system_clock(),
                      DeviceFactory factory = make_line_device);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Buffers: 0, or -1 when memory is short.
  int allocate();
  // 0 on success, when no port is configured or when already open; -1 when
  // the line cannot be opened.
  int open();
  // Opens, trying every interval_ms for total_ms: 0, or -1 (the caller ends
  // with kExitNoModem).
  int open_with_retries(int interval_ms = 500, int total_ms = 10000);
  void close();
  bool is_open() const { return open_.load(); }
  bool configured() const;

  // Raises or drops DTR; returns the value.
  bool set_dtr(bool on);
  void set_rts(bool on);
  // Status-line bits (PortStatusBit); sets carrier-seen while carrier is on.
  int port_status();

  // Carrier-seen, cleared by modem initialisation and hang-up, set by answer
  // and dial.
  void set_carrier_seen(bool on) { carrier_seen_ = on; }
  bool carrier_seen() const { return carrier_seen_.load(); }

  // The speed a connection set (BAUD until then); port_set_speed applies it.
  void set_current_speed(long baud) { current_speed_ = baud; }
  long current_speed() const { return current_speed_.load(); }
  // Replaces settings that may change at a configuration reload.
  void set_carrier_delay(int hundredths) { carrier_delay_ = hundredths; }
  // Takes what a configuration reload may change: BAUD, Lock_BAUD,
  // Hardware_Flow, Carrier_Delay and Break_MODE (the line itself stays).
  // Without a call up, the line goes to the new speed and flow control.
  void update_options(const PortOptions& options);

  // Status refresh (DTR change, empty reads, draining) and redraw (speed set,
  // close) hooks of the status line.
  void set_hooks(Hook refresh, Hook redraw) {
    refresh_hook_ = refresh;
    redraw_hook_ = redraw;
  }

  // The port lock, held by the external program runner so that the receive
  // thread leaves the line's bytes to the program.
  std::timed_mutex& port_lock() { return port_lock_; }
  // The descriptor a child program inherits, -1 when none.
  int handle();
  // The open back end (tests, the benchmark); null while closed.
  LineDevice* device() { return device_.get(); }
  // Count of thread starts, 3 per open.
  int thread_starts() const { return thread_starts_.load(); }
  // Bytes dropped because the line hung up before they could be written.
  int64_t dropped_on_hangup() const { return dropped_.load(); }

  // The port vector.
  int out_queue() override;
  int soft_flow(bool on) override;
  int send_break() override;
  int set_speed() override;
  int hard_flow(bool on) override;
  int put_wait(uint8_t byte) override;
  int put_unlocked(uint8_t byte) override;
  int get() override;
  int unlock_tx() override;
  int ready() override;
  int drain_os(bool check_carrier) override;
  int drain_tx(bool check_carrier) override;
  int put_block(const uint8_t* data, size_t n) override;
  int put(uint8_t byte) override;
  int carrier() override;
  int lock_tx() override;
  int purge_out() override;
  int carrier_raw() override;
  int purge_in() override;
  size_t peek_block(uint8_t* buffer, size_t n) override;
  void consume(size_t n) override;
  int wait_input(int timeout_ms) override;
  bool modem_pauses() override { return !device_ || device_->modem_pauses(); }

 private:
  void receive_thread();
  void transmit_thread();
  void status_thread();
  void signal_tx_pending();
  void wake_input_waiters();
  bool store_byte_locked(uint8_t byte);
  void refresh() { if (refresh_hook_) refresh_hook_(); }
  void redraw() { if (redraw_hook_) redraw_hook_(); }

  PortOptions options_;
  Clock& clock_;
  DeviceFactory factory_;
  std::unique_ptr<LineDevice> device_;
  std::atomic<bool> open_{false};
  std::atomic<long> current_speed_;
  std::atomic<int> carrier_delay_;
  Hook refresh_hook_ = nullptr;
  Hook redraw_hook_ = nullptr;

  // Receive buffer (port lock).
  std::vector<uint8_t> rx_buffer_;
  int rx_count_ = 0;
  int rx_read_ = 0;
  std::timed_mutex port_lock_;
  std::atomic<bool> rx_empty_{true};     // the receive-empty event
  std::atomic<bool> rx_data_seen_{false};
  std::mutex rx_space_mutex_;
  std::condition_variable rx_space_cv_;
  std::atomic<bool> rx_waiting_space_{false};
  std::mutex rx_wait_mutex_;             // wakes wait_input when bytes arrive
  std::condition_variable rx_wait_cv_;

  // Transmit buffer (transmit lock).
  std::vector<uint8_t> tx_buffer_;
  int tx_count_ = 0;
  // True when the calling thread holds the transmit lock (lock_tx): the put
  // operations then queue directly instead of locking again.
  bool holds_tx() const;
  std::timed_mutex tx_lock_;
  std::atomic<std::thread::id> tx_owner_{};
  std::atomic<bool> tx_full_{false};
  std::atomic<bool> tx_idle_{true};
  std::mutex pending_mutex_;  // the transmit-pending event
  std::condition_variable pending_cv_;
  bool tx_pending_ = false;

  // Line state.
  std::atomic<bool> dtr_{false};
  std::atomic<bool> ri_{false};   // kept by the receive thread
  std::atomic<bool> dcd_{false};  // kept by the status thread
  std::atomic<bool> carrier_seen_{false};
  std::atomic<int64_t> carrier_last_seen_{-1000000};

  // Threads.
  std::thread rx_thread_;
  std::thread tx_thread_;
  std::thread status_thread_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<int> thread_starts_{0};
  std::atomic<int64_t> dropped_{0};
};

}  // namespace korvex
