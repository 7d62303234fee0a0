// Transit requests: files the robot requested from a third node on a
// sender's behalf (the REQ command), kept in "TRANSREQ.TM" of the system
// path until the file arrives, then sent on to the sender as a robot file
// attach. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "netmail/robot_message.h"

namespace korvex {

inline constexpr char kTransitRequestFile[] = "TRANSREQ.TM";
inline constexpr size_t kTransitRecordSize = 30;

struct TransitRequest {
  std::string file;   // at most 13 characters
  Address requester;  // zone 0: a free record
  Address from;       // the node the file was requested from
};

// The records of the file (free ones included); empty when it is missing.
[[nodiscard]] std::vector<TransitRequest> read_transit_requests(const std::string& path);

// Records a request: the first free record is used again, else one is
// appended. A list that does not parse as one address writes nothing.
// Returns 0, or -1 when nothing was recorded.
[[nodiscard]] int record_transit_request(const std::string& sys_path, const OwnAddresses& own,
                                         const Address& requester, std::string_view list,
                                         std::string_view file);

// After a session: every received file listed in the session's
// INBOUND.TMP that a record waits for goes to its requester as a file
// attach ("SysOp", the received path as the subject), and the record is
// freed. Returns the number of attaches made.
int forward_transit_requests(const std::string& sys_path, const std::string& inbound_list,
                             const RobotFolder& folder, Clock& clock);

}  // namespace korvex
