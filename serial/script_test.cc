// The script engine against a scripted fake modem on a fake clock: what each
// instruction puts on the line, jumps and labels, waits with and without
// their own time-outs, the deadline, EXIT against running off the end, and
// the reports of bad script files. No test really waits.
#include "serial/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_script_hooks.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::FakeScriptHooks;
using testing::LogCapture;
using testing::ScriptedPort;

// What the remote side sends, and when (ms after the script starts).
struct Arrival {
  std::string bytes;
  int at_ms = 0;
  int carrier_after = -1;
};

struct RunCase {
  const char* name;
  std::string script;
  std::vector<Arrival> remote;
  std::string sent;        // exactly what the script puts on the line
  int result;              // run_script's result
  int64_t min_ms, max_ms;  // the run's length on the fake clock
  const char* log = "";    // a log line that must appear ("#n": message n)
};

class ScriptFixture {
 public:
  ScriptFixture() : port_(&clock_), engine_(port_, clock_, hooks_) {
    hooks_.dir = tree_.root() + "/";
    port_.sends_without_carrier = true;  // what a script sends goes out regardless
  }

  void write(const std::string& name, const std::string& text) { tree_.write(name, text); }
  int load(const std::string& text) { return engine_.load_script(text); }
  // Loads and runs; *ms is the run's length.
  int run(const std::string& text, int64_t* ms = nullptr) {
    EXPECT_EQ(load(text), 0);
    const int64_t start = clock_.now_hundredths();
    const int r = engine_.run_script();
    if (ms != nullptr) *ms = (clock_.now_hundredths() - start) * 10;
    return r;
  }

  testing::TempTree tree_{"script"};
  FakeClock clock_;
  ScriptedPort port_;
  FakeScriptHooks hooks_;
  ScriptEngine engine_;
};

class ScriptRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ScriptRun, PutsOnTheLineWhatTheScriptSaysAndEndsAsItShould) {
  const RunCase& c = GetParam();
  LogCapture log(LogCapture::kNumberedMessages);
  ScriptFixture f;
  f.write("case.scr", c.script);
  for (const Arrival& a : c.remote) f.port_.push(a.bytes, a.at_ms, a.carrier_after);
  int64_t ms = 0;
  EXPECT_EQ(f.run("case.scr arg1 arg2", &ms), c.result) << LogCapture::all();
  EXPECT_EQ(f.port_.out, c.sent) << LogCapture::all();
  EXPECT_GE(ms, c.min_ms);
  EXPECT_LE(ms, c.max_ms);
  if (*c.log != 0) {
    EXPECT_TRUE(LogCapture::contains(c.log)) << LogCapture::all();
  }
  EXPECT_FALSE(f.engine_.loaded()) << "a run frees its script";
}

