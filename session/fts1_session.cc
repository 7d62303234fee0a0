/*
 * Stores the file batch of an FTS-0001 caller under names that replace no waiting file.
 * fts1_receive_session hands an Fts1Inbound to the XModem receiver and returns its result.
 * Deciding on a file already creates it empty, which reserves the name; opening then reuses that
 * path for the data, and the final report either records the path or removes a reservation that
 * stayed empty.
 */
#include "session/fts1_session.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/text.h"
#include "platform/platform.h"
#include "session/inbound_names.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr int kMaxNameTries = 1000;

// A file being written to its final path; an unfinished one is deleted.
class Fts1File : public IncomingFile {
 public:
  Fts1File(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  // Still open here means close() never ran, so the partial file must not stay in the inbound.
  ~Fts1File() override {
    if (file_.is_open()) {
      (void)file_.close();
      (void)remove_file(path_);
    }
  }
  bool write(std::span<const uint8_t> data) override {
    return file_.write(data.data(), static_cast<int64_t>(data.size())).ok();
  }
  bool close(IncomingEnd end, int64_t mtime) override {
    if (end != IncomingEnd::kComplete) {
      (void)file_.close();
      (void)remove_file(path_);
      return true;
    }
    bool ok = file_.close().ok();
    // The time is set only after the close, since writing out the data would change it again. Zero
    // or less leaves it alone.
    if (ok && mtime > 0) (void)set_file_mtime(path_, mtime);
    if (!ok) (void)remove_file(path_);
    return ok;
  }

 private:
  File file_;
  std::string path_;
};

// Takes the first free name of the ladder in dir: *path, false when none.
bool claim_name(const std::string& dir, const std::string& name,
                const std::function<std::string(int)>& candidate, std::string* path) {
  // Try 0 is the wanted name itself; an empty candidate ends the ladder early.
  for (int n = 0; n <= kMaxNameTries; ++n) {
    std::string try_name = n == 0 ? name : candidate(n);
    if (try_name.empty()) break;
    std::string p = path_join(dir, try_name);
    // Creating exclusively tests and takes the name in one step, so nobody can grab it in between.
    if (create_exclusive(p).ok()) {
      if (n != 0) {
        log_line(kColour, "? %s exists, received as %s", printable_name(name).c_str(),
                 try_name.c_str());
      }
      *path = p;
      return true;
    }
  }
  return false;
}

// Eight hex digits of the time: 255 with "PKT" gives "000000FF.PKT". The mask keeps that width
// where long has 64 bits.
std::string hex_time_name(int64_t t, const char* ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lX.%s", static_cast<unsigned long>(t) & 0xFFFFFFFFul, ext);
  return buf;
}

}  // namespace

IncomingDecision Fts1Inbound::decide_incoming(std::string_view name, int64_t, int64_t) {
  IncomingDecision d;
  const int64_t t = clock_.now_seconds();
  std::string dir = path_with_slash(dirs_.inbound_unprotected);
  bool claimed = false;
  // The text may stand anywhere in the name, so "A.PKT.1" is a packet too.
  if (name.empty() || ifind(name, ".PKT") != std::string_view::npos) {
    // A packet gets a name of its own: packets of every system are called
    // alike. Names of the following seconds are tried while one is taken.
    const char* ext = name.empty() ? "XMO" : "PKT";
    // A file without a name stays in the unprotected inbound even when unpack is on.
    if (!name.empty() && dirs_.unpack && !dirs_.work_dir.empty()) {
      dir = path_with_slash(dirs_.work_dir);
    }
    claimed = claim_name(
        dir, hex_time_name(t, ext), [&](int n) { return hex_time_name(t + n, ext); }, &d.path);
  } else {
    CleanedName clean = clean_offered_name(name, true);
    claimed = claim_name(
        dir, clean.name,
        [&](int n) {
          return n <= kRenameTries ? rename_candidate(clean.name, false, n) : std::string();
        },
        &d.path);
  }
  if (!claimed) {
    log_line(kColour, "! no free name for %s in %s", printable_name(name).c_str(), dir.c_str());
    return d;
  }
  d.action = IncomingDecision::kReceive;
  return d;
}

std::unique_ptr<IncomingFile> Fts1Inbound::open_incoming_file(const IncomingDecision& decision) {
  File f;
  // The path exists already as the empty file from claim_name, so an exclusive create would fail
  // here.
  if (!f.open(decision.path, File::Mode::kCreate).ok()) return nullptr;
  return std::make_unique<Fts1File>(std::move(f), decision.path);
}

void Fts1Inbound::file_received(const ReceiveReport& report) {
  if (report.end == IncomingEnd::kComplete) {
    received_.push_back(report.path);
  } else if (file_exists(report.path) && file_size(report.path) == 0) {
    // The name was claimed but no block arrived.
    (void)remove_file(report.path);
  }
}

int fts1_receive_session(PortVector& port, Clock& clock, Fts1Inbound& inbound,
                         XModemOptions options) {
  XModemReceiver receiver(port, clock, inbound, options);
  return receiver.receive_batch();
}

}  // namespace korvex
