// The program's exit codes (errorlevels). The exit code is 0 while the
// program runs; any part may set one, and the main loop ends once it is
// non-zero. An EXIT event or the "Exit" command may set any other value.
#pragma once

namespace korvex {

enum ExitCode : int {
  kExitNormal = 0,        // normal end by an event, or the terminal-only run
  kExitStartFailure = 1,  // language file not accepted, console not usable, corrupt event
  kExitNoResources = 2,   // buffers not allocated, configuration not loaded
  kExitDiskFull = 3,      // too little disk space; the queue is not saved
  kExitNoModem = 5,       // the modem does not answer, or the port cannot be reopened
  kExitNetworkLost = 6,   // the packets directory on a network drive is gone
  kExitPortFailure = 7,   // the port cannot be opened or reopened
  kExitOperator = 10,     // the operator pressed Alt-X or Alt-Q
};

}  // namespace korvex