const RunCase kRunCases[] = {
    {"ExitGivesZero", "XMIT ATZ|\nEXIT\n", {}, "ATZ\r", 0, 0, 200, "#484"},
    {"RunningOffTheEndGivesMinusOne", "XMIT A|B\n", {}, "A|B", -1, 0, 200},
    {"XmitlnWithoutTextSendsOnlyTheLineEnd",
     "XMITLN\nXMITLN hi there\n",
     {},
     "\r\nhi there\r\n",
     -1,
     0,
     200},
    {"ArgumentsAndFileNameSubstituted",
     "XMIT %0 %1 %2 [%3]\nEXIT\n",
     {},
     "case.scr arg1 arg2 []",
     0,
     0,
     200},
    {"WaitFindsPatternMidLineWithoutRegardToCase",
     "WAIT ogin\nGOTO ok bad\n:bad\nXMIT bad\nEXIT\n:ok\nXMIT ok\nEXIT\n",
     {{"Welcome\r\nLOGIN: ", 1000}},
     "ok",
     0,
     1000,
     1500,
     "#489"},
    {"WaitWithOwnTimeoutTakesSecondGotoTarget",
     "WAIT 5 ogin\nGOTO ok bad\n:bad\nXMIT bad\nEXIT\n:ok\nXMIT ok\nEXIT\n",
     {{"login:", 9000}},
     "bad",
     0,
     5000,
     5500},
    {"WaitWithoutOwnTimeoutEndsAtTheDeadline",
     "WAIT never\nXMIT after\nEXIT\n",
     {},
     "",
     -1,
     60000,
     60500,
     "#482"},
    {"WaitWhoseFirstWordIsNoNumberWaitsForTheRest",
     "WAIT abc def\nGOTO ok bad\n:bad\nEXIT\n:ok\nXMIT ok\nEXIT\n",
     {{"xx def\r", 100}},
     "ok",
     0,
     100,
     600},
    {"BarPatternMatchesOnlyAtLineEnd",
     "WAIT 10 NO|\nGOTO ok bad\n:bad\nXMIT bad\nEXIT\n:ok\nXMIT ok\nEXIT\n",
     {{"NOT YET\r\nSO NO", 100}, {"\r", 3000}},
     "ok",
     0,
     3000,
     3500},
    {"LineOverSeventyNineIsCut",
     "WAIT 10 aX|\nGOTO ok bad\n:bad\nXMIT bad\nEXIT\n:ok\nXMIT ok\nEXIT\n",
     {{std::string(78, 'a') + "XYZZZ\r", 100}},
     "ok",
     0,
     100,
     600},
    {"MultiwaitFirstListedWinsInOneLine",
     "MULTIWAIT 20 no carrier : b\nMULTIWAIT carrier : c\nXMIT none\nEXIT\n:b\nXMIT "
     "first\nEXIT\n:c\nXMIT "
     "second\nEXIT\n",
     {{"NO CARRIER\r", 1000}},
     "first",
     0,
     1000,
     1500},
    {"MultiwaitTimesOutAfterItsGroup",
     "MULTIWAIT 20 busy : b\nMULTIWAIT connect : c\nGOTO x y\n:x\nXMIT flag0\nEXIT\n:y\nXMIT "
     "flag1\nEXIT\n:b\n:c\nXMIT found\nEXIT\n",
     {},
     "flag1",
     0,
     20000,
     20500},
    {"InputTimeoutGivesEmptyVariableAndFlagOne",
     "LET %n was\nINPUT 3 %n\nGOTO x y\n:x\nEXIT\n:y\nXMIT [%n]\nEXIT\n",
     {},
     "[]",
     0,
     3000,
     3500},
    {"InputLineIsSentOnlyWhereTheScriptSaysSo",
     "INPUT 10 %name\nXMIT hello %NAME|\nEXIT\n",
     {{"Bob\r", 200}},
     "hello Bob\r",
     0,
     200,
     600},
    {"LetUpperCaseNameSubstitutedInLowerCase",
     "LET %USER=sysop\nXMIT %user\nEXIT\n",
     {},
     "sysop",
     0,
     0,
     300},
    {"OverlongValueDisappears",
     "LET %a " + std::string(100, 'v') + "\nLET %v %a%a\nXMIT <%v%v>\nEXIT\n",
     {},
     "<" + std::string(200, 'v') + ">",
     0,
     0,
     300},
    {"DefaultInstructionXmitln",
     "Defaultinstruction XMITLN\nhello modem world\n\n; a comment\nEXIT\n",
     {},
     "hello modem world\r\n\r\n",
     0,
     0,
     300},
    {"DelayZeroIsHalfASecond", "DELAY 0\nEXIT\n", {}, "", 0, 550, 650, "#483"},
    {"DelayThreeIsThreeAndAHalfSeconds", "DELAY 3\nEXIT\n", {}, "", 0, 3550, 3650},
    {"JumpLoopEndsAtTheDeadline", ":a\nGOTO a\n", {}, "", -1, 60000, 60200, "#482"},
    {"TimerSetsAnotherDeadline", "TIMER 5\n:a\nGOTO a\n", {}, "", -1, 5000, 5200, "#482"},
    {"CarrierLossJumpsToTheWatchTarget",
     "WATCHCARRIER gone\nWAIT never\nXMIT still\nEXIT\n:gone\nXMIT lost\nEXIT\n",
     {{"", 2000, 0}},
     "lost",
     0,
     2000,
     2500},
    {"CarrierTestWithoutCarrierGivesFlagOne",
     "WAIT 1 x\nCARRIER\nGOTO up down\n:up\nXMIT up\nEXIT\n:down\nXMIT down\nEXIT\n",
     {{"", 500, 0}},
     "down",
     0,
     1000,
     1500},
    {"JumpToMissingLabelEndsTheRun",
     "GOTO nowhere\nEXIT\n",
     {},
     "",
     -1,
     0,
     200,
     "? Undefined script label: nowhere"},
    {"GotoWithMissingSecondTargetJumpsToFirst",
     "WAIT 1 x\nGOTO a nowhere\nEXIT\n:a\nXMIT a\nEXIT\n",
     {},
     "a",
     0,
     1000,
     1300},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Script, LoginDialogueWithScriptedModemThenConnect) {
  LogCapture log;
  ScriptFixture f;
  f.port_.carrier_on = false;
  f.port_.sends_without_carrier = true;
  f.port_.on_command("ATDT555", "\r\nCONNECT 14400\r\nlogin: ", 3000, 1);
  f.port_.on_command("fido", "Password: ", 500);
  f.port_.on_command("secret", "\r\nWelcome\r\n", 500);
  f.write("login.scr",
          "XMIT ATDT555|\n"
          "MULTIWAIT 30 BUSY : failed\n"
          "MULTIWAIT CONNECT : connected\n"
          ":failed\nEXIT\n"
          ":connected\n"
          "WATCHCARRIER lost\n"
          "BAUD 9600\nGOTO fast slow\n:slow\nXMIT slow\n:fast\n"
          "WAIT 10 login:\n"
          "XMIT fido|\n"
          "WAIT 10 assword\n"
          "-XMIT %1|\n"
          "WAIT 10 Welcome\n"
          "GOTO ok lost\n"
          ":ok\nEXIT\n"
          ":lost\nXMIT lost\n");
  f.hooks_.speed = 14400;
  EXPECT_EQ(f.run("login.scr secret"), 0) << LogCapture::all();
  EXPECT_EQ(f.port_.out, "ATDT555\rfido\rsecret\r");
  EXPECT_EQ(LogCapture::all().find("secret"), std::string::npos) << "a quiet XMIT is not logged";
}

