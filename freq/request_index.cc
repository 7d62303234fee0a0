/*
 * Looks up a requested name in an index and hands the matching records to a callback. Both public
 * searches wrap their input in a Source and run the same search(), so an index in memory takes the
 * same path as one on disk. search() checks the names block against its size limit and checksum,
 * decodes all directory names, and only then uses the prefix table to jump to the first record
 * worth reading. From there it reads on until the sorted records leave the prefix, the data ends
 * or the callback returns false.
 */
#include "freq/request_index.h"

#include <vector>

#include "common/binary_io.h"
#include "netmail/mailbox.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr size_t kHeaderBytes = 256;
constexpr size_t kRecordFixed = 10;  // directory, date, time, size
constexpr size_t kShortName = 16;
constexpr size_t kLongName = 256;
// A names block beyond this is not an index of a real system.
constexpr uint32_t kMaxNamesBlock = 16u << 20;
constexpr size_t kMaxDecodedNames = 64u << 20;
constexpr int64_t kMaxIndexFile = int64_t{1} << 31;

// Upper case of a-z and the code page 866 letters а-п and р-я, and nothing
// else: the fold the indexing tools sort the prefixes by.
unsigned char upper866(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xA0 && c <= 0xAF) return static_cast<unsigned char>(c - 0x20);
  // The second half of the small letters lies apart: 0xE0 - 0x50 = 0x90, right after the 0x8F that
  // 0xAF folds to.
  if (c >= 0xE0 && c <= 0xEF) return static_cast<unsigned char>(c - 0x50);
  return c;
}

// "README" becomes "README.", so that a pattern such as "*.*" finds it too.
std::string with_dot(std::string_view s) {
  std::string out(s);
  if (out.find('.') == std::string::npos) out.push_back('.');
  return out;
}

// Two prefix characters agree: '*' and '?' in the request, and a second
// character the request leaves open (kAny), agree with anything.
constexpr int kAny = -1;
// want must be folded already; only the character from the index is folded here.
bool prefix_agrees(int want, unsigned char have) {
  return want == kAny || static_cast<unsigned char>(want) == upper866(have);
}

// A reader over the index, from memory or from the file in blocks.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // Exactly n bytes at offset; false when fewer are there.
  virtual bool read(int64_t offset, void* out, size_t n) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> b) : b_(b) {}
  int64_t size() const override { return static_cast<int64_t>(b_.size()); }
  bool read(int64_t offset, void* out, size_t n) override {
    // The last test subtracts rather than adds, so a huge n cannot wrap round and pass.
    if (offset < 0 || static_cast<uint64_t>(offset) > b_.size() || b_.size() - offset < n)
      return false;
    std::copy(b_.begin() + offset, b_.begin() + offset + static_cast<int64_t>(n),
              static_cast<uint8_t*>(out));
    return true;
  }

 private:
  std::span<const uint8_t> b_;
};

class FileSource : public Source {
 public:
  explicit FileSource(File& f) : f_(f), size_(f.size()) {}
  int64_t size() const override { return size_; }
  bool read(int64_t offset, void* out, size_t n) override {
    if (offset < 0 || offset + static_cast<int64_t>(n) > size_) return false;
    // Records are read one after the other: a 64 KB window serves most.
    if (offset < start_ ||
        offset + static_cast<int64_t>(n) > start_ + static_cast<int64_t>(buf_.size())) {
      // The window stops at the end of the file but still holds n bytes, thanks to the check
      // above: at offset 100000 of 120000 bytes it is 20000 long.
      const int64_t want = std::min<int64_t>(std::max<int64_t>(65536, n), size_ - offset);
      buf_.resize(static_cast<size_t>(want));
      if (!f_.read_at(offset, buf_.data(), want)) {
        // With an empty window the next read goes to the file again instead of taking bytes of a
        // failed read.
        buf_.clear();
        return false;
      }
      start_ = offset;
    }
    std::copy(buf_.begin() + (offset - start_),
              buf_.begin() + (offset - start_) + static_cast<int64_t>(n),
              static_cast<uint8_t*>(out));
    return true;
  }

