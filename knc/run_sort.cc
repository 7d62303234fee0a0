// Runs and merge of index records.
#include "knc/run_sort.h"

#include <algorithm>
#include <queue>

namespace korvex {

namespace {

// Reads one run file back in blocks.
class RunFileReader {
 public:
  bool open(const std::string& path, size_t count) {
    left_ = count;
    return file_.open(path, File::Mode::kRead).ok();
  }
  bool next(IndexRecord* r) {
    // Both are 0 at the start, so the first call loads the first block.
    if (pos_ == block_.size()) {
      if (left_ == 0) return false;
      // At most 1024 records per run are decoded at a time, which bounds the memory a merge needs
      // for each run file.
      size_t n = std::min<size_t>(left_, 1024);
      std::vector<uint8_t> bytes(n * kIndexRecordSize);
      int64_t want = static_cast<int64_t>(bytes.size());
      int64_t got = 0;
      // A read may give fewer bytes than asked for, so it is repeated until the block is full.
      while (got < want) {
        int64_t k = file_.read(bytes.data() + got, want - got);
        if (k <= 0) return false;
        got += k;
      }
      block_.resize(n);
      for (size_t i = 0; i < n; ++i) block_[i] = decode_index_record(bytes.data() + i * kIndexRecordSize);
      left_ -= n;
      pos_ = 0;
    }
    *r = block_[pos_++];
    return true;
  }

 private:
  File file_;
  std::vector<IndexRecord> block_;
  size_t pos_ = 0;
  size_t left_ = 0;
};

}  // namespace

RunSorter::RunSorter(std::string dir, size_t memory_runs, FILE* err, size_t run_records)
    : dir_(std::move(dir)), memory_runs_(memory_runs), err_(err),
      run_records_(run_records == 0 ? 1 : run_records) {
  buffer_.reserve(run_records_);
}

// Run files live as long as the sorter, so a merge must be finished before it is destroyed.
RunSorter::~RunSorter() {
  for (const Run& r : runs_) {
    if (!r.path.empty()) (void)remove_file(r.path);
  }
}

// Removes every run file in the directory whoever made it, so call it only while no sorter has
// runs there.
void RunSorter::remove_stale(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (!list_dir(dir.empty() ? std::string("./") : dir, "$$$index.*", &entries).ok()) return;
  for (const DirEntry& e : entries) {
    if (!e.is_dir) (void)remove_file(path_join(dir, e.real_name));
  }
}

size_t RunSorter::runs_on_disk() const {
  // An empty path marks a run held in memory; merge and the destructor rely on the same rule.
  return static_cast<size_t>(
      std::count_if(runs_.begin(), runs_.end(), [](const Run& r) { return !r.path.empty(); }));
}

void RunSorter::add(const IndexRecord& record) {
  buffer_.push_back(record);
  ++records_;
  if (buffer_.size() >= run_records_) close_run();
}

// Call this after the last add and before merge: merge reads closed runs only and would miss what
// is still in the buffer.
void RunSorter::finish_input() {
  if (!buffer_.empty()) close_run();
}

void RunSorter::close_run() {
  std::sort(buffer_.begin(), buffer_.end(), merge_order_less);
  Run run;
  run.count = buffer_.size();
  size_t in_memory = runs_.size() - runs_on_disk();
  // The first memory_runs_ runs stay in memory and later ones go to files. With a limit of 2, the
  // third run becomes "$$$index.2", a name no other run of this sorter gets because runs_ only
  // grows.
  if (in_memory >= memory_runs_) {
    std::string path = path_join(dir_, "$$$index." + std::to_string(runs_.size()));
    std::vector<uint8_t> bytes(buffer_.size() * kIndexRecordSize);
    for (size_t i = 0; i < buffer_.size(); ++i) {
      encode_index_record(buffer_[i], bytes.data() + i * kIndexRecordSize);
    }
    File f;
    Status s = f.open(path, File::Mode::kCreate);
    if (s.ok()) s = f.write(bytes.data(), static_cast<int64_t>(bytes.size()));
    if (s.ok()) s = f.close();
    // The path is stored only after the close has succeeded too, so a run marked as on disk was
    // written in full.
    if (s.ok()) {
      run.path = path;
      runs_.push_back(std::move(run));
      buffer_.clear();
      return;
    }
    (void)remove_file(path);
    // The run stays in memory rather than being lost.
    std::fprintf(err_, "\nCan't create temporary file %s\n", path.c_str());
  }
  run.memory.swap(buffer_);
  runs_.push_back(std::move(run));
  buffer_.clear();
  // The swap gave the buffer's storage to the run, so room for the next one is reserved anew.
  buffer_.reserve(run_records_);
}

// Merges the sorted runs by holding the next record of each in a heap and taking the smallest. The
// first record of an address goes to keep, later ones with the same address go to drop.
Status RunSorter::merge(
    const std::function<Status(const IndexRecord&)>& keep,
    const std::function<void(const IndexRecord& dropped, const IndexRecord& kept)>& drop) {
  std::vector<RunFileReader> readers(runs_.size());
  std::vector<size_t> pos(runs_.size(), 0);
  auto next_of = [&](size_t i, IndexRecord* r) -> bool {
    Run& run = runs_[i];
    if (run.path.empty()) {
      if (pos[i] >= run.memory.size()) return false;
      *r = run.memory[pos[i]++];
      return true;
    }
    return readers[i].next(r);
  };
  struct Head {
    IndexRecord record;
    size_t run;
  };
  // A priority_queue puts its greatest element on top, so the comparison is reversed to bring up
  // the smallest.
  auto later = [](const Head& a, const Head& b) { return merge_order_less(b.record, a.record); };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (size_t i = 0; i < runs_.size(); ++i) {
    // All run files are opened before the first keep, so one that cannot be opened fails the merge
    // before any record is passed on.
    if (!runs_[i].path.empty() && !readers[i].open(runs_[i].path, runs_[i].count)) {
      Status s;
      s.code = StatusCode::kIoError;
      s.message = "cannot read run file " + runs_[i].path;
      return s;
    }
    IndexRecord r;
    if (next_of(i, &r)) heads.push({r, i});
  }
  bool have_kept = false;
  IndexRecord kept;
  while (!heads.empty()) {
    // A copy, because pop ends the life of the element top refers to.
    Head h = heads.top();
    heads.pop();
    IndexRecord r;
    // Refilled before the duplicate check, so the run stays in the heap even when this record is
    // dropped.
    if (next_of(h.run, &r)) heads.push({r, h.run});
    // Comparing with the last kept record is enough only while merge_order_less brings equal
    // addresses together; it also decides which of them comes first and is kept.
    if (have_kept && kept.address == h.record.address) {
      drop(h.record, kept);
      continue;
    }
    Status s = keep(h.record);
    if (!s.ok()) return s;
    kept = h.record;
    have_kept = true;
  }
  return {};
}

}  // namespace korvex
