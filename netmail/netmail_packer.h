// The netmail packer: scans the netmail folder (`mail_out`), keeps the map
// of the stored messages it has seen, packs each new or changed message into
// a type 2+ packet for the node that carries it (own outbound or BSO, with
// its .MDX/.FDX records, request lists and flow-file lines), and marks
// messages sent. One per task, main thread only; the master packs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "netmail/routing.h"
#include "netmail/stored_message.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

// The settings the packer works with.
struct NetmailOptions {
  std::string mail_out;             // mail_out: the netmail folder
  std::string inbound;              // FILES (Inbound)
  std::string inbound_unprotected;  // FILES_UnSecured (InboundUnProtected)
  OutboundDirs dirs;
  OwnAddresses own;
  int32_t total_messages = 1000;         // Total_Messages
  bool ignore_msg_timestamp = false;     // Ignore_MsgTimestamp
  bool kill_transit = false;             // Kill_Transit
  bool kill_transit_files = false;       // Kill_Transit_Files
  bool freq_transit = false;             // Freq_Transit
  bool crash_as_imm = false;             // Crash_as_Imm
  bool indirect_points = true;           // Indirect_points
  bool compress_mail = false;            // Compress_Mail set
  std::string binkstyle_pack_for;        // Binkstyle_Pack_For (node condition)
  uint32_t baud = 2400;                  // BAUD
  int32_t utc_offset = 0;                // UTC, seconds east
  int32_t ch_interval = 3600;            // CH_interval
  std::vector<std::string> direct_from;  // Direct_From
  std::vector<std::string> direct_to;    // Direct_To
  std::vector<SecurityEntry> security;   // packet passwords (second field)
  std::vector<RouteStatement> routes;    // from the event file
  bool master = true;                    // the task packs and deletes
  bool trace = false;                    // -D with P: packing trace in the log
};

// The packet password of a node: the second field of its security list
// entry (at most 8 characters), empty when it has none.
[[nodiscard]] std::string packet_password(const std::vector<SecurityEntry>& security,
                                          const Address& a);

// The options from the configuration (own addresses and directories
// included; task role and trace left at their defaults).
[[nodiscard]] NetmailOptions netmail_options_from(const Settings& s, const OwnAddresses& own,
                                                  const OutboundDirs& dirs);

// What was packed into the own outbound, for the queue entry of the target.
struct OwnPacked {
  Address target;
  bool hold = false;
  bool request = false;
  bool attach = false;
  bool compress = false;   // Compress_Mail: mark the flavour for compression
  bool immediate = false;  // set the immediate mark for CH_interval seconds
  bool crash = false;      // set the crash mark
};

// What the packer asks of the mailer around it. Every default is the answer
// of a mailer without that part.
class NetmailHooks : public RouteHooks {
 public:
  int match(std::string_view condition, const Address& a) override;
  // The own addresses used by the default match (set by the packer).
  const OwnAddresses* own = nullptr;
  // A DENY event holds for the node now.
  virtual bool deny_event(const Address& /*a*/) { return false; }
  // The node is busy (another task or session holds its flag).
  virtual bool is_busy(const Address& /*a*/) { return false; }
  // The point is listed with a phone number of its own.
  virtual bool point_has_phone(const Address& /*a*/) { return false; }
  // A message went into the own outbound / the BSO for the node.
  virtual void packed_own(const OwnPacked& /*what*/) {}
  virtual void packed_bso(const Address& /*target*/) {}
  // The own outbound must be rebuilt from the messages (purge, zero sizes).
  virtual void rebuild_own_outbound() {}
  // Low disk space: the disk error state.
  virtual void disk_error() {}
  // The status line.
  virtual void status(std::string_view /*text*/) {}
  // Mailboxes: the mailbox whose address key is the message's destination
  // (by_name: for a message to us, the one whose name key its to name
  // matches) takes it. 1 when it was moved there, 0 when no mailbox wants
  // it, -1 when the move failed (logged; the message is packed as usual).
  virtual int to_mailbox(int /*number*/, const MessageHeader& /*h*/, const std::string& /*text*/,
                         bool /*by_name*/) {
    return 0;
  }
  // A message marked Sent asks for an audit (Audit_Send_Msg).
  virtual void audit_reply(int /*number*/, const StoredMessage& /*m*/) {}
};

// Results of pack_message.
inline constexpr int kPackDone = 0;    // packed, or nothing to do
inline constexpr int kPackLater = -1;  // not packed now

// A record of the message map (and of MAILMAP.$$$).
struct MessageMapRecord {
  uint16_t number = 0;  // bits 0-14; kMapPacked when it waits in the own outbound
  uint16_t signature = 0;
};
inline constexpr uint16_t kMapPacked = 0x8000;

// The 16-bit signature of a message file: (DOS time + 1) * (size + 1).
[[nodiscard]] uint16_t message_signature(int64_t mtime, int64_t size, bool ignore_time);

// The highest number of "<n>.<ext>" in the folder plus one; 0 (logged)
// when that exceeds 32767.
[[nodiscard]] int next_message_number(std::string_view folder, std::string_view ext);

class NetmailPacker {
 public:
  NetmailPacker(const NetmailOptions& options, NetmailHooks& hooks, Clock& clock);

  // After a configuration reload (the map keeps its records).
  void set_options(const NetmailOptions& options);
  // The routing statements of the event file, as it reads now.
  void set_routes(std::vector<RouteStatement> routes) { options_.routes = std::move(routes); }
  // A message was written under this number: the map forgets the number, so
  // that the next pass packs the message as new.
  void forget_message(int number);

  // The scan of the netmail folder: every new or changed message is packed.
  void netmail_packing_pass();
  // Packs one message; *own_outbound tells whether it went there.
  [[nodiscard]] int pack_message(int number, bool* own_outbound);
  // Sets (or clears) attribute bits in a stored message, keeping its time.
  // Returns 0, -1 when the message cannot be read or written.
  int mark_message(int number, uint16_t bits, bool clear);
  int mark_message_sent(int number) { return mark_message(number, kAttrSent, false); }

  // The map as saved in MAILMAP.$$$ (number in the low half) and read back.
  [[nodiscard]] std::vector<uint32_t> saved_map() const;
  void restore_map(const std::vector<uint32_t>& saved);
  // The own outbound is gone: no message waits there any more.
  void forget_packed_messages();
  const std::vector<MessageMapRecord>& map() const { return map_; }
  // Packets created by the last pass.
  int packets_created() const { return packets_created_; }

 private:
  struct Packing;
  int pack(int number, bool* own_outbound);

  NetmailOptions options_;
  NetmailHooks& hooks_;
  Clock& clock_;
  std::vector<MessageMapRecord> map_;
  int packets_created_ = 0;
};

}  // namespace korvex