 private:
  File& f_;
  int64_t size_;
  int64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

IndexSearch damaged(std::string* why, const char* what) {
  if (why) *why = what;
  return IndexSearch::kDamaged;
}

IndexSearch search(Source& src, std::string_view requested,
                   const std::function<bool(const IndexedFile&)>& found, std::string* why) {
  uint8_t h[kHeaderBytes];
  if (!src.read(0, h, sizeof h)) return damaged(why, "short header");
  const uint32_t name_count = get_le32(h + 4);
  const uint32_t names_size = get_le32(h + 8);
  const uint32_t prefix_count = get_le32(h + 16);
  const uint32_t prefix_offset = get_le32(h + 24);
  const uint32_t checksum = get_le32(h + 28);
  if (names_size > kMaxNamesBlock) return damaged(why, "names block too big");
  // The size comes from the file, so the limit has to be tested before this allocation.
  std::vector<uint8_t> names(names_size);
  if (names_size > 0 && !src.read(kHeaderBytes, names.data(), names.size()))
    return damaged(why, "names block beyond the end");
  // This cannot wrap: 16 MB of bytes of 255 add up to 4278190080, just below 2^32.
  uint32_t sum = 0;
  for (uint8_t b : names) sum += b;
  if (sum != checksum) return damaged(why, "names block checksum differs");

  // Every name decoded once: counts that reach before the previous name are
  // damage, whatever the hundredth-name rule says.
  std::vector<std::string> dirs;
  size_t decoded = 0;
  {
    std::string prev;
    size_t i = 0;
    while (dirs.size() < name_count && i < names.size()) {
      // Each name starts with the count of characters it takes from the name before: after
      // "/pub/games", a count of 5 and "music" give "/pub/music".
      const size_t shared = names[i++];
      if (shared > prev.size()) return damaged(why, "directory name shares more than it has");
      std::string name = prev.substr(0, shared);
      while (i < names.size() && names[i] != 0) name.push_back(static_cast<char>(names[i++]));
      if (i >= names.size()) return damaged(why, "directory name without its end");
      ++i;
      // Sharing lets two bytes of the block stand for up to 255 characters, so the decoded total
      // needs its own limit.
      decoded += name.size();
      if (decoded > kMaxDecodedNames) return damaged(why, "directory names too long");
      dirs.push_back(name);
      prev = std::move(name);
    }
  }

  // The request's two prefix characters.
  int want[2] = {kAny, kAny};
  if (!requested.empty() && requested[0] != '*' && requested[0] != '?')
    want[0] = upper866(static_cast<unsigned char>(requested[0]));
  if (requested.size() >= 2 && requested[1] != '.' && requested[1] != '*' && requested[1] != '?')
    want[1] = upper866(static_cast<unsigned char>(requested[1]));
  if (want[0] == kAny) want[1] = kAny;  // the records read from the first prefix on

  int64_t offset = -1;
  for (uint32_t p = 0; p < prefix_count; ++p) {
    uint8_t e[6];
    // An entry is two characters and the 32-bit offset of their first record. As the records are
    // sorted, the first entry that agrees is the place to start; a table cut short just ends the
    // lookup.
    if (!src.read(static_cast<int64_t>(prefix_offset) + int64_t{p} * 6, e, sizeof e)) break;
    if (prefix_agrees(want[0], e[0]) && prefix_agrees(want[1], e[1])) {
      offset = get_le32(e + 2);
      break;
    }
  }
  if (offset < 0) return IndexSearch::kSearched;

  const std::string pattern = with_dot(requested);
  uint8_t rec[kRecordFixed + kLongName];
  while (offset < src.size()) {
    if (!src.read(offset, rec, kRecordFixed + kShortName)) break;
    size_t name_bytes = kShortName;
    // A short name ends in a zero within its 16 bytes. When the last of them is not zero the name
    // field is 256 bytes long, so a record takes either 26 or 266 bytes.
    if (rec[kRecordFixed + kShortName - 1] != 0) {
      if (!src.read(offset + kRecordFixed + kShortName, rec + kRecordFixed + kShortName,
                    kLongName - kShortName))
        break;
      name_bytes = kLongName;
    }
    // Moved on before any test below, so a record passed over with continue is not read again.
    offset += static_cast<int64_t>(kRecordFixed + name_bytes);
    const char* np = reinterpret_cast<const char*>(rec + kRecordFixed);
    size_t len = 0;
    while (len < name_bytes && np[len] != 0) ++len;
    if (len == 0) break;
    const std::string_view name(np, len);
    // The records are sorted by prefix, so the first one outside it ends the search.
    if (!prefix_agrees(want[0], static_cast<unsigned char>(name[0])) ||
        (want[1] != kAny &&
         (len < 2 || !prefix_agrees(want[1], static_cast<unsigned char>(name[1])))))
      break;
    if (!request_name_match(pattern, name)) continue;
    const uint16_t dir = get_le16(rec);
    if (dir >= dirs.size()) continue;  // a record naming no directory is passed over
    IndexedFile f;
    f.name = std::string(name);
    f.path = path_from_config(dirs[dir]);
    if (!f.path.empty() && f.path.back() != '/') f.path.push_back('/');
    f.path += f.name;
    f.dos_date = get_le16(rec + 2);
    f.dos_time = get_le16(rec + 4);
    f.size = get_le32(rec + 6);
    if (!found(f)) break;
  }
  return IndexSearch::kSearched;
}

}  // namespace

bool request_name_match(std::string_view pattern, std::string_view name) {
  return mailbox_name_matches(with_dot(pattern), with_dot(name));
}

IndexSearch search_request_index_bytes(std::span<const uint8_t> bytes, std::string_view requested,
                                       const std::function<bool(const IndexedFile&)>& found,
                                       std::string* why) {
  MemorySource src(bytes);
  return search(src, requested, found, why);
}

IndexSearch search_request_index(const std::string& path, std::string_view requested,
                                 const std::function<bool(const IndexedFile&)>& found,
                                 std::string* why) {
  File f;
  const Status st = f.open(path, File::Mode::kRead);
  if (!st.ok()) {
    if (why) *why = st.message;
    return IndexSearch::kUnreadable;
  }
  if (f.size() < 0 || f.size() > kMaxIndexFile) return damaged(why, "index file too big");
  // The source keeps a reference to the open file, so f is declared before it and outlives it.
  FileSource src(f);
  return search(src, requested, found, why);
}

}  // namespace korvex
