// Synthetic nodelists and pointlists.
#include "tools/nlgen/nodelist_gen.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "common/crc.h"

namespace korvex {

namespace {

// Builds each synthetic list from its own seeded random stream. Gen turns the stream into names,
// phones and flags, and the two generate functions walk the zones and nets, or the chosen boss
// nodes, handing each line to a Builder. Builder only collects until finish, where the CRC and the
// byte offsets are worked out, because the CRC covers the whole body and the offsets depend on the
// header in front of it. The pointlist takes its boss nodes from the entries of a finished
// nodelist.
const char* const kWords[] = {"Black", "Cat",   "Night", "Owl",   "River", "Stone", "Iron",
                              "Wolf",  "Echo",  "Delta", "North", "Star",  "Mail",  "Point",
                              "Byte",  "Modem", "Relay", "Bridge", "Lake", "Hill"};
const char* const kCities[] = {"Moscow",  "St_Petersburg", "Novosibirsk", "Kazan",  "Helsinki",
                               "Berlin",  "Hamburg",       "Praha",       "Warszawa", "Kyiv",
                               "Toronto", "Dallas",        "Sydney",      "Taipei", "Minsk"};
const char* const kFirst[] = {"Ivan",  "Sergey", "Olga",  "Pavel",   "Anna",  "Dmitry",
                              "Tom",   "Maria",  "Jukka", "Andreas", "Bob",   "Nikolai"};
const char* const kLast[] = {"Petrov",  "Smirnov", "Kuznetsov", "Ivanova", "Jennings",
                             "Virtanen", "Mueller", "Novak",    "Kowalski", "Lee"};
// Each string holds several flags with their commas, so it can only stand in the flags at the end
// of a line.
const char* const kModem[] = {"CM,XA,V34,V42B", "XA,V32B,V42B", "CM,XW,V90C,V42B",
                              "XA,H16,V32T,V42B", "CM,MO,IBN", "XA,V34,ZYX"};
const char* const kUser[] = {"U,ENC,NEC", "U,REC", "U,ICM", "U,RPK", "U,NC"};
// node_line picks from this with a literal 5, so the two must change together.
const int kBauds[] = {300, 2400, 9600, 14400, 33600};

// Every random choice draws from the one rng_, so adding, dropping or moving a draw changes
// everything generated after it for the same seed.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Gives 0 .. n-1; n must be positive, since it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  // N is deduced from the array, so a table can grow without a change here.
  template <size_t N>
  const char* of(const char* const (&a)[N]) {
    return a[pick(static_cast<int>(N))];
  }
  std::string system_name() { return std::string(of(kWords)) + "_" + of(kWords) + "_BBS"; }
  std::string sysop() { return std::string(of(kFirst)) + "_" + of(kLast); }
  std::string phone(int zone) {
    int country = zone == 1 ? 1 : zone == 2 ? 7 : zone == 3 ? 61 : 886;
    return std::to_string(country) + "-" + std::to_string(100 + pick(900)) + "-" +
           std::to_string(100 + pick(900)) + "-" + std::to_string(1000 + pick(9000));
  }
  std::string flags(int node) {
    std::string f = of(kModem);
    if (chance(30)) f += ",#02";
    if (chance(20)) {
      f += ",T";
      // Each letter runs from a to x and gets its case by its own draw, so mixed pairs such as
      // "Cq" occur.
      f.push_back(static_cast<char>((chance(50) ? 'a' : 'A') + pick(24)));
      f.push_back(static_cast<char>((chance(50) ? 'a' : 'A') + pick(24)));
    }
    if (chance(25)) f += ",IBN:f" + std::to_string(node) + ".fidonet.example.net";
    if (chance(15)) f += ",INA:bbs" + std::to_string(node) + ".example.org,ITN";
    if (chance(40)) f += std::string(",") + of(kUser);
    return f;
  }

