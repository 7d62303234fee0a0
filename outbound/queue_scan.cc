// The call queue's scans: the periodic pass, the BSO scan by change
// signatures, node rescans of the three storages, the box scans, .QUE
// markers, the rebuild and the operations on matching entries.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "outbound/bso.h"
#include "outbound/call_queue.h"
#include "outbound/case_path.h"
#include "outbound/file_boxes.h"
#include "outbound/flow_file.h"
#include "outbound/node_outbound.h"
#include "outbound/outbound_key.h"
#include "outbound/own_outbound.h"

namespace korvex {
namespace {

// Packs the four 16-bit fields into one key, so different addresses never share one. The inner
// casts to uint16_t matter: a negative field would otherwise be sign-extended over the fields
// above it. 2:5000/1.0 gives 0x0002138800010000.
uint64_t address_key(const Address& a) {
  return static_cast<uint64_t>(static_cast<uint16_t>(a.zone)) << 48 |
         static_cast<uint64_t>(static_cast<uint16_t>(a.net)) << 32 |
         static_cast<uint64_t>(static_cast<uint16_t>(a.node)) << 16 |
         static_cast<uint64_t>(static_cast<uint16_t>(a.point));
}

// The BSO scan runs at most this often (hundredths) unless forced.
constexpr int64_t kBsoScanInterval = 200;
// An empty directory younger than this (seconds) may be about to be filled.
constexpr int64_t kEmptyDirLifetime = 120;

// A file's mark in its node's change signature: any change of name, size or
// time changes it.
uint32_t file_mark(std::string_view ext, int64_t size, int64_t mtime) {
  // A running hash: each byte is xored in and the result multiplied, so the position of a byte
  // counts too.
  uint32_t h = 2166136261u;
  auto add = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= static_cast<uint8_t>(v >> (8 * i));
      h *= 16777619u;
    }
  };
  // The extension is folded to upper case, so renaming a file from .out to .OUT does not count as
  // a change.
  for (char c : ext) add(static_cast<unsigned char>(fold_upper(static_cast<unsigned char>(c))), 1);
  add(static_cast<uint64_t>(size), 8);
  add(static_cast<uint64_t>(mtime), 8);
  return h;
}

// The size of a file named in a flow or list file, found in any case.
int64_t named_file_size(const std::string& path) {
  // The exact name is tried first, and only a miss pays for the search in any case. A name that
  // leads to no file, or to a directory, counts as 0.
  int64_t size = file_size(path);
  if (size >= 0) return size;
  if (std::optional<std::string> found = find_any_case(path)) {
    if (!dir_exists(*found)) return std::max<int64_t>(file_size(*found), 0);
  }
  return 0;
}

// Total size of what a flow file names ('~' lines are not counted).
int64_t flow_total(const std::string& flow_path) {
  std::string data;
  // An unreadable flow file counts as naming nothing. For normal flavours rescan_node_bso still
  // turns that into a call.
  if (!read_file(flow_path, &data).ok()) return 0;
  int64_t total = 0;
  for (const FlowLine& l : parse_flow_text(data, flow_path)) {
    if (l.kind == FlowLineKind::kFile) total += named_file_size(l.path);
  }
  return total;
}

// Sizes above 32 bits stay at the maximum instead of wrapping. Exactly 4 GiB would otherwise
// become 0 and look like nothing waiting.
uint32_t clamp32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

// The same for 16-bit fields: a request of 65536 bytes is stored as 65535, not 0.
uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); }

}  // namespace

bool CallQueue::deny(const Address& a) { return hooks_.event_holds(a, EventTest::kDeny, 0); }

bool CallQueue::noscan_holds() {
  std::string_view name = options_.flag_noscan;
  bool invert = false;
  // Each "!" flips the sense and "+" is merely skipped, so "!!name" means the same as "name".
  while (!name.empty() && (name[0] == '!' || name[0] == '+')) {
    if (name[0] == '!') invert = !invert;
    name.remove_prefix(1);
  }
  if (name.empty()) return false;
  std::string path = path_from_config(name);
  if (path.find('/') == std::string::npos) {
    // A bare name with no flag directory counts as a file that does not exist: the plain form does
    // not hold, the inverted form does.
    if (dirs_.flag_dir.empty()) return invert;
    path = path_join(dirs_.flag_dir, path);
  }
  const bool exists = file_exists(path) || find_any_case(path).has_value();
  // The plain form holds while the file exists, the inverted form while it is absent.
  return exists != invert;
}

