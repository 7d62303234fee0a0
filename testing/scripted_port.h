// A scripted port: the bytes the other side sends are queued by the test,
// now (feed), after a delay on a FakeClock (push), as the answer to a
// command line sent (on_command, a scripted modem) or from an endless
// generator; everything sent is kept, and a hook sees each byte sent so a
// scripted peer can answer. Thread rules: one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "serial/modem_line.h"
#include "testing/null_port.h"

namespace korvex::testing {

class ScriptedPort : public NullPort {
 public:
  // clock (optional) times push() and on_command() replies; each byte read
  // advances it by ms_per_byte, as a line would.
  explicit ScriptedPort(FakeClock* clock = nullptr, int ms_per_byte = 0)
      : clock_(clock), ms_per_byte_(ms_per_byte) {}
  // A scripted modem: no carrier until the script brings one, and commands
  // taken without it.
  static ScriptedPort modem(FakeClock& clock) {
    ScriptedPort port(&clock);
    port.carrier_on = false;
    port.sends_without_carrier = true;
    return port;
  }

  // Bytes arriving now.
  void feed(std::string_view bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }
  // Bytes arriving delay_ms from now, unasked; carrier_after (0 or 1) sets
  // the carrier then, -1 leaves it.
  void push(std::string bytes, int delay_ms = 0, int carrier_after = -1);
  // When a command line starting with prefix is sent (up to its carriage
  // return), reply arrives delay_ms later; carrier_after as for push. A rule
  // is used once unless repeat.
  void on_command(std::string prefix, std::string reply, int delay_ms = 0, int carrier_after = -1,
                  bool repeat = false);
  // An endless stream of pattern (a flooding peer), about 10 ms for every
  // 10 bytes; "" stops it.
  void flood(std::string pattern);
  // Bytes produced when the script is empty (nullptr: silence).
  std::function<uint8_t()> generator;
  // Called for every byte sent (a scripted peer may answer through feed()).
  std::function<void(uint8_t)> on_send;
  // DTR dropped: the modem hangs up.
  void dtr_changed(bool on);

  bool carrier_on = true;
  // False plays a line with no modem behind it (the virtual modem over TCP).
  bool pauses = true;
  bool modem_pauses() override { return pauses; }
  // A modem takes commands without a carrier; a session line fails to send
  // once the carrier is gone.
  bool sends_without_carrier = false;
  // Purging the input keeps what the script queued (an engine's purge must
  // not eat the peer's scripted answer).
  bool purge_keeps_script = false;

  // Everything sent.
  std::string out;
  // Command lines sent (carriage returns removed).
  const std::vector<std::string>& commands() const { return commands_; }
  int purges_in() const { return purges_in_; }
  int set_speed_calls() const { return set_speed_calls_; }

  int set_speed() override {
    ++set_speed_calls_;
    return kPortOk;
  }
  int get() override;
  int ready() override;
  int put_block(const uint8_t* data, size_t n) override;
  int carrier() override { return carrier_on ? kCarrierPresent : kNoCarrier; }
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
  int64_t now() const { return clock_ ? clock_->now_hundredths() : 0; }
  void release_due();
  int put_one(uint8_t byte);

  FakeClock* clock_;
  int ms_per_byte_;
  std::deque<uint8_t> rx_;
  std::vector<Rule> rules_;
  std::deque<Pending> pending_;
  std::string line_;
  std::vector<std::string> commands_;
  int purges_in_ = 0;
  int set_speed_calls_ = 0;
};

// A modem line over a ScriptedPort: records DTR and speed changes; DTR drops
// hang the scripted modem up.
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

}  // namespace korvex::testing
