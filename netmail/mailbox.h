// Mailboxes (`MailBOX`): directories that take netmail addressed to a name
// or to an address out of the netmail stream (a local user, a point without
// a mailer, a gateway), and whose own messages are exported back into it.
// The list is built from the configuration and replaced at each reload;
// main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "netmail/stored_message.h"

namespace korvex {

inline constexpr int kMailboxBothWays = 0;  // "="
inline constexpr int kMailboxInOnly = 1;    // "->"
inline constexpr int kMailboxOutOnly = 2;   // "<-"

struct Mailbox {
  bool address_key = false;
  Address key_address;              // all four fields given
  std::string key_name;             // a name pattern
  std::string directory;            // with a trailing '/'
  Address forward{-1, -1, -1, -1};  // none: all -1
  int mode = kMailboxBothWays;
  char indicator = 0;
  std::string command;
  // State.
  bool new_mail = false;
  int64_t last_scan = 0;
  int64_t lastread_mtime = 0;
  uint16_t lastread = 0;

  bool has_forward() const { return forward.zone >= 1; }
  std::string key_text() const;
};

// The mailboxes of the configuration, in its order; the directories are
// made when missing.
[[nodiscard]] std::vector<Mailbox> mailboxes_from(const std::vector<MailBoxEntry>& entries,
                                                  const OwnAddresses& own);

// "*" any run, "?" and "%" one character, the rest without regard to case;
// an empty name matches nothing.
[[nodiscard]] bool mailbox_name_matches(std::string_view pattern, std::string_view name);

// The mailbox whose address key is the destination (mode not out-only, and
// not one in mail_out forwarding to its own key), or null.
[[nodiscard]] Mailbox* mailbox_for_address(std::vector<Mailbox>& boxes, const Address& dest,
                                           std::string_view mail_out);
// For a message to one of our addresses: the mailbox whose name key the
// to name matches ("uucp" takes every name with '@' after its first
// character), or null.
[[nodiscard]] Mailbox* mailbox_for_name(std::vector<Mailbox>& boxes, std::string_view to);

struct MailboxMoveOptions {
  std::string mail_out;
  bool optimal_fill = false;
  bool kill_transit = false;
  AddressWithDomain main;              // our main address
  std::optional<uint64_t> free_bytes;  // of the target's disk (none: unknown)
};

// Writes the message as a new "<n>.MSG" in dir: forward address applied to
// the header and to its INTL and TOPT kludges, "Forwarded by" kludge at the
// end. Returns the new number, or -1 (*disk_full set when the directory
// exists and lacks room).
[[nodiscard]] int move_to_mailbox(const MailboxMoveOptions& o, const MessageHeader& header,
                                  std::string_view text, const std::string& dir,
                                  const Address& forward, Clock& clock, bool* disk_full);

struct MailboxScanOptions {
  std::string export_dir;  // mail_boxes_export, else mail_out
  MailboxMoveOptions move;
  OwnAddresses own;
  bool quiet = false;
};

// The export scan: messages written in a mailbox go to the export folder
// and are marked Sent there (deleted with KillSent). Returns the indicator
// text (a blank and the letters of mailboxes with unread mail, or empty).
std::string mailbox_scan(std::vector<Mailbox>& boxes, const MailboxScanOptions& o, Clock& clock);

}  // namespace korvex
