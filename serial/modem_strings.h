// Modem strings: command texts with embedded pauses and DTR control, as the
// configuration writes them ("ATH1|~~ATH0|", "v''^'|"). Used by the modem
// dialogue and the dial scripts. Thread rules: main thread only.
#pragma once

#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "serial/modem_line.h"

namespace korvex {

enum class ModemStep {
  kSend,            // send the byte
  kCarriageReturn,  // send a carriage return, then wait 300 ms
  kWait,            // wait ms
  kDtrDown,         // "v"
  kDtrUp,           // "^"
};

struct ModemStringStep {
  ModemStep step = ModemStep::kSend;
  uint8_t byte = 0;  // kSend
  int ms = 0;        // kWait
  friend bool operator==(const ModemStringStep&, const ModemStringStep&) = default;
};

inline constexpr int kTildeWaitMs = 500;       // "~"
inline constexpr int kQuoteWaitMs = 100;       // "'"
inline constexpr int kAfterReturnWaitMs = 300; // after every carriage return

// "~" waits 500 ms, "'" 100 ms, "v" drops DTR, "^" raises it, "|" (and a
// carriage return written as such) sends a carriage return; anything else
// is sent as it stands.
std::vector<ModemStringStep> parse_modem_string(std::string_view text);

// Sends a modem string. With pause_first, waits modem_delay_ms and purges
// the output first. A port kept closed is reopened (keep_port_closed);
// when that fails nothing is sent and -1 is returned.
int send_modem_string(PortVector& port, ModemLine& line, Clock& clock, std::string_view text,
                      bool pause_first, int modem_delay_ms, bool keep_port_closed = false);

}  // namespace korvex
