// Sorting index records in runs and merging them: records collect in a run
// buffer; each full buffer is sorted and kept in memory, or written to a
// temporary run file once the memory budget is spent; the merge reads every
// run once and keeps, of equal addresses, the record with the largest line
// reference. Thread rules: one sorter per compilation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nodelist/index_format.h"
#include "platform/platform.h"

namespace korvex {

inline constexpr size_t kRunRecords = 4096;

class RunSorter {
 public:
  // Temporary run files are "<dir>$$$index.<n>"; at most memory_runs runs
  // stay in memory. Messages about run files go to err.
  RunSorter(std::string dir, size_t memory_runs, FILE* err, size_t run_records = kRunRecords);
  ~RunSorter();  // closes and deletes the run files
  RunSorter(const RunSorter&) = delete;
  RunSorter& operator=(const RunSorter&) = delete;

  void add(const IndexRecord& record);
  // Sorts what the buffer holds into the last run.
  void finish_input();

  // Merges the runs: `keep` gets each address's record in index order (a
  // failed keep ends the merge with its status); `drop` gets each record that
  // lost to a record of the same address, with the one kept.
  Status merge(const std::function<Status(const IndexRecord&)>& keep,
               const std::function<void(const IndexRecord& dropped, const IndexRecord& kept)>& drop);

  size_t run_count() const { return runs_.size(); }
  size_t runs_on_disk() const;
  uint64_t records() const { return records_; }

  // Deletes run files a previous compilation may have left in dir.
  static void remove_stale(const std::string& dir);

 private:
  struct Run {
    std::vector<IndexRecord> memory;  // when kept in memory
    std::string path;                 // when on disk
    size_t count = 0;
  };
  void close_run();

  std::string dir_;
  size_t memory_runs_;
  FILE* err_;
  size_t run_records_;
  std::vector<IndexRecord> buffer_;
  std::vector<Run> runs_;
  uint64_t records_ = 0;
};

}  // namespace korvex
