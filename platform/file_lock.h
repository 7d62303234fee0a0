// Advisory locks between tasks on shared files: a file being received, a
// file being sent, a flow file being rewritten. Used by the session file
// handling and the outbound. Any thread; a lock belongs to one open File.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace korvex {

// Contract of every lock here:
// - it is advisory: it binds only programs that ask for it (our tasks, and
//   tools that take fcntl or flock locks); a plain writer is not stopped;
// - it is held by the open file (not by the process or the thread), so two
//   Files of one process exclude each other as two tasks do;
// - closing the File releases it, and so does the end of the process,
//   however it ends: a killed task never leaves a lock behind;
// - nothing here waits: a lock that is taken elsewhere is reported at once.

enum class LockKind {
  kShared,     // readers: others may read, nobody may write
  kExclusive,  // one writer: nobody else may lock the file
};

// Takes the lock on the whole file. kExists when another open file holds a
// lock that conflicts; kUnsupported when the file system has no locks (the
// caller then goes on without).
Status lock_file(File& file, LockKind kind);
// Gives the lock back (closing the File does the same).
Status unlock_file(File& file);
// True when another open file holds a lock on path that would conflict
// with `kind`; false when the file does not exist or is free.
bool locked_elsewhere(std::string_view path, LockKind kind = LockKind::kExclusive);
// True while the open file is the one that path names (not deleted or
// replaced since it was opened).
bool still_at_path(const File& file, std::string_view path);

}  // namespace korvex
