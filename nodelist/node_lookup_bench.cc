// Figures of the node lookup over a generated nodelist of 40,000 entries
// compiled by knc: cold lookups (index search, line read, substitution list)
// and lookups through the record cache as the call queue makes them, one
// pass over the queue after another. Prints; asserts nothing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.h"
#include "nodelist/node_lookup.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"
#include "tools/nlgen/nodelist_gen.h"

namespace korvex {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run() {
  std::string dir = testing::make_temp_dir("lookup-bench");
  if (dir.empty()) return 1;
  dir += "/";
  GenOptions options;
  options.nodes = 40000;
  const GeneratedList list = generate_nodelist(options);
  if (!write_file(dir + "NODELIST.184", list.text).ok() ||
      !write_file(dir + "knc.ctl", "address 2:5020/1\nNODELIST NODELIST.184\n").ok()) {
    return 1;
  }
  // KORVEX_BIN_DIR must be a string literal, since it is joined to its neighbours at compile time.
  // The cd puts knc.out into the temporary directory, and both output streams go there so that
  // they stay out of the printed figures.
  const std::string knc = "cd '" + dir + "' && KORVEX='" + dir + "' '" KORVEX_BIN_DIR
                          "/knc' -F > knc.out 2>&1";
  if (run_command(knc) != 0) {
    // The directory is kept on this path, because the message points to a file in it.
    std::fprintf(stderr, "knc failed; see %sknc.out\n", dir.c_str());
    return 1;
  }
  Settings settings;
  settings.nodelist_path = dir;
  settings.dial_translations = {{"7-095-", ""}, {"7-", "8W"}};
  OwnAddresses own;
  own.main = {{2, 5020, 1, 0}, ""};
  FakeClock clock;
  NodelistLookup lookup(settings, own, clock, 400);
  lookup.set_quiet(true);
  lookup.check_nodelist();
  // Without an open index the loops below would time something other than index lookups, so the
  // run ends before any figure is printed.
  if (!lookup.index_open()) return 1;

  // The queue: 1,000 listed nodes spread over the list.
  std::vector<Address> queue;
  // Over 40,000 entries a stride of 37 gives 1,082 picks, so up to 82 of them may have node 0 and
  // be passed over while the queue still reaches 1,000.
  for (size_t i = 0; i < list.entries.size() && queue.size() < 1000; i += 37) {
    if (list.entries[i].address.node > 0) queue.push_back(list.entries[i].address);
  }
  std::printf("nodelist: %zu entries, queue of %zu nodes\n", list.entries.size(), queue.size());

  NodeRecord r;
  auto start = std::chrono::steady_clock::now();
  for (const Address& a : queue) {
    // Clearing inside the timed loop keeps the cache from answering; its cost is part of the
    // figure.
    lookup.clear_cache();
    (void)lookup.lookup_node_resolved(a, &r);
  }
  double t = seconds_since(start);
  std::printf("cold lookups: %zu in %.3f s, %.2f us each\n", queue.size(), t,
              t * 1e6 / static_cast<double>(queue.size()));

  // The first two runs fit the queue into the slots, the last two do not: 1,000 nodes taken in
  // turn through 160 slots push a record out before its node comes round again. The index below
  // wraps at queue_size, so no size here may exceed the length of the queue.
  struct Run {
    int slots;
    size_t queue_size;
  } const kRuns[] = {{160, 100}, {400, 400}, {160, 1000}, {400, 1000}};
  for (const Run& run : kRuns) {
    lookup.set_cache_slots(run.slots);
    lookup.clear_cache();
    // Taken after clear_cache(), so that the share printed below covers the lookups of this run
    // only.
    const uint64_t hits = lookup.cache_hits(), misses = lookup.cache_misses();
    constexpr int kLookups = 100000;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLookups; ++i) {
      (void)lookup.lookup_node_resolved(queue[static_cast<size_t>(i) % run.queue_size], &r);
    }
    t = seconds_since(start);
    std::printf("%d lookups, queue of %zu, %d cache slots: %.3f s, %.2f us each, %.1f%% from the cache\n",
                kLookups, run.queue_size, run.slots, t, t * 1e6 / kLookups,
                100.0 * static_cast<double>(lookup.cache_hits() - hits) /
                    static_cast<double>(lookup.cache_hits() - hits + lookup.cache_misses() - misses));
  }
  testing::remove_tree(dir);
  return 0;
}

}  // namespace
}  // namespace korvex

int main() { return korvex::run(); }
