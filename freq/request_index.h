// The binary request file index an outside indexing tool writes for a
// request directory entry "@path": directory names front-coded in a names
// block, a two-character prefix table and file records sorted by name.
// Read only, never written here. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

// A file the index lists.
struct IndexedFile {
  std::string path;  // directory name, '/', file name (as the index spells them)
  std::string name;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  uint32_t size = 0;
};

// Results of search_request_index.
enum class IndexSearch {
  kSearched = 0,  // read (matches, if any, were given to the callback)
  kUnreadable,    // the file cannot be opened or read
  kDamaged,       // short header, bad checksum, a names block out of bounds
};

// Calls found for every record whose name matches the requested name (a
// file name with '*', '?' and '%' wildcards) as the index orders them;
// found returns false to stop the search. why (when not null) says what was
// wrong with a damaged index.
IndexSearch search_request_index(const std::string& path, std::string_view requested,
                                 const std::function<bool(const IndexedFile&)>& found,
                                 std::string* why = nullptr);
// The same over an index held in memory (tests, fuzzing).
IndexSearch search_request_index_bytes(std::span<const uint8_t> bytes, std::string_view requested,
                                       const std::function<bool(const IndexedFile&)>& found,
                                       std::string* why = nullptr);

// The wildcard name match of requests: a name without a dot gets one, '*'
// is any run, '?' and '%' one character, without regard to case.
[[nodiscard]] bool request_name_match(std::string_view pattern, std::string_view name);

}  // namespace korvex
