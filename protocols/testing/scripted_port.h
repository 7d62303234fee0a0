// A scripted port for single-threaded engine tests: bytes queued for the
// engine to read, and reactions released when the engine has sent the n-th
// header of a type. Carrier can be dropped. Thread rules: one thread.
#pragma once

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "protocols/zmodem_frame.h"
#include "common/port_vector.h"

namespace korvex::testing {

class ScriptedPort : public PortVector {
 public:
  // Bytes the engine will read now.
  void feed(const std::vector<uint8_t>& bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
  // Bytes released when the engine sends its nth (1-based) header of type.
  void on(uint8_t type, int nth, std::vector<uint8_t> bytes) {
    reactions_[{type, nth}] = std::move(bytes);
  }
  // Headers the engine sent, in order.
  const std::vector<zmodem::Header>& sent() const { return sent_; }
  int count_sent(uint8_t type) const {
    int n = 0;
    for (const auto& h : sent_) n += h.type == type;
    return n;
  }
  int64_t bytes_out() const { return bytes_out_; }
  bool carrier_on = true;

  int out_queue() override { return 0; }
  int soft_flow(bool) override { return kPortOk; }
  int send_break() override { return kPortOk; }
  int set_speed() override { return kPortOk; }
  int hard_flow(bool) override { return kPortOk; }
  int put_wait(uint8_t b) override { return put(b); }
  int put_unlocked(uint8_t b) override { return put(b); }
  int get() override {
    if (in_.empty()) return 0;
    uint8_t b = in_.front();
    in_.pop_front();
    return b;
  }
  int unlock_tx() override { return kPortOk; }
  int ready() override { return in_.empty() ? 0 : 1; }
  int drain_os(bool) override { return kPortOk; }
  int drain_tx(bool) override { return kPortOk; }
  int put_block(const uint8_t* data, size_t n) override {
    if (!carrier_on) return kPortFailed;
    for (size_t i = 0; i < n; ++i) {
      ++bytes_out_;
      if (decoder_.feed(data[i]) != zmodem::DecodeStatus::kDone) continue;
      const zmodem::Header& h = decoder_.header();
      sent_.push_back(h);
      int nth = ++counts_[h.type];
      auto it = reactions_.find({h.type, nth});
      if (it != reactions_.end()) feed(it->second);
    }
    return kPortOk;
  }
  int put(uint8_t b) override { return put_block(&b, 1); }
  int carrier() override { return carrier_on ? kCarrierPresent : kNoCarrier; }
  int lock_tx() override { return kPortOk; }
  int purge_out() override { return kPortOk; }
  int carrier_raw() override { return carrier(); }
  int purge_in() override { return kPortOk; }  // the script keeps what it fed

 private:
  std::deque<uint8_t> in_;
  std::map<std::pair<uint8_t, int>, std::vector<uint8_t>> reactions_;
  std::map<uint8_t, int> counts_;
  zmodem::HeaderDecoder decoder_;
  std::vector<zmodem::Header> sent_;
  int64_t bytes_out_ = 0;
};

}  // namespace korvex::testing
