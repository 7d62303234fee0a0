/*
 * Puts received files on disk and opens files for sending. An incoming file is collected under its
 * hidden name: open_write_behind takes and locks that twin, cuts it to the resume offset and
 * returns a writer that buffers data in memory. Closing the writer flushes, compares sizes, and
 * then either reveals the file under its visible name or leaves or removes the partial, depending
 * on how the transfer ended. For sending, open_send_file readdresses packets, takes a shared lock
 * and records size and time, which are compared again later to detect a change during the
 * transfer.
 */
#include "session/session_file_io.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/binary_io.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "protocols/transfer_log.h"
#include "session/inbound_names.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;

// A language text used as a word between the values of a log line.
const char* word(int n, const char* fallback) {
  // An empty text counts as missing, so the log line still gets a readable word.
  const char* t = message(n);
  return *t ? t : fallback;
}

// Writer for one incoming file, owning the open hidden file and its buffer. After the first failed
// write, failed_ stays set: later writes are refused and close() neither flushes nor reveals the
// file.
class WriteBehindFile : public IncomingFile {
 public:
  WriteBehindFile(IncomingPlan plan, File file, std::unique_ptr<uint8_t[]> buffer, int64_t cap,
                  std::function<void(int)> hang_up)
      : plan_(std::move(plan)),
        file_(std::move(file)),
        buffer_(std::move(buffer)),
        cap_(cap),
        buffer_start_(plan_.offset),
        position_(plan_.offset),
        hang_up_(std::move(hang_up)) {}

  ~WriteBehindFile() override {
    // An engine that drops the file without closing it leaves it incomplete.
    if (file_.is_open()) close(IncomingEnd::kIncomplete, 0);
  }

  bool write(std::span<const uint8_t> data) override {
    if (failed_) return false;
    int64_t n = static_cast<int64_t>(data.size());
    // Data that does not fit forces out the buffer first, which keeps the bytes on disk in order.
    // A block larger than the whole buffer then goes straight to the file; anything else fits,
    // because used_ is 0 again.
    if (used_ + n > cap_) {
      if (!flush()) return fail_write();
      if (n > cap_) {
        if (!write_pieces(data.data(), n)) return fail_write();
        position_ += n;
        buffer_start_ = position_;
        return true;
      }
    }
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += n;
    position_ += n;
    return true;
  }

  bool close(IncomingEnd end, int64_t) override {
    // A second close reports failure and touches nothing, since the buffer is already gone.
    if (!file_.is_open()) return false;
    bool ok = failed_ ? false : flush();
    // An incomplete file carries the sender's time too: a later session
    // resumes it only when name, date and time agree.
    if (end != IncomingEnd::kSkipped) (void)file_.set_mtime(plan_.mtime);
    int64_t real = file_.size();
    buffer_.reset();
    std::string hidden = hidden_path(plan_.path);
    // Everything that touches the hidden file happens while it is still
    // open and locked, so no other task can take it half way.
    switch (end) {
      // A skipped file loses its partial, so nothing is left to resume.
      case IncomingEnd::kSkipped:
        (void)remove_file(hidden);
        return close_file() && ok;
      case IncomingEnd::kIncomplete:
        // Deleting takes precedence over the hidden setting. With neither chosen, the partial is
        // made visible under its final name, and a later open with resume_visible hides it again.
        if (plan_.delete_incomplete) {
          (void)remove_file(hidden);
        } else if (!plan_.incomplete_hidden) {
          (void)set_hidden(plan_.path, false);
        }
        return close_file() && ok;
      case IncomingEnd::kComplete:
        break;
    }
    // All three figures must agree. With length 5000, a resume at 2000 plus 2900 received bytes
    // gives position 4900, so the file is not revealed.
    if (real != position_ || position_ != plan_.length) {
      // A file that is not all there is never shown as complete: it stays
      // hidden and a later session resumes it from what is on the disk.
      log_line(kColour, "? File size mismatch at close:  real: %ld exp  %ld",
               static_cast<long>(real), static_cast<long>(plan_.length));
      (void)close_file();
      return false;
    }
    // The data is forced to disk before the name becomes visible, so a revealed file does not
    // depend on writes still pending.
    if (!file_.sync().ok()) ok = false;
    // Sizes can match even though a flush or sync failed, so the error alone is enough to keep the
    // file hidden.
    if (!ok) {
      (void)close_file();
      return false;
    }
    bool shown = show_complete(hidden);
    return close_file() && shown;
  }

  std::string stored_path() const override { return stored_path_; }

 private:
  bool close_file() {
    Status st = file_.close();
    if (!st.ok()) log_line(kColour, "! %s", st.message.c_str());
    return st.ok();
  }

