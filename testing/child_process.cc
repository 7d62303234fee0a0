/*
 * Launches a program by fork and exec or by posix_spawnp, then polls, signals or kills it. A
 * positive pid_ stands for a child that has not been reaped; wait and kill_now reset it to -1
 * after waitpid, so a later signal cannot reach a reused process number. code_ keeps the last
 * collected result for repeated calls to wait.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvex::testing {

bool ChildProcess::start(const std::vector<std::string>& argv, int fd, const std::string& dir,
                         const std::string& stderr_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    if (chdir(dir.c_str()) != 0) _exit(126);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int flags = fcntl(fd, F_GETFL);
    // The flag belongs to the open file description, so clearing it also affects the parent's
    // descriptor for the same end.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    dup2(fd, 0);
    dup2(fd, 1);
    if (err >= 0) dup2(err, 2);
    // An inherited copy of the other end would keep the line open and hide end of file.
    for (int i = 3; i < 1024; ++i) close(i);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  code_ = -1;
  return true;
}

pid_t spawn_headless(std::vector<std::string> argv, std::vector<std::string> env,
                     const std::string& out_path) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order added: descriptor 1 must be open before it is copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool ChildProcess::start_headless(std::vector<std::string> argv, std::vector<std::string> env,
                                  const std::string& out_path) {
  pid_ = spawn_headless(std::move(argv), std::move(env), out_path);
  code_ = -1;
  return pid_ > 0;
}

int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return code_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit with 3 gives 3; a death by SIGTERM (15) gives 128 + 15 = 143.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ChildProcess::wait_or_kill(int timeout_ms) {
  const int code = wait(timeout_ms);
  // wait clears pid_ when it reaps, so a positive value here means the time ran out.
  if (pid_ > 0) kill_now();
  return code;
}

int ChildProcess::stop() {
  signal(SIGTERM);
  return wait(20000);
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string find_program(const std::vector<std::string>& names) {
  // Name order outranks directory order: the second name is tried after the first failed in all
  // three directories.
  for (const auto& n : names) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      std::string p = std::string(dir) + n;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return {};
}

}  // namespace korvex::testing
