// Hold markers in the flag directory: a node's requests or calls held for a
// while (.HFR, .HAT, .HXT under the outbound key). Used by the queue and the
// send list; any thread (each call is one file operation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "outbound/outbound_dirs.h"
#include "platform/platform.h"

namespace korvex {

enum class HoldMarker {
  kFreq,          // .HFR: file requests to the node are held
  kAfterFailure,  // .HAT: calls held after a failed attempt
  kUntilEvent,    // .HXT: calls held until the next event
};

// A marker older than this many seconds no longer holds and is deleted.
inline constexpr int64_t kHoldMarkerLifetime = 3600;

[[nodiscard]] std::string_view hold_marker_extension(HoldMarker m);
// Flag_Dir + key + extension; empty when Flag_Dir is not set.
[[nodiscard]] std::string hold_marker_path(const OutboundDirs& dirs, const Address& a,
                                           HoldMarker m);
// Creates the marker (or refreshes an existing one) with time `now`.
[[nodiscard]] Status set_hold_marker(const OutboundDirs& dirs, const Address& a, HoldMarker m,
                                     int64_t now);
// True while a marker younger than the lifetime exists; an older one is
// deleted and counts as absent.
[[nodiscard]] bool hold_marker_active(const OutboundDirs& dirs, const Address& a, HoldMarker m,
                                      int64_t now);
// Deletes the marker when present.
void clear_hold_marker(const OutboundDirs& dirs, const Address& a, HoldMarker m);
// Deletes every marker of the flag directory older than the lifetime;
// returns how many.
int purge_stale_hold_markers(const OutboundDirs& dirs, int64_t now);

}  // namespace korvex
