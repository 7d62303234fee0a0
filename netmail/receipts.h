// Return receipts (for a received message that asks for one) and audit
// receipts (for a message of ours marked sent that asks for an audit): a
// robot message back to the answered message's sender, its text from the
// template "RETREQ.TPL" or "AUDIT.TPL" of the system directory. Main thread
// only.
#pragma once

#include <string>

#include "common/address.h"
#include "common/clock.h"
#include "netmail/robot_message.h"

namespace korvex {

inline constexpr int kReturnReceipt = 0;
inline constexpr int kAuditReceipt = 1;

// Answers the message file; returns the robot message's number (above 0),
// kRobotNotMade for a sender at one of our addresses, or -1 when the file
// cannot be read or the receipt cannot be written.
[[nodiscard]] int send_receipt(const RobotFolder& folder, const std::string& message_file, int kind,
                               const std::string& system_dir, const Address& current_node,
                               Clock& clock);

}  // namespace korvex
