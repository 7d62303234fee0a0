// Sessions that ended in a refusal the call queue must count: the remote
// refused our password, another system answered our call, or a caller gave
// a wrong password. The session side appends one record per refusal; the
// queue takes them (reads and removes) when it counts calls. The records are
// lines of "SESSIONS.ERR" in Flag_Dir, shared by every task; each line is
// written with one append, so tasks do not mix their lines. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"

namespace korvex {

enum class SessionRefusal : int {
  kRemoteRefusedPassword = 1,  // calling: the answerer said "Password Error"
  kWrongSystem = 2,            // calling: the called address was not among the answerer's
  kCallerBadPassword = 3,      // answering: the caller's password was wrong
};

// The queue's failure reason for a refused call, retried after CH_interval.
inline constexpr int kQueueReasonRefused = 8;

struct SessionRefusalRecord {
  Address address;  // the called node, or the caller's main address
  SessionRefusal refusal = SessionRefusal::kRemoteRefusedPassword;
  int64_t time = 0;  // seconds
  int task = 1;      // the task that had the session
};

inline constexpr const char* kSessionResultsFile = "SESSIONS.ERR";

// Appends the record to flag_dir's results file; false when it cannot be
// written (the caller has logged the refusal itself already).
bool record_session_refusal(const std::string& flag_dir, const SessionRefusalRecord& record);

// Takes every record written so far (the file is renamed away first, so a
// record appended meanwhile waits for the next take). Damaged lines are
// skipped.
[[nodiscard]] std::vector<SessionRefusalRecord> take_session_refusals(const std::string& flag_dir);

// Reads the records without taking them.
[[nodiscard]] std::vector<SessionRefusalRecord> read_session_refusals(const std::string& flag_dir);

}  // namespace korvex
