/*
 * Turns a node address into the eight-digit stem of its file names and reads such a stem back. The
 * way back ends at the 32-bit key, since a CRC cannot be reversed into an address. Flavour names
 * and the copying of settings stand apart from this.
 */
#include "outbound/outbound_key.h"

#include <cstdio>

#include "common/crc.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

const char* flavour_name(Flavour f) {
  switch (f) {
    case Flavour::kNormal: return "Normal";
    case Flavour::kCrash: return "Crash";
    case Flavour::kImmediate: return "Immediate";
    case Flavour::kDirect: return "Direct";
    case Flavour::kHold: return "Hold";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "Normal";
}

OutboundDirs outbound_dirs_from(const Settings& s, int16_t main_zone) {
  OutboundDirs dirs;
  dirs.packets = s.packets;
  dirs.bink_outbound = s.bink_outbound;
  dirs.file_boxes = s.file_boxes;
  dirs.flag_dir = s.flag_dir;
  dirs.file_boxes_long_names = s.file_boxes_long_names;
  dirs.main_zone = main_zone;
  return dirs;
}

uint32_t outbound_key(const Address& a) {
  auto clamp = [](int16_t v) -> int16_t { return v < 0 ? int16_t{0} : v; };
  // Clamping makes -1:2/3 and 0:2/3 share one key.
  Address plain{clamp(a.zone), clamp(a.net), clamp(a.node), clamp(a.point)};
  std::string text = format_address(plain);
  return ~crc32(text_bytes(text));
}

std::string outbound_key_text(uint32_t key) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(key));
  return buf;
}

std::string outbound_key_text(const Address& a) { return outbound_key_text(outbound_key(a)); }

bool parse_outbound_key(std::string_view name, uint32_t* key) {
  // Longer names pass and their tail is ignored; on false *key stays untouched.
  if (name.size() < 8) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    // "B0" gives 0xB, then 0xB0; eight digits exactly fill 32 bits.
    v = (v << 4) | d;
  }
  *key = v;
  return true;
}

}  // namespace korvex
