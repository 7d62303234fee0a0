// A stand-in task for the busy-flag tests: serves nodes in a loop under the
// busy-flag rules and reports a collision when another task serves the same
// node at the same moment, or takes one flag and waits to be killed.
//   busy_flag_worker serve FLAGDIR BINKOUT SERVINGDIR TASK STYLES NET ROUNDS
//   busy_flag_worker hold FLAGDIR BINKOUT TASK STYLES NET
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "outbound/busy_flags.h"
#include "platform/platform.h"

using namespace korvex;

int main(int argc, char** argv) {
  if (argc < 7) return 64;
  std::string mode = argv[1];
  OutboundDirs dirs;
  dirs.flag_dir = path_with_slash(argv[2]);
  dirs.bink_outbound = path_with_slash(argv[3]);
  dirs.main_zone = 2;
  int arg = mode == "serve" ? 5 : 4;
  BusyFlagOptions options;
  options.task = static_cast<int16_t>(std::atoi(argv[arg]));
  options.scan = options.create = static_cast<uint16_t>(std::atoi(argv[arg + 1]));
  int16_t net = static_cast<int16_t>(std::atoi(argv[arg + 2]));
  BusyFlags flags(dirs, options, system_clock());

  if (mode == "hold") {
    if (flags.flag_create({2, net, 1, 0}, FlagKind::kBusy) != 0) return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    sleep_ms(60000);
    return 0;
  }
  if (mode != "serve" || argc < 9) return 64;
  std::string serving = path_with_slash(argv[4]);
  int rounds = std::atoi(argv[8]);
  int served = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int16_t node = 1; node <= 4; ++node) {
      Address a{2, net, node, 0};
      if (flags.flag_test(a, FlagKind::kBusy) || flags.flag_create(a, FlagKind::kBusy) != 0) {
        continue;
      }
      std::string marker = serving + std::to_string(node);
      if (!create_exclusive(marker).ok()) {
        std::printf("collision on node %d\n", node);
        return 3;
      }
      sleep_ms(1);
      (void)remove_file(marker);
      flags.flag_remove(a, FlagKind::kBusy);
      ++served;
    }
  }
  std::printf("served %d\n", served);
  return 0;
}
