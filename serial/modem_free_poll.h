// The FreePoll caller-ID match: a caller whose ID matches an entry, and whose
// nodes have little traffic waiting, is picked out (and a marker file in the
// flag directory limits how often). Used by the modem reply reader. Thread
// rules: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace korvex {

// Total bytes waiting in the queue for the nodes a node condition selects
// (provided by the outbound layer; counted as 0 when not given).
using WaitingTraffic = std::function<int64_t(std::string_view condition)>;

// The marker file of an entry: "<flag_dir><CRC-32 of the mask, %08lX>.TRX".
std::string free_poll_marker(std::string_view flag_dir, std::string_view caller_id_mask);

// Index of the matching FreePoll entry, or -1. For each entry in order: its
// caller-ID mask occurs in caller_id (any case) and the traffic waiting for
// its node condition is below its size. A marker younger than the entry's
// seconds is deleted and there is no match; otherwise the marker is
// re-created and the entry matches.
int free_poll_match(std::string_view caller_id, const std::vector<FreePollEntry>& entries,
                    std::string_view flag_dir, int64_t now_seconds,
                    const WaitingTraffic& traffic);

}  // namespace korvex
