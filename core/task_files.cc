#include "core/task_files.h"

#include <cstdio>

#include "common/binary_io.h"
#include "platform/platform.h"

namespace korvex {
namespace {

std::string hex2(int task) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02X", task & 0xFF);
  return buf;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  return write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                           bytes.size())).ok();
}

}  // namespace

std::string crash_marker_path(const std::string& system_dir, int task) {
  return system_dir + "K-CRASH$.$" + hex2(task);
}

bool create_crash_marker(const std::string& system_dir, int task) {
  std::string marker = crash_marker_path(system_dir, task);
  if (file_exists(marker)) return true;
  char temp_name[32];
  snprintf(temp_name, sizeof temp_name, "$$TEMP$$.%03x", task & 0xFFF);
  std::string temp = system_dir + temp_name;
  if (write_file(temp, "").ok() && !move_file(temp, marker).ok()) remove_file(temp);
  return false;
}

void remove_crash_marker(const std::string& system_dir, int task) {
  remove_file(crash_marker_path(system_dir, task));
}

std::string saved_queue_path(const std::string& packets_dir) {
  return packets_dir + "QUEUE.$$$";
}

std::string saved_mailmap_path(const std::string& packets_dir) {
  return packets_dir + "MAILMAP.$$$";
}

bool write_saved_queue(const std::string& packets_dir, const std::vector<QueueRecord>& queue,
                       const std::vector<uint32_t>& mail_map) {
  std::vector<uint8_t> q;
  ByteWriter w(&q);
  w.le16(kSavedQueueMagic);
  for (const QueueRecord& r : queue) w.bytes(r);
  std::vector<uint8_t> m;
  ByteWriter mw(&m);
  for (uint32_t v : mail_map) mw.le32(v);
  bool ok = write_bytes(saved_queue_path(packets_dir), q);
  return write_bytes(saved_mailmap_path(packets_dir), m) && ok;
}

std::optional<SavedQueue> read_saved_queue(const std::string& packets_dir, size_t map_entries) {
  std::string map_path = saved_mailmap_path(packets_dir);
  std::string queue_path = saved_queue_path(packets_dir);
  if (!file_exists(map_path)) return std::nullopt;
  std::string map_bytes;
  Status map_status = read_file(map_path, &map_bytes);
  remove_file(map_path);
  std::string queue_bytes;
  Status queue_status = read_file(queue_path, &queue_bytes);
  remove_file(queue_path);
  if (!map_status.ok() || map_bytes.size() < map_entries * 4) return std::nullopt;
  if (!queue_status.ok() || queue_bytes.size() < 2) return std::nullopt;

  SavedQueue saved;
  ByteReader mr(std::span(reinterpret_cast<const uint8_t*>(map_bytes.data()), map_bytes.size()));
  saved.mail_map.resize(map_entries);
  for (uint32_t& v : saved.mail_map) v = mr.le32();
  ByteReader qr(std::span(reinterpret_cast<const uint8_t*>(queue_bytes.data()), queue_bytes.size()));
  if (qr.le16() != kSavedQueueMagic) return std::nullopt;
  QueueRecord record;
  while (qr.bytes(record)) saved.queue.push_back(record);
  return saved;
}

std::string queue_flags_path(const std::string& sys_path, int task) {
  return sys_path + "QFLAGS.$" + hex2(task);
}

bool write_queue_flags_file(const std::string& path, const std::vector<QueueFlagsRecord>& records) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.le16(kQueueFlagsMagic);
  for (const QueueFlagsRecord& r : records) w.bytes(r);
  return write_bytes(path, out);
}

std::vector<QueueFlagsRecord> read_queue_flags_file(const std::string& path) {
  std::vector<QueueFlagsRecord> records;
  std::string bytes;
  if (!read_file(path, &bytes).ok()) return records;
  ByteReader r(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (r.le16() != kQueueFlagsMagic) return records;
  QueueFlagsRecord record;
  while (r.bytes(record)) {
    if (get_le16(record.data()) != 0) records.push_back(record);
  }
  return records;
}

}  // namespace korvex
