// knc_bench: prints how long compiling a 40,000-node nodelist with a
// 20,000-point pointlist takes (in this process, and as the real knc
// program with its peak memory), and the cost of 100,000 random lookups.
// Figures only; nothing here passes or fails.
//   knc_bench [--nodes N] [--points N] [--lookups N] [--rounds N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "knc/knc_program.h"
#include "nodelist/index_reader.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"
#include "tools/nlgen/nodelist_gen.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this process; on a busy machine it says more than the
// wall clock.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

// Builds both lists in a temporary directory, times the compilation in this process, runs the knc
// program on the same directory, then times lookups in the index. The order matters, since the
// lookups need an index that a compilation has written.
int main(int argc, char** argv) {
  using namespace korvex;
  int nodes = 40000, points = 20000, lookups = 100000, rounds = 5;
  // Options come as pairs of name and number. A last name without a number is not read, and
  // unknown names are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = v;
    if (a == "--points") points = v;
    if (a == "--lookups") lookups = v;
    // At least one round, because front() and the median below need a filled vector.
    if (a == "--rounds") rounds = std::max(1, v);
  }
  std::string dir = testing::make_temp_dir("knc-bench");
  if (dir.empty()) return 1;
  // File names are appended straight to dir from here on, so it has to end in a slash.
  dir += "/";

  GenOptions o;
  o.nodes = nodes;
  GeneratedList nl = generate_nodelist(o);
  GeneratedList pl = generate_pointlist(o, nl, points, PointLayout::kBoss);
  (void)write_file(dir + "NODELIST.184", nl.text);
  (void)write_file(dir + "POINTS.184", pl.text);
  (void)write_file(dir + "knc.ctl", "address 2:5020/1.1\nNODELIST NODELIST.999\nPOINTLIST POINTS.*\n");
  std::printf("lists: %zu nodelist entries (%zu bytes), %zu points (%zu bytes)\n",
              nl.entries.size(), nl.text.size(), pl.entries.size(), pl.text.size());

  // In this process: control file, patterns, compile, publish.
  KncSettings settings;
  // The address and the patterns repeat those in knc.ctl, so that both ways of compiling get the
  // same job.
  settings.own = {2, 5020, 1, 1};
  settings.nodelist_dir = dir;
  settings.patterns = {{"NODELIST.999", 1}, {"POINTS.*", 2}};
  FILE* null = std::fopen("/dev/null", "w");
  std::vector<double> times, cpu_times;
  CompileSummary summary;
  for (int r = 0; r < rounds; ++r) {
    // The clocks start before the patterns are resolved, so a round's figures include that step as
    // well as the compilation.
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_ms();
    std::vector<ResolvedList> lists = resolve_list_patterns(settings, "knc.ctl", null);
    CompileOptions options;
    options.silent = true;
    if (!compile_nodelists(settings, lists, options, {stdin, null, null}, &summary)) {
      std::fprintf(stderr, "knc_bench: the compilation failed\n");
      return 1;
    }
    times.push_back(ms_since(start));
    cpu_times.push_back(cpu_ms() - cpu_start);
  }
  // Sorting puts the best round first and the median at size / 2, which is index 2 of 5. The
  // vectors are sorted separately, so the best wall time and the best processor time may come from
  // different rounds.
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("compile in process: best %.1f ms wall / %.1f ms processor, median %.1f ms wall "
              "over %d rounds (%llu records, %zu runs; target under 200 ms)\n",
              times.front(), cpu_times.front(), times[times.size() / 2], rounds,
              static_cast<unsigned long long>(summary.written), summary.runs);

  // The real program, as a sysop runs it.
  auto start = std::chrono::steady_clock::now();
  // The wall time taken around this call includes the shell's own work, such as the change of
  // directory.
  int status = run_command("cd '" + dir + "' && KORVEX='" + dir + "' '" KORVEX_BIN_DIR
                           "/knc' -F -S >/dev/null 2>&1");
  double knc_ms = ms_since(start);
  std::printf("knc -F -S as a process: %.1f ms wall, peak memory %lld KB, exit %d\n", knc_ms,
              static_cast<long long>(peak_memory_kb(true)), status);

  // Lookups.
  std::vector<Address> keys;
  // The fixed seed repeats the same sequence of picks, which keeps runs with equal options
  // comparable.
  std::mt19937 rng(42);
  for (int i = 0; i < lookups; ++i) {
    // Every third key, from i = 2 on, is drawn from the pointlist and the others from the
    // nodelist.
    const std::vector<GenEntry>& from = (i % 3 == 2) ? pl.entries : nl.entries;
    Address a = from[rng() % from.size()].address;
    // Node 100 becomes 30100, while node 5000 gives 35000, which int16_t holds as -30536.
    if (i % 10 == 9) a.node = static_cast<int16_t>(a.node + 30000);  // some not listed
    keys.push_back(a);
  }
  IndexReader reader;
  start = std::chrono::steady_clock::now();
  Status s = reader.open_current(dir);
  double open_ms = ms_since(start);
  if (!s.ok()) {
    std::fprintf(stderr, "knc_bench: %s\n", s.message.c_str());
    return 1;
  }
  size_t found = 0;
  start = std::chrono::steady_clock::now();
  double cpu_start = cpu_ms();
  // The keys were drawn beforehand, so the timing covers the lookups and not the random picks.
  for (const Address& a : keys) found += reader.find(a).has_value();
  double find_ms = ms_since(start);
  double find_cpu = cpu_ms() - cpu_start;
  size_t lines = 0;
  start = std::chrono::steady_clock::now();
  cpu_start = cpu_ms();
  for (const Address& a : keys) {
    // Looks each address up again, so this figure is the search plus the line read. An address
    // that is not found reads no line.
    if (std::optional<IndexRecord> r = reader.find(a)) {
      lines += reader.read_line(r->line_ref, kMailerLineMax, true).has_value();
    }
  }
  double line_ms = ms_since(start);
  double line_cpu = cpu_ms() - cpu_start;
  std::printf("index open: %.2f ms for %zu records\n", open_ms, reader.record_count());
  // Milliseconds times 1000 over the count gives microseconds: 50 ms for 100,000 lookups is 0.5 us
  // each.
  std::printf("%d random lookups (%zu found): %.3f us wall / %.3f us processor per lookup "
              "(target under 5 us)\n",
              lookups, found, find_ms * 1000.0 / lookups, find_cpu * 1000.0 / lookups);
  std::printf("%d lookups with the nodelist line read back: %.3f us wall / %.3f us processor "
              "per lookup (%zu lines)\n",
              lookups, line_ms * 1000.0 / lookups, line_cpu * 1000.0 / lookups, lines);
  std::fclose(null);
  reader.close();
  testing::remove_tree(dir);
  return 0;
}
