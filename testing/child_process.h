// Starts child processes for tests: a peer program (sz, rz) with its
// standard input and output on one descriptor, or a program (korvex, ifcico,
// korvex_dial) headless with its output in a file. The child is killed and
// reaped when the object goes. Thread rules: one owner thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { kill_now(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (a path) in dir with stdin and stdout on fd and stderr to
  // stderr_path; false when it could not be started.
  bool start(const std::vector<std::string>& argv, int fd, const std::string& dir,
             const std::string& stderr_path);
  // Runs argv[0] (looked up on PATH when it has no slash) with exactly the
  // environment env, input from /dev/null, output and errors to out_path.
  bool start_headless(std::vector<std::string> argv, std::vector<std::string> env,
                      const std::string& out_path);
  // Waits up to timeout_ms: the exit code (128 + signal), or -1 when it still
  // runs (it is left running). Once the child ended, its code again.
  int wait(int timeout_ms);
  // As wait, but a child still running at the end is killed (-1).
  int wait_or_kill(int timeout_ms);
  // SIGTERM, then waits up to 20 s: as wait.
  int stop();
  bool running() const { return pid_ > 0; }
  void signal(int sig);
  void kill_now();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
};

// Starts argv[0] as start_headless does, without an owner: the child's pid,
// or -1 when it could not be started.
pid_t spawn_headless(std::vector<std::string> argv, std::vector<std::string> env,
                     const std::string& out_path);

// The path of a program found in /usr/bin or /bin, empty when missing.
std::string find_program(const std::vector<std::string>& names);

}  // namespace korvex::testing
