#include "outbound/flow_file.h"

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "outbound/case_path.h"
#include "platform/file_lock.h"

namespace korvex {

namespace {

// Bad lines logged per file before only a count follows.
constexpr int kMaxReportedLines = 5;

bool has_control_byte(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') return true;
  }
  return false;
}

FlowAction action_of(char prefix) {
  switch (prefix) {
    case '^':
    case '-':
    case '=':
      return FlowAction::kDelete;
    case '#':
      return FlowAction::kTruncate;
    default:
      return FlowAction::kKeep;
  }
}

// Splits bytes into lines at LF; a CR before the LF belongs to the line end.
template <typename Fn>
void for_each_line(std::string_view data, Fn fn) {
  size_t number = 0;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data = lf == std::string_view::npos ? std::string_view{} : data.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(++number, line);
  }
}

}  // namespace

bool ends_with_line_end(std::string_view path, int64_t size) {
  if (size <= 0) return true;
  File f;
  char last = 0;
  if (!f.open(path, File::Mode::kRead).ok() || !f.read_at(size - 1, &last, 1)) return true;
  return last == '\n';
}

FlowLineKind parse_flow_line(std::string_view raw, FlowLine* out) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  out->kind = FlowLineKind::kEmpty;
  out->prefix = '\0';
  out->action = FlowAction::kKeep;
  out->path.clear();
  out->file.clear();
  out->exists = true;
  if (raw.size() > kFlowLineMax) return out->kind = FlowLineKind::kTooLong;
  if (has_control_byte(raw)) return out->kind = FlowLineKind::kBinary;
  std::string_view s = trim(raw);
  if (s.empty()) return out->kind;
  if (s[0] == ';') return out->kind = FlowLineKind::kComment;
  if (s[0] == '~') {
    out->prefix = '~';
    out->path = path_from_config(trim(s.substr(1)));
    return out->kind = FlowLineKind::kSent;
  }
  if (s[0] == '^' || s[0] == '-' || s[0] == '=' || s[0] == '#' || s[0] == '+') {
    out->prefix = s[0];
    out->action = action_of(s[0]);
    s = trim(s.substr(1));
    if (s.empty()) return out->kind;
  }
  out->path = path_from_config(s);
  return out->kind = FlowLineKind::kFile;
}

std::vector<FlowLine> parse_flow_text(std::string_view data, std::string_view source) {
  std::vector<FlowLine> lines;
  int bad = 0;
  for_each_line(data, [&](size_t number, std::string_view text) {
    FlowLine line;
    FlowLineKind kind = parse_flow_line(text, &line);
    line.number = number;
    if (kind == FlowLineKind::kTooLong || kind == FlowLineKind::kBinary) {
      if (++bad <= kMaxReportedLines) {
        log_line(kDefaultLogColour, "%.*s: line %zu skipped (%s)", static_cast<int>(source.size()),
                 source.data(), number,
                 kind == FlowLineKind::kTooLong ? "too long" : "not text");
      }
    }
    lines.push_back(std::move(line));
  });
  if (bad > kMaxReportedLines) {
    log_line(kDefaultLogColour, "%.*s: %d bad lines skipped", static_cast<int>(source.size()),
             source.data(), bad);
  }
  return lines;
}

std::vector<FlowLine> flow_files_of(const std::vector<FlowLine>& lines) {
  std::vector<FlowLine> out;
  for (const FlowLine& l : lines) {
    if (l.kind == FlowLineKind::kFile) out.push_back(l);
  }
  return out;
}

Status read_flow_file(std::string_view path, std::vector<FlowLine>* lines, bool check_files) {
  std::string data;
  Status st = read_file(path, &data);
  if (!st.ok()) return st;
  *lines = parse_flow_text(data, path);
  if (!check_files) return st;
  for (FlowLine& l : *lines) {
    if (l.kind != FlowLineKind::kFile) continue;
    std::optional<std::string> found = find_any_case(l.path);
    if (found && !dir_exists(*found)) {
      l.file = *found;
    } else {
      l.exists = false;
      log_line(kDefaultLogColour, message(kMsgFlowFileNotFound), l.path.c_str());
    }
  }
  return st;
}

std::string format_flow_line(char prefix, std::string_view path) {
  std::string s;
  if (prefix != '\0') s += prefix;
  s += path;
  s += "\r\n";
  return s;
}

