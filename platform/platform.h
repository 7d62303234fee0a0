// The operating-system layer: files and directories, time zone, signals,
// processes, named semaphores and the terminal. Every folder reaches the OS only
// through here. Thread rules: all functions may be called from any thread except
// the process-wide ones (env, time zone, signals, chdir), which the main thread
// calls at start-up or while other threads do not depend on them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// ---------------------------------------------------------------- results

enum class StatusCode {
  kOk = 0,
  kNotFound,     // the file or directory does not exist
  kExists,       // the target exists (exclusive create, move without replace)
  kAccess,       // permission denied
  kNoSpace,      // the disk is full
  kNotEmpty,     // a directory to remove is not empty
  kInvalid,      // bad argument (empty path, bad name)
  kUnsupported,  // the file system or kernel cannot do it
  kIoError,      // any other failure; `sys_error` holds errno
};

struct Status {
  StatusCode code = StatusCode::kOk;
  int sys_error = 0;    // errno of the failed call, 0 when none
  std::string message;  // "<operation> <path>: <strerror>", empty when ok
  bool ok() const { return code == StatusCode::kOk; }
};

// ---------------------------------------------------------------- paths
// Paths use '/'. Directory settings are kept with a trailing '/'.

// Joins dir and name with exactly one '/' between them; empty dir gives name.
std::string path_join(std::string_view dir, std::string_view name);
// Everything up to and including the last '/' ("" when there is none).
std::string path_dir(std::string_view path);
// Everything after the last '/'.
std::string path_file(std::string_view path);
// True when path starts with '/'.
bool path_is_absolute(std::string_view path);
// True for a leading '/' or '\\' or a drive letter "X:": the test the
// configuration uses to tell a name relative to the system directory.
bool path_is_rooted(std::string_view text);
// A path as written in a configuration, event or flow file: '\\' becomes '/'.
std::string path_from_config(std::string_view text);
// Adds a trailing '/' unless the text is empty or already ends with one.
std::string path_with_slash(std::string_view dir);
// Drops trailing dots of a name, as Win32 does for file and directory names
// (file boxes rely on it). "NODE.." -> "NODE"; "." and ".." stay.
std::string strip_trailing_dots(std::string_view name);

// ---------------------------------------------------------------- names
// FidoNet names are case-insensitive: folding covers ASCII and the Cyrillic
// letters of code page 866 (the texts stay in that code page inside the system).

// Upper-case of one byte (ASCII and CP866 Cyrillic).
unsigned char fold_upper(unsigned char c);
// Case-insensitive equality under fold_upper.
bool names_equal(std::string_view a, std::string_view b);
// Wildcard match without regard to case: '*' any run, '?' one character;
// "*.*" (and "*") match every name, with or without a dot.
bool wildcard_match(std::string_view pattern, std::string_view name);

// ---------------------------------------------------------------- hidden
// The hidden attribute marks an incomplete inbound file. On Linux a hidden
// file "dir/NAME" is stored as its dot twin "dir/.NAME": ls, file managers
// and mail tossers skip it, and set_hidden renames it back when complete.
// Callers always speak of the visible path; the layer maps it.

// Visible names never begin with a dot; file_info and friends see only the
// exact path given, find_file/list_dir with include_hidden see the twins.

// The on-disk path of the hidden twin of a visible path ("d/X" -> "d/.X").
std::string hidden_path(std::string_view visible_path);
// Hides (renames NAME to .NAME) or shows (renames .NAME to NAME) the file;
// ok when it is already in the wanted state; kNotFound when neither exists;
// kExists when both exist (two different files: neither is overwritten).
Status set_hidden(std::string_view visible_path, bool hidden);
// True when the hidden twin of the visible path exists.
bool is_hidden(std::string_view visible_path);

// ---------------------------------------------------------------- listing

struct DirEntry {
  std::string name;       // visible name (without the hidden leading dot)
  std::string real_name;  // the name on disk
  int64_t size = 0;       // bytes (0 for directories)
  int64_t mtime = 0;      // modification time, seconds since the epoch
  bool is_dir = false;
  bool hidden = false;    // stored as a dot twin
};

// Lists dir (trailing '/' optional) for names matching the wildcard pattern
// without regard to case, sorted by name. Dot files are left out unless
// include_hidden, which reports them under their visible names with hidden set.
// "." and ".." never appear. An unreadable dir gives a Status error.
Status list_dir(std::string_view dir, std::string_view pattern,
                std::vector<DirEntry>* out, bool include_hidden = false);
// Finds an existing entry of dir named `name` without regard to case; an exact
// match wins over a folded one; with include_hidden a hidden twin counts too.
std::optional<DirEntry> find_file(std::string_view dir, std::string_view name,
                                  bool include_hidden = false);
