// The directories of the three outbound storages and the flag directory, as
// the configuration gives them, plus the flavours shared by every storage.
// Used by every outbound operation; a plain value, copied freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace korvex {

// The settings the outbound layout depends on. Directories are kept with a
// trailing '/'; an empty text means "not configured".
struct OutboundDirs {
  std::string packets;                 // PACKETS: the own outbound
  std::string bink_outbound;           // BinkOutbound: base of the BSO
  std::string file_boxes;              // File_Boxes
  std::string flag_dir;                // Flag_Dir: busy flags, hold markers
  bool file_boxes_long_names = false;  // FileBoxesLongNames
  int16_t main_zone = 0;               // zone of the main address
};

// The directories as the settings give them.
[[nodiscard]] OutboundDirs outbound_dirs_from(const Settings& s, int16_t main_zone);

// Mail flavours. The own outbound knows normal and hold; the BSO all five.
enum class Flavour { kNormal, kCrash, kImmediate, kDirect, kHold };

// "Normal", "Crash", "Immediate", "Direct" or "Hold" (the log texts).
const char* flavour_name(Flavour f);

}  // namespace korvex
