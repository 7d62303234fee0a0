#include "netmail/remote_execute.h"

#include <algorithm>

#include "common/log_sink.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr size_t kLineMax = 99;

std::string address_text(const Address& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point);
}

}  // namespace

std::string remote_exec_refusal(const RemoteExecGate& g, const Address& requester) {
  if (g.command.empty()) return "remote execution is not configured (Remote_Exec_Command)";
  if (!g.sender_allowed) return "the sender is not allowed (Remote_Exec)";
  if (!g.all_rights) return "no k-password";
  if (!g.in_session) return "the message did not come in a session";
  if (!g.protected_session) return "the session was not password-protected";
  if (std::find(g.session_addresses.begin(), g.session_addresses.end(), requester) ==
      g.session_addresses.end()) {
    return "the sender was not the session's remote";
  }
  return {};
}

std::vector<std::string> remote_exec_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  bool leading = true;
  auto finish = [&] {
    if (!line.empty() && line[0] != '-' && line[0] != '*' && line[0] != '\x01') {
      lines.push_back(line);
    }
    line.clear();
    leading = true;
  };
  for (char c : text) {
    if (c == '\0') break;
    if (c == '\r') {
      finish();
      continue;
    }
    if (c == '\n') continue;
    if (leading && c == ' ') continue;
    leading = false;
    // A line growing past its limit is dropped; collection starts again.
    if (line.size() >= kLineMax) line.clear();
    line.push_back(c);
  }
  finish();
  return lines;
}

std::string remote_exec_command_line(std::string_view command, std::string_view data_path) {
  std::string quoted = "'";
  for (char c : data_path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '*' && i + 1 < command.size() && command[i + 1] == 'F') {
      out += quoted;
      ++i;
    } else {
      out.push_back(command[i]);
    }
  }
  return out;
}

int remote_execute(const RemoteExecGate& gate, const Address& requester, std::string_view text,
                   const std::string& work_dir, std::string_view report_title,
                   RemoteExecHooks& hooks) {
  const std::string who = address_text(requester);
  const std::string refusal = remote_exec_refusal(gate, requester);
  if (!refusal.empty()) {
    log_line(kDefaultLogColour, "! Remote execution for %s refused: %s", who.c_str(),
             refusal.c_str());
    return -1;
  }
  const std::vector<std::string> lines = remote_exec_lines(text);
  const std::string data = path_join(work_dir, "K-SERV.DAT");
  const std::string report = path_join(work_dir, "K-SERVER.TXT");
  std::string data_text;
  for (const std::string& l : lines) data_text += l + "\n";
  if (!write_file(data, data_text).ok()) {
    log_line(kDefaultLogColour, "! Remote execution for %s: cannot write %s", who.c_str(),
             data.c_str());
    return -1;
  }
  (void)set_owner_only(data);
  std::string report_text = std::string(report_title) + "\r\n";
  for (const std::string& l : lines) report_text += l + "\r\n";
  if (!write_file(report, report_text).ok()) {
    log_line(kDefaultLogColour, "! Remote execution for %s: cannot write %s", who.c_str(),
             report.c_str());
    (void)remove_file(data);
    return -1;
  }
  // What the command prints goes into the report.
  const std::string command_line = "(" + remote_exec_command_line(gate.command, data) + ") >>" +
                                   remote_exec_command_line("*F", report) + " 2>&1";
  log_line(kDefaultLogColour, "Remote execution for %s: %s (%zu lines of data)", who.c_str(),
           gate.command.c_str(), lines.size());
  for (const std::string& l : lines) log_line(kDefaultLogColour, "  %s", l.c_str());
  const int code = hooks.run(command_line);
  log_line(kDefaultLogColour, "Remote execution for %s ended with %d", who.c_str(), code);
  std::string tail;
  (void)read_file(report, &tail);
  tail += "\r\nExit code " + std::to_string(code) + "\r\n";
  if (write_file(report, tail).ok()) hooks.deliver_report(report);
  (void)remove_file(report);
  (void)remove_file(data);
  return 0;
}

}  // namespace korvex
