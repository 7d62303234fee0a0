// The binary nodelist index ("ndxlist.k-m" .. "ndxlist.k-8"): the 1440-byte
// header naming up to 32 list files, then 14-byte records sorted by address.
// Written by knc, read by korvex, attach and knc's test mode. Pure functions
// and plain records; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace korvex {

inline constexpr size_t kIndexHeaderSize = 1440;
inline constexpr size_t kIndexRecordSize = 14;
inline constexpr int kIndexMaxLists = 32;
// Width of one list-name or domain entry; the text holds at most 19 characters.
inline constexpr size_t kIndexNameField = 20;
inline constexpr size_t kIndexNameMax = kIndexNameField - 1;
// A line reference keeps the low 24 bits of the byte offset.
inline constexpr uint32_t kLineOffsetMask = 0x00FFFFFFu;
inline constexpr int kIndexNameCount = 10;

// Offsets of the header's tables.
inline constexpr size_t kHeaderDomainsAt = 640;
inline constexpr size_t kHeaderDatesAt = 1280;
inline constexpr size_t kHeaderTimesAt = 1344;

// One list of the header: file name (no directory), domain, DOS date and time
// of the file when it was compiled (0: not recorded).
struct IndexListEntry {
  std::string name;
  std::string domain;
  uint16_t date = 0;
  uint16_t time = 0;
};

struct IndexHeader {
  std::vector<IndexListEntry> lists;  // at most kIndexMaxLists, in list-index order
};

struct IndexRecord {
  Address address;
  int16_t hub = 0;        // node number of the hub this entry is listed under, 0 none
  uint32_t line_ref = 0;  // bits 0-23 byte offset of the line, bits 24-31 list index

  friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

[[nodiscard]] inline uint32_t make_line_ref(int list, uint32_t offset) {
  return (static_cast<uint32_t>(list) << 24) | (offset & kLineOffsetMask);
}
[[nodiscard]] inline int line_ref_list(uint32_t ref) { return static_cast<int>(ref >> 24); }
[[nodiscard]] inline uint32_t line_ref_offset(uint32_t ref) { return ref & kLineOffsetMask; }

// Index order: zone, net, node, point as signed numbers.
[[nodiscard]] inline bool index_order_less(const IndexRecord& a, const IndexRecord& b) {
  return a.address < b.address;
}
// Merge order: index order, and among equal addresses the larger line
// reference first (that one is kept).
[[nodiscard]] inline bool merge_order_less(const IndexRecord& a, const IndexRecord& b) {
  if (a.address != b.address) return a.address < b.address;
  return a.line_ref > b.line_ref;
}

// The header as written: list names, dates and times, and the domains only
// when with_domains (the first write leaves them empty). Names and domains
// longer than 19 characters are cut.
[[nodiscard]] std::array<uint8_t, kIndexHeaderSize> encode_index_header(const IndexHeader& header,
                                                                        bool with_domains);
// Reads a header. False with a reason in *error when the bytes cannot be a
// header: an unterminated entry, or a list name that is not a plain file name
// (a directory part, "..", control characters).
[[nodiscard]] bool decode_index_header(std::span<const uint8_t> bytes, IndexHeader* header,
                                       std::string* error);

void encode_index_record(const IndexRecord& record, uint8_t* out);  // 14 bytes
[[nodiscard]] IndexRecord decode_index_record(const uint8_t* in);   // 14 bytes

// The nodelist directory as the index files use it: "./" for the current
// directory (an empty setting), else as given.
[[nodiscard]] inline std::string index_dir(std::string_view dir) {
  return dir.empty() ? std::string("./") : std::string(dir);
}

// The suffix character of index name i (0..9): 'm', '0' .. '8'.
[[nodiscard]] char index_suffix(int i);
// "ndxlist.k-m" .. "ndxlist.k-8" (the compiler's form; the mailer's form is
// the upper-case one, and names are compared without regard to case).
[[nodiscard]] std::string index_file_name(int i);
// Position 0..9 of a name among the ten index names, -1 when it is none.
[[nodiscard]] int index_name_position(std::string_view name);

// DOS date (bits 0-4 day, 5-8 month, 9-15 year-1980) and time (bits 0-4
// seconds/2, 5-10 minutes, 11-15 hours) of a file modification time. The
// broken-down time is UTC so that every program of the suite computes the
// same values whatever its time zone; the values are only ever compared.
struct DosDateTime {
  uint16_t date = 0;
  uint16_t time = 0;
  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};
[[nodiscard]] DosDateTime dos_date_time(int64_t mtime);

}  // namespace korvex
