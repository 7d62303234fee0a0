/*
 * Forks a peer program, wires its stdin and stdout to one descriptor and collects its exit. start
 * records the child's pid, and wait or the destructor reaps it. Once wait has reaped it, pid_ goes
 * back to -1, so a number the system may have reused is not signalled.
 */
#include "protocols/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvex::testing {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::start(const std::vector<std::string>& argv, int fd, const std::string& dir,
                         const std::string& stderr_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK belongs to the open file description, so it is cleared for descriptors 0 and 1 as
    // well, and for the caller's own copy.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    dup2(fd, 0);
    dup2(fd, 1);
    if (err >= 0) dup2(err, 2);
    for (int i = 3; i < 1024; ++i) close(i);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal becomes 128 plus its number: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

std::string find_program(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      std::string p = std::string(dir) + n;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return {};
}

}  // namespace korvex::testing
