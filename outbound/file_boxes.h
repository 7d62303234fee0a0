// File boxes: one directory per node and flavour in File_Boxes, named in the
// short 8.3 style ("024T60V9.00", "024T60V9.00H") or the long style
// ("2.5020.99.0", "2.5020.99.0.H"). Used by the scan, the send list and
// attach; any thread (reads the file system, removes only stale empty boxes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "outbound/outbound_dirs.h"
#include "platform/platform.h"

namespace korvex {

enum class BoxStyle { kShort, kLong };

// The list file a box may hold, read like a flow file of the box's flavour.
inline constexpr std::string_view kBoxListFile = "TOBESENT.$$$";
// An empty box older than this many seconds is removed when scanned.
inline constexpr int64_t kEmptyBoxLifetime = 120;

// The box directory name of a node (no slash). Short names exist only for
// zone and point 0..1023 and net and node not negative; long names end
// without the trailing dot of the normal box. nullopt when impossible.
[[nodiscard]] std::optional<std::string> file_box_name(const Address& a, bool hold,
                                                       BoxStyle style);
// File_Boxes + the name in the configured style + '/'; empty when File_Boxes
// is not set or the name is impossible.
[[nodiscard]] std::string file_box_path(const OutboundDirs& dirs, const Address& a, bool hold);
// The box paths examined for a node: the configured style and, with long
// names on, the short style too (boxes made before the switch still count).
[[nodiscard]] std::vector<std::string> file_box_paths(const OutboundDirs& dirs,
                                                      const Address& a, bool hold);
// The existing box directory of one path from file_box_paths, any case, with
// a trailing '/'.
[[nodiscard]] std::optional<std::string> find_box_dir(std::string_view box_path);

struct FileBox {
  Address address;
  bool hold = false;
  BoxStyle style = BoxStyle::kShort;
  std::string path;  // as on disk, with a trailing '/'
};

// Reads a box directory name in either style (any case); false when the
// name is not a box name.
[[nodiscard]] bool parse_file_box_name(std::string_view name, FileBox* out);
// Every box directory of File_Boxes.
[[nodiscard]] std::vector<FileBox> scan_file_boxes(const OutboundDirs& dirs);

// The files of a box that are sent: non-empty regular files other than the
// list file. Hidden (incomplete) files are never among them.
[[nodiscard]] std::vector<DirEntry> list_box_files(std::string_view box_dir);
// The box's list file in any case, when present.
[[nodiscard]] std::optional<std::string> find_box_list_file(std::string_view box_dir);
// Removes the box when it holds nothing (hidden files count) and its
// directory entry is older than kEmptyBoxLifetime; true when removed.
bool remove_stale_empty_box(std::string_view box_dir, int64_t now);

}  // namespace korvex
