// Prints how long the call queue takes over a large outbound: the first scan
// and sort of 10,000 nodes with mail (BSO in both letter cases, points,
// several zones), a pass that finds nothing changed, the rescan of one
// changed node and the pass that finds it. Figures only; nothing is asserted.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "outbound/call_queue.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

using namespace korvex;

namespace {

class NoLookup : public NodeLookup {
 public:
  bool lookup_node_resolved(const Address&, NodeRecord*) override { return false; }
  bool window_open(const TimeWindows&) override { return false; }
};

// Wall time and processor time of one step: on a busy machine the wall
// time also counts the other programs, the processor time only ours.
struct Timer {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
};

void report(const char* what, const Timer& t) {
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t.wall).count();
  const double cpu = 1000.0 * static_cast<double>(std::clock() - t.cpu) / CLOCKS_PER_SEC;
  std::printf("%-44s %9.3f ms wall %9.3f ms cpu\n", what, wall, cpu);
}

std::string hex4(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

}  // namespace

int main() {
  testing::TempTree t;
  OutboundDirs dirs;
  dirs.bink_outbound = t.path("out/");
  dirs.flag_dir = t.path("flags/");
  dirs.packets = t.path("packets/");
  dirs.main_zone = 2;
  t.mkdir("flags");
  t.mkdir("packets");

  // Zones 2 (the main zone), 1 and 3; every fourth node in lower case; every
  // tenth node has two points.
  const std::string packet(200, 'x');
  int nodes = 0;
  const char* zone_dirs[] = {"out/", "out.001/", "out.003/"};
  for (int n = 0; nodes < 10000; ++n) {
    const std::string zone = zone_dirs[n % 3];
    const int net = 5000 + n / 500;
    const int node = 1 + n % 500;
    std::string name = hex4(net) + hex4(node);
    if (n % 10 == 9) {
      for (int p = 1; p <= 2 && nodes < 10000; ++p, ++nodes) {
        t.write(zone + name + ".PNT/0000000" + std::to_string(p) + ".OUT", packet);
      }
      continue;
    }
    std::string file = name + (n % 7 == 0 ? ".CUT" : ".OUT");
    if (n % 4 == 0) {
      for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    t.write(zone + file, packet);
    ++nodes;
  }

  FakeClock clock;
  clock.set_seconds(now_seconds());
  NoLookup lookup;
  QueueHooks hooks;
  BusyFlagOptions busy_options;
  BusyFlags busy(dirs, busy_options, clock);
  QueueOptions options;
  options.quiet = true;
  CallQueue queue(dirs, options, clock, lookup, hooks, busy);

  Timer timer;
  queue.bso_scan(true);
  queue.queue_sort();
  char what[80];
  std::snprintf(what, sizeof what, "scan and sort of %d nodes (%zu entries)", nodes,
                queue.entries().size());
  report(what, timer);

  clock.advance_ms(3000);
  timer = Timer{};
  queue.bso_scan(true);
  report("BSO pass, nothing changed", timer);

  const Address changed{2, 5000, 1, 0};
  t.write("out/" + hex4(5000) + hex4(1) + ".FLO",
          t.path("out/") + hex4(5000) + hex4(4) + ".OUT\r\n");
  timer = Timer{};
  queue.rescan_node(changed);
  report("rescan of one changed node", timer);

  t.write("out/" + hex4(5000) + hex4(2) + ".HLO", "");
  clock.advance_ms(3000);
  timer = Timer{};
  queue.bso_scan(true);
  report("BSO pass finding one changed node", timer);

  timer = Timer{};
  queue.queue_sort();
  report("sort of a sorted queue", timer);
  return 0;
}
