/*
 * Builds the list of everything to send to one remote in a session: packets, file requests,
 * attached files, box files and broadcasts, gathered from two kinds of outbound directory.
 * build_send_list resets the state and collects by address, and each find becomes a SendEntry
 * through add_entry, which also keeps total_ and offered_ in step. The caller then walks the
 * entries by index with send_list_first and send_list_next; add_session_outbound can append what
 * turned up meanwhile, and session_end_outbound settles the requests. A time budget limits how
 * long file sizes are read and duplicates searched.
 */
#include "outbound/send_list.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "outbound/bso.h"
#include "outbound/case_path.h"
#include "outbound/file_boxes.h"
#include "outbound/flow_file.h"
#include "outbound/hold_markers.h"
#include "outbound/node_outbound.h"
#include "outbound/own_outbound.h"
#include "platform/platform.h"

namespace korvex {

namespace {

// Sizes are read for this many files between two looks at the time budget.
constexpr int kFilesPerBudgetTest = 10;

// Saturates instead of wrapping: a 5 GiB file gives 4294967295, and the negative result file_size
// gives for a missing file becomes 0.
uint32_t clamp_size(int64_t size) {
  if (size < 0) return 0;
  if (size > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(size);
}

// The existing regular file of a path (any case), or nullopt.
std::optional<std::string> existing_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::optional<std::string> found = find_any_case(path);
  if (!found || dir_exists(*found)) return std::nullopt;
  return found;
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// Zero means "no message" and is dropped, so callers can pass record numbers unchecked. The order
// of first appearance is kept.
void push_unique(std::vector<uint16_t>* list, uint16_t n) {
  if (n != 0 && std::find(list->begin(), list->end(), n) == list->end()) list->push_back(n);
}

}  // namespace

// Used both to add to total_ and to subtract from it, so an entry's size and kSendPacket flag must
// not change between the two or the total drifts.
int64_t send_entry_traffic(const SendEntry& e) {
  if ((e.flags_a & kSendPacket) && packet_is_empty(e.size)) return 0;
  return e.size;
}

SendList::SendList(const OutboundDirs& dirs, const SendListOptions& options, SendListHooks& hooks,
                   Clock& clock)
    : dirs_(dirs), options_(options), hooks_(hooks), clock_(clock) {
  // Seconds times 16 leaves 16 names for each second before a later start would overlap, and the
  // low four bits of the process id shift the top hex digit so that parallel processes start far
  // apart. At second 100 with id bits 3 the first name is 30000640.PKT. Overflow wraps harmlessly
  // in unsigned arithmetic.
  packet_counter_ = static_cast<uint32_t>(clock_.now_seconds()) * 16u +
                    static_cast<uint32_t>(process_id() & 0xF) * 0x10000000u;
}

// Covers a list dropped before send_list_next reached its end, where finish_flow_files would
// otherwise have run.
SendList::~SendList() { finish_flow_files(); }

void SendList::start_budget() {
  budget_start_ = clock_.now_hundredths();
  budget_over_ = false;
  sizes_read_ = 0;
}

// Once the budget is spent the answer stays true without another look at the clock, until
// start_budget resets it. The clock counts hundredths, hence the factor 100.
bool SendList::budget_used() {
  if (!budget_over_ && clock_.now_hundredths() - budget_start_ >= kSizeBudgetSeconds * 100) {
    budget_over_ = true;
  }
  return budget_over_;
}

bool SendList::mail_only(const Address& a) { return hooks_.event_holds(a, EventTest::kMailOnly); }

// Eight hex digits plus ".PKT" and the terminator take 13 bytes of the buffer. The counter moves
// on even when a name is taken, so the loop tries a new one each round.
std::string SendList::fresh_packet_name() {
  for (;;) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X.PKT", static_cast<unsigned>(packet_counter_++));
    bool taken = false;
    for (const SendEntry& e : entries_) {
      if (e.send_as == buf) taken = true;
    }
    if (!taken) return buf;
  }
}

// Reads the size of a file named in a list, watching the time budget.
uint32_t SendList::read_size(const std::string& path, bool* exists) {
  *exists = true;
  // A fast scan or a spent budget skips the read, and the file is then reported as existing with
  // kSizeNotTaken. Otherwise the clock is looked at on the 10th, 20th, 30th file and so on, and
  // the file that finds the time used up is not read either.
  bool take = !options_.fast_scan && !budget_over_;
  if (take && ++sizes_read_ % kFilesPerBudgetTest == 0 && budget_used()) take = false;
  if (!take) return kSizeNotTaken;
  int64_t size = file_size(path);
  if (size < 0) {
    *exists = false;
    return 0;
  }
  return clamp_size(size);
}

// The one place where entries enter the list. Path and traffic must be recorded before the move
// empties entry. The index returned stays valid while the vector grows, which a pointer would not.
int SendList::add_entry(SendEntry entry) {
  if (!entry.path.empty()) offered_.push_back(entry.path);
  total_ += send_entry_traffic(entry);
  entries_.push_back(std::move(entry));
  return static_cast<int>(entries_.size()) - 1;
}

// Returns the new index, or -1 for a missing, empty or too short packet. Bundles skip the header
// check because they are not bare packets. The file is flagged for deletion after sending, and an
// empty send_as gets a fresh name.
int SendList::add_own_packet(const std::string& path, std::vector<uint16_t> messages,
                             const std::string& send_as, uint8_t flags_b) {
  int64_t size = file_size(path);
  if (size <= 0) return -1;
  if (!(flags_b & kSendBundle) && size < kPacketHeaderSize) {
    log_line(kDefaultLogColour, "%s: packet shorter than its header, not sent", path.c_str());
    return -1;
  }
  SendEntry e;
  e.flags_a = kSendDelete | kSendPacket;
  e.flags_b = flags_b;
  e.size = clamp_size(size);
  e.path = path;
  e.send_as = send_as.empty() ? fresh_packet_name() : send_as;
  e.messages = std::move(messages);
  return add_entry(std::move(e));
}

int SendList::add_packet(const std::string& path, std::vector<uint16_t> messages) {
  std::optional<std::string> found = existing_file(path);
  if (!found) return -1;
  return add_own_packet(*found, std::move(messages), {}, 0);
}

// ---------------------------------------------------------------- building

int SendList::build_send_list(const Address& main, const std::vector<Address>& akas) {
  // packet_counter_ is left alone on purpose of uniqueness: names go on from the last build
  // instead of repeating.
  entries_.clear();
  request_messages_.clear();
  bso_requests_.clear();
  requests_sent_.clear();
  offered_.clear();
  total_ = 0;
  cursor_ = -1;
  request_notice_given_ = false;
  main_ = main;
  akas_.clear();
  start_budget();

  // A remote that picks up nothing (HAT, NPU) is sent nothing in either
  // role: a file it skips would count as delivered and be deleted.
  if (options_.send_restriction == kSendNothing) return 0;
  // A caller that meets a remote holding its files sets a hold marker for that address, but the
  // build goes on, since add_address still offers packets under this restriction.
  if (!options_.answering && options_.send_restriction == kSendHoldFiles && !mail_only(main)) {
    log_line(kDefaultLogColour, "%s", message(kMsgRemoteHoldsFiles));
    Status st = set_hold_marker(dirs_, main, HoldMarker::kUntilEvent, clock_.now_seconds());
    if (!st.ok() && !dirs_.flag_dir.empty()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  }

  add_address(main);
  if (options_.answering) add_broadcasts(main);
  if (options_.send_restriction == kSendFree && !options_.box_dir.empty()) {
    add_box_dir(main, path_with_slash(options_.box_dir), true);
  }
  for (const Address& a : akas) {
    // The limit counts accepted addresses, so repeats skipped below do not use up a place.
    if (akas_.size() >= static_cast<size_t>(kMaxAkas)) break;
    // An address given twice would offer its packets twice.
    if (a == main || std::find(akas_.begin(), akas_.end(), a) != akas_.end()) continue;
    akas_.push_back(a);
    add_address(a);
  }
  if (!options_.fast_scan) disable_duplicates();
  return 0;
}

// Looks again at the main address during a session, without packets or requests. The return value
// counts all appended entries, including those disabled below.
int SendList::add_session_outbound() {
  if (options_.send_restriction != kSendFree) return 0;
  size_t before = entries_.size();
  // This must be a copy taken before the scan: add_entry appends each new path to offered_, so
  // comparing with the live list would make every new entry match itself and be disabled.
  const std::vector<std::string> offered = offered_;
  start_budget();
  if (!mail_only(main_)) {
    add_boxes(main_);
    add_own_attaches(main_, false);
    add_files_of_address(main_);
  }
  if (!options_.box_dir.empty()) add_box_dir(main_, path_with_slash(options_.box_dir), true);
  // What this session offered once is not offered again: a kept attach
  // would go twice, a truncated one again empty.
  for (size_t i = before; i < entries_.size(); ++i) {
    SendEntry& e = entries_[i];
    for (const std::string& p : offered) {
      // The disabled test also keeps total_ right when offered holds the same path twice, as the
      // entry's traffic is then subtracted once.
      if (!names_equal(p, e.path) || (e.flags_b & kSendDisabled)) continue;
      e.flags_b |= kSendDisabled;
      total_ -= send_entry_traffic(e);
    }
  }
  if (!options_.fast_scan) disable_duplicates();
  return static_cast<int>(entries_.size() - before);
}

// Packets come first and are offered even under a send restriction or for a mail-only address;
// those two conditions stop everything after them. Hold packets go out only when answering, that
// is, when the remote called to collect them.
void SendList::add_address(const Address& a) {
  add_packets(a, false);
  if (options_.answering) add_packets(a, true);
  if (options_.send_restriction != kSendFree || mail_only(a)) return;
  add_requests(a);
  add_boxes(a);
  add_own_attaches(a);
  add_files_of_address(a);
}

// The flow files of the address, in the order of their flavours.
void SendList::add_files_of_address(const Address& a) {
  if (dirs_.bink_outbound.empty()) return;
  static constexpr std::string_view kOrder[] = {".CLO", ".ILO", ".DLO", ".FLO", ".HLO"};
  for (std::string_view ext : kOrder) {
    if (ext == ".HLO" && !options_.answering) continue;
    if (std::optional<std::string> flo = bso_find(dirs_, a, ext)) add_flow_file(a, *flo, false);
  }
}

// The own outbound is looked at only if an index file exists for the address, because the message
// numbers the packet covers come from it. BSO packets have no such index and carry no numbers.
void SendList::add_packets(const Address& a, bool hold) {
  if (!dirs_.packets.empty()) {
    std::optional<std::string> mdx = own_outbound_find(dirs_, a, kExtMdx);
    if (mdx) {
      std::vector<MdxRecord> records;
      (void)read_mdx(*mdx, &records);
      std::vector<uint16_t> numbers;
      for (const MdxRecord& r : records) {
        if (r.kind == (hold ? kMdxHoldPacket : kMdxPacket)) push_unique(&numbers, r.message);
      }
      std::optional<std::string> bundle = own_outbound_find(dirs_, a, hold ? kExtXmh : kExtXma);
      // An empty or missing bundle falls through to the plain packet; with a non-empty bundle the
      // plain packet is not looked at in this pass.
      if (bundle && file_size(*bundle) > 0) {
        std::string name = own_bundle_send_name(a, hold, hooks_.weekday(clock_.now_seconds()));
        (void)add_own_packet(*bundle, std::move(numbers), name, kSendBundle);
      } else if (std::optional<std::string> pkt =
                     own_outbound_find(dirs_, a, hold ? kExtPkh : kExtPkt)) {
        (void)add_own_packet(*pkt, std::move(numbers), {}, 0);
      }
    }
  }
  if (dirs_.bink_outbound.empty()) return;
  static constexpr std::string_view kNormal[] = {".CUT", ".IUT", ".DUT", ".OUT"};
  static constexpr std::string_view kHold[] = {".HUT"};
  std::span<const std::string_view> exts = hold ? std::span<const std::string_view>(kHold)
                                                : std::span<const std::string_view>(kNormal);
  for (std::string_view ext : exts) {
    if (std::optional<std::string> p = bso_find(dirs_, a, ext)) (void)add_own_packet(*p, {}, {}, 0);
  }
}

// Requests are made by the calling side alone, and not while receiving is restricted, as the
// answers could not be taken.
void SendList::add_requests(const Address& a) {
  if (options_.answering || options_.receive_restriction != 0) return;
  std::optional<std::string> own;
  std::optional<std::string> bso;
  if (!dirs_.packets.empty()) own = own_outbound_find(dirs_, a, kExtReq);
  if (!dirs_.bink_outbound.empty()) bso = bso_find(dirs_, a, kBsoRequestExt);
  if (!own && !bso) return;
  if (options_.request_restriction != kRequestsFree) {
    // One notice per build: with requests pending for several addresses, the first one logs and,
    // if requests are held, gets the marker, and the later ones return here. ch_interval is in
    // seconds, so 600 shows as 10 min.
    if (request_notice_given_) return;
    request_notice_given_ = true;
    std::string text = format_address(a);
    if (options_.request_restriction == kRequestsHeld) {
      log_line(kDefaultLogColour, "%s %s, %s %d min.", message(kMsgRequestsNotAccepted),
               text.c_str(), message(kMsgNextTry), static_cast<int>(options_.ch_interval / 60));
      Status st = set_hold_marker(dirs_, a, HoldMarker::kFreq, clock_.now_seconds());
      if (!st.ok() && !dirs_.flag_dir.empty()) {
        log_line(kDefaultLogColour, "%s", st.message.c_str());
      }
    } else if (options_.request_restriction == kRequestsRefused) {
      log_line(kDefaultLogColour, message(kMsgNoRequestsNow), text.c_str());
    } else {
      log_line(kDefaultLogColour, "%s", message(kMsgRequestsHeld));
    }
    return;
  }
  // The own request is deleted through its entry flag, and its message numbers are collected for
  // session_end_outbound to mark as sent.
  if (own) {
    SendEntry e;
    e.flags_a = kSendDelete;
    e.size = clamp_size(file_size(*own));
    e.path = *own;
    e.send_as = request_send_name(a);
    add_entry(std::move(e));
    if (std::optional<std::string> mdx = own_outbound_find(dirs_, a, kExtMdx)) {
      std::vector<MdxRecord> records;
      (void)read_mdx(*mdx, &records);
      for (const MdxRecord& r : records) {
        if (r.kind != kMdxRequest || request_messages_.size() >= kMaxRequestMessages) continue;
        push_unique(&request_messages_, r.message);
      }
    }
    if (std::optional<std::string> pkr = own_outbound_find(dirs_, a, kExtPkr)) {
      if (!packet_is_empty(file_size(*pkr))) (void)add_own_packet(*pkr, {}, {}, 0);
    }
  }
  // No kSendDelete here: a BSO request is removed by session_end_outbound, which works from
  // requests_sent_.
  if (bso) {
    SendEntry e;
    e.size = clamp_size(file_size(*bso));
    e.path = *bso;
    e.send_as = request_send_name(a);
    add_entry(std::move(e));
    bso_requests_.push_back(*bso);
  }
}

// Different candidate paths may lead to the same directory, so directories are collected without
// repeats first. All box files are then added before any box list, which is why add_box_dir is
// told not to read the list.
void SendList::add_boxes(const Address& a) {
  if (dirs_.file_boxes.empty()) return;
  std::vector<std::string> boxes;
  for (bool hold : {false, true}) {
    if (hold && !options_.answering) continue;
    for (const std::string& p : file_box_paths(dirs_, a, hold)) {
      std::optional<std::string> dir = find_box_dir(p);
      if (dir && std::find(boxes.begin(), boxes.end(), *dir) == boxes.end()) boxes.push_back(*dir);
    }
  }
  for (const std::string& dir : boxes) add_box_dir(a, dir, false);
  for (const std::string& dir : boxes) {
    if (std::optional<std::string> list = find_box_list_file(dir)) add_box_list(a, *list);
  }
}

// Box files are deleted once sent. Sizes come from the directory listing, so this costs nothing
// from the size budget.
void SendList::add_box_dir(const Address& a, const std::string& dir, bool read_list) {
  for (const DirEntry& f : list_box_files(dir)) {
    if (hooks_.file_delayed(f.name, a)) continue;
    SendEntry e;
    e.flags_a = kSendDelete;
    e.size = clamp_size(f.size);
    e.path = path_join(dir, f.real_name);
    add_entry(std::move(e));
  }
  if (!read_list) return;
  if (std::optional<std::string> list = find_box_list_file(dir)) add_box_list(a, *list);
}

void SendList::add_box_list(const Address& a, const std::string& list) {
  // An empty list has nothing to send and is removed at once. A negative size, for a file that
  // cannot be read, does not match and goes on to add_flow_file, which logs the error.
  if (file_size(list) == 0) {
    (void)remove_file(list);
    return;
  }
  add_flow_file(a, list, true);
}

// Handles two kinds of record. Direct ones (kFdxFinal) carry their message number in the entry;
// routed ones collect theirs for the packets sent along with the files. A message whose file
// cannot go now must not count as sent, which attach_dropped ensures for direct records and
// excluded for routed ones.
void SendList::add_own_attaches(const Address& a, bool with_packets) {
  if (dirs_.packets.empty()) return;
  std::optional<std::string> fdx = own_outbound_find(dirs_, a, kExtFdx);
  if (!fdx) return;
  std::vector<FdxRecord> records;
  (void)read_fdx(*fdx, &records);
  std::vector<uint16_t> normal;
  std::vector<uint16_t> hold;
  std::vector<uint16_t> excluded;
  bool attach_dropped = false;
  for (const FdxRecord& r : records) {
    bool is_hold = (r.flags & kFdxHold) != 0;
    if (is_hold && !options_.answering) continue;
    bool direct = (r.flags & kFdxFinal) != 0;
    int16_t number = static_cast<int16_t>(r.message);
    // Direct records numbered 0 belong to the next direct record with a number. For 0, 0, 57 with
    // the first file missing, attach_dropped is set and the last entry gets -1 instead of 57, so
    // message 57 is not tied to an incomplete set.
    if (direct && attach_dropped && number != 0) number = -1;
    bool delayed = hooks_.file_delayed(path_file(r.path), a);
    std::optional<std::string> file;
    if (!delayed) {
      file = existing_file(r.path);
      if (!file) log_line(kDefaultLogColour, message(kMsgFlowFileNotFound), r.path.c_str());
    }
    if (!file) {
      // Not sent now: the message must stay unsent so it is packed again.
      if (!direct) {
        push_unique(&excluded, r.message);
      } else if (number == 0) {
        attach_dropped = true;
      } else {
        attach_dropped = false;
      }
      continue;
    }
    SendEntry e;
    e.message = number;
    e.flags_a = kSendOwnAttach;
    e.path = *file;
    if (!direct) {
      e.flags_b = kSendRoutedAttach;
      push_unique(is_hold ? &hold : &normal, r.message);
    }
    bool exists = true;
    e.size = read_size(*file, &exists);
    if (!exists) log_line(kDefaultLogColour, message(kMsgFlowFileNotFound), r.path.c_str());
    if (r.flags & kFdxDelete) e.flags_a |= kSendDelete;
    // With kill_truncate set, files to be truncated are deleted instead; add_flow_file applies the
    // same rule.
    if (r.flags & kFdxTruncate) e.flags_a |= options_.kill_truncate ? kSendDelete : kSendTruncate;
    if (direct && number != 0) attach_dropped = false;
    add_entry(std::move(e));
  }
  if (!with_packets) {
    // Packets are not looked at again during the session.
  } else if (std::optional<std::string> pka = own_outbound_find(dirs_, a, kExtPka)) {
    (void)add_own_packet(*pka, normal, {}, 0);
  }
  if (options_.answering && with_packets) {
    if (std::optional<std::string> pko = own_outbound_find(dirs_, a, kExtPko)) {
      (void)add_own_packet(*pko, hold, {}, 0);
    }
  }
  // Must follow the packets above, since exclude_message edits entries already in the list. If
  // message 12 has one file present and one missing, it is in both normal and excluded: the packet
  // first gets 12, then loses it here.
  for (uint16_t n : excluded) exclude_message(n);
}

// Turns each file line into an entry that remembers its list, with the first and last entries
// flagged. list_name keeps the path as written in the line, while path is the name actually found
// on disk. An unreadable list is logged and left in place.
void SendList::add_flow_file(const Address& a, const std::string& path, bool box_list) {
  std::vector<FlowLine> lines;
  Status st = read_flow_file(path, &lines, false);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
    return;
  }
  int added = 0;
  int held = 0;  // lines not sent now that must stay in the list
  int last = -1;
  for (const FlowLine& l : lines) {
    if (l.kind == FlowLineKind::kTooLong || l.kind == FlowLineKind::kBinary) {
      ++held;
      continue;
    }
    if (l.kind != FlowLineKind::kFile) continue;
    if (hooks_.file_delayed(path_file(l.path), a)) {
      ++held;
      continue;
    }
    std::optional<std::string> file = existing_file(l.path);
    if (!file) {
      log_line(kDefaultLogColour, message(kMsgFlowFileNotFound), l.path.c_str());
      ++held;
      continue;
    }
    SendEntry e;
    e.flags_a = kSendFromList;
    if (l.action == FlowAction::kDelete) e.flags_a |= kSendDelete;
    if (l.action == FlowAction::kTruncate) {
      e.flags_a |= options_.kill_truncate ? kSendDelete : kSendTruncate;
    }
    if (added == 0) e.flags_b = kSendFirstOfList;
    bool exists = true;
    e.size = read_size(*file, &exists);
    e.path = *file;
    e.list_path = path;
    e.list_name = l.path;
    last = add_entry(std::move(e));
    ++added;
  }
  (void)box_list;
  // With one line delayed and the rest already sent, last stays -1 but held is 1, so the list
  // survives for a later session.
  if (last >= 0) {
    entries_[static_cast<size_t>(last)].flags_a |= kSendLastOfList;
  } else if (held == 0) {
    // Only sent ('~') lines, comments or nothing: the list has done its work.
    (void)remove_file(path);
  }
}

// Wildcards are honoured in the file name part alone, and a directory that cannot be listed yields
// no files. Entries get no delete or truncate flag, because the same files are meant for every
// matching node.
void SendList::add_broadcasts(const Address& a) {
  for (const BroadcastEntry& b : options_.broadcasts) {
    if (b.mask.empty() || hooks_.match_node_condition(b.text, a) == 0) continue;
    std::string pattern = path_from_config(b.mask);
    std::vector<std::string> files;
    if (has_wildcard(path_file(pattern))) {
      std::vector<DirEntry> found;
      if (list_dir(path_dir(pattern), path_file(pattern), &found).ok()) {
        for (const DirEntry& f : found) {
          if (!f.is_dir) files.push_back(path_join(path_dir(pattern), f.real_name));
        }
      }
    } else if (std::optional<std::string> f = existing_file(pattern)) {
      files.push_back(*f);
    }
    for (const std::string& f : files) {
      SendEntry e;
      bool exists = true;
      e.size = read_size(f, &exists);
      if (!exists) continue;
      e.path = f;
      add_entry(std::move(e));
    }
  }
}

// The first of two entries with equal path and size stays and later ones are disabled, not erased,
// so indexes held by the walk remain valid. Each pass compares with all later entries, so the
// budget is tested once per pass; when it runs out, remaining duplicates stay enabled.
void SendList::disable_duplicates() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (budget_used()) return;
    const SendEntry& e = entries_[i];
    if (e.path.empty() || (e.flags_b & (kSendDisabled | kSendHandled))) continue;
    for (size_t j = i + 1; j < entries_.size(); ++j) {
      SendEntry& d = entries_[j];
      // Skipping entries already disabled keeps their traffic from being subtracted from total_
      // twice.
      if ((d.flags_b & (kSendDisabled | kSendHandled)) || d.size != e.size ||
          !names_equal(d.path, e.path)) {
        continue;
      }
      d.flags_b |= kSendDisabled;
      total_ -= send_entry_traffic(d);
    }
  }
}

