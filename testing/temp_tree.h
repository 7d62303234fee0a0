// A temporary directory tree for tests, removed with everything in it at the
// end of its scope, and the same as two plain functions for fixtures that
// keep a path. Thread rules: one TempTree per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

// A fresh directory /tmp/korvex.<tag>.XXXXXX (no trailing slash); "" when it
// could not be made. No '-' before the random part: korvex finds its
// command-line options anywhere inside an argument, so a path like
// "-V/tmp/x-B8w/BAD.LNG" would also read as the option -B.
std::string make_temp_dir(const char* tag);
// Removes dir and everything below it; "" does nothing.
void remove_tree(const std::string& dir);

class TempTree {
 public:
  explicit TempTree(const char* tag = "test") : root_(make_temp_dir(tag)) {}
  ~TempTree() { remove_tree(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The directory itself, without a trailing slash.
  const std::string& root() const { return root_; }
  // root + "/" + rel (rel may end in '/').
  std::string path(std::string_view rel = {}) const { return root_ + "/" + std::string(rel); }
  // Writes a file, making its parent directories.
  void write(std::string_view rel, std::string_view data) const;
  void mkdir(std::string_view rel) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  // Every file below the root as a relative path, sorted.
  std::vector<std::string> files() const;

 private:
  std::string root_;
};

}  // namespace korvex::testing
