// The base of the test ports: every port-vector slot succeeds and does
// nothing, no byte ever arrives, the carrier is present. A test port
// overrides only the slots it plays. Test code only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/port_vector.h"

namespace korvex::testing {

class NullPort : public PortVector {
 public:
  int out_queue() override { return 0; }
  int soft_flow(bool) override { return kPortOk; }
  int send_break() override { return kPortOk; }
  int set_speed() override { return kPortOk; }
  int hard_flow(bool) override { return kPortOk; }
  int put_wait(uint8_t byte) override { return put(byte); }
  int put_unlocked(uint8_t byte) override { return put(byte); }
  int get() override { return 0; }
  int unlock_tx() override { return kPortOk; }
  int ready() override { return 0; }
  int drain_os(bool) override { return kPortOk; }
  int drain_tx(bool) override { return kPortOk; }
  // Single bytes go through put_block, so a port that plays output
  // overrides put_block alone.
  int put_block(const uint8_t*, size_t) override { return kPortOk; }
  int put(uint8_t byte) override { return put_block(&byte, 1); }
  int carrier() override { return kCarrierPresent; }
  int lock_tx() override { return kPortOk; }
  int purge_out() override { return kPortOk; }
  int carrier_raw() override { return carrier(); }
  int purge_in() override { return kPortOk; }
};

// The base of the test ports that wrap another port: every slot goes to the
// inner port, and a wrapper overrides only the slots it changes.
class ForwardingPort : public PortVector {
 public:
  explicit ForwardingPort(PortVector& inner) : inner_(inner) {}
  int out_queue() override { return inner_.out_queue(); }
  int soft_flow(bool on) override { return inner_.soft_flow(on); }
  int send_break() override { return inner_.send_break(); }
  int set_speed() override { return inner_.set_speed(); }
  int hard_flow(bool on) override { return inner_.hard_flow(on); }
  int put_wait(uint8_t byte) override { return inner_.put_wait(byte); }
  int put_unlocked(uint8_t byte) override { return inner_.put_unlocked(byte); }
  int get() override { return inner_.get(); }
  int unlock_tx() override { return inner_.unlock_tx(); }
  int ready() override { return inner_.ready(); }
  int drain_os(bool c) override { return inner_.drain_os(c); }
  int drain_tx(bool c) override { return inner_.drain_tx(c); }
  int put_block(const uint8_t* data, size_t n) override { return inner_.put_block(data, n); }
  int put(uint8_t byte) override { return inner_.put(byte); }
  int carrier() override { return inner_.carrier(); }
  int lock_tx() override { return inner_.lock_tx(); }
  int purge_out() override { return inner_.purge_out(); }
  int carrier_raw() override { return inner_.carrier_raw(); }
  int purge_in() override { return inner_.purge_in(); }

 protected:
  PortVector& inner_;
};

}  // namespace korvex::testing
