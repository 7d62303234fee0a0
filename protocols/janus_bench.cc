// Prints Janus throughput between two of our engines through the line
// simulator at modem speed, a random file each way at once: the payload
// bytes per second of each direction and their share of the line's byte
// rate. Each end reaches the simulator through a PacedRelay (a serial port
// and modem with a small buffer). Figures only; nothing is asserted.
//
//   janus_bench [--kb N] [--rate BPS] [--ber RATE] [--debug]
//     --kb N     a file of N kilobytes each way (default 256)
//     --rate     line speed in bits per second (default 33600)
//     --ber      bit error rate on the line (default 0)
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/log_sink.h"
#include "protocols/janus_engine.h"
#include "protocols/testing/dir_host.h"
#include "protocols/testing/paced_relay.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

bool g_debug = false;
// The engines' log lines go to standard error (with --debug), apart from the figures.
void to_stderr(uint16_t, const char* text) {
  if (g_debug) std::fprintf(stderr, "%s\n", text);
}

// A host that notes when its incoming file ended.
class TimedHost : public DirHost {
 public:
  using DirHost::DirHost;
  std::chrono::steady_clock::time_point done{};
  void file_received(const ReceiveReport& report) override {
    DirHost::file_received(report);
    if (report.end == IncomingEnd::kComplete) done = std::chrono::steady_clock::now();
  }
};

}  // namespace

int main(int argc, char** argv) {
  long kb = 256, rate = 33600;
  std::string ber = "0";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kb") == 0 && i + 1 < argc) {
      kb = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--ber") == 0 && i + 1 < argc) {
      ber = argv[++i];
    } else if (std::strcmp(argv[i], "--debug") == 0) {
      g_debug = true;
    } else {
      std::fprintf(stderr, "usage: janus_bench [--kb N] [--rate BPS] [--ber RATE] [--debug]\n");
      return 2;
    }
  }
  if (kb <= 0) kb = 256;
  if (rate <= 0) rate = 33600;
  const size_t size = static_cast<size_t>(kb) * 1024;
  set_log_sink(&to_stderr);
  std::string dir = make_temp_dir("jbench");
  for (const char* d : {"/a_out", "/a_in", "/b_out", "/b_in", "/sim"}) {
    mkdir((dir + d).c_str(), 0755);
  }
  std::string a_data = random_bytes(size, 42), b_data = random_bytes(size, 43);
  write_file_bytes(dir + "/a_out/a.bin", a_data);
  write_file_bytes(dir + "/b_out/b.bin", b_data);
  const double line_bytes = static_cast<double>(rate) / 10.0;
  std::printf(
      "Janus through the line simulator at %ld bps (10 bits a byte: %.0f B/s), bit error "
      "rate %s, a %zu byte random file each way at once\n",
      rate, line_bytes, ber.c_str(), size);
  std::fflush(stdout);

  LineSim sim(
      {"--a", "tcp-listen:0", "--b", "tcp-listen:0", "--rate", std::to_string(rate), "--ber", ber},
      dir + "/sim");
  if (!sim.ok()) {
    std::printf("line simulator did not start (python3?)\n");
    remove_tree(dir);
    return 1;
  }
  std::string ready = sim.ready_text();
  int fd_a = connect_loopback(static_cast<int>(json_number(ready, "a_port")));
  int fd_b = connect_loopback(static_cast<int>(json_number(ready, "b_port")));
  if (fd_a < 0 || fd_b < 0) {
    std::printf("could not reach the line simulator\n");
    remove_tree(dir);
    return 1;
  }
  PacedRelay relay_a(fd_a, line_bytes), relay_b(fd_b, line_bytes);
  FdPort a(relay_a.take_program_end()), b(relay_b.take_program_end());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TimedHost a_host(dir + "/a_in"), b_host(dir + "/b_in");
  a_host.add_outgoing(dir + "/a_out/a.bin");
  b_host.add_outgoing(dir + "/b_out/b.bin");
  JanusOptions o;
  o.connect_speed = rate;
  o.debug = g_debug;
  JanusOptions bo = o;
  bo.calling = false;
  auto t0 = std::chrono::steady_clock::now();
  int rb = -2;
  std::thread answering([&] {
    JanusEngine engine(b, system_clock(), b_host, bo);
    rb = engine.janus_session();
    b.hang_up();
  });
  JanusEngine engine(a, system_clock(), a_host, o);
  int ra = engine.janus_session();
  a.hang_up();
  answering.join();
  auto t1 = std::chrono::steady_clock::now();
  sim.wait_exit(10000);
  std::string stats = sim.stop();
  auto seconds = [&](const TimedHost& h) {
    auto end = h.done == std::chrono::steady_clock::time_point{} ? t1 : h.done;
    return std::chrono::duration<double>(end - t0).count();
  };
  struct Way {
    const char* what;
    const TimedHost& receiver;
    const std::string& data;
    std::string path;
  };
  for (const Way& w : {Way{"calling -> answering", b_host, a_data, dir + "/b_in/a.bin"},
                       Way{"answering -> calling", a_host, b_data, dir + "/a_in/b.bin"}}) {
    double secs = seconds(w.receiver);
    double payload = static_cast<double>(size) / secs;
    bool same = read_file_bytes(w.path) == w.data;
    std::printf("%-22s %7.1f s  %7.1f B/s payload  %5.1f%% of the line rate  %s\n", w.what, secs,
                payload, 100.0 * payload / line_bytes, same ? "identical" : "DIFFERENT");
  }
  std::printf("whole session %.1f s (results %d, %d), line carried %ld + %ld bytes\n",
              std::chrono::duration<double>(t1 - t0).count(), ra, rb, json_number(stats, "a_to_b"),
              json_number(stats, "b_to_a"));
  remove_tree(dir);
  return 0;
}