 private:
  std::mt19937 rng_;
};

// Keeps comment lines and entries in one sequence. Only entries reach GeneratedList::entries, but
// comment lines still count in the CRC and push later offsets on.
struct Builder {
  struct Line {
    std::string text;
    bool is_entry = false;
    Address address;
    int16_t hub = 0;
  };
  std::vector<Line> lines;
  void line(const std::string& text) { lines.push_back({text, false, {}, 0}); }
  void entry(const std::string& text, Address a, int16_t hub) { lines.push_back({text, true, a, hub}); }
  // The header line with the CRC of everything after it, the lines, and ^Z.
  GeneratedList finish(const std::string& title, int day) {
    std::string body;
    for (const Line& l : lines) body += l.text + "\r\n";
    uint16_t crc = crc16_xmodem(text_bytes(body));
    // The text must fit with its CR LF: a cut header would lose the line end that the first offset
    // is counted from.
    char head[200];
    std::snprintf(head, sizeof head, ";A %s -- Day number %03d : %05u\r\n", title.c_str(), day,
                  static_cast<unsigned>(crc));
    GeneratedList out;
    out.text = head;
    out.text.reserve(out.text.size() + body.size() + 1);
    for (const Line& l : lines) {
      // The index records the position just after the previous line's CR.
      uint32_t offset = static_cast<uint32_t>(out.text.size() - 1);
      out.text += l.text;
      out.text += "\r\n";
      if (l.is_entry) out.entries.push_back({l.address, l.hub, offset, l.text});
    }
    out.text += "\x1a";
    return out;
  }
};

// An empty keyword leaves the line starting with a comma. A private node gets a fixed phone and
// baud and makes no draws for them; about 3 in 100 of the others get the 000- phone form.
std::string node_line(Gen& g, const char* keyword, int number, int zone, bool pvt) {
  std::string phone = pvt ? "-Unpublished-" : g.chance(3) ? "000-10-0-" + std::to_string(g.pick(250)) + "-1"
                                                           : g.phone(zone);
  int baud = pvt ? 300 : kBauds[g.pick(5)];
  return std::string(keyword) + "," + std::to_string(number) + "," + g.system_name() + "," +
         g.of(kCities) + "," + g.sysop() + "," + phone + "," + std::to_string(baud) + "," +
         g.flags(number);
}

}  // namespace

GeneratedList generate_nodelist(const GenOptions& o) {
  Gen g(o.seed);
  Builder b;
  b.line(";A");
  b.line(";A Synthetic nodelist for tests of the Korvex suite");
  b.line(";A");
  int zones = std::max(1, o.zones);
  // At least 1, because each zone writes its own Zone entry whatever its target. Asking for 2
  // nodes in 4 zones therefore gives 4 entries.
  int per_zone = std::max(1, o.nodes / zones);
  int made = 0;
  for (int z = 1; z <= zones; ++z) {
    int16_t zone = static_cast<int16_t>(z);
    // The last zone takes the remainder of the division: 10 nodes in 4 zones give 2, 2, 2 and 4.
    int target = z == zones ? o.nodes - made : per_zone;
    int zone_made = 0;
    b.line(";S");
    b.entry("Zone," + std::to_string(z) + ",Zone_" + std::to_string(z) + "_Coordinator," +
                g.of(kCities) + "," + g.sysop() + "," + g.phone(z) + ",9600,CM,XA,V34",
            {zone, zone, 0, 0}, 0);
    ++zone_made;
    // Net numbers stay clear of the region numbers below them.
    int next_net = 1000 + z * 100;
    int region = z * 10;
    while (zone_made < target) {
      // A region with a few independent nodes, then its nets.
      int16_t reg = static_cast<int16_t>(region++);
      b.entry("Region," + std::to_string(reg) + ",Region_" + std::to_string(reg) + "," +
                  g.of(kCities) + "," + g.sysop() + "," + g.phone(z) + ",9600,CM,XA",
              {zone, reg, 0, 0}, 0);
      ++zone_made;
      // Each inner loop tests the target again, so a zone stops exactly on it, even in the middle
      // of a region or net.
      for (int i = 1; i <= 2 && zone_made < target; ++i) {
        b.entry(node_line(g, "", i, z, false), {zone, reg, static_cast<int16_t>(i), 0}, 0);
        ++zone_made;
      }
      int nets = 3 + g.pick(8);
      for (int n = 0; n < nets && zone_made < target; ++n) {
        int16_t net = static_cast<int16_t>(next_net);
        // Leaves gaps of up to two unused net numbers.
        next_net += 1 + g.pick(3);
        if (g.chance(10)) b.line(";S Net " + std::to_string(net) + " news: nothing new");
        b.entry("Host," + std::to_string(net) + ",Net_" + std::to_string(net) + "_Host," +
                    g.of(kCities) + "," + g.sysop() + "," + g.phone(z) + ",33600," +
                    g.flags(0),
                {zone, net, 0, 0}, 0);
        ++zone_made;
        int nodes = 10 + g.pick(50);
        // Reset for each net: nodes listed before the net's first hub carry hub 0.
        int16_t hub = 0;
        int node = 0;
        for (int k = 0; k < nodes && zone_made < target; ++k) {
          node += 1 + g.pick(4);
          if (node > 32000) break;
          int16_t nn = static_cast<int16_t>(node);
          const char* kw = "";
          bool pvt = false;
          // Hub candidates are k = 0, 15, 30 and 45. When the 60 percent draw fails, the node may
          // still become another kind and the following nodes stay under the previous hub.
          if (k % 15 == 0 && g.chance(60)) {
            kw = "Hub";
            // Set before the entry is added, so a hub's own entry names itself as its hub.
            hub = nn;
          } else if (g.chance(4)) {
            kw = "Pvt";
            pvt = true;
          } else if (g.chance(3)) {
            kw = "Hold";
          } else if (g.chance(2)) {
            kw = "Down";
          }
          b.entry(node_line(g, kw, node, z, pvt), {zone, net, nn, 0}, hub);
          ++zone_made;
        }
      }
    }
    made += zone_made;
  }
  b.line(";A End of the synthetic nodelist");
  return b.finish("Synthetic Nodelist for Friday, July 3, 1987", o.day);
}

