// The call queue's records: a queue entry (one node with what waits for it)
// and a queue flags record (what the operator, the events and the call
// results set for a node), with their fixed little-endian images as the
// queue files store them. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/address.h"

namespace korvex {

// Entry state bits.
inline constexpr uint8_t kStateBsoChanged = 1;  // BSO files changed: rescan due
inline constexpr uint8_t kStateBoxChanged = 2;  // boxes changed: rescan due
inline constexpr uint8_t kStateCallable = 4;    // callable now
inline constexpr uint8_t kStateSelected = 16;   // selected for calling
inline constexpr uint8_t kStatePriority = 32;   // priority in this pass
// Entry state-2 bits.
inline constexpr uint8_t kState2CompressNormal = 1;  // own normal mail awaits compression
inline constexpr uint8_t kState2CompressHold = 2;    // own hold mail awaits compression
inline constexpr uint8_t kState2New = 64;            // new: selected at its first callable check
inline constexpr uint8_t kState2Marked = 128;        // marked by a queue operation

inline constexpr size_t kQueueEntryImageSize = 74;
inline constexpr size_t kQueueFlagsImageSize = 34;
using QueueEntryImage = std::array<uint8_t, kQueueEntryImageSize>;
using QueueFlagsImage = std::array<uint8_t, kQueueFlagsImageSize>;

struct QueueEntry {
  uint32_t crash_until = 0;      // counts as crash until this time
  uint32_t immediate_until = 0;  // counts as immediate until this time
  Address address;
  uint8_t state = kStateCallable;
  uint8_t state2 = kState2New;
  uint32_t own_mail = 0;         // .PKT, or its bundle
  uint32_t own_hold_mail = 0;    // .PKH, or its bundle
  uint32_t own_files = 0;        // normal attached files (.FDX)
  uint32_t own_hold_files = 0;   // hold attached files
  uint32_t box = 0;              // normal file box contents
  uint32_t hold_box = 0;         // hold file box contents
  uint16_t own_request = 0;      // .REQ size
  uint32_t bso_mail = 0;         // .OUT .CUT .IUT .DUT
  uint32_t bso_hold_mail = 0;    // .HUT
  uint32_t bso_files = 0;        // what .FLO .CLO .ILO .DLO name
  uint32_t bso_hold_files = 0;   // what .HLO names
  uint16_t bso_request = 0;      // BSO .REQ size
  uint32_t last_signature = 0xFFFFFFFF;  // BSO change signature at the last rescan
  uint32_t signature = 1;                // BSO change signature of the current pass
  uint32_t own_box_dir = 0;      // the node's own box directory (BOX)

  // Not part of the image: the dialling line used last (round robin).
  int line = -1;
};

// The 74-byte image and back.
[[nodiscard]] QueueEntryImage encode_queue_entry(const QueueEntry& e);
[[nodiscard]] QueueEntry decode_queue_entry(std::span<const uint8_t, kQueueEntryImageSize> image);

// Queue flag values (console keys and event actions).
inline constexpr uint16_t kQFlagImmediate = 1;   // I: call even outside the call window
inline constexpr uint16_t kQFlagHold = 2;        // H: do not call
inline constexpr uint16_t kQFlagPriority = 4;    // P: only priority nodes are called
inline constexpr uint16_t kQFlagUndialable = 8;  // U: no expiry
inline constexpr uint16_t kQFlagCrash = 16;      // C

struct QueueFlags {
  Address address;  // zone 0: a free record
  uint32_t hold_until = 0;
  uint32_t immediate_until = 0;
  uint32_t crash_until = 0;
  uint32_t priority_until = 0;
  uint32_t undialable = 0;  // 1 set, 0 clear
  uint16_t call_attempts = 0;
  uint16_t handshake_failures = 0;
  uint16_t session_aborts = 0;
  friend bool operator==(const QueueFlags&, const QueueFlags&) = default;
};

[[nodiscard]] QueueFlagsImage encode_queue_flags(const QueueFlags& f);
[[nodiscard]] QueueFlags decode_queue_flags(std::span<const uint8_t, kQueueFlagsImageSize> image);

// Mail and file sums of an entry.
[[nodiscard]] inline bool has_normal_traffic(const QueueEntry& e) {
  return e.own_mail != 0 || e.bso_mail != 0 || e.own_files != 0 || e.bso_files != 0 ||
         e.box != 0 || e.own_box_dir != 0;
}
[[nodiscard]] inline bool has_request(const QueueEntry& e) {
  return e.own_request != 0 || e.bso_request != 0;
}
// True when nothing at all waits (no mail, files, boxes or requests of any flavour).
[[nodiscard]] inline bool entry_is_empty(const QueueEntry& e) {
  return !has_normal_traffic(e) && !has_request(e) && e.own_hold_mail == 0 &&
         e.bso_hold_mail == 0 && e.own_hold_files == 0 && e.bso_hold_files == 0 &&
         e.hold_box == 0;
}

}  // namespace korvex
