/*
 * Splits a modem string into steps and plays them on the port, the line and the clock. Parsing
 * touches no device; sending runs the steps in order and returns after the last one, pauses
 * included.
 */
#include "serial/modem_strings.h"

namespace korvex {

std::vector<ModemStringStep> parse_modem_string(std::string_view text) {
  std::vector<ModemStringStep> steps;
  for (char ch : text) {
    ModemStringStep s;
    // Only the lower-case "v" controls DTR; "V" is sent as a byte. There is no escape, so the
    // control characters themselves cannot be sent.
    switch (ch) {
      case '~': s.step = ModemStep::kWait; s.ms = kTildeWaitMs; break;
      case '\'': s.step = ModemStep::kWait; s.ms = kQuoteWaitMs; break;
      case 'v': s.step = ModemStep::kDtrDown; break;
      case '^': s.step = ModemStep::kDtrUp; break;
      case '|':
      case '\r': s.step = ModemStep::kCarriageReturn; break;
      default: s.step = ModemStep::kSend; s.byte = static_cast<uint8_t>(ch); break;
    }
    steps.push_back(s);
  }
  return steps;
}

int send_modem_string(PortVector& port, ModemLine& line, Clock& clock, std::string_view text,
                      bool pause_first, int modem_delay_ms, bool keep_port_closed) {
  // Comes before the pause and the purge, so a failed reopen returns without either.
  if (keep_port_closed && !line.is_open() && line.reopen() != 0) return -1;
  if (pause_first) {
    if (modem_delay_ms > 0) clock.sleep_ms(modem_delay_ms);
    // Done before the first step, so it cannot discard any of this string.
    port.purge_out();
  }
  for (const ModemStringStep& s : parse_modem_string(text)) {
    switch (s.step) {
      case ModemStep::kSend: port.put(s.byte); break;
      case ModemStep::kCarriageReturn:
        port.put('\r');
        // The 300 ms apply only when the port asks for modem pauses.
        if (port.modem_pauses()) clock.sleep_ms(kAfterReturnWaitMs);
        break;
      case ModemStep::kWait: clock.sleep_ms(s.ms); break;
      case ModemStep::kDtrDown: line.set_dtr(false); break;
      case ModemStep::kDtrUp: line.set_dtr(true); break;
    }
  }
  return 0;
}

}  // namespace korvex
