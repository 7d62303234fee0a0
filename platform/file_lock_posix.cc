// The POSIX (Linux) implementation of file_lock.h: open-file-description
// locks (F_OFD_SETLK), which belong to the open file and not to the process.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_lock.h"

namespace korvex {
namespace {

// fcntl may report a conflicting lock as either EAGAIN or EACCES, so both become kExists.
// sys_error keeps the raw errno.
Status lock_error(std::string_view op, int err) {
  Status s;
  s.sys_error = err;
  if (err == EAGAIN || err == EACCES) {
    s.code = StatusCode::kExists;
  } else if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
    s.code = StatusCode::kUnsupported;
  } else {
    s.code = StatusCode::kIoError;
  }
  s.message = std::string(op) + ": " + strerror(err);
  return s;
}

struct flock whole_file(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  fl.l_pid = 0;  // required for open-file-description locks
  return fl;
}

}  // namespace

Status lock_file(File& file, LockKind kind) {
  if (!file.is_open()) return lock_error("lock", EBADF);
  // A shared lock needs a file open for reading and an exclusive one a file open for writing;
  // otherwise fcntl fails with EBADF, which comes back as kIoError.
  struct flock fl = whole_file(kind == LockKind::kShared ? F_RDLCK : F_WRLCK);
  if (fcntl(file.fd(), F_OFD_SETLK, &fl) != 0) return lock_error("lock", errno);
  return {};
}

Status unlock_file(File& file) {
  if (!file.is_open()) return lock_error("unlock", EBADF);
  struct flock fl = whole_file(F_UNLCK);
  if (fcntl(file.fd(), F_OFD_SETLK, &fl) != 0) return lock_error("unlock", errno);
  return {};
}

bool locked_elsewhere(std::string_view path, LockKind kind) {
  std::string p(path);
  // Closing this extra descriptor leaves the locks of other open files alone, because they belong
  // to the open file; with process-owned locks the close would drop them.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl = whole_file(kind == LockKind::kShared ? F_RDLCK : F_WRLCK);
  // The query takes no lock: it overwrites fl with a conflicting lock, or sets l_type to F_UNLCK
  // when there is none.
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool still_at_path(const File& file, std::string_view path) {
  if (!file.is_open()) return false;
  struct stat open_st, path_st;
  if (fstat(file.fd(), &open_st) != 0) return false;
  // lstat looks at a symbolic link itself, not at its target.
  if (lstat(std::string(path).c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace korvex
