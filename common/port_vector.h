// The port vector: the only way sessions, protocols, the modem dialogue and
// scripts touch the line. The serial driver installs one at start-up; tests
// install fakes (scripted port, loopback pair, noisy port) or pass one
// explicitly to an engine. Thread rules: the main thread calls the vector;
// implementations do their own locking against their background threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex {

// Results shared by several operations.
enum PortResult : int {
  kPortOk = 0,
  kPortFailed = -1,    // buffer full, lock not obtained, carrier lost
  kPortTimedOut = -2,  // drain gave up after 180 s
};

// Carrier answers of carrier() (with grace) and carrier_raw().
enum CarrierState : int {
  kNoCarrier = 0,
  kCarrierGrace = 1,  // lost less than Carrier_Delay ago
  kCarrierPresent = 2,
};

// The operations in slot order; the comments give each slot's classic name.
class PortVector {
 public:
  virtual ~PortVector() = default;
  virtual int out_queue() = 0;                               // 1  port_out_queue
  virtual int soft_flow(bool on) = 0;                        // 2  port_soft_flow
  virtual int send_break() = 0;                              // 3  port_break
  virtual int set_speed() = 0;                               // 4  port_set_speed
  virtual int hard_flow(bool on) = 0;                        // 5  port_hard_flow
  virtual int put_wait(uint8_t byte) = 0;                    // 6  port_put_wait
  virtual int put_unlocked(uint8_t byte) = 0;                // 7  port_put_unlocked
  virtual int get() = 0;                                     // 8  port_get: byte, 0 when none
  virtual int unlock_tx() = 0;                               // 9  port_unlock_tx
  virtual int ready() = 0;                                   // 10 port_ready
  virtual int drain_os(bool check_carrier) = 0;              // 11 port_drain_os
  virtual int drain_tx(bool check_carrier) = 0;              // 12 port_drain_tx
  virtual int put_block(const uint8_t* data, size_t n) = 0;  // 13 port_put_block
  virtual int put(uint8_t byte) = 0;                         // 14 port_put
  virtual int carrier() = 0;                                 // 15 port_carrier
  virtual int lock_tx() = 0;                                 // 16 port_lock_tx
  virtual int purge_out() = 0;                               // 17 port_purge_out
  virtual int carrier_raw() = 0;                             // 18 port_carrier_raw
  virtual int purge_in() = 0;                                // 19 port_purge_in

  // Block reads, beside the slots above, for the protocol engines. peek_block
  // copies up to n received bytes without taking them and consume takes the
  // first n of those; only the main thread reads, so what was copied is still
  // there. A port that cannot look ahead copies nothing: callers then read
  // with get() (ready() tells them whether a byte waits).
  virtual size_t peek_block(uint8_t* buffer, size_t n) { return 0; }
  virtual void consume(size_t n) {}
  // Blocks up to timeout_ms until received bytes wait: 1 when some do, 0 when
  // the time passed. A port that cannot block answers kPortFailed at once and
  // the caller paces itself with its clock.
  virtual int wait_input(int timeout_ms) { return kPortFailed; }
  // False when no modem hardware is behind the line (the virtual modem on an
  // unpaced TCP link): the fixed pauses kept for a modem's sake (after a
  // command's carriage return, around a DTR drop, before the handshake's
  // first frames) are left out there. Time-outs for an answer stay.
  virtual bool modem_pauses() { return true; }
};

}  // namespace korvex
