// Commands in netmail addressed to the robot ("Korvex" as the to name): the
// password after the to name's last '|' (or '!'), the rights it gives, and
// the dispatch of the subject's first word to the actions the mailer
// carries out. Pure logic over the message; every action goes through
// RobotActions. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace korvex {

// Rights a robot password gives.
inline constexpr uint16_t kRightRequest = 1;   // Freq_password
inline constexpr uint16_t kRightCallback = 2;  // CallBack_password
inline constexpr uint16_t kRightAll = 4;       // k-password

// The passwords of the configuration; an empty one gives nothing.
struct RobotPasswords {
  std::string all;       // k-password
  std::string request;   // Freq_password
  std::string callback;  // CallBack_password
};

// A message to the robot as the import found it.
struct RobotRequest {
  Address requester;  // the message's origin, all four fields
  std::string from;   // the requester's name
  std::string to;     // the to name, cut before its password
  std::string password;
  std::string subject;
  std::string text;  // the message text (kludges included)
};

// True for a to name that addresses the robot ("Korvex..." without regard
// to case).
[[nodiscard]] bool is_robot_name(std::string_view to);

// Splits "Korvex|secret" (or "Korvex!secret") into the name and the
// password (leading blanks skipped); a name without either keeps its text.
void split_robot_password(std::string_view to, std::string* name, std::string* password);

// The rights of a password, compared without regard to case.
[[nodiscard]] uint16_t robot_rights(const RobotPasswords& passwords, std::string_view password);

// What a command does in the running mailer. Each returns false when it
// could not be carried out (the command's message is then stored).
class RobotActions {
 public:
  virtual ~RobotActions() = default;
  // File requests for `file` to every node of the list, and the transit
  // request record.
  virtual bool request_files(const RobotRequest& r, std::string_view file,
                             std::string_view list) = 0;
  // An immediate call of an address or "#phone".
  virtual bool callback(const RobotRequest& r, std::string_view target) = 0;
  // Remote execution of the message text; the mailer's own checks decide.
  virtual bool execute(const RobotRequest& r) = 0;
  // A configuration keyword, or "@file".
  virtual bool set(const RobotRequest& r, std::string_view setting) = 0;
  virtual bool poll(const RobotRequest& r, std::string_view list) = 0;
  // ATTACH/SEND and WRITE/POST: a file of the inbound to every node of the list.
  virtual bool attach(const RobotRequest& r, std::string_view file, std::string_view list) = 0;
  virtual bool post(const RobotRequest& r, std::string_view file, std::string_view list) = 0;
};

// Results of carry_out_robot_command.
enum class RobotOutcome {
  kConsumed,  // the command used up its message
  kStored,    // the message is stored like any other
};

// Carries out the command of the subject's first word with the rights of
// the request's password. Refused commands are logged and the message is
// stored.
[[nodiscard]] RobotOutcome carry_out_robot_command(const RobotRequest& r,
                                                   const RobotPasswords& passwords,
                                                   RobotActions& actions);

}  // namespace korvex
