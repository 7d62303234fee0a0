// Reading the nodelist index: choosing the current one of the ten index
// files, looking an address up, reading its nodelist line back, and scanning
// by mask. Shared by the mailer's node lookup, attach and knc's test mode.
// Thread rules: one IndexReader per thread; it is not locked inside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "nodelist/index_format.h"
#include "platform/platform.h"

namespace korvex {

// The mailer reads at most this much of a nodelist line and stops at ';'.
inline constexpr size_t kMailerLineMax = 179;
// knc's test mode shows at most this much of a line.
inline constexpr size_t kTestModeLineMax = 82;

struct IndexFileChoice {
  std::string path;  // directory + the name as found on disk
  int position = 0;  // 0..9 in the order m, 0 .. 8
  int64_t mtime = 0;
};

// The existing index files of dir (found without regard to case), newest
// first: latest modification time, and on equal times the later name.
[[nodiscard]] std::vector<IndexFileChoice> index_files_newest_first(std::string_view dir);

class IndexReader {
 public:
  // Opens the current index of dir (trailing '/' optional): the newest index
  // file that passes its checks and that no writer holds. kNotFound when dir
  // has no index; kInvalid, with the reason in the status message, when the
  // newest one is damaged. The file stays open, locked shared, until close().
  Status open_current(std::string_view dir);
  // Opens one index file (its lists are looked for in dir).
  Status open_file(std::string_view dir, std::string_view index_path);
  void close();
  bool is_open() const { return file_.is_open(); }

  const IndexHeader& header() const { return header_; }
  const std::string& path() const { return path_; }
  // Modification time of the index when it was opened.
  int64_t mtime() const { return mtime_; }
  size_t record_count() const { return records_.size(); }
  const IndexRecord& record(size_t i) const { return records_[i]; }

  // True when every list of the header exists in the directory and, where
  // the header recorded a date and time, still has them; otherwise false
  // with the list that differs named in *why.
  [[nodiscard]] bool is_current(std::string* why = nullptr) const;

  // The record of exactly this address, or nullopt.
  [[nodiscard]] std::optional<IndexRecord> find(const Address& address) const;
  // The hub under which the address is listed; its own node number when it
  // is not in the index.
  [[nodiscard]] int16_t hub_of(const Address& address) const;

  // The text of the line a line reference points at: line feeds before it
  // skipped, up to its line end, at most max_chars characters, and with
  // stop_at_semicolon up to a ';'. nullopt when the list file cannot be read
  // (the lookup itself still stands).
  [[nodiscard]] std::optional<std::string> read_line(uint32_t line_ref, size_t max_chars,
                                                     bool stop_at_semicolon) const;
  // The list file's full path of a list index ("" when it has no entry).
  [[nodiscard]] std::string list_path(int list) const;

  // Starts a scan by mask (parts of -1 match anything). A mask without -1 is
  // its own single result, found in the index or not.
  void scan_begin(const Address& mask);
  // The next address of the scan that matches the mask, has non-zero zone and
  // node and is not one of own's addresses; nullopt at the end.
  [[nodiscard]] std::optional<Address> scan_next(const OwnAddresses& own);

 private:
  Status load(std::string_view dir, const IndexFileChoice& choice);
  File* list_file(int list) const;

  std::string dir_;
  std::string path_;
  int64_t mtime_ = 0;
  File file_;
  IndexHeader header_;
  std::vector<IndexRecord> records_;
  mutable std::vector<File> lists_;
  mutable std::vector<bool> list_tried_;

  Address scan_mask_;
  size_t scan_pos_ = 0;
  bool scan_single_ = false;
  bool scan_done_ = true;
};

}  // namespace korvex
