#include "outbound/call_queue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "outbound/bso.h"
#include "outbound/hold_markers.h"
#include "outbound/own_outbound.h"
#include "outbound/queue_files.h"

namespace korvex {
namespace {

// A packet this size or less carries no message: it is not announced.
constexpr uint32_t kAnnouncedPacket = 60;

// Packs the four fields into 16 bits each. The step through uint16_t matters: a negative field
// would otherwise be sign-extended over the fields above it. 1:2/3.0 gives 0x0001000200030000.
uint64_t address_key(const Address& a) {
  return static_cast<uint64_t>(static_cast<uint16_t>(a.zone)) << 48 |
         static_cast<uint64_t>(static_cast<uint16_t>(a.net)) << 32 |
         static_cast<uint64_t>(static_cast<uint16_t>(a.node)) << 16 |
         static_cast<uint64_t>(static_cast<uint16_t>(a.point));
}

// Nets compared as digits aligned to the left: each is scaled by ten until
// it has five digits.
int64_t aligned_net(int16_t net) {
  int64_t n = net;
  // Zero would stay zero in the loop below and never end it, and a negative net would only run
  // further down.
  if (n <= 0) return n;
  while (n < 9999) n *= 10;
  return n;
}

// Guards the places that create entries and set flags: a wildcard or otherwise negative field,
// zone 0 and the bare-number address must not become a node of the queue.
bool queueable(const Address& a) {
  return a.zone > 0 && a.net >= 0 && a.node >= 0 && a.point >= 0 && a != kBareNumber;
}

}  // namespace

QueueOptions queue_options_from(const Settings& s, const OwnAddresses& own) {
  // Fields not assigned here, such as quiet, keep the defaults of QueueOptions.
  QueueOptions o;
  o.master = s.task_master;
  o.task_mode = s.task_mode_given;
  o.call_tries = s.call_tries;
  o.undial_on_call_tries = s.undial_on_call_tries;
  o.undial_on_hs_tries = s.undial_on_hs_tries;
  o.undial_on_session_aborts = s.undial_on_session_aborts;
  o.ch_interval = s.ch_interval;
  o.crash_as_imm = s.crash_as_imm;
  o.scan_circle = s.scan_circle;
  o.flag_noscan = s.flag_noscan;
  o.sort_mode = s.sort_queue;
  o.sort_custom = s.sort_custom_order;
  o.baud = s.baud;
  o.port_configured = s.port_index >= 0 || !s.port_name.empty();
  o.own = own;
  return o;
}

int compare_queue_addresses(const Address& a, const Address& b) {
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.zone, b.zone)) return c;
  if (int c = cmp(aligned_net(a.net), aligned_net(b.net))) return c;
  if (int c = cmp(a.node, b.node)) return c;
  if (int c = cmp(a.point, b.point)) return c;
  // Aligned nets can tie: 5 and 50 both become 50000. Node and point are compared before this last
  // step, so 1:50/1 comes before 1:5/2, and 0 is left for equal addresses, which queue_sort relies
  // on.
  return cmp(a.net, b.net);
}

CallQueue::CallQueue(const OutboundDirs& dirs, const QueueOptions& options, Clock& clock,
                     NodeLookup& lookup, QueueHooks& hooks, BusyFlags& busy)
    : dirs_(dirs), options_(options), clock_(clock), lookup_(lookup), hooks_(hooks), busy_(busy) {}

void CallQueue::set_options(const QueueOptions& options) {
  options_ = options;
  // The sort mode, the custom order or our own addresses may have changed. The sort itself waits
  // for sort_when_marked, so that pointers to entries held now stay good.
  sort_due_ = true;
}

void CallQueue::set_dirs(const OutboundDirs& dirs) { dirs_ = dirs; }

void CallQueue::status(int message_number) {
  if (!options_.quiet) hooks_.show_status(message(message_number));
}

// ---------------------------------------------------------------- entries

void CallQueue::reindex() {
  // The index holds positions, not pointers, so it must be rebuilt after each sort, erase or
  // replacement of entries_. Appending one entry can add its own position instead.
  index_.clear();
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_[address_key(entries_[i].address)] = i;
}

