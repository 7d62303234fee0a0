// The robot's commands against the rights of their passwords: what each
// sender may do, what is refused and logged, and which messages are stored.
#include "netmail/robot_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::LogCapture;

class RecordingActions : public RobotActions {
 public:
  bool request_files(const RobotRequest&, std::string_view file, std::string_view list) override {
    return did("request " + std::string(file) + " " + std::string(list));
  }
  bool callback(const RobotRequest&, std::string_view target) override {
    return did("callback " + std::string(target));
  }
  bool execute(const RobotRequest&) override { return did("exec"); }
  bool set(const RobotRequest&, std::string_view s) override {
    return did("set " + std::string(s));
  }
  bool poll(const RobotRequest&, std::string_view l) override {
    return did("poll " + std::string(l));
  }
  bool attach(const RobotRequest&, std::string_view f, std::string_view l) override {
    return did("attach " + std::string(f) + " " + std::string(l));
  }
  bool post(const RobotRequest&, std::string_view f, std::string_view l) override {
    return did("post " + std::string(f) + " " + std::string(l));
  }
  bool did(std::string what) {
    done.push_back(std::move(what));
    return true;
  }
  std::vector<std::string> done;
};

TEST(RobotPassword, TheLastBarOrBangStartsThePassword) {
  const struct {
    const char* to;
    const char* name;
    const char* password;
  } cases[] = {
      {"Korvex", "Korvex", ""},
      {"Korvex| secret", "Korvex", "secret"},
      {"Korvex!a|b", "Korvex!a", "b"},
      {"Korvex!pw", "Korvex", "pw"},
  };
  for (const auto& c : cases) {
    std::string name, password;
    split_robot_password(c.to, &name, &password);
    EXPECT_EQ(name, c.name) << c.to;
    EXPECT_EQ(password, c.password) << c.to;
  }
  EXPECT_TRUE(is_robot_name("KORVEX robot"));
  EXPECT_FALSE(is_robot_name("Korve"));
}

TEST(RobotCommands, EachCommandNeedsItsRightAndRefusalsAreLogged) {
  const RobotPasswords passwords{"AllPw", "FreqPw", "CbPw"};
  const struct {
    const char* password;
    const char* subject;
    const char* action;  // "" when nothing is done
    RobotOutcome outcome;
    const char* logged;  // part of the refusal line, "" when none
  } cases[] = {
      {"freqpw", "FREQ FILES.LST 2:5020/7", "request FILES.LST 2:5020/7", RobotOutcome::kConsumed,
       ""},
      {"allpw", "REQ A.ZIP 2:5020/7 2:5020/8", "request A.ZIP 2:5020/7 2:5020/8",
       RobotOutcome::kConsumed, ""},
      {"freqpw", "REQ A.ZIP", "", RobotOutcome::kStored, ""},
      {"", "REQ A.ZIP 2:5020/7", "", RobotOutcome::kStored, "#465"},
      {"cbpw", "REQ A.ZIP 2:5020/7", "", RobotOutcome::kStored, "#465"},
      {"cbpw", "CallBack 2:5020/1", "callback 2:5020/1", RobotOutcome::kConsumed, ""},
      {"cbpw", "CB", "", RobotOutcome::kStored, ""},
      {"freqpw", "CB #12345", "", RobotOutcome::kStored, "#547"},
      {"freqpw", "EXEC", "", RobotOutcome::kStored, "#466"},
      {"wrong", "SET Kill_Empty YES", "", RobotOutcome::kStored, "#466"},
      {"", "POLL 2:5020/7", "", RobotOutcome::kStored, "#466"},
      {"ALLPW", "EXEC", "exec", RobotOutcome::kConsumed, ""},
      {"allpw", "SET Kill_Empty YES", "set Kill_Empty YES", RobotOutcome::kStored, ""},
      {"allpw", "POLL 2:5020/7 2:5020/8", "poll 2:5020/7 2:5020/8", RobotOutcome::kStored, ""},
      {"allpw", "SEND REPORT.TXT 2:5020/7", "attach REPORT.TXT 2:5020/7", RobotOutcome::kStored,
       ""},
      {"allpw", "POST NEWS.TXT 2:5020/*", "post NEWS.TXT 2:5020/*", RobotOutcome::kStored, ""},
      {"allpw", "ATTACH ONLYFILE", "", RobotOutcome::kStored, ""},
      {"allpw", "HELLO there", "", RobotOutcome::kStored, ""},
  };
  for (const auto& c : cases) {
    LogCapture log(LogCapture::kNumberedMessages);
    RecordingActions actions;
    RobotRequest r;
    r.requester = {2, 5020, 1, 0};
    r.from = "Al Pha";
    r.to = "Korvex";
    r.password = c.password;
    r.subject = c.subject;
    EXPECT_EQ(carry_out_robot_command(r, passwords, actions), c.outcome) << c.subject;
    if (*c.action == '\0') {
      EXPECT_TRUE(actions.done.empty()) << c.subject << ": " << actions.done.front();
    } else {
      EXPECT_EQ(actions.done, std::vector<std::string>{c.action}) << c.subject;
    }
    if (*c.logged != '\0') {
      EXPECT_TRUE(LogCapture::contains(c.logged)) << LogCapture::all();
    }
    if (c.password[0] != '\0') {
      EXPECT_FALSE(LogCapture::contains(c.password)) << c.subject;
    }
  }
}

TEST(RobotCommands, EmptyPasswordsGiveNoRights) {
  EXPECT_EQ(robot_rights({"", "", ""}, ""), 0);
  EXPECT_EQ(robot_rights({"", "", ""}, "x"), 0);
  EXPECT_EQ(robot_rights({"a", "b", "b"}, "B"), kRightRequest | kRightCallback);
}

}  // namespace
}  // namespace korvex
