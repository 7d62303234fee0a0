// The Binkley-style outbound (FTS-5005): zone directories, node and point
// names, flavour extensions, and listing what other programs left there in
// either letter case. Used by the packer, the scan, the send list and
// attach. Functions read the file system only, except where they say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

// What a BSO file is, by its extension.
enum class BsoKind { kPacket, kFlow, kRequest };

inline constexpr std::string_view kBsoRequestExt = ".REQ";
inline constexpr std::string_view kBsoPointDirExt = ".PNT";

// ".OUT" ".CUT" ".IUT" ".DUT" ".HUT" by flavour.
[[nodiscard]] std::string_view bso_packet_extension(Flavour f);
// ".FLO" ".CLO" ".ILO" ".DLO" ".HLO" by flavour.
[[nodiscard]] std::string_view bso_flow_extension(Flavour f);
// Reads an extension (with its dot, any case); false when it is none of the
// eleven BSO extensions. flavour is left alone for .REQ.
[[nodiscard]] bool parse_bso_extension(std::string_view ext, BsoKind* kind, Flavour* flavour);

// The zone directory with a trailing '/': the base for the main zone, else
// the base's name with ".%03X" (OUT -> OUT.01F for zone 31). Empty when the
// BSO is not configured or the zone is negative.
[[nodiscard]] std::string bso_zone_dir(const OutboundDirs& dirs, int16_t zone);
// The node's place without extension: "<zone dir>NNNNFFFF" or, for a point,
// "<zone dir>NNNNFFFF.PNT/0000PPPP". Empty for wildcards (negative fields).
[[nodiscard]] std::string bso_base_path(const OutboundDirs& dirs, const Address& a);
// bso_base_path + ext: the name the mailer writes.
[[nodiscard]] std::string bso_path(const OutboundDirs& dirs, const Address& a,
                                   std::string_view ext);
// The node's existing file with that extension in any case (00010002.flo).
[[nodiscard]] std::optional<std::string> bso_find(const OutboundDirs& dirs, const Address& a,
                                                  std::string_view ext);
// The path to create or append to: the existing file in any case, else the
// upper-case name inside the existing directories' real case.
[[nodiscard]] std::string bso_path_for_write(const OutboundDirs& dirs, const Address& a,
                                             std::string_view ext);
// True when the zone directory (and for a point its .PNT directory) exists.
[[nodiscard]] bool bso_node_exists(const OutboundDirs& dirs, const Address& a);

// One file found in the BSO.
struct BsoFile {
  Address address;
  BsoKind kind = BsoKind::kPacket;
  Flavour flavour = Flavour::kNormal;  // meaningless for kRequest
  std::string ext;                     // upper case, with the dot
  std::string path;                    // as on disk
  int64_t size = 0;
  int64_t mtime = 0;
};

// Reads "NNNNFFFF.EXT" (any case); false when it is not a BSO node file.
[[nodiscard]] bool parse_bso_node_name(std::string_view name, int16_t* net, int16_t* node,
                                       std::string* ext);
// Reads "NNNNFFFF.PNT" (any case).
[[nodiscard]] bool parse_bso_point_dir(std::string_view name, int16_t* net, int16_t* node);
// Reads "0000PPPP.EXT" (any case) inside a .PNT directory.
[[nodiscard]] bool parse_bso_point_name(std::string_view name, int16_t* point, std::string* ext);

struct BsoZoneDir {
  int16_t zone = 0;
  std::string path;  // with a trailing '/'
};
// The main zone's directory (when it exists) and every sibling named like
// the base plus a dot and three or four hexadecimal digits, in any case. A
// sibling carrying the main zone's number is left out: the mailer never
// writes there and nothing it finds there could be sent.
[[nodiscard]] std::vector<BsoZoneDir> list_bso_zone_dirs(const OutboundDirs& dirs);

// Every BSO file of a zone directory, with the points of its .PNT
// directories, sorted by address then extension.
[[nodiscard]] std::vector<BsoFile> list_bso_zone(const BsoZoneDir& zone_dir);
// Every BSO file of every zone.
[[nodiscard]] std::vector<BsoFile> scan_bso(const OutboundDirs& dirs);
// The BSO files of one node (its name with any extension), any case.
[[nodiscard]] std::vector<BsoFile> list_bso_node_files(const OutboundDirs& dirs,
                                                       const Address& a);

}  // namespace korvex
