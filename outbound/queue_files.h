// The call queue's files: the queue saved at exit ("QUEUE.$$$") with the
// netmail map ("MAILMAP.$$$"), the master's current queue for slave tasks
// ("QUEUE.TMP") and a task's queue flags ("QFLAGS.$NN"). Binary layouts are
// fixed: little-endian words and the record images of queue_records.h.
// Main thread only; QUEUE.TMP is replaced in one rename so that a slave
// never reads half of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/queue_records.h"
#include "platform/platform.h"

namespace korvex {

inline constexpr uint16_t kSavedQueueMagic = 18;
inline constexpr uint16_t kQueueFlagsMagic = 237;

// "<packets>QUEUE.$$$", "<packets>MAILMAP.$$$", "<packets>QUEUE.TMP".
[[nodiscard]] std::string saved_queue_path(std::string_view packets_dir);
[[nodiscard]] std::string saved_mailmap_path(std::string_view packets_dir);
[[nodiscard]] std::string master_queue_path(std::string_view packets_dir);
// "<sys_path>QFLAGS.$NN" (task number in two upper-case hexadecimal digits).
[[nodiscard]] std::string queue_flags_path(std::string_view sys_path, int task);

// Writes QUEUE.$$$ (the magic word and one image per entry, in queue
// order) and MAILMAP.$$$ (the map's 32-bit words).
[[nodiscard]] Status write_saved_queue(std::string_view packets_dir,
                                       const std::vector<QueueEntry>& queue,
                                       const std::vector<uint32_t>& mail_map);

enum class SavedQueueRead {
  kRestored,   // both files were good; they are deleted
  kNoMailMap,  // no MAILMAP.$$$: nothing was saved, the outbound is scanned
  kRejected,   // a file is missing, damaged or foreign; both are deleted
};

struct SavedQueue {
  std::vector<QueueEntry> queue;  // restored entries carry kState2New
  std::vector<uint32_t> mail_map;
};

// Reads what write_saved_queue wrote and deletes both files. The map must
// hold exactly map_entries words; QUEUE.$$$ must start with the magic word
// and hold whole records of sane addresses (zone above 0, no negative field,
// no address twice). *why tells what was wrong with a rejected file.
[[nodiscard]] SavedQueueRead read_saved_queue(std::string_view packets_dir, size_t map_entries,
                                              SavedQueue* out, std::string* why);

// QUEUE.TMP: entry images only. Written under a temporary name and renamed.
[[nodiscard]] Status write_master_queue_file(std::string_view path,
                                             const std::vector<QueueEntry>& queue);
// false (out untouched) when the file cannot be read or is not whole records.
[[nodiscard]] bool read_master_queue_file(std::string_view path, std::vector<QueueEntry>* out);
// The chained CRC-16/XMODEM over the entry images: QUEUE.TMP is rewritten
// when it changes.
[[nodiscard]] uint16_t queue_images_crc(const std::vector<QueueEntry>& queue);

// QFLAGS.$NN: the magic word, then one record per set of queue flags.
[[nodiscard]] Status write_queue_flags_file(std::string_view path,
                                            const std::vector<QueueFlags>& records);
// Records of zone 0 are skipped; reading stops at a short record; a file
// with another first word gives nothing.
[[nodiscard]] std::vector<QueueFlags> read_queue_flags_file(std::string_view path);

}  // namespace korvex