// ---------------------------------------------------------------- the pass

void CallQueue::scan_pass() {
  if (noscan_holds()) return;
  const int64_t t = now();
  // A negative last_scan_ means no scan has run yet. A clock set back makes t smaller than
  // last_scan_, and the pass then runs at once instead of waiting for the old time to return.
  if (last_scan_ >= 0 && t >= last_scan_ &&
      t - last_scan_ < static_cast<int64_t>(options_.scan_circle)) {
    return;
  }
  last_scan_ = t;
  rescan_marked_nodes();
  hooks_.import_packets();
  if (options_.master) {
    bso_scan(false);
    hooks_.mailbox_scan();
    hooks_.pack_netmail();
    // This comes after the packing pass, so that packets just made are counted in the same pass.
    own_outbound_scan();
    // The hooks run while entries_ is being walked, so an override must not add or remove entries
    // here.
    for (const QueueEntry& e : entries_) {
      if (e.state2 & (kState2CompressNormal | kState2CompressHold)) {
        hooks_.compress_own_mail(e.address, e.state2);
      }
      hooks_.compress_bso_mail(e.address);
    }
    full_box_scan();
    hooks_.run_mailbox_commands();
    drop_unused_flag_records();
    // Written last, so that slaves get the sizes found by all the scans of this pass.
    write_master_queue();
  }
  hooks_.queue_changed();
}

void CallQueue::rescan_marked_nodes() {
  if (!options_.master) return;
  // Filled by maybe_busy on first need and then shared by all nodes of this call, so the flag
  // directory is listed at most once for it.
  std::optional<std::set<uint32_t>> flag_keys;
  // Repeats until a round has rescanned nothing, since a rescan may leave marks of its own. The
  // addresses are copied first because rescans can change entries_.
  for (bool again = true; again;) {
    again = false;
    std::vector<Address> marked;
    for (const QueueEntry& e : entries_) {
      if (e.state & (kStateBsoChanged | kStateBoxChanged)) marked.push_back(e.address);
    }
    for (const Address& a : marked) {
      QueueEntry* e = find(a);
      if (e == nullptr) continue;
      if (e->state & kStateBoxChanged) {
        // The mark is cleared before the rescan: a mark set during it then survives for the next
        // round, and a rescan that returns early cannot keep the loop running.
        e->state &= static_cast<uint8_t>(~kStateBoxChanged);
        rescan_node_boxes(e, a);
        again = true;
        // The box rescan may have changed entries_, so the old pointer must not be used again.
        e = find(a);
      }
      // A node in a session elsewhere is rescanned once the session is over.
      if (e != nullptr && (e->state & kStateBsoChanged) && !maybe_busy(a, &flag_keys)) {
        e->state &= static_cast<uint8_t>(~kStateBsoChanged);
        rescan_node_bso(e, a);
        again = true;
      }
    }
  }
  // Markers come before the removal, so entries emptied by a purge can go in the same call.
  handle_que_markers();
  remove_finished_entries();
}

bool CallQueue::maybe_busy(const Address& a, std::optional<std::set<uint32_t>>* flag_keys) {
  // Own-style flags are files in Flag_Dir: one listing tells which keys may
  // be busy, instead of one listing per node.
  if ((busy_.options().scan & ~kFlagStyleOwn) == 0) {
    if (!*flag_keys) {
      flag_keys->emplace();
      std::vector<DirEntry> listing;
      if (!dirs_.flag_dir.empty() && list_dir(dirs_.flag_dir, "*", &listing).ok()) {
        for (const DirEntry& d : listing) {
          uint32_t key;
          if (parse_outbound_key(d.name, &key)) (*flag_keys)->insert(key);
        }
      }
    }
    // A missing key proves the node is not busy. A present key only means some file carries it, so
    // flag_test still decides.
    if (!(*flag_keys)->count(outbound_key(a))) return false;
  }
  return busy_.flag_test(a, FlagKind::kBusy);
}

