// The nodelist index reader.
#include "nodelist/index_reader.h"

#include <algorithm>

namespace korvex {

namespace {

// The code kInvalid matters to open_current: it ends the search there, while kAccess moves on to
// the next file.
Status refused(std::string_view path, std::string_view why) {
  Status s;
  s.code = StatusCode::kInvalid;
  s.message = std::string(path) + ": damaged nodelist index (" + std::string(why) + ")";
  return s;
}

}  // namespace

std::vector<IndexFileChoice> index_files_newest_first(std::string_view given_dir) {
  std::string dir = index_dir(given_dir);
  std::vector<IndexFileChoice> found;
  std::vector<DirEntry> entries;
  // A directory that cannot be listed gives an empty result, just like one without index files.
  if (!list_dir(dir, "ndxlist.k-?", &entries).ok()) return found;
  for (const DirEntry& e : entries) {
    // The pattern accepts any last character, so names such as ndxlist.k-9 are sorted out here.
    int pos = index_name_position(e.name);
    if (pos < 0 || e.is_dir) continue;
    // Two names that fold to the same one: the one met first stands.
    bool seen = std::any_of(found.begin(), found.end(),
                            [&](const IndexFileChoice& c) { return c.position == pos; });
    if (!seen) found.push_back({path_join(dir, e.real_name), pos, e.mtime});
  }
  std::sort(found.begin(), found.end(), [](const IndexFileChoice& a, const IndexFileChoice& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    // The position breaks ties, so on equal times k-3 (position 4) comes before k-2 (position 3).
    return a.position > b.position;
  });
  return found;
}

Status IndexReader::open_current(std::string_view given_dir) {
  close();
  std::string dir = index_dir(given_dir);
  std::vector<IndexFileChoice> files = index_files_newest_first(dir);
  if (files.empty()) {
    Status s;
    s.code = StatusCode::kNotFound;
    s.message = "no nodelist index in " + dir;
    return s;
  }
  Status first_error;
  for (const IndexFileChoice& c : files) {
    Status s = load(dir, c);
    // A damaged index also ends the search, so the caller hears of it instead of silently getting
    // an older one.
    if (s.ok()) return s;
    // A file held by a writer is being replaced: the next newest serves.
    if (s.code != StatusCode::kAccess) return s;
    // When every file is busy, the error of the newest one is reported.
    if (first_error.ok()) first_error = s;
  }
  return first_error;
}

// A name outside the ten index names gets position -1; load does not look at the position, so such
// a file can still be opened.
Status IndexReader::open_file(std::string_view dir, std::string_view index_path) {
  close();
  IndexFileChoice c;
  c.path = std::string(index_path);
  c.position = index_name_position(path_file(index_path));
  c.mtime = file_mtime(index_path);
  return load(dir, c);
}

// Takes the lock before the size and contents are read, then checks everything find and read_line
// later rely on. The directory, path and time are set only after all checks have passed, and each
// failure leaves the file closed.
Status IndexReader::load(std::string_view dir, const IndexFileChoice& choice) {
  close();
  Status s = file_.open(choice.path, File::Mode::kRead);
  if (!s.ok()) return s;
  if (!file_.try_lock(false)) {
    file_.close();
    Status busy;
    busy.code = StatusCode::kAccess;
    busy.message = choice.path + ": nodelist index held by a writer";
    return busy;
  }
  int64_t size = file_.size();
  if (size < static_cast<int64_t>(kIndexHeaderSize)) {
    file_.close();
    return refused(choice.path, "shorter than its header");
  }
  // Three records make 1440 + 42 = 1482 bytes; 1483 leaves a remainder of 1 and is refused.
  if ((size - static_cast<int64_t>(kIndexHeaderSize)) % static_cast<int64_t>(kIndexRecordSize) != 0) {
    file_.close();
    return refused(choice.path, "ends inside a record");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  int64_t got = 0;
  while (got < size) {
    int64_t n = file_.read(bytes.data() + got, size - got);
    // A read may return less than asked, so the loop goes on until the size is reached; zero or an
    // error ends it and the count check below refuses the file.
    if (n <= 0) break;
    got += n;
  }
  if (got != size) {
    file_.close();
    return refused(choice.path, "cannot be read whole");
  }
  std::string why;
  if (!decode_index_header(bytes, &header_, &why)) {
    file_.close();
    return refused(choice.path, why);
  }
  size_t count = (bytes.size() - kIndexHeaderSize) / kIndexRecordSize;
  records_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    IndexRecord r = decode_index_record(bytes.data() + kIndexHeaderSize + i * kIndexRecordSize);
    if (r.address.zone == 0) {
      // Records are partly filled by now, so the full close() is needed to drop them, not just
      // closing the file.
      close();
      return refused(choice.path, "record " + std::to_string(i) + " has zone 0");
    }
    // Each address must be strictly greater than the one before. This refuses duplicates as well
    // as disorder, and the binary search in find depends on it.
    if (i > 0 && !(records_[i - 1].address < r.address)) {
      close();
      return refused(choice.path, "record " + std::to_string(i) + " out of order");
    }
    // The upper 8 bits must index an existing list: with two lists, a reference of 0x02000010
    // names list 2 and is refused.
    if (static_cast<size_t>(line_ref_list(r.line_ref)) >= header_.lists.size()) {
      close();
      return refused(choice.path, "record " + std::to_string(i) + " names no list");
    }
    records_[i] = r;
  }
  dir_ = index_dir(dir);
  path_ = choice.path;
  mtime_ = choice.mtime;
  lists_.clear();
  // One closed File per list; list_file opens each when a line from it is first wanted. lists_,
  // list_tried_ and header_.lists share the same index and must keep equal lengths.
  lists_.resize(header_.lists.size());
  list_tried_.assign(header_.lists.size(), false);
  return {};
}

void IndexReader::close() {
  file_.close();
  header_ = {};
  records_.clear();
  lists_.clear();
  list_tried_.clear();
  path_.clear();
  mtime_ = 0;
  // Makes scan_next return nothing until scan_begin is called again, as the records are gone.
  scan_done_ = true;
}

bool IndexReader::is_current(std::string* why) const {
  for (const IndexListEntry& e : header_.lists) {
    std::optional<DirEntry> f = find_file(dir_, e.name);
    if (!f || f->is_dir) {
      if (why) *why = e.name + " is missing";
      return false;
    }
    // A zero date or time means no comparison, just the check that the file exists. Both sides are
    // in two-second DOS steps, so a smaller change can go unnoticed.
    if (e.date != 0 && e.time != 0 && dos_date_time(f->mtime) != DosDateTime{e.date, e.time}) {
      if (why) *why = e.name + " has changed";
      return false;
    }
  }
  return true;
}

std::optional<IndexRecord> IndexReader::find(const Address& address) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), address,
                             [](const IndexRecord& r, const Address& a) { return r.address < a; });
  // lower_bound gives the first record not less than the address, which may be a different, later
  // one; hence the equality test.
  if (it == records_.end() || it->address != address) return std::nullopt;
  return *it;
}

