// One line of a received request list (FTS-0006), or one request that Janus
// received: the requested name, the update time and the password. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex {

// Longest request line taken from a request list; the rest of a longer
// physical line is read as the next line.
inline constexpr size_t kRequestLineMax = 97;

struct RequestLine {
  std::string name;        // file name, wildcard, path or alias name
  int64_t newer_than = 0;  // send only files whose time is later (0: any)
  bool has_password = false;
  std::string password;  // never logged
};

// Reads an upper-cased line: " +N" (newer than N) or " -N" (N or newer)
// cuts the line first, then " !" or the first "|" (one more "|" or "!"
// after it is skipped) starts the password. A password therefore stands
// before the update time.
[[nodiscard]] RequestLine parse_request_line(std::string_view line);

// True when the requested name names a path (a directory part or a drive).
[[nodiscard]] bool request_names_path(std::string_view name);

// The name for the log: bytes below a blank shown as '?'.
[[nodiscard]] std::string printable_request(std::string_view name);

}  // namespace korvex
