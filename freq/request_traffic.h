// The request traffic file "FREQLIM.BIN": per requester, the kilobytes sent
// for its requests on each of the last 30 days. Shared by the tasks of a
// system (records are locked by the file lock while they change). Any
// thread; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "common/address.h"

namespace korvex {

inline constexpr char kRequestTrafficFile[] = "FREQLIM.BIN";
inline constexpr size_t kTrafficRecordBytes = 72;
inline constexpr int kTrafficDays = 30;

struct RequestTraffic {
  int day = 0;    // kB today
  int week = 0;   // kB over the last 7 days
  int month = 0;  // kB over the last 30 days
};

// The requester's used traffic; today_midnight is the local midnight (in
// local wall-clock seconds) that starts today. The record is aged in place
// first. Returns 0, or -1 when the file or the record is missing (the
// figures are then 0).
int read_request_traffic(const std::string& file, const Address& a, int64_t today_midnight,
                         RequestTraffic* out, bool extended_log = false);

// Adds kB to today's figure of the requester (a new record when it has
// none; the file is made when missing). A file that stays locked is tried
// ten times, 500 ms apart (sleep is called between tries). Returns 0, or -1.
int add_request_traffic(const std::string& file, const Address& a, int kb, int64_t today_midnight,
                        bool extended_log = false, void (*sleep)(int ms) = nullptr);

}  // namespace korvex