void CallQueue::handle_que_markers() {
  if (dirs_.packets.empty()) return;
  std::vector<DirEntry> markers;
  if (!list_dir(dirs_.packets, "*.QUE", &markers).ok() || markers.empty()) return;
  // A marker's name holds only the key, so the queue's addresses are indexed by key. If two
  // addresses shared a key, the first would be kept.
  std::unordered_map<uint32_t, Address> by_key;
  for (const QueueEntry& e : entries_) by_key.emplace(outbound_key(e.address), e.address);
  for (const DirEntry& m : markers) {
    uint32_t key;
    // Twelve characters are the eight of the key, a dot and three of extension.
    if (m.is_dir || m.name.size() != 12 || !parse_outbound_key(m.name, &key)) continue;
    const std::string marker = path_join(dirs_.packets, m.real_name);
    auto it = by_key.find(key);
    if (it != by_key.end()) {
      const Address a = it->second;
      // Without a completed purge the marker stays, and the next call tries again. After one, the
      // sizes are recounted so the entry stops asking for a call.
      if (purge_own_outbound(dirs_, a, true) == PurgeResult::kPurged) {
        (void)remove_file(marker);
        if (QueueEntry* e = find(a)) rescan_node_own(e, a);
      }
      continue;
    }
    const std::string key_text = outbound_key_text(key);
    // No queued address has this key, so flag_test cannot be asked. The flag directory is searched
    // by key text instead, and any match leaves files and marker in place.
    std::vector<DirEntry> busy;
    if (!dirs_.flag_dir.empty() && list_dir(dirs_.flag_dir, key_text + ".`??", &busy).ok() &&
        !busy.empty()) {
      continue;
    }
    std::vector<DirEntry> files;
    // The pattern also matches the marker, which is removed together with the node's files.
    if (!list_dir(dirs_.packets, key_text + ".*", &files).ok()) continue;
    for (const DirEntry& f : files) {
      if (f.is_dir || f.name.size() != 12) continue;
      Status st = remove_file(path_join(dirs_.packets, f.real_name));
      if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
    }
  }
}

// ---------------------------------------------------------------- BSO

void CallQueue::bso_scan(bool forced) {
  if (!options_.master || dirs_.bink_outbound.empty()) return;
  const int64_t t = clock_.now_hundredths();
  // Times are in hundredths, so an unforced scan within two seconds of the last one returns. As in
  // scan_pass, a clock set back does not block it.
  if (!forced && last_bso_scan_ >= 0 && t >= last_bso_scan_ &&
      t - last_bso_scan_ < kBsoScanInterval) {
    return;
  }
  last_bso_scan_ = t;
  bool changed = false;
  bso_listing_.clear();
  bso_odd_names_.clear();
  // From here to the end of the scan rescan_node_bso uses the listings collected below instead of
  // probing the disk.
  bso_listing_valid_ = true;
  std::set<int16_t> seen;
  for (const BsoZoneDir& z : list_bso_zone_dirs(dirs_)) {
    // If two directories stand for the same zone, only the first is scanned. A second scan would
    // reset the signatures of the first.
    if (!seen.insert(z.zone).second) continue;
    scan_bso_zone(z.zone, z.path, &changed);
  }
  // Zones whose directory went away: their entries have nothing left there.
  std::set<int16_t> gone;
  for (const QueueEntry& e : entries_) {
    if (!seen.count(e.address.zone)) gone.insert(e.address.zone);
  }
  // With an empty path no file is added, so the signatures drop to 1. Entries that had files there
  // then differ from their last signature and are rescanned down to zero.
  for (int16_t zone : gone) scan_bso_zone(zone, {}, &changed);
  // The node rescans take their files from the listings just made.
  if (changed) rescan_marked_nodes();
  // The listings are outdated once the scan ends, so later rescans must probe. The odd names are
  // kept, because that probing needs them.
  bso_listing_valid_ = false;
  bso_listing_.clear();
}

