#include "core/log.h"

#include <cstdio>
#include <mutex>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// Longest text of one log line.
inline constexpr size_t kMaxLineText = 300;

void stderr_status(const char* message, const char* path) {
  fprintf(stderr, "%s %s\n", message, path);
}

// The program-wide log state.
struct LogWriter {
  std::mutex mutex;
  std::string file_name;    // current log file, "" for none
  int last_day = 0;         // day of month of the last line, 0 at start
  bool line_open = false;   // a line was written without its line end
  size_t buffer_size = 0;   // Log_Buffer, 0 for unbuffered
  std::string buffer;       // text waiting for the next flush
  Clock* clock = nullptr;
  LogStatusHook status_hook = &stderr_status;
  LogWindowHook window_hook = nullptr;
};

LogWriter& writer() {
  static LogWriter w;
  return w;
}

// Appends bytes to the log file with one open, write and close.
bool append_to_file(const std::string& path, std::string_view bytes) {
  File file;
  if (!file.open(path, File::Mode::kAppend).ok()) return false;
  // A failed write (full disk) loses the text like a failed open; the
  // caller reports both the same way.
  bool ok = file.write(bytes.data(), static_cast<int64_t>(bytes.size())).ok();
  return file.close().ok() && ok;
}

// Writes the buffer out; false when the file could not be written (the
// buffered text is dropped either way).
bool flush_locked(LogWriter& w) {
  if (w.buffer.empty()) return true;
  bool ok = w.file_name.empty() || append_to_file(w.file_name, w.buffer);
  w.buffer.clear();
  return ok;
}

// Puts a piece of log text into the buffer or, without one, into the file.
bool emit_locked(LogWriter& w, std::string_view chunk) {
  if (w.buffer_size == 0) return append_to_file(w.file_name, chunk);
  bool ok = true;
  if (static_cast<int64_t>(w.buffer.size()) >
      static_cast<int64_t>(w.buffer_size) - 3 - static_cast<int64_t>(chunk.size())) {
    ok = flush_locked(w);
  }
  // A piece larger than the whole buffer goes straight to the file.
  if (chunk.size() + 3 > w.buffer_size) return append_to_file(w.file_name, chunk) && ok;
  w.buffer.append(chunk);
  return ok;
}

enum class LineEnd { kEnd, kOpen };

// Writes a stamped line; false when the log file could not be written.
bool write_line_locked(LogWriter& w, std::string_view text, LineEnd end) {
  if (w.file_name.empty()) return true;
  Clock& clock = w.clock != nullptr ? *w.clock : system_clock();
  const CivilTime s = civil_time(local_seconds(clock.now_seconds()));

  std::string line;
  for (char c : text.substr(0, kMaxLineText)) {
    if (c != '\r' && c != '\n') line.push_back(c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();

  std::string chunk;
  if (s.day != w.last_day) chunk += "\n\n";
  if (w.line_open) chunk += "\n";
  if (!line.empty()) {
    char head[32];
    snprintf(head, sizeof head, "%02d/%02d %02d:%02d:%02d ", s.day, s.month, s.hour,
             s.minute, s.second);
    chunk += head;
    chunk += line;
    if (end == LineEnd::kEnd) chunk += "\n";
  } else {
    chunk += "\n";
  }
  const bool ok = emit_locked(w, chunk);
  // Without a buffer a failed open writes nothing at all; the day and the
  // open line stay as they were.
  if (ok || w.buffer_size != 0) {
    w.last_day = s.day;
    w.line_open = end == LineEnd::kOpen;
  }
  return ok;
}

// Runs fn under the lock and reports a failed write after unlocking, so a
// status hook may log or draw without deadlock.
template <typename Fn>
void locked(Fn fn) {
  LogWriter& w = writer();
  std::string failed_path;
  LogStatusHook hook;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (fn(w)) return;
    failed_path = w.file_name;
    hook = w.status_hook;
  }
  if (hook != nullptr) hook(message(kMsgCannotOpenLog), failed_path.c_str());
}

void sink(uint16_t colour, const char* text) {
  LogWindowHook window;
  {
    LogWriter& w = writer();
    std::lock_guard<std::mutex> lock(w.mutex);
    window = w.window_hook;
  }
  locked([text](LogWriter& w) { return write_line_locked(w, text, LineEnd::kEnd); });
  if (window != nullptr) window(colour, text);
}

}  // namespace

void set_log_file(std::string_view path) {
  locked([path](LogWriter& w) {
    bool ok = flush_locked(w);
    w.file_name = std::string(path);
    return ok;
  });
}

std::string log_file_name() {
  LogWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.file_name;
}

void set_log_buffer_size(int bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes > kMaxLogBuffer) bytes = kMaxLogBuffer;
  locked([bytes](LogWriter& w) {
    bool ok = flush_locked(w);
    w.buffer_size = static_cast<size_t>(bytes);
    w.buffer.reserve(w.buffer_size);
    return ok;
  });
}

int log_buffer_size() {
  LogWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  return static_cast<int>(w.buffer_size);
}

void write_log_text(std::string_view text) {
  locked([text](LogWriter& w) { return write_line_locked(w, text, LineEnd::kEnd); });
}

void open_log_line(std::string_view text) {
  locked([text](LogWriter& w) { return write_line_locked(w, text, LineEnd::kOpen); });
}

void continue_log_line(std::string_view text) {
  locked([text](LogWriter& w) {
    if (w.file_name.empty()) return true;
    std::string chunk(text);
    chunk += "\n";
    w.line_open = false;
    return emit_locked(w, chunk);
  });
}

void write_log_raw(std::string_view bytes) {
  locked([bytes](LogWriter& w) {
    return w.file_name.empty() || bytes.empty() || emit_locked(w, bytes);
  });
}

void flush_log_buffer() {
  locked([](LogWriter& w) { return flush_locked(w); });
}

void install_log_writer() {
  set_log_sink(&sink);
  set_log_flush(&flush_log_buffer);
}

LogStatusHook set_log_status_hook(LogStatusHook hook) {
  LogWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  LogStatusHook old = w.status_hook;
  w.status_hook = hook;
  return old;
}

LogWindowHook set_log_window_hook(LogWindowHook hook) {
  LogWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  LogWindowHook old = w.window_hook;
  w.window_hook = hook;
  return old;
}

void set_log_clock(Clock* clock) {
  LogWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.clock = clock;
}

void reset_log_writer() {
  LogWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.file_name.clear();
  w.last_day = 0;
  w.line_open = false;
  w.buffer_size = 0;
  w.buffer.clear();
  w.clock = nullptr;
  w.status_hook = &stderr_status;
  w.window_hook = nullptr;
}

}  // namespace korvex
