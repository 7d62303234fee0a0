// A node's outbound across the three storages (own outbound, BSO, file
// boxes): finding it, purging it, changing its flavour, dropping what is
// empty. Used by the queue, the console, events and netmail robots. Call from
// the main thread of the task that owns the outbound (the master for purges).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/address.h"
#include "outbound/bso.h"
#include "outbound/file_boxes.h"
#include "outbound/outbound_dirs.h"
#include "outbound/own_outbound.h"

namespace korvex {

// FTS-0001 packet framing as the flavour change needs it.
inline constexpr int64_t kPacketHeaderSize = 58;
inline constexpr int64_t kPacketTerminatorSize = 2;

struct OwnFile {
  std::string ext;   // upper case, with the dot
  std::string path;  // as on disk
  int64_t size = 0;
  int64_t mtime = 0;
};

// Everything that waits for one node.
struct NodeOutbound {
  Address address;
  std::vector<OwnFile> own;     // PACKETS files of the node's key
  std::vector<BsoFile> bso;     // the node's BSO files
  std::vector<FileBox> boxes;   // existing boxes (normal and hold, both styles)
  bool empty() const { return own.empty() && bso.empty() && boxes.empty(); }
};

// Finds every file of the node, in any letter case.
[[nodiscard]] NodeOutbound find_node_outbound(const OutboundDirs& dirs, const Address& a);

enum class PurgeResult {
  kPurged = 0,   // the files are gone
  kMarked = 1,   // not the master: the .QUE marker asks the master to purge
  kFailed = -1,  // a file could not be deleted, or the marker not created
};

// Removes the node's own-outbound files (.PKT .PKH .PKA .PKO .PKR .QUE .REQ
// .FDX, then .MDX after reading it into *mdx when given). A task that is not
// the master creates the node's .QUE marker instead.
[[nodiscard]] PurgeResult purge_own_outbound(const OutboundDirs& dirs, const Address& a,
                                             bool is_master, std::vector<MdxRecord>* mdx = nullptr);

// Master only: every own-outbound key found among *.PK? *.MDX *.FDX *.REQ
// *.PRQ *.XMA *.XMH *.XKT *.XKH *.QUE is purged whole, or, while a task's busy
// flag of that key exists in Flag_Dir, gets its .QUE marker; then stale hold
// markers are deleted. Returns the number of keys purged.
int purge_all_own_outbound(const OutboundDirs& dirs, int64_t now);

// What change_flavour changes.
inline constexpr int kChangeMail = 1;
inline constexpr int kChangeFiles = 2;

// Called for each stored message listed in the node's .MDX whose flavour is
// to change (the netmail side sets Crash/Hold and, by its rules, KillSent).
using MessageFlavourSetter = std::function<void(uint16_t message, Flavour target)>;

// Moves the node's mail and/or files to the target flavour (normal, crash or
// hold). BSO: other .?UT packets are joined onto .CUT/.HUT/.OUT and other
// .?LO lists onto .CLO/.HLO/.DLO; own outbound: the messages of the .MDX get
// the new flavour through set_message and the own outbound is purged, to be
// packed again by the caller. A source that cannot be joined (short or
// damaged packet, write failure) is logged and left in place. Returns 0, or
// -1 when something was left or the target flavour is not allowed.
[[nodiscard]] int change_flavour(const OutboundDirs& dirs, const Address& a, Flavour target,
                                 int what, bool is_master, const MessageFlavourSetter& set_message);

// Appends packet src onto packet dst (src's header skipped, dst's terminator
// overwritten) and deletes src; when dst does not exist src is renamed.
// Returns 0, or -1 with both files unchanged.
[[nodiscard]] int join_packets(const std::string& src, const std::string& dst);
// Appends flow file src onto flow file dst and deletes src; -1 leaves both.
[[nodiscard]] int join_flow_files(const std::string& src, const std::string& dst);

// Results of create_poll_packet.
inline constexpr int kPollCreated = 0;
inline constexpr int kPollCreateFailed = -1;  // the file could not be created
inline constexpr int kPollWriteFailed = -2;   // a write failed: the disk error

// Writes an empty packet (the given 58-byte header and the terminator) under
// packet_path so that the node gets called, or finds mail when it calls (hold
// names); logs language message 263 with the address and a note of the kind.
// A packet already there (any case) is left as it is: it may carry mail.
// Failures log language message 262 with the path.
[[nodiscard]] int create_poll_packet(std::string_view packet_path, const Address& a,
                                     std::span<const uint8_t> header);

// Deletes the node's BSO packets that hold no message (60 bytes or less) and
// its flow and request files that name nothing; returns how many.
int remove_empty_bso_files(const OutboundDirs& dirs, const Address& a);

}  // namespace korvex
