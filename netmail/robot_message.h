// Netmail written by the mailer itself (the robot): a stored message in the
// netmail folder from "Korvex robot" to a node, with its INTL, MSGID, FLAGS,
// PID and point kludges, which the packer then packs like any other
// message. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/clock.h"

namespace korvex {

inline constexpr char kRobotFrom[] = "Korvex robot";

// Kludge flags of a robot message.
inline constexpr uint16_t kRobotDir = 1;  // FLAGS DIR
inline constexpr uint16_t kRobotImm = 8;  // FLAGS IMM

// Where robot messages go.
struct RobotFolder {
  std::string mail_out;            // the netmail folder
  OwnAddresses own;                // the origin comes from here
  bool server_notify_set = false;  // k-servernotify: the one own address
  Address server_notify;           //   robot messages may go to
  bool optimal_fill = false;       // Optimal_msg_fill: the probe search
};

// One message to make.
struct RobotMessage {
  Address dest;
  std::string to;
  std::string subject;
  std::string body;  // text after the kludge lines; a tear line follows a non-empty one
  // A template file whose text (macros replaced) is the body; a missing one
  // leaves the message with its kludge lines only.
  std::string template_file;
  Address current_node;  // ~L: the node of the current or last session
  uint16_t attributes = 0;
  uint16_t kludge_flags = 0;
};

// The message a receipt answers (~N, ~P, ~S in templates); set by each
// receipt and kept until the next.
struct ReceiptContext {
  Address dest;
  std::string to;
  std::string subject;
};
ReceiptContext& receipt_context();

// A template's text with its macros replaced: ~A origin, ~D date, ~L the
// current node, ~N ~P ~S the receipt context, ~T time, ~U the to name; a
// '~' before any other character is dropped with it.
[[nodiscard]] std::string expand_template(std::string_view text, const RobotMessage& m,
                                          const Address& origin, int64_t local_now);

// Results of create_robot_message.
inline constexpr int kRobotNotMade = 0;    // a local address (not k-servernotify)
inline constexpr int kRobotFailed = -1;    // a write failed (file removed), or no free file
inline constexpr int kRobotNoNumber = -2;  // the folder's numbers are used up (logged)

// Writes the message; returns its number (above 0), kRobotNotMade,
// kRobotFailed or kRobotNoNumber. The log gets the robot message line.
[[nodiscard]] int create_robot_message(const RobotFolder& folder, const RobotMessage& m,
                                       Clock& clock);

// Appends one robot message (origin: our main address) to the packet at
// packet_path, creating the packet with its header for dest when it is
// missing; password goes into a new packet's header. The text is the
// MSGID, FMPT, TOPT and INTL kludges, then the bytes of first_file and of
// second_file (each when named and readable, NUL and Ctrl-Z left out) and a
// tear line. Used for reports that go out in the current session.
// Returns 0, or -1 when the packet cannot be made or written.
[[nodiscard]] int write_robot_packet(const std::string& packet_path, const OwnAddresses& own,
                                     const Address& dest, std::string_view to,
                                     std::string_view subject, const std::string& first_file,
                                     const std::string& second_file, Clock& clock,
                                     std::string_view password = {});

// The probe search for a free number "<n>.<ext>" in a folder: 1, 2, 4, ...
// until a free one, then halving between the last taken and the first free.
[[nodiscard]] int probe_free_number(std::string_view folder, std::string_view ext);

}  // namespace korvex