  bool show_complete(const std::string& hidden) {
    // Overwriting an existing visible file happens only when the plan asks for it; otherwise a
    // taken name comes back as kExists and is handled below.
    Status st =
        plan_.replace_visible ? move_file(hidden, plan_.path, true) : set_hidden(plan_.path, false);
    std::string shown = plan_.path;
    if (st.code == StatusCode::kExists) {
      // Another file took the name while this one was coming in: this one
      // goes beside it under the next free name.
      std::string dir = path_dir(plan_.path), name = path_file(plan_.path);
      // A candidate seen in the directory is passed over. The move itself does not overwrite, so a
      // name taken between look and move gives kExists again and the next number is tried. When
      // the tries run out, kExists remains and the file is reported as not shown.
      for (int n = 1; n <= kRenameTries && st.code == StatusCode::kExists; ++n) {
        std::string candidate = rename_candidate(name, !plan_.incomplete_hidden, n);
        if (find_file(dir, candidate, true)) continue;
        shown = path_join(dir, candidate);
        st = move_file(hidden, shown, false);
      }
      if (st.ok()) {
        log_line(kColour, "? %s %s %s", name.c_str(), "exists, received file stored as",
                 path_file(shown).c_str());
        stored_path_ = shown;
      }
    }
    if (!st.ok()) {
      log_line(kColour, "! %s: %s", plan_.path.c_str(), st.message.c_str());
      return false;
    }
    (void)set_file_mtime(shown, plan_.mtime);
    int64_t stored = file_mtime(shown);
    // Times are compared as DOS stamps, date in the high 16 bits and time in the low 16 bits of
    // the logged value. A mismatch is only logged; the file still counts as stored.
    std::optional<DosStamp> want = dos_stamp(plan_.mtime), got = dos_stamp(stored);
    if (want && got && !dos_stamps_match(*want, *got)) {
      log_message(kColour, kMsgDateNotKept, "Date of %s not kept (wanted %08lX, stored %08lX)",
                  shown.c_str(),
                  static_cast<long>((static_cast<uint32_t>(want->date) << 16) |
                                    static_cast<uint32_t>(want->time)),
                  static_cast<long>((static_cast<uint32_t>(got->date) << 16) |
                                    static_cast<uint32_t>(got->time)));
    }
    return true;
  }

  bool write_pieces(const uint8_t* data, int64_t n) {
    while (n > 0) {
      int64_t piece = std::min(n, kWritePiece);
      if (!file_.write(data, piece).ok()) return false;
      data += piece;
      n -= piece;
    }
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    bool ok = write_pieces(buffer_.get(), used_);
    // The buffer counts as emptied even when the write failed, so callers must treat false as
    // final: these bytes are not tried again.
    buffer_start_ += used_;
    used_ = 0;
    return ok;
  }

  bool fail_write() {
    failed_ = true;
    log_line(kColour, "! %s", word(kMsgWriteError, "Write error, disk full?"));
    // The callback is optional; 300 is its argument in milliseconds.
    if (hang_up_) hang_up_(300);
    return false;
  }

  IncomingPlan plan_;
  File file_;
  std::string stored_path_;  // where the complete file went, when not plan_.path
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t cap_;
  int64_t used_ = 0;
  int64_t buffer_start_;  // file offset of the buffer's first byte
  // Offset after the last accepted byte, buffered ones included; equals buffer_start_ + used_.
  int64_t position_;
  bool failed_ = false;
  std::function<void(int)> hang_up_;
};

// Reads a file being sent by offset, and keeps the size and time noted at opening as the reference
// for unchanged().
class SendFile : public OutgoingFile {
 public:
  SendFile(File file, std::string path, int64_t size, int64_t mtime)
      : file_(std::move(file)), path_(std::move(path)), size_(size), mtime_(mtime) {}
  int64_t size() const override { return size_; }
  int64_t mtime() const override { return mtime_; }
  int64_t read_at(int64_t offset, uint8_t* buf, size_t n) override {
    if (file_.seek(offset) < 0) return -1;
    return file_.read(buf, static_cast<int64_t>(n));
  }
  // Checks the open handle and the path separately: a file replaced by another of equal size and
  // time still fails still_at_path.
  bool unchanged() const override {
    std::optional<FileInfo> info = file_info(path_);
    return file_.size() == size_ && info && info->size == size_ && info->mtime == mtime_ &&
           still_at_path(file_, path_);
  }
  std::string path() const override { return path_; }

 private:
  File file_;
  std::string path_;
  int64_t size_;
  int64_t mtime_;
};

}  // namespace

