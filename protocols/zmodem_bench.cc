// Prints throughput and CPU per megabyte of ZedZap transfers of a random file,
// unthrottled, beside sz and rz (lrzsz) in the same run: sz -8 to rz over a
// socket pair as the reference, our sender to our receiver, sz to our
// receiver, our sender to rz, and our engines through the port driver over
// two virtual modems (the mailer's own path on TCP). Every case runs several
// times and the median is shown, with ratios against lrzsz: throughput
// (above 1 is faster) and CPU per MB (below 1 is cheaper). Figures only;
// nothing is asserted.
//
//   zmodem_bench [--size MB] [--runs N]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "protocols/testing/dir_host.h"
#include "protocols/zmodem_engine.h"
#include "serial/serial_port.h"
#include "serial/virtual_modem.h"
#include "testing/child_process.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Adds user and system time for `who`. With RUSAGE_CHILDREN the system counts only children
// already waited for, so a child's cost shows up after wait_or_kill, not before.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run: wall time, CPU of the sending and of the receiving side.
struct Run {
  double secs = 0;
  double cpu_tx = 0;
  double cpu_rx = 0;
  // Starts false, so a run that gives up early with an empty Run counts as damaged and median()
  // returns it.
  bool ok = false;
};

// The paths, file content and settings shared by all cases. `src` holds the one file to send,
// `dst` is emptied before each run, and `data` keeps the expected bytes in memory for same().
struct Bench {
  std::string dir, src, dst, path, data;
  ZModemOptions options;
  std::string sz, rz;

  // Without this, same() could find the file of the previous run and pass a transfer that failed.
  void clear_dst() {
    remove_tree(dst);
    mkdir(dst.c_str(), 0755);
  }
  bool same() { return read_file_bytes(dst + "/bench.bin") == data; }

  // Receives on a second thread while the calling thread sends, since both batch calls block until
  // the session is over.
  Run engines(PortVector& a, PortVector& b) {
    clear_dst();
    DirHost tx(dir), rx(dst);
    tx.add_outgoing(path);
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    double rx_cpu = 0;
    std::thread receiver([&] {
      // RUSAGE_THREAD covers the calling thread only, so both readings must be taken inside this
      // thread.
      double c0 = cpu_seconds(RUSAGE_THREAD);
      ZModemOptions o = options;
      // The receiver plays the answering side; on_fin() then replies with one end header instead
      // of three.
      o.calling = false;
      ZModemEngine engine(b, system_clock(), rx, o);
      (void)engine.receive_batch();
      rx_cpu = cpu_seconds(RUSAGE_THREAD) - c0;
    });
    double all0 = cpu_seconds(RUSAGE_SELF);
    ZModemEngine engine(a, system_clock(), tx, options);
    (void)engine.send_batch();
    // The join must come before rx_cpu and the received file are read: the thread writes both, and
    // nothing else orders those accesses.
    receiver.join();
    r.secs = since(t0);
    // The driver's own threads count for both sides; split the rest by thread.
    double all = cpu_seconds(RUSAGE_SELF) - all0;
    r.cpu_rx = rx_cpu;
    // The sender gets whatever the receiver's thread did not use: 0.50 s for the process and 0.20
    // s for that thread leave 0.30 s, driver threads included.
    r.cpu_tx = all - rx_cpu;
    r.ok = same();
    return r;
  }

  Run socket_engines() {
    SocketPair pair = make_socket_pair();
    FdPort a(pair.fd[0]), b(pair.fd[1]);
    return engines(a, b);
  }

