// Files a task keeps between runs: the crash marker, the saved call queue
// with its netmail map, and the queue flags file. Their binary layouts are
// fixed (little-endian words and fixed-size records). Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

inline constexpr uint16_t kSavedQueueMagic = 0x12;
inline constexpr size_t kSavedQueueRecord = 74;   // head of a queue entry
inline constexpr uint16_t kQueueFlagsMagic = 0xED;
inline constexpr size_t kQueueFlagsRecord = 34;

using QueueRecord = std::array<uint8_t, kSavedQueueRecord>;
using QueueFlagsRecord = std::array<uint8_t, kQueueFlagsRecord>;

// "<sysdir>K-CRASH$.$NN".
std::string crash_marker_path(const std::string& system_dir, int task);
// Tells whether the marker existed (the last run did not end normally) and
// creates it when it did not: a temporary file moved onto the marker name.
bool create_crash_marker(const std::string& system_dir, int task);
void remove_crash_marker(const std::string& system_dir, int task);

// "QUEUE.$$$" and "MAILMAP.$$$" in the packets directory.
std::string saved_queue_path(const std::string& packets_dir);
std::string saved_mailmap_path(const std::string& packets_dir);
// Writes both files (truncating); false when either cannot be written.
bool write_saved_queue(const std::string& packets_dir, const std::vector<QueueRecord>& queue,
                       const std::vector<uint32_t>& mail_map);

struct SavedQueue {
  std::vector<QueueRecord> queue;
  std::vector<uint32_t> mail_map;
};
// Reads the map (exactly map_entries entries) and the queue, deleting both
// files; nullopt when the outbound must be rescanned instead.
std::optional<SavedQueue> read_saved_queue(const std::string& packets_dir, size_t map_entries);

// "<sys_path>QFLAGS.$NN".
std::string queue_flags_path(const std::string& sys_path, int task);
bool write_queue_flags_file(const std::string& path, const std::vector<QueueFlagsRecord>& records);
// Records whose first word is 0 are skipped; reading stops at a short record;
// a file with another first word is ignored (empty result).
std::vector<QueueFlagsRecord> read_queue_flags_file(const std::string& path);

}  // namespace korvex
