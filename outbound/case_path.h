// Finding outbound files written by other programs in any letter case, and
// choosing the name to write so that no second file of another case appears.
// Used by every outbound storage; any thread (reads the file system only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// The existing file or directory that matches path without regard to case
// (an exact match wins); nullopt when there is none.
[[nodiscard]] std::optional<std::string> find_any_case(std::string_view path);

// The path to write: the existing file in whatever case it has, else the
// given path with every existing directory along it in its real case (so a
// lower-case "out.01f/" made by another mailer is used, not a second
// "OUT.01F/"); missing components keep the case given.
[[nodiscard]] std::string path_for_write(std::string_view path);

}  // namespace korvex
