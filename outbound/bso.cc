/*
 * Turns addresses into file names of a Binkley-style outbound and reads such names back. Building
 * goes in steps: bso_zone_dir picks the directory, bso_base_path adds the net, node and point
 * digits, bso_path adds the extension, and the lookup and write functions match that name against
 * the disk. Listing runs the other way: directory entries pass through the parse functions, and
 * make_file turns the accepted ones into BsoFile records. Both directions share the extension
 * table. No state is kept between calls.
 */
#include "outbound/bso.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "outbound/case_path.h"
#include "platform/platform.h"

namespace korvex {

namespace {

struct ExtInfo {
  std::string_view ext;
  BsoKind kind;
  Flavour flavour;
};

// Each pair of kind and flavour stands here once, so the lookups by flavour can return the first
// match. The flavour in the .REQ row is a filler that parse_bso_extension does not hand out.
constexpr ExtInfo kExtensions[] = {
    {".OUT", BsoKind::kPacket, Flavour::kNormal},  {".CUT", BsoKind::kPacket, Flavour::kCrash},
    {".IUT", BsoKind::kPacket, Flavour::kImmediate}, {".DUT", BsoKind::kPacket, Flavour::kDirect},
    {".HUT", BsoKind::kPacket, Flavour::kHold},    {".FLO", BsoKind::kFlow, Flavour::kNormal},
    {".CLO", BsoKind::kFlow, Flavour::kCrash},     {".ILO", BsoKind::kFlow, Flavour::kImmediate},
    {".DLO", BsoKind::kFlow, Flavour::kDirect},    {".HLO", BsoKind::kFlow, Flavour::kHold},
    {".REQ", BsoKind::kRequest, Flavour::kNormal},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads n hexadecimal digits as a non-negative 16-bit field.
bool read_hex_field(std::string_view s, int16_t* out) {
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0) return false;
    v = v * 16 + d;
    // Testing inside the loop keeps v small however long the input is, so it cannot overflow. 7FFF
    // passes as 32767, 8000 is refused, and leading zeros cost nothing: 0000002D gives 45.
    if (v > 0x7FFF) return false;
  }
  *out = static_cast<int16_t>(v);
  return true;
}

std::string hex4(int16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(static_cast<uint16_t>(v)));
  return buf;
}

// Strips the trailing slashes so that a zone suffix can be added to the directory's own name:
// /ftn/OUT/ becomes /ftn/OUT. A lone / is kept.
std::string base_without_slash(const OutboundDirs& dirs) {
  std::string base = dirs.bink_outbound;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

BsoFile make_file(const Address& a, const std::string& ext, const std::string& dir,
                  const DirEntry& e) {
  // The callers have checked ext already, so the parse result is dropped below. For .REQ the
  // flavour keeps its default from BsoFile.
  BsoFile f;
  f.address = a;
  (void)parse_bso_extension(ext, &f.kind, &f.flavour);
  f.ext = ext;
  f.path = path_join(dir, e.real_name);
  f.size = e.size;
  f.mtime = e.mtime;
  return f;
}

std::string dot_ext(std::string_view name, size_t dot) { return oem_upper(name.substr(dot)); }

}  // namespace

std::string_view bso_packet_extension(Flavour f) {
  for (const auto& e : kExtensions) {
    if (e.kind == BsoKind::kPacket && e.flavour == f) return e.ext;
  }
  return ".OUT";
}

std::string_view bso_flow_extension(Flavour f) {
  for (const auto& e : kExtensions) {
    if (e.kind == BsoKind::kFlow && e.flavour == f) return e.ext;
  }
  return ".FLO";
}

bool parse_bso_extension(std::string_view ext, BsoKind* kind, Flavour* flavour) {
  for (const auto& e : kExtensions) {
    if (iequals(ext, e.ext)) {
      *kind = e.kind;
      if (e.kind != BsoKind::kRequest) *flavour = e.flavour;
      return true;
    }
  }
  return false;
}

