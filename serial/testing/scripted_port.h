// Test doubles for the modem dialogue: a scripted port that answers each
// command line sent with queued reply bytes (after a delay on a FakeClock),
// and a modem line that records DTR and speed changes. Test code only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/clock.h"
#include "serial/modem_line.h"
#include "common/port_vector.h"

namespace korvex {

class ScriptedPort : public PortVector {
 public:
  explicit ScriptedPort(FakeClock& clock) : clock_(clock) {}

  // When a command line starting with prefix is sent (up to its carriage
  // return), reply is delivered delay_ms later; carrier_after (0 or 1) sets
  // the carrier then, -1 leaves it. A rule is used once unless repeat.
  void on_command(std::string prefix, std::string reply, int delay_ms = 0,
                  int carrier_after = -1, bool repeat = false);
  // Bytes arriving delay_ms from now, unasked.
  void push(std::string bytes, int delay_ms = 0, int carrier_after = -1);
  // An endless stream of pattern (a flooding peer); "" stops it.
  void flood(std::string pattern) { flood_ = std::move(pattern); flood_pos_ = 0; }
  void set_carrier(bool on) { carrier_ = on; }
  // DTR dropped: the modem hangs up.
  void dtr_changed(bool on);

  const std::string& sent() const { return sent_; }
  // Command lines sent (carriage returns removed).
  const std::vector<std::string>& commands() const { return commands_; }
  int purges_in() const { return purges_in_; }
  int set_speed_calls() const { return set_speed_calls_; }

  int out_queue() override { return 0; }
  int soft_flow(bool) override { return 0; }
  int send_break() override { return 0; }
  int set_speed() override { ++set_speed_calls_; return 0; }
  int hard_flow(bool) override { return 0; }
  int put_wait(uint8_t byte) override { return put(byte); }
  int put_unlocked(uint8_t byte) override { return put(byte); }
  int get() override;
  int unlock_tx() override { return 0; }
  int ready() override;
  int drain_os(bool) override { return 0; }
  int drain_tx(bool) override { return 0; }
  int put_block(const uint8_t* data, size_t n) override;
  int put(uint8_t byte) override;
  int carrier() override { return carrier_ ? kCarrierPresent : kNoCarrier; }
  int lock_tx() override { return 0; }
  int purge_out() override { return 0; }
  int carrier_raw() override { return carrier() ; }
  int purge_in() override;

 private:
  struct Rule {
    std::string prefix, reply;
    int delay_ms;
    int carrier_after;
    bool repeat;
    bool used = false;
  };
  struct Pending {
    int64_t due;  // hundredths
    std::string bytes;
    int carrier_after;
  };
  void release_due();

  FakeClock& clock_;
  std::vector<Rule> rules_;
  std::deque<Pending> pending_;
  std::string rx_;
  std::string line_;
  std::string sent_;
  std::vector<std::string> commands_;
  std::string flood_;
  size_t flood_pos_ = 0;
  bool carrier_ = false;
  int purges_in_ = 0;
  int set_speed_calls_ = 0;
};

// A modem line over a ScriptedPort: DTR drops hang the scripted modem up.
class FakeModemLine : public ModemLine {
 public:
  FakeModemLine(ScriptedPort& port, FakeClock& clock) : port_(port), clock_(clock) {}
  bool set_dtr(bool on) override;
  void set_carrier_seen(bool on) override { carrier_seen_ = on; }
  void set_current_speed(long baud) override { speed_ = baud; }
  long current_speed() const override { return speed_; }
  bool configured() const override { return true; }
  bool is_open() const override { return true; }
  int reopen() override { return 0; }

  struct DtrChange {
    bool on;
    int64_t at;  // hundredths
  };
  const std::vector<DtrChange>& dtr_changes() const { return dtr_changes_; }
  bool carrier_seen() const { return carrier_seen_; }

 private:
  ScriptedPort& port_;
  FakeClock& clock_;
  std::vector<DtrChange> dtr_changes_;
  bool carrier_seen_ = false;
  long speed_ = 2400;
};

}  // namespace korvex
