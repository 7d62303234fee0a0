/*
 * Stores refused sessions as text, one line per record, in a single file of the flag directory.
 * Recording appends a line, reading parses the file and leaves it in place, and taking moves it
 * aside, parses it and deletes it. Without a flag directory, recording fails and both readers give
 * an empty list.
 */
#include "outbound/session_results.h"

#include <cstdio>
#include <unistd.h>

#include "common/text.h"
#include "platform/platform.h"

namespace korvex {
namespace {

std::string results_path(const std::string& flag_dir) {
  return path_with_slash(flag_dir) + kSessionResultsFile;
}

// "2:5020/100.0 1 1765870000 1"
std::vector<SessionRefusalRecord> parse_records(const std::string& text) {
  std::vector<SessionRefusalRecord> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    int zone = 0, net = 0, node = 0, point = 0, refusal = 0, task = 0;
    long long time = 0;
    // All seven fields must convert; a blank line or one short of a field is dropped and parsing
    // goes on with the next.
    if (std::sscanf(line.c_str(), "%d:%d/%d.%d %d %lld %d", &zone, &net, &node, &point, &refusal,
                    &time, &task) != 7) {
      continue;
    }
    if (refusal < 1 || refusal > 3) continue;
    SessionRefusalRecord r;
    r.address = Address{static_cast<int16_t>(zone), static_cast<int16_t>(net),
                        static_cast<int16_t>(node), static_cast<int16_t>(point)};
    r.refusal = static_cast<SessionRefusal>(refusal);
    r.time = time;
    r.task = task;
    out.push_back(r);
  }
  return out;
}

}  // namespace

bool record_session_refusal(const std::string& flag_dir, const SessionRefusalRecord& r) {
  if (flag_dir.empty()) return false;
  // Six int fields of at most 11 characters, a time of at most 20, six separators and the newline
  // make 93, so 96 bytes also hold the terminator.
  char line[96];
  std::snprintf(line, sizeof line, "%d:%d/%d.%d %d %lld %d\n", r.address.zone, r.address.net,
                r.address.node, r.address.point, static_cast<int>(r.refusal),
                static_cast<long long>(r.time), r.task);
  File f;
  if (!f.open(results_path(flag_dir), File::Mode::kAppend).ok()) return false;
  const bool ok = f.write(line, static_cast<int64_t>(std::char_traits<char>::length(line))).ok();
  // Closing comes first in the expression so that it also happens after a failed write.
  return f.close().ok() && ok;
}

std::vector<SessionRefusalRecord> read_session_refusals(const std::string& flag_dir) {
  std::string text;
  if (flag_dir.empty() || !read_file(results_path(flag_dir), &text).ok()) return {};
  return parse_records(text);
}

std::vector<SessionRefusalRecord> take_session_refusals(const std::string& flag_dir) {
  if (flag_dir.empty()) return {};
  // Moving before reading means a refusal recorded afterwards goes to a file under the usual name
  // and is not deleted with this batch. The process id keeps two processes from taking to the same
  // name.
  const std::string taken =
      results_path(flag_dir) + "." + std::to_string(static_cast<long>(::getpid()));
  if (!move_file(results_path(flag_dir), taken, true).ok()) return {};
  std::string text;
  (void)read_file(taken, &text);
  (void)remove_file(taken);
  return parse_records(text);
}

}  // namespace korvex
