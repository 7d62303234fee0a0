// The call queue: the nodes that have something waiting in the own outbound,
// the BSO or the file boxes, with the sizes of what waits, their marks and
// the queue flags; the periodic outbound scan that keeps it current, the
// choice of the next node to call, the call counters, sorting, and the
// master/slave split over "QUEUE.TMP". One CallQueue per task, main thread
// only; tasks meet only through the outbound, the flag directory and the
// queue files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/node_record.h"
#include "common/settings.h"
#include "outbound/bso.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_dirs.h"
#include "outbound/queue_hooks.h"
#include "outbound/queue_records.h"

namespace korvex {

// The settings and command-line switches the queue works with.
struct QueueOptions {
  bool master = true;           // TASK_Mode MASTER, or no TASK_Mode
  bool task_mode = false;       // TASK_Mode given: QUEUE.TMP is kept for slaves
  bool fast_scan = false;       // -F: flow files and boxes counted by their own size
  bool quiet = false;           // -M: no status-line notes
  int16_t call_tries = 25;      // Call_Tries
  int16_t undial_on_call_tries = 0;      // Undial_On_CallTries (0 off)
  int16_t undial_on_hs_tries = 0;        // Undial_On_HSTries
  int16_t undial_on_session_aborts = 0;  // Undial_On_SessionAborts
  int32_t ch_interval = 3600;   // CH_interval, seconds
  bool crash_as_imm = false;    // Crash_as_Imm
  uint32_t scan_circle = 0;     // Scan_circle, seconds between scan passes
  std::string flag_noscan;      // FLAG_NoScan
  uint16_t sort_mode = kSortAddress;  // Sort_QUEUE: kSort bits
  std::string sort_custom;      // Sort_QUEUE Custom order
  uint32_t baud = 2400;         // BAUD: the most a call's speed may be
  bool port_configured = true;  // a port (or the virtual modem) is configured
  OwnAddresses own;             // never queued
};

// The queue's options from the configuration (task and switches left at
// their defaults: the caller adds them).
[[nodiscard]] QueueOptions queue_options_from(const Settings& s, const OwnAddresses& own);

// What the handshakes announce for a chosen node.
struct TrafficTally {
  uint32_t mail = 0;   // own and BSO normal mail, each counted when above 60 bytes
  uint32_t files = 0;  // boxes, own and BSO normal files, own box directory
};

enum class NextCall {
  kNone,        // nothing to call now
  kEntry,       // *out holds the node and its selected line
  kBareNumber,  // *out holds 9999:9999/9999 and the number typed
};

// Operations of queue_apply.
inline constexpr int kApplyChangeFlavour = 1;
inline constexpr int kApplyPoll = 2;
inline constexpr int kApplyRepack = 4;
// The flavour argument of kApplyChangeFlavour: message attribute bits in the
// low 12 bits, what to change in bits 12 (mail) and 13 (files).
inline constexpr uint16_t kFlavourArgCrash = 0x0002;
inline constexpr uint16_t kFlavourArgHold = 0x0200;
inline constexpr uint16_t kFlavourArgMail = 0x1000;
inline constexpr uint16_t kFlavourArgFiles = 0x2000;

class CallQueue {
 public:
  CallQueue(const OutboundDirs& dirs, const QueueOptions& options, Clock& clock,
            NodeLookup& lookup, QueueHooks& hooks, BusyFlags& busy);

  // After a configuration reload.
  void set_options(const QueueOptions& options);
  void set_dirs(const OutboundDirs& dirs);
  const QueueOptions& options() const { return options_; }

  // ---- entries
  const std::vector<QueueEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  [[nodiscard]] QueueEntry* find(const Address& a);
  [[nodiscard]] const QueueEntry* find(const Address& a) const;
  // Finds the entry or appends a new one; none for own addresses and
  // addresses with a wildcard or zone 0.
  QueueEntry* queue_entry_for(const Address& a);
  // Mode 0: stores the non-zero values among own normal mail, hold mail,
  // normal files, hold files and request size. Mode 1 resets, mode 2 adds
  // the normal and hold box sizes (-1 stands for 0).
  void queue_update_sizes(const Address& a, int mode, std::span<const int64_t> values);
  // Sets the crash (kQFlagCrash) and/or immediate (kQFlagImmediate) mark to
  // now + seconds.
  void queue_set_mark(const Address& a, uint16_t marks, int32_t seconds);
  // Entries whose state has kStateCallable.
  [[nodiscard]] int callable_count() const;
  // Drops the entries that have nothing left; returns how many.
  int remove_finished_entries();

