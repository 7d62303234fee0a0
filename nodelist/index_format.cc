// Header and record encoding of the nodelist index.
#include "nodelist/index_format.h"

#include <time.h>

#include "common/binary_io.h"
#include "common/text.h"

namespace korvex {

namespace {

// Writes all 20 bytes of the entry. At most 19 come from the text, so the last is a NUL, which
// get_text needs to accept the entry.
void put_text(uint8_t* field, std::string_view text) {
  size_t n = text.size() < kIndexNameMax ? text.size() : kIndexNameMax;
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<uint8_t>(text[i]);
  for (size_t i = n; i < kIndexNameField; ++i) field[i] = 0;
}

// The text of a 20-byte entry; false when no NUL ends it inside the field.
bool get_text(const uint8_t* field, std::string* text) {
  // On failure the text holds the 20 bytes seen so far; callers must go by the result.
  text->clear();
  for (size_t i = 0; i < kIndexNameField; ++i) {
    if (field[i] == 0) return true;
    text->push_back(static_cast<char>(field[i]));
  }
  return false;
}

// List names are later joined to the nodelist directory, so anything that could lead out of it is
// refused. An empty name passes here, but decode_index_header stops at one before asking.
bool plain_file_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace

std::array<uint8_t, kIndexHeaderSize> encode_index_header(const IndexHeader& header,
                                                          bool with_domains) {
  // Starts zeroed, so unused entries read back as empty names, omitted domains as empty texts and
  // missing dates as not recorded.
  std::array<uint8_t, kIndexHeaderSize> out{};
  // Lists beyond the 32nd are left out without an error, since the tables have no room for them.
  size_t n = header.lists.size() < static_cast<size_t>(kIndexMaxLists)
                 ? header.lists.size()
                 : static_cast<size_t>(kIndexMaxLists);
  for (size_t i = 0; i < n; ++i) {
    const IndexListEntry& e = header.lists[i];
    // Entry i sits at the same index in four tables: names from 0, domains from 640, dates from
    // 1280, times from 1344. List 2 has its name at 40 and its date at 1284.
    put_text(out.data() + i * kIndexNameField, e.name);
    if (with_domains) put_text(out.data() + kHeaderDomainsAt + i * kIndexNameField, e.domain);
    put_le16(out.data() + kHeaderDatesAt + i * 2, e.date);
    put_le16(out.data() + kHeaderTimesAt + i * 2, e.time);
  }
  return out;
}

bool decode_index_header(std::span<const uint8_t> bytes, IndexHeader* header,
                         std::string* error) {
  // Entries are appended as they are decoded, so after a failure the header can hold the lists
  // before the bad one.
  header->lists.clear();
  if (bytes.size() < kIndexHeaderSize) {
    *error = "header shorter than " + std::to_string(kIndexHeaderSize) + " bytes";
    return false;
  }
  for (int i = 0; i < kIndexMaxLists; ++i) {
    const uint8_t* name_field = bytes.data() + i * kIndexNameField;
    // The first empty name ends the table. Without gaps, an entry's position in lists equals the
    // list index stored in line references.
    if (name_field[0] == 0) break;
    IndexListEntry e;
    if (!get_text(name_field, &e.name) || !plain_file_name(e.name)) {
      *error = "list name " + std::to_string(i) + " is not a file name";
      return false;
    }
    if (!get_text(bytes.data() + kHeaderDomainsAt + i * kIndexNameField, &e.domain)) {
      *error = "domain " + std::to_string(i) + " is not terminated";
      return false;
    }
    e.date = get_le16(bytes.data() + kHeaderDatesAt + i * 2);
    e.time = get_le16(bytes.data() + kHeaderTimesAt + i * 2);
    header->lists.push_back(std::move(e));
  }
  return true;
}

// Signed fields go through uint16_t and back, so negative numbers survive the round trip: -1 is
// stored as FF FF. The caller supplies 14 writable bytes.
void encode_index_record(const IndexRecord& r, uint8_t* out) {
  put_le16(out + 0, static_cast<uint16_t>(r.address.zone));
  put_le16(out + 2, static_cast<uint16_t>(r.address.net));
  put_le16(out + 4, static_cast<uint16_t>(r.address.node));
  put_le16(out + 6, static_cast<uint16_t>(r.address.point));
  put_le16(out + 8, static_cast<uint16_t>(r.hub));
  put_le32(out + 10, r.line_ref);
}

IndexRecord decode_index_record(const uint8_t* in) {
  IndexRecord r;
  r.address.zone = static_cast<int16_t>(get_le16(in + 0));
  r.address.net = static_cast<int16_t>(get_le16(in + 2));
  r.address.node = static_cast<int16_t>(get_le16(in + 4));
  r.address.point = static_cast<int16_t>(get_le16(in + 6));
  r.hub = static_cast<int16_t>(get_le16(in + 8));
  r.line_ref = get_le32(in + 10);
  return r;
}

// Shifted by one because 'm' takes position 0: 1 gives '0' and 9 gives '8'.
char index_suffix(int i) { return i <= 0 ? 'm' : static_cast<char>('0' + (i - 1)); }

std::string index_file_name(int i) {
  std::string name = "ndxlist.k-";
  name.push_back(index_suffix(i));
  return name;
}

int index_name_position(std::string_view name) {
  for (int i = 0; i < kIndexNameCount; ++i) {
    if (iequals(name, index_file_name(i))) return i;
  }
  return -1;
}

DosDateTime dos_date_time(int64_t mtime) {
  time_t t = static_cast<time_t>(mtime);
  struct tm tm;
  // The 7-bit year field covers 1980 to 2107. Times outside it give zeros, which an index header
  // treats as not recorded.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 80 + 127) return {};
  DosDateTime d;
  // tm_mon counts from 0, DOS months from 1. For 1 January 2000 this is 20 << 9 | 1 << 5 | 1 =
  // 10273.
  d.date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Halving drops odd seconds: 12:30:45 gives 24576 + 960 + 22 = 25558, the same as 12:30:44.
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

}  // namespace korvex