TEST(Script, BaudComparesTheConnectionSpeed) {
  for (uint32_t speed : {14400u, 2400u}) {
    ScriptFixture f;
    f.hooks_.speed = speed;
    f.write("b.scr", "BAUD 9600\nGOTO fast slow\n:fast\nXMIT fast\nEXIT\n:slow\nXMIT slow\nEXIT\n");
    EXPECT_EQ(f.run("b.scr"), 0);
    EXPECT_EQ(f.port_.out, speed == 14400 ? "fast" : "slow");
  }
}

TEST(Script, ErrorCorrectionAndAddressSetTheFlag) {
  ScriptFixture f;
  f.hooks_.corrected = true;
  f.hooks_.conditions["2:5020/*"] = 1;
  f.write("t.scr",
          "ERRORCORRECTION\nGOTO a b\n:a\nXMIT ec\n:b\n"
          "ADDRESS 2:5020/*\nGOTO c d\n:c\nXMIT in\n:d\n"
          "ADDRESS 1:*\nGOTO e f\n:e\nXMIT out\n:f\nEXIT\n");
  EXPECT_EQ(f.run("t.scr"), 0);
  EXPECT_EQ(f.port_.out, "ecin");
}

TEST(Script, DisconnectHangsUpAndTheRunGoesOn) {
  LogCapture log(LogCapture::kNumberedMessages);
  ScriptFixture f;
  f.write("h.scr", "DISCONNECT\nXMIT after\n");
  EXPECT_EQ(f.run("h.scr"), -1);
  EXPECT_EQ(f.hooks_.hang_ups, 1);
  EXPECT_EQ(f.port_.out, "after");
  EXPECT_TRUE(LogCapture::contains("#485"));
}

