/*
 * Gives tests both ends of a line: a fake device driven through a shared State, a raw
 * pseudo-terminal, loopback sockets, and a simulator run as a child process. FakeLine takes the
 * State mutex in each method that touches the State, and changes made through update wake its
 * waiters. The descriptor helpers poll first and watch a time limit, so a silent peer cannot hang
 * a test. LineSim talks to its child through signals and two files, one announcing readiness and
 * one holding statistics.
 */
#include "testing/line_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace korvex::testing {

int64_t now_ms() {
  // The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

DeviceResult FakeLine::open() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  ++s_->opens;
  return s_->fail_open ? DeviceResult::kFailed : DeviceResult::kOk;
}

long FakeLine::read(uint8_t* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  // Takes at most what is queued; an empty input gives 0, not an error.
  size_t n = std::min(size, s_->input.size());
  std::memcpy(buffer, s_->input.data(), n);
  s_->input.erase(0, n);
  return static_cast<long>(n);
}

long FakeLine::write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (s_->hung_up) return -1;
  size_t n = size;
  // A budget of 3 and a write of 10 store 3 bytes and leave 0, so the next write returns 0 until
  // the test raises the budget. A negative budget means no limit and must not be counted down.
  if (s_->write_budget >= 0) n = std::min(n, static_cast<size_t>(s_->write_budget));
  s_->written.append(reinterpret_cast<const char*>(data), n);
  if (s_->write_budget >= 0) s_->write_budget -= static_cast<long>(n);
  s_->changed.notify_all();
  return static_cast<long>(n);
}

void FakeLine::wait(bool for_write, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mutex);
  // The count is compared with its value at entry, so only a wake during this wait ends it; an
  // earlier one is not remembered.
  int wakes = s_->wakes;
  s_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    if (s_->wakes != wakes) return true;
    // A hang-up also releases a writer, which then gets -1 from write instead of sleeping out its
    // time.
    return for_write ? (s_->write_budget != 0 || s_->hung_up) : !s_->input.empty();
  });
}

void FakeLine::wake() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  ++s_->wakes;
  s_->changed.notify_all();
}

bool FakeLine::carrier() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->carrier;
}

void FakeLine::set_dtr(bool on) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->dtr = on;
}

void FakeLine::update(State* s, const std::function<void(State&)>& change) {
  std::lock_guard<std::mutex> lock(s->mutex);
  change(*s);
  // Notifying after the change, under the same mutex, means that a waiter cannot miss it between
  // its check and its sleep.
  s->changed.notify_all();
}

PtyPair::PtyPair() {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return;
  // The slave side can be opened only after grantpt and unlockpt.
  grantpt(master);
  unlockpt(master);
  // ptsname returns static storage that a later call may overwrite, so the path is copied into a
  // string.
  slave_path = ptsname(master);
  termios t{};
  // Raw on the master side too, so nothing is translated either way.
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
}

PtyPair::~PtyPair() { close_fd(master); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    // The 10 seconds apply to each wait for room, not to the whole transfer.
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Pipes and terminals are not sockets; for them the same remainder goes through write.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string read_exactly(int fd, size_t size, int timeout_ms) {
  std::string out;
  int64_t end = now_ms() + timeout_ms;
  char buffer[65536];
  while (out.size() < size) {
    int64_t left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the remaining time decides
    // whether to stop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // Asks for no more than is missing, so bytes after `size` stay in the descriptor for the next
    // reader.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return out;
}

std::string read_to_eof(int fd, int timeout_ms, bool* saw_eof) {
  std::string out;
  *saw_eof = false;
  int64_t end = now_ms() + timeout_ms;
  char buffer[65536];
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Data may arrive in pieces. End of file is reported only by a later read that returns 0 or
      // fails for good; a pty master on Linux fails this way once its slave side is closed.
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      *saw_eof = true;
      break;
    }
  }
  return out;
}

int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below finds out which.
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int accept_one(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  // Polling first puts a time limit on accept4, which would otherwise block on this socket.
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until(SerialPort& port, const std::string& want, int timeout_ms) {
  std::string got;
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    while (port.ready()) got.push_back(static_cast<char>(port.get()));
    // With an empty `want` there is no early stop: everything that arrives until the time-out is
    // returned.
    if (!want.empty() && got.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

void put_text(SerialPort& port, const std::string& text) {
  port.put_block(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // A xorshift state of zero would stay zero; the added 1 keeps seed 0 away from it. Equal seeds
  // give equal data, and a longer pattern begins with the shorter one. For seed 0 the state starts
  // at 1 and becomes 270369 after the first round, whose top byte is 0.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

LineSim::LineSim(const std::vector<std::string>& args, const std::string& dir) {
  stats_path_ = dir + "/stats.json";
  ready_path_ = dir + "/ready.json";
  std::string script = std::string(KORVEX_SOURCE_DIR) + "/tools/linesim/linesim.py";
  std::vector<std::string> all = {"python3",   script,    "--stats",
                                  stats_path_, "--ready", ready_path_};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings in `all`, which must not change from here until the exec.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execvp("python3", argv.data());
    _exit(127);
  }
  int64_t end = now_ms() + 20000;
  // The loop ends when the ready file appears, when the child exits early, or after 20 seconds.
  // ok() is true only in the first case; after a time-out pid_ stays set so that stop can still
  // end the child.
  while (now_ms() < end) {
    struct stat st {};
    if (stat(ready_path_.c_str(), &st) == 0) {
      ready_ = true;
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LineSim::~LineSim() { stop(); }

bool LineSim::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return true;
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string LineSim::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // wait_exit clears pid_ when it reaps the child, so calling stop again, as the destructor
    // does, sends no signal and just rereads the statistics.
    if (!wait_exit(5000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  return stats();
}

static std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

std::string LineSim::stats() const { return slurp(stats_path_); }
std::string LineSim::ready_text() const { return slurp(ready_path_); }

long json_number(const std::string& json, const std::string& key) {
  // Finds the first quoted occurrence of the key, at any depth. For {"bytes": 42} and the key
  // bytes, the match is at 1 and the colon at 8; skipping the space leads to 10, where strtol
  // reads 42. A missing key gives -1, which looks the same as a stored -1.
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return -1;
  at = json.find(':', at);
  if (at == std::string::npos) return -1;
  ++at;
  while (at < json.size() && json[at] == ' ') ++at;
  // Booleans become 1 and 0, so flags can be read with the same call.
  if (json.compare(at, 4, "true") == 0) return 1;
  if (json.compare(at, 5, "false") == 0) return 0;
  return std::strtol(json.c_str() + at, nullptr, 10);
}

}  // namespace korvex::testing