// Resolves every component of path that does not exist as written by a
// case-insensitive look in its parent; returns the existing path, or nullopt.
std::optional<std::string> resolve_path_case(std::string_view path);
// The absolute path with every symbolic link, "." and ".." resolved;
// nullopt when the path does not exist.
std::optional<std::string> real_path(std::string_view path);

// ---------------------------------------------------------------- files

struct FileInfo {
  int64_t size = 0;
  int64_t mtime = 0;
  bool is_dir = false;
};

// Size, mtime and kind of the exact path; nullopt when it does not exist.
std::optional<FileInfo> file_info(std::string_view path);
// True when the exact path exists (file or directory).
bool file_exists(std::string_view path);
// True when the exact path is a directory.
bool dir_exists(std::string_view path);
// Size in bytes, -1 when the file does not exist.
int64_t file_size(std::string_view path);
// Modification time in seconds since the epoch, 0 when it does not exist.
int64_t file_mtime(std::string_view path);
// Sets the modification (and access) time in seconds.
Status set_file_mtime(std::string_view path, int64_t seconds);
// Creates an empty file; kExists when it already exists (O_CREAT|O_EXCL).
Status create_exclusive(std::string_view path);
// Moves a file. Without replace an existing target fails with kExists (as
// MoveFile does); with replace it is overwritten. Across file systems it
// copies (keeping the mtime) and deletes the source.
Status move_file(std::string_view from, std::string_view to, bool replace = false);
// Copies a file, keeping its mtime; an existing target is overwritten
// unless fail_if_exists.
Status copy_file(std::string_view from, std::string_view to,
                 bool fail_if_exists = false);
// Deletes a file (not a directory).
Status remove_file(std::string_view path);
// Removes an empty directory (kNotEmpty otherwise).
Status remove_dir(std::string_view path);
// Creates the directory and its missing parents; ok when it exists already.
Status make_dirs(std::string_view path);
// Gives the file read and write permission for its owner only.
Status set_owner_only(std::string_view path);
// Marks a file executable by its owner, group and others (written scripts).
Status set_executable(std::string_view path);
// Truncates the file to `size` bytes.
Status truncate_file(std::string_view path, int64_t size);
// Free bytes for an unprivileged user on the file system holding path.
std::optional<uint64_t> disk_free(std::string_view path);
// True when path lies on a network file system (NFS, SMB/CIFS, AFS, Coda,
// Ceph, 9P, NCP, Lustre): a "remote drive".
bool is_network_drive(std::string_view path);
// The current directory with a trailing '/'.
std::string current_dir();
// Changes the current directory of the process.
Status change_dir(std::string_view path);

