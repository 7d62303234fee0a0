/*
 * Plays the far end of a line from a script, with no timer of its own: queued replies and carrier
 * changes take effect only when ready(), get() or purge_in() calls release_due(). Sent bytes
 * gather in line_ until a carriage return, which matches the line against rules_ and queues the
 * answer in pending_. Due times are hundredths of a second; without a clock now() stays 0, so a
 * delay of 10 ms or more never falls due.
 */
#include "testing/scripted_port.h"

namespace korvex::testing {

void ScriptedPort::push(std::string bytes, int delay_ms, int carrier_after) {
  pending_.push_back({now() + delay_ms / 10, std::move(bytes), carrier_after});
}

void ScriptedPort::on_command(std::string prefix, std::string reply, int delay_ms,
                              int carrier_after, bool repeat) {
  rules_.push_back({std::move(prefix), std::move(reply), delay_ms, carrier_after, repeat});
}

void ScriptedPort::flood(std::string pattern) {
  if (pattern.empty()) {
    generator = nullptr;
    return;
  }
  generator = [this, pattern = std::move(pattern), pos = size_t{0}]() mutable {
    uint8_t b = static_cast<uint8_t>(pattern[pos++ % pattern.size()]);
    // Bytes take time to arrive: about 10 ms for every 10 bytes.
    if (pos % 10 == 0 && clock_ != nullptr) clock_->advance_ms(10);
    return b;
  };
}

void ScriptedPort::dtr_changed(bool on) {
  if (!on) carrier_on = false;
}

void ScriptedPort::release_due() {
  const int64_t t = now();
  // Stops at the first entry not yet due, so a push() with a short delay waits behind an earlier,
  // longer one.
  while (!pending_.empty() && pending_.front().due <= t) {
    feed(pending_.front().bytes);
    if (pending_.front().carrier_after >= 0) carrier_on = pending_.front().carrier_after != 0;
    pending_.pop_front();
  }
}

int ScriptedPort::ready() {
  release_due();
  return (!rx_.empty() || generator) ? 1 : 0;
}

int ScriptedPort::get() {
  release_due();
  uint8_t b = 0;
  if (!rx_.empty()) {
    b = rx_.front();
    rx_.pop_front();
  } else if (generator) {
    b = generator();
  } else {
    return 0;
  }
  if (clock_ != nullptr && ms_per_byte_ > 0) clock_->advance_ms(ms_per_byte_);
  return b;
}

int ScriptedPort::put_one(uint8_t byte) {
  if (!carrier_on && !sends_without_carrier) return kPortFailed;
  out.push_back(static_cast<char>(byte));
  if (on_send) on_send(byte);
  if (byte != '\r') {
    line_.push_back(static_cast<char>(byte));
    return kPortOk;
  }
  commands_.push_back(line_);
  for (Rule& r : rules_) {
    if (r.used || line_.compare(0, r.prefix.size(), r.prefix) != 0) continue;
    if (!r.repeat) r.used = true;
    // Keep the order of replies: a later reply never overtakes an earlier one.
    int64_t due = now() + r.delay_ms / 10;
    // Say one reply is due at 50 and the next command's at 30: the second is moved to 50.
    if (!pending_.empty() && pending_.back().due > due) due = pending_.back().due;
    pending_.push_back({due, r.reply, r.carrier_after});
    break;
  }
  line_.clear();
  return kPortOk;
}

int ScriptedPort::put_block(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (put_one(data[i]) != kPortOk) return kPortFailed;
  }
  return kPortOk;
}

int ScriptedPort::purge_in() {
  ++purges_in_;
  if (purge_keeps_script) return kPortOk;
  // Moves due bytes in first so that they are purged too; their carrier change still counts, and
  // entries not yet due stay queued.
  release_due();
  rx_.clear();
  return kPortOk;
}

bool FakeModemLine::set_dtr(bool on) {
  dtr_changes_.push_back({on, clock_.now_hundredths()});
  port_.dtr_changed(on);
  return on;
}

}  // namespace korvex::testing
