/*
 * Turns queue entries, netmail map words and flag records into bytes and back. The writers build a
 * file's whole content in memory and pass it to replace_file, which swaps it in only after a
 * complete write. The readers parse into local values first, so the two that fill an out parameter
 * touch it only after the last check. A saved queue serves a single start: it is written queue
 * first and map second, and reading it deletes both files whatever the verdict.
 */
#include "outbound/queue_files.h"

#include <cstdio>
#include <set>

#include "common/binary_io.h"
#include "common/crc.h"

namespace korvex {
namespace {

// The view borrows the vector's storage, so the vector must outlive it and not grow meanwhile.
std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Replaces path with data through a temporary name in the same directory.
Status replace_file(std::string_view path, std::string_view data) {
  std::string temp = std::string(path) + "~";
  Status st = write_file(temp, data);
  // A failed write may leave a partial temporary file. The file at path has not been touched yet,
  // so the old content survives.
  if (!st.ok()) {
    (void)remove_file(temp);
    return st;
  }
  st = move_file(temp, path, true);
  if (!st.ok()) (void)remove_file(temp);
  return st;
}

// Net, node and point may be 0, but zone 0 is refused. The image holds signed words, so a damaged
// 0xFFFF arrives here as -1 and fails.
bool sane_address(const Address& a) {
  return a.zone > 0 && a.net >= 0 && a.node >= 0 && a.point >= 0;
}

}  // namespace

std::string saved_queue_path(std::string_view packets_dir) {
  return path_join(packets_dir, "QUEUE.$$$");
}

std::string saved_mailmap_path(std::string_view packets_dir) {
  return path_join(packets_dir, "MAILMAP.$$$");
}

std::string master_queue_path(std::string_view packets_dir) {
  return path_join(packets_dir, "QUEUE.TMP");
}

std::string queue_flags_path(std::string_view sys_path, int task) {
  char name[16];
  // The mask keeps the number to two digits, so the name is ten characters plus the terminator.
  // Task 0x1A gives QFLAGS.$1A, and task 256 would share QFLAGS.$00 with task 0.
  std::snprintf(name, sizeof name, "QFLAGS.$%02X", static_cast<unsigned>(task) & 0xFF);
  return path_join(sys_path, name);
}

Status write_saved_queue(std::string_view packets_dir, const std::vector<QueueEntry>& queue,
                         const std::vector<uint32_t>& mail_map) {
  std::vector<uint8_t> q;
  q.reserve(2 + queue.size() * kQueueEntryImageSize);
  ByteWriter w(&q);
  w.le16(kSavedQueueMagic);
  for (const QueueEntry& e : queue) w.bytes(encode_queue_entry(e));
  std::vector<uint8_t> m;
  m.reserve(mail_map.size() * 4);
  ByteWriter mw(&m);
  for (uint32_t v : mail_map) mw.le32(v);
  // The map goes last: without it the queue file is not taken at start.
  Status st = replace_file(saved_queue_path(packets_dir), as_text(q));
  if (!st.ok()) return st;
  return replace_file(saved_mailmap_path(packets_dir), as_text(m));
}

SavedQueueRead read_saved_queue(std::string_view packets_dir, size_t map_entries,
                                SavedQueue* out, std::string* why) {
  const std::string map_path = saved_mailmap_path(packets_dir);
  const std::string queue_path = saved_queue_path(packets_dir);
  // A queue file without its map is deleted, so that it cannot be paired with a map written later.
  if (!file_exists(map_path)) {
    (void)remove_file(queue_path);
    return SavedQueueRead::kNoMailMap;
  }
  std::string map_bytes, queue_bytes;
  // Both files are read before either status is examined, because the removal below is
  // unconditional: a damaged pair must not turn up again at the next start.
  Status map_status = read_file(map_path, &map_bytes);
  Status queue_status = read_file(queue_path, &queue_bytes);
  (void)remove_file(map_path);
  (void)remove_file(queue_path);

  auto reject = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return SavedQueueRead::kRejected;
  };
  if (!map_status.ok()) return reject(map_status.message);
  if (map_bytes.size() != map_entries * 4) {
    return reject(map_path + ": " + std::to_string(map_bytes.size()) + " bytes, " +
                  std::to_string(map_entries * 4) + " expected");
  }
  if (!queue_status.ok()) return reject(queue_status.message);
  std::span<const uint8_t> bytes = as_bytes(queue_bytes);
  uint16_t magic = 0;
  // A file too short for the word is refused here as well, which keeps size() - 2 below from
  // wrapping. Exactly two bytes pass and give an empty queue.
  if (!get_le16(bytes, 0, &magic) || magic != kSavedQueueMagic) {
    return reject(queue_path + ": not a saved queue");
  }
  if ((bytes.size() - 2) % kQueueEntryImageSize != 0) {
    return reject(queue_path + ": cut short in a record");
  }
  SavedQueue saved;
  std::set<Address> seen;
  for (size_t off = 2; off < bytes.size(); off += kQueueEntryImageSize) {
    QueueEntry e = decode_queue_entry(bytes.subspan(off).first<kQueueEntryImageSize>());
    // Records are numbered from 1 in the message: offset 76 gives (76 - 2) / 74 + 1 = 2.
    if (!sane_address(e.address) || !seen.insert(e.address).second) {
      return reject(queue_path + ": damaged record " +
                    std::to_string((off - 2) / kQueueEntryImageSize + 1));
    }
    e.state2 |= kState2New;
    saved.queue.push_back(e);
  }
  // The size check above guarantees four bytes for each word read here.
  ByteReader mr(as_bytes(map_bytes));
  saved.mail_map.resize(map_entries);
  for (uint32_t& v : saved.mail_map) v = mr.le32();
  *out = std::move(saved);
  return SavedQueueRead::kRestored;
}

