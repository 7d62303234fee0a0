/*
 * Checks the BSO naming rules first on plain strings, then on real files in temporary trees.
 * make_tree writes one fixed outbound in upper or lower case, with entries that must be ignored,
 * and seen reduces scan results to the fields that two trees can share. Several tests rely on that
 * fixed content for counts and positions. Zone 2 is the main zone unless a test sets another.
 */
#include "outbound/bso.h"

#include <gtest/gtest.h>

#include <cctype>

#include "common/text.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

OutboundDirs dirs_with_base(std::string base, int16_t main_zone = 2) {
  OutboundDirs d;
  d.bink_outbound = std::move(base);
  d.main_zone = main_zone;
  return d;
}

TEST(Bso, ZoneDirectories) {
  OutboundDirs d = dirs_with_base("/ftn/OUT/");
  EXPECT_EQ(bso_zone_dir(d, 2), "/ftn/OUT/");       // the main zone has no suffix
  EXPECT_EQ(bso_zone_dir(d, 31), "/ftn/OUT.01F/");  // zone 31 elsewhere
  EXPECT_EQ(bso_zone_dir(d, 1), "/ftn/OUT.001/");
  EXPECT_EQ(bso_zone_dir(d, 4096), "/ftn/OUT.1000/");
  d.main_zone = 31;
  EXPECT_EQ(bso_zone_dir(d, 31), "/ftn/OUT/");
  // With or without a trailing slash, the base gives the same sibling name.
  EXPECT_EQ(bso_zone_dir(dirs_with_base("/ftn/OUT"), 31), "/ftn/OUT.01F/");
  EXPECT_EQ(bso_zone_dir(dirs_with_base(""), 2), "");
}

TEST(Bso, EveryFlavourInMainZoneOtherZoneAndPoint) {
  struct Flav {
    Flavour flavour;
    const char* packet;
    const char* flow;
  };
  const Flav kFlavours[] = {
      {Flavour::kNormal, ".OUT", ".FLO"}, {Flavour::kCrash, ".CUT", ".CLO"},
      {Flavour::kImmediate, ".IUT", ".ILO"}, {Flavour::kDirect, ".DUT", ".DLO"},
      {Flavour::kHold, ".HUT", ".HLO"},
  };
  struct Place {
    Address address;
    const char* base;
  };
  // The digits are plain hexadecimal: 5020 is 139C, 99 is 63, and 45 is 2D. Zone 2 is the main
  // zone, so only its addresses lie in OUT without a suffix.
  const Place kPlaces[] = {
      {{2, 5020, 99, 0}, "/o/OUT/139C0063"},
      {{1, 2, 3, 0}, "/o/OUT.001/00020003"},
      {{2, 5020, 99, 5}, "/o/OUT/139C0063.PNT/00000005"},
      {{3, 104, 36, 45}, "/o/OUT.003/00680024.PNT/0000002D"},  // FTS-5005's example
  };
  OutboundDirs d = dirs_with_base("/o/OUT/");
  for (const Place& p : kPlaces) {
    for (const Flav& f : kFlavours) {
      SCOPED_TRACE(std::string(p.base) + f.packet);
      EXPECT_EQ(bso_packet_extension(f.flavour), f.packet);
      EXPECT_EQ(bso_flow_extension(f.flavour), f.flow);
      EXPECT_EQ(bso_path(d, p.address, f.packet), std::string(p.base) + f.packet);
      EXPECT_EQ(bso_path(d, p.address, f.flow), std::string(p.base) + f.flow);
      BsoKind kind;
      Flavour back = Flavour::kNormal;
      ASSERT_TRUE(parse_bso_extension(f.packet, &kind, &back));
      EXPECT_EQ(kind, BsoKind::kPacket);
      EXPECT_EQ(back, f.flavour);
      ASSERT_TRUE(parse_bso_extension(oem_lower(f.flow), &kind, &back));
      EXPECT_EQ(kind, BsoKind::kFlow);
      EXPECT_EQ(back, f.flavour);
    }
    EXPECT_EQ(bso_path(d, p.address, kBsoRequestExt), std::string(p.base) + ".REQ");
  }
  // Wildcards have no BSO place.
  EXPECT_EQ(bso_path(d, {2, 5020, -1, 0}, ".OUT"), "");
  EXPECT_EQ(bso_path(d, {-1, 5020, 99, 0}, ".OUT"), "");
}

