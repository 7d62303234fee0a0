// Prints ZedZap throughput through the line simulator at modem speed (our
// sender to our receiver, and sz to rz on the same simulated line), as payload
// bytes per second and as a share of the line's byte rate; then runs
// zmodem_bench for the unthrottled socket-pair figures. Figures only.
// Each end reaches the simulator through a PacedRelay (a serial port and
// modem with a small buffer), so neither sender can run megabytes ahead of
// the line in socket buffers.
//
//   zmodem_line_bench [--full | --kb N] [--rate BPS] [--debug]
//     --full   a 5 MB file (about 26 minutes a run at 33600 bps); default 512 KB
//     --kb N   a file of N kilobytes
//     --debug  the engines' protocol debug lines (on standard error)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "common/log_sink.h"
#include "protocols/testing/dir_host.h"
#include "protocols/testing/paced_relay.h"
#include "protocols/zmodem_engine.h"
#include "testing/child_process.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// The engines' log lines go to standard error, apart from the figures.
void to_stderr(uint16_t, const char* text) { std::fprintf(stderr, "%s\n", text); }

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The simulated line and the serial port of each end: programs get a_end and
// b_end; the relays pace what they send to the line rate.
struct Line {
  std::unique_ptr<LineSim> sim;
  std::unique_ptr<PacedRelay> relay_a, relay_b;
  int a_end = -1;
  int b_end = -1;
};

// Starts the simulator at `rate` with two listening ends and connects to both.
bool open_line(const std::string& dir, long rate, Line* line) {
  mkdir(dir.c_str(), 0755);
  line->sim = std::make_unique<LineSim>(
      std::vector<std::string>{"--a", "tcp-listen:0", "--b", "tcp-listen:0", "--rate",
                               std::to_string(rate)},
      dir);
  if (!line->sim->ok()) return false;
  std::string ready = line->sim->ready_text();
  int fd_a = connect_loopback(static_cast<int>(json_number(ready, "a_port")));
  int fd_b = connect_loopback(static_cast<int>(json_number(ready, "b_port")));
  if (fd_a < 0 || fd_b < 0) {
    close_fd(fd_a);
    close_fd(fd_b);
    return false;
  }
  line->relay_a = std::make_unique<PacedRelay>(fd_a, static_cast<double>(rate) / 10.0);
  line->relay_b = std::make_unique<PacedRelay>(fd_b, static_cast<double>(rate) / 10.0);
  line->a_end = line->relay_a->take_program_end();
  line->b_end = line->relay_b->take_program_end();
  // Bytes sent before the simulator has taken both calls would be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return line->a_end >= 0 && line->b_end >= 0;
}

void report(const char* what, size_t size, long rate, double secs, double cpu_ours, double cpu_peer,
            long carried, const char* result) {
  double payload = static_cast<double>(size) / secs;
  double line_bytes = static_cast<double>(rate) / 10.0;
  std::printf(
      "%-28s %8.1f s  %7.1f B/s  %5.1f%% of %.0f B/s  line %ld B  cpu: ours %.2f s, "
      "peer %.2f s  %s\n",
      what, secs, payload, 100.0 * payload / line_bytes, line_bytes, carried, cpu_ours, cpu_peer,
      result);
  std::fflush(stdout);
}

