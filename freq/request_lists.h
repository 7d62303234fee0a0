// The request directories (FREQ_DIR) and the alias list of magic names
// (FREQ_NDX): the two side files of the request server, read again only
// when they change. Main thread; the server of a session reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// One searchable entry of FREQ_DIR.
struct RequestDir {
  std::string dir;         // with a trailing '/'; empty for an index entry
  std::string index_path;  // "@path": a request file index
  std::string password;    // empty: any request searches the entry
  std::string condition;   // node condition; empty: any requester
};

// Which of several matching files an alias sends.
enum AliasSelection : int {
  kSelectAll = 0,
  kSelectNewest = 1,
  kSelectOldest = 2,
  kSelectBiggest = 4,
  kSelectSmallest = 8,
};

// One magic name of FREQ_NDX.
struct RequestAlias {
  std::string name;     // compared without regard to case
  std::string path;     // wildcards, ".999" series, or "@list"
  std::string command;  // run before the path is resolved; may be empty
  int selection = kSelectAll;
};

// Parsing of the side files' texts (lines as the configuration reads them).
[[nodiscard]] std::vector<RequestDir> parse_request_dirs(std::string_view text);
[[nodiscard]] std::vector<RequestAlias> parse_request_aliases(std::string_view text);

// Both lists, with the file times they were read at.
class RequestLists {
 public:
  // Reads FREQ_DIR when it is set and exists, and only when its time
  // changed or forced; a missing file keeps the previous list. Returns true
  // when the file was read.
  bool load_request_dirs(const std::string& path, bool forced);
  bool load_request_aliases(const std::string& path, bool forced);

  const std::vector<RequestDir>& dirs() const { return dirs_; }
  const std::vector<RequestAlias>& aliases() const { return aliases_; }
  void set_dirs(std::vector<RequestDir> dirs) { dirs_ = std::move(dirs); }
  void set_aliases(std::vector<RequestAlias> aliases) { aliases_ = std::move(aliases); }

 private:
  std::vector<RequestDir> dirs_;
  std::vector<RequestAlias> aliases_;
  std::string dirs_path_, aliases_path_;
  int64_t dirs_mtime_ = -1, aliases_mtime_ = -1;
};

}  // namespace korvex
