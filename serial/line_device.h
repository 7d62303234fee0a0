// A line back end behind the port driver: a terminal device or the virtual
// modem. The driver's receive thread calls read()/wait(false), the transmit
// thread write()/wait(true), the status thread carrier(), the main thread the
// control calls; implementations lock their own state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "serial/port_options.h"

namespace korvex {

enum class DeviceResult { kOk = 0, kFailed = -1 };

class LineDevice {
 public:
  virtual ~LineDevice() = default;
  virtual DeviceResult open() = 0;
  virtual void close() = 0;
  // Bytes read (>0); 0 when nothing waits; -1 when the line hung up (the
  // device recovers by itself: a terminal is reopened, a call ends).
  virtual long read(uint8_t* buffer, size_t size) = 0;
  // Bytes taken; 0 when the line would block; -1 when the line hung up and
  // the bytes can never be delivered.
  virtual long write(const uint8_t* data, size_t size) = 0;
  // Blocks until the line may be readable (or writable), wake() is called or
  // timeout_ms passes. Spurious returns are allowed.
  virtual void wait(bool for_write, int timeout_ms) = 0;
  // Ends every wait in progress.
  virtual void wake() = 0;
  virtual int out_queue() = 0;
  // Carrier detect now.
  virtual bool carrier() = 0;
  // Blocks until carrier() may differ from was_on, wake() is called or
  // timeout_ms passes; false at once when the device cannot tell a change
  // (the caller then samples carrier()).
  virtual bool wait_carrier(bool was_on, int timeout_ms) { return false; }
  // Ring indicator now: a call is ringing the line.
  virtual bool ring() { return false; }
  // False when no modem hardware is behind the line (see PortVector).
  virtual bool modem_pauses() const { return true; }
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;
  virtual void set_line(long baud, bool hard_flow, bool soft_flow) = 0;
  virtual void set_break(bool on) = 0;
  virtual void purge_in() = 0;
  virtual void purge_out() = 0;
  // The descriptor child programs inherit, -1 when none.
  virtual int handle() = 0;
};

// A carrier flag that a waiter is told about when it changes.
class CarrierSignal {
 public:
  bool get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_;
  }
  void set(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (on_ == on) return;
      on_ = on;
    }
    cv_.notify_all();
  }
  void wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakes_;
    }
    cv_.notify_all();
  }
  void wait(bool was_on, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wakes = wakes_;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [&] { return on_ != was_on || wakes_ != wakes; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool on_ = false;
  uint64_t wakes_ = 0;
};

// Builds the back end the options' `PORT` names; nullptr for no or a bad port.
std::unique_ptr<LineDevice> make_line_device(const PortOptions& options);

}  // namespace korvex
