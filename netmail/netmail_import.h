// The netmail import: received type 2+ packets in a directory (the task's
// work directory, Unpack_From) become stored messages in the incoming
// netmail folder (`mail_in`), with a "Recd from" note of the node they came
// through. Packets not addressed to us, packets of another type and
// echomail packets go unchanged to the inbound for the programs that handle
// them; packets that are not sound are set aside in the folder "BAD" beside
// them, whole. Messages to the robot go to the robot's commands. Main
// thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "netmail/robot_commands.h"
#include "netmail/stored_message.h"

namespace korvex {

// The settings the import works with.
struct ImportOptions {
  std::string mail_in;  // mail_in: the incoming netmail folder
  std::string inbound;  // FILES (Inbound)
  OwnAddresses own;
  bool optimal_fill = false;            // Optimal_msg_fill
  bool kill_transit = false;            // Kill_Transit
  bool kill_empty = false;              // Kill_Empty
  bool audit_rrq = false;               // Audit_RRQ_Msg
  std::string k_password;               // k-password (SET! password lines)
  std::vector<SecurityEntry> security;  // packet passwords (second field)
  int32_t utc_offset = 0;               // UTC, seconds east
};

// The session the packets came in, when there was one.
struct ImportSession {
  bool known = false;              // a session with a known remote
  AddressWithDomain remote;        // its main address
  std::vector<Address> addresses;  // every address it presented
  Address presented;               // our address presented to it
  bool protected_session = false;  // its session password was checked
  std::string inbound;             // the session's inbound (for foreign packets)
};

// The name of the folder beside the imported packets that takes bad ones.
inline constexpr char kBadPacketFolder[] = "BAD";

// What the import asks of the mailer around it. Every default is the
// answer of a mailer without that part.
class ImportHooks {
 public:
  virtual ~ImportHooks() = default;
  // A message to the robot: true when its command used the message up.
  virtual bool robot_command(const RobotRequest& /*r*/) { return false; }
  // A message for us asks for a return receipt (Audit_RRQ_Msg is on).
  virtual void return_receipt(const std::string& /*path*/) {}
  // transit_files_from / transit_files_for allow the attached files.
  virtual bool transit_files_allowed(const Address& /*orig*/, const Address& /*sender*/,
                                     const Address& /*dest*/) {
    return true;
  }
  // Free bytes where dir lives.
  virtual std::optional<uint64_t> disk_free(const std::string& dir);
  // Too little room for a packet: the disk error (exit code 3).
  virtual void disk_full() {}
  // A packet went to the inbound (PROCESS Arcmail) / a message was stored
  // (PROCESS Netmail).
  virtual void arcmail_received() {}
  virtual void netmail_received() {}
  // The "unpack" sound, the status line and the screen's log line.
  virtual void unpack_sound() {}
  virtual void status(std::string_view /*text*/) {}
};

// Results of import_packets.
inline constexpr int kImportDone = 0;
inline constexpr int kImportStopped = -1;  // a message could not be stored

// What one run did, for the caller and the tests.
struct ImportCounts {
  int packets = 0;     // imported and deleted
  int messages = 0;    // stored in mail_in
  int to_inbound = 0;  // not ours, another type or echomail
  int set_aside = 0;   // moved to the BAD folder
};

// Imports the packets of dir matching mask (empty: "*.PKT").
[[nodiscard]] int import_packets(const ImportOptions& options, const ImportSession& session,
                                 ImportHooks& hooks, Clock& clock, std::string_view dir,
                                 std::string_view mask, ImportCounts* counts = nullptr);

}  // namespace korvex
