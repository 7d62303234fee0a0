// Prints throughput and CPU time of a 5 MB random file with ZedZap over a
// socket pair, unthrottled: our sender to our receiver, and beside it sz to
// our receiver and our sender to rz. Figures only; nothing is asserted.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "protocols/testing/child_process.h"
#include "protocols/testing/dir_host.h"
#include "protocols/testing/fd_port.h"
#include "protocols/zmodem_engine.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr size_t kSize = 5 * 1024 * 1024;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(const char* what, double secs, double cpu_self, double cpu_child, bool ok) {
  std::printf("%-34s %7.3f s  %8.1f KB/s  cpu: ours %.3f s, peer %.3f s  %s\n", what, secs,
              static_cast<double>(kSize) / 1024.0 / secs, cpu_self, cpu_child,
              ok ? "identical" : "DIFFERENT");
}

}  // namespace

int main() {
  std::string dir = make_temp_dir("zbench");
  std::string src = dir + "/src", dst = dir + "/dst";
  mkdir(src.c_str(), 0755);
  mkdir(dst.c_str(), 0755);
  std::string path = src + "/bench.bin";
  std::string data = random_bytes(kSize, 42);
  write_file_bytes(path, data);
  ZModemOptions options;
  options.start_block = 8192;

  {  // engine to engine
    SocketPair pair = make_socket_pair();
    FdPort a(pair.fd[0]), b(pair.fd[1]);
    DirHost tx(dir), rx(dst);
    tx.add_outgoing(path);
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    std::thread receiver([&] {
      ZModemOptions o = options;
      o.calling = false;
      ZModemEngine engine(b, system_clock(), rx, o);
      (void)engine.receive_batch();
    });
    ZModemEngine engine(a, system_clock(), tx, options);
    (void)engine.send_batch();
    receiver.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report("ZedZap 8k engine -> engine", secs, cpu_seconds(RUSAGE_SELF) - cpu0, 0,
           read_file_bytes(dst + "/bench.bin") == data);
  }
  std::string sz = find_program({"sz", "lsz"}), rz = find_program({"rz", "lrz"});
  if (sz.empty() || rz.empty()) {
    std::printf("lrzsz not installed: no peer figures\n");
    remove_tree(dir);
    return 0;
  }
  {  // sz -8 to our receiver
    remove_tree(dst);
    mkdir(dst.c_str(), 0755);
    SocketPair pair = make_socket_pair();
    ChildProcess child;
    double cpu0 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    child.start({sz, "-q", "-8", "bench.bin"}, pair.fd[1], src, "/dev/null");
    close(pair.fd[1]);
    FdPort port(pair.fd[0]);
    DirHost rx(dst);
    ZModemOptions o = options;
    o.calling = false;
    ZModemEngine engine(port, system_clock(), rx, o);
    (void)engine.receive_batch();
    child.wait(60000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report("sz -8 -> our receiver", secs, cpu_seconds(RUSAGE_SELF) - cpu0,
           cpu_seconds(RUSAGE_CHILDREN) - child0, read_file_bytes(dst + "/bench.bin") == data);
  }
  {  // our sender to rz
    remove_tree(dst);
    mkdir(dst.c_str(), 0755);
    SocketPair pair = make_socket_pair();
    ChildProcess child;
    double cpu0 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    child.start({rz, "-q"}, pair.fd[1], dst, "/dev/null");
    close(pair.fd[1]);
    FdPort port(pair.fd[0]);
    DirHost tx(dir);
    tx.add_outgoing(path);
    ZModemEngine engine(port, system_clock(), tx, options);
    (void)engine.send_batch();
    child.wait(60000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report("our ZedZap 8k sender -> rz", secs, cpu_seconds(RUSAGE_SELF) - cpu0,
           cpu_seconds(RUSAGE_CHILDREN) - child0, read_file_bytes(dst + "/bench.bin") == data);
  }
  {  // sz to rz, for reference
    remove_tree(dst);
    mkdir(dst.c_str(), 0755);
    SocketPair pair = make_socket_pair();
    ChildProcess send, recv;
    double child0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    recv.start({rz, "-q"}, pair.fd[1], dst, "/dev/null");
    send.start({sz, "-q", "-8", "bench.bin"}, pair.fd[0], src, "/dev/null");
    close(pair.fd[0]);
    close(pair.fd[1]);
    send.wait(60000);
    recv.wait(60000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report("sz -8 -> rz (reference)", secs, 0, cpu_seconds(RUSAGE_CHILDREN) - child0,
           read_file_bytes(dst + "/bench.bin") == data);
  }
  remove_tree(dir);
  return 0;
}