// Opens and exclusively locks a hidden partial. kExists means another task has it, or that it kept
// changing through five tries; out is set only on success.
Status take_incoming_twin(const std::string& twin_path, bool create, File* out) {
  // A twin deleted or replaced between our open and our lock belongs to
  // someone else now: look again.
  for (int tries = 0; tries < 5; ++tries) {
    File f;
    Status st = f.open(twin_path, create ? File::Mode::kOpenOrCreate : File::Mode::kReadWrite);
    if (!st.ok()) return st;
    st = lock_file(f, LockKind::kExclusive);
    if (st.code == StatusCode::kExists) return st;
    // Where locking is unsupported the file is used without a lock; other lock errors end the
    // attempt.
    if (!st.ok() && st.code != StatusCode::kUnsupported) return st;
    if (!still_at_path(f, twin_path)) continue;
    *out = std::move(f);
    return {};
  }
  Status busy;
  busy.code = StatusCode::kExists;
  busy.message = twin_path + ": changing under us";
  return busy;
}

std::unique_ptr<IncomingFile> open_write_behind(const IncomingPlan& plan,
                                                std::function<void(int ms)> hang_up, File twin) {
  std::string hidden = hidden_path(plan.path);
  auto fail = [&]() -> std::unique_ptr<IncomingFile> {
    log_line(kColour, "! %s %s", word(kMsgCannotOpenReceived, "Unable to open"), plan.path.c_str());
    return nullptr;
  };
  File file = std::move(twin);
  // A twin handed in already open is used as it is; otherwise it is opened and locked here, after
  // hiding a visible partial if the plan resumes one and no hidden file exists.
  if (!file.is_open()) {
    if (plan.resume_visible && !file_exists(hidden)) {
      if (!set_hidden(plan.path, true).ok()) return fail();
    }
    Status st = take_incoming_twin(hidden, true, &file);
    if (st.code == StatusCode::kExists) {
      log_line(kColour, "! %s %s", plan.path.c_str(), "is being received by another task");
      return fail();
    }
    if (!st.ok()) return fail();
  }
  if (plan.debug) log_line(kColour, "File %s, handle %d", plan.path.c_str(), file.fd());
  int64_t size = file.size();
  // A file shorter than the resume offset cannot be continued, as writing there would leave a gap.
  if (size < plan.offset || file.seek(plan.offset) != plan.offset) {
    log_line(kColour, "! %s %ld %s", word(kMsgCannotSeek, "Unable to seek to"),
             static_cast<long>(plan.offset), word(kMsgInReceivedFile, "in the received file"));
    return fail();
  }
  // Bytes past the resume position are not part of this file.
  if (size > plan.offset && !file.truncate(plan.offset).ok()) return fail();
  // The buffer holds the whole remainder up to kWriteBehindMax, plus 10 bytes. Length 5000 at
  // offset 2000 gives 3010, if below that limit; nothing left to receive still gives 10, never an
  // empty buffer.
  int64_t cap = std::min(std::max<int64_t>(plan.length - plan.offset, 0), kWriteBehindMax) + 10;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(cap)]);
  if (!buffer) return fail();
  return std::make_unique<WriteBehindFile>(plan, std::move(file), std::move(buffer), cap,
                                           std::move(hang_up));
}

std::unique_ptr<OutgoingFile> open_send_file(const std::string& path, const std::string& send_as,
                                             const Address& remote) {
  std::string name = send_as.empty() ? path_file(path) : send_as;
  // The test uses the name the remote will see, in either letter case. Packets need write access
  // because their header is changed below.
  bool packet = ifind(name, ".PKT") != std::string_view::npos;
  File file;
  if (!file.open(path, packet ? File::Mode::kReadWrite : File::Mode::kRead).ok()) {
    log_line(kColour, "! %s %s!", word(kMsgCannotOpenToSend, "Unable to open"), path.c_str());
    return nullptr;
  }
  if (packet) {
    uint8_t header[kPacketHeaderSize];
    // Puts the remote's address into the packet on disk, low byte first: net 5020 becomes 9C 13. A
    // file too short for a full header is left unaltered.
    if (file.read_at(0, header, kPacketHeaderSize)) {
      put_le16(header + 2, static_cast<uint16_t>(remote.node));
      put_le16(header + 22, static_cast<uint16_t>(remote.net));
      put_le16(header + 36, static_cast<uint16_t>(remote.zone));
      put_le16(header + 48, static_cast<uint16_t>(remote.zone));
      put_le16(header + 52, static_cast<uint16_t>(remote.point));
      Status st = file.write_at(0, header, kPacketHeaderSize);
      if (!st.ok()) log_line(kColour, "! %s", st.message.c_str());
    }
  }
  // Writers that take locks wait while it goes out; any other writer is
  // caught by the check at its end (SendFile::unchanged).
  (void)lock_file(file, LockKind::kShared);
  // Size and time are taken after the header rewrite; taken earlier, that write could itself make
  // unchanged() report a modified file.
  std::optional<FileInfo> info = file_info(path);
  int64_t size = file.size();
  if (!info || size < 0) {
    log_line(kColour, "! %s %s!", word(kMsgCannotOpenToSend, "Unable to open"), path.c_str());
    return nullptr;
  }
  return std::make_unique<SendFile>(std::move(file), path, size, info->mtime);
}

}  // namespace korvex