  Run modem_engines() {
    PortOptions o;
    // Port 0 lets the system pick a free port; the number to dial is asked from the modem after
    // open().
    o.port = "tcp:127.0.0.1:0";
    SerialPort a(o), b(o);
    if (a.open() != 0 || b.open() != 0) return {};
    // Echo goes off first, so that the replies read below are not mixed with the commands typed.
    put_text(a, "ATE0\r");
    put_text(b, "ATE0\r");
    read_until(a, "OK", 2000);
    read_until(b, "OK", 2000);
    int port = dynamic_cast<VirtualModem*>(b.device())->listen_port();
    put_text(a, "ATD127.0.0.1:" + std::to_string(port) + "\r");
    read_until(b, "RING", 5000);
    put_text(b, "ATA\r");
    // Both CONNECT lines are read to their end before the engines start, or modem text would reach
    // the ZModem decoders as line noise.
    read_until(b, "CONNECT 33600\r\n", 5000);
    read_until(a, "CONNECT 33600\r\n", 5000);
    return engines(a, b);
  }

  Run sz_to_ours() {
    clear_dst();
    SocketPair pair = make_socket_pair();
    ChildProcess child;
    Run r;
    double self0 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    child.start({sz, "-q", "-8", "bench.bin"}, pair.fd[1], src, "/dev/null");
    // The child has its own copy of this end. With ours closed, the port sees the line end when sz
    // exits.
    close(pair.fd[1]);
    FdPort port(pair.fd[0]);
    DirHost rx(dst);
    ZModemOptions o = options;
    o.calling = false;
    ZModemEngine engine(port, system_clock(), rx, o);
    (void)engine.receive_batch();
    r.cpu_rx = cpu_seconds(RUSAGE_SELF) - self0;
    child.wait_or_kill(120000);
    r.secs = since(t0);
    // Read after the wait, because the child's time is added only once it has been reaped.
    r.cpu_tx = cpu_seconds(RUSAGE_CHILDREN) - child0;
    r.ok = same();
    return r;
  }

  Run ours_to_rz() {
    clear_dst();
    SocketPair pair = make_socket_pair();
    ChildProcess child;
    Run r;
    double self0 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    child.start({rz, "-q"}, pair.fd[1], dst, "/dev/null");
    close(pair.fd[1]);
    FdPort port(pair.fd[0]);
    DirHost tx(dir);
    tx.add_outgoing(path);
    ZModemEngine engine(port, system_clock(), tx, options);
    (void)engine.send_batch();
    r.cpu_tx = cpu_seconds(RUSAGE_SELF) - self0;
    child.wait_or_kill(120000);
    r.secs = since(t0);
    r.cpu_rx = cpu_seconds(RUSAGE_CHILDREN) - child0;
    r.ok = same();
    return r;
  }

  Run sz_to_rz() {
    clear_dst();
    SocketPair pair = make_socket_pair();
    ChildProcess send, recv;
    Run r;
    double c0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    recv.start({rz, "-q"}, pair.fd[1], dst, "/dev/null");
    send.start({sz, "-q", "-8", "bench.bin"}, pair.fd[0], src, "/dev/null");
    // Both ends are closed here so that each program sees end of file when the other one exits.
    close(pair.fd[0]);
    close(pair.fd[1]);
    send.wait_or_kill(120000);
    // Taken between the two waits: only sz has been reaped so far, so c1 - c0 is its share and
    // what is added later belongs to rz. Swapping the waits would swap the figures.
    double c1 = cpu_seconds(RUSAGE_CHILDREN);
    recv.wait_or_kill(120000);
    r.secs = since(t0);
    r.cpu_tx = c1 - c0;
    r.cpu_rx = cpu_seconds(RUSAGE_CHILDREN) - c1;
    r.ok = same();
    return r;
  }
};

