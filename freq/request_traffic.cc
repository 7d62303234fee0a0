#include "freq/request_traffic.h"

#include <array>

#include "common/binary_io.h"
#include "common/log_sink.h"
#include "platform/file_lock.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr int kOpenTries = 10;
constexpr int kRetryMs = 500;

struct Record {
  Address a;
  std::array<int16_t, kTrafficDays> kb{};
  int64_t stamp = 0;
};

Record decode(const uint8_t* p) {
  Record r;
  r.a.zone = static_cast<int16_t>(get_le16(p));
  r.a.net = static_cast<int16_t>(get_le16(p + 2));
  r.a.node = static_cast<int16_t>(get_le16(p + 4));
  r.a.point = static_cast<int16_t>(get_le16(p + 6));
  for (int i = 0; i < kTrafficDays; ++i) r.kb[i] = static_cast<int16_t>(get_le16(p + 8 + 2 * i));
  r.stamp = static_cast<int32_t>(get_le32(p + 68));
  return r;
}

void encode(const Record& r, uint8_t* p) {
  put_le16(p, static_cast<uint16_t>(r.a.zone));
  put_le16(p + 2, static_cast<uint16_t>(r.a.net));
  put_le16(p + 4, static_cast<uint16_t>(r.a.node));
  put_le16(p + 6, static_cast<uint16_t>(r.a.point));
  for (int i = 0; i < kTrafficDays; ++i) put_le16(p + 8 + 2 * i, static_cast<uint16_t>(r.kb[i]));
  put_le32(p + 68, static_cast<uint32_t>(r.stamp));
}

bool same_address(const Record& r, const Address& a) {
  return static_cast<int16_t>(r.a.zone) == static_cast<int16_t>(a.zone) &&
         static_cast<int16_t>(r.a.net) == static_cast<int16_t>(a.net) &&
         static_cast<int16_t>(r.a.node) == static_cast<int16_t>(a.node) &&
         static_cast<int16_t>(r.a.point) == static_cast<int16_t>(a.point);
}

// Finds the record of a; its offset, or -1. A tail shorter than a record
// is not a record.
int64_t find_record(File& f, const Address& a, Record* out) {
  const int64_t records = f.size() / static_cast<int64_t>(kTrafficRecordBytes);
  uint8_t buf[kTrafficRecordBytes];
  for (int64_t i = 0; i < records; ++i) {
    const int64_t at = i * static_cast<int64_t>(kTrafficRecordBytes);
    if (!f.read_at(at, buf, sizeof buf)) return -1;
    Record r = decode(buf);
    if (same_address(r, a)) {
      *out = r;
      return at;
    }
  }
  return -1;
}

// Moves the days on to today; true when the record changed.
bool age(Record* r, int64_t today_midnight) {
  const int16_t days = static_cast<int16_t>((today_midnight - r->stamp) / 86400);
  if (days <= 0) return false;
  if (days >= kTrafficDays) {
    r->kb.fill(0);
  } else {
    for (int i = kTrafficDays - 1; i >= 0; --i) r->kb[i] = i >= days ? r->kb[i - days] : 0;
  }
  r->stamp = today_midnight;
  return true;
}

}  // namespace

int read_request_traffic(const std::string& file, const Address& a, int64_t today_midnight,
                         RequestTraffic* out, bool extended_log) {
  *out = RequestTraffic{};
  File f;
  if (!f.open(file, File::Mode::kReadWrite).ok()) return -1;
  (void)lock_file(f, LockKind::kExclusive);
  Record r;
  const int64_t at = find_record(f, a, &r);
  if (at < 0) return -1;
  if (age(&r, today_midnight)) {
    uint8_t buf[kTrafficRecordBytes];
    encode(r, buf);
    (void)f.write_at(at, buf, sizeof buf);
  }
  out->day = r.kb[0];
  for (int i = 0; i < kTrafficDays; ++i) {
    if (i < 7) out->week += r.kb[i];
    out->month += r.kb[i];
  }
  if (extended_log) {
    log_line(kDefaultLogColour, "Current FREQ statistics for %s is: %dkB/%dkB/%dkB",
             format_address(a).c_str(), out->day, out->week, out->month);
  }
  return 0;
}

int add_request_traffic(const std::string& file, const Address& a, int kb, int64_t today_midnight,
                        bool extended_log, void (*sleep)(int ms)) {
  if (kb == 0) return 0;
  if (extended_log) {
    log_line(kDefaultLogColour, "Adding FREQed traffic %dkB for %s", kb, format_address(a).c_str());
  }
  File f;
  bool opened = false;
  for (int i = 0; i < kOpenTries && !opened; ++i) {
    if (i > 0) (sleep ? sleep : sleep_ms)(kRetryMs);
    if (!f.open(file, File::Mode::kOpenOrCreate).ok()) continue;
    const Status lock = lock_file(f, LockKind::kExclusive);
    if (lock.ok() || lock.code == StatusCode::kUnsupported) {
      opened = true;
    } else {
      f = File();
    }
  }
  if (!opened) {
    log_line(kDefaultLogColour, "%s: busy, request traffic of %s not counted", file.c_str(),
             format_address(a).c_str());
    return -1;
  }
  Record r;
  int64_t at = find_record(f, a, &r);
  if (at >= 0) {
    (void)age(&r, today_midnight);
    r.kb[0] = static_cast<int16_t>(std::min(32767, r.kb[0] + kb));
  } else {
    r = Record{};
    r.a = a;
    r.kb[0] = static_cast<int16_t>(std::min(32767, kb));
    r.stamp = today_midnight;
    // A torn tail (a record cut short) is written over, so that the
    // records stay whole.
    at = (f.size() / static_cast<int64_t>(kTrafficRecordBytes)) *
         static_cast<int64_t>(kTrafficRecordBytes);
  }
  uint8_t buf[kTrafficRecordBytes];
  encode(r, buf);
  const Status st = f.write_at(at, buf, sizeof buf);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
    return -1;
  }
  return 0;
}

}  // namespace korvex
