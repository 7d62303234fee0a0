// The nodelist index writer.
#include "nodelist/index_writer.h"

namespace korvex {

namespace {

// Records gather in memory up to this size so that the file is not written 14 bytes at a time; the
// 4682nd record brings the buffer to 65548 bytes and triggers a write.
constexpr size_t kFlushBytes = 64 * 1024;

Status invalid(std::string message) {
  Status s;
  s.code = StatusCode::kInvalid;
  s.message = std::move(message);
  return s;
}

}  // namespace

std::string index_temp_name() { return "ndxlist.new." + std::to_string(process_id()); }

void remove_stale_index_temps(std::string_view given_dir) {
  std::string dir = index_dir(given_dir);
  std::vector<DirEntry> entries;
  if (!list_dir(dir, "ndxlist.new.*", &entries).ok()) return;
  for (const DirEntry& e : entries) {
    if (e.is_dir) continue;
    std::string path = path_join(dir, e.real_name);
    File f;
    if (!f.open(path, File::Mode::kRead).ok()) continue;
    // A live writer holds its file exclusively.
    if (f.try_lock(true)) (void)remove_file(path);
  }
}

std::string choose_index_name(std::string_view given_dir) {
  std::string dir = index_dir(given_dir);
  bool exists[kIndexNameCount] = {};
  std::vector<DirEntry> entries;
  (void)list_dir(dir, "ndxlist.k-?", &entries);
  for (const DirEntry& e : entries) {
    int pos = index_name_position(e.name);
    if (pos < 0 || e.is_dir) continue;
    std::string path = path_join(dir, e.real_name);
    File f;
    // Held until proven free: a file that cannot be opened counts as taken too, and so does one
    // that cannot be removed.
    bool held = true;
    if (f.open(path, File::Mode::kRead).ok() && f.try_lock(true)) held = false;
    // A file a reader holds stays; the new index takes another name.
    if (held || !remove_file(path).ok()) exists[pos] = true;
  }
  for (int i = 0; i < kIndexNameCount; ++i) {
    if (!exists[i]) return path_join(dir, index_file_name(i));
  }
  // All ten are held: the last name is replaced (its readers keep the old file).
  for (const DirEntry& e : entries) {
    // The name found on disk is used, since it may be in upper case and the move must replace that
    // very file instead of adding a second one for the same position.
    if (index_name_position(e.name) == kIndexNameCount - 1) return path_join(dir, e.real_name);
  }
  return path_join(dir, index_file_name(kIndexNameCount - 1));
}

IndexWriter::~IndexWriter() { abandon(); }

Status IndexWriter::begin(std::string_view dir, const IndexHeader& header) {
  abandon();
  dir_ = index_dir(dir);
  temp_path_ = path_join(dir_, index_temp_name());
  Status s = file_.open(temp_path_, File::Mode::kCreate);
  if (!s.ok()) {
    // Forgotten here so that a later abandon does not delete a path this writer failed to create.
    temp_path_.clear();
    return s;
  }
  (void)file_.try_lock(true);
  s = set_owner_only(temp_path_);
  if (!s.ok()) {
    abandon();
    return s;
  }
  std::array<uint8_t, kIndexHeaderSize> bytes = encode_index_header(header, false);
  s = file_.write(bytes.data(), static_cast<int64_t>(bytes.size()));
  if (!s.ok()) abandon();
  have_last_ = false;
  written_ = 0;
  buffer_.clear();
  // add appends while the buffer is below the threshold, so one record of headroom spares it a
  // reallocation.
  buffer_.reserve(kFlushBytes + kIndexRecordSize);
  return s;
}

Status IndexWriter::add(const IndexRecord& record) {
  if (!file_.is_open()) return invalid("index not begun");
  if (record.address.zone == 0) return invalid("record with zone 0");
  // Strictly less, so a repeated address is refused along with a lower one; the binary search of
  // the reader needs this order.
  if (have_last_ && !(last_ < record.address)) return invalid("records out of order");
  size_t at = buffer_.size();
  buffer_.resize(at + kIndexRecordSize);
  encode_index_record(record, buffer_.data() + at);
  last_ = record.address;
  have_last_ = true;
  ++written_;
  if (buffer_.size() >= kFlushBytes) return flush();
  return {};
}

Status IndexWriter::flush() {
  if (buffer_.empty()) return {};
  Status s = file_.write(buffer_.data(), static_cast<int64_t>(buffer_.size()));
  buffer_.clear();
  return s;
}

Status IndexWriter::finish(const IndexHeader& header, std::string* published) {
  if (!file_.is_open()) return invalid("index not begun");
  Status s = flush();
  if (s.ok()) {
    std::array<uint8_t, kIndexHeaderSize> bytes = encode_index_header(header, true);
    s = file_.write_at(0, bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // The sync comes before the move so that a published name does not stand for data still waiting
  // to reach the disk.
  if (s.ok()) s = file_.sync();
  if (!s.ok()) {
    abandon();
    return s;
  }
  // The name is chosen while the new file is still held, so that a second
  // writer cannot take it for stale.
  std::string target = choose_index_name(dir_);
  s = move_file(temp_path_, target, true);
  if (!s.ok()) {
    abandon();
    return s;
  }
  file_.close();
  // The temporary name no longer belongs to this object; if it stayed set, the destructor would
  // delete whatever a later writer of this process had put there.
  temp_path_.clear();
  if (published) *published = target;
  return {};
}

void IndexWriter::abandon() {
  // Closed before removal, because some platforms refuse to delete an open file. Both steps are
  // guarded, so a second call does no harm.
  if (file_.is_open()) file_.close();
  if (!temp_path_.empty()) (void)remove_file(temp_path_);
  temp_path_.clear();
  buffer_.clear();
}

}  // namespace korvex
