// The knc program: command line, control file, up-to-date test, compilation
// into a new index, flag files and semaphores for waiting programs, and the
// interactive test mode. main.cc only hands over argv and the standard streams.
// Thread rules: single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "knc/knc_settings.h"
#include "knc/list_compiler.h"
#include "knc/list_files.h"

namespace korvex {

// Exit codes of knc.
enum KncExit : int {
  kKncOk = 0,
  kKncNoControlFile = -1,  // the shell sees 255
  kKncFailed = 255,
};

struct KncSwitches {
  bool silent = false;   // -S
  bool verbose = false;  // -O
  bool compile = false;  // -C
  bool force = false;    // -F
  bool regions = false;  // -R
  bool test = false;     // -T
  bool help = false;     // -? or -h, or no arguments
};

// Reads the switches: '/' becomes '-', a switch is known by its first two
// characters without regard to case, unknown arguments are ignored, and
// nothing after -T is looked at.
[[nodiscard]] KncSwitches parse_knc_switches(const std::vector<std::string>& args);

struct KncStreams {
  FILE* in = stdin;    // test-mode input
  FILE* out = stdout;  // result lines, verbose lines
  FILE* err = stderr;  // messages and progress
};

struct KncEnvironment {
  std::string control_dir;   // where knc.ctl is looked for (trailing '/')
  size_t memory_runs = 4096; // runs kept in memory before run files
  int semaphore_wait_ms = 60000;
  int semaphore_poll_ms = 300;
};

// The directory of the program: $KORVEX, else the directory of the program's
// file, else the current directory; with a trailing '/'.
[[nodiscard]] std::string knc_program_dir(const char* argv0);

// Runs knc; returns the exit code.
int knc_main(const std::vector<std::string>& args, const KncEnvironment& env,
             const KncStreams& streams);

// The up-to-date test: true when the newest index of the nodelist directory
// names exactly these lists with the same dates and times, and all exist.
[[nodiscard]] bool index_up_to_date(const KncSettings& settings,
                                    const std::vector<ResolvedList>& lists);

struct CompileSummary {
  std::string index_path;
  uint64_t records = 0;     // records the lists gave
  uint64_t written = 0;     // records in the index
  uint64_t duplicates = 0;  // records dropped for a later line of the same address
  int problems = 0;         // list lines reported
  size_t runs = 0;
  size_t runs_on_disk = 0;
};

// Compiles the lists into a new index of the nodelist directory, with the
// reduced lists and (with options.region_files) the region files. Returns
// false after reporting why; the previous index then stays.
[[nodiscard]] bool compile_nodelists(const KncSettings& settings,
                                     const std::vector<ResolvedList>& lists,
                                     const CompileOptions& options, const KncStreams& streams,
                                     CompileSummary* summary);

}  // namespace korvex
