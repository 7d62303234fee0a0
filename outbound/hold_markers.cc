/*
 * Keeps timed holds as one flag file per node and kind, with the file's modification time as the
 * only state. The per-node calls build the name through hold_marker_path, so setting, checking and
 * clearing meet on the same file in whatever letter case it has. Nothing runs on a timer: a check
 * deletes the expired marker it finds, and the purge sweeps up the rest.
 */
#include "outbound/hold_markers.h"

#include <vector>

#include "outbound/case_path.h"
#include "outbound/own_outbound.h"

namespace korvex {

std::string_view hold_marker_extension(HoldMarker m) {
  switch (m) {
    case HoldMarker::kFreq: return ".HFR";
    case HoldMarker::kAfterFailure: return ".HAT";
    case HoldMarker::kUntilEvent: return ".HXT";
  }
  return ".HFR";
}

std::string hold_marker_path(const OutboundDirs& dirs, const Address& a, HoldMarker m) {
  return flag_path(dirs, a, hold_marker_extension(m));
}

Status set_hold_marker(const OutboundDirs& dirs, const Address& a, HoldMarker m, int64_t now) {
  std::string path = hold_marker_path(dirs, a, m);
  if (path.empty()) return Status{StatusCode::kInvalid, 0, "no flag directory"};
  path = path_for_write(path);
  Status st = write_file(path, "");
  if (!st.ok()) return st;
  // Expiry is counted on the caller's clock, so the time left by the write is replaced with now.
  return set_file_mtime(path, now);
}

bool hold_marker_active(const OutboundDirs& dirs, const Address& a, HoldMarker m, int64_t now) {
  std::string path = hold_marker_path(dirs, a, m);
  if (path.empty()) return false;
  std::optional<std::string> found = find_any_case(path);
  if (!found) return false;
  std::optional<FileInfo> info = file_info(*found);
  if (!info || info->is_dir) return false;
  // An age of 3600 still holds and 3601 does not; a time ahead of now gives a negative age and
  // holds.
  if (now - info->mtime > kHoldMarkerLifetime) {
    (void)remove_file(*found);
    return false;
  }
  return true;
}

void clear_hold_marker(const OutboundDirs& dirs, const Address& a, HoldMarker m) {
  std::string path = hold_marker_path(dirs, a, m);
  if (path.empty()) return;
  if (std::optional<std::string> found = find_any_case(path)) (void)remove_file(*found);
}

int purge_stale_hold_markers(const OutboundDirs& dirs, int64_t now) {
  if (dirs.flag_dir.empty()) return 0;
  int removed = 0;
  for (HoldMarker m : {HoldMarker::kFreq, HoldMarker::kAfterFailure, HoldMarker::kUntilEvent}) {
    std::vector<DirEntry> entries;
    std::string pattern = "*" + std::string(hold_marker_extension(m));
    if (!list_dir(dirs.flag_dir, pattern, &entries).ok()) continue;
    for (const DirEntry& e : entries) {
      // Must stay the mirror of the test in hold_marker_active, so that the sweep spares what a
      // check would still honour.
      if (e.is_dir || now - e.mtime <= kHoldMarkerLifetime) continue;
      if (remove_file(path_join(dirs.flag_dir, e.real_name)).ok()) ++removed;
    }
  }
  return removed;
}

}  // namespace korvex
