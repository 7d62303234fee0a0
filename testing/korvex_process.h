// Starts the built korvex as a headless child process for end-to-end tests:
// standard output and errors go to <dir>console.out, input from /dev/null,
// KORVEX=<dir>. Test code only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/child_process.h"

namespace korvex::testing {

// The child's pid, or -1 when it could not be started. tz: the child's TZ.
inline pid_t spawn_headless_korvex(const std::string& dir, std::vector<std::string> args,
                                   const std::string& tz = "UTC") {
  args.insert(args.begin(), std::string(KORVEX_BIN_DIR) + "/korvex");
  return spawn_headless(std::move(args), {"KORVEX=" + dir, "PATH=/usr/bin:/bin", "TZ=" + tz},
                        dir + "console.out");
}

}  // namespace korvex::testing