TEST(Bso, NameReadersRejectForeignNames) {
  int16_t net, node, point;
  std::string ext;
  EXPECT_TRUE(parse_bso_node_name("139c0063.hut", &net, &node, &ext));
  EXPECT_EQ(net, 5020);
  EXPECT_EQ(node, 99);
  EXPECT_EQ(ext, ".HUT");
  // In turn: a digit that is not hexadecimal, an unknown extension, 11 characters, 13 characters,
  // a net above 7FFF, a busy flag's extension, and 12 characters without a dot at position 8.
  for (const char* bad : {"139C006G.OUT", "139C0063.PKT", "139C063.OUT", "139C00630.OUT",
                          "8000FFFF.OUT", "139C0063.BSY", "139C0063OUT."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_bso_node_name(bad, &net, &node, &ext));
  }
  EXPECT_TRUE(parse_bso_point_dir("00680024.pnt", &net, &node));
  EXPECT_FALSE(parse_bso_point_dir("00680024.PNX", &net, &node));
  EXPECT_TRUE(parse_bso_point_name("0000002d.flo", &point, &ext));
  EXPECT_EQ(point, 45);
  // Eight good digits, but point 0 would be the node itself.
  EXPECT_FALSE(parse_bso_point_name("00000000.FLO", &point, &ext));
}

// The same outbound as binkd, husky or ifcico leave it on Linux (lower case)
// and as this mailer writes it (upper case).
void make_tree(const TempTree& t, bool lower) {
  // Lowers directory names as well as file names, and leaves the temporary root alone because it
  // sees only the relative part.
  auto n = [&](std::string s) {
    if (lower) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  };
  t.write(n("OUT/00010002.FLO"), "^/files/a.zip\r\n");
  // The packets have different sizes (80, 70 and 90 bytes), so packets mixed up in one of the two
  // trees would show.
  t.write(n("OUT/00010002.OUT"), std::string(80, '\0'));
  t.write(n("OUT/139C0063.HUT"), std::string(70, '\0'));
  t.write(n("OUT/00010002.PNT/0000000A.HLO"), "/files/b\r\n");
  t.write(n("OUT/00010002.PNT/0000000A.REQ"), "FILES\r\n");
  t.write(n("OUT.01F/00030004.CLO"), "#/files/c\r\n");
  t.write(n("OUT.01F/00030004.PNT/00000001.IUT"), std::string(90, '\0'));
  // From here on nothing may be listed: README.TXT has the wrong shape, .BSY is not in the
  // extension table, and OUTX.001 lacks the dot right after OUT.
  t.write(n("OUT/README.TXT"), "not a BSO name");
  t.write(n("OUT/00010002.BSY"), "");
  t.mkdir(n("OUTX.001"));
}