// The pointer leads into the vector and is good only until entries are added, removed or sorted.
QueueEntry* CallQueue::find(const Address& a) {
  auto it = index_.find(address_key(a));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const QueueEntry* CallQueue::find(const Address& a) const {
  auto it = index_.find(address_key(a));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

QueueEntry* CallQueue::queue_entry_for(const Address& a) {
  if (QueueEntry* e = find(a)) return e;
  // Null for addresses that must not be queued and for our own, so callers have to check the
  // result.
  if (!queueable(a) || is_own_address(options_.own, a)) return nullptr;
  QueueEntry e;
  e.address = a;
  // May move the whole vector: references to other entries taken before this call are no longer
  // valid.
  entries_.push_back(e);
  index_[address_key(a)] = entries_.size() - 1;
  sort_due_ = true;
  hooks_.queue_changed();
  return &entries_.back();
}

// Mode 0 sets the own-outbound sizes, mode 1 replaces the box sizes and mode 2 adds to them. In
// mode 0 a zero leaves the old size alone: values {0, 500} set own_hold_mail to 500 and keep
// own_mail. The entry is created if needed, even when all values are zero.
void CallQueue::queue_update_sizes(const Address& a, int mode, std::span<const int64_t> values) {
  QueueEntry* e = queue_entry_for(a);
  if (e == nullptr) return;
  auto value = [&](size_t i) -> uint32_t {
    // Missing and negative values count as 0, and larger ones stop at the 32-bit limit instead of
    // wrapping.
    if (i >= values.size() || values[i] < 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(values[i], UINT32_MAX));
  };
  if (mode == 0) {
    uint32_t* fields[] = {&e->own_mail, &e->own_hold_mail, &e->own_files, &e->own_hold_files};
    for (size_t i = 0; i < 4; ++i) {
      if (value(i) != 0) *fields[i] = value(i);
    }
    // The field has 16 bits: 70000 is stored as 65535 rather than as the remainder 4464.
    if (value(4) != 0) e->own_request = static_cast<uint16_t>(std::min<uint32_t>(value(4), 0xFFFF));
  } else if (mode == 1) {
    e->box = value(0);
    e->hold_box = value(1);
  } else if (mode == 2) {
    e->box += value(0);
    e->hold_box += value(1);
  }
  hooks_.queue_changed();
}

// These marks live in the entry and vanish with it, unlike the flags of qflag_set, which are kept
// by address. immediate_now and crash_now look at both.
void CallQueue::queue_set_mark(const Address& a, uint16_t marks, int32_t seconds) {
  QueueEntry* e = queue_entry_for(a);
  if (e == nullptr) return;
  const uint32_t until = static_cast<uint32_t>(now() + seconds);
  if (marks & kQFlagCrash) e->crash_until = until;
  if (marks & kQFlagImmediate) e->immediate_until = until;
}

// Counts the bits left by the last checks; it does not look at windows, flags or events again.
int CallQueue::callable_count() const {
  int n = 0;
  for (const QueueEntry& e : entries_) {
    if (e.state & kStateCallable) ++n;
  }
  return n;
}

int CallQueue::remove_finished_entries() {
  const size_t before = entries_.size();
  std::erase_if(entries_, [](const QueueEntry& e) { return entry_is_empty(e); });
  // Nothing was erased, so the positions still hold and no change is reported.
  if (entries_.size() == before) return 0;
  reindex();
  hooks_.queue_changed();
  return static_cast<int>(before - entries_.size());
}

// ---------------------------------------------------------------- flags

QueueFlags& CallQueue::flags_for(const Address& a) {
  // Creates the record on first use. Records are kept apart from entries_, so flags and counters
  // outlast an entry that is removed and queued again.
  auto [it, inserted] = flags_.try_emplace(a);
  // The address is stored in the record as well, because flag_records hands out the records
  // without their keys.
  if (inserted) it->second.address = a;
  return it->second;
}

// Looks without creating, so that testing or clearing flags does not fill the map with empty
// records.
QueueFlags* CallQueue::existing_flags(const Address& a) {
  auto it = flags_.find(a);
  return it == flags_.end() ? nullptr : &it->second;
}

const QueueFlags* CallQueue::flags_of(const Address& a) const {
  auto it = flags_.find(a);
  return it == flags_.end() ? nullptr : &it->second;
}

bool CallQueue::timed_flag(uint32_t* until) {
  if (*until == 0) return false;
  // The flag ends at the very second stored: set at 1000 for 60 seconds it holds at 1059 and is
  // gone at 1060.
  if (static_cast<int64_t>(*until) > now()) return true;
  *until = 0;  // expired: cleared on reading
  return false;
}

// Takes a single flag; several joined in one value match no case and give false, unlike qflag_set
// and qflag_clear, which handle each bit.
bool CallQueue::flag_set_in(QueueFlags& f, uint16_t flag) {
  switch (flag) {
    case kQFlagImmediate: return timed_flag(&f.immediate_until);
    case kQFlagHold: return timed_flag(&f.hold_until);
    case kQFlagPriority: return timed_flag(&f.priority_until);
    case kQFlagUndialable: return f.undialable != 0;
    case kQFlagCrash: return timed_flag(&f.crash_until);
    default: return false;
  }
}

void CallQueue::qflag_set(const Address& a, uint16_t flag, int32_t seconds) {
  if (!queueable(a)) return;
  QueueFlags& f = flags_for(a);
  // At least one second, since a time equal to now would already read as expired.
  const uint32_t until = static_cast<uint32_t>(now() + std::max<int32_t>(seconds, 1));
  if (flag & kQFlagImmediate) f.immediate_until = until;
  if (flag & kQFlagHold) f.hold_until = until;
  if (flag & kQFlagPriority) f.priority_until = until;
  if (flag & kQFlagCrash) f.crash_until = until;
  // Undialable has no time limit: it stays until qflag_clear, and the seconds are ignored for it,
  // which is why the counters below pass 0.
  if (flag & kQFlagUndialable) {
    f.undialable = 1;
    log_line(kDefaultLogColour, "%s",
             format_message(kMsgUndialable, format_address(a).c_str()).c_str());
  }
  hooks_.queue_changed();
}

void CallQueue::qflag_clear(const Address& a, uint16_t flag) {
  QueueFlags* f = existing_flags(a);
  if (f == nullptr) return;
  if (flag & kQFlagImmediate) f->immediate_until = 0;
  if (flag & kQFlagHold) f->hold_until = 0;
  if (flag & kQFlagPriority) f->priority_until = 0;
  if (flag & kQFlagCrash) f->crash_until = 0;
  if (flag & kQFlagUndialable) f->undialable = 0;
  hooks_.queue_changed();
}

// Not const, because reading an expired time clears it.
bool CallQueue::qflag_test(const Address& a, uint16_t flag) {
  QueueFlags* f = existing_flags(a);
  return f != nullptr && flag_set_in(*f, flag);
}

int CallQueue::qflag_set_matching(std::string_view condition, uint16_t flag, int32_t seconds) {
  int n = 0;
  // The loop holds references into entries_ while qflag_set reports through queue_changed, so that
  // hook must not add, remove or sort entries.
  for (QueueEntry& e : entries_) {
    if (!hooks_.node_matches(condition, e.address)) continue;
    qflag_set(e.address, flag, seconds);
    // A held node must not stay marked as selected for calling.
    if (flag & kQFlagHold) e.state &= static_cast<uint8_t>(~kStateSelected);
    ++n;
  }
  return n;
}

int CallQueue::qflag_clear_matching(std::string_view condition, uint16_t flag) {
  int n = 0;
  for (QueueEntry& e : entries_) {
    if (!hooks_.node_matches(condition, e.address)) continue;
    qflag_clear(e.address, flag);
    ++n;
  }
  return n;
}

std::string CallQueue::qflag_letters(const Address& a) {
  static constexpr struct {
    uint16_t flag;
    char letter;
  } kLetters[] = {{kQFlagImmediate, 'I'}, {kQFlagHold, 'H'}, {kQFlagPriority, 'P'},
                  {kQFlagUndialable, 'U'}, {kQFlagCrash, 'C'}};
  std::string s;
  // The places are fixed, with '-' for a flag that is not set: hold and crash together give
  // "-H--C".
  for (const auto& l : kLetters) s += qflag_test(a, l.flag) ? l.letter : '-';
  return s;
}

void CallQueue::count_call_attempt(const Address& a) {
  if (a.zone <= 0 || a == kBareNumber) return;
  QueueFlags& f = flags_for(a);
  ++f.call_attempts;
  const int16_t limit = options_.undial_on_call_tries;
  // A limit of 0 or less switches the rule off. With a limit of 3 the third attempt makes the node
  // undialable.
  if (limit > 0 && f.call_attempts >= limit) {
    log_line(kDefaultLogColour, "%s",
             format_message(kMsgUndialCallTries, limit, format_address(a).c_str()).c_str());
    qflag_set(a, kQFlagUndialable, 0);
    // Cleared so that the node has its full number of tries again once the flag is taken off. f is
    // still good after qflag_set, which finds the same record and inserts nothing. Session aborts
    // are counted on.
    f.call_attempts = 0;
    f.handshake_failures = 0;
    hooks_.run_undialable_list(a, UndialableMode::kCallsOrHandshakes);
  }
}

// Works like count_call_attempt with its own limit, and also starts both counters afresh when the
// limit is reached.
void CallQueue::count_handshake_failure(const Address& a) {
  if (a.zone <= 0 || a == kBareNumber) return;
  QueueFlags& f = flags_for(a);
  ++f.handshake_failures;
  const int16_t limit = options_.undial_on_hs_tries;
  if (limit > 0 && f.handshake_failures >= limit) {
    log_line(kDefaultLogColour, "%s",
             format_message(kMsgUndialHandshakes, limit, format_address(a).c_str()).c_str());
    qflag_set(a, kQFlagUndialable, 0);
    f.call_attempts = 0;
    f.handshake_failures = 0;
    hooks_.run_undialable_list(a, UndialableMode::kCallsOrHandshakes);
  }
}

void CallQueue::count_session_abort(const Address& a) {
  if (a.zone <= 0 || a == kBareNumber) return;
  QueueFlags& f = flags_for(a);
  ++f.session_aborts;
  const int16_t limit = options_.undial_on_session_aborts;
  if (limit > 0 && f.session_aborts >= limit) {
    log_line(kDefaultLogColour, "%s",
             format_message(kMsgUndialAborts, limit, format_address(a).c_str()).c_str());
    qflag_set(a, kQFlagUndialable, 0);
    // Unlike the other two rules, this one clears all three counters.
    f.call_attempts = 0;
    f.handshake_failures = 0;
    f.session_aborts = 0;
    hooks_.run_undialable_list(a, UndialableMode::kSessionAborts);
  }
}

void CallQueue::reset_call_attempts(const Address& a) {
  if (QueueFlags* f = existing_flags(a)) f->call_attempts = 0;
}

void CallQueue::reset_handshake_failures(const Address& a) {
  if (QueueFlags* f = existing_flags(a)) f->handshake_failures = 0;
}

void CallQueue::reset_counters(const Address& a) {
  if (QueueFlags* f = existing_flags(a)) {
    f->call_attempts = 0;
    f->handshake_failures = 0;
    f->session_aborts = 0;
  }
}

// Looks at the stored times as they are: one that has run out still counts until timed_flag has
// read it, so drop_unused_flag_records reads them first.
bool CallQueue::has_any_flag(const QueueFlags& f) const {
  return f.hold_until != 0 || f.immediate_until != 0 || f.crash_until != 0 ||
         f.priority_until != 0 || f.undialable != 0 || f.call_attempts != 0 ||
         f.handshake_failures != 0 || f.session_aborts != 0;
}

std::vector<QueueFlags> CallQueue::flag_records() const {
  std::vector<QueueFlags> out;
  for (const auto& [address, f] : flags_) {
    if (has_any_flag(f)) out.push_back(f);
  }
  return out;
}

void CallQueue::load_flag_records(const std::vector<QueueFlags>& records) {
  // The loaded records replace the present ones, they are not merged. Each is filed under the
  // address it carries, and those that could not be queued are skipped.
  flags_.clear();
  for (const QueueFlags& f : records) {
    if (queueable(f.address)) flags_[f.address] = f;
  }
  hooks_.queue_changed();
}

void CallQueue::drop_unused_flag_records() {
  for (auto it = flags_.begin(); it != flags_.end();) {
    QueueFlags& f = it->second;
    // Expired times are cleared by reading them.
    (void)timed_flag(&f.hold_until);
    (void)timed_flag(&f.immediate_until);
    (void)timed_flag(&f.crash_until);
    (void)timed_flag(&f.priority_until);
    // A record goes only when its node is not queued and nothing is set in it; a single counted
    // call attempt is enough to keep it.
    if (find(it->first) == nullptr && !has_any_flag(f)) {
      // erase returns the next position; the erased iterator itself must not be advanced.
      it = flags_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------- selection

void CallQueue::request_immediate(const Address& a, bool next_line) {
  // Asked again for the same node: go on from the line used last.
  const int line = immediate_ && immediate_->address == a ? immediate_->line : -1;
  // The remembered line serves nodes without a queue entry; when there is one, next_node_to_call
  // goes by the line kept in the entry.
  immediate_ = ImmediateRequest{a, next_line, {}, line};
}

void CallQueue::request_bare_number(std::string_view phone) {
  immediate_ = ImmediateRequest{kBareNumber, false, std::string(phone)};
}

void CallQueue::clear_immediate_request() { immediate_.reset(); }

void CallQueue::take_tally(const QueueEntry& e) {
  // Each packet is weighed on its own: two of 40 bytes count as 0, while 60 and 500 give 500. Hold
  // traffic is left out of the tally.
  tally_.mail = (e.own_mail > kAnnouncedPacket ? e.own_mail : 0) +
                (e.bso_mail > kAnnouncedPacket ? e.bso_mail : 0);
  tally_.files = e.box + e.own_files + e.bso_files + e.own_box_dir;
}

// The same sums as take_tally, added over several addresses; an address that is not queued adds
// nothing.
TrafficTally CallQueue::traffic_for(std::span<const Address> addresses) const {
  TrafficTally t;
  for (const Address& a : addresses) {
    const QueueEntry* e = find(a);
    if (e == nullptr) continue;
    t.mail += (e->own_mail > kAnnouncedPacket ? e->own_mail : 0) +
              (e->bso_mail > kAnnouncedPacket ? e->bso_mail : 0);
    t.files += e->box + e->own_files + e->bso_files + e->own_box_dir;
  }
  return t;
}

bool CallQueue::request_window_ok(const DialLine& l) {
  // No request windows listed means no restriction beyond the call windows.
  return l.request_windows.empty() || lookup_.window_open(l.request_windows);
}

int CallQueue::open_line(const NodeRecord& r, int from, bool need_request_window) {
  const int n = static_cast<int>(r.lines.size());
  if (n == 0) return -1;
  // Starts behind the line used last and tries that one at the end: with three lines and from = 1
  // the order is 2, 0, 1. With -1, or an index past the end of a list that got shorter, it starts
  // at 0.
  const int start = from < 0 || from >= n ? 0 : (from + 1) % n;
  for (int k = 0; k < n; ++k) {
    const int i = (start + k) % n;
    const DialLine& l = r.lines[static_cast<size_t>(i)];
    if (l.phone.empty() || !lookup_.window_open(l.call_windows)) continue;
    if (need_request_window && !request_window_ok(l)) continue;
    return i;
  }
  return -1;
}

bool CallQueue::immediate_now(const QueueEntry& e) {
  if (bso_find(dirs_, e.address, ".ILO") || bso_find(dirs_, e.address, ".IUT")) return true;
  if (qflag_test(e.address, kQFlagImmediate)) return true;
  return static_cast<int64_t>(e.immediate_until) > now();
}

bool CallQueue::crash_now(const QueueEntry& e) {
  return qflag_test(e.address, kQFlagCrash) || static_cast<int64_t>(e.crash_until) > now();
}

bool CallQueue::callable_check(QueueEntry& e, bool immediate, bool crash, NodeRecord* record) {
  // Cleared before the checks, so every early return below leaves the entry neither callable nor
  // selected.
  e.state &= static_cast<uint8_t>(~(kStateCallable | kStateSelected));
  const Address a = e.address;
  // This and the freeze event stop immediate and crash calls as well.
  if (qflag_test(a, kQFlagUndialable)) return false;
  // Whole kilobytes of normal traffic for the event conditions; hold sizes are left out, and
  // anything under 1024 bytes gives 0.
  const uint32_t kb = (e.own_mail + e.bso_mail + e.own_files + e.own_box_dir + e.bso_files + e.box) /
                      1024;
  if (hooks_.event_holds(a, EventTest::kFreeze, kb)) return false;
  // Hold, from an event or a flag, gives way to immediate and crash traffic.
  if (!immediate && !crash &&
      (hooks_.event_holds(a, EventTest::kHold, kb) || qflag_test(a, kQFlagHold))) {
    return false;
  }
  NodeRecord r;
  if (!lookup_.lookup_node_resolved(a, &r) || r.lines.empty()) return false;
  const DialLine& line0 = r.lines.front();
  const bool has_phone = std::any_of(r.lines.begin(), r.lines.end(),
                                     [](const DialLine& l) { return !l.phone.empty(); });
  if (!has_phone || (line0.line_flags & kLineDown) != 0) return false;
  // Without a port of our own, only a node whose first line carries kLineNoModem can be called.
  if (!options_.port_configured && (line0.line_flags & kLineNoModem) == 0) return false;
  int line;
  if (!immediate) {
    line = open_line(r, e.line, false);
    if (line < 0) return false;
  } else {
    // An immediate call ignores the windows and moves on to the next line.
    const int n = static_cast<int>(r.lines.size());
    line = e.line < 0 ? 0 : (e.line + 1) % n;
    // Steps over lines without a number. has_phone above guarantees that there is one, so within n
    // steps line ends on it.
    for (int k = 0; k < n && r.lines[static_cast<size_t>(line)].phone.empty(); ++k) {
      line = (line + 1) % n;
    }
  }
  r.selected = line;
  // Remembered so that the next check goes on from here and takes another line if there is one.
  e.line = line;
  // An entry brought in by restore is selected once, the first time it proves callable; after that
  // the mark is gone.
  if (e.state2 & kState2New) {
    e.state |= kStateSelected;
    e.state2 &= static_cast<uint8_t>(~kState2New);
  }
  e.state |= kStateCallable;
  if (record != nullptr) *record = std::move(r);
  return true;
}

// Both kinds matter: a node that another task is dialling must be left alone just like one in
// session.
bool CallQueue::busy_elsewhere(const Address& a) {
  return busy_.flag_test(a, FlagKind::kCall) || busy_.flag_test(a, FlagKind::kBusy);
}

bool CallQueue::que_marker_exists(const Address& a) {
  return own_outbound_find(dirs_, a, kExtQue).has_value();
}

bool CallQueue::mdx_has_packet_message(const Address& a) {
  std::optional<std::string> path = own_outbound_find(dirs_, a, kExtMdx);
  if (!path) return false;
  // If the file cannot be read, the list stays empty and the answer is false.
  std::vector<MdxRecord> records;
  (void)read_mdx(*path, &records);
  return std::any_of(records.begin(), records.end(),
                     [](const MdxRecord& r) { return r.kind == kMdxPacket; });
}

// At most one claim is kept, so an earlier one is given up first. The create comes before the look
// at the others: two tasks that looked first could both find the node free. When each sees the
// other, both may step back, and neither calls the node in this pass.
bool CallQueue::claim_call_flag(const Address& a) {
  release_call_flag();
  // Our own call flag may be left from a call that died; then it is ours.
  (void)busy_.flag_create(a, FlagKind::kCall);
  // Two tasks may have chosen the node at the same moment: whoever sees the
  // other's flag after making its own steps back.
  if (busy_elsewhere(a)) {
    busy_.flag_remove(a, FlagKind::kCall);
    return false;
  }
  // Set only after success, so that release_call_flag does not act on a node we stepped back from.
  claimed_ = a;
  return true;
}

void CallQueue::release_call_flag() {
  // A second release, or one without a claim, does nothing.
  if (!claimed_) return;
  busy_.flag_remove(*claimed_, FlagKind::kCall);
  claimed_.reset();
}

// *out is written only when the result is not kNone. For kEntry the call flag is up on return, and
// it has to come down through release_call_flag once the call is over.
NextCall CallQueue::next_node_to_call(NodeRecord* out) {
  // This may replace all entries, so it has to happen before any pointer into the queue is taken.
  if (!options_.master) {
    if (read_master_queue()) status(kMsgReadingSharedQueue);
  }
  tally_ = {};

  // An immediate call the operator or an event asked for.
  if (immediate_) {
    // No call flag is claimed for a bare number. The request stays in place, so the same number
    // comes back on the next call until clear_immediate_request or another request.
    if (immediate_->address == kBareNumber) {
      NodeRecord r;
      r.address = kBareNumber;
      r.sysop = "SysOp";
      r.baud = static_cast<int32_t>(options_.baud);
      DialLine l;
      l.phone = immediate_->phone;
      l.call_windows = always_window();
      r.lines = {l};
      r.selected = 0;
      *out = std::move(r);
      return NextCall::kBareNumber;
    }
    const Address a = immediate_->address;
    // The node need not be queued. callable_check is not used on this path, so hold, undialable
    // and event conditions do not stop a requested call.
    QueueEntry* e = find(a);
    if (e != nullptr) {
      cursor_ = a;
      take_tally(*e);
    }
    NodeRecord r;
    if (lookup_.lookup_node_resolved(a, &r) && !r.lines.empty() &&
        std::any_of(r.lines.begin(), r.lines.end(),
                    [](const DialLine& l) { return !l.phone.empty(); })) {
      const int current = e != nullptr ? e->line : immediate_->line;
      const int n = static_cast<int>(r.lines.size());
      int line = -1;
      // Prefers a line whose window is open, unless the next line was asked for. If there is none,
      // it takes the next line with a number and ignores the windows.
      if (!immediate_->next_line) line = open_line(r, current, false);
      if (line < 0) {
        line = current < 0 ? 0 : (current + 1) % n;
        for (int k = 0; k < n && r.lines[static_cast<size_t>(line)].phone.empty(); ++k) {
          line = (line + 1) % n;
        }
      }
      r.selected = line;
      immediate_->line = line;
      if (e != nullptr) e->line = line;
      // The lower of the two rates. A node without a rate counts as unlimited: 0 against our 9600
      // gives 9600, 2400 gives 2400.
      r.baud = std::min<int32_t>(r.baud > 0 ? r.baud : INT32_MAX,
                                 static_cast<int32_t>(options_.baud));
      if (claim_call_flag(a)) {
        *out = std::move(r);
        return NextCall::kEntry;
      }
      // Another task has the node. The request is kept for a later try, and the queue is not
      // searched meanwhile.
      return NextCall::kNone;
    }
    // No record or no number for this node: the request could never be met, so it is dropped and
    // the normal queue gets its turn.
    immediate_.reset();
  }

  if (entries_.empty()) {
    status(kMsgQueueEmpty);
    return NextCall::kNone;
  }

  // Priority pass: when any node has priority, only those are called.
  bool any_priority = false;
  for (QueueEntry& e : entries_) {
    // Skipped before priority is looked at; otherwise a node that cannot be dialled would hold
    // back all those without priority.
    if (qflag_test(e.address, kQFlagUndialable)) {
      e.state &= static_cast<uint8_t>(~kStateSelected);
      continue;
    }
    e.state &= static_cast<uint8_t>(~kStatePriority);
    if (hooks_.event_holds(e.address, EventTest::kPriority, 0) ||
        qflag_test(e.address, kQFlagPriority)) {
      e.state |= kStatePriority;
      any_priority = true;
    }
  }

  size_t start = 0;
  if (cursor_) {
    // The round starts with the cursor's own entry, not the one behind it. A cursor whose entry is
    // gone starts it at the front.
    if (const QueueEntry* c = find(*cursor_)) start = index_of(*c);
  }
  // Once round the queue from the cursor; nodes marked immediate or crash
  // go first, so that urgent mail does not wait behind normal mail. A node
  // rescan below may drop entries, so the round goes by address.
  const int64_t t0 = now();
  std::vector<Address> urgent, round;
  round.reserve(entries_.size());
  for (size_t k = 0; k < entries_.size(); ++k) {
    const QueueEntry& e = entries_[(start + k) % entries_.size()];
    const bool marked = static_cast<int64_t>(e.immediate_until) > t0 ||
                        static_cast<int64_t>(e.crash_until) > t0 ||
                        qflag_test(e.address, kQFlagImmediate) ||
                        qflag_test(e.address, kQFlagCrash);
    (marked ? urgent : round).push_back(e.address);
  }
  // Both lists keep the order of the round: with A B C D, the cursor on C and B marked crash, the
  // order is B, C, D, A.
  round.insert(round.begin(), urgent.begin(), urgent.end());
  for (const Address& a : round) {
    QueueEntry* found = find(a);
    if (found == nullptr || a.zone == 0) continue;
    QueueEntry& e = *found;
    e.state &= static_cast<uint8_t>(~(kStateCallable | kStateSelected));
    if (any_priority && (e.state & kStatePriority) == 0) continue;
    // Hold mail and hold files alone never make a call.
    if (!has_normal_traffic(e) && !has_request(e)) continue;

    if (const QueueFlags* f = flags_of(a); f != nullptr && f->call_attempts >= options_.call_tries) {
      // Out of tries: the priority flag is dropped so that the next priority pass does not hold
      // the others back for this node.
      if (QueueFlags* g = existing_flags(a)) g->priority_until = 0;
      continue;
    }
    status(kMsgCheckingQueue);
    const bool immediate = immediate_now(e);
    const bool crash = crash_now(e);
    NodeRecord r;
    if (!callable_check(e, immediate, crash, &r)) continue;

    // An immediate call skips all restraints in this block; a crash call does not.
    if (!immediate) {
      const int64_t t = now();
      if (hold_marker_active(dirs_, a, HoldMarker::kAfterFailure, t)) continue;
      if (hold_marker_active(dirs_, a, HoldMarker::kUntilEvent, t) ||
          hooks_.event_holds(a, EventTest::kMailOnly, 0)) {
        // Mail-only: a BSO packet counts by its size, while own-outbound mail counts only if its
        // MDX file lists a packet.
        if (e.bso_mail == 0 && !mdx_has_packet_message(a)) continue;
      }
      const bool mail = e.own_mail != 0 || e.bso_mail != 0;
      // Hold files count here, so a node with a request and only hold files is not treated as a
      // request-only call.
      const bool files = e.own_files != 0 || e.own_hold_files != 0 || e.bso_files != 0 ||
                         e.bso_hold_files != 0 || e.box != 0 || e.hold_box != 0 ||
                         e.own_box_dir != 0;
      if (!mail && !files) {
        // Only requests: inside a window that takes them.
        int line = open_line(r, e.line, true);
        if (line < 0 && !r.lines.empty()) {
          const DialLine& l0 = r.lines.front();
          if (!l0.phone.empty() && lookup_.window_open(l0.call_windows) &&
              !hooks_.event_holds(a, EventTest::kSendOnly, 0) && request_window_ok(l0)) {
            line = 0;
          }
        }
        if (line < 0 || hooks_.event_holds(a, EventTest::kNoFreq, 0) ||
            hold_marker_active(dirs_, a, HoldMarker::kFreq, t) || !has_request(e)) {
          continue;
        }
        r.selected = line;
        e.line = line;
      }
    }

    status(kMsgChoosingNode);
    // Asked before claiming, so that no flag is put up and taken down again for a node that is
    // plainly taken.
    if (busy_elsewhere(a) || que_marker_exists(a)) continue;
    if (!claim_call_flag(a)) continue;
    // Another task may have served the node since our copy was made.
    rescan_node(a);
    // The rescan may have removed or moved entries, so e must not be used from here on.
    QueueEntry* fresh = find(a);
    if (fresh == nullptr || (!has_normal_traffic(*fresh) && !has_request(*fresh))) {
      // Nothing is left to send or ask for; a flag kept up would block the other tasks from this
      // node.
      release_call_flag();
      continue;
    }
    take_tally(*fresh);
    if (r.baud <= 0 || r.baud > static_cast<int32_t>(options_.baud)) {
      r.baud = static_cast<int32_t>(options_.baud);
    }
    fresh->state |= kStateCallable | kStateSelected;
    cursor_ = a;
    *out = std::move(r);
    return NextCall::kEntry;
  }
  return NextCall::kNone;
}

// ---------------------------------------------------------------- order

void CallQueue::queue_sort() {
  sort_due_ = false;
  const uint16_t mode = options_.sort_mode;
  const bool by_address = (mode & kSortAddress) != 0;
  // Address order wins over size. With neither chosen, the entries keep the order in which they
  // were queued.
  const bool by_size = !by_address && mode >= kSortSize;
  if (!by_address && !by_size) return;
  const bool reverse = (mode & kSortReverse) != 0;

  std::vector<Address> custom;
  std::string_view rest;
  for (std::string_view w = next_word(options_.sort_custom, &rest); !w.empty();
       w = next_word(rest, &rest)) {
    Address a;
    // Words that are not addresses are passed over and take up no position.
    if (parse_address(options_.own, w, &a) == 0) custom.push_back(a);
  }
  // The first mask that fits decides. With a mask for all of zone 2 and then one for zone 1, a
  // zone 1 node gets position 2, and a zone 3 node gets 32767 and sorts behind both.
  auto position = [&](const Address& a) {
    for (size_t i = 0; i < custom.size(); ++i) {
      const Address& m = custom[i];
      if ((m.zone == kAnyField || m.zone == a.zone) && (m.net == kAnyField || m.net == a.net) &&
          (m.node == kAnyField || m.node == a.node) &&
          (m.point == kAnyField || m.point == a.point)) {
        return static_cast<int>(i + 1);
      }
    }
    return 32767;
  };
  auto mail = [](const QueueEntry& e) -> uint64_t {
    // Widened at the first term, so that the sum cannot wrap at 32 bits. Request counts are added
    // to the sizes as plain numbers.
    return uint64_t{e.own_request} + e.bso_request + e.own_mail + e.own_hold_mail + e.bso_mail +
           e.bso_hold_mail;
  };
  auto files = [](const QueueEntry& e) -> uint64_t {
    return uint64_t{e.own_box_dir} + e.own_files + e.own_hold_files + e.bso_files +
           e.bso_hold_files + e.box + e.hold_box;
  };
  auto size_of = [&](const QueueEntry& e) -> uint64_t {
    if (mode & kSortMail) return mail(e);
    if (mode & kSortFiles) return files(e);
    return mail(e) + files(e);
  };
  auto less = [&](const QueueEntry& x0, const QueueEntry& y0) {
    // Exchanging the operands turns the whole order round, custom positions and ties included.
    // Negating the result would make equal elements less than each other, which std::sort does not
    // allow.
    const QueueEntry& x = reverse ? y0 : x0;
    const QueueEntry& y = reverse ? x0 : y0;
    if (!custom.empty()) {
      const int px = position(x.address), py = position(y.address);
      if (px != py) return px < py;
    }
    if (by_size) {
      const uint64_t sx = size_of(x), sy = size_of(y);
      if (sx != sy) return sx < sy;
    }
    return compare_queue_addresses(x.address, y.address) < 0;
  };
  // Addresses are unique and the comparison ends in them, so the order is
  // total and any sort gives the same result.
  std::sort(entries_.begin(), entries_.end(), less);
  reindex();
  hooks_.queue_changed();
}

// Lets any number of additions share one sort, done at a moment when the caller holds no pointers
// to entries.
bool CallQueue::sort_when_marked() {
  if (!sort_due_) return false;
  queue_sort();
  return true;
}

void CallQueue::move_cursor(int delta) {
  if (entries_.empty()) {
    cursor_.reset();
    return;
  }
  int i = 0;
  if (cursor_) {
    if (const QueueEntry* c = find(*cursor_)) i = static_cast<int>(index_of(*c));
  }
  // Stops at both ends instead of going round: with five entries, three steps on from index 3 give
  // index 4.
  i = std::clamp(i + delta, 0, static_cast<int>(entries_.size()) - 1);
  cursor_ = entries_[static_cast<size_t>(i)].address;
  hooks_.queue_changed();
}

std::optional<Address> CallQueue::entry_after_cursor() const {
  if (entries_.empty()) return std::nullopt;
  if (!cursor_) return entries_.front().address;
  const QueueEntry* c = find(*cursor_);
  if (c == nullptr) return entries_.front().address;
  const size_t i = static_cast<size_t>(c - entries_.data());
  // Goes round, unlike move_cursor: behind the last entry comes the first, and a single entry
  // follows itself.
  return entries_[(i + 1) % entries_.size()].address;
}

// ---------------------------------------------------------------- master and slave

bool CallQueue::write_master_queue() {
  if (!options_.master || !options_.task_mode || dirs_.packets.empty()) return false;
  const uint16_t crc = queue_images_crc(entries_);
  const std::string path = master_queue_path(dirs_.packets);
  // An unchanged queue is not written again, unless the file has disappeared in the meantime.
  if (master_written_ && crc == master_crc_ && file_exists(path)) return false;
  Status st = write_master_queue_file(path, entries_);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
    return false;
  }
  // Noted only after a successful write, so a failed one is tried again on the next call.
  master_crc_ = crc;
  master_written_ = true;
  return true;
}

bool CallQueue::read_master_queue() {
  if (dirs_.packets.empty()) return false;
  const std::string path = master_queue_path(dirs_.packets);
  const std::optional<FileInfo> info = file_info(path);
  // Whole seconds are too coarse for a file rewritten after every call.
  const int64_t stamp = info ? info->mtime * 1'000'000 + info->size : 0;
  // The stamp joins time and size: 300 bytes at second 1000 give 1000000300, and 350 bytes in the
  // same second give 1000000350, so the second write is noticed. A missing file has stamp 0.
  if (stamp == master_mtime_) return false;
  // Stored before the read, so a file that is missing or cannot be read empties the queue once and
  // is not tried again until its stamp changes.
  master_mtime_ = stamp;
  std::vector<QueueEntry> images;
  if (!info || !read_master_queue_file(path, &images)) {
    entries_.clear();
    reindex();
    hooks_.queue_changed();
    return true;
  }
  // Our own state bits stay with the same addresses.
  std::unordered_map<uint64_t, std::pair<uint8_t, int>> kept;
  for (const QueueEntry& e : entries_) kept[address_key(e.address)] = {e.state, e.line};
  for (QueueEntry& e : images) {
    auto it = kept.find(address_key(e.address));
    // A node that is new to us starts without state bits and with no line used yet.
    e.state = it != kept.end() ? it->second.first : 0;
    e.line = it != kept.end() ? it->second.second : -1;
  }
  const std::optional<Address> cursor = cursor_;
  entries_ = std::move(images);
  reindex();
  queue_sort();
  // The address may no longer be in the queue; the users of the cursor look it up and fall back to
  // the front.
  cursor_ = cursor;
  return true;
}

// ---------------------------------------------------------------- restore

void CallQueue::restore(std::vector<QueueEntry> entries) {
  entries_.clear();
  for (QueueEntry& e : entries) {
    if (!queueable(e.address) || is_own_address(options_.own, e.address)) continue;
    if (find(e.address) != nullptr) continue;
    // Marks the entry for callable_check, which selects it the first time it can be called. The
    // line starts at -1 because the one used in an earlier run says nothing about the present node
    // record.
    e.state2 |= kState2New;
    e.line = -1;
    entries_.push_back(e);
    index_[address_key(e.address)] = entries_.size() - 1;
  }
  reindex();
  queue_sort();
}

}  // namespace korvex