Status write_master_queue_file(std::string_view path, const std::vector<QueueEntry>& queue) {
  std::vector<uint8_t> q;
  q.reserve(queue.size() * kQueueEntryImageSize);
  ByteWriter w(&q);
  for (const QueueEntry& e : queue) w.bytes(encode_queue_entry(e));
  return replace_file(path, as_text(q));
}

bool read_master_queue_file(std::string_view path, std::vector<QueueEntry>* out) {
  std::string data;
  if (!read_file(path, &data).ok()) return false;
  std::span<const uint8_t> bytes = as_bytes(data);
  // There is no magic word to test, so length and addresses are the only checks. An empty file is
  // a valid empty queue.
  if (bytes.size() % kQueueEntryImageSize != 0) return false;
  std::vector<QueueEntry> queue;
  queue.reserve(bytes.size() / kQueueEntryImageSize);
  for (size_t off = 0; off < bytes.size(); off += kQueueEntryImageSize) {
    QueueEntry e = decode_queue_entry(bytes.subspan(off).first<kQueueEntryImageSize>());
    if (!sane_address(e.address)) return false;
    queue.push_back(e);
  }
  *out = std::move(queue);
  return true;
}

uint16_t queue_images_crc(const std::vector<QueueEntry>& queue) {
  uint16_t crc = 0;
  // Each result seeds the next call, so the order of entries counts as well as their content. An
  // empty queue gives 0.
  for (const QueueEntry& e : queue) crc = crc16_xmodem(encode_queue_entry(e), crc);
  return crc;
}

Status write_queue_flags_file(std::string_view path, const std::vector<QueueFlags>& records) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.le16(kQueueFlagsMagic);
  for (const QueueFlags& f : records) w.bytes(encode_queue_flags(f));
  return replace_file(path, as_text(out));
}

std::vector<QueueFlags> read_queue_flags_file(std::string_view path) {
  std::vector<QueueFlags> records;
  std::string data;
  if (!read_file(path, &data).ok()) return records;
  std::span<const uint8_t> bytes = as_bytes(data);
  uint16_t magic = 0;
  if (!get_le16(bytes, 0, &magic) || magic != kQueueFlagsMagic) return records;
  // The subtraction cannot wrap, since off grows by 34 only when that much is left. A file of 99
  // bytes yields records at 2 and 36, then stops at 70 with 29 left.
  for (size_t off = 2; bytes.size() - off >= kQueueFlagsImageSize; off += kQueueFlagsImageSize) {
    QueueFlags f = decode_queue_flags(bytes.subspan(off).first<kQueueFlagsImageSize>());
    if (f.address.zone != 0) records.push_back(f);
  }
  return records;
}

}  // namespace korvex
