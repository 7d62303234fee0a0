// Names of received files: cleaning an offered name into a safe local one,
// the 8.3 reduction, the rename ladder, the Rx mask lists, DOS stamps and the
// classification of received files. Used by the session file host. Pure
// functions (mask lists may read an "@file"); safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The result of cleaning a name offered by the remote.
struct CleanedName {
  std::string name;            // safe local name (never empty, no separators, no leading dot)
  bool had_directory = false;  // the offer carried a directory part (dropped)
  bool changed = false;        // the local name differs from the offer beyond case
};

// Cleans an offered name: "|" and ":" become "_", "/" counts as "\\" and only
// the part after the last "\\" is kept; control characters and the characters
// no DOS or Win32 file name may hold become "_"; leading dots and blanks and
// trailing dots and blanks go (a leading dot would make it a hidden twin);
// unless long_names, the 8.3 reduction follows. The name is upper-cased. A
// name left empty becomes "NONAME". At most kMaxLocalName bytes are kept.
[[nodiscard]] CleanedName clean_offered_name(std::string_view offered, bool long_names);
inline constexpr size_t kMaxLocalName = 200;

// The 8.3 form: at most eight characters before the first dot, a dot and at
// most the last three after the last dot (no dot when the name had none);
// blanks become "_". Case is kept.
[[nodiscard]] std::string reduce_to_8_3(std::string_view name);

// One step of the rename ladder: '9' -> 'A', 'Z' -> '0', other digits and
// upper-case letters +1; any other character steps to '0' so that a step can
// never make a separator, a dot or a control character.
[[nodiscard]] char next_rename_char(char c);

// Index of the character the ladder changes: the last one in the inbound; in
// the work directory the one before a four-character extension (".REQ").
[[nodiscard]] size_t rename_position(std::string_view name, bool work_dir);

// The n-th name of the ladder (n from 1 to kRenameTries).
[[nodiscard]] std::string rename_candidate(std::string_view name, bool work_dir, int n);
inline constexpr int kRenameTries = 35;

// The name shown when every ladder step exists: "?" in the changed place.
[[nodiscard]] std::string rename_wildcard(std::string_view name, bool work_dir);

// Wildcard test of the Rx lists: case-insensitive; "?" and "%" match exactly
// one character, "*" any run; a mask or name without a dot gets one appended.
[[nodiscard]] bool rx_mask_match(std::string_view mask, std::string_view name);

// Reads the lines of an "@file" mask list; nullopt when it cannot be read.
using ListFileReader = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

// True when `name` matches the list text: "ARCMAIL", "NOARCMAIL", "@file"
// (any line of the file matching), or blank-separated masks where each
// matching mask sets the result (a "!" mask clears it) and the last decides.
[[nodiscard]] bool rx_list_matches(std::string_view list, std::string_view name,
                                   const ListFileReader& read_list = {});
// True when any list of a keyword matches.
[[nodiscard]] bool rx_lists_match(const std::vector<std::string>& lists, std::string_view name,
                                  const ListFileReader& read_list = {});

// DOS date and time of a Unix time (the process runs in GMT+0); nullopt when
// the time cannot be converted.
struct DosStamp {
  int32_t date = 0;  // day + (month << 5) + ((year - 1980) << 9)
  int32_t time = 0;  // (hour << 11) + (minute << 5) + (second + 1) / 2
};
[[nodiscard]] std::optional<DosStamp> dos_stamp(int64_t unix_time);
// Same date, and the same time apart from its lowest bit.
[[nodiscard]] bool dos_stamps_match(const DosStamp& a, const DosStamp& b);
// The time used when the sender's time cannot be converted (1 January 1971).
inline constexpr int64_t kFallbackFileTime = 31536100;

// What a received file is, for the PROCESS marks.
enum class ReceivedKind {
  kMailArchive,  // base name of digits and A-V, weekday extension
  kTic,          // file-echo control file: "*.?IC"
  kPacket,       // name contains ".PKT"
  kOther,
};
// A mail archive: the base name from its second character to the dot is
// digits and A-V only, and the extension holds ".MO" ... ".SU".
[[nodiscard]] bool is_mail_archive(std::string_view name);
// A file-echo control file: the name ends in a dot, one character and "IC".
[[nodiscard]] bool is_tic_file(std::string_view name);
[[nodiscard]] ReceivedKind classify_received(std::string_view name);

// A received request name "NNNNnnnn.REQ": the addressee's net and node in
// hexadecimal; false when the base name is not eight hexadecimal digits.
[[nodiscard]] bool parse_request_name(std::string_view name, uint16_t* net, uint16_t* node);

// A name safe to show in a log line: control characters as "?", at most 80.
[[nodiscard]] std::string printable_name(std::string_view name);

}  // namespace korvex
