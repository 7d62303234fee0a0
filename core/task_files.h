// The crash marker a task keeps while it runs: its presence at start tells
// that the run before did not end normally. (The saved queue and the queue
// flags are the call queue's files, outbound/queue_files.h.) Main thread only.
#pragma once

#include <string>

namespace korvex {

// "<sysdir>K-CRASH$.$NN".
std::string crash_marker_path(const std::string& system_dir, int task);
// Tells whether the marker existed (the last run did not end normally) and
// creates it when it did not: a temporary file moved onto the marker name.
bool create_crash_marker(const std::string& system_dir, int task);
void remove_crash_marker(const std::string& system_dir, int task);

}  // namespace korvex
