// The virtual modem: a Hayes-compatible modem inside the port layer that
// places and takes calls over TCP (`PORT` tcp:HOST:PORT). Incoming
// connections ring until ATA; ATD host[:port] dials; carrier is on exactly
// while a call's connection is up. Thread rules: one mutex guards all state;
// the driver's receive thread drives the timers through wait()/read().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/line_os.h"
#include "serial/hayes_parser.h"
#include "serial/line_device.h"

namespace korvex {

class VirtualModem : public LineDevice {
 public:
  VirtualModem(std::string host, int port, const PortOptions& options);
  ~VirtualModem() override;

  DeviceResult open() override;
  void close() override;
  long read(uint8_t* buffer, size_t size) override;
  long write(const uint8_t* data, size_t size) override;
  void wait(bool for_write, int timeout_ms) override;
  void wake() override;
  int out_queue() override;
  bool carrier() override { return carrier_.get(); }
  // A caller waits to be answered.
  bool ring() override;
  // A paced virtual modem plays a real line, pauses included.
  bool modem_pauses() const override { return rate_limit_; }
  bool wait_carrier(bool was_on, int timeout_ms) override {
    carrier_.wait(was_on, timeout_ms);
    return true;
  }
  void set_dtr(bool on) override;
  void set_rts(bool) override {}
  void set_line(long, bool, bool) override {}
  void set_break(bool) override {}
  void purge_in() override;
  void purge_out() override;
  int handle() override;

  // The port the modem listens on (useful when 0 was asked for).
  int listen_port();

 private:
  enum class Call {
    kIdle,      // command mode, no call
    kDialling,  // TCP connection in progress
    kSettling,  // connected; a peer that closes at once is busy
    kOnline,    // data mode
    kEscaped,   // call up, command mode after the "+++" escape
  };

  void pump_locked(int64_t now);
  void execute_locked(const HayesLine& line);
  void reply_locked(HayesResult code);
  void go_online_locked(int fd);
  void end_call_locked(bool say_no_carrier);
  // Turns a ringing caller away; why != null logs it.
  void reject_pending_locked(const char* why);
  void refill_locked(int64_t now);
  int pacing_wait_ms(double tokens) const;
  void watch_escape_locked(const uint8_t* data, size_t size, int64_t now);

  const std::string host_;
  const int port_;
  const long speed_;
  const bool arq_;
  const bool rate_limit_;
  const int ring_ms_;
  const int dial_timeout_ms_;

  std::mutex mutex_;
  bool opened_ = false;
  HayesParser parser_;
  std::string out_;  // echo and result codes waiting for the reader
  Call call_ = Call::kIdle;
  int listen_fd_ = -1;
  int call_fd_ = -1;      // the connection of the call (dialling, settling, online)
  int pending_fd_ = -1;   // an incoming connection that rings
  int64_t next_ring_ms_ = 0;
  int64_t deadline_ms_ = 0;  // dial time-out or end of settling
  CarrierSignal carrier_;
  // After the remote ended a call, bytes still queued for it are dropped
  // (not typed into the command interpreter) until the output is purged,
  // as the modem dialogue does before every command.
  bool discard_ = false;
  // Pacing to the reported speed: byte credits per direction.
  double rx_tokens_ = 0;
  double tx_tokens_ = 0;
  int64_t refill_ms_ = 0;
  // "+++" escape with guard time: silence, three '+', silence.
  int plus_count_ = 0;
  int64_t last_tx_ms_ = 0;
  int64_t last_plus_ms_ = 0;
  line_os::Waker rx_waker_;
  line_os::Waker tx_waker_;
};

}  // namespace korvex
