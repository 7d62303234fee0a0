// Test ports for the session engines: a loopback pair joining two engines
// in one process (each end's output is the other's input), and a scripted
// port fed from a byte queue or an endless generator. Thread rules: the two
// ends of a LoopbackPair may be used from two threads; ScriptedPort from one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/port_vector.h"

namespace korvex {

class LoopbackPair;

// One end of a LoopbackPair.
class LoopbackPort : public PortVector {
 public:
  int out_queue() override { return 0; }
  int soft_flow(bool) override { return kPortOk; }
  int send_break() override { return kPortOk; }
  int set_speed() override { return kPortOk; }
  int hard_flow(bool) override { return kPortOk; }
  int put_wait(uint8_t byte) override { return put(byte); }
  int put_unlocked(uint8_t byte) override { return put(byte); }
  int get() override;
  int unlock_tx() override { return kPortOk; }
  int ready() override;
  int drain_os(bool) override { return kPortOk; }
  int drain_tx(bool) override { return kPortOk; }
  int put_block(const uint8_t* data, size_t n) override;
  int put(uint8_t byte) override;
  int carrier() override;
  int lock_tx() override { return kPortOk; }
  int purge_out() override { return kPortOk; }
  int carrier_raw() override { return carrier(); }
  int purge_in() override;

  // Everything this end sent, for checks after the run.
  std::string sent();

 private:
  friend class LoopbackPair;
  LoopbackPort(LoopbackPair& pair, int side) : pair_(pair), side_(side) {}
  LoopbackPair& pair_;
  int side_;
};

class LoopbackPair {
 public:
  LoopbackPair();
  LoopbackPort& a() { return *a_; }
  LoopbackPort& b() { return *b_; }
  // Drops the carrier on both ends.
  void hang_up();
  // A tap that sees (and may change) every byte sent by side 0 or 1 before
  // the peer gets it; returning false drops the byte.
  std::function<bool(int side, uint8_t* byte)> tap;

 private:
  friend class LoopbackPort;
  std::mutex mu_;
  std::deque<uint8_t> in_[2];  // in_[k]: bytes waiting for side k
  std::string sent_[2];
  bool carrier_ = true;
  std::unique_ptr<LoopbackPort> a_, b_;
};

// A port whose input is a script of bytes, then optionally an endless
// generator; each byte read advances the fake clock as a line would.
class ScriptedPort : public PortVector {
 public:
  explicit ScriptedPort(FakeClock* clock = nullptr, int ms_per_byte = 10)
      : clock_(clock), ms_per_byte_(ms_per_byte) {}
  void feed(std::string_view bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
  // Bytes produced when the script is empty (nullptr: silence).
  std::function<uint8_t()> generator;
  // Called for every byte we send (a scripted peer may answer through feed()).
  std::function<void(uint8_t)> on_send;
  bool carrier_on = true;
  std::string out;

  int out_queue() override { return 0; }
  int soft_flow(bool) override { return kPortOk; }
  int send_break() override { return kPortOk; }
  int set_speed() override { return kPortOk; }
  int hard_flow(bool) override { return kPortOk; }
  int put_wait(uint8_t byte) override { return put(byte); }
  int put_unlocked(uint8_t byte) override { return put(byte); }
  int get() override;
  int unlock_tx() override { return kPortOk; }
  int ready() override { return (!in_.empty() || generator) ? 1 : 0; }
  int drain_os(bool) override { return kPortOk; }
  int drain_tx(bool) override { return kPortOk; }
  int put_block(const uint8_t* data, size_t n) override;
  int put(uint8_t byte) override;
  int carrier() override { return carrier_on ? kCarrierPresent : kNoCarrier; }
  int lock_tx() override { return kPortOk; }
  int purge_out() override { return kPortOk; }
  int carrier_raw() override { return carrier(); }
  int purge_in() override {
    in_.clear();
    return kPortOk;
  }

 private:
  FakeClock* clock_;
  int ms_per_byte_;
  std::deque<uint8_t> in_;
};

}  // namespace korvex