// An open file. Move-only; closes on destruction.
class File {
 public:
  enum class Mode {
    kRead,            // existing file, read only
    kReadWrite,       // existing file, read and write
    kCreate,          // create or truncate, read and write
    kCreateExclusive, // create, fails with kExists when present
    kOpenOrCreate,    // open for read and write, create when missing
    kAppend,          // create when missing, every write at the end
  };
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path in the given mode; closes any file held before.
  Status open(std::string_view path, Mode mode);
  bool is_open() const { return fd_ >= 0; }
  // Reads up to n bytes; returns the count, 0 at end of file, -1 on error.
  int64_t read(void* buf, int64_t n);
  // Writes all n bytes (retrying short writes); kNoSpace when the disk is full.
  Status write(const void* buf, int64_t n);
  // Reads exactly n bytes at offset; false when fewer were there.
  bool read_at(int64_t offset, void* buf, int64_t n);
  // Writes all n bytes at offset without moving the file position.
  Status write_at(int64_t offset, const void* buf, int64_t n);
  // Moves the position to offset from the start; -1 on error.
  int64_t seek(int64_t offset);
  // Current size in bytes, -1 on error.
  int64_t size() const;
  // Truncates or extends to size bytes.
  Status truncate(int64_t size);
  // Sets the modification time through the open handle.
  Status set_mtime(int64_t seconds);
  // Flushes to disk.
  Status sync();
  // Closes; reports a failed close (a late write error).
  Status close();
  // The descriptor, for passing to a child (see RunOptions::inherit_fd).
  int fd() const { return fd_; }
  // Takes an advisory lock on the whole file without waiting: shared for a
  // reader that keeps the file in use, exclusive for a writer that may replace
  // or delete it. False when another process holds a conflicting lock (or the
  // file is not open). The lock goes with close().
  bool try_lock(bool exclusive);

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads a whole file into out; kNotFound when missing.
Status read_file(std::string_view path, std::string* out);
// Writes (creates or replaces) a whole file.
Status write_file(std::string_view path, std::string_view data);

// ---------------------------------------------------------------- environment

// The value of an environment variable, nullopt when unset.
std::optional<std::string> get_env(std::string_view name);
// Sets a variable in the process environment.
void set_env(std::string_view name, std::string_view value);
// Removes a variable from the process environment.
void unset_env(std::string_view name);

// ---------------------------------------------------------------- time

struct TimeZoneInfo {
  bool tz_was_set = false;  // TZ was in the environment at start
  int32_t utc_offset = 0;   // seconds east of UTC at start (the user's TZ, else the system zone)
};

// Reads the local time zone: the user's TZ, else the system zone. The
// process keeps it as it is, and external programs inherit it unchanged.
TimeZoneInfo init_time_zone();
// Seconds east of UTC of the local zone at that moment (summer time included).
int32_t local_utc_offset(int64_t utc_seconds);
// The local wall-clock seconds of a moment: its UTC seconds plus the local
// offset then. What a person reads or configures (log stamps, the screen
// clock, answer and call windows) is counted in these.
int64_t local_seconds(int64_t utc_seconds);
// Seconds since the epoch.
int64_t now_seconds();
// Sets the system clock (needs privilege); kAccess when refused.
Status set_system_clock(int64_t seconds);

// ---------------------------------------------------------------- signals

// Called from a signal handler: it must be async-signal-safe (set atomics,
// write(2), _exit). May be nullptr.
using SignalCallback = void (*)();

// Installs the process signal plan: SIGINT and SIGPIPE are ignored; the first
// SIGTERM sets the flag read by terminate_requested() and calls on_term; SIGHUP
// or a second SIGTERM calls on_close and then ends the process at once with
// _exit(128 + signal number), skipping the normal shutdown.
void install_signal_handlers(SignalCallback on_term, SignalCallback on_close);
// SIGSEGV, SIGBUS, SIGABRT and SIGFPE: on_crash (async-signal-safe work
// only) runs once, then the signal takes its default action (the process
// dies as it would have, with its core dump).
void install_crash_handlers(SignalCallback on_crash);
// True once a SIGTERM arrived (the operator's Alt-X when headless).
bool terminate_requested();
// Clears the terminate flag (tests, or after the request was acted on).
void clear_terminate_request();

// ---------------------------------------------------------------- process

// The process id.
int process_id();
// Peak resident memory in kilobytes of this process, or (children) the
// largest of the finished child processes it waited for; for benchmarks.
int64_t peak_memory_kb(bool children = false);
// The absolute path of the running program's file; nullopt when the system
// cannot say.
std::optional<std::string> executable_path();
// Sleeps the calling thread for ms milliseconds.
void sleep_ms(int ms);
// Lowers (positive) or raises the scheduling priority; best effort.
void set_nice(int increment);

struct RunOptions {
  // Entries "NAME=value" put into (or replacing in) the child's environment;
  // "NAME=" removes NAME, as Win32 does with an empty value.
  std::vector<std::string> extra_env;
  // A descriptor the child inherits under the same number (the port), -1 none.
  int inherit_fd = -1;
};

// Exit status of run_command when the interpreter could not be started.
inline constexpr int kRunNotStarted = -1;
// Exit status reported for a child killed by a signal.
inline constexpr int kRunKilled = 255;

// Runs "<COMSPEC or /bin/sh> -c <command_line>" and waits for it. Returns the
// child's exit status & 0xFF, kRunKilled when a signal ended it, or
// kRunNotStarted when fork or exec failed.
int run_command(std::string_view command_line, const RunOptions& options = {});

// ---------------------------------------------------------------- terminal

// True when standard output is a terminal (false: run headless).
bool stdout_is_tty();
// True when standard input is a terminal.
bool stdin_is_tty();

struct TerminalSize {
  int columns = 80;
  int rows = 25;
};
// The terminal size of standard output; nullopt when it is not a terminal.
std::optional<TerminalSize> terminal_size();

// ---------------------------------------------------------------- semaphores
// POSIX named semaphores named after the Win32 names. Unlike Win32 they
// outlive their last handle until unlinked.

// The POSIX name for a Win32 semaphore name: "/" followed by the name with
// every character outside [A-Za-z0-9._-] mapped to '_', cut to 250 bytes.
std::string semaphore_posix_name(std::string_view name);

class NamedSemaphore {
 public:
  NamedSemaphore() = default;
  ~NamedSemaphore();  // closes, does not unlink
  NamedSemaphore(NamedSemaphore&& other) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // Opens the semaphore; with create, makes it (count 0) when missing.
  // kNotFound when it does not exist and create is false.
  Status open(std::string_view name, bool create);
  bool is_open() const { return handle_ != nullptr; }
  // Raises the count by n.
  Status post(int n = 1);
  // Lowers the count by one when it is above zero; never blocks.
  bool try_wait();
  // Closes the handle; the semaphore stays.
  void close();

 private:
  void* handle_ = nullptr;  // sem_t*
};

// Removes the named semaphore from the system (handles stay usable).
Status semaphore_unlink(std::string_view name);

}  // namespace korvex
