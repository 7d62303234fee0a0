// Starts the built korvex as a headless child process for end-to-end tests:
// standard output and errors go to <dir>console.out, input from /dev/null,
// KORVEX=<dir>. Test code only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex::testing {

// The child's pid, or -1 when it could not be started. tz: the child's TZ.
inline pid_t spawn_headless_korvex(const std::string& dir, std::vector<std::string> args,
                                   const std::string& tz = "UTC") {
  std::vector<std::string> env_text = {"KORVEX=" + dir, "PATH=/usr/bin:/bin", "TZ=" + tz};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = std::string(KORVEX_BIN_DIR) + "/korvex";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = dir + "console.out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace korvex::testing