std::vector<BsoFile> CallQueue::probe_bso_node_files(const Address& a) {
  // The eleven names a node can have, in upper and in lower case, and the
  // names of other cases the last scan saw: a few look-ups instead of a
  // listing of a directory that may hold thousands of nodes.
  static constexpr std::string_view kExtensions[] = {".OUT", ".CUT", ".IUT", ".DUT", ".HUT", ".FLO",
                                                     ".CLO", ".ILO", ".DLO", ".HLO", ".REQ"};
  std::vector<BsoFile> out;
  const std::string base = bso_base_path(dirs_, a);
  if (base.empty()) return out;
  std::string dir = path_dir(base);
  // The directory itself may also be spelled in another case. If it is not found at all, the node
  // has no files.
  if (!dir_exists(dir)) {
    std::optional<std::string> found = find_any_case(dir);
    if (!found || !dir_exists(*found)) return out;
    dir = path_with_slash(*found);
  }
  std::set<std::string> tried;
  auto probe = [&](const std::string& name) {
    // An odd name may repeat a spelling already probed, and its size must not be counted twice.
    if (!tried.insert(name).second) return;
    const std::string path = path_join(dir, name);
    std::optional<FileInfo> info = file_info(path);
    if (!info || info->is_dir) return;
    BsoFile f;
    f.address = a;
    // The last four characters are the dot and the extension, in upper case whatever the spelling
    // on disk.
    f.ext = oem_upper(std::string_view(name).substr(name.size() - 4));
    if (!parse_bso_extension(f.ext, &f.kind, &f.flavour)) return;
    f.path = path;
    f.size = info->size;
    f.mtime = info->mtime;
    out.push_back(std::move(f));
  };
  const std::string name = path_file(base);
  for (std::string_view ext : kExtensions) {
    probe(name + std::string(ext));
    probe(oem_lower(name + std::string(ext)));
  }
  if (auto it = bso_odd_names_.find(address_key(a)); it != bso_odd_names_.end()) {
    for (const std::string& n : it->second) probe(n);
  }
  // Sorting makes the result independent of the order in which the names were probed.
  std::sort(out.begin(), out.end(), [](const BsoFile& x, const BsoFile& y) { return x.ext < y.ext; });
  return out;
}

void CallQueue::collect_bso_file(const Address& a, const std::string& ext, const std::string& dir,
                                 const DirEntry& d) {
  // A name like 1388000a.Out is neither all upper nor all lower case, so the two standard
  // spellings would miss it. It is remembered for probe_bso_node_files.
  if (d.real_name != oem_upper(d.real_name) && d.real_name != oem_lower(d.real_name)) {
    bso_odd_names_[address_key(a)].push_back(d.real_name);
  }
  BsoFile f;
  f.address = a;
  (void)parse_bso_extension(ext, &f.kind, &f.flavour);
  f.ext = ext;
  f.path = path_join(dir, d.real_name);
  f.size = d.size;
  f.mtime = d.mtime;
  bso_listing_[address_key(a)].push_back(std::move(f));
}

void CallQueue::scan_bso_zone(int16_t zone, const std::string& dir, bool* changed) {
  for (QueueEntry& e : entries_) {
    // A node without files has signature 1. A new entry's last signature is 0xFFFFFFFF, so its
    // first scan normally sees a difference and asks for a rescan.
    if (e.address.zone == zone) e.signature = 1;
  }
  if (!dir.empty()) {
    const int64_t t = now();
    std::vector<DirEntry> listing;
    if (list_dir(dir, "*", &listing, true).ok()) {
      for (const DirEntry& d : listing) {
        if (d.hidden) continue;
        int16_t net, node;
        std::string ext;
        if (!d.is_dir && parse_bso_node_name(d.name, &net, &node, &ext)) {
          const Address a{zone, net, node, 0};
          if (QueueEntry* e = queue_entry_for(a)) {
            // The marks are added up, so the order of the listing does not matter. The pointer is
            // used at once and not kept, because the next queue_entry_for may add an entry.
            e->signature += file_mark(ext, d.size, d.mtime);
            collect_bso_file(a, ext, dir, d);
          }
        } else if (d.is_dir && parse_bso_point_dir(d.name, &net, &node)) {
          const std::string pnt = path_with_slash(path_join(dir, d.real_name));
          std::vector<DirEntry> points;
          if (!list_dir(pnt, "*", &points, true).ok()) continue;
          if (points.empty()) {
            // A young empty directory is left alone, as another program may have just created it
            // for a file still to come.
            if (t - d.mtime > kEmptyDirLifetime) (void)remove_dir(pnt);
            continue;
          }
          for (const DirEntry& p : points) {
            int16_t point;
            if (p.is_dir || p.hidden || !parse_bso_point_name(p.name, &point, &ext)) continue;
            const Address a{zone, net, node, point};
            if (QueueEntry* e = queue_entry_for(a)) {
              e->signature += file_mark(ext, p.size, p.mtime);
              collect_bso_file(a, ext, pnt, p);
            }
          }
        }
      }
      // The main zone's directory is never removed, even when empty.
      if (listing.empty() && zone != dirs_.main_zone) {
        std::string d = dir;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        // The path has lost its trailing slashes by now, so the time and the removal apply to the
        // directory's plain name.
        if (t - file_mtime(d) > kEmptyDirLifetime) (void)remove_dir(d);
      }
    }
  }
  for (QueueEntry& e : entries_) {
    if (e.address.zone != zone || e.signature == e.last_signature) continue;
    // Recorded now, so that a node left waiting because it is busy is not reported as changed by
    // each scan. Its state bit keeps the rescan due.
    e.last_signature = e.signature;
    e.state |= kStateBsoChanged;
    *changed = true;
  }
}

