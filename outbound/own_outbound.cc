/*
 * Builds file names from a node's key, and encodes, decodes and appends the index records and
 * request lines. Reading loads a whole file and hands its bytes to a parser, which keeps the good
 * records and reports damage through its result. Appending encodes the record first, then cuts any
 * partial tail, because records are found by their fixed size alone. Nothing is remembered between
 * calls: what is on disk is the only state.
 */
#include "outbound/own_outbound.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/binary_io.h"
#include "common/log_sink.h"
#include "common/text.h"
#include "outbound/case_path.h"
#include "outbound/outbound_key.h"

namespace korvex {

namespace {

// An unset directory gives an empty path, not a bare file name that would land in the current
// directory. The directory may come with or without its trailing slash.
std::string keyed_path(std::string_view dir, const Address& a, std::string_view ext) {
  if (dir.empty()) return {};
  return path_with_slash(dir) + outbound_key_text(a) + std::string(ext);
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool has_control_byte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Shared by both index types. A missing file is reported without a log line, other failures are
// logged; in both cases `out` stays as it was.
template <typename Parse, typename Record>
IndexRead read_index(std::string_view path, Parse parse, std::vector<Record>* out) {
  std::string data;
  Status st = read_file(path, &data);
  if (st.code == StatusCode::kNotFound) return IndexRead::kNotFound;
  if (!st.ok()) {
    log_line(kDefaultLogColour, "Cannot read %.*s: %s", static_cast<int>(path.size()),
             path.data(), st.message.c_str());
    return IndexRead::kIoError;
  }
  return parse(bytes_of(data), path, out);
}

// With 256-byte records, a file of 273 bytes has 273 % 256 = 17 stray bytes and is cut to 256
// before the write. The size is taken before the file is opened, so appends to the same index must
// not overlap.
Status append_record(std::string_view path, const std::vector<uint8_t>& rec, size_t rec_size) {
  int64_t size = file_size(path);
  if (size > 0 && size % static_cast<int64_t>(rec_size) != 0) {
    int64_t whole = size - size % static_cast<int64_t>(rec_size);
    log_line(kDefaultLogColour, "%.*s: partial record of %" PRId64 " bytes removed",
             static_cast<int>(path.size()), path.data(), size - whole);
    Status st = truncate_file(path, whole);
    if (!st.ok()) return st;
  }
  File f;
  Status st = f.open(path, File::Mode::kAppend);
  if (!st.ok()) return st;
  st = f.write(rec.data(), static_cast<int64_t>(rec.size()));
  // The result of the truncation is dropped so that the caller gets the error of the write itself.
  if (!st.ok()) {
    // Leave no partial record behind.
    if (size >= 0) (void)f.truncate(size - size % static_cast<int64_t>(rec_size));
    return st;
  }
  // An error that shows up only on closing still reaches the caller.
  return f.close();
}

}  // namespace

std::string own_outbound_path(const OutboundDirs& dirs, const Address& a, std::string_view ext) {
  return keyed_path(dirs.packets, a, ext);
}

std::string flag_path(const OutboundDirs& dirs, const Address& a, std::string_view ext) {
  return keyed_path(dirs.flag_dir, a, ext);
}

std::optional<std::string> own_outbound_find(const OutboundDirs& dirs, const Address& a,
                                             std::string_view ext) {
  std::string p = own_outbound_path(dirs, a, ext);
  // Without a configured directory there is nothing to search for.
  if (p.empty()) return std::nullopt;
  return find_any_case(p);
}

// ---------------------------------------------------------------- .MDX / .FDX

void encode_mdx_record(const MdxRecord& r, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.le16(r.kind);
  w.le16(r.message);
}

bool encode_fdx_record(const FdxRecord& r, std::vector<uint8_t>* out) {
  if (r.path.size() >= kFdxPathField || r.path.find('\0') != std::string::npos) return false;
  // 2 + 2 + 4 + 248 bytes make up the 256-byte record, so the path starts at offset 8. parse_fdx
  // reads the fields in this same order; change both together.
  ByteWriter w(out);
  w.le16(r.flags);
  w.le16(r.message);
  w.le32(r.size);
  w.fixed_text(r.path, kFdxPathField, true);
  return true;
}

// Records are added to `out` without clearing it. Seven bytes give one record and kDamaged, with
// three bytes ignored.
IndexRead parse_mdx(std::span<const uint8_t> data, std::string_view source,
                    std::vector<MdxRecord>* out) {
  IndexRead result = IndexRead::kOk;
  ByteReader in(data);
  while (in.remaining() >= kMdxRecordSize) {
    MdxRecord r;
    r.kind = in.le16();
    r.message = in.le16();
    out->push_back(r);
  }
  if (in.remaining() != 0) {
    log_line(kDefaultLogColour, "%.*s: length %zu is not a multiple of %zu, last %zu bytes ignored",
             static_cast<int>(source.size()), source.data(), data.size(), kMdxRecordSize,
             in.remaining());
    result = IndexRead::kDamaged;
  }
  return result;
}

IndexRead parse_fdx(std::span<const uint8_t> data, std::string_view source,
                    std::vector<FdxRecord>* out) {
  IndexRead result = IndexRead::kOk;
  ByteReader in(data);
  size_t index = 0;
  // Each pass consumes a full record whether it is kept or not, so a bad one cannot shift those
  // after it.
  while (in.remaining() >= kFdxRecordSize) {
    FdxRecord r;
    r.flags = in.le16();
    r.message = in.le16();
    r.size = in.le32();
    // Taken before the skip, which moves the reader's position past the field.
    std::span<const uint8_t> field = data.subspan(in.position(), kFdxPathField);
    (void)in.skip(kFdxPathField);
    size_t len = 0;
    while (len < field.size() && field[len] != 0) ++len;
    r.path.assign(reinterpret_cast<const char*>(field.data()), len);
    const char* why = nullptr;
    // No NUL was found in all 248 bytes, so where the path ends is unknown.
    if (len == field.size()) {
      why = "path not terminated";
    } else if (r.path.empty()) {
      why = "empty path";
    } else if (has_control_byte(r.path)) {
      why = "path with control characters";
    }
    if (why != nullptr) {
      // Counts from 1 and includes skipped records, so record n in the log starts at byte (n - 1)
      // * 256.
      log_line(kDefaultLogColour, "%.*s: record %zu skipped (%s)", static_cast<int>(source.size()),
               source.data(), index + 1, why);
      result = IndexRead::kDamaged;
    } else {
      out->push_back(std::move(r));
    }
    ++index;
  }
  if (in.remaining() != 0) {
    log_line(kDefaultLogColour, "%.*s: length %zu is not a multiple of %zu, last %zu bytes ignored",
             static_cast<int>(source.size()), source.data(), data.size(), kFdxRecordSize,
             in.remaining());
    result = IndexRead::kDamaged;
  }
  return result;
}

IndexRead read_mdx(std::string_view path, std::vector<MdxRecord>* out) {
  return read_index(path, parse_mdx, out);
}

IndexRead read_fdx(std::string_view path, std::vector<FdxRecord>* out) {
  return read_index(path, parse_fdx, out);
}

Status append_mdx_record(std::string_view path, const MdxRecord& r) {
  std::vector<uint8_t> rec;
  encode_mdx_record(r, &rec);
  return append_record(path, rec, kMdxRecordSize);
}

Status append_fdx_record(std::string_view path, const FdxRecord& r) {
  std::vector<uint8_t> rec;
  // A refused path returns here, before the index file is touched or created.
  if (!encode_fdx_record(r, &rec)) {
    Status st;
    st.code = StatusCode::kInvalid;
    st.message = "path too long for an .FDX record: " + r.path;
    return st;
  }
  return append_record(path, rec, kFdxRecordSize);
}

// ---------------------------------------------------------------- .REQ

std::string format_request_line(const RequestLine& r) {
  std::string s = r.name;
  // A line carries one extra word at most: with `update` set, a password is not written.
  if (r.update) {
    s += " +" + std::to_string(r.local_time);
  } else if (!r.password.empty()) {
    s += " " + r.password;
  }
  s += "\r\n";
  return s;
}

bool parse_request_line(std::string_view line, RequestLine* out) {
  std::string_view rest;
  std::string_view name = next_word(trim(line), &rest);
  // `out` is reset only after this check, so an empty line leaves the caller's value alone.
  if (name.empty()) return false;
  *out = RequestLine{};
  out->name = std::string(name);
  std::string_view word = next_word(rest, &rest);
  if (word.empty()) return true;
  // A lone "+" matches neither branch and is ignored, as is any other unknown word; the name still
  // counts as a plain request.
  if (word[0] == '+' && word.size() > 1) {
    uint32_t v = 0;
    for (char c : word.substr(1)) {
      if (c < '0' || c > '9') return true;  // not a time: ignore the word
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    out->update = true;
    out->local_time = v;
  } else if (word[0] == '!' || word[0] == '|') {
    out->password = std::string(word);
  }
  return true;
}

std::string request_send_name(const Address& a) {
  char buf[16];
  // Going through uint16_t keeps a negative field at four digits: -1 prints as FFFF, not FFFFFFFF.
  // Zone and point do not appear in the name.
  std::snprintf(buf, sizeof buf, "%04X%04X.REQ", static_cast<unsigned>(static_cast<uint16_t>(a.net)),
                static_cast<unsigned>(static_cast<uint16_t>(a.node)));
  return buf;
}

// ---------------------------------------------------------------- bundles

std::string day_extension(int weekday, char last) {
  static const char* const kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::string s = ".";
  // The double remainder also maps negative days into 0 to 6: -1 gives -1 + 7 = 6, "SA".
  s += kDays[((weekday % 7) + 7) % 7];
  s += last;
  return s;
}

std::string own_bundle_send_name(const Address& a, bool hold, int weekday) {
  return outbound_key_text(a) + day_extension(weekday, hold ? '1' : '0');
}

char next_bundle_char(char c) {
  if (c >= '0' && c < '9') return static_cast<char>(c + 1);
  if (c == '9') return 'A';
  if (c >= 'A' && c < 'Z') return static_cast<char>(c + 1);
  // Reached by 'Z' and by characters outside the sequence, lower-case letters included.
  return '0';
}

std::string free_bso_bundle_path(std::string_view packet_path, int weekday) {
  std::string_view base = packet_path;
  size_t dot = base.rfind('.');
  size_t slash = base.rfind('/');
  // Only a dot after the last slash starts an extension; in "out.001/00010002" the dot belongs to
  // the directory and must stay.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    base = base.substr(0, dot);
  }
  std::string path = std::string(base) + day_extension(weekday, '0');
  // Starting at '0', 35 advances reach 'Z'; if that is taken too, the search stops before wrapping
  // round. Files in other letter case count as taken. Nothing is created here, so the name is free
  // only until some program uses it.
  for (int advances = 0; find_any_case(path); ++advances) {
    if (advances >= 35) return {};
    path.back() = next_bundle_char(path.back());
  }
  return path;
}

}  // namespace korvex
