// Carrier of a line without modem-status lines (a pseudo-terminal to a line
// simulator or socat): on from a "CONNECT" reply line until a "NO CARRIER"
// line. Used by TtyDevice. Thread rules: not thread-safe; the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvex {

class ReplyCarrier {
 public:
  // Scans received bytes; returns the carrier state after them.
  bool feed(const uint8_t* data, size_t size);
  // Forces the state (our hang-up, a device hang-up).
  void reset(bool carrier);
  bool carrier() const { return carrier_; }

 private:
  void end_line();

  std::string line_;
  bool carrier_ = false;
  bool overlong_ = false;
};

}  // namespace korvex