// Leaves out path and mtime, which can differ between two trees holding the same outbound.
struct Seen {
  Address address;
  BsoKind kind;
  Flavour flavour;
  std::string ext;
  int64_t size;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> seen(const std::vector<BsoFile>& files) {
  std::vector<Seen> out;
  for (const BsoFile& f : files) out.push_back({f.address, f.kind, f.flavour, f.ext, f.size});
  return out;
}

TEST(Bso, LowerCaseTreeReadsLikeUpperCase) {
  TempTree upper, lower;
  make_tree(upper, false);
  make_tree(lower, true);
  std::vector<Seen> u = seen(scan_bso(dirs_with_base(upper.path("OUT/"))));
  // The configured base keeps the case the user wrote; the files are lower.
  std::vector<Seen> l = seen(scan_bso(dirs_with_base(lower.path("out/"))));
  // Five files in zone 2 and two in zone 31. The indexes below need this count, so the test stops
  // here when it is wrong.
  ASSERT_EQ(u.size(), 7u);
  EXPECT_EQ(u, l);
  // Address comes before extension: .FLO and .OUT of the node, then .HLO and .REQ of its point 10,
  // then 5020/99, then zone 31.
  EXPECT_EQ(u[0].address, (Address{2, 1, 2, 0}));
  EXPECT_EQ(u[0].ext, ".FLO");
  EXPECT_EQ(u[2].address, (Address{2, 1, 2, 10}));
  EXPECT_EQ(u[3].kind, BsoKind::kRequest);
  EXPECT_EQ(u[4].address, (Address{2, 5020, 99, 0}));
  EXPECT_EQ(u[5].address, (Address{31, 3, 4, 0}));
  EXPECT_EQ(u[5].flavour, Flavour::kCrash);
  EXPECT_EQ(u[6].address, (Address{31, 3, 4, 1}));
  EXPECT_EQ(u[6].flavour, Flavour::kImmediate);
}

TEST(Bso, LookupsFindAnyCaseAndWritesReuseIt) {
  TempTree t;
  make_tree(t, true);
  OutboundDirs d = dirs_with_base(t.path("out/"));
  ASSERT_TRUE(bso_find(d, {2, 1, 2, 0}, ".FLO"));
  EXPECT_EQ(*bso_find(d, {2, 1, 2, 0}, ".FLO"), t.path("out/00010002.flo"));
  EXPECT_EQ(*bso_find(d, {2, 1, 2, 10}, ".HLO"), t.path("out/00010002.pnt/0000000a.hlo"));
  EXPECT_FALSE(bso_find(d, {2, 1, 2, 0}, ".CLO"));
  EXPECT_TRUE(bso_node_exists(d, {31, 3, 4, 1}));
  EXPECT_TRUE(bso_node_exists(d, {2, 7, 7, 0}));   // main zone directory exists
  EXPECT_FALSE(bso_node_exists(d, {2, 7, 7, 1}));  // no .PNT directory
  EXPECT_FALSE(bso_node_exists(d, {5, 1, 1, 0}));  // no zone directory
  // Existing file: appended to as it is.
  EXPECT_EQ(bso_path_for_write(d, {31, 3, 4, 0}, ".CLO"), t.path("out.01f/00030004.clo"));
  // New file in an existing lower-case directory: no second directory.
  EXPECT_EQ(bso_path_for_write(d, {31, 3, 4, 0}, ".HUT"), t.path("out.01f/00030004.HUT"));
  // The .pnt directory exists already, so only the new file name is in upper case.
  EXPECT_EQ(bso_path_for_write(d, {31, 3, 4, 9}, ".FLO"),
            t.path("out.01f/00030004.pnt/00000009.FLO"));
  // Nothing there yet: the names as this mailer writes them.
  EXPECT_EQ(bso_path_for_write(d, {1, 3, 4, 0}, ".FLO"), t.path("out.001/00030004.FLO"));

  std::vector<BsoFile> node = list_bso_node_files(d, {2, 1, 2, 0});
  ASSERT_EQ(node.size(), 2u);  // .flo and .out, not .bsy
  EXPECT_EQ(node[0].ext, ".FLO");
  EXPECT_EQ(node[1].ext, ".OUT");
  // The .hlo and .req of point 10; the files of its node are not counted.
  EXPECT_EQ(list_bso_node_files(d, {2, 1, 2, 10}).size(), 2u);
}

TEST(Bso, SiblingWithTheMainZoneNumberIsLeftOut) {
  TempTree t;
  t.write("OUT/00010002.FLO", "x");
  // Carries the main zone's number 2, so neither this directory nor its file may turn up.
  t.write("OUT.002/00010003.FLO", "x");
  t.write("OUT.003/00010004.FLO", "x");
  std::vector<BsoZoneDir> zones = list_bso_zone_dirs(dirs_with_base(t.path("OUT/")));
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].zone, 2);
  EXPECT_EQ(zones[0].path, t.path("OUT/"));
  // The list is sorted by zone, so 3 follows 2 whatever order the disk gave.
  EXPECT_EQ(zones[1].zone, 3);
}

}  // namespace
}  // namespace korvex
