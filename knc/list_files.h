// Resolving knc's list patterns to the list files of the nodelist directory:
// "NODELIST.999" takes the newest numbered edition, other patterns take every
// match except archives, reduced lists and index files.
// Thread rules: pure directory reads.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "knc/knc_settings.h"
#include "nodelist/index_format.h"

namespace korvex {

struct ResolvedList {
  std::string name;  // as found on disk, no directory
  uint16_t date = 0;
  uint16_t time = 0;
};

// The lists the patterns name, in pattern order, at most 32. A pattern that
// names nothing, a name too long for the index and lists beyond the 32nd are
// reported to err as "<control file>:<line>: <message>"; each list taken is
// reported as "Incorporating list <name>".
[[nodiscard]] std::vector<ResolvedList> resolve_list_patterns(const KncSettings& settings,
                                                              std::string_view control_name,
                                                              FILE* err);

// True for names a wildcard pattern never takes: archives, reduced lists,
// index files of any kind, backups, and this program's own index and run files.
[[nodiscard]] bool never_a_list(std::string_view name);

}  // namespace korvex
