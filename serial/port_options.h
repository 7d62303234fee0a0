// Settings the port driver takes from the configuration: which line, its
// speed and control options, and the virtual modem's behaviour. The mailer
// core fills one from its settings; the driver copies it at construction.
// Thread rules: plain data.
#pragma once

#include <string>

namespace korvex {

struct PortOptions {
  // `PORT`: "" no port; a number n (device /dev/ttyS<n-1>); a device path;
  // or "tcp:HOST:PORT", the virtual modem listening on HOST:PORT.
  std::string port;
  long baud = 38400;          // `BAUD`: current speed until a connection sets one
  long lock_baud = 0;         // `Lock_BAUD`: fixed line speed when non-zero
  bool hardware_flow = true;  // `Hardware_Flow`: RTS/CTS allowed
  int carrier_delay = 0;      // `Carrier_Delay`: hundredths of a second of grace
  bool port_share = false;    // `Port_Share`: open the device shared
  bool break_mode = false;    // `Break_MODE`: port_break sends a break
  // Virtual modem.
  long modem_speed = 33600;       // speed reported in CONNECT
  bool modem_arq = false;         // append "/ARQ" to CONNECT
  bool modem_rate_limit = false;  // pace bytes to modem_speed / 10 per second
  int modem_ring_ms = 3000;       // interval between RING lines of an incoming call
  int modem_dial_timeout_s = 30;  // a dial not connected by then gives NO CARRIER
};

// The kinds of line a `PORT` text names.
enum class PortKind { kNone, kDevice, kVirtualModem, kInvalid };

struct PortTarget {
  PortKind kind = PortKind::kNone;
  std::string path;  // device path
  std::string host;  // virtual modem listening address ("" for any)
  int tcp_port = 0;
};

// Splits a `PORT` text into its kind and parts.
PortTarget parse_port_text(const std::string& text);

}  // namespace korvex
