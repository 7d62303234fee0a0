#include "outbound/flow_file.h"

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "outbound/case_path.h"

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
      log_line(kDefaultLogColour, message(419), l.path.c_str());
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

Status append_flow_line(std::string_view flow_path, char prefix, std::string_view file) {
  std::string target = path_for_write(flow_path);
  std::string dir = path_dir(target);
  if (!dir.empty()) {
    Status st = make_dirs(dir);
    if (!st.ok()) return st;
  }
  std::string text = format_flow_line(prefix, file);
  File f;
  Status st = f.open(target, File::Mode::kAppend);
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
  std::string data;
  Status st = read_file(flow_path, &data);
  if (!st.ok()) return st;
  std::string kept;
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
  std::string temp(flow_path);
  temp.back() = '~';
  if (!kept.empty()) {
    st = write_file(temp, kept);
    if (!st.ok()) {
      log_line(kDefaultLogColour, "Cannot write %s: %s", temp.c_str(), st.message.c_str());
      (void)remove_file(temp);
      kept.clear();
    }
  }
  // The old list goes first so that its sent files are never offered again.
  Status rm = remove_file(flow_path);
  if (!rm.ok()) {
    Status tr = truncate_file(flow_path, 0);
    if (!tr.ok()) return tr;
  }
  if (kept.empty()) {
    *deleted = rm.ok();
    return {};
  }
  return move_file(temp, flow_path, true);
}

}  // namespace korvex