void CallQueue::rescan_node_bso(QueueEntry* e, const Address& a) {
  if (dirs_.bink_outbound.empty() || a.zone == 0 || deny(a)) return;
  if (!options_.quiet) {
    hooks_.show_status(std::string(message(kMsgRescanning)) + " " + format_address(a));
  }
  std::vector<BsoFile> listed;
  // During a scan the files come from the listing and are moved out of it, so a listing serves one
  // rescan of a node. A node missing there has no files, and its sizes become 0.
  if (bso_listing_valid_) {
    auto it = bso_listing_.find(address_key(a));
    if (it != bso_listing_.end()) listed = std::move(it->second);
  } else {
    listed = probe_bso_node_files(a);
  }
  const std::vector<BsoFile>& files = listed;
  int64_t mail = 0, hold_mail = 0, normal_files = 0, hold_files = 0, request = 0;
  bool immediate = false, crash = false;
  for (const BsoFile& f : files) {
    switch (f.kind) {
      case BsoKind::kRequest: request += f.size; break;
      case BsoKind::kPacket:
        (f.flavour == Flavour::kHold ? hold_mail : mail) += f.size;
        break;
      case BsoKind::kFlow: {
        // Fast mode takes the flow file's own size and does not open it. The figure then shows
        // that something waits, not how much.
        const int64_t named = options_.fast_scan ? f.size : flow_total(f.path);
        if (f.flavour == Flavour::kHold) {
          hold_files += named;
        } else {
          normal_files += named;
          // A flow file naming nothing that exists still asks for a call.
          if (normal_files == 0 && mail == 0) mail = 1;
        }
        break;
      }
    }
    // A request has no say in the urgency. Only packets and flow files can make the node immediate
    // or crash.
    if (f.kind != BsoKind::kRequest && f.flavour == Flavour::kImmediate) immediate = true;
    if (f.kind != BsoKind::kRequest && f.flavour == Flavour::kCrash) {
      (options_.crash_as_imm ? immediate : crash) = true;
    }
  }
  // For a node not yet queued an entry is made only when there are files. An existing entry goes
  // on to be overwritten, with zeros if need be.
  if (e == nullptr) {
    if (files.empty()) return;
    e = queue_entry_for(a);
    if (e == nullptr) return;
  }
  e->bso_mail = clamp32(mail);
  e->bso_hold_mail = clamp32(hold_mail);
  e->bso_files = clamp32(normal_files);
  e->bso_hold_files = clamp32(hold_files);
  e->bso_request = clamp16(request);
  // The counted files belong to this signature, so the next scan marks the node only if something
  // differs from it.
  e->last_signature = e->signature;
  e->state &= static_cast<uint8_t>(~kStateBsoChanged);
  if (immediate) queue_set_mark(a, kQFlagImmediate, options_.ch_interval);
  if (crash) queue_set_mark(a, kQFlagCrash, options_.ch_interval);
  hooks_.queue_changed();
}

// ---------------------------------------------------------------- own outbound

