// The send list of one session: everything that waits for the remote's
// addresses, in the fixed order the sessions offer it, and what happens to
// each file after the protocol has handled it (after_send). Built and used by
// the session's thread only; one SendList per session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/session_types.h"
#include "common/settings.h"
#include "outbound/event_kinds.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

// Flags A of an entry.
inline constexpr uint8_t kSendDelete = 1;       // delete after sending
inline constexpr uint8_t kSendTruncate = 2;     // truncate after sending
inline constexpr uint8_t kSendOwnAttach = 4;    // file of an own-outbound attach (.FDX)
inline constexpr uint8_t kSendFromList = 8;     // from a flow file or a box list
inline constexpr uint8_t kSendPacket = 16;      // netmail packet
inline constexpr uint8_t kSendLastOfList = 32;  // last entry of its flow file

// Flags B of an entry.
inline constexpr uint8_t kSendFreqAnswer = 1;    // file-request server: answering entry
inline constexpr uint8_t kSendFreqReport = 2;    // file-request server: report due after it
inline constexpr uint8_t kSendFreqFirst = 4;     // file-request server: first answer of a phase
inline constexpr uint8_t kSendFirstOfList = 8;   // first entry of its flow file
inline constexpr uint8_t kSendDisabled = 16;     // duplicate: passed over
inline constexpr uint8_t kSendBundle = 32;       // compressed mail bundle (.XMA/.XMH)
inline constexpr uint8_t kSendHandled = 64;      // delivered
inline constexpr uint8_t kSendRoutedAttach = 128;  // attach whose message this entry does not mark

// Size of an entry whose size was not read (fast scan or time budget used up).
inline constexpr uint32_t kSizeNotTaken = 777;
// Seconds spent reading file sizes before the list takes kSizeNotTaken.
inline constexpr int64_t kSizeBudgetSeconds = 20;
// File-request messages collected for marking at the session's end.
inline constexpr size_t kMaxRequestMessages = 99;

// Results given to after_send (the numbers of SendReport::result).
inline constexpr int kAfterSendFailed = -1;   // the batch failed
inline constexpr int kAfterSendRefused = 0;   // the remote refused the file
inline constexpr int kAfterSendDelivered = 1; // sent, or skipped by the remote

struct SendEntry {
  int16_t message = 0;     // attach message (-1: not to be marked; 0: none)
  uint8_t flags_a = 0;     // kSend* flags A
  uint8_t flags_b = 0;     // kSend* flags B
  uint32_t size = 0;       // at building time, or kSizeNotTaken
  std::string path;        // local file; empty when the entry was dropped
  std::string send_as;     // name offered; empty: the file's own name
  std::vector<uint16_t> messages;  // packets: the stored messages they carry
  std::string list_path;   // flow-file and box-list entries: that list file
  std::string list_name;   // the path as written in the list
  bool list_flushed = false;  // its flow file was rewritten after it was delivered
};

// What an entry adds to the traffic figure (a packet holding no message is
// not sent, so it adds nothing).
[[nodiscard]] int64_t send_entry_traffic(const SendEntry& e);

// What the list is built from; every field maps to a setting, a command-line
// switch or the session's state.
struct SendListOptions {
  bool answering = false;          // role: true when the remote called us
  SendRestriction send_restriction = kSendFree;
  int receive_restriction = 0;     // non-zero: we take nothing (no requests are sent)
  RequestRestriction request_restriction = kRequestsFree;  // held: a .HFR marker
  bool immediate_call = false;     // the call was an immediate one
  bool kill_truncate = false;      // Kill_Truncate: '#' files are deleted, not truncated
  bool fast_scan = false;          // fast scan mode: sizes not read, duplicates not sought
  bool extended_log = false;       // -G: extended diagnostic logging
  int32_t ch_interval = 60 * 60;   // CH_interval, seconds
  std::vector<BroadcastEntry> broadcasts;  // Broadcast: mask = file, text = node condition
  std::string box_dir;             // the remote's BOX directory (substitution list), or empty
  std::string work_dir;            // session work directory (FREQ.PKH, FAILED.PKH)
};

// The calls the send list makes into subsystems around it. Every default is
// the neutral answer of a system without that subsystem.
class SendListHooks {
 public:
  virtual ~SendListHooks() = default;
  // The event map test: an event of that kind holds for the address now.
  virtual bool event_holds(const Address& /*a*/, EventTest /*kind*/) { return false; }
  // A DELAYFILES event holds for the file name and address (logs "Sending
  // of %s is delayed" itself).
  virtual bool file_delayed(std::string_view /*name*/, const Address& /*a*/) { return false; }
  // The node condition test: 0 no match, 1 match, 2 exact match.
  virtual int match_node_condition(std::string_view condition, const Address& /*a*/) {
    return condition.empty() ? 1 : 0;
  }
  // Marks the stored netmail message sent (it may be deleted with KillSent).
  virtual void mark_message_sent(uint16_t /*number*/) {}
  // File-request server: the report of the requests after the answering
  // entries were handled, kb kilobytes of them delivered.
  virtual void write_request_report(int64_t /*kb*/) {}
  // File-request server: adds the kilobytes sent for requests to the
  // remote's request traffic.
  virtual void add_request_traffic(int64_t /*kb*/) {}
  // Local weekday, 0 Sunday (bundle names).
  virtual int weekday(int64_t now) { return static_cast<int>((now / 86400 + 4) % 7); }
};

