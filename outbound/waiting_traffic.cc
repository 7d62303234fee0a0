/*
 * Sums the sizes of waiting files into two 32-bit counters that stop at their maximum, one for
 * mail and one for files. outbound_traffic gathers, address by address, the node's own packets,
 * its BSO files and its file boxes, while bso_traffic_matching scans the whole BSO and lets a
 * predicate choose the nodes. Both send BSO files through add_bso_file, so such a file counts by
 * the same rules in either.
 */
#include "outbound/waiting_traffic.h"

#include <algorithm>
#include <map>

#include "outbound/bso.h"
#include "outbound/flow_file.h"
#include "outbound/node_outbound.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// The sum is formed in 64 bits and held at UINT32_MAX, so a large outbound cannot wrap to a small
// figure: 4294967000 plus 1000 gives 4294967295. A negative b counts as 0.
uint32_t add_capped(uint32_t a, int64_t b) {
  const uint64_t sum = static_cast<uint64_t>(a) + static_cast<uint64_t>(std::max<int64_t>(b, 0));
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

int64_t plain_file_size(const std::string& path) {
  std::optional<FileInfo> info = file_info(path);
  return info && !info->is_dir ? info->size : 0;
}

void add_bso_file(const BsoFile& f, WaitingTraffic* t) {
  if (f.kind == BsoKind::kPacket) {
    if (f.size >= kSmallestMailPacket) t->mail = add_capped(t->mail, f.size);
  } else if (f.kind == BsoKind::kFlow) {
    std::vector<FlowLine> lines;
    if (!read_flow_file(f.path, &lines, true).ok()) return;
    for (const FlowLine& line : flow_files_of(lines)) {
      if (line.exists && !line.file.empty()) t->files = add_capped(t->files, plain_file_size(line.file));
    }
  }
}

}  // namespace

WaitingTraffic outbound_traffic(const OutboundDirs& dirs, std::span<const Address> addresses) {
  WaitingTraffic t;
  std::vector<Address> seen;
  for (const Address& a : addresses) {
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    NodeOutbound node = find_node_outbound(dirs, a);
    for (const OwnFile& f : node.own) {
      // The test is case-sensitive: .PKT passes, .PKR does not.
      const bool packet = f.ext.size() == 4 && f.ext.compare(0, 3, ".PK") == 0 && f.ext != ".PKR";
      if (packet && f.size >= kSmallestMailPacket) t.mail = add_capped(t.mail, f.size);
    }
    for (const BsoFile& f : node.bso) add_bso_file(f, &t);
    for (const FileBox& box : node.boxes) {
      std::vector<DirEntry> entries;
      if (!list_dir(box.path, "*", &entries).ok()) continue;
      for (const DirEntry& e : entries) {
        if (!e.is_dir) t.files = add_capped(t.files, e.size);
      }
    }
  }
  return t;
}

uint64_t bso_traffic_matching(const OutboundDirs& dirs,
                              const std::function<bool(const Address&)>& matches) {
  uint64_t total = 0;
  std::map<std::string, bool> decided;
  for (const BsoFile& f : scan_bso(dirs)) {
    const std::string key = format_address(f.address);
    auto it = decided.find(key);
    // The answer is kept per address, so matches runs once for a node however many files it has.
    if (it == decided.end()) it = decided.emplace(key, matches(f.address)).first;
    if (!it->second) continue;
    WaitingTraffic t;
    add_bso_file(f, &t);
    total += static_cast<uint64_t>(t.mail) + t.files;
  }
  return total;
}

}  // namespace korvex
