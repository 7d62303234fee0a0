// A loopback pair joining two engines in one process: each end's output is
// the other's input; a tap may change or drop bytes on the way, and a hang-up
// drops the carrier on both ends. Thread rules: the two ends may be used from
// two threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "testing/null_port.h"

namespace korvex::testing {

class LoopbackPair;

// One end of a LoopbackPair.
class LoopbackPort : public NullPort {
 public:
  int get() override;
  int ready() override;
  int put_block(const uint8_t* data, size_t n) override;
  int carrier() override;
  int purge_in() override;

  // Everything this end sent, for checks after the run.
  std::string sent();

 private:
  friend class LoopbackPair;
  LoopbackPort(LoopbackPair& pair, int side) : pair_(pair), side_(side) {}
  int put_one(uint8_t byte);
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

}  // namespace korvex::testing