class SendList {
 public:
  SendList(const OutboundDirs& dirs, const SendListOptions& options, SendListHooks& hooks,
           Clock& clock);
  // A session that ends without walking past the end still takes the
  // delivered files out of their flow files.
  ~SendList();
  SendList(SendList&&) = default;
  SendList(const SendList&) = delete;
  SendList& operator=(const SendList&) = delete;

  // Builds the list for the remote's main address and the AKAs it presented.
  // Returns 0, or -1 when nothing can be sent (the list is then empty).
  int build_send_list(const Address& main, const std::vector<Address>& akas);

  // The walk of the protocols: index of the first/next entry, -1 at the end.
  // Passing the end finishes the list's flow files and frees the list.
  int send_list_first();
  int send_list_next();

  // What happens after the protocol handled the entry; result is
  // kAfterSendDelivered, kAfterSendRefused or kAfterSendFailed.
  void after_send(int index, int result);
  // A request list of the remote that went after its entry left the list
  // (reported at the session's end): it leaves the outbound like the others.
  void request_list_sent(const std::string& path);
  // Removes a message number from every packet entry's message list.
  void exclude_message(uint16_t number);
  // After a call that ended well: BSO .REQ files of the remote deleted,
  // collected file-request messages marked sent.
  void session_end_outbound();
  // Rewrites every flow file with delivered entries that was not rewritten
  // yet (a batch that ended before its last entry, disabled last entries).
  void finish_flow_files();

  // Extends the list, after the first walk, with what was produced during
  // the session for the main address: boxes, attached files, flow files and
  // the BOX directory (send restriction 0 only). Returns the entries added.
  int add_session_outbound();

  // Adds a packet (flags A 1 + 16, fresh ".PKT" name) when the file exists
  // and is non-empty; returns its index or -1.
  int add_packet(const std::string& path, std::vector<uint16_t> messages = {});
  // Adds a plain entry; returns its index.
  int add_entry(SendEntry entry);

  const std::vector<SendEntry>& entries() const { return entries_; }
  SendEntry& entry(int index) { return entries_[static_cast<size_t>(index)]; }
  // Bytes to send (the session's traffic figure).
  int64_t total() const { return total_; }
  // Kilobytes of request answers delivered since the last report (and
  // forgets them): a Janus session accounts its requests at its end.
  int64_t take_request_kb() {
    const int64_t kb = request_bytes_ / 1024;
    request_bytes_ = 0;
    return kb;
  }
  // File-request messages to mark sent at the session's end.
  const std::vector<uint16_t>& request_messages() const { return request_messages_; }

 private:
  void add_address(const Address& a);
  void add_packets(const Address& a, bool hold);
  void add_requests(const Address& a);
  void add_boxes(const Address& a);
  void add_box_dir(const Address& a, const std::string& dir, bool read_list);
  void add_box_list(const Address& a, const std::string& list);
  void add_own_attaches(const Address& a, bool with_packets = true);
  void add_flow_file(const Address& a, const std::string& path, bool box_list);
  void add_broadcasts(const Address& a);
  void add_files_of_address(const Address& a);
  void start_budget();
  void disable_duplicates();
  int add_own_packet(const std::string& path, std::vector<uint16_t> messages,
                     const std::string& send_as, uint8_t flags_b);
  uint32_t read_size(const std::string& path, bool* exists);
  bool budget_used();
  bool mail_only(const Address& a);
  std::string fresh_packet_name();
  void rewrite_list(const std::string& list_path);
  void drop_entry(SendEntry& e);
  void mark_duplicates_handled(int index);

  OutboundDirs dirs_;
  SendListOptions options_;
  SendListHooks& hooks_;
  Clock& clock_;
  std::vector<SendEntry> entries_;
  int64_t total_ = 0;
  int cursor_ = -1;
  std::vector<uint16_t> request_messages_;
  std::vector<std::string> rewritten_lists_;
  std::vector<std::string> offered_;        // every path listed this session
  std::vector<std::string> bso_requests_;   // the remote's BSO .REQ files listed
  std::vector<std::string> requests_sent_;  // of those, the ones delivered
  Address main_;
  std::vector<Address> akas_;
  int64_t budget_start_ = 0;
  bool budget_over_ = false;
  int sizes_read_ = 0;
  bool request_notice_given_ = false;
  uint32_t packet_counter_ = 0;
  int64_t request_bytes_ = 0;  // answers delivered since the last report
};

}  // namespace korvex
