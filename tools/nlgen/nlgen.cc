// nlgen: writes a synthetic nodelist NODELIST.<day> and pointlist
// POINTS.<day> into a directory, for trying knc out and for benchmarks.
//   nlgen [--nodes N] [--points N] [--zones N] [--seed N] [--day N]
//         [--layout boss|point] DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "tools/nlgen/nodelist_gen.h"

// Parses the arguments into generator options, builds both lists in memory and then writes them
// out. The pointlist hangs its points on entries of the generated nodelist, so the nodelist has to
// be made first. Bad arguments or a bad day number return 2 before anything is generated; a failed
// write returns 1.
int main(int argc, char** argv) {
  korvex::GenOptions o;
  int points = 20000;
  korvex::PointLayout layout = korvex::PointLayout::kBoss;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i past the value so that the loop does not read it as an option. A missing or
    // non-numeric value gives 0, which for --day fails the range check below.
    auto value = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--nodes") {
      o.nodes = value();
    } else if (a == "--points") {
      points = value();
    } else if (a == "--zones") {
      o.zones = value();
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(value());
    } else if (a == "--day") {
      o.day = value();
    } else if (a == "--layout" && i + 1 < argc) {
      // Any word other than "point" selects the boss layout.
      layout = std::string_view(argv[++i]) == "point" ? korvex::PointLayout::kPoint
                                                      : korvex::PointLayout::kBoss;
    } else if (!a.empty() && a[0] != '-') {
      dir = std::string(a);
    } else {
      std::fprintf(stderr, "usage: nlgen [--nodes N] [--points N] [--zones N] [--seed N] "
                           "[--day N] [--layout boss|point] DIR\n");
      return 2;
    }
  }
  if (dir.empty() || o.day < 1 || o.day > 999) {
    std::fprintf(stderr, "nlgen: a directory and a day number 1..999 are needed\n");
    return 2;
  }
  char ext[8];
  // Day 7 becomes "007". The range check above guarantees three digits, which fit ext.
  std::snprintf(ext, sizeof ext, "%03d", o.day);
  korvex::GeneratedList nodes = korvex::generate_nodelist(o);
  korvex::GeneratedList pts = korvex::generate_pointlist(o, nodes, points, layout);
  std::string nl = korvex::path_join(dir, std::string("NODELIST.") + ext);
  std::string pl = korvex::path_join(dir, std::string("POINTS.") + ext);
  korvex::Status s = korvex::write_file(nl, nodes.text);
  // Skipped when the nodelist failed, so s still holds the first error.
  if (s.ok()) s = korvex::write_file(pl, pts.text);
  if (!s.ok()) {
    std::fprintf(stderr, "nlgen: %s\n", s.message.c_str());
    return 1;
  }
  std::printf("%s: %zu entries\n%s: %zu entries\n", nl.c_str(), nodes.entries.size(), pl.c_str(),
              pts.entries.size());
  return 0;
}
