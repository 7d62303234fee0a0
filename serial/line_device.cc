/*
 * Turns a configured port text into a line device. The text is first sorted into a TCP target, a
 * numbered or named device path, no port, or an invalid setting, and the factory then builds a
 * serial device or a virtual modem from that. No port and an invalid text both end in a null
 * pointer, so callers must check for it.
 */
#include "serial/line_device.h"

#include "serial/tty_device.h"
#include "serial/virtual_modem.h"

namespace korvex {

PortTarget parse_port_text(const std::string& text) {
  PortTarget target;
  if (text.empty()) return target;
  if (text.rfind("tcp:", 0) == 0 || text.rfind("TCP:", 0) == 0) {
    std::string rest = text.substr(4);
    size_t colon = rest.rfind(':');
    // With no colon left, the whole rest is the port and the host is empty, as in tcp:5000.
    std::string port_text = colon == std::string::npos ? rest : rest.substr(colon + 1);
    std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // At most five digits reach stoi, so it cannot throw; the range is checked afterwards.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
      target.kind = PortKind::kInvalid;
      return target;
    }
    int port = std::stoi(port_text);
    if (port > 65535) {
      target.kind = PortKind::kInvalid;
      return target;
    }
    target.kind = PortKind::kVirtualModem;
    target.host = host;
    target.tcp_port = port;
    return target;
  }
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 4) {
      target.kind = PortKind::kInvalid;
      return target;
    }
    int n = std::stoi(text);
    if (n == 0) return target;  // port index -1: no port
    target.kind = PortKind::kDevice;
    // Configured numbers count from 1 and device names from 0, so 3 gives /dev/ttyS2.
    target.path = "/dev/ttyS" + std::to_string(n - 1);
    return target;
  }
  if (text.front() == '/') {
    target.kind = PortKind::kDevice;
    target.path = text;
    return target;
  }
  target.kind = PortKind::kInvalid;
  return target;
}

std::unique_ptr<LineDevice> make_line_device(const PortOptions& options) {
  PortTarget target = parse_port_text(options.port);
  switch (target.kind) {
    case PortKind::kDevice:
      return std::make_unique<TtyDevice>(target.path, options);
    case PortKind::kVirtualModem:
      return std::make_unique<VirtualModem>(target.host, target.tcp_port, options);
    case PortKind::kNone:
    case PortKind::kInvalid:
      break;
  }
  return nullptr;
}

}  // namespace korvex