GeneratedList generate_pointlist(const GenOptions& o, const GeneratedList& nodelist, int points,
                                 PointLayout layout) {
  // A different seed from the nodelist's, so the points do not replay its sequence of draws. The
  // unsigned arithmetic wraps for large seeds.
  Gen g(o.seed * 7919u + 17u);
  // Boss nodes: plain nodes, in nodelist order.
  std::vector<const GenEntry*> nodes;
  for (const GenEntry& e : nodelist.entries) {
    // Node 0 marks the Zone, Region and Host entries, which get no points. The pointers refer into
    // nodelist.entries, which must stay unchanged during this call.
    if (e.address.node != 0 && e.address.point == 0) nodes.push_back(&e);
  }
  Builder b;
  b.line(";A Synthetic pointlist");
  // Also keeps the division by nodes.size() below from dividing by zero.
  if (nodes.empty() || points <= 0) {
    return b.finish("Synthetic Pointlist", o.day);
  }
  // The set drops repeated picks and iterates in ascending order, so bosses come out in nodelist
  // order. The Point layout relies on this to keep a zone's and a net's nodes together under one
  // heading.
  std::set<size_t> chosen;
  // For 100 points over 50 nodes this is 3, and want is 34 + 8 = 42 bosses. Each boss then gets 1
  // to 6 points.
  int per_boss = 1 + std::max(0, points / static_cast<int>(nodes.size()));
  size_t want = static_cast<size_t>((points + per_boss - 1) / per_boss) + 8;
  // Without this cap the loop below would never end, as there are only nodes.size() different
  // indexes to insert.
  want = std::min(want, nodes.size());
  while (chosen.size() < want) chosen.insert(static_cast<size_t>(g.pick(static_cast<int>(nodes.size()))));
  int made = 0;
  int16_t last_zone = 0, last_net = 0;
  for (size_t idx : chosen) {
    if (made >= points) break;
    const GenEntry& boss = *nodes[idx];
    const Address& a = boss.address;
    // Cut to what is left, so the total never goes above points.
    int count = std::min(points - made, 1 + g.pick(2 * per_boss));
    if (layout == PointLayout::kBoss) {
      // Added as a plain line, so in this layout only the points are entries; each takes its zone,
      // net and node from the boss.
      b.line("Boss," + std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" +
             std::to_string(a.node));
      for (int p = 1; p <= count; ++p) {
        Address pa{a.zone, a.net, a.node, static_cast<int16_t>(p)};
        b.entry("," + std::to_string(p) + "," + g.system_name() + "," + g.of(kCities) + "," +
                    g.sysop() + ",-Unpublished-,300,MO,IBN",
                pa, 0);
      }
    } else {
      if (a.zone != last_zone) {
        b.entry("Zone," + std::to_string(a.zone) + ",Points_of_zone_" + std::to_string(a.zone) +
                    ",Somewhere,Coordinator,-Unpublished-,300",
                {a.zone, a.zone, 0, 0}, 0);
        last_zone = a.zone;
        // Makes the next test write a Host line even if the new zone's first net has the same
        // number as the last net of the old one.
        last_net = 0;
      }
      if (a.net != last_net) {
        b.entry("Host," + std::to_string(a.net) + ",Points_of_net_" + std::to_string(a.net) +
                    ",Somewhere,Coordinator,-Unpublished-,300",
                {a.zone, a.net, 0, 0}, 0);
        last_net = a.net;
      }
      // The boss keeps its nodelist address, but gets a new name and sysop and hub 0.
      b.entry("," + std::to_string(a.node) + "," + g.system_name() + ",Somewhere," + g.sysop() +
                  ",-Unpublished-,300",
              a, 0);
      for (int p = 1; p <= count; ++p) {
        Address pa{a.zone, a.net, a.node, static_cast<int16_t>(p)};
        b.entry("Point," + std::to_string(p) + "," + g.system_name() + "," + g.of(kCities) + "," +
                    g.sysop() + ",-Unpublished-,300,MO",
                pa, 0);
      }
    }
    // Counts points only; the Zone, Host and boss entries of the Point layout come on top.
    made += count;
  }
  return b.finish("Synthetic Pointlist", o.day);
}

}  // namespace korvex