namespace {

// Opens the flow file at path and takes its lock, waiting a little for a
// rewrite or another append to finish; a file replaced meanwhile is opened
// again. kNotFound when it does not exist and mode does not create.
Status open_locked(const std::string& path, File::Mode mode, File* out) {
  for (int tries = 0; tries < 200; ++tries) {
    File f;
    Status st = f.open(path, mode);
    if (!st.ok()) return st;
    st = lock_file(f, LockKind::kExclusive);
    if (st.code == StatusCode::kExists) {
      sleep_ms(20);
      continue;
    }
    if (!still_at_path(f, path)) continue;
    *out = std::move(f);
    return {};
  }
  Status busy;
  busy.code = StatusCode::kExists;
  busy.message = path + ": locked by another program";
  return busy;
}

// The whole content of an open file.
Status read_all(File& f, std::string* out) {
  out->clear();
  if (f.seek(0) < 0) return Status{StatusCode::kIoError, 0, "seek"};
  char buf[8192];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf);
    if (n < 0) return Status{StatusCode::kIoError, 0, "read"};
    if (n == 0) return {};
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Status append_flow_line(std::string_view flow_path, char prefix, std::string_view file) {
  std::string target = path_for_write(flow_path);
  std::string dir = path_dir(target);
  if (!dir.empty()) {
    Status st = make_dirs(dir);
    if (!st.ok()) return st;
  }
  std::string text = format_flow_line(prefix, file);
  // Under the lock a rewrite cannot drop the line between its read and
  // its replacing the file.
  File f;
  Status st = open_locked(target, File::Mode::kAppend, &f);
  if (!st.ok()) return st;
  int64_t size = f.size();
  // A last line without its line end would run into ours.
  if (!ends_with_line_end(target, size)) text = "\r\n" + text;
  st = f.write(text.data(), static_cast<int64_t>(text.size()));
  if (!st.ok()) {
    if (size >= 0) (void)f.truncate(size);
    return st;
  }
  return f.close();
}

Status rewrite_flow_file(std::string_view flow_path, const std::vector<std::string>& sent,
                         bool* deleted) {
  *deleted = false;
  const std::string path(flow_path);
  File f;
  Status st = open_locked(path, File::Mode::kReadWrite, &f);
  if (!st.ok()) return st;
  std::string data;
  std::string kept;
  // A program that appends without taking the lock is seen by the size
  // check before the file is replaced: its line is read and kept too.
  for (int pass = 0; pass < 10; ++pass) {
    st = read_all(f, &data);
    if (!st.ok()) return st;
    kept.clear();
    for_each_line(data, [&](size_t, std::string_view text) {
      FlowLine line;
      FlowLineKind kind = parse_flow_line(text, &line);
      if (kind == FlowLineKind::kSent) return;
      if (kind == FlowLineKind::kFile) {
        for (const std::string& s : sent) {
          if (s == line.path) return;
        }
      }
      if (kind == FlowLineKind::kEmpty) return;
      kept.append(text);
      kept.append("\r\n");
    });
    if (f.size() == static_cast<int64_t>(data.size())) break;
  }
  std::string temp = path;
  temp.back() = '~';
  if (!kept.empty()) {
    st = write_file(temp, kept);
    if (!st.ok()) {
      log_line(kDefaultLogColour, "Cannot write %s: %s", temp.c_str(), st.message.c_str());
      (void)remove_file(temp);
      kept.clear();
    }
  }
  if (f.size() != static_cast<int64_t>(data.size())) {
    // Still growing after every look: keep it whole rather than lose a line.
    (void)remove_file(temp);
    return Status{StatusCode::kIoError, 0, path + ": still being written, not rewritten"};
  }
  if (kept.empty()) {
    // The old list goes so that its sent files are never offered again.
    Status rm = remove_file(path);
    if (!rm.ok()) {
      Status tr = f.truncate(0);
      if (!tr.ok()) return tr;
    }
    *deleted = rm.ok();
    return {};
  }
  // One step from the old list to the new: no moment with both or neither.
  st = move_file(temp, path, true);
  if (!st.ok()) {
    // The sent files must not go again; the unsent lines stay in the
    // temporary list.
    Status tr = f.truncate(0);
    if (!tr.ok()) return tr;
  }
  return st;
}

}  // namespace korvex
