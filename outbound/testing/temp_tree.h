// Test helpers for the outbound tests: a temporary directory tree removed at
// the end of the test, and a capture of log lines. Single-threaded tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_sink.h"
#include "platform/platform.h"

namespace korvex::testing {

class TempTree {
 public:
  TempTree() {
    static std::atomic<int> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      std::filesystem::path p = base / ("korvex-outbound-" + std::to_string(process_id()) + "-" +
                                        std::to_string(counter++) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(p)) {
        root_ = p.string();
        break;
      }
    }
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // root + "/" + rel (rel may end in '/').
  std::string path(std::string_view rel = {}) const { return root_ + "/" + std::string(rel); }
  // Writes a file, making its parent directories.
  void write(std::string_view rel, std::string_view data) const {
    std::filesystem::path p(path(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
  std::string read(std::string_view rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool exists(std::string_view rel) const { return std::filesystem::exists(path(rel)); }
  // Every file below the root as a relative path, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) {
        out.push_back(std::filesystem::relative(e.path(), root_).string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string root_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() { previous_ = set_log_sink(&LogCapture::sink); lines().clear(); }
  ~LogCapture() { set_log_sink(previous_); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  bool contains(std::string_view text) const {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::string s;
    for (const std::string& l : lines()) s += l + "\n";
    return s;
  }

 private:
  static void sink(uint16_t, const char* text) { lines().push_back(text); }
  LogSink previous_ = nullptr;
};

}  // namespace korvex::testing
