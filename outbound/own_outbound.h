// The own outbound (AMA style, directory PACKETS): file names by outbound
// key, the .MDX and .FDX index records, .REQ lines, flag-directory names and
// the names bundles and requests are sent under. Used by the packer, the
// scan, the send list and attach. Functions touch only the files named.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "outbound/outbound_dirs.h"
#include "platform/platform.h"

namespace korvex {

// Extensions of the own outbound (each name is the key plus one of these).
inline constexpr std::string_view kExtPkt = ".PKT";  // normal netmail packet
inline constexpr std::string_view kExtPkh = ".PKH";  // hold netmail packet
inline constexpr std::string_view kExtPka = ".PKA";  // routed attaches through the node
inline constexpr std::string_view kExtPko = ".PKO";  // the same, hold
inline constexpr std::string_view kExtPkr = ".PKR";  // file-request messages
inline constexpr std::string_view kExtMdx = ".MDX";  // message index
inline constexpr std::string_view kExtFdx = ".FDX";  // file-attach index
inline constexpr std::string_view kExtReq = ".REQ";  // file request list
inline constexpr std::string_view kExtQue = ".QUE";  // purge pending marker
inline constexpr std::string_view kExtXma = ".XMA";  // bundle of the .PKT
inline constexpr std::string_view kExtXmh = ".XMH";  // bundle of the .PKH
inline constexpr std::string_view kExtXkt = ".XKT";  // .PKT as it was bundled
inline constexpr std::string_view kExtXkh = ".XKH";  // .PKH as it was bundled

// A packet of this size or less holds a header and the terminator only.
inline constexpr int64_t kEmptyPacketSize = 60;
[[nodiscard]] inline bool packet_is_empty(int64_t size) { return size <= kEmptyPacketSize; }

// PACKETS + key + ext. Empty when PACKETS is not set.
[[nodiscard]] std::string own_outbound_path(const OutboundDirs& dirs, const Address& a,
                                            std::string_view ext);
// Flag_Dir + key + ext. Empty when Flag_Dir is not set.
[[nodiscard]] std::string flag_path(const OutboundDirs& dirs, const Address& a,
                                    std::string_view ext);
// The existing own-outbound file of the node with that extension, any case.
[[nodiscard]] std::optional<std::string> own_outbound_find(const OutboundDirs& dirs,
                                                           const Address& a,
                                                           std::string_view ext);

// ---------------------------------------------------------------- .MDX

inline constexpr size_t kMdxRecordSize = 4;
// Kinds of an .MDX record.
inline constexpr uint16_t kMdxPacket = 1;       // message in the .PKT
inline constexpr uint16_t kMdxHoldPacket = 2;   // message in the .PKH
inline constexpr uint16_t kMdxAttach = 4;       // file-attach message, normal
inline constexpr uint16_t kMdxHoldAttach = 8;   // file-attach message, hold
inline constexpr uint16_t kMdxRequest = 16;     // file-request message

struct MdxRecord {
  uint16_t kind = 0;
  uint16_t message = 0;  // number of the stored message in mail_out
  friend bool operator==(const MdxRecord&, const MdxRecord&) = default;
};

// ---------------------------------------------------------------- .FDX

inline constexpr size_t kFdxRecordSize = 256;
inline constexpr size_t kFdxPathField = 248;  // NUL-terminated
// Flags of an .FDX record.
inline constexpr uint16_t kFdxDelete = 1;    // delete after sending
inline constexpr uint16_t kFdxTruncate = 2;  // truncate after sending
inline constexpr uint16_t kFdxHold = 4;      // hold flavour
inline constexpr uint16_t kFdxFinal = 8;     // the node is the final destination

struct FdxRecord {
  uint16_t flags = 0;
  uint16_t message = 0;  // attach message; 0 when the node is the destination
  uint32_t size = 0;     // file size when packed
  std::string path;      // full path of the attached file
  friend bool operator==(const FdxRecord&, const FdxRecord&) = default;
};

// Results of reading an index file.
enum class IndexRead {
  kOk = 0,        // every byte was a good record
  kDamaged = 1,   // bad records or a partial last record were logged and left out
  kNotFound = -1, // no such file
  kIoError = -2,  // the file could not be read
};

// Appends the 4-byte little-endian record.
void encode_mdx_record(const MdxRecord& r, std::vector<uint8_t>* out);
// Appends the 256-byte record; false (nothing appended) when the path does
// not fit in 247 bytes or holds a NUL: a cut path would name another file.
[[nodiscard]] bool encode_fdx_record(const FdxRecord& r, std::vector<uint8_t>* out);

// Decode whole records from bytes; a trailing partial record, and .FDX
// records whose path is unterminated, empty or holds control bytes, are
// logged (naming `source`) and left out. The good records are kept.
[[nodiscard]] IndexRead parse_mdx(std::span<const uint8_t> data, std::string_view source,
                                  std::vector<MdxRecord>* out);
[[nodiscard]] IndexRead parse_fdx(std::span<const uint8_t> data, std::string_view source,
                                  std::vector<FdxRecord>* out);
[[nodiscard]] IndexRead read_mdx(std::string_view path, std::vector<MdxRecord>* out);
[[nodiscard]] IndexRead read_fdx(std::string_view path, std::vector<FdxRecord>* out);

// Append one record, creating the file. A partial last record left by an
// interrupted write is cut off first (and logged) so the new record lines up.
[[nodiscard]] Status append_mdx_record(std::string_view path, const MdxRecord& r);
[[nodiscard]] Status append_fdx_record(std::string_view path, const FdxRecord& r);

// ---------------------------------------------------------------- .REQ

struct RequestLine {
  std::string name;          // file name or wildcard
  std::string password;      // "!word" or "|" (as written), empty when none
  bool update = false;       // update request: send only when newer
  uint32_t local_time = 0;   // file time of the local copy, for update
  friend bool operator==(const RequestLine&, const RequestLine&) = default;
};

// "name\r\n", "name !pw\r\n" or "name +time\r\n".
[[nodiscard]] std::string format_request_line(const RequestLine& r);
// Reads one line (CR LF already removed or not); false for an empty line.
[[nodiscard]] bool parse_request_line(std::string_view line, RequestLine* out);
// Name a request list is sent under: net and node as "%04X%04X.REQ".
[[nodiscard]] std::string request_send_name(const Address& a);

// ---------------------------------------------------------------- bundles

// Day-of-week extension ".SU0" ... ".SA0" (weekday 0 = Sunday) with the given
// last character.
[[nodiscard]] std::string day_extension(int weekday, char last);
// Name a .XMA (hold false) or .XMH (hold true) is sent under: key + ".MO0"
// style extension, last character '0' for normal and '1' for hold.
[[nodiscard]] std::string own_bundle_send_name(const Address& a, bool hold, int weekday);
// Next character of a BSO bundle name: 0-9, then A-Z, then back to 0.
[[nodiscard]] char next_bundle_char(char c);
// The first free bundle name for a BSO packet path on that weekday, or empty
// when 36 names are taken.
[[nodiscard]] std::string free_bso_bundle_path(std::string_view packet_path, int weekday);

}  // namespace korvex
