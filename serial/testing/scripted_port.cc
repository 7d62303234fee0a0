/*
 * Plays the far end of a serial line from a script, timed by a FakeClock. Bytes given to put()
 * build a command line, and its carriage return picks a rule whose reply joins pushed bytes in
 * pending_. Entries that are due move to rx_, with their carrier change, only when purge_in()
 * runs, or ready() or get() outside a flood; advancing the clock alone delivers nothing.
 */
#include "serial/testing/scripted_port.h"

namespace korvex {

void ScriptedPort::on_command(std::string prefix, std::string reply, int delay_ms,
                              int carrier_after, bool repeat) {
  rules_.push_back({std::move(prefix), std::move(reply), delay_ms, carrier_after, repeat});
}

void ScriptedPort::push(std::string bytes, int delay_ms, int carrier_after) {
  // The division drops the remainder: 25 ms becomes 2 hundredths, and anything under 10 ms is due
  // at once.
  pending_.push_back({clock_.now_hundredths() + delay_ms / 10, std::move(bytes), carrier_after});
}

void ScriptedPort::dtr_changed(bool on) {
  if (!on) carrier_ = false;
}

void ScriptedPort::release_due() {
  const int64_t now = clock_.now_hundredths();
  while (!pending_.empty() && pending_.front().due <= now) {
    rx_ += pending_.front().bytes;
    if (pending_.front().carrier_after >= 0) carrier_ = pending_.front().carrier_after != 0;
    pending_.pop_front();
  }
}

int ScriptedPort::ready() {
  if (!flood_.empty()) return 1;
  release_due();
  return rx_.empty() ? 0 : 1;
}

int ScriptedPort::get() {
  if (!flood_.empty()) {
    // Bytes take time to arrive: about 10 ms for every 10 bytes.
    uint8_t b = static_cast<uint8_t>(flood_[flood_pos_++ % flood_.size()]);
    if (flood_pos_ % 10 == 0) clock_.advance_ms(10);
    return b;
  }
  release_due();
  if (rx_.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(rx_.front());
  rx_.erase(0, 1);
  return b;
}

int ScriptedPort::put(uint8_t byte) {
  sent_.push_back(static_cast<char>(byte));
  if (byte != '\r') {
    line_.push_back(static_cast<char>(byte));
    return 0;
  }
  commands_.push_back(line_);
  for (Rule& r : rules_) {
    // The first unused match in the order added wins; an empty prefix matches every line.
    if (r.used || line_.compare(0, r.prefix.size(), r.prefix) != 0) continue;
    if (!r.repeat) r.used = true;
    // Keep the order of replies: a later reply never overtakes an earlier one.
    int64_t due = clock_.now_hundredths() + r.delay_ms / 10;
    if (!pending_.empty() && pending_.back().due > due) due = pending_.back().due;
    pending_.push_back({due, r.reply, r.carrier_after});
    break;
  }
  line_.clear();
  return 0;
}

int ScriptedPort::put_block(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) put(data[i]);
  return 0;
}

int ScriptedPort::purge_in() {
  ++purges_in_;
  // Bytes already due are taken in first so that they are purged too, instead of being read later.
  release_due();
  rx_.clear();
  return 0;
}

bool FakeModemLine::set_dtr(bool on) {
  dtr_changes_.push_back({on, clock_.now_hundredths()});
  port_.dtr_changed(on);
  return on;
}

}  // namespace korvex
