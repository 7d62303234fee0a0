// Prints throughput and CPU time of Hydra between two of our engines over a
// socket pair, unthrottled, a 5 MB random file each way at once. Figures
// only; nothing is asserted.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "protocols/hydra_engine.h"
#include "protocols/testing/dir_host.h"
#include "testing/fd_port.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr size_t kSize = 5 * 1024 * 1024;

// User plus system time of the whole process, so both engine threads are counted; main takes the
// difference of two calls to leave the set-up out.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  std::string dir = make_temp_dir("hbench");
  for (const char* d : {"/a_out", "/a_in", "/b_out", "/b_in"}) mkdir((dir + d).c_str(), 0755);
  std::string a_data = random_bytes(kSize, 42), b_data = random_bytes(kSize, 43);
  write_file_bytes(dir + "/a_out/a.bin", a_data);
  write_file_bytes(dir + "/b_out/b.bin", b_data);

  struct Case {
    const char* what;
    bool both_ways;
  };
  for (const Case& c : {Case{"Hydra engine -> engine, one way", false},
                        Case{"Hydra engine <-> engine, both ways", true}}) {
    // The incoming directories start empty in each case, so the second run cannot meet the a.bin
    // that the first one left there.
    remove_tree(dir + "/a_in");
    remove_tree(dir + "/b_in");
    mkdir((dir + "/a_in").c_str(), 0755);
    mkdir((dir + "/b_in").c_str(), 0755);
    SocketPair pair = make_socket_pair();
    FdPort a(pair.fd[0]), b(pair.fd[1]);
    DirHost a_host(dir + "/a_in"), b_host(dir + "/b_in");
    a_host.add_outgoing(dir + "/a_out/a.bin");
    if (c.both_ways) b_host.add_outgoing(dir + "/b_out/b.bin");
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    // A session blocks until it is over, so one end needs a thread of its own while the other runs
    // in main.
    std::thread answering([&] {
      HydraOptions o;
      o.calling = false;
      HydraEngine engine(b, system_clock(), b_host, o);
      (void)engine.hydra_session();
    });
    HydraEngine engine(a, system_clock(), a_host, HydraOptions{});
    (void)engine.hydra_session();
    // Joined before the clock is read: the time covers the slower end, and the received files are
    // compared after both sessions have returned.
    answering.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    // The file from b is compared only when it was offered, in the case that goes both ways.
    bool ok = read_file_bytes(dir + "/b_in/a.bin") == a_data &&
              (!c.both_ways || read_file_bytes(dir + "/a_in/b.bin") == b_data);
    // Both ways moves 10240 KB, so 0.5 seconds would print as 20480.0 KB/s.
    double moved = static_cast<double>(kSize) * (c.both_ways ? 2 : 1);
    std::printf("%-38s %7.3f s  %8.1f KB/s payload  cpu %.3f s (both engines)  %s\n", c.what,
                secs, moved / 1024.0 / secs, cpu, ok ? "identical" : "DIFFERENT");
  }
  remove_tree(dir);
  return 0;
}