TEST(Script, SetAndExecReachTheMailerAndRemoteTextNeverDoes) {
  LogCapture log;
  ScriptFixture f;
  f.hooks_.command_result = 3;
  f.port_.push("rm -rf /\r", 100);
  f.write("s.scr",
          "SET Answer_Ring = 2\nSET @extra.ctl\nEXEC Poll 2:5020/100\n"
          "GOTO zero three\n:zero\nEXIT\n:three\n"
          "INPUT 5 %r\nEXEC Log %r\nSET Answer_Script=%r\nXMIT @%r\nLET %s x%r\nEXEC %s\nEXIT\n");
  EXPECT_EQ(f.run("s.scr"), 0) << LogCapture::all();
  EXPECT_EQ(f.hooks_.settings, std::vector<std::string>{"Answer_Ring=2"});
  EXPECT_EQ(f.hooks_.config_files, std::vector<std::string>{"extra.ctl"});
  EXPECT_EQ(f.hooks_.commands, std::vector<std::string>{"Poll 2:5020/100"});
  EXPECT_TRUE(f.hooks_.changed_in_memory);
  EXPECT_EQ(f.port_.out, "");
  EXPECT_TRUE(LogCapture::contains("EXEC with text from the remote side refused"));
  EXPECT_TRUE(LogCapture::contains("SET with text from the remote side refused"));
}

TEST(Script, ExecOfAnotherScriptEndsTheRunningOneWithZero) {
  ScriptFixture f;
  f.write("outer.scr", "XMIT outer\nEXEC Script inner.scr\nXMIT never\n");
  f.write("inner.scr", "XMIT inner\n");
  f.hooks_.on_command = [&](const std::string& command) {
    f.engine_.free_script();
    if (f.engine_.load_script(command.substr(7)) == 0) return f.engine_.run_script();
    return 0;
  };
  EXPECT_EQ(f.run("outer.scr"), 0);
  EXPECT_EQ(f.port_.out, "outerinner");
}

TEST(Script, ScriptStartingItselfStopsAtTheNestingLimit) {
  LogCapture log;
  ScriptFixture f;
  f.write("self.scr", "XMIT x\nEXEC Script self.scr\n");
  f.hooks_.on_command = [&](const std::string& command) {
    f.engine_.free_script();
    if (f.engine_.load_script(command.substr(7)) == 0) return f.engine_.run_script();
    return 0;
  };
  EXPECT_EQ(f.run("self.scr"), 0);
  EXPECT_EQ(f.port_.out, std::string(kScriptMaxNestedRuns, 'x'));
  EXPECT_TRUE(LogCapture::contains("nested too deeply"));
  EXPECT_EQ(f.engine_.running(), 0);
}

TEST(Script, XmitOfAFileSendsItsBytes) {
  LogCapture log(LogCapture::kNumberedMessages);
  ScriptFixture f;
  const std::string data = std::string("binary\0\r\n\xff data", 15);
  f.write("banner.bin", data);
  f.write("x.scr", "XMIT @" + f.tree_.path("banner.bin") + "\nXMIT @/no/such/file\nEXIT\n");
  EXPECT_EQ(f.run("x.scr"), 0);
  EXPECT_EQ(f.port_.out, data);
  EXPECT_TRUE(LogCapture::has({"#117", "banner.bin"})) << LogCapture::all();
}