std::string bso_zone_dir(const OutboundDirs& dirs, int16_t zone) {
  // A negative zone must stop here: as unsigned it would turn into eight hexadecimal digits and
  // give a directory name no zone has.
  if (dirs.bink_outbound.empty() || zone < 0) return {};
  if (zone == dirs.main_zone) return path_with_slash(dirs.bink_outbound);
  char suffix[8];
  // At least three digits, more when needed: zone 31 gives .01F and zone 4096 gives .1000. The
  // largest zone, 32767, needs five characters and the terminator, so the buffer holds it.
  std::snprintf(suffix, sizeof suffix, ".%03X", static_cast<unsigned>(zone));
  return base_without_slash(dirs) + suffix + "/";
}

std::string bso_base_path(const OutboundDirs& dirs, const Address& a) {
  // hex4 would print -1 as FFFF and so make a wildcard look like a real node.
  if (a.net < 0 || a.node < 0 || a.point < 0) return {};
  std::string dir = bso_zone_dir(dirs, a.zone);
  if (dir.empty()) return {};
  std::string s = dir + hex4(a.net) + hex4(a.node);
  // A point's file sits in a directory named after its node: node 104/36 with point 45 gives
  // 00680024.PNT/0000002D.
  if (a.point != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(a.point));
    s += std::string(kBsoPointDirExt) + "/" + buf;
  }
  return s;
}

std::string bso_path(const OutboundDirs& dirs, const Address& a, std::string_view ext) {
  std::string base = bso_base_path(dirs, a);
  if (base.empty()) return {};
  return base + std::string(ext);
}

std::optional<std::string> bso_find(const OutboundDirs& dirs, const Address& a,
                                    std::string_view ext) {
  std::string p = bso_path(dirs, a, ext);
  if (p.empty()) return std::nullopt;
  std::optional<std::string> found = find_any_case(p);
  if (found && dir_exists(*found)) return std::nullopt;
  return found;
}

std::string bso_path_for_write(const OutboundDirs& dirs, const Address& a, std::string_view ext) {
  std::string p = bso_path(dirs, a, ext);
  if (p.empty()) return {};
  return path_for_write(p);
}

bool bso_node_exists(const OutboundDirs& dirs, const Address& a) {
  std::string zone = bso_zone_dir(dirs, a.zone);
  if (zone.empty()) return false;
  std::optional<std::string> z = find_any_case(zone);
  if (!z || !dir_exists(*z)) return false;
  if (a.point == 0) return true;
  std::string base = bso_base_path(dirs, a);
  if (base.empty()) return false;
  std::optional<std::string> pnt = find_any_case(path_dir(base));
  return pnt && dir_exists(*pnt);
}

bool parse_bso_node_name(std::string_view name, int16_t* net, int16_t* node, std::string* ext) {
  if (name.size() != 12 || name[8] != '.') return false;
  BsoKind kind;
  Flavour flavour;
  if (!parse_bso_extension(name.substr(8), &kind, &flavour)) return false;
  // The net may already be stored when the node part fails, so callers read the outputs only after
  // true.
  if (!read_hex_field(name.substr(0, 4), net) || !read_hex_field(name.substr(4, 4), node)) {
    return false;
  }
  *ext = dot_ext(name, 8);
  return true;
}

bool parse_bso_point_dir(std::string_view name, int16_t* net, int16_t* node) {
  if (name.size() != 12 || !iequals(name.substr(8), kBsoPointDirExt)) return false;
  return read_hex_field(name.substr(0, 4), net) && read_hex_field(name.substr(4, 4), node);
}

bool parse_bso_point_name(std::string_view name, int16_t* point, std::string* ext) {
  if (name.size() != 12 || name[8] != '.') return false;
  BsoKind kind;
  Flavour flavour;
  if (!parse_bso_extension(name.substr(8), &kind, &flavour)) return false;
  // Eight digits are read, yet the value must fit 0x7FFF. Point 0 is the node itself, whose files
  // lie outside the .PNT directory.
  if (!read_hex_field(name.substr(0, 8), point) || *point == 0) return false;
  *ext = dot_ext(name, 8);
  return true;
}

