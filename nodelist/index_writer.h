// Writing a nodelist index. The records go into a temporary file of the
// nodelist directory; only a complete index is published, under the first of
// the ten index names that no reader holds, so no reader ever sees half an
// index and a failed compilation leaves the previous index in place.
// Thread rules: one writer per directory at a time (knc is one process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodelist/index_format.h"
#include "platform/platform.h"

namespace korvex {

// Deletes every index file of dir that no reader holds, then returns the
// path the new index takes: the first of the ten names (m, 0 .. 8) that does
// not exist, or the name with suffix 8 when all ten exist.
[[nodiscard]] std::string choose_index_name(std::string_view dir);

class IndexWriter {
 public:
  IndexWriter() = default;
  ~IndexWriter();  // abandons an unfinished index
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // Creates the temporary file in dir and writes the header without domains.
  Status begin(std::string_view dir, const IndexHeader& header);
  // Appends one record; records must come in strictly ascending index order
  // with a non-zero zone (kInvalid otherwise, and nothing is written).
  Status add(const IndexRecord& record);
  // Writes the header again, now with the domains, closes the file and
  // publishes it (choose_index_name, then rename). *published gets the path.
  Status finish(const IndexHeader& header, std::string* published);
  // Closes and deletes the unfinished file.
  void abandon();

  const std::string& temp_path() const { return temp_path_; }
  uint64_t written() const { return written_; }

 private:
  Status flush();

  std::string dir_;
  std::string temp_path_;
  File file_;
  std::vector<uint8_t> buffer_;
  bool have_last_ = false;
  Address last_;
  uint64_t written_ = 0;
};

// The temporary name a writer uses in a directory (one per process).
[[nodiscard]] std::string index_temp_name();
// Deletes temporary index files that a killed writer left in dir (those no
// live writer holds).
void remove_stale_index_temps(std::string_view dir);

}  // namespace korvex