  // ---- queue flags (I H P U C) and counters
  void qflag_set(const Address& a, uint16_t flag, int32_t seconds);
  void qflag_clear(const Address& a, uint16_t flag);
  [[nodiscard]] bool qflag_test(const Address& a, uint16_t flag);
  int qflag_set_matching(std::string_view condition, uint16_t flag, int32_t seconds);
  int qflag_clear_matching(std::string_view condition, uint16_t flag);
  // The flag letters set for a node ("IHPUC" order, '-' for unset).
  [[nodiscard]] std::string qflag_letters(const Address& a);
  [[nodiscard]] const QueueFlags* flags_of(const Address& a) const;
  void count_call_attempt(const Address& a);
  void count_handshake_failure(const Address& a);
  void count_session_abort(const Address& a);
  void reset_call_attempts(const Address& a);
  void reset_handshake_failures(const Address& a);
  void reset_counters(const Address& a);
  // The records for the queue flags file, and reading them back.
  [[nodiscard]] std::vector<QueueFlags> flag_records() const;
  void load_flag_records(const std::vector<QueueFlags>& records);

  // ---- scans
  // The periodic scan of the main loop (nothing while FLAG_NoScan holds or
  // within Scan_circle seconds of the last pass).
  void scan_pass();
  // Master: rescans nodes marked changed and handles .QUE markers.
  void rescan_marked_nodes();
  // Master: the BSO scan (at most every 2 seconds unless forced).
  void bso_scan(bool forced);
  // Master: every file box and every own box directory counted again.
  void full_box_scan();
  // The own outbound matched by key against the queue and the nodes the
  // lookup knows (until the netmail packer keeps these sizes itself).
  void own_outbound_scan();
  // Everything of one node counted again (BSO, own outbound, boxes); the
  // entry is created when something waits and dropped when nothing does.
  void rescan_node(const Address& a);
  // The whole outbound again (full), or only the own outbound's sizes
  // (short, used by the packer).
  void rebuild_queue(bool full);
  // Runs an operation on every entry matching the condition; returns how
  // many matched.
  int queue_apply(std::string_view condition, int operation, uint16_t argument);

  // ---- selection
  // An immediate call to a node (next_line: its next dialling line), or to
  // a bare number; kept until cleared.
  void request_immediate(const Address& a, bool next_line);
  void request_bare_number(std::string_view phone);
  void clear_immediate_request();
  bool immediate_requested() const { return immediate_.has_value(); }
  // Chooses the next node to call and fills *out with its dialling data.
  // The node's call flag is ours from here until release_call_flag().
  [[nodiscard]] NextCall next_node_to_call(NodeRecord* out);
  void release_call_flag();
  // The node whose call flag the queue holds, if any.
  [[nodiscard]] const std::optional<Address>& claimed_node() const { return claimed_; }
  // The test the selection and the console use; fills *record and selects
  // its line on success.
  [[nodiscard]] bool callable_check(QueueEntry& e, bool immediate, bool crash, NodeRecord* record);
  const TrafficTally& tally() const { return tally_; }
  // Our traffic for a remote's addresses (the handshakes announce it).
  [[nodiscard]] TrafficTally traffic_for(std::span<const Address> addresses) const;

  // ---- order and cursor
  void queue_sort();
  void mark_for_sort() { sort_due_ = true; }
  // Sorts when marked; true when it did.
  bool sort_when_marked();
  [[nodiscard]] std::optional<Address> cursor() const { return cursor_; }
  void set_cursor(std::optional<Address> a) { cursor_ = a; }
  // Moves the cursor by delta entries (the console's arrow keys).
  void move_cursor(int delta);
  // The entry after the cursor (the first one when the cursor is last).
  [[nodiscard]] std::optional<Address> entry_after_cursor() const;

