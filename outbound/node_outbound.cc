/*
 * Gathers, purges and re-flavours what waits for one node in the own outbound, the BSO directory
 * and the file boxes. find_node_outbound reads all three, while the purges delete from the own
 * outbound. change_flavour joins BSO files onto the target names, then passes the messages listed
 * in the .MDX to the caller's setter and purges the own files. purge_own_outbound deletes only for
 * the master; another task leaves a .QUE marker. The joins remove their source last, so a refused
 * source stays where it was. Nothing is kept in memory between calls: the directories are the
 * state.
 */
#include "outbound/node_outbound.h"

#include <algorithm>
#include <set>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "outbound/case_path.h"
#include "outbound/flow_file.h"
#include "outbound/hold_markers.h"
#include "outbound/outbound_key.h"
#include "platform/platform.h"

namespace korvex {

namespace {

// The .MDX is absent because purge_own_outbound has to read it before deleting it; bundles such as
// .XMA are absent because a purge of one node leaves them.
constexpr std::string_view kPurgedExtensions[] = {kExtPkt, kExtPkh, kExtPka, kExtPko,
                                                  kExtPkr, kExtQue, kExtReq, kExtFdx};

// Used to discover keys, not to choose what is deleted: once one file matches, remove_key_files
// goes by the key alone.
constexpr std::string_view kOwnPatterns[] = {"*.PK?", "*.MDX", "*.FDX", "*.REQ", "*.PRQ",
                                             "*.XMA", "*.XMH", "*.XKT", "*.XKH", "*.QUE"};

void log_kept(const std::string& path, const char* why) {
  log_line(kDefaultLogColour, "%s left in place: %s", path.c_str(), why);
}

bool ends_with_terminator(const std::string& data) {
  return data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0;
}

// Deletes every PACKETS file named key.*; false when one stays.
bool remove_key_files(const OutboundDirs& dirs, const std::string& key) {
  std::vector<DirEntry> entries;
  if (!list_dir(dirs.packets, key + ".*", &entries).ok()) return false;
  bool ok = true;
  for (const DirEntry& e : entries) {
    // Twelve characters are the 8-digit key, the dot and a 3-letter extension, so other names that
    // key.* matches are left alone.
    if (e.is_dir || e.name.size() != 12) continue;
    Status st = remove_file(path_join(dirs.packets, e.real_name));
    // A file that vanished after the listing counts as removed.
    if (!st.ok() && st.code != StatusCode::kNotFound) {
      log_line(kDefaultLogColour, "%s", st.message.c_str());
      ok = false;
    }
  }
  return ok;
}

bool create_que_marker(const OutboundDirs& dirs, const std::string& key) {
  std::string path = path_for_write(path_with_slash(dirs.packets) + key + std::string(kExtQue));
  if (file_exists(path)) return true;
  Status st = write_file(path, "");
  if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  return st.ok();
}

}  // namespace

NodeOutbound find_node_outbound(const OutboundDirs& dirs, const Address& a) {
  NodeOutbound out;
  out.address = a;
  if (!dirs.packets.empty()) {
    std::vector<DirEntry> entries;
    if (list_dir(dirs.packets, outbound_key_text(a) + ".*", &entries).ok()) {
      for (const DirEntry& e : entries) {
        if (e.is_dir || e.name.size() != 12) continue;
        // Position 8 is the dot, so "b029e994.mdx" gives ".MDX".
        out.own.push_back({oem_upper(std::string_view(e.name).substr(8)),
                           path_join(dirs.packets, e.real_name), e.size, e.mtime});
      }
      // Gives callers one fixed order, .MDX before .PKT, whatever order the listing has.
      std::sort(out.own.begin(), out.own.end(),
                [](const OwnFile& x, const OwnFile& y) { return x.ext < y.ext; });
    }
  }
  out.bso = list_bso_node_files(dirs, a);
  if (!dirs.file_boxes.empty()) {
    std::vector<BoxStyle> styles{dirs.file_boxes_long_names ? BoxStyle::kLong : BoxStyle::kShort};
    // With long names on, boxes with short names are still looked up.
    if (dirs.file_boxes_long_names) styles.push_back(BoxStyle::kShort);
    for (bool hold : {false, true}) {
      for (BoxStyle style : styles) {
        std::optional<std::string> name = file_box_name(a, hold, style);
        if (!name) continue;
        std::optional<std::string> dir = find_box_dir(path_join(dirs.file_boxes, *name));
        if (dir) out.boxes.push_back({a, hold, style, *dir});
      }
    }
  }
  return out;
}

PurgeResult purge_own_outbound(const OutboundDirs& dirs, const Address& a, bool is_master,
                               std::vector<MdxRecord>* mdx) {
  // Without an own outbound there is nothing to delete, so this succeeds even for a task that is
  // not the master.
  if (dirs.packets.empty()) return PurgeResult::kPurged;
  if (!is_master) {
    return create_que_marker(dirs, outbound_key_text(a)) ? PurgeResult::kMarked
                                                        : PurgeResult::kFailed;
  }
  bool ok = true;
  for (std::string_view ext : kPurgedExtensions) {
    std::optional<std::string> p = own_outbound_find(dirs, a, ext);
    if (!p) continue;
    Status st = remove_file(*p);
    if (!st.ok() && st.code != StatusCode::kNotFound) {
      log_line(kDefaultLogColour, "%s", st.message.c_str());
      // The loop goes on, so one file that cannot be deleted does not keep the others.
      ok = false;
    }
  }
  if (std::optional<std::string> p = own_outbound_find(dirs, a, kExtMdx)) {
    // The records have to be taken out here, because the file is deleted next.
    if (mdx != nullptr) (void)read_mdx(*p, mdx);
    Status st = remove_file(*p);
    if (!st.ok() && st.code != StatusCode::kNotFound) {
      log_line(kDefaultLogColour, "%s", st.message.c_str());
      ok = false;
    }
  }
  return ok ? PurgeResult::kPurged : PurgeResult::kFailed;
}

int purge_all_own_outbound(const OutboundDirs& dirs, int64_t now) {
  int purged = 0;
  if (!dirs.packets.empty()) {
    // A set, so that a key counts once however many files share it.
    std::set<std::string> keys;
    for (std::string_view pattern : kOwnPatterns) {
      std::vector<DirEntry> entries;
      if (!list_dir(dirs.packets, pattern, &entries).ok()) continue;
      for (const DirEntry& e : entries) {
        uint32_t key;
        if (e.is_dir || e.name.size() != 12 || e.name[8] != '.') continue;
        if (!parse_outbound_key(e.name, &key)) continue;
        // Going through the number brings both letter cases to one spelling: b029e994.fdx and
        // B029E994.PKT become one key.
        keys.insert(outbound_key_text(key));
      }
    }
    for (const std::string& key : keys) {
      std::vector<DirEntry> busy;
      // A busy flag looks like 11111111.`01. While one exists a task has the node, so its files
      // must not be pulled away.
      bool is_busy = !dirs.flag_dir.empty() &&
                     list_dir(dirs.flag_dir, key + ".`??", &busy).ok() && !busy.empty();
      if (is_busy) {
        (void)create_que_marker(dirs, key);
      } else if (remove_key_files(dirs, key)) {
        ++purged;
      }
    }
  }
  (void)purge_stale_hold_markers(dirs, now);
  return purged;
}

// The source is read and checked in full before dst is opened, so a bad source never touches the
// target. It needs at least 60 bytes, 58 of header and 2 of terminator, and the last two must be
// zero.
int join_packets(const std::string& src, const std::string& dst) {
  std::string body;
  Status st = read_file(src, &body);
  if (!st.ok()) {
    log_kept(src, st.message.c_str());
    return -1;
  }
  if (static_cast<int64_t>(body.size()) < kPacketHeaderSize + kPacketTerminatorSize) {
    log_kept(src, "packet shorter than its header");
    return -1;
  }
  if (!ends_with_terminator(body)) {
    log_kept(src, "packet without its terminator");
    return -1;
  }
  if (!file_exists(dst)) {
    st = move_file(src, dst, false);
    if (!st.ok()) {
      log_kept(src, st.message.c_str());
      return -1;
    }
    return 0;
  }
  File f;
  st = f.open(dst, File::Mode::kReadWrite);
  if (!st.ok()) {
    log_kept(src, st.message.c_str());
    return -1;
  }
  int64_t size = f.size();
  // Nonzero start values, so that only bytes really read can pass as a terminator.
  char tail[2] = {1, 1};
  if (size < kPacketHeaderSize + kPacketTerminatorSize || !f.read_at(size - 2, tail, 2) ||
      tail[0] != 0 || tail[1] != 0) {
    log_kept(src, "target packet damaged");
    return -1;
  }
  // Only the header is cut, so the source's own terminator closes the joined packet. Two packets
  // with 5 message bytes each are 65 long: the 7 bytes from offset 58 are written at 63, over the
  // old terminator, and give 70, which is 58 + 10 + 2.
  std::string_view messages = std::string_view(body).substr(kPacketHeaderSize);
  st = f.write_at(size - kPacketTerminatorSize, messages.data(),
                  static_cast<int64_t>(messages.size()));
  if (!st.ok()) {
    // Put the target back as it was: its messages and its terminator.
    (void)f.truncate(size);
    const char zero[2] = {0, 0};
    (void)f.write_at(size - kPacketTerminatorSize, zero, 2);
    log_kept(src, st.message.c_str());
    return -1;
  }
  // Closing can still report a failed write, so the source is deleted only after it succeeds.
  st = f.close();
  if (!st.ok()) {
    log_kept(src, st.message.c_str());
    return -1;
  }
  st = remove_file(src);
  if (!st.ok()) {
    // The messages are in the target now; a second copy would send them twice.
    (void)truncate_file(src, 0);
    log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
  return 0;
}

int join_flow_files(const std::string& src, const std::string& dst) {
  std::string lines;
  Status st = read_file(src, &lines);
  if (!st.ok()) {
    log_kept(src, st.message.c_str());
    return -1;
  }
  // Ends the last entry, so that a later append starts on its own line.
  if (!lines.empty() && lines.back() != '\n') lines += "\r\n";
  File f;
  st = f.open(dst, File::Mode::kAppend);
  if (!st.ok()) {
    log_kept(src, st.message.c_str());
    return -1;
  }
  // The length before the append, to which a failed write is cut back.
  int64_t size = f.size();
  // Without this an unfinished last line would swallow the first entry: "/f/2" and "^/f/1" would
  // become one line.
  if (!ends_with_line_end(dst, size)) lines = "\r\n" + lines;
  st = f.write(lines.data(), static_cast<int64_t>(lines.size()));
  if (!st.ok()) {
    (void)f.truncate(size);
    log_kept(src, st.message.c_str());
    return -1;
  }
  st = f.close();
  if (!st.ok()) {
    log_kept(src, st.message.c_str());
    return -1;
  }
  st = remove_file(src);
  // A source that cannot be deleted is truncated instead, as its files would otherwise be listed
  // twice.
  if (!st.ok()) {
    (void)truncate_file(src, 0);
    log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
  return 0;
}

int change_flavour(const OutboundDirs& dirs, const Address& a, Flavour target, int what,
                   bool is_master, const MessageFlavourSetter& set_message) {
  // Other flavours are refused before anything is logged or moved.
  if (target != Flavour::kNormal && target != Flavour::kCrash && target != Flavour::kHold) {
    return -1;
  }
  log_line(kDefaultLogColour, "%s %s -> %s", message(kMsgChangingFlavour),
           format_address(a).c_str(), flavour_name(target));
  int result = 0;
  if (!dirs.bink_outbound.empty()) {
    std::string_view mail_ext = bso_packet_extension(target);
    // Normal lists go under the Direct extension, so even an existing normal list gets moved.
    std::string_view files_ext =
        target == Flavour::kNormal ? bso_flow_extension(Flavour::kDirect) : bso_flow_extension(target);
    for (const BsoFile& f : list_bso_node_files(dirs, a)) {
      // A file already under the target extension is skipped, as it would be joined onto itself. A
      // failed join only sets the result, and the remaining files still get their turn.
      if (f.kind == BsoKind::kPacket && (what & kChangeMail) && f.ext != mail_ext) {
        if (join_packets(f.path, bso_path_for_write(dirs, a, mail_ext)) != 0) result = -1;
      } else if (f.kind == BsoKind::kFlow && (what & kChangeFiles) && f.ext != files_ext) {
        if (join_flow_files(f.path, bso_path_for_write(dirs, a, files_ext)) != 0) result = -1;
      }
    }
  }
  if (!dirs.packets.empty()) {
    std::optional<std::string> mdx_path = own_outbound_find(dirs, a, kExtMdx);
    std::vector<MdxRecord> records;
    if (mdx_path) (void)read_mdx(*mdx_path, &records);
    if (set_message) {
      for (const MdxRecord& r : records) {
        // The kind is tested by bits, hold variants included; a record that is only a request
        // matches neither test.
        bool mail = (r.kind & (kMdxPacket | kMdxHoldPacket)) != 0;
        bool files = (r.kind & (kMdxAttach | kMdxHoldAttach)) != 0;
        if ((mail && (what & kChangeMail)) || (files && (what & kChangeFiles))) {
          set_message(r.message, target);
        }
      }
    }
    // Without the check for own files, a task that is not the master would create a .QUE marker
    // for a node that has nothing. The purge does not look at what: mail and files both go, even
    // if only one was asked for, and have to be packed again.
    if (!find_node_outbound(dirs, a).own.empty() &&
        purge_own_outbound(dirs, a, is_master) == PurgeResult::kFailed) {
      result = -1;
    }
  }
  return result;
}

// kPollCreated means that a packet is there, not that this call wrote it: an existing file is
// kept, but the message is still logged. The header is copied as given, so its length of 58 bytes
// is up to the caller.
int create_poll_packet(std::string_view packet_path, const Address& a,
                       std::span<const uint8_t> header) {
  std::string path = path_for_write(packet_path);
  std::string ext = oem_upper(path_file(path));
  size_t dot = ext.rfind('.');
  ext = dot == std::string::npos ? std::string() : ext.substr(dot);
  const char* note = "";
  if (ext == ".PKH" || ext == ".HUT") {
    note = " (hold)";
  } else if (ext == ".PKR") {
    note = " (freq)";
  } else if (ext == ".OUT" || ext == ".IUT" || ext == ".CUT") {
    note = " (bink style)";
  }
  if (!file_exists(path)) {
    std::string dir = path_dir(path);
    if (!dir.empty()) (void)make_dirs(dir);
    File f;
    Status st = f.open(path, File::Mode::kCreateExclusive);
    // Another task may create the file between the existence check and this open. Exclusive mode
    // turns that into kExists, which is treated like a file found at the start.
    if (!st.ok() && st.code != StatusCode::kExists) {
      log_line(kDefaultLogColour, "%s %s", message(kMsgCannotCreate), path.c_str());
      return kPollCreateFailed;
    }
    if (st.ok()) {
      std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
      bytes.append(2, '\0');
      st = f.write(bytes.data(), static_cast<int64_t>(bytes.size()));
      // An error at close counts as a write failure too, and the partial file is then removed so
      // that it is not taken for a packet.
      if (st.ok()) st = f.close();
      if (!st.ok()) {
        (void)f.close();
        (void)remove_file(path);
        log_line(kDefaultLogColour, "%s %s", message(kMsgCannotCreate), path.c_str());
        return kPollWriteFailed;
      }
    }
  }
  log_line(kDefaultLogColour, "%s %s%s", message(kMsgPollPacketCreated), format_address(a).c_str(),
           note);
  return kPollCreated;
}

int remove_empty_bso_files(const OutboundDirs& dirs, const Address& a) {
  int removed = 0;
  for (const BsoFile& f : list_bso_node_files(dirs, a)) {
    bool empty = false;
    if (f.kind == BsoKind::kPacket) {
      empty = packet_is_empty(f.size);
    } else if (f.size == 0) {
      empty = true;
    } else {
      std::string data;
      // A file that cannot be read is kept, because empty stays false.
      if (read_file(f.path, &data).ok()) {
        empty = true;
        // The list counts as empty until one line proves otherwise, so one with nothing but
        // "~/f/sent" is deleted.
        for (const FlowLine& l : parse_flow_text(data, f.path)) {
          // Unreadable lines may still name files: keep the list for the operator.
          if (l.kind == FlowLineKind::kFile || l.kind == FlowLineKind::kTooLong ||
              l.kind == FlowLineKind::kBinary) {
            empty = false;
          }
        }
        // A request file is judged by its text, not as a flow list: anything but blanks keeps it.
        // This must come after the loop, whose verdict it replaces.
        if (f.kind == BsoKind::kRequest) empty = trim(data).empty();
      }
    }
    if (empty && remove_file(f.path).ok()) ++removed;
  }
  return removed;
}

}  // namespace korvex
