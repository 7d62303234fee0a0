// Starts a peer program (sz, rz) with its standard input and output on one
// descriptor, for the protocol tests. Thread rules: one owner thread.
#pragma once

#include <string>
#include <vector>

namespace korvex::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (a path) in dir with stdin and stdout on fd and stderr to
  // stderr_path; false when it could not be started.
  bool start(const std::vector<std::string>& argv, int fd, const std::string& dir,
             const std::string& stderr_path);
  // Waits up to timeout_ms; the exit status, or -1 (killed after the wait).
  int wait(int timeout_ms);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// The path of a program found in /usr/bin or /bin, empty when missing.
std::string find_program(const std::vector<std::string>& names);

}  // namespace korvex::testing
