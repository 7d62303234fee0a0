/*
 * Feeds a transfer engine from a queue of files and stores what it receives through stdio. An
 * incoming file passes from decide_incoming, which picks the path and the resume offset, to
 * open_incoming_file, which opens the hidden twin there, and ends in close, which renames, keeps
 * or deletes that twin. A kept twin is what a later decide_incoming can resume. Sending walks the
 * queue with next_, while taken_ marks requests already handed out.
 */
#include "protocols/testing/dir_host.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace korvex::testing {
namespace {

class StdioOutgoing : public OutgoingFile {
 public:
  StdioOutgoing(std::FILE* f, int64_t size, int64_t mtime) : f_(f), size_(size), mtime_(mtime) {}
  ~StdioOutgoing() override { std::fclose(f_); }
  int64_t size() const override { return size_; }
  int64_t mtime() const override { return mtime_; }
  int64_t read_at(int64_t offset, uint8_t* buf, size_t n) override {
    if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) return -1;
    size_t got = std::fread(buf, 1, n, f_);
    if (got < n && std::ferror(f_)) return -1;
    return static_cast<int64_t>(got);
  }

 private:
  std::FILE* f_;
  int64_t size_;
  int64_t mtime_;
};

class StdioIncoming : public IncomingFile {
 public:
  StdioIncoming(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  ~StdioIncoming() override {
    if (f_) std::fclose(f_);
  }
  bool write(std::span<const uint8_t> data) override {
    return std::fwrite(data.data(), 1, data.size(), f_) == data.size();
  }
  bool close(IncomingEnd end, int64_t mtime) override {
    // A write error may surface only when fclose flushes the buffer, so a failure here also stops
    // the rename below. Clearing f_ keeps the destructor from closing it twice.
    bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    std::string hidden = DirHost::hidden(path_);
    if (end == IncomingEnd::kSkipped) {
      std::remove(hidden.c_str());
      return ok;
    }
    if (end == IncomingEnd::kIncomplete) return ok;
    if (mtime > 0) {
      timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
      utimes(hidden.c_str(), times);
    }
    return ok && std::rename(hidden.c_str(), path_.c_str()) == 0;
  }

 private:
  std::FILE* f_;
  std::string path_;
};

}  // namespace

// "in/a.txt" becomes "in/.a.txt". The twin stays in the same directory, so a plain rename can put
// it in place.
std::string DirHost::hidden(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path;
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1);
}

bool DirHost::next_file_to_send(OutgoingEntry* entry) {
  while (next_ < queue_.size() && taken_.count(next_) != 0) ++next_;
  if (next_ >= queue_.size()) return false;
  *entry = queue_[next_++];
  return true;
}

// Leaves next_ where it is: with a request at index 2 of three entries, this hands out 2 first,
// and next_file_to_send later gives 0 and 1 and steps over 2.
bool DirHost::next_request_to_send(OutgoingEntry* entry) {
  for (size_t i = next_; i < queue_.size(); ++i) {
    if (taken_.count(i) != 0 || !names_a_request(queue_[i].path, queue_[i].send_as)) continue;
    taken_.insert(i);
    *entry = queue_[i];
    return true;
  }
  return false;
}

bool DirHost::stat_outgoing(const std::string& path, int64_t* size, int64_t* mtime) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  *mtime = st.st_mtime;
  return true;
}

std::unique_ptr<OutgoingFile> DirHost::open_outgoing_file(const std::string& path,
                                                          const std::string&) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  return std::make_unique<StdioOutgoing>(f, st.st_size, st.st_mtime);
}

void DirHost::file_sent(const OutgoingEntry& entry, const SendReport& report) {
  sent.push_back(report);
  sent_paths.push_back(entry.path);
}

IncomingDecision DirHost::decide_incoming(std::string_view offered, int64_t length,
                                          int64_t mtime) {
  IncomingDecision d;
  std::string name(offered);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Only the part after the last slash or backslash counts, so "a/b\c.txt" gives "c.txt". Refusing
  // a leading dot also keeps an offered name from landing on a hidden twin.
  if (name.empty() || name == "." || name == ".." || name[0] == '.') {
    d.action = IncomingDecision::kRefuse;
    return d;
  }
  std::string key(offered);
  if (refuse_names.count(key)) return d;
  d.path = inbound_ + "/" + name;
  if (skip_names.count(key)) {
    d.action = IncomingDecision::kSkip;
    return d;
  }
  d.action = IncomingDecision::kReceive;
  struct stat st;
  // With a length of 1000, a twin of 400 bytes resumes at 400, while one of 1200 is too long and
  // is not resumed. Sizes alone decide; contents and times are not compared.
  if (::stat(d.path.c_str(), &st) == 0 && st.st_size == length) {
    d.offset = length;  // complete already
  } else if (::stat(hidden(d.path).c_str(), &st) == 0 && st.st_size <= length) {
    d.offset = st.st_size;  // resume the incomplete twin
  }
  return d;
}

std::unique_ptr<IncomingFile> DirHost::open_incoming_file(const IncomingDecision& decision) {
  std::string h = hidden(decision.path);
  // "r+b" keeps the bytes already received, whereas "wb" would empty the twin.
  std::FILE* f = std::fopen(h.c_str(), decision.offset > 0 ? "r+b" : "wb");
  if (!f) return nullptr;
  if (std::fseek(f, static_cast<long>(decision.offset), SEEK_SET) != 0) {
    std::fclose(f);
    return nullptr;
  }
  rx_position_ = decision.offset;
  skip_pending_ = false;
  return std::make_unique<StdioIncoming>(f, decision.path);
}

void DirHost::file_received(const ReceiveReport& report) { received.push_back(report); }

bool DirHost::take_skip_request() {
  if (!skip_pending_) return false;
  skip_pending_ = false;
  return true;
}

void DirHost::progress(bool sending, int64_t position, int64_t) {
  // Fires only on the step that crosses the mark: with skip_at 1000, going from 900 to 1100 asks
  // for a skip, going on to 1300 does not. open_incoming_file sets the starting position, so data
  // resumed beyond the mark does not ask.
  if (!sending && skip_at >= 0 && position >= skip_at && rx_position_ < skip_at) {
    skip_pending_ = true;
  }
  if (!sending) rx_position_ = position;
}

bool write_file_bytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string random_bytes(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed and length give the same bytes on each
  // run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace korvex::testing
