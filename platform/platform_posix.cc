// The POSIX (Linux) implementation of platform.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/platform.h"

// Turns the portable file, process, signal and semaphore calls into Linux system calls. Path
// functions copy their string_view into a std::string first, because the kernel needs a terminated
// string, and a failed call comes back as a Status built by os_error from errno. File and
// NamedSemaphore each own one handle, give it up when moved from and release it on destruction.
// Signal state lives in process-wide atomics, filled by the install functions and read by the
// handlers. run_command builds the child's arguments and environment before it forks and learns
// the outcome through a pipe and waitpid.
extern char** environ;

namespace korvex {
namespace {

std::string str(std::string_view v) { return std::string(v); }

// Folds errno into the few codes callers branch on and keeps the raw value in sys_error. ENOTDIR
// counts as not found, because a path that runs through a plain file names nothing. EROFS counts
// as refused access and a full quota as a full disk.
Status os_error(const char* op, std::string_view path, int err) {
  Status s;
  s.sys_error = err;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      s.code = StatusCode::kNotFound;
      break;
    case EEXIST:
      s.code = StatusCode::kExists;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      s.code = StatusCode::kAccess;
      break;
    case ENOSPC:
    case EDQUOT:
      s.code = StatusCode::kNoSpace;
      break;
    case ENOTEMPTY:
      s.code = StatusCode::kNotEmpty;
      break;
    case EINVAL:
    case ENAMETOOLONG:
      s.code = StatusCode::kInvalid;
      break;
    case ENOSYS:
    case EOPNOTSUPP:
      s.code = StatusCode::kUnsupported;
      break;
    default:
      s.code = StatusCode::kIoError;
      break;
  }
  s.message = std::string(op) + " " + std::string(path) + ": " + strerror(err);
  return s;
}

// For failures this layer decides on itself: sys_error stays 0, because no system call failed.
Status make_status(StatusCode code, const char* op, std::string_view path,
                   const char* text) {
  Status s;
  s.code = code;
  s.message = std::string(op) + " " + std::string(path) + ": " + text;
  return s;
}

// Uses lstat, so a dangling symbolic link counts as present. The rename and move checks need this,
// since such a link occupies the name even though stat would report nothing there.
bool lexists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Splits a disk name into visible and real form: ".FILE.ZIP" gives name "FILE.ZIP" with hidden
// set, "FILE.ZIP" gives the same name without it. real_name is moved last, because the lines
// before still read it.
DirEntry entry_from_stat(std::string real_name, const struct stat& st) {
  DirEntry e;
  e.hidden = real_name.size() > 1 && real_name[0] == '.';
  e.name = e.hidden ? real_name.substr(1) : real_name;
  e.real_name = std::move(real_name);
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = e.is_dir ? 0 : static_cast<int64_t>(st.st_size);
  e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return e;
}

// Reads the raw names of a directory ("." and ".." left out).
Status read_names(std::string_view dir, std::vector<std::string>* names) {
  std::string d = dir.empty() ? std::string(".") : str(dir);
  DIR* handle = opendir(d.c_str());
  if (!handle) return os_error("opendir", d, errno);
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero beforehand.
  errno = 0;
  while (struct dirent* ent = readdir(handle)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names->emplace_back(n);
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  closedir(handle);
  if (err != 0) return os_error("readdir", d, err);
  return {};
}

// Follows symbolic links, so a link is described by its target and a dangling one fails.
bool stat_in(std::string_view dir, const std::string& name, struct stat* st) {
  std::string full = path_join(dir.empty() ? std::string_view(".") : dir, name);
  return stat(full.c_str(), st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- hidden

Status set_hidden(std::string_view visible_path, bool hidden) {
  std::string visible = str(visible_path);
  std::string twin = hidden_path(visible_path);
  // A name that already starts with a dot is refused, as its twin would be a second level of
  // hiding that the listing cannot map back to one visible name.
  if (path_file(visible).empty() || path_file(visible)[0] == '.') {
    return make_status(StatusCode::kInvalid, "set_hidden", visible, "bad name");
  }
  bool have_visible = lexists(visible);
  bool have_twin = lexists(twin);
  if (have_visible && have_twin) {
    return make_status(StatusCode::kExists, "set_hidden", visible,
                       "both the file and its hidden twin exist");
  }
  if (!have_visible && !have_twin) return os_error("set_hidden", visible, ENOENT);
  // Exactly one of the two exists here, so have_twin alone tells the present state. Asked to hide
  // with the twin present, or to show with only the visible file present, there is nothing to do.
  if (hidden == have_twin) return {};
  const std::string& from = hidden ? visible : twin;
  const std::string& to = hidden ? twin : visible;
  // Never over a file that appeared meanwhile (another task's file of the
  // same name): the caller finds it and chooses another name.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return os_error("rename", from, errno);
  }
  return {};
}

bool is_hidden(std::string_view visible_path) {
  return lexists(hidden_path(visible_path));
}

// ---------------------------------------------------------------- listing

Status list_dir(std::string_view dir, std::string_view pattern,
                std::vector<DirEntry>* out, bool include_hidden) {
  // One open directory and names relative to it: a large outbound is listed
  // without walking the whole path again for every file.
  std::string d = dir.empty() ? std::string(".") : str(dir);
  DIR* handle = opendir(d.c_str());
  if (!handle) return os_error("opendir", d, errno);
  const int fd = dirfd(handle);
  for (;;) {
    // Cleared on each round, since fstatat below may have left an errno from a vanished file that
    // would otherwise look like a readdir failure at the end.
    errno = 0;
    struct dirent* ent = readdir(handle);
    if (ent == nullptr) break;
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    bool dot = n[0] == '.';
    if (dot && !include_hidden) continue;
    // The pattern is tested against the visible name, so "*.ZIP" also finds ".A.ZIP" when hidden
    // files are asked for.
    std::string_view visible = dot ? n.substr(1) : n;
    if (!wildcard_match(pattern, visible)) continue;
    struct stat st;
    if (fstatat(fd, ent->d_name, &st, 0) != 0) continue;  // vanished, or a dangling link
    out->push_back(entry_from_stat(std::string(n), st));
  }
  int err = errno;
  closedir(handle);
  if (err != 0) return os_error("readdir", d, err);
  // Entries are appended to out, and the sort covers the whole vector, including what the caller
  // already had in it. The order is by bytes of the visible name, so it is case-sensitive although
  // the matching is not.
  std::sort(out->begin(), out->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

std::optional<DirEntry> find_file(std::string_view dir, std::string_view name,
                                  bool include_hidden) {
  // Only a single visible name is accepted: a slash would leave dir, and hidden files are asked
  // for by visible name through include_hidden.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  struct stat st;
  // The exact name is tried first with a single stat, so the directory is read only when the case
  // differs or the file is missing.
  if (stat_in(dir, str(name), &st)) return entry_from_stat(str(name), st);
  std::vector<std::string> names;
  if (!read_names(dir, &names).ok()) return std::nullopt;
  // Sorting makes the choice repeatable when several names differ only in case: with "File" and
  // "file" on disk, a search for "FILE" returns "File", as upper case sorts first.
  std::sort(names.begin(), names.end());
  std::string twin = "." + str(name);
  // Order of preference: a visible folded match, the exact hidden twin, a
  // folded hidden twin.
  for (int pass = 0; pass < (include_hidden ? 3 : 1); ++pass) {
    for (const std::string& n : names) {
      bool match = false;
      if (pass == 0) match = n[0] != '.' && names_equal(n, name);
      if (pass == 1) match = n == twin;
      if (pass == 2) match = n[0] == '.' && names_equal(n, twin);
      if (match && stat_in(dir, n, &st)) return entry_from_stat(n, st);
    }
  }
  return std::nullopt;
}

std::optional<std::string> real_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it must be freed after the copy.
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::optional<std::string> resolve_path_case(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // cur holds the part resolved so far, in its spelling on disk. For "/Mail/IN" with "/mail/in" on
  // disk it goes "/", "/mail", "/mail/in". A relative path starts empty, which find_file takes as
  // the current directory.
  std::string cur = path_is_absolute(path) ? "/" : "";
  bool trailing = path.back() == '/';
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(pos, end - pos);
    pos = end + 1;
    if (comp.empty()) continue;
    std::string exact = cur.empty() ? str(comp) : path_join(cur, comp);
    // A component that exists as written is kept without a search, so an exact name wins over a
    // case variant. "." and ".." are passed through unresolved.
    if (comp == "." || comp == ".." || lexists(exact)) {
      cur = exact;
      continue;
    }
    auto found = find_file(cur, comp);
    if (!found) return std::nullopt;
    cur = cur.empty() ? found->real_name : path_join(cur, found->real_name);
  }
  if (trailing) cur = path_with_slash(cur);
  return cur;
}

// ---------------------------------------------------------------- files

std::optional<FileInfo> file_info(std::string_view path) {
  struct stat st;
  // stat follows links, so a dangling link gives nullopt here and file_exists says false, while
  // lexists says true.
  if (stat(str(path).c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = info.is_dir ? 0 : static_cast<int64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return info;
}

bool file_exists(std::string_view path) { return file_info(path).has_value(); }

bool dir_exists(std::string_view path) {
  auto info = file_info(path);
  return info && info->is_dir;
}

int64_t file_size(std::string_view path) {
  auto info = file_info(path);
  return info ? info->size : -1;
}

int64_t file_mtime(std::string_view path) {
  auto info = file_info(path);
  return info ? info->mtime : 0;
}

Status set_file_mtime(std::string_view path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  std::string p = str(path);
  if (utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return os_error("utimensat", p, errno);
  return {};
}

Status create_exclusive(std::string_view path) {
  std::string p = str(path);
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("create", p, errno);
  ::close(fd);
  return {};
}

Status copy_file(std::string_view from, std::string_view to, bool fail_if_exists) {
  std::string src = str(from), dst = str(to);
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error("open", src, errno);
  // Taken from the open descriptor, so mode and times belong to the very file being copied even if
  // the path is replaced meanwhile.
  struct stat st;
  if (fstat(in, &st) != 0) {
    Status s = os_error("stat", src, errno);
    ::close(in);
    return s;
  }
  // With O_EXCL a present target makes the open fail, and the function returns before the clean-up
  // at the end, so the file already there is not deleted.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
  int out = open(dst.c_str(), flags, st.st_mode & 0777);
  if (out < 0) {
    Status s = os_error("create", dst, errno);
    ::close(in);
    return s;
  }
  Status result;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = os_error("read", src, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the block is offered again from done:
    // of 65536 bytes with 40000 taken, the next call gets 25536.
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = os_error("write", dst, errno);
        break;
      }
      done += w;
    }
    if (!result.ok()) break;
  }
  ::close(in);
  if (result.ok()) {
    // Set after the last write, because each write would move the modification time to now. A
    // failure here is ignored and does not spoil the copy.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  // A close error may be a late write error, so it fails the copy; an earlier error is kept in
  // preference to it.
  if (::close(out) != 0 && result.ok()) result = os_error("close", dst, errno);
  // A half-written copy must not pass for the file.
  if (!result.ok()) unlink(dst.c_str());
  return result;
}

Status move_file(std::string_view from, std::string_view to, bool replace) {
  std::string src = str(from), dst = str(to);
  int err = 0;
  if (replace) {
    if (rename(src.c_str(), dst.c_str()) == 0) return {};
    err = errno;
  } else {
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    err = errno;
    // These errors mean the flag is not supported. Others, such as EEXIST for a present target,
    // are final answers and skip the fallback.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // The file system lacks RENAME_NOREPLACE: a hard link is just as
      // exclusive; without hard links, check and rename.
      if (link(src.c_str(), dst.c_str()) == 0) {
        unlink(src.c_str());
        return {};
      }
      err = errno;
      // EEXIST, EXDEV and ENOENT from link are real answers about the two paths. Anything else is
      // taken to mean that hard links do not work here, and the plain rename is tried after a look
      // at the target.
      if (err != EEXIST && err != EXDEV && err != ENOENT) {
        if (lexists(dst)) return os_error("move", dst, EEXIST);
        if (rename(src.c_str(), dst.c_str()) == 0) return {};
        err = errno;
      }
    }
  }
  // Only a move between file systems goes on to copying.
  if (err != EXDEV) return os_error("move", src, err);
  struct stat st;
  if (stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return make_status(StatusCode::kUnsupported, "move", src,
                       "directory across file systems");
  }
  // The copy keeps the replace rule through O_EXCL. The source is deleted only after the copy
  // succeeded, so a failure leaves it in place; if just the final unlink fails, both files exist.
  Status s = copy_file(src, dst, !replace);
  if (!s.ok()) return s;
  if (unlink(src.c_str()) != 0) return os_error("unlink", src, errno);
  return {};
}

Status remove_file(std::string_view path) {
  std::string p = str(path);
  if (unlink(p.c_str()) != 0) return os_error("unlink", p, errno);
  return {};
}

Status remove_dir(std::string_view path) {
  std::string p = str(path);
  if (rmdir(p.c_str()) != 0) {
    // rmdir may report a directory with contents as EEXIST or ENOTEMPTY; both are brought to
    // kNotEmpty.
    return os_error("rmdir", p, errno == EEXIST ? ENOTEMPTY : errno);
  }
  return {};
}

Status make_dirs(std::string_view path) {
  std::string p = str(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return make_status(StatusCode::kInvalid, "mkdir", p, "empty path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so the root is never passed to mkdir. "/a/b"
    // creates "/a", then, with pos at npos, the whole "/a/b", and the loop ends.
    pos = p.find('/', pos + 1);
    std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), 0777) != 0) {
      int err = errno;
      struct stat st;
      // mkdir's error does not matter when the directory is there, whether it was old or made by
      // another task just now. stat follows links, so a link to a directory is accepted too.
      if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error("mkdir", part, err);
    }
  }
  return {};
}

Status set_owner_only(std::string_view path) {
  std::string p = str(path);
  if (chmod(p.c_str(), 0600) != 0) return os_error("chmod", p, errno);
  return {};
}

Status set_executable(std::string_view path) {
  std::string p = str(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return os_error("stat", p, errno);
  // Keeps the permission bits and drops the file type. Each read bit is then shifted two places
  // onto its execute bit: 0644 gives 0444 >> 2 = 0111 and so 0755, while 0600 becomes 0700.
  mode_t mode = st.st_mode & 07777;
  // Execute wherever read is allowed, as chmod +x does under a 022 umask.
  mode |= (mode & 0444) >> 2;
  if (chmod(p.c_str(), mode) != 0) return os_error("chmod", p, errno);
  return {};
}

Status truncate_file(std::string_view path, int64_t size) {
  std::string p = str(path);
  if (truncate(p.c_str(), static_cast<off_t>(size)) != 0) {
    return os_error("truncate", p, errno);
  }
  return {};
}

std::optional<uint64_t> disk_free(std::string_view path) {
  struct statvfs vfs;
  std::string p = path.empty() ? std::string(".") : str(path);
  if (statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize: 1000
  // blocks of 4096 bytes are 4096000. Both are widened first so the product does not overflow 32
  // bits.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

bool is_network_drive(std::string_view path) {
  struct statfs fs;
  std::string p = path.empty() ? std::string(".") : str(path);
  if (statfs(p.c_str(), &fs) != 0) return false;
  // The cast drops any sign extension of f_type, so magics with the top bit set, such as
  // 0xFF534D42, compare equal whatever the width of the field.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP (NetWare)
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return path_with_slash(buf.data());
    // ERANGE means the buffer is too small, and it is doubled, 4096 to 8192 and on. Any other
    // failure, such as a deleted current directory, falls back to "./".
    if (errno != ERANGE) return "./";
    buf.resize(buf.size() * 2);
  }
}

Status change_dir(std::string_view path) {
  std::string p = str(path);
  if (chdir(p.c_str()) != 0) return os_error("chdir", p, errno);
  return {};
}

// ---------------------------------------------------------------- File

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source must forget the descriptor, or its destructor would close the file under the new
  // owner.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Status File::open(std::string_view path, Mode mode) {
  close();
  // Close-on-exec keeps these files out of the children of run_command, apart from the descriptor
  // passed as inherit_fd.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case Mode::kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case Mode::kOpenOrCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  path_ = str(path);
  // After a failed open fd_ is negative and the File counts as closed; path_ keeps the new name
  // for the message.
  fd_ = ::open(path_.c_str(), flags, 0666);
  if (fd_ < 0) return os_error("open", path_, errno);
  return {};
}

int64_t File::read(void* buf, int64_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, static_cast<size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

Status File::write(const void* buf, int64_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error("write", path_, errno);
    // A write that takes nothing is reported as a full disk, which also stops the loop from
    // turning forever. After an error, part of the data may already be in the file.
    if (w == 0) return os_error("write", path_, ENOSPC);
    p += w;
    n -= w;
  }
  return {};
}

bool File::read_at(int64_t offset, void* buf, int64_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd_, p, static_cast<size_t>(n), static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes is a failure, and buf may then be partly filled. pread leaves the
    // file position alone, so this can be mixed with read and seek.
    if (r <= 0) return false;
    p += r;
    n -= r;
    offset += r;
  }
  return true;
}

Status File::write_at(int64_t offset, const void* buf, int64_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = pwrite(fd_, p, static_cast<size_t>(n), static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error("write", path_, errno);
    if (w == 0) return os_error("write", path_, ENOSPC);
    p += w;
    n -= w;
    offset += w;
  }
  return {};
}

int64_t File::seek(int64_t offset) {
  return lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
}

int64_t File::size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

Status File::truncate(int64_t size) {
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return os_error("truncate", path_, errno);
  return {};
}

Status File::set_mtime(int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (futimens(fd_, times) != 0) return os_error("futimens", path_, errno);
  return {};
}

Status File::sync() {
  if (fsync(fd_) != 0) return os_error("fsync", path_, errno);
  return {};
}

bool File::try_lock(bool exclusive) {
  if (fd_ < 0) return false;
  for (;;) {
    // flock ties the lock to the open file description, so a second File opened on the same path
    // conflicts even inside one process. Asking again through the same File converts its lock to
    // the other kind.
    if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the system call so that no later call or destructor closes the same number
  // again. After EINTR Linux has already released the descriptor; a retry could hit one another
  // thread has just been given.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return os_error("close", path_, errno);
  return {};
}

Status read_file(std::string_view path, std::string* out) {
  File f;
  Status s = f.open(path, File::Mode::kRead);
  if (!s.ok()) return s;
  // Cleared only after the open succeeded, so a missing file leaves out untouched; a later read
  // error leaves it with what was read so far.
  out->clear();
  char buf[65536];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf);
    if (n < 0) return os_error("read", path, errno);
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return {};
}

Status write_file(std::string_view path, std::string_view data) {
  File f;
  Status s = f.open(path, File::Mode::kCreate);
  if (!s.ok()) return s;
  s = f.write(data.data(), static_cast<int64_t>(data.size()));
  // The close is explicit because the destructor would drop its error. A write error comes first
  // and wins.
  Status c = f.close();
  return s.ok() ? c : s;
}

// ---------------------------------------------------------------- environment

std::optional<std::string> get_env(std::string_view name) {
  const char* v = getenv(str(name).c_str());
  // A variable that is set but empty gives an empty string, not nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
  setenv(str(name).c_str(), str(value).c_str(), 1);
}

void unset_env(std::string_view name) { unsetenv(str(name).c_str()); }

// ---------------------------------------------------------------- time

TimeZoneInfo init_time_zone() {
  TimeZoneInfo info;
  info.tz_was_set = getenv("TZ") != nullptr;
  // localtime_r need not read TZ by itself, so tzset loads the zone before the first offset is
  // computed.
  tzset();
  info.utc_offset = local_utc_offset(static_cast<int64_t>(time(nullptr)));
  return info;
}

int32_t local_utc_offset(int64_t utc_seconds) {
  const time_t t = static_cast<time_t>(utc_seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// For a zone three hours east, 1000 becomes 1000 + 10800 = 11800. The result is a wall-clock count
// and no longer a UTC moment, so it must not be converted a second time.
int64_t local_seconds(int64_t utc_seconds) { return utc_seconds + local_utc_offset(utc_seconds); }

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

Status set_system_clock(int64_t seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = 0;
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return os_error("clock_settime", "", errno);
  return {};
}

// ---------------------------------------------------------------- signals

namespace {

// SIGTERMs seen since the last clear. Resetting it makes the next SIGTERM a first one again, with
// on_term instead of the immediate exit.
std::atomic<int> g_term_count{0};
std::atomic<SignalCallback> g_on_term{nullptr};
std::atomic<SignalCallback> g_on_close{nullptr};

void handle_signal(int sig) {
  // fetch_add returns the old count, so only the first SIGTERM enters here. SIGHUP never touches
  // the counter and goes straight to the exit: status 129 for SIGHUP, 143 for a second SIGTERM.
  if (sig == SIGTERM && g_term_count.fetch_add(1) == 0) {
    if (SignalCallback cb = g_on_term.load()) cb();
    return;
  }
  if (SignalCallback cb = g_on_close.load()) cb();
  _exit(128 + sig);
}

}  // namespace

void install_signal_handlers(SignalCallback on_term, SignalCallback on_close) {
  // The callbacks are stored before the handlers go in, so a signal arriving at once already finds
  // them.
  g_on_term.store(on_term);
  g_on_close.store(on_close);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = handle_signal;
  // Restarts system calls that the first SIGTERM interrupts where the kernel allows it, so code in
  // the middle of a read or write need not see EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

namespace {

std::atomic<SignalCallback> g_on_crash{nullptr};

void handle_crash(int sig) {
  // SA_RESETHAND put the default action back; a second fault inside the
  // callback kills the process at once.
  if (SignalCallback cb = g_on_crash.exchange(nullptr)) cb();
  // Sends the signal again under its default action, so the parent sees the true cause of death.
  // SA_NODEFER leaves it unblocked, so it takes effect here, inside the handler.
  raise(sig);
}

}  // namespace

void install_crash_handlers(SignalCallback on_crash) {
  g_on_crash.store(on_crash);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handle_crash;
  sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) sigaction(sig, &sa, nullptr);
}

bool terminate_requested() { return g_term_count.load() > 0; }

void clear_terminate_request() { g_term_count.store(0); }

// ---------------------------------------------------------------- process

int process_id() { return static_cast<int>(getpid()); }

void sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time still left back into ts, so an interrupted sleep goes on with the
  // remainder rather than from the start. 1500 ms begins as 1 s and 500000000 ns.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t peak_memory_kb(bool children) {
  struct rusage ru;
  if (getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &ru) != 0) return -1;
  return static_cast<int64_t>(ru.ru_maxrss);
}

std::optional<std::string> executable_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminator, so the length it returned is needed.
  return std::string(buf, static_cast<size_t>(n));
}

void set_nice(int increment) {
  // -1 can be a valid new nice value, so only errno tells a failure.
  errno = 0;
  if (nice(increment) == -1 && errno != 0) {
    // Best effort: raising priority needs privilege.
  }
}

namespace {

// The interpreter as an executable path: COMSPEC (searched in PATH when it
// has no '/'), else /bin/sh.
std::string interpreter_path() {
  const char* comspec = getenv("COMSPEC");
  if (!comspec || !*comspec) return "/bin/sh";
  std::string c = comspec;
  if (c.find('/') != std::string::npos) return c;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // The comparison includes the end so that an empty last element is seen: "/bin:" yields "/bin"
  // and then "", which stands for the current directory as PATH rules have it.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    std::string full = path_join(dir.empty() ? "." : dir, c);
    if (access(full.c_str(), X_OK) == 0) return full;
    pos = end + 1;
  }
  // Nothing found: the bare name goes to execve, which does no PATH search and takes it relative
  // to the current directory.
  return c;
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    size_t eq = entry.find('=');
    // The '=' belongs to the key, so "PATH=" does not remove "PATHEXT=...". Entries apply in order
    // and the last one for a name wins; "TZ=" or a plain "TZ" only removes.
    std::string key = entry.substr(0, eq) + "=";
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
    if (eq != std::string::npos && eq + 1 < entry.size()) env.push_back(entry);
  }
  return env;
}

}  // namespace