void CallQueue::rescan_node_own(QueueEntry* e, const Address& a) {
  if (dirs_.packets.empty()) return;
  // The own outbound is ours: its names are upper case (lower case when a
  // file system or a copy changed them).
  static constexpr std::string_view kOwnExtensions[] = {kExtPkt, kExtPkh, kExtXma,
                                                        kExtXmh, kExtFdx, kExtReq};
  const std::string key = outbound_key_text(a);
  std::vector<OwnFile> own;
  for (std::string_view ext : kOwnExtensions) {
    // Upper case is tried first, and the first hit ends the search. On a file system that ignores
    // case both spellings would find the same file and count it twice.
    for (const std::string& name : {key + std::string(ext), oem_lower(key + std::string(ext))}) {
      const std::string path = path_join(dirs_.packets, name);
      std::optional<FileInfo> info = file_info(path);
      if (!info || info->is_dir) continue;
      own.push_back({std::string(ext), path, info->size, info->mtime});
      break;
    }
  }
  // -1 stands for no such file, which has to be told apart from a file of 0 bytes.
  int64_t pkt = -1, pkh = -1, xma = -1, xmh = -1, request = 0, files = 0, hold_files = 0;
  for (const OwnFile& f : own) {
    if (f.ext == kExtPkt) pkt = f.size;
    if (f.ext == kExtPkh) pkh = f.size;
    if (f.ext == kExtXma) xma = f.size;
    if (f.ext == kExtXmh) xmh = f.size;
    if (f.ext == kExtReq) request = f.size;
    if (f.ext == kExtFdx) {
      std::vector<FdxRecord> records;
      (void)read_fdx(f.path, &records);
      for (const FdxRecord& r : records) {
        const int64_t size = named_file_size(r.path);
        ((r.flags & kFdxHold) ? hold_files : files) += size;
      }
    }
  }
  // A bundle takes precedence over the packet, even an empty one. A .PKT of 70 bytes and no bundle
  // gives 70; with a bundle of 500 bytes the result is 500, not 570.
  const int64_t mail = xma >= 0 ? xma : std::max<int64_t>(pkt, 0);
  const int64_t hold_mail = xmh >= 0 ? xmh : std::max<int64_t>(pkh, 0);
  if (e == nullptr) {
    // Nothing found and no entry: return, so that an empty entry is not created only to be removed
    // later.
    if (mail == 0 && hold_mail == 0 && files == 0 && hold_files == 0 && request == 0) return;
    e = queue_entry_for(a);
    if (e == nullptr) return;
  }
  e->own_mail = clamp32(mail);
  e->own_hold_mail = clamp32(hold_mail);
  e->own_files = clamp32(files);
  e->own_hold_files = clamp32(hold_files);
  e->own_request = clamp16(request);
  hooks_.queue_changed();
}

void CallQueue::own_outbound_scan() {
  if (dirs_.packets.empty()) return;
  static constexpr std::string_view kCounted[] = {kExtPkt, kExtPkh, kExtXma, kExtXmh,
                                                  kExtFdx, kExtReq};
  std::vector<DirEntry> listing;
  if (!list_dir(dirs_.packets, "*.*", &listing).ok()) return;
  std::set<uint32_t> keys;
  for (const DirEntry& d : listing) {
    uint32_t key;
    // The length test comes first and makes reading the ninth character valid.
    if (d.is_dir || d.name.size() != 12 || d.name[8] != '.') continue;
    const std::string ext = oem_upper(std::string_view(d.name).substr(8));
    if (std::find(std::begin(kCounted), std::end(kCounted), ext) == std::end(kCounted)) continue;
    if (parse_outbound_key(d.name, &key)) keys.insert(key);
  }
  std::vector<Address> to_rescan;
  for (const QueueEntry& e : entries_) {
    // Entries that still show sizes are rescanned even if no file carries their key. Otherwise the
    // sizes of files that have been sent or deleted would stay.
    const bool has_own = e.own_mail || e.own_hold_mail || e.own_files || e.own_hold_files ||
                         e.own_request;
    if (has_own || (!keys.empty() && keys.count(outbound_key(e.address)))) {
      to_rescan.push_back(e.address);
    }
  }
  if (!keys.empty()) {
    // A file name gives only a key, so nodes outside the queue are found by comparing the keys of
    // known addresses. A file of an unknown node adds no entry.
    for (const Address& a : lookup_.known_addresses()) {
      if (find(a) == nullptr && keys.count(outbound_key(a))) to_rescan.push_back(a);
    }
  }
  // Runs on the collected addresses, because a rescan may add entries and would disturb a walk
  // over entries_.
  for (const Address& a : to_rescan) rescan_node_own(find(a), a);
}