long carried(LineSim& sim) {
  sim.wait_exit(10000);
  std::string stats = sim.stop();
  return json_number(stats, "a_to_b") + json_number(stats, "b_to_a");
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  bool debug = false;
  long kb = 0;
  long rate = 33600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else if (std::strcmp(argv[i], "--kb") == 0 && i + 1 < argc) {
      kb = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--debug") == 0) {
      debug = true;
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: zmodem_line_bench [--full | --kb N] [--rate BPS] [--debug]\n");
      return 2;
    }
  }
  if (rate <= 0) rate = 33600;
  const size_t size = kb > 0 ? static_cast<size_t>(kb) * 1024 : full ? 5 * 1024 * 1024 : 512 * 1024;
  set_log_sink(&to_stderr);

  std::string dir = make_temp_dir("zlinebench");
  std::string src = dir + "/src";
  mkdir(src.c_str(), 0755);
  std::string path = src + "/bench.bin";
  std::string data = random_bytes(size, 42);
  write_file_bytes(path, data);

  std::printf(
      "ZedZap through the line simulator at %ld bps (10 bits a byte: %.0f B/s), "
      "%zu byte random file%s\n",
      rate, static_cast<double>(rate) / 10.0, size,
      full || kb > 0 ? "" : " (default size; --full for 5 MB)");
  std::printf("each end on a serial relay paced to the line rate, 1 KB ahead of the line\n");
  std::fflush(stdout);

  {  // our sender to our receiver
    std::string dst = dir + "/dst1";
    mkdir(dst.c_str(), 0755);
    Line line;
    if (!open_line(dir + "/sim1", rate, &line)) {
      std::printf("line simulator did not start (python3?)\n");
      remove_tree(dir);
      return 1;
    }
    FdPort a(line.a_end), b(line.b_end);
    DirHost tx(dir), rx(dst);
    tx.add_outgoing(path);
    ZModemOptions options;
    options.connect_speed = rate;
    options.debug = debug;
    std::atomic<bool> sender_done{false};
    double cpu_receiver = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread receiver([&] {
      ZModemOptions o = options;
      o.calling = false;
      ZModemEngine engine(b, system_clock(), rx, o);
      (void)engine.receive_batch();
      cpu_receiver = thread_cpu_seconds();
      // The last answer is still on its way: hang up once the sender is done.
      for (int i = 0; i < 3000 && !sender_done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      b.hang_up();
    });
    double cpu0 = thread_cpu_seconds();
    BatchResult sent = kBatchFailed;
    {
      ZModemEngine engine(a, system_clock(), tx, options);
      sent = engine.send_batch();
    }
    double cpu_sender = thread_cpu_seconds() - cpu0;
    sender_done = true;
    a.hang_up();
    receiver.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const char* result = read_file_bytes(dst + "/bench.bin") != data ? "DIFFERENT"
                         : sent != kBatchOk                          ? "identical, batch FAILED"
                                                                     : "identical";
    report("our ZedZap -> our receiver", size, rate, secs, cpu_sender + cpu_receiver, 0,
           carried(*line.sim), result);
  }

  std::string sz = find_program({"sz", "lsz"}), rz = find_program({"rz", "lrz"});
  if (sz.empty() || rz.empty()) {
    std::printf("lrzsz not installed: no sz/rz figures\n");
  } else {  // sz -8 to rz on the same simulated line
    std::string dst = dir + "/dst2";
    mkdir(dst.c_str(), 0755);
    Line line;
    if (open_line(dir + "/sim2", rate, &line)) {
      ChildProcess send, recv;
      double child0 = cpu_seconds(RUSAGE_CHILDREN);
      auto t0 = std::chrono::steady_clock::now();
      recv.start({rz, "-vv"}, line.b_end, dst, dir + "/rz.log");
      send.start({sz, "-vv", "-8", "bench.bin"}, line.a_end, src, dir + "/sz.log");
      close(line.a_end);
      close(line.b_end);
      int timeout_ms = static_cast<int>(static_cast<double>(size) / (rate / 10.0) * 3000) + 120000;
      int sent = send.wait_or_kill(timeout_ms);
      int got = recv.wait_or_kill(60000);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Taken before the simulator is reaped: only sz and rz count.
      double cpu_peer = cpu_seconds(RUSAGE_CHILDREN) - child0;
      const char* result = read_file_bytes(dst + "/bench.bin") != data ? "DIFFERENT"
                           : sent != 0 || got != 0 ? "identical, sz or rz FAILED"
                                                   : "identical";
      report("sz -8 -> rz", size, rate, secs, 0, cpu_peer, carried(*line.sim), result);
      if (sent != 0 || got != 0) {
        std::printf("  sz exit %d, rz exit %d; sz said:\n%s  rz said:\n%s", sent, got,
                    read_file_bytes(dir + "/sz.log").c_str(),
                    read_file_bytes(dir + "/rz.log").c_str());
      }
    } else {
      std::printf("line simulator did not start for sz/rz\n");
    }
  }
  remove_tree(dir);

  std::printf("\nUnthrottled (zmodem_bench):\n");
  std::fflush(stdout);
  std::string bench = std::string(KORVEX_BIN_DIR) + "/zmodem_bench";
  pid_t pid = fork();
  if (pid == 0) {
    execl(bench.c_str(), bench.c_str(), static_cast<char*>(nullptr));
    std::perror(bench.c_str());
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return 0;
}
