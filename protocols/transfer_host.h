// What a file transfer protocol asks of the session around it: the files to
// send, where an incoming file goes (receive, resume, skip or refuse), the
// files themselves, and the reports after each file. The session file
// handling implements it; tests use protocols/testing/dir_host.h.
// Thread rules: an engine calls its host only from the engine's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

// A file opened for sending.
class OutgoingFile {
 public:
  virtual ~OutgoingFile() = default;
  // Length in bytes at open time.
  virtual int64_t size() const = 0;
  // Modification time, seconds since the epoch.
  virtual int64_t mtime() const = 0;
  // Reads up to n bytes at offset; the count (0 at the end), -1 on error.
  virtual int64_t read_at(int64_t offset, uint8_t* buf, size_t n) = 0;
  // True while the file has the length and time it had at open and its
  // path still names it (nothing wrote to it or replaced it since).
  virtual bool unchanged() const { return true; }
  // The local path (for log lines).
  virtual std::string path() const { return {}; }
};

// How a received file ends.
enum class IncomingEnd {
  kComplete,    // every byte arrived: give it its date, make it visible
  kIncomplete,  // the batch ended before the end: keep it for a resume
  kSkipped,     // the operator skipped it: drop it
};

// A file being received, positioned at the resume offset when opened.
class IncomingFile {
 public:
  virtual ~IncomingFile() = default;
  // Appends data at the current position; false on a write failure.
  virtual bool write(std::span<const uint8_t> data) = 0;
  // Closes the file as `end`; mtime is the sender's time (kComplete only).
  // False when the final write or the size check fails.
  virtual bool close(IncomingEnd end, int64_t mtime) = 0;
  // After a complete close: where the file was stored when another file
  // took the decided name meanwhile; empty when it is at the decided path.
  virtual std::string stored_path() const { return {}; }
};

// One entry of the send list as the protocol sees it.
struct OutgoingEntry {
  std::string path;     // local path
  std::string send_as;  // name to offer; empty: the file's own name
  int64_t aux = 0;      // the send list's own reference, returned unchanged
};

// Results of sending one file (numbers as the batch drivers use them).
enum SendFileResult : int {
  kSendFailed = -1,    // the batch failed
  kSendRefused = 0,    // the receiver refused it (ZFERR)
  kSendDelivered = 1,  // delivered, or skipped by the receiver (ZSKIP)
};

struct SendReport {
  SendFileResult result = kSendFailed;
  bool skipped = false;    // kSendDelivered because the receiver skipped it
  bool missing = false;    // the file did not exist (counts as delivered)
  bool changed = false;    // delivered, but written to meanwhile: keep it
  int64_t length = 0;      // file length
  int64_t start = 0;       // resume offset asked by the receiver
  int64_t bytes = 0;       // bytes moved on the line
  int64_t seconds = 0;     // time spent
};

// Where an incoming file goes.
struct IncomingDecision {
  enum Action {
    kReceive,  // receive into `path` from `offset` (offset == length: complete already)
    kSkip,     // do not take it now (the sender keeps it)
    kRefuse,   // cannot take it (no space, no name): the batch is cancelled
  };
  Action action = kRefuse;
  std::string path;    // local path of the file
  int64_t offset = 0;  // resume position
  bool complete = false;  // the file is here whole already (an empty one too)
};

struct ReceiveReport {
  std::string path;
  std::string name;       // name as offered
  IncomingEnd end = IncomingEnd::kIncomplete;
  bool already_complete = false;  // resume position equalled the length
  int64_t length = 0;     // announced length
  int64_t start = 0;      // resume offset
  int64_t position = 0;   // bytes present when it ended
  int64_t bytes = 0;      // bytes moved on the line
  int64_t seconds = 0;
};

// True when a file to send is a request list: its name to send (else its
// file name) holds ".REQ", in any case.
inline bool names_a_request(std::string_view path, std::string_view send_as) {
  std::string_view name = send_as;
  if (name.empty()) {
    size_t slash = path.find_last_of("/\\");
    name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    if (name[i] == '.' && (name[i + 1] | 0x20) == 'r' && (name[i + 2] | 0x20) == 'e' &&
        (name[i + 3] | 0x20) == 'q') {
      return true;
    }
  }
  return false;
}

class TransferHost {
 public:
  virtual ~TransferHost() = default;

  // --- sending
  // The next entry of the send list; false when the list is done (the host
  // adds the outbound produced during the session before saying so).
  virtual bool next_file_to_send(OutgoingEntry* entry) = 0;
  // xHydra's request batch: the next entry that is a request list, taken
  // out of the list so that the walk of next_file_to_send passes over it.
  // The other entries stay where they are.
  virtual bool next_request_to_send(OutgoingEntry* entry) { return false; }
  // Size and modification time of a file to send; false when it does not exist.
  virtual bool stat_outgoing(const std::string& path, int64_t* size, int64_t* mtime) = 0;
  // Opens a file for sending; nullptr when it cannot be opened.
  virtual std::unique_ptr<OutgoingFile> open_outgoing_file(const std::string& path,
                                                           const std::string& send_as) = 0;
  // After each entry: the after-send handling and the list of sent files.
  virtual void file_sent(const OutgoingEntry& entry, const SendReport& report) = 0;

  // --- receiving
  // Decides what to do with an offered file (name cleaned by the host).
  virtual IncomingDecision decide_incoming(std::string_view name, int64_t length,
                                           int64_t mtime) = 0;
  // Opens the decided path positioned at decision.offset; nullptr on failure.
  virtual std::unique_ptr<IncomingFile> open_incoming_file(
      const IncomingDecision& decision) = 0;
  // After each incoming file ended (complete, incomplete, skipped, or found
  // complete already): the received-file step and the list of received files.
  virtual void file_received(const ReceiveReport& report) = 0;

  // --- the operator and the session limits, polled in every wait
  // True when the transfer is to stop now (hang-up key, session limit).
  virtual bool abort_requested() { return false; }
  // True once when the operator asked to skip the incoming file.
  virtual bool take_skip_request() { return false; }
  // Progress of the current file (screen, transfer limits).
  virtual void progress(bool sending, int64_t position, int64_t length) {}
  // Chat: characters typed by the operator to send (raw), and bytes received.
  virtual std::string take_chat_output() { return {}; }
  virtual void chat_input(std::span<const uint8_t> bytes) {}

  // --- file requests
  // The request lists received so far are answered now: the files found
  // join the send list, so that they go out later in the same session.
  // Called by Hydra on the answering side after its first batch.
  virtual void serve_received_requests() {}
  // One request line received from the remote (Janus): it is answered now and the files found join
  // the send list; first is true for the session's first request line.
  virtual void serve_request_line(std::string_view line, bool first) {}
  // The end of a Janus session: the request traffic of the session is accounted.
  virtual void request_session_end() {}
};

}  // namespace korvex
