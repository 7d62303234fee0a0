// The main loop: waits between calls, watching the keyboard, the signals and
// the configuration file, until an exit code is set. Main thread only.
#pragma once

namespace korvex {

// Runs until the exit code is non-zero.
void main_loop();

}  // namespace korvex
