#include "netmail/robot_commands.h"

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"

namespace korvex {
namespace {

std::string address_text(const Address& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point);
}

// A language message with one text argument (checked by the language loader).
void log_refusal(int number, const Address& requester) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  log_line(kDefaultLogColour, message(number), address_text(requester).c_str());
#pragma GCC diagnostic pop
}

// The subject from its n-th character on, blanks skipped.
std::string_view from_character(std::string_view subject, size_t n) {
  return n >= subject.size() ? std::string_view() : trim_left(subject.substr(n));
}

}  // namespace

bool is_robot_name(std::string_view to) { return istarts_with(to, "Korvex"); }

void split_robot_password(std::string_view to, std::string* name, std::string* password) {
  size_t at = to.rfind('|');
  if (at == std::string_view::npos) at = to.rfind('!');
  if (at == std::string_view::npos) {
    *name = std::string(to);
    password->clear();
    return;
  }
  *name = std::string(to.substr(0, at));
  *password = std::string(trim(to.substr(at + 1)));
}

uint16_t robot_rights(const RobotPasswords& p, std::string_view password) {
  if (password.empty()) return 0;
  if (!p.all.empty() && iequals(password, p.all)) {
    return kRightAll | kRightRequest | kRightCallback;
  }
  uint16_t rights = 0;
  if (!p.request.empty() && iequals(password, p.request)) rights |= kRightRequest;
  if (!p.callback.empty() && iequals(password, p.callback)) rights |= kRightCallback;
  return rights;
}

RobotOutcome carry_out_robot_command(const RobotRequest& r, const RobotPasswords& passwords,
                                     RobotActions& actions) {
  log_line(kDefaultLogColour, "%s %-.55s", message(kMsgRobotCommand), r.subject.c_str());
  const uint16_t rights = robot_rights(passwords, r.password);
  std::string_view argument;
  const std::string_view word = next_word(r.subject, &argument);
  argument = trim(argument);
  auto is = [&](std::string_view command) { return !word.empty() && istarts_with(word, command); };
  // The file (or the text file) and the address list after it.
  std::string_view list;
  const std::string_view file = next_word(argument, &list);
  list = trim(list);

  if (is("REQ") || is("FREQ")) {
    if (!(rights & kRightRequest)) {
      log_refusal(kMsgRequestRefused, r.requester);
      return RobotOutcome::kStored;
    }
    if (file.empty() || list.empty()) return RobotOutcome::kStored;
    return actions.request_files(r, file, list) ? RobotOutcome::kConsumed : RobotOutcome::kStored;
  }
  if (is("CallBack") || is("CB")) {
    if (!(rights & kRightCallback)) {
      log_refusal(kMsgCallbackRefused, r.requester);
      return RobotOutcome::kStored;
    }
    if (argument.empty()) return RobotOutcome::kStored;
    return actions.callback(r, argument) ? RobotOutcome::kConsumed : RobotOutcome::kStored;
  }
  if (!(rights & kRightAll)) {
    log_refusal(kMsgRobotCommandRefused, r.requester);
    return RobotOutcome::kStored;
  }
  if (is("EXEC")) {
    (void)actions.execute(r);
    return RobotOutcome::kConsumed;
  }
  if (is("SET")) {
    (void)actions.set(r, from_character(r.subject, 4));
  } else if (is("POLL")) {
    (void)actions.poll(r, from_character(r.subject, 5));
  } else if (is("ATTACH") || is("SEND")) {
    if (!file.empty() && !list.empty()) (void)actions.attach(r, file, list);
  } else if (is("WRITE") || is("POST")) {
    if (!file.empty() && !list.empty()) (void)actions.post(r, file, list);
  }
  return RobotOutcome::kStored;
}

}  // namespace korvex