// ---------------------------------------------------------------- boxes

namespace {

// What a box holds: its files (only the first in fast mode) and what its
// list file names.
int64_t box_total(const std::string& box_dir, bool fast) {
  int64_t total = 0;
  for (const DirEntry& f : list_box_files(box_dir)) {
    total += f.size;
    if (fast) return total;
  }
  // In fast mode this is reached only when the box has no files, so a box with nothing but a list
  // file is still counted.
  if (std::optional<std::string> list = find_box_list_file(box_dir)) total += flow_total(*list);
  return total;
}

}  // namespace

void CallQueue::rescan_node_boxes(QueueEntry* e, const Address& a) {
  if (deny(a)) return;
  const int64_t t = now();
  int64_t sums[2] = {0, 0};
  if (!dirs_.file_boxes.empty()) {
    // Normal boxes add up in sums[0] and hold boxes in sums[1], the order in which
    // queue_update_sizes gets them.
    for (bool hold : {false, true}) {
      for (const std::string& p : file_box_paths(dirs_, a, hold)) {
        std::optional<std::string> dir = find_box_dir(p);
        if (!dir) continue;
        // A box just removed has nothing to count.
        if (remove_stale_empty_box(*dir, t)) continue;
        sums[hold ? 1 : 0] += box_total(*dir, options_.fast_scan);
      }
    }
  }
  int64_t own_box = 0;
  bool has_own_box = false;
  for (const NodeBox& b : lookup_.box_directories()) {
    if (b.address != a) continue;
    has_own_box = true;
    if (dir_exists(b.directory)) own_box += box_total(b.directory, options_.fast_scan);
  }
  // Without any kind of box for this node there is nothing to compare, and the entry is left as it
  // is.
  if (dirs_.file_boxes.empty() && !has_own_box) return;
  if (e == nullptr) {
    if (sums[0] == 0 && sums[1] == 0 && own_box == 0) return;
    e = queue_entry_for(a);
    if (e == nullptr) return;
  }
  const int64_t values[] = {sums[0], sums[1]};
  queue_update_sizes(a, 1, values);
  // Looked up again after the update, in place of the earlier pointer.
  if ((e = find(a)) != nullptr) e->own_box_dir = clamp32(own_box);
}

void CallQueue::full_box_scan() {
  const std::vector<NodeBox> own_boxes = lookup_.box_directories();
  if (dirs_.file_boxes.empty() && own_boxes.empty()) return;
  // All box sizes start from zero, since a box that has disappeared is not in the scan and would
  // keep its old size. The own directories below also add to the value.
  for (QueueEntry& e : entries_) {
    e.box = 0;
    e.hold_box = 0;
    e.own_box_dir = 0;
  }
  const int64_t t = now();
  for (const FileBox& box : scan_file_boxes(dirs_)) {
    if (deny(box.address)) continue;
    if (remove_stale_empty_box(box.path, t)) continue;
    const int64_t total = box_total(box.path, options_.fast_scan);
    // An empty box does not create an entry, but it is still passed on for a node already queued.
    if (total == 0 && find(box.address) == nullptr) continue;
    const int64_t values[] = {box.hold ? 0 : total, box.hold ? total : 0};
    queue_update_sizes(box.address, 2, values);
  }
  for (const NodeBox& b : own_boxes) {
    if (deny(b.address) || !dir_exists(b.directory)) continue;
    const int64_t total = box_total(b.directory, options_.fast_scan);
    QueueEntry* e = total > 0 ? queue_entry_for(b.address) : find(b.address);
    // A node may have several directories: 100 and 50 bytes give 150. The sum is made in 64 bits
    // and then limited, so it cannot wrap.
    if (e != nullptr) e->own_box_dir = clamp32(e->own_box_dir + total);
  }
}

// ---------------------------------------------------------------- one node

void CallQueue::rescan_node(const Address& a) {
  // Each step looks the entry up anew, because the step before may have created it or changed
  // entries_. A node without an entry gets one only if something is found.
  rescan_node_bso(find(a), a);
  rescan_node_own(find(a), a);
  rescan_node_boxes(find(a), a);
  if (QueueEntry* e = find(a); e != nullptr && entry_is_empty(*e)) {
    const size_t i = index_of(*e);
    // Erasing shifts the entries behind it, so the index must be rebuilt before the next lookup.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    reindex();
    hooks_.queue_changed();
  }
}

