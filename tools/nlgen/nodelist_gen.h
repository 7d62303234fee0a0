// A generator of realistic synthetic FidoNet nodelists and pointlists for
// tests and benchmarks: several zones with regions, nets, hubs, private,
// held and down nodes, the usual flags (modem, user flags, Txy hours, IP
// flags), phone forms, comment lines and a header with day number and CRC.
// Each generated list also says which entries it holds and where, so a test
// can check an index against it. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"

namespace korvex {

struct GenOptions {
  uint32_t seed = 1;
  int nodes = 40000;  // entries of the nodelist, administrative ones included
  int zones = 4;      // zones 1 .. zones
  int day = 184;      // day number of the header
};

// One entry that should be in the index: its address, its hub, the byte
// offset of its line as the index records it, and the line itself.
struct GenEntry {
  Address address;
  int16_t hub = 0;
  uint32_t offset = 0;
  std::string line;
};

struct GeneratedList {
  std::string text;               // CR LF lines, closed by ^Z
  std::vector<GenEntry> entries;  // in file order
};

// A nodelist of about options.nodes entries.
GeneratedList generate_nodelist(const GenOptions& options);

enum class PointLayout {
  kBoss,   // "Boss,2:5020/15" followed by point lines with no keyword
  kPoint,  // the boss node's own line followed by "Point,1,..." lines
};

// A pointlist of `points` points under nodes of the nodelist. In the Point
// layout the boss nodes' lines are entries of the pointlist as well.
GeneratedList generate_pointlist(const GenOptions& options, const GeneratedList& nodelist,
                                 int points, PointLayout layout);

}  // namespace korvex
