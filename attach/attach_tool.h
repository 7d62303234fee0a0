// The file attach utility: queues files for FidoNet nodes as file-attach
// netmail messages, Binkley-style flow-file lines, file-box copies or box
// list lines. Single-threaded; reads the environment and a few keys of the
// mailer's configuration file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvex {

// Exit codes of attach.
inline constexpr int kAttachDone = 0;
inline constexpr int kAttachSyntax = 1;
inline constexpr int kAttachSetup = 2;       // configuration, directories, box names
inline constexpr int kAttachOwnAddress = 3;  // own address missing or invalid
inline constexpr int kAttachListFile = 4;    // a list file cannot be opened
inline constexpr int kAttachSkipped = 5;     // a file or destination skipped, or not written
inline constexpr int kAttachMessage = 8;     // a message file cannot be created

// Runs attach over its arguments (without the program name); results go to
// out, errors and the prompt to err, the -A answer comes from in.
int run_attach(const std::vector<std::string>& args, FILE* out, FILE* err, FILE* in);

}  // namespace korvex
