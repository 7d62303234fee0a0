/*
 * Joins two in-memory ports so that what one side puts, the other side gets. Both ports work on
 * queues held by the pair, under its single mutex, with side 0 or 1 choosing the queue.
 */
#include "testing/loopback_port.h"

namespace korvex::testing {

LoopbackPair::LoopbackPair() : a_(new LoopbackPort(*this, 0)), b_(new LoopbackPort(*this, 1)) {}

void LoopbackPair::hang_up() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only new output fails from now on; bytes already queued can still be read.
  carrier_ = false;
}

int LoopbackPort::get() {
  std::lock_guard<std::mutex> lock(pair_.mu_);
  auto& q = pair_.in_[side_];
  if (q.empty()) return 0;
  uint8_t b = q.front();
  q.pop_front();
  return b;
}

int LoopbackPort::ready() {
  std::lock_guard<std::mutex> lock(pair_.mu_);
  return pair_.in_[side_].empty() ? 0 : 1;
}

int LoopbackPort::put_one(uint8_t byte) {
  std::lock_guard<std::mutex> lock(pair_.mu_);
  if (!pair_.carrier_) return kPortFailed;
  pair_.sent_[side_].push_back(static_cast<char>(byte));
  // The byte is recorded as sent before tap can swallow it by returning false. tap runs with the
  // mutex held, so calling a port method from it would deadlock.
  if (pair_.tap && !pair_.tap(side_, &byte)) return kPortOk;
  pair_.in_[1 - side_].push_back(byte);
  return kPortOk;
}

int LoopbackPort::put_block(const uint8_t* data, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    // A hang-up midway leaves the earlier bytes delivered although the call reports failure.
    if (put_one(data[k]) != kPortOk) return kPortFailed;
  }
  return kPortOk;
}

int LoopbackPort::carrier() {
  std::lock_guard<std::mutex> lock(pair_.mu_);
  return pair_.carrier_ ? kCarrierPresent : kNoCarrier;
}

int LoopbackPort::purge_in() {
  std::lock_guard<std::mutex> lock(pair_.mu_);
  pair_.in_[side_].clear();
  return kPortOk;
}

std::string LoopbackPort::sent() {
  std::lock_guard<std::mutex> lock(pair_.mu_);
  return pair_.sent_[side_];
}

}  // namespace korvex::testing
