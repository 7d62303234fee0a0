/*
 * Resolves names against the file system, the exact spelling first, and builds a write path by
 * settling its parent directories recursively before the file name.
 */
#include "outbound/case_path.h"

#include "platform/platform.h"

namespace korvex {

namespace {

std::string without_trailing_slash(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::optional<std::string> find_any_case(std::string_view path) {
  std::string p = without_trailing_slash(path);
  if (p.empty()) return std::nullopt;
  if (file_exists(p)) return p;
  return resolve_path_case(p);
}

std::string path_for_write(std::string_view path) {
  std::string p = without_trailing_slash(path);
  if (p.empty() || p == "/") return std::string(path);
  if (auto found = find_any_case(p)) return *found;
  std::string dir = without_trailing_slash(path_dir(p));
  std::string file = path_file(p);
  // Ends the recursion when no parent is left to resolve: for "a.out" the name comes back as
  // given.
  if (dir.empty() || dir == "/" || dir == p) return p;
  return path_join(path_for_write(dir), file);
}

}  // namespace korvex
