// A node's dialling data as the nodelist lookup gives it (the node record
// with up to 16 dialling lines) and the lookup interface the call queue, the
// dialler and the sessions ask. Implemented by the nodelist side; callers
// hold a NodeLookup& and never know where the data came from.
// Thread rules: main thread only (a lookup may fill a shared cache).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/settings.h"

namespace korvex {

inline constexpr int kMaxDialLines = 16;
// No dialling line chosen yet (the state right after a lookup).
inline constexpr int kNoLineSelected = 255;

// Line flags (the second flag word of a dialling line).
inline constexpr uint32_t kLineNoModem = 0x04;     // callable without a port, outside Call_Time
inline constexpr uint32_t kLinePrepareText = 0x08; // the prepare text is sent before dialling
inline constexpr uint32_t kLineShortEmsi = 0x10;
inline constexpr uint32_t kLineYooHoo = 0x20;
inline constexpr uint32_t kLineZPause = 0x80;
inline constexpr uint32_t kLineDown = 0x100;       // never called

struct DialLine {
  std::string phone;            // translated; empty when the line cannot be dialled
  std::string dial;             // the line's own dial command, empty for the prefixes
  TimeWindows call_windows;     // empty: never open
  TimeWindows request_windows;  // empty: requests not limited
  uint32_t capabilities = 0;    // capability flags
  uint32_t line_flags = 0;      // kLine* flags
};

struct NodeRecord {
  Address address;
  std::string sysop = "SysOp";
  std::string prepare;      // prepare text (PREPARE)
  std::string call_script;  // empty: Call_Script
  int32_t baud = 0;
  int16_t wait = 0;         // dial time in seconds, 0: TIME_DIAL
  std::vector<DialLine> lines{DialLine{}};  // 1..16 lines; line 0 is the listed one
  int selected = kNoLineSelected;           // the line to dial

  const DialLine* selected_line() const {
    return selected >= 0 && selected < static_cast<int>(lines.size())
               ? &lines[static_cast<size_t>(selected)]
               : nullptr;
  }
};

// A node's own box directory (the substitution list's BOX statement).
struct NodeBox {
  Address address;
  std::string directory;  // with a trailing '/'
};

class NodeLookup {
 public:
  virtual ~NodeLookup() = default;
  // Fills *out with the node's data, "[addr]" lines resolved; false when the
  // node is neither listed nor known to the substitution list.
  [[nodiscard]] virtual bool lookup_node_resolved(const Address& a, NodeRecord* out) = 0;
  // True while one of the windows is open at the current local time.
  [[nodiscard]] virtual bool window_open(const TimeWindows& windows) = 0;
  // Every own box directory (BOX statements), for the full box scan.
  [[nodiscard]] virtual std::vector<NodeBox> box_directories() { return {}; }
  // The nodes known by their exact address (not by a pattern): the own
  // outbound's file keys are matched against them.
  [[nodiscard]] virtual std::vector<Address> known_addresses() { return {}; }
};

}  // namespace korvex
