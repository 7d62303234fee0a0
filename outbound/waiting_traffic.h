// What waits in the outbound for a set of addresses, as EMSI's TRAF field and
// the FreePoll test count it: netmail packets of 61 bytes or more as mail, the
// files named by flow files and the files in file boxes as files. Reads the
// outbound only; any thread, the outbound may change under it (then the
// figures are those of the moment).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/address.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

struct WaitingTraffic {
  uint32_t mail = 0;   // bytes of netmail packets
  uint32_t files = 0;  // bytes of files
};

// A packet of this size or more carries at least one message.
inline constexpr int64_t kSmallestMailPacket = 61;

// The traffic waiting for these addresses in the own outbound, the BSO and
// the file boxes (every flavour: hold mail waits for the node's own call).
[[nodiscard]] WaitingTraffic outbound_traffic(const OutboundDirs& dirs,
                                              std::span<const Address> addresses);

// The traffic of every BSO node for which `matches` holds (FreePoll's node
// condition); the own outbound is named by keys and cannot be asked by
// address, so it is not counted here.
[[nodiscard]] uint64_t bso_traffic_matching(const OutboundDirs& dirs,
                                            const std::function<bool(const Address&)>& matches);

}  // namespace korvex