int16_t IndexReader::hub_of(const Address& address) const {
  std::optional<IndexRecord> r = find(address);
  // A listed address without a hub gives 0, while an unlisted one gives its own node number.
  return r ? r->hub : address.node;
}

std::string IndexReader::list_path(int list) const {
  if (list < 0 || static_cast<size_t>(list) >= header_.lists.size()) return {};
  const std::string& name = header_.lists[static_cast<size_t>(list)].name;
  std::optional<DirEntry> f = find_file(dir_, name);
  // Prefers the name as spelled on disk, since the header may differ in case. If the file is
  // missing, the header's name still makes a path.
  return path_join(dir_, f ? f->real_name : name);
}

File* IndexReader::list_file(int list) const {
  if (list < 0 || static_cast<size_t>(list) >= lists_.size()) return nullptr;
  size_t i = static_cast<size_t>(list);
  if (!lists_[i].is_open() && !list_tried_[i]) {
    // Marked before opening, so a list that fails to open is tried just once until an index is
    // loaded again. This const method changes mutable members, so even lookups of lines must not
    // run in parallel on one reader.
    list_tried_[i] = true;
    (void)lists_[i].open(list_path(list), File::Mode::kRead);
  }
  return lists_[i].is_open() ? &lists_[i] : nullptr;
}

std::optional<std::string> IndexReader::read_line(uint32_t line_ref, size_t max_chars,
                                                  bool stop_at_semicolon) const {
  File* f = list_file(line_ref_list(line_ref));
  if (f == nullptr) return std::nullopt;
  if (f->seek(line_ref_offset(line_ref)) < 0) return std::nullopt;
  std::string line;
  char buf[256];
  bool started = false;
  for (;;) {
    int64_t n = f->read(buf, sizeof buf);
    if (n < 0) return std::nullopt;
    // The end of the file also ends the line; what was collected is returned, possibly an empty
    // string.
    if (n == 0) return line;
    for (int64_t i = 0; i < n; ++i) {
      char c = buf[i];
      // Only line feeds before the first other character are skipped, as when the offset points at
      // the LF of the previous CR LF. Later ones end the line.
      if (c == '\n' && !started) continue;
      started = true;
      // 0x1A is the DOS end-of-file character.
      if (c == '\r' || c == '\n' || c == 0x1A) return line;
      if (stop_at_semicolon && c == ';') return line;
      // Tested before appending, so with a limit of 179 the 180th character ends the line and is
      // not stored.
      if (line.size() >= max_chars) return line;
      line.push_back(c);
    }
  }
}

void IndexReader::scan_begin(const Address& mask) {
  scan_mask_ = mask;
  scan_single_ = mask.zone != -1 && mask.net != -1 && mask.node != -1 && mask.point != -1;
  scan_pos_ = 0;
  scan_done_ = false;
}

std::optional<Address> IndexReader::scan_next(const OwnAddresses& own) {
  if (scan_done_) return std::nullopt;
  // A full address is handed back once as given, without the checks for zero parts, own addresses
  // or presence in the index.
  if (scan_single_) {
    scan_done_ = true;
    return scan_mask_;
  }
  auto fits = [](int16_t mask, int16_t v) { return mask == -1 || mask == v; };
  while (scan_pos_ < records_.size()) {
    // The position moves on before the tests, so skipped records are not seen twice and the next
    // call resumes behind the one returned.
    const Address& a = records_[scan_pos_++].address;
    // Node 0 entries are passed over even when the mask asks for node 0 with a wildcard elsewhere.
    if (a.zone == 0 || a.node == 0) continue;
    if (!fits(scan_mask_.zone, a.zone) || !fits(scan_mask_.net, a.net) ||
        !fits(scan_mask_.node, a.node) || !fits(scan_mask_.point, a.point)) {
      continue;
    }
    if (is_own_address(own, a)) continue;
    return a;
  }
  scan_done_ = true;
  return std::nullopt;
}

}  // namespace korvex