TEST(Script, TerminalInstructionsDoNothingOutsideTerminalMode) {
  for (bool terminal : {false, true}) {
    ScriptFixture f;
    f.hooks_.terminal = terminal;
    f.hooks_.dial_result = 0;
    f.write("t.scr",
            "WAIT 1 x\nDIAL 3 #5551234\nZSEND a.txt b.txt\nZRECEIVE\nGOTO ok flag\n:ok\nXMIT "
            "0\nEXIT\n:flag\nXMIT 1\nEXIT\n");
    EXPECT_EQ(f.run("t.scr"), 0);
    if (terminal) {
      EXPECT_EQ(f.hooks_.dials, std::vector<std::string>{"5551234/3"});
      EXPECT_EQ(f.hooks_.uploads, std::vector<std::string>{"a.txt b.txt"});
      EXPECT_EQ(f.hooks_.downloads, 1);
      EXPECT_EQ(f.port_.out, "0");
      EXPECT_GT(f.hooks_.terminal_serves, 0);
      EXPECT_EQ(f.hooks_.inactivity_restarts, 1);
    } else {
      EXPECT_TRUE(f.hooks_.dials.empty());
      EXPECT_TRUE(f.hooks_.uploads.empty());
      EXPECT_EQ(f.hooks_.downloads, 0);
      EXPECT_EQ(f.port_.out, "1") << "the WAIT's time-out flag stays";
    }
  }
}

TEST(Script, DialOfAMissingNodeGivesMinusOne) {
  ScriptFixture f;
  f.hooks_.terminal = true;
  f.write("d.scr", "DIAL 2:5020/999\nGOTO ok failed\n:ok\nXMIT ok\n:failed\nEXIT\n");
  EXPECT_EQ(f.run("d.scr"), 0);
  EXPECT_EQ(f.port_.out, "");
  EXPECT_EQ(f.hooks_.lookups, std::vector<std::string>{"2:5020/999"});
}

TEST(Script, EchoSendsBytesBackWithReturnAsLineFeed) {
  ScriptFixture f;
  f.port_.push("ab\rc", 100);
  f.write("e.scr", "@INPUT 5 %x\nEXIT\n");
  EXPECT_EQ(f.run("e.scr"), 0);
  EXPECT_EQ(f.port_.out, "ab\n");
}

// ------------------------------------------------------------ bad input

struct BadCase {
  const char* name;
  std::string script;
  std::vector<int> error_lines;  // lines reported as errors, in order
  std::string sent;              // what the rest of the script still sends
};

class ScriptBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(ScriptBadInput, ReportsFileAndLineAndKeepsTheGoodLines) {
  const BadCase& c = GetParam();
  LogCapture log;
  ScriptFixture f;
  f.write("bad.scr", c.script);
  EXPECT_EQ(f.run("bad.scr"), -1);
  std::vector<std::string> want;
  for (int line : c.error_lines) want.push_back("bad.scr:" + std::to_string(line));
  EXPECT_EQ(f.hooks_.errors, want) << LogCapture::all();
  EXPECT_EQ(f.port_.out, c.sent);
}