// The run of median wall time among `runs`; a damaged result wins over any.
Run median(int runs, const std::function<Run()>& one) {
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) all.push_back(one());
  for (const Run& r : all) {
    if (!r.ok) return r;
  }
  std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.secs < b.secs; });
  // Three runs give index 1, the middle; four give index 2, the slower of the middle two. `runs`
  // must be at least 1, which main() sees to.
  return all[all.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 16;
  int runs = 3;
  // Options are read in pairs, so a last option without its value is ignored, and so is an unknown
  // pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  // Text that is no number parses as 0 and becomes 1, which keeps the divisions by `mb` below
  // defined.
  megabytes = std::max<size_t>(1, megabytes);
  runs = std::max(1, runs);
  const double mb = static_cast<double>(megabytes);

  Bench b;
  b.dir = make_temp_dir("zbench");
  b.src = b.dir + "/src";
  b.dst = b.dir + "/dst";
  mkdir(b.src.c_str(), 0755);
  b.path = b.src + "/bench.bin";
  b.data = random_bytes(megabytes << 20, 42);
  write_file_bytes(b.path, b.data);
  // Starting at 8192, the highest limit the engine allows, leaves out the growth phase of smaller
  // blocks.
  b.options.start_block = 8192;
  b.sz = find_program({"sz", "lsz"});
  b.rz = find_program({"rz", "lrz"});

  std::printf("ZedZap 8k, %zu MB random file, median of %d runs, no rate limit\n", megabytes,
              runs);
  std::printf("%-40s %7s %8s %10s %10s\n", "", "time s", "MB/s", "tx CPU/MB", "rx CPU/MB");
  auto line = [&](const char* what, const Run& r) {
    // CPU is shown in milliseconds per MB: 0.08 s over 16 MB prints as 5.0ms.
    std::printf("%-40s %7.3f %8.1f %9.1fms %9.1fms  %s\n", what, r.secs, mb / r.secs,
                1000 * r.cpu_tx / mb, 1000 * r.cpu_rx / mb, r.ok ? "identical" : "DIFFERENT");
  };
  if (getenv("ZBENCH_MODEM_ONLY") != nullptr) {  // for profiling the driver path
    line("through two virtual modems", median(runs, [&] { return b.modem_engines(); }));
    remove_tree(b.dir);
    return 0;
  }
  bool peers = !b.sz.empty() && !b.rz.empty();
  Run ref;
  if (peers) {
    ref = median(runs, [&] { return b.sz_to_rz(); });
    line("sz -8 -> rz (reference)", ref);
  }
  Run pair = median(runs, [&] { return b.socket_engines(); });
  line("our sender -> our receiver", pair);
  Run modem = median(runs, [&] { return b.modem_engines(); });
  line("  the same through two virtual modems", modem);
  if (!peers) {
    std::printf("lrzsz (sz, rz) not installed: no reference figures and no ratios\n");
    remove_tree(b.dir);
    // The cases without lrzsz have been printed by now; the exit status of 1 tells a script that
    // the comparison is absent.
    return 1;
  }
  Run in = median(runs, [&] { return b.sz_to_ours(); });
  line("sz -8 -> our receiver", in);
  Run out = median(runs, [&] { return b.ours_to_rz(); });
  line("our sender -> rz", out);

  auto ratio = [&](const char* what, const Run& r, double ours_cpu, double their_cpu) {
    // Throughput divides the reference time by ours, so 2.0 s against 1.0 s prints 2.00. A
    // reference CPU of zero prints 0.00 instead of dividing by it.
    std::printf("%-40s throughput %5.2f x   CPU per MB %5.2f x\n", what, ref.secs / r.secs,
                their_cpu > 0 ? ours_cpu / their_cpu : 0.0);
  };
  std::printf("ratios against sz -8 -> rz (throughput: above 1 is faster; CPU: below 1 is less)\n");
  ratio("our pair (both sides' CPU)", pair, pair.cpu_tx + pair.cpu_rx, ref.cpu_tx + ref.cpu_rx);
  ratio("our pair, virtual modems", modem, modem.cpu_tx + modem.cpu_rx,
        ref.cpu_tx + ref.cpu_rx);
  // Only our half is compared here, against the lrzsz program that did the same job in the
  // reference run.
  ratio("sz -> our receiver (receiver vs rz)", in, in.cpu_rx, ref.cpu_rx);
  ratio("our sender -> rz (sender vs sz)", out, out.cpu_tx, ref.cpu_tx);
  remove_tree(b.dir);
  return 0;
}