  // ---- master and slave
  // Master with TASK_Mode: rewrites QUEUE.TMP when the images changed.
  bool write_master_queue();
  // Slave: takes QUEUE.TMP when its time changed; true when it did.
  bool read_master_queue();

  // ---- save and restore
  // Entries read back from QUEUE.$$$ (already marked new); sorted.
  void restore(std::vector<QueueEntry> entries);

 private:
  struct ImmediateRequest {
    Address address;
    bool next_line = false;
    std::string phone;  // a bare number
    int line = -1;      // the line dialled last for this request
  };

  int64_t now() { return clock_.now_seconds(); }
  void status(int message_number);
  void reindex();
  size_t index_of(const QueueEntry& e) const {
    return static_cast<size_t>(&e - entries_.data());
  }
  QueueFlags& flags_for(const Address& a);
  QueueFlags* existing_flags(const Address& a);
  bool timed_flag(uint32_t* until);
  bool flag_set_in(QueueFlags& f, uint16_t flag);
  bool immediate_now(const QueueEntry& e);
  bool crash_now(const QueueEntry& e);
  bool noscan_holds();
  bool has_any_flag(const QueueFlags& f) const;
  void take_tally(const QueueEntry& e);
  // Line choice: an open call window round robin from the line after
  // `from`, else line 0 when open; -1 when none.
  int open_line(const NodeRecord& r, int from, bool need_request_window);
  bool request_window_ok(const DialLine& l);
  bool claim_call_flag(const Address& a);
  bool busy_elsewhere(const Address& a);
  bool que_marker_exists(const Address& a);
  bool mdx_has_packet_message(const Address& a);

  // Scans (queue_scan.cc).
  void rescan_node_bso(QueueEntry* e, const Address& a);
  void rescan_node_own(QueueEntry* e, const Address& a);
  void rescan_node_boxes(QueueEntry* e, const Address& a);
  void handle_que_markers();
  void scan_bso_zone(int16_t zone, const std::string& dir, bool* changed);
  std::vector<BsoFile> probe_bso_node_files(const Address& a);
  void collect_bso_file(const Address& a, const std::string& ext, const std::string& dir,
                        const DirEntry& d);
  bool maybe_busy(const Address& a, std::optional<std::set<uint32_t>>* flag_keys);
  bool deny(const Address& a);
  void drop_empty_entries();
  void drop_unused_flag_records();
  void repack(QueueEntry& e);

  OutboundDirs dirs_;
  QueueOptions options_;
  Clock& clock_;
  NodeLookup& lookup_;
  QueueHooks& hooks_;
  BusyFlags& busy_;

  std::vector<QueueEntry> entries_;
  std::unordered_map<uint64_t, size_t> index_;  // address -> position
  std::map<Address, QueueFlags> flags_;
  std::optional<Address> cursor_;
  std::optional<ImmediateRequest> immediate_;
  std::optional<Address> claimed_;  // the call flag taken for the chosen node
  // During a BSO scan: the files its listings found, by address.
  std::unordered_map<uint64_t, std::vector<BsoFile>> bso_listing_;
  bool bso_listing_valid_ = false;
  // Names in neither upper nor lower case the last BSO scan saw, by address.
  std::unordered_map<uint64_t, std::vector<std::string>> bso_odd_names_;
  TrafficTally tally_;
  bool sort_due_ = false;
  int64_t last_scan_ = -1;           // seconds of the last scan pass
  int64_t last_bso_scan_ = -1;       // hundredths of the last BSO scan
  uint16_t master_crc_ = 0;          // CRC of the last QUEUE.TMP written
  bool master_written_ = false;
  int64_t master_mtime_ = -1;        // time of the QUEUE.TMP last read
};

// The address comparison of the sort: zone, net as digits aligned to the
// left (463 before 50 before 5020), node, point; the plain net breaks the
// tie of nets that align alike (5 before 50).
[[nodiscard]] int compare_queue_addresses(const Address& a, const Address& b);

}  // namespace korvex