std::vector<BsoZoneDir> list_bso_zone_dirs(const OutboundDirs& dirs) {
  std::vector<BsoZoneDir> out;
  if (dirs.bink_outbound.empty()) return out;
  std::string base = base_without_slash(dirs);
  // A missing main directory does not end the search, since the siblings can exist without it.
  if (std::optional<std::string> main = find_any_case(base); main && dir_exists(*main)) {
    out.push_back({dirs.main_zone, path_with_slash(*main)});
  }
  std::string parent = path_dir(base);
  std::string name = path_file(base);
  std::vector<DirEntry> entries;
  if (!list_dir(parent.empty() ? "." : parent, "*", &entries).ok()) return out;
  for (const DirEntry& e : entries) {
    if (!e.is_dir) continue;
    std::string_view n = e.name;
    // A dot and three or four digits. This also makes the index below valid. With base OUT,
    // OUTX.001 passes on length but has X where the dot must be.
    if (n.size() != name.size() + 4 && n.size() != name.size() + 5) continue;
    if (!names_equal(n.substr(0, name.size()), name) || n[name.size()] != '.') continue;
    int16_t zone;
    if (!read_hex_field(n.substr(name.size() + 1), &zone)) continue;
    if (zone == dirs.main_zone) continue;
    out.push_back({zone, path_with_slash(path_join(parent, e.real_name))});
  }
  std::sort(out.begin(), out.end(),
            [](const BsoZoneDir& x, const BsoZoneDir& y) { return x.zone < y.zone; });
  return out;
}

std::vector<BsoFile> list_bso_zone(const BsoZoneDir& zone_dir) {
  std::vector<BsoFile> out;
  std::vector<DirEntry> entries;
  if (!list_dir(zone_dir.path, "*", &entries).ok()) return out;
  for (const DirEntry& e : entries) {
    int16_t net, node;
    std::string ext;
    if (!e.is_dir && parse_bso_node_name(e.name, &net, &node, &ext)) {
      out.push_back(make_file({zone_dir.zone, net, node, 0}, ext, zone_dir.path, e));
    } else if (e.is_dir && parse_bso_point_dir(e.name, &net, &node)) {
      std::string pnt = path_with_slash(path_join(zone_dir.path, e.real_name));
      std::vector<DirEntry> points;
      // An unreadable point directory is skipped and the rest of the zone still gets listed.
      if (!list_dir(pnt, "*", &points).ok()) continue;
      for (const DirEntry& p : points) {
        int16_t point;
        if (!p.is_dir && parse_bso_point_name(p.name, &point, &ext)) {
          out.push_back(make_file({zone_dir.zone, net, node, point}, ext, pnt, p));
        }
      }
    }
  }
  // Stable, so files of one address whose extensions differ only in letter case stay in directory
  // order.
  std::stable_sort(out.begin(), out.end(), [](const BsoFile& x, const BsoFile& y) {
    if (x.address != y.address) return x.address < y.address;
    return x.ext < y.ext;
  });
  return out;
}

std::vector<BsoFile> scan_bso(const OutboundDirs& dirs) {
  std::vector<BsoFile> out;
  for (const BsoZoneDir& z : list_bso_zone_dirs(dirs)) {
    std::vector<BsoFile> files = list_bso_zone(z);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

std::vector<BsoFile> list_bso_node_files(const OutboundDirs& dirs, const Address& a) {
  std::vector<BsoFile> out;
  std::string base = bso_base_path(dirs, a);
  if (base.empty()) return out;
  std::optional<std::string> dir = find_any_case(path_dir(base));
  if (!dir || !dir_exists(*dir)) return out;
  std::string d = path_with_slash(*dir);
  std::vector<DirEntry> entries;
  // The pattern also fits the node's own .PNT directory; the is_dir test below drops it, so points
  // are not part of a node's list.
  if (!list_dir(d, path_file(base) + ".*", &entries).ok()) return out;
  for (const DirEntry& e : entries) {
    if (e.is_dir || e.name.size() != 12) continue;
    std::string ext = dot_ext(e.name, 8);
    BsoKind kind;
    Flavour flavour;
    if (!parse_bso_extension(ext, &kind, &flavour)) continue;
    out.push_back(make_file(a, ext, d, e));
  }
  return out;
}

}  // namespace korvex