// ---------------------------------------------------------------- rebuild

void CallQueue::rebuild_queue(bool full) {
  (void)busy_.clear_own_flags();
  log_line(kDefaultLogColour, "%s", message(kMsgRebuilding));
  if (!options_.master) {
    // A slave's queue is the master's: read it again.
    master_mtime_ = -1;
    (void)read_master_queue();
    return;
  }
  // The purge is made only when a packer can produce the files again. It must then also forget
  // what it packed, or those messages would not be packed a second time.
  if (hooks_.packer_rebuilds_own_outbound()) {
    (void)purge_all_own_outbound(dirs_, now());
    hooks_.forget_packed_messages();
  }
  if (full) {
    cursor_.reset();
    // The counters are reset while the entries still supply the addresses, so this has to precede
    // the clear.
    for (const QueueEntry& e : entries_) reset_counters(e.address);
    entries_.clear();
    reindex();
    // Forced, because a scan made less than two seconds ago would otherwise leave the cleared
    // queue without its BSO nodes.
    bso_scan(true);
    own_outbound_scan();
    full_box_scan();
    remove_finished_entries();
    queue_sort();
  } else {
    // The short form keeps the entries with their BSO and box sizes. Only the own-outbound sizes
    // and the two expiry times are cleared.
    for (QueueEntry& e : entries_) {
      e.crash_until = 0;
      e.immediate_until = 0;
      e.own_mail = e.own_hold_mail = e.own_files = e.own_hold_files = 0;
      e.own_request = 0;
    }
  }
  write_master_queue();
  hooks_.queue_changed();
}

void CallQueue::repack(QueueEntry& e) {
  // A copy, so that the calls below do not depend on the entry staying in place.
  const Address a = e.address;
  e.state2 |= kState2New;
  e.crash_until = 0;
  e.immediate_until = 0;
  log_line(kDefaultLogColour, "%s %s", message(kMsgRepacking), format_address(a).c_str());
  if (hooks_.packer_rebuilds_own_outbound()) {
    (void)purge_own_outbound(dirs_, a, options_.master);
  }
  reset_counters(a);
}

int CallQueue::queue_apply(std::string_view condition, int operation, uint16_t argument) {
  // The addresses are collected before anything is changed, since an operation can remove entries.
  // Each one is looked up again before use.
  std::vector<Address> matching;
  for (const QueueEntry& e : entries_) {
    if (hooks_.node_matches(condition, e.address)) matching.push_back(e.address);
  }
  for (const Address& a : matching) {
    QueueEntry* e = find(a);
    if (e == nullptr) continue;
    switch (operation) {
      case kApplyChangeFlavour: {
        // Crash wins if both bits are set, and neither bit means normal.
        const Flavour target = (argument & kFlavourArgCrash)  ? Flavour::kCrash
                               : (argument & kFlavourArgHold) ? Flavour::kHold
                                                              : Flavour::kNormal;
        int what = ((argument & kFlavourArgMail) ? kChangeMail : 0) |
                   ((argument & kFlavourArgFiles) ? kChangeFiles : 0);
        // An argument naming neither mail nor files applies to both.
        if (what == 0) what = kChangeMail | kChangeFiles;
        (void)change_flavour(dirs_, a, target, what, options_.master,
                             [this](uint16_t m, Flavour f) { hooks_.set_message_flavour(m, f); });
        e->crash_until = 0;
        e->immediate_until = 0;
        qflag_clear(a, kQFlagHold);
        // This may erase the entry when nothing is left, so e must not be used afterwards.
        rescan_node(a);
        break;
      }
      case kApplyPoll: hooks_.poll(a, argument); break;
      case kApplyRepack: repack(*e); break;
      default: break;
    }
  }
  // Packing waits until all nodes are done, so polls and repacks go through one pass. The own
  // outbound is counted after it to pick up the new packets.
  hooks_.pack_netmail();
  if (options_.master) own_outbound_scan();
  hooks_.queue_changed();
  // The number of nodes that matched, including those whose entry vanished on the way.
  return static_cast<int>(matching.size());
}

}  // namespace korvex