int run_command(std::string_view command_line, const RunOptions& options) {
  std::string interp = interpreter_path();
  std::string cmd = str(command_line);
  std::vector<std::string> env = child_environment(options.extra_env);
  // envp and argv point into the strings above, which must stay alive and unchanged until execve.
  // All of it is built before fork, since the child of a threaded process must not allocate
  // memory.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dash_c = "-c";
  char* argv[] = {interp.data(), dash_c.data(), cmd.data(), nullptr};

  // A close-on-exec pipe tells the parent whether exec succeeded.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return kRunNotStarted;
  pid_t pid = fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return kRunNotStarted;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // Ignored signals and the signal mask survive exec, so the program would otherwise start with
    // SIGINT and SIGPIPE ignored. Handlers of our own are reset by exec itself.
    sa.sa_handler = SIG_DFL;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.inherit_fd >= 0) {
      int flags = fcntl(options.inherit_fd, F_GETFD);
      // Changed in the child only: its descriptor flags are a copy, so the parent's descriptor
      // stays close-on-exec for other children.
      if (flags >= 0) fcntl(options.inherit_fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    execve(argv[0], argv, envp.data());
    int err = errno;
    ssize_t unused = write(report[1], &err, sizeof err);
    (void)unused;
    // _exit, not exit: the latter would run the parent's exit handlers and flush copies of its
    // buffered output.
    _exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // Waits until exec closes the child's end, giving 0 bytes, or its errno arrives. The parent's
  // own write end had to be closed first, or the end of file would never come.
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kRunNotStarted;
  }
  // Checked only after waitpid, so a child whose exec failed is reaped too and leaves no zombie.
  if (n == static_cast<ssize_t>(sizeof err)) return kRunNotStarted;
  if (WIFEXITED(status)) return WEXITSTATUS(status) & 0xFF;
  return kRunKilled;
}

