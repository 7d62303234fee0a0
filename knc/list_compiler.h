// Turning the lines of one nodelist or pointlist into index records, with
// the reduced copy of the list and the region files on the side; and the
// check of a nodelist's own header CRC (FTS-5000 5.2).
// Thread rules: one compilation at a time; the region files are shared
// between the lists of one compilation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knc/knc_settings.h"
#include "knc/run_sort.h"
#include "platform/platform.h"

namespace korvex {

// At most this many characters of a list line are taken.
inline constexpr size_t kListLineMax = 181;
// Problems shown per list; further ones are only counted.
inline constexpr int kProblemsShown = 25;

struct CompileOptions {
  bool silent = false;        // -S: no per-net progress lines
  bool verbose = false;       // -O: hubs, written records and duplicates on `out`
  bool region_files = false;  // -R
  size_t memory_runs = 4096;  // runs of 4096 records kept in memory before run files
};

// The region files "R<n>.net" of the nodelist directory: one is open at a
// time, from a Region line to the next.
class RegionFiles {
 public:
  explicit RegionFiles(std::string dir) : dir_(std::move(dir)) {}
  ~RegionFiles() { close(); }
  // Closes the current file (with its ";" line) and appends a new section to
  // R<region>.net.
  void begin_region(int zone, int region, std::string_view rest_of_line);
  void add_net(int zone, int net);
  void close();

 private:
  std::string dir_;
  File file_;
};

// Everything one list gave.
struct ListOutcome {
  uint64_t records = 0;
  std::string domain;                 // from a "Domain" line
  std::vector<uint32_t> line_starts;  // byte offset of every line, for reports
  int problems = 0;
};

struct ListContext {
  const KncSettings* settings = nullptr;
  const CompileOptions* options = nullptr;
  FILE* out = stdout;  // verbose lines
  FILE* err = stderr;  // progress and problems
  RunSorter* sorter = nullptr;
  RegionFiles* regions = nullptr;  // with -R
};

// Compiles the bytes of list number list_index. With a reduced-list mode,
// *reduced receives the reduced copy's lines (each ending in CR LF), header
// not included.
ListOutcome compile_list(const ListContext& context, std::string_view data, int list_index,
                         std::string_view name, std::string* reduced);

// The header of a reduced list.
std::string reduced_list_header(const KncSettings& settings, std::string_view list_name);
// The reduced list's name: the list's name with its extension replaced by ".red".
std::string reduced_list_name(std::string_view list_name);

// The CRC-16 of a nodelist after its first line, as FTS-5000 defines it:
// every line counted with CR LF ends, the closing EOF character left out.
[[nodiscard]] uint16_t nodelist_body_crc(std::string_view data);
// Checks the day number and CRC of a nodelist's first line
// (";A ... Day number 184 : 15943"): a problem text for a CRC that differs,
// or a day number that differs from a three-digit file extension; nullopt
// when they agree or the list has no such header.
[[nodiscard]] std::optional<std::string> check_nodelist_header(std::string_view data,
                                                               std::string_view name);

}  // namespace korvex
