// Flow files of the BSO and the list files of file boxes ("TOBESENT.$$$"):
// one path per line, with an optional prefix telling what to do after
// sending (FTS-5005). Reading, appending and the rewrite after a session.
// Used by the send list, the scan, attach and the flavour change; any thread,
// one flow file at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace korvex {

// The longest line taken. Longer lines are reported and skipped whole: a line
// cut in two would name other files.
inline constexpr size_t kFlowLineMax = 255;

// What happens to a file after it was sent.
enum class FlowAction {
  kKeep,      // no prefix or '+'
  kDelete,    // '^', '-' or '='
  kTruncate,  // '#' (delete instead when Kill_Truncate is on; the caller decides)
};

enum class FlowLineKind {
  kFile,     // a file to send
  kSent,     // '~': already sent, skipped
  kEmpty,    // blank line or a prefix alone
  kComment,  // a line starting with ';'
  kTooLong,  // longer than kFlowLineMax: reported, skipped, kept on rewrite
  kBinary,   // control bytes: reported, skipped, kept on rewrite
};

struct FlowLine {
  size_t number = 0;                    // line number from 1
  FlowLineKind kind = FlowLineKind::kEmpty;
  char prefix = '\0';                   // the prefix character, '\0' for none
  FlowAction action = FlowAction::kKeep;
  std::string path;                     // the path as written, '\\' read as '/'
  std::string file;                     // the existing file (any case) when checked
  bool exists = true;                   // false when checked and not found
};

// Classifies one line (a trailing CR and surrounding blanks are ignored).
[[nodiscard]] FlowLineKind parse_flow_line(std::string_view raw, FlowLine* out);

// All lines of a flow file's bytes; overlong and binary lines are logged
// with `source` and their number (a few per file, then a count).
[[nodiscard]] std::vector<FlowLine> parse_flow_text(std::string_view data,
                                                    std::string_view source);
// Only the kFile lines of parse_flow_text.
[[nodiscard]] std::vector<FlowLine> flow_files_of(const std::vector<FlowLine>& lines);

// Reads a flow file; with check_files each file line gets `file` (found in
// any case) or exists=false and language message 419 in the log.
[[nodiscard]] Status read_flow_file(std::string_view path, std::vector<FlowLine>* lines,
                                    bool check_files);

// False when the file's first `size` bytes end in a line without its LF.
[[nodiscard]] bool ends_with_line_end(std::string_view path, int64_t size);

// "<prefix><path>\r\n" (no prefix when prefix is '\0').
[[nodiscard]] std::string format_flow_line(char prefix, std::string_view path);
// Appends a line to the flow file, creating it and its directories; an
// existing file of another case is appended to instead.
[[nodiscard]] Status append_flow_line(std::string_view flow_path, char prefix,
                                      std::string_view file);

// After a session: drops '~' lines and the lines whose `path` is in sent,
// keeps every other line as it was. The kept lines go to a file named like
// the flow file with '~' as last character, which then replaces it; when no
// line is kept the flow file is deleted. *deleted tells which happened.
[[nodiscard]] Status rewrite_flow_file(std::string_view flow_path,
                                       const std::vector<std::string>& sent, bool* deleted);

}  // namespace korvex