// ---------------------------------------------------------------- terminal

bool stdout_is_tty() { return isatty(STDOUT_FILENO) == 1; }

bool stdin_is_tty() { return isatty(STDIN_FILENO) == 1; }

std::optional<TerminalSize> terminal_size() {
  struct winsize ws;
  // Some terminals answer with a size of zero, which is treated as unknown.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

// ---------------------------------------------------------------- semaphores

NamedSemaphore::~NamedSemaphore() { close(); }

NamedSemaphore::NamedSemaphore(NamedSemaphore&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Status NamedSemaphore::open(std::string_view name, bool create) {
  close();
  std::string posix = semaphore_posix_name(name);
  // With O_CREAT an existing semaphore is opened as it is; the mode and the count of 0 apply only
  // to a new one.
  sem_t* sem = create ? sem_open(posix.c_str(), O_CREAT, 0666, 0)
                      : sem_open(posix.c_str(), 0);
  // SEM_FAILED is never stored, so handle_ is either null or a usable semaphore, which is what the
  // other methods test.
  if (sem == SEM_FAILED) return os_error("sem_open", posix, errno);
  handle_ = sem;
  return {};
}

Status NamedSemaphore::post(int n) {
  if (!handle_) return make_status(StatusCode::kInvalid, "sem_post", "", "not open");
  // Posts one at a time, so an error partway leaves the earlier posts counted. Zero or a negative
  // n does nothing and reports success.
  for (int i = 0; i < n; ++i) {
    if (sem_post(static_cast<sem_t*>(handle_)) != 0) return os_error("sem_post", "", errno);
  }
  return {};
}

bool NamedSemaphore::try_wait() {
  if (!handle_) return false;
  for (;;) {
    if (sem_trywait(static_cast<sem_t*>(handle_)) == 0) return true;
    // EAGAIN, a count of zero, ends here as false; only an interruption is tried again.
    if (errno != EINTR) return false;
  }
}

void NamedSemaphore::close() {
  if (handle_) {
    sem_close(static_cast<sem_t*>(handle_));
    handle_ = nullptr;
  }
}

Status semaphore_unlink(std::string_view name) {
  std::string posix = semaphore_posix_name(name);
  if (sem_unlink(posix.c_str()) != 0) return os_error("sem_unlink", posix, errno);
  return {};
}

}  // namespace korvex
