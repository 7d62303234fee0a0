// Remote execution for the robot's EXEC command, in the safe form: off
// unless the configuration names a command and the senders allowed to use
// it; allowed only with the all-rights password, in a password-protected
// session with the sender. The message never reaches a shell: its lines go
// into a data file whose path is the only thing the configured command is
// given. Every attempt is logged, refused or not. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"

namespace korvex {

// What decides whether an EXEC may run.
struct RemoteExecGate {
  std::string command;                     // Remote_Exec_Command; empty: off
  bool sender_allowed = false;             // Remote_Exec matches the requester
  bool all_rights = false;                 // the k-password was given
  bool in_session = false;                 // the message came in a session...
  bool protected_session = false;          // ...whose password was checked...
  std::vector<Address> session_addresses;  // ...with these addresses
};

// Empty when the command may run, else why not (for the log).
[[nodiscard]] std::string remote_exec_refusal(const RemoteExecGate& gate, const Address& requester);

// The lines of a message text as the data file holds them: CR ends a line,
// LF is ignored, leading blanks skipped, a line cut at 99 characters, lines
// beginning with '-', '*' or 0x01 left out.
[[nodiscard]] std::vector<std::string> remote_exec_lines(std::string_view text);

// "*F" in the configured command replaced by the data file's path in
// single quotes (the path is ours; no text of the message goes in).
[[nodiscard]] std::string remote_exec_command_line(std::string_view command,
                                                   std::string_view data_path);

// What the command needs from the mailer.
class RemoteExecHooks {
 public:
  virtual ~RemoteExecHooks() = default;
  // Runs the command line through the shell; its exit code.
  virtual int run(const std::string& command_line) = 0;
  // The report file is ready: it goes to the requester (and the notify
  // address) while it exists.
  virtual void deliver_report(const std::string& report_path) = 0;
};

// The EXEC command: checks the gate (logging the refusal), writes the
// message's lines to "K-SERV.DAT" in work_dir, the report "K-SERVER.TXT"
// (its first line report_title, then the lines and the command's exit
// code), runs the configured command, hands the report over and removes
// both files. Returns 0, or -1 when refused or a file cannot be written.
[[nodiscard]] int remote_execute(const RemoteExecGate& gate, const Address& requester,
                                 std::string_view text, const std::string& work_dir,
                                 std::string_view report_title, RemoteExecHooks& hooks);

}  // namespace korvex
