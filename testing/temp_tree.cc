/*
 * Creates a uniquely named directory under the system's temporary path, fills and reads it by
 * names relative to root_, and deletes it whole.
 */
#include "testing/temp_tree.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvex::testing {

std::string make_temp_dir(const char* tag) {
  std::string templ =
      std::filesystem::temp_directory_path().string() + "/korvex." + tag + ".XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable templ; null on failure becomes an empty
  // string.
  char* made = mkdtemp(templ.data());
  return made ? std::string(made) : std::string();
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  // The error_code form reports a failure without throwing, which matters because ~TempTree calls
  // this.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

void TempTree::write(std::string_view rel, std::string_view data) const {
  std::filesystem::path p(path(rel));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void TempTree::mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }

std::string TempTree::read(std::string_view rel) const {
  std::ifstream f(path(rel), std::ios::binary);
  // A file that cannot be opened reads as "", just like an empty one.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool TempTree::exists(std::string_view rel) const { return std::filesystem::exists(path(rel)); }

std::vector<std::string> TempTree::files() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root_).string());
  }
  // Directory iteration has no set order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvex::testing
