/*
 * Tracks whether a task ended normally by a marker file in system_dir: create_crash_marker looks
 * for it and makes it, remove_crash_marker deletes it.
 */
#include "core/task_files.h"

#include <cstdio>

#include "platform/platform.h"

namespace korvex {
namespace {

std::string hex2(int task) {
  char buf[16];
  // Only the low eight bits count: task 257 gives "01", as 1 does.
  snprintf(buf, sizeof buf, "%02X", task & 0xFF);
  return buf;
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
  // The result stays false even when the write or the move fails.
  if (write_file(temp, "").ok() && !move_file(temp, marker).ok()) remove_file(temp);
  return false;
}

void remove_crash_marker(const std::string& system_dir, int task) {
  remove_file(crash_marker_path(system_dir, task));
}

}  // namespace korvex