// ---------------------------------------------------------------- walk

int SendList::send_list_first() {
  // Set even for an empty list, so a following send_list_next still runs its end-of-list cleanup.
  cursor_ = 0;
  if (entries_.empty()) return -1;
  return 0;
}

// Returns the next index, disabled entries included, so the caller has to check the flags. Entries
// appended before the end is reached are picked up by the same walk.
int SendList::send_list_next() {
  if (cursor_ < 0) return -1;
  ++cursor_;
  if (static_cast<size_t>(cursor_) < entries_.size()) return cursor_;
  finish_flow_files();
  // Indexes and references into the list end here. offered_ is kept, so add_session_outbound can
  // still recognise what was sent earlier in the session. Further calls return -1 until
  // send_list_first.
  entries_.clear();
  total_ = 0;
  cursor_ = -1;
  return -1;
}

// Takes the number out of every entry that lists it, so no packet reports that message as sent.
// The log line appears only if some entry held it.
void SendList::exclude_message(uint16_t number) {
  bool found = false;
  for (SendEntry& e : entries_) {
    auto it = std::find(e.messages.begin(), e.messages.end(), number);
    if (it == e.messages.end()) continue;
    e.messages.erase(it);
    found = true;
  }
  if (found) log_line(kDefaultLogColour, "Message %d excluded", static_cast<int>(number));
}

