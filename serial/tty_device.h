// The terminal back end: a serial device or a pseudo-terminal opened with
// termios. Used by the port driver when `PORT` is a number or a path.
// Thread rules: one mutex guards the descriptor; see line_device.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/line_os.h"
#include "serial/line_device.h"
#include "serial/reply_carrier.h"

namespace korvex {

class TtyDevice : public LineDevice {
 public:
  TtyDevice(std::string path, const PortOptions& options);
  ~TtyDevice() override;

  DeviceResult open() override;
  void close() override;
  long read(uint8_t* buffer, size_t size) override;
  long write(const uint8_t* data, size_t size) override;
  void wait(bool for_write, int timeout_ms) override;
  void wake() override;
  int out_queue() override;
  bool carrier() override;
  bool wait_carrier(bool was_on, int timeout_ms) override;
  bool ring() override;
  void set_dtr(bool on) override;
  void set_rts(bool on) override;
  void set_line(long baud, bool hard_flow, bool soft_flow) override;
  void set_break(bool on) override;
  void purge_in() override;
  void purge_out() override;
  int handle() override;

  // True when the device has modem-status lines (a real serial port).
  bool has_modem_lines() const { return modem_lines_; }

 private:
  bool open_locked();
  void hang_up_locked();
  void try_reopen_locked();

  const std::string path_;
  const bool shared_;
  std::mutex mutex_;
  int fd_ = -1;
  bool opened_ = false;       // between open() and close()
  bool dtr_ = true;
  bool modem_lines_ = false;
  long baud_ = 38400;
  bool hard_flow_ = false;
  bool soft_flow_ = false;
  int64_t reopen_at_ms_ = 0;
  ReplyCarrier replies_;       // carrier of a device without modem lines
  CarrierSignal reply_carrier_;
  line_os::Waker rx_waker_;
  line_os::Waker tx_waker_;
  line_os::ModemStatusWait status_wait_;
  bool status_wait_works_ = true;  // until the device refuses the wait
};

}  // namespace korvex
