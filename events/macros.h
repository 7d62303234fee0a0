// The macros of configured commands: "*A" to "*Y" in a PROCESS list, a Key
// action or an event command are replaced by the node's address, paths,
// the time and the port's data before the command runs. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"

namespace korvex {

// Longest expanded command; expansion stops there.
inline constexpr size_t kMaxExpandedCommand = 270;

// The context one command runs in.
struct MacroContext {
  Address address{-1, -1, -1, -1};  // all -1: no node
  int number = 0;
  std::string file;  // may come from a remote
};

// What the macros read from the running mailer.
struct MacroValues {
  std::string bso_dir;         // *D: the node's BSO directory, without the node's own name
  std::string own_path;        // *X: the node's own-outbound path without extension
  int port_number = 0;         // *P: PORT + 1
  unsigned port_handle = 0;    // *O: 0 when the port is closed
  unsigned process_id = 0;     // *I
  int64_t local_seconds = 0;   // *M, *C, *Y: local wall-clock seconds
  unsigned long lock_baud = 0; // *L
  unsigned long speed = 0;     // *B
  int task = 1;                // *T
  std::string log_file;        // *G
  int bbs_minutes = 0;         // *H: minutes left in the BBS_TIME window
};

// Replaces each "*" macro; other "*" pairs stay as written. A file name or
// path that holds anything but letters, digits and "._-/+" is put in single
// quotes, so that a name a remote chose reaches the command as one word; a
// quoted value that would pass the length limit ends the expansion before
// it, never cut inside its quotes.
[[nodiscard]] std::string expand_macros(std::string_view text, const MacroContext& context,
                                        const MacroValues& values);

// A text as one shell word: unchanged when it is plain, else in single quotes.
[[nodiscard]] std::string shell_word(std::string_view text);

}  // namespace korvex