void SendList::session_end_outbound() {
  // The >= relies on the order of the restriction values: refused and everything above it count
  // alike here.
  bool requests_done =
      options_.request_restriction == kRequestsFree ||
      (options_.request_restriction >= kRequestsRefused && options_.immediate_call);
  if (!options_.answering && !dirs_.bink_outbound.empty() && requests_done) {
    // Only the requests that went out: one held back (send restriction,
    // mail only, HXT) waits for the next call.
    // During an immediate call to a node that takes no requests now, its
    // requests are dropped rather than kept for a call that would not take
    // them either.
    std::vector<std::string> remove = requests_sent_;
    if (options_.request_restriction >= kRequestsRefused && options_.immediate_call) {
      std::vector<Address> all{main_};
      all.insert(all.end(), akas_.begin(), akas_.end());
      for (const Address& a : all) {
        if (std::optional<std::string> req = bso_find(dirs_, a, kBsoRequestExt)) {
          remove.push_back(*req);
        }
      }
    }
    for (const std::string& req : remove) {
      Status st = remove_file(req);
      // A request can be in requests_sent_ and be found again by bso_find, so its second removal
      // reports "not found", which is expected and not logged.
      if (!st.ok() && st.code != StatusCode::kNotFound) {
        log_line(kDefaultLogColour, "%s", st.message.c_str());
      }
    }
  }
  // Both lists are emptied so that a second call marks and removes nothing twice. The marking
  // applies to the own outbound's requests and does not depend on requests_done.
  requests_sent_.clear();
  for (uint16_t n : request_messages_) hooks_.mark_message_sent(n);
  request_messages_.clear();
}

}  // namespace korvex