const BadCase kBadCases[] = {
    {"UnknownInstruction", "XMIT a\nFROBNICATE now\nXMIT b\n", {2}, "ab"},
    {"MissingRequiredArguments", "XMIT\nWAIT\nDELAY\nGOTO\nSET\nXMIT ok\n", {1, 2, 3, 4, 5}, "ok"},
    {"MultiwaitWithoutColonAndLetWithoutPercent",
     "MULTIWAIT 5 busy\nLET x=1\nINPUT 5 name\nXMIT ok\n",
     {1, 2, 3},
     "ok"},
    {"LineOverTheLimitIsReportedNotRunInPieces",
     "XMIT a\nXMIT " + std::string(200, 'z') + "EXIT\nXMIT b\n",
     {2},
     "ab"},
    {"DefineWithoutValue", "Define NAME\nXMIT ok\n", {1}, "ok"},
    {"IncludeWithoutName", "Include\nXMIT ok\n", {1}, "ok"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptBadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptBad, MissingLabelIsReportedAtLoadAndEndsTheRunWhenTaken) {
  LogCapture log;
  ScriptFixture f;
  f.write("m.scr", "XMIT a\nGOTO missing\nXMIT b\n");
  ASSERT_EQ(f.load("m.scr"), 0);
  EXPECT_TRUE(LogCapture::contains("? Undefined script label: missing"));
  EXPECT_EQ(f.engine_.run_script(), -1);
  EXPECT_EQ(f.port_.out, "a");
}

TEST(ScriptBad, LabelOfAnotherFileIsNotFound) {
  LogCapture log;
  ScriptFixture f;
  f.write("main.scr", "Include part.scr\nGOTO there\n:here\nXMIT main\nEXIT\n");
  f.write("part.scr", ":there\nXMIT part\nGOTO here\n");
  ASSERT_EQ(f.load("main.scr"), 0);
  EXPECT_TRUE(LogCapture::contains("? Undefined script label: there"));
  EXPECT_TRUE(LogCapture::contains("? Undefined script label: here"));
  EXPECT_EQ(f.engine_.run_script(), -1);
  EXPECT_EQ(f.port_.out, "part");
}

TEST(ScriptBad, UnreadableFileGivesAnEmptyScript) {
  LogCapture log(LogCapture::kNumberedMessages);
  ScriptFixture f;
  EXPECT_EQ(f.load(""), -1);
  ASSERT_EQ(f.load("nosuch.scr"), 0);
  EXPECT_TRUE(LogCapture::has({"#481"})) << LogCapture::all();
  EXPECT_TRUE(LogCapture::has({"#510"}));
  EXPECT_TRUE(f.engine_.instructions().empty());
  EXPECT_EQ(f.engine_.run_script(), -1);
}

TEST(ScriptBad, TenthNestedIncludeStopsTheReading) {
  LogCapture log(LogCapture::kNumberedMessages);
  ScriptFixture f;
  for (int i = 0; i < 12; ++i) {
    f.write("i" + std::to_string(i) + ".scr", "XMIT " + std::to_string(i) + "\nInclude i" +
                                                  std::to_string(i + 1) + ".scr\nXMIT after\n");
  }
  ASSERT_EQ(f.load("i0.scr"), 0);
  EXPECT_EQ(f.hooks_.messages.size(), 1u);
  EXPECT_EQ(f.engine_.run_script(), -1);
  EXPECT_EQ(f.port_.out, "012345678") << "nine files read, no line after a failed Include";
}

TEST(ScriptBad, MegabyteFileOfGarbageIsReadAndReportedLineByLine) {
  LogCapture log;
  ScriptFixture f;
  std::string big;
  uint32_t seed = 7;
  while (big.size() < 1024 * 1024) {
    seed = seed * 1103515245 + 12345;
    big.push_back(static_cast<char>((seed >> 16) & 0xFF));
  }
  f.write("big.scr", "XMIT start\n" + big + "\nXMIT end\n");
  ASSERT_EQ(f.load("big.scr"), 0);
  ASSERT_FALSE(f.hooks_.errors.empty());
  for (const std::string& e : f.hooks_.errors) EXPECT_EQ(e.rfind("big.scr:", 0), 0u) << e;
  EXPECT_EQ(f.engine_.run_script(), -1);
  EXPECT_EQ(f.port_.out.substr(0, 5), "start");
}

TEST(ScriptBad, DefinesAndConditionsGoThroughTheHooks) {
  ScriptFixture f;
  f.write("d.scr", "Define GREETING = hi\\x21\nXMIT GREETING\n[never] XMIT no\nEXIT\n");
  struct Hooks : FakeScriptHooks {
    bool line_conditions(std::string_view line, std::string* rest) override {
      *rest = std::string(line.substr(line.find(']') + 1));
      return line.find("[never]") == std::string_view::npos;
    }
  } hooks;
  ScriptEngine engine(f.port_, f.clock_, hooks);
  hooks.dir = f.tree_.root() + "/";
  ASSERT_EQ(engine.load_script("d.scr"), 0);
  EXPECT_EQ(engine.run_script(), 0);
  EXPECT_EQ(f.port_.out, "hi!");
}

}  // namespace
}  // namespace korvex
