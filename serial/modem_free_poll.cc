/*
 * Picks the first entry that fits a caller and spaces out repeats by the age of a marker file, so
 * what is remembered between calls lives on disk in flag_dir.
 */
#include "serial/modem_free_poll.h"

#include <cstdio>

#include "common/crc.h"
#include "common/text.h"
#include "platform/platform.h"

namespace korvex {

std::string free_poll_marker(std::string_view flag_dir, std::string_view caller_id_mask) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lX.TRX",
                static_cast<unsigned long>(crc32(text_bytes(caller_id_mask))));
  return std::string(flag_dir) + name;
}

int free_poll_match(std::string_view caller_id, const std::vector<FreePollEntry>& entries,
                    std::string_view flag_dir, int64_t now_seconds,
                    const WaitingTraffic& traffic) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const FreePollEntry& e = entries[i];
    if (e.caller_id.empty() || ifind(caller_id, e.caller_id) == std::string_view::npos) continue;
    int64_t waiting = traffic ? traffic(e.condition) : 0;
    // Traffic equal to the size already rules the entry out.
    if (waiting >= e.size) continue;
    std::string marker = free_poll_marker(flag_dir, e.caller_id);
    bool exists = file_exists(marker);
    int64_t mtime = exists ? file_mtime(marker) : 0;
    if (exists) (void)remove_file(marker);
    // With a marker made at 1000 and 60 seconds, a call at 1059 is refused and one at 1060
    // matches. A refusal ends the search, so later entries are not tried.
    if (exists && mtime + e.seconds > now_seconds) return -1;
    (void)write_file(marker, "");
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace korvex
