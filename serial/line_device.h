// A line back end behind the port driver: a terminal device or the virtual
// modem. The driver's receive thread calls read()/wait(false), the transmit
// thread write()/wait(true), the status thread carrier(), the main thread the
// control calls; implementations lock their own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;
  virtual void set_line(long baud, bool hard_flow, bool soft_flow) = 0;
  virtual void set_break(bool on) = 0;
  virtual void purge_in() = 0;
  virtual void purge_out() = 0;
  // The descriptor child programs inherit, -1 when none.
  virtual int handle() = 0;
};

// Builds the back end the options' `PORT` names; nullptr for no or a bad port.
std::unique_ptr<LineDevice> make_line_device(const PortOptions& options);

}  // namespace korvex
