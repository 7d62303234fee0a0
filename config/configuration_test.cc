/*
 * Drives the configuration loader with small control files and checks the settings, own addresses,
 * loader state and reported texts that result. The tests work on the fixture's settings_, own_ and
 * state_, so a second load in one test starts from what the first one left there. A second load
 * reads the file again when its modification time has moved or force_reload is set, which is why
 * tests that reload call touch or set that flag. Error texts are compared in full, so message
 * number, line number and path are part of the expected behaviour.
 */
#include "config/configuration.h"

#include <gtest/gtest.h>

#include "common/crc.h"
#include "common/log_sink.h"
#include "config/config_test_support.h"
#include "config/side_files.h"
#include "config/time_window.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

class ConfigurationTest : public ConfigFixture {
 protected:
  // Moves the file's modification time so the next load sees a change.
  void touch(const std::string& name, int64_t delta) {
    // The shift is relative to the file's present time, so a rewrite that lands on the same time
    // stamp as the last load still counts as a change.
    std::string path = dir_ + name;
    // A failing ASSERT leaves just this helper, not the calling test, which then goes on with the
    // old time.
    ASSERT_TRUE(set_file_mtime(path, file_mtime(path) + delta).ok());
  }
  std::string line_error(int line, const std::string& file = "KORVEX.CTL") {
    return "M289 " + std::to_string(line) + " in " + dir_ + file;
  }
};

// The semicolon cuts the value with or without a blank before it, and the blanks left in front of
// it go as well. The second line also shows "=" between keyword and value.
TEST_F(ConfigurationTest, SemicolonEndsEveryValue) {
  ASSERT_EQ(load_text("init1 ATZ;comment\ninit2 = AT&F ; reset\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.init1, "ATZ");
  EXPECT_EQ(settings_.init2, "AT&F");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ConfigurationTest, MalformedLinesAreReportedWithNumberAndFileAndReadingGoesOn) {
  ASSERT_EQ(load_text("; header\n"
                      "Chat_Enable maybe\n"  // 2: invalid value
                      "JustAWord\n"          // 3: no value separator
                      "No_Such_Keyword 1\n"  // 4: unknown
                      "[2]\n"                // 5: task 1 does not see it
                      "[1]\n"                // 6: empty after the condition
                      "PLACE Moscow\n"),
            ConfigResult::kOk);
  EXPECT_EQ(errors_,
            (std::vector<std::string>{line_error(2), line_error(3), line_error(4), line_error(6)}));
  EXPECT_EQ(settings_.place, "Moscow");
  EXPECT_TRUE(state_.config_error);
  EXPECT_EQ(infos_.back(), "M297");
}

TEST_F(ConfigurationTest, ErrorInAnIncludeNamesTheIncludedFile) {
  write("extra.ctl", "PLACE ok\n\nChat_Enable sometimes\n");
  ASSERT_EQ(load_text("Include extra.ctl\nbbsname x\n"), ConfigResult::kOk);
  EXPECT_EQ(errors_, (std::vector<std::string>{line_error(3, "extra.ctl")}));
  EXPECT_EQ(settings_.bbsname, "x");
}

TEST_F(ConfigurationTest, RunTimeErrorLinesGoToTheLogInTheErrorColour) {
  std::vector<std::string> logged;
  std::vector<uint16_t> colours;
  {
    // The lines are copied out while the capture exists, because the checks below run after it is
    // destroyed.
    testing::LogCapture log;
    // With no reporter hook and first_call false the text goes to the log, where its colour can be
    // seen; the fixture's reporter would take it otherwise.
    state_.hooks.report = nullptr;
    report_line_error(state_, false, 4, "/x/KORVEX.CTL");
    logged = log.lines();
    colours = log.colours();
  }
  // The two size checks end the test before the [0] accesses could read an empty vector.
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0], kConfigErrorColour);
  EXPECT_EQ(logged[0], "M289 4 in /x/KORVEX.CTL");
  EXPECT_TRUE(state_.config_error);
}

// Without a file name the word "in" is left out too, but the blank after the number stays because
// it belongs to the fixed part of the format.
TEST_F(ConfigurationTest, LineErrorWithoutFileName) {
  report_line_error(state_, true, 7, "");
  EXPECT_EQ(errors_, (std::vector<std::string>{"M289 7 "}));
}

// The value 2 is kExitNoResources, kept in the state for start-up to copy. A missing main file
// gives M204, while a missing include gives M285.
TEST_F(ConfigurationTest, MissingFileFailsWithExitCodeTwo) {
  state_.config_file = "NOPE.CTL";
  EXPECT_EQ(load_configuration(target(), true), ConfigResult::kInvalid);
  EXPECT_EQ(state_.exit_code, 2);
  EXPECT_EQ(errors_, (std::vector<std::string>{"M204 " + dir_ + "NOPE.CTL"}));
}

// Include names are taken from the system directory, and the backslash in the second one reads as
// a slash, so sub/more.ctl is opened.
TEST_F(ConfigurationTest, IncludeReadsFromTheSystemDirectory) {
  write("extra.ctl", "PLACE Included\n");
  write("sub/more.ctl", "bbsname Deeper\n");
  ASSERT_EQ(load_text("Include extra.ctl\nInclude = sub\\more.ctl\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.place, "Included");
  EXPECT_EQ(settings_.bbsname, "Deeper");
}

// The names on disk and in the configuration differ in case, so on a disk that tells case apart
// the files are found only if the loader itself ignores it.
TEST_F(ConfigurationTest, IncludeAndSideFileNamesIgnoreCase) {
  write("Extra.Ctl", "PLACE Mixed\n");
  write("security.ctl", "2:5020/1 PW\n");
  ASSERT_EQ(load_text("address 2:5020/9999\nInclude EXTRA.CTL\nSecurity SECURITY.CTL\n"),
            ConfigResult::kOk);
  EXPECT_EQ(settings_.place, "Mixed");
  EXPECT_EQ(settings_.security_list.size(), 1u);
}

// Unlike a bad line, a missing include ends the reading: the PLACE line behind it is not applied
// and the default stays.
TEST_F(ConfigurationTest, MissingIncludeFailsTheLoad) {
  EXPECT_EQ(load_text("Include nothere.ctl\nPLACE After\n"), ConfigResult::kInvalid);
  EXPECT_EQ(state_.exit_code, 2);
  EXPECT_EQ(errors_, (std::vector<std::string>{"M285 " + dir_ + "nothere.ctl"}));
  EXPECT_EQ(settings_.place, "<Noname city>");
}

TEST_F(ConfigurationTest, IncludeDepthTenIsReadAndElevenRefused) {
  // KORVEX.CTL is depth 1; inc1.ctl .. inc9.ctl reach depth 10.
  for (int i = 1; i < 10; ++i)
    write("inc" + std::to_string(i) + ".ctl", "Include inc" + std::to_string(i + 1) + ".ctl\n");
  write("inc10.ctl", "PLACE Deep\n");
  // Replaces the inc9.ctl written by the loop, so the chain first ends at depth 10. The link to
  // inc10.ctl is put back further down to reach depth 11.
  write("inc9.ctl", "PLACE Nine\n");
  ASSERT_EQ(load_text("Include inc1.ctl\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.place, "Nine");

  write("inc9.ctl", "Include inc10.ctl\n");
  // KORVEX.CTL gets the same text again and the real change is in a nested include, so the second
  // load is forced.
  state_.force_reload = true;
  errors_.clear();
  EXPECT_EQ(load_text("Include inc1.ctl\n"), ConfigResult::kInvalid);
  EXPECT_EQ(errors_, (std::vector<std::string>{"M295"}));
}

// A star counts as the first item but not behind a number: task 5 passes [*,2] and fails [1,*].
// Several lists must hold together, so [2][3] fails for task 2 while [2] [2,3] passes. An unclosed
// bracket makes the line not apply.
TEST_F(ConfigurationTest, TaskConditions) {
  struct Case {
    const char* line;
    int task;
    bool applies;
  };
  const Case kCases[] = {
      {"[2,3] PLACE x", 2, true},   {"[2,3] PLACE x", 3, true},     {"[2,3] PLACE x", 1, false},
      {"[*] PLACE x", 5, true},     {"[*,2] PLACE x", 5, true},     {"[1,*] PLACE x", 5, false},
      {"[n] PLACE x", 5, true},     {"[M] PLACE x", 5, true},       {"[S] PLACE x", 5, false},
      {"[2][3] PLACE x", 2, false}, {"[2] [2,3] PLACE x", 2, true}, {"[2 PLACE x", 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string_view rest;
    EXPECT_EQ(line_conditions_apply(c.line, true, c.task, &rest), c.applies);
    // The rest is compared just for lines that apply; nothing is expected of it otherwise.
    if (c.applies) {
      EXPECT_EQ(rest, "PLACE x");
    }
  }
}

// Conditions are decided line by line during reading, so [S] gives different answers before and
// after TASK_Mode in the same file. The forced second load uses the unchanged file, which leaves
// the remembered mode as the one difference.
TEST_F(ConfigurationTest, MasterConditionFollowsTaskModeAsRead) {
  const std::string text =
      "[S] bbsname Slave early\n"
      "TASK_Mode SLAVE\n"
      "[S] PLACE Slave late\n"
      "[M] PHONE Master late\n";
  ASSERT_EQ(load_text(text), ConfigResult::kOk);
  EXPECT_EQ(settings_.bbsname, "<Noname BBS>");  // a task is master until TASK_Mode is read
  EXPECT_EQ(settings_.place, "Slave late");
  EXPECT_EQ(settings_.phone, "-Unpublished-");

  state_.force_reload = true;
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  EXPECT_EQ(settings_.bbsname, "Slave early");  // the previous load's mode holds
  EXPECT_FALSE(settings_.task_master);
}

// ABCD has to be tried before ABC: with the shorter name first, "abcd abc" would become "1d 1".
// Names match in either case, and \x41\x42 in a define's value stands for the characters AB.
TEST_F(ConfigurationTest, DefinesLongestNameFirst) {
  ASSERT_EQ(load_text("Define ABC 1\nDefine ABCD = 2\nDefine HEX \\x41\\x42z\n"
                      "bbsname abcd abc\nPLACE hex\n"),
            ConfigResult::kOk);
  EXPECT_EQ(settings_.bbsname, "2 1");
  EXPECT_EQ(settings_.place, "ABz");
}

TEST_F(ConfigurationTest, BadDefinesAreErrorLinesAndFiftyAreKept) {
  std::string text = "Define NOVALUE\nDefine\n";
  // Pass i makes a define of D and i + 1 X with the value v<i>, so the last pass is the
  // fifty-first. In the bbsname line the define with 50 X then matches and leaves one X over.
  // Going past the limit gives no error line.
  for (int i = 0; i < 51; ++i)
    text +=
        "Define D" + std::string(static_cast<size_t>(i + 1), 'X') + " v" + std::to_string(i) + "\n";
  text += "bbsname D" + std::string(51, 'X') + "\nPLACE D" + std::string(50, 'X') + "\n";
  ASSERT_EQ(load_text(text), ConfigResult::kOk);
  EXPECT_EQ(errors_, (std::vector<std::string>{line_error(1), line_error(2)}));
  EXPECT_EQ(settings_.bbsname, "v49X");  // the 51st define (D + 51 X) was ignored
  EXPECT_EQ(settings_.place, "v49");
}

// Names between percent signs match in either case, and an unknown one stays as written with its
// signs. The lone sign in "100% sure" must not swallow the text up to the next one.
TEST_F(ConfigurationTest, EnvironmentSubstitution) {
  set_env("KORVEX_TEST_VALUE", "from-env");
  state_.task_number = 3;
  ASSERT_EQ(
      load_text(
          "bbsname node%taskno%\nPLACE %NO_SUCH_KORVEX_VAR%\nPHONE %PLATFORM%-%korvex_test_value%\n"
          "sysop 100% sure %TASKNO%\n"),
      ConfigResult::kOk);
  // The environment belongs to the whole process, so the variable is removed again. The load has
  // already substituted it, so the checks below do not need it.
  unset_env("KORVEX_TEST_VALUE");
  EXPECT_EQ(settings_.bbsname, "node3");
  EXPECT_EQ(settings_.place, "%NO_SUCH_KORVEX_VAR%");
  EXPECT_EQ(settings_.phone, "NT-from-env");
  EXPECT_EQ(settings_.sysop, "100% sure 3");
}

// The value of AAA holds the names AA and A, and that of AA holds A, so replacing them in turn
// multiplies the length. The test asks for the upper bound of 1024, not for an exact text.
TEST_F(ConfigurationTest, SubstitutionCannotGrowWithoutBound) {
  std::string text;
  text += "Define A " + std::string(150, 'a') + "\n";
  text += "Define AA " + std::string(150, 'A') + "\n";
  text += "Define AAA AAAAAAAAAA\n";
  text += "PROCESS_Flag f AAA\n#AAAAAAAAA\n";
  ASSERT_EQ(load_text(text), ConfigResult::kOk);
  ASSERT_EQ(settings_.process_flags.size(), 1u);
  EXPECT_LE(settings_.process_flags[0].commands[0].text.size(), 1024u);
}

// The number is corrected before the lines are read, as %TASKNO% already gives 1. The name of the
// task's own directory carries it too.
TEST_F(ConfigurationTest, NegativeTaskNumberBecomesOne) {
  state_.task_number = -1;
  ASSERT_EQ(load_text("bbsname %TASKNO%\n"), ConfigResult::kOk);
  EXPECT_EQ(state_.task_number, 1);
  EXPECT_EQ(settings_.bbsname, "1");
  EXPECT_TRUE(exists("K-$$-1"));
}

TEST_F(ConfigurationTest, ProcessLists) {
  ASSERT_EQ(load_text("PROCESS Session first.sh\n"
                      "#  second.sh %TASKNO%\n"
                      "PROCESS Session replaced.sh\n"
                      "PROCESS No Modem nomodem.sh\n"
                      "PROCESS Online Arcmail toss.sh\n"
                      "PROCESS Files files.sh\n"
                      "PROCESS *.TIC tic.sh\n"
                      "#more.sh\n"
                      "PROCESS_Flag TOSS toss-flag.sh\n"
                      "#after-flag.sh\n"
                      "Call_Tries 3\n"
                      "#orphan.sh\n"  // 12: the list ended with Call_Tries
                      "PROCESS FREQ\n"
                      "#freq.sh\n"                 // 14: empty FREQ command made no list
                      "PROCESS Arcmail\n"          // 15: missing command
                      "PROCESS_Flag ONLYNAME\n"),  // 16
            ConfigResult::kOk);
  const Settings& s = settings_;
  const CommandList& session = s.process_hook(ProcessHook::kSession);
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].text, "replaced.sh");
  // The checksum covers the command text alone, without PROCESS and the hook name.
  EXPECT_EQ(session[0].crc, crc16_xmodem(text_bytes("replaced.sh")));
  ASSERT_EQ(s.process_hook(ProcessHook::kNoModem).size(), 1u);
  ASSERT_EQ(s.process_triggers.size(), 3u);
  EXPECT_EQ(s.process_triggers[0].kind, kTriggerArcmail);
  EXPECT_EQ(s.process_triggers[0].mode, kTriggerOnline);
  EXPECT_EQ(s.process_triggers[0].mask, "Arcmail");
  EXPECT_EQ(s.process_triggers[1].kind, kTriggerFiles);
  EXPECT_EQ(s.process_triggers[1].mask, "");
  EXPECT_EQ(s.process_triggers[2].mask, "*.TIC");
  ASSERT_EQ(s.process_triggers[2].commands.size(), 2u);
  EXPECT_EQ(s.process_triggers[2].commands[1].text, "more.sh");
  ASSERT_EQ(s.process_flags.size(), 1u);
  EXPECT_EQ(s.process_flags[0].name, "TOSS");
  ASSERT_EQ(s.process_flags[0].commands.size(), 2u);
  EXPECT_EQ(s.process_flags[0].commands[1].text, "after-flag.sh");
  EXPECT_EQ(errors_, (std::vector<std::string>{line_error(12), line_error(14), line_error(15),
                                               line_error(16)}));
}

// A "#" line does not pass as a keyword with a value, so its defines and %TASKNO% need their own
// check.
TEST_F(ConfigurationTest, HashLineGetsSubstitution) {
  ASSERT_EQ(load_text("Define TOOL /usr/bin/tool\nPROCESS Nodelist first\n#TOOL %TASKNO%\n"),
            ConfigResult::kOk);
  const CommandList& list = settings_.process_hook(ProcessHook::kNodelist);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].text, "/usr/bin/tool 1");
}

// The empty command leaves no list open, so the "#" line has nothing to extend and is reported.
TEST_F(ConfigurationTest, SessionHookWithoutCommandMakesNoList) {
  ASSERT_EQ(load_text("PROCESS Session \n#x.sh\n"), ConfigResult::kOk);
  EXPECT_TRUE(settings_.process_hook(ProcessHook::kSession).empty());
  EXPECT_EQ(errors_.back(), line_error(2));
}

// The place changed in memory is the probe: while it is there, the file was not read. A reload
// starts from defaults, so Call_Tries, now gone from the file, returns to 25. The forced load
// reads an unchanged file and clears the flag.
TEST_F(ConfigurationTest, ReloadOnlyWhenTheFileChangesAndRemovedKeywordsReturnToDefault) {
  ASSERT_EQ(load_text("Call_Tries 5\nPLACE Here\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.call_tries, 5);
  settings_.place = "changed in memory";
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  EXPECT_EQ(settings_.place, "changed in memory");  // same time: not read again

  write("KORVEX.CTL", "PLACE Here\n");
  touch("KORVEX.CTL", 10);
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  EXPECT_EQ(settings_.call_tries, 25);
  EXPECT_EQ(settings_.place, "Here");

  settings_.place = "again";
  state_.force_reload = true;
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  EXPECT_EQ(settings_.place, "Here");
  EXPECT_FALSE(state_.force_reload);
}

// Both keep the value of the first load: 2000, and 4 * 1024 = 4096. Their handlers ignore later
// values, and the reload has to carry the old ones over when it resets the settings.
TEST_F(ConfigurationTest, TotalMessagesAndLogBufferSurviveReloads) {
  ASSERT_EQ(load_text("Total_Messages 2000\nLog_Buffer 4\n"), ConfigResult::kOk);
  write("KORVEX.CTL", "Total_Messages 3000\nLog_Buffer 8\n");
  state_.force_reload = true;
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  EXPECT_EQ(settings_.total_messages, 2000);
  EXPECT_EQ(settings_.log_buffer, 4096);
}

// Just PACKETS is given, so the other directories show their defaults; the unsecured and download
// ones follow FILES. The task directory lies under PACKETS and ends with the task number.
TEST_F(ConfigurationTest, DirectoryDefaultsAndTaskDirectories) {
  state_.task_number = 2;
  ASSERT_EQ(load_text("PACKETS out\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.files, dir_ + "FILES/");
  EXPECT_EQ(settings_.files_unsecured, dir_ + "FILES/");
  EXPECT_EQ(settings_.term_down_dir, dir_ + "FILES/");
  EXPECT_EQ(settings_.mail_in, dir_ + "MAIL/");
  EXPECT_EQ(settings_.nodelist_path, dir_ + "NODELIST/");
  EXPECT_EQ(settings_.sys_path, dir_);
  EXPECT_EQ(settings_.flag_dir, dir_ + "FLAGS/");
  EXPECT_EQ(settings_.task_temp_dir, dir_ + "out/K-$$-2/");
  EXPECT_TRUE(exists("FLAGS"));
  EXPECT_TRUE(exists("out/K-$$-2"));
}

TEST_F(ConfigurationTest, UncreatableFlagDirectoryFailsTheLoad) {
  // Refuses the flag directory alone and reports success for the rest without creating anything,
  // so the failure can come from no other directory. Paths arrive with their trailing slash.
  state_.hooks.make_dirs = [this](std::string_view p) {
    return p == dir_ + "FLAGS/" ? Status{StatusCode::kAccess, 13, "denied"} : Status{};
  };
  EXPECT_EQ(load_text("PLACE x\n"), ConfigResult::kInvalid);
  EXPECT_EQ(state_.exit_code, 2);
  EXPECT_EQ(errors_, (std::vector<std::string>{"M298 " + dir_ + "FLAGS/"}));
}

TEST_F(ConfigurationTest, BinkOutboundMustDifferFromPackets) {
  EXPECT_EQ(load_text("PACKETS out\nBinkOutbound OUT\\\n"), ConfigResult::kInvalid);
  EXPECT_EQ(state_.exit_code, 2);
  EXPECT_EQ(errors_.back(), "? Directories for 'packets' and 'bink_outbound' must be different!");
}

// The keyword is accepted either way, but without a PORT its speed ends as 0. PORT counts from 1,
// so PORT 1 gives index 0.
TEST_F(ConfigurationTest, LockBaudDroppedWithoutPort) {
  ASSERT_EQ(load_text("Lock_BAUD 57600\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.lock_baud, 0u);
  state_.force_reload = true;
  ASSERT_EQ(load_text("PORT 1\nLock_BAUD 57600\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.lock_baud, 57600u);
  EXPECT_EQ(settings_.port_index, 0);
}

// The line is reported and still changes the setting. PORT is given because lock_baud would be
// dropped to 0 without it.
TEST_F(ConfigurationTest, LockBaudOddSpeedIsAnErrorAndFixes19200) {
  ASSERT_EQ(load_text("PORT 1\nLock_BAUD 14400\n"), ConfigResult::kOk);
  EXPECT_EQ(settings_.lock_baud, 19200u);
  EXPECT_EQ(errors_, (std::vector<std::string>{line_error(2)}));
}

// AKA lines append, so a table that was not emptied would hold both 9998 and 9997 after the second
// load.
TEST_F(ConfigurationTest, AkaTableIsEmptiedAtReload) {
  ASSERT_EQ(load_text("address 2:5020/9999\nAKA 2:5020/9998\n"), ConfigResult::kOk);
  ASSERT_EQ(own_.akas.size(), 1u);
  state_.force_reload = true;
  ASSERT_EQ(load_text("address 2:5020/9999\nAKA 2:5020/9997\n"), ConfigResult::kOk);
  ASSERT_EQ(own_.akas.size(), 1u);
  EXPECT_EQ(own_.akas[0].address.node, 9997);
}

// Address and password may be parted by "=" or a blank. The comma stays in the password text,
// words behind it are dropped, and lines with a bad address or no password make no entry.
TEST_F(ConfigurationTest, SecurityListIsReadAndReReadWhenItChanges) {
  write("SECURITY.CTL", "2:5020/1 = SECRET,X\n2:5020/2 PW2 trailing\nbad-address PW\n2:5020/3 =\n");
  ASSERT_EQ(load_text("address 2:5020/9999\nSecurity SECURITY.CTL\n"), ConfigResult::kOk);
  ASSERT_EQ(settings_.security_list.size(), 2u);
  EXPECT_EQ(settings_.security_list[0].address, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(settings_.security_list[0].passwords, "SECRET,X");
  EXPECT_EQ(settings_.security_list[1].passwords, "PW2");

  write("SECURITY.CTL", "2:5020/4 NEW\n");
  // KORVEX.CTL keeps its time, so this load has just the side file to read again.
  touch("SECURITY.CTL", 10);
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  ASSERT_EQ(settings_.security_list.size(), 1u);
  EXPECT_EQ(settings_.security_list[0].passwords, "NEW");
}

// A missing side file does not fail the load, though it gives the same M285 as a missing include.
// The pause goes to the hook, so the test does not wait the 3000 ms.
TEST_F(ConfigurationTest, MissingSideFileIsReportedAndLeavesTheListEmpty) {
  std::vector<int> pauses;
  state_.hooks.pause = [&](int ms) { pauses.push_back(ms); };
  ASSERT_EQ(load_text("Security NOSEC.CTL\n"), ConfigResult::kOk);
  EXPECT_TRUE(settings_.security_list.empty());
  EXPECT_EQ(errors_, (std::vector<std::string>{"M285 " + dir_ + "NOSEC.CTL"}));
  EXPECT_EQ(pauses, (std::vector<int>{3000}));
}

TEST_F(ConfigurationTest, FreePollAddressAliasesAndColours) {
  // The size is kept times 1024, so 100 becomes 102400. The second line has no condition and is
  // dropped without an error line, whereas an alias without a name is reported.
  write("FREEPOLL.CTL", "7095* 100 60 2:5020/*\nshort 1 2\n");
  write("ALIASES.CTL", "2:5020/1 Boss Node\nnoname\n2:5020/2 Other\n");
  std::string colours = "\xCC";
  // The zero byte is added by itself, because a string built from a literal would end there.
  colours += '\0';
  // A colour is a two-byte word of which the first byte counts, so the 0x77 must not show up in
  // the result. The braces make a string of two characters; parentheses would mean a count and a
  // character.
  for (int i = 0; i < 3; ++i) colours += std::string{static_cast<char>(0x10 + i), '\x77'};
  write("korvex.clr", colours);
  ASSERT_EQ(load_text("address 2:5020/9999\nFreePoll FREEPOLL.CTL\nAddressAliases ALIASES.CTL\n"),
            ConfigResult::kOk);
  ASSERT_EQ(settings_.free_poll_list.size(), 1u);
  EXPECT_EQ(settings_.free_poll_list[0].caller_id, "7095*");
  EXPECT_EQ(settings_.free_poll_list[0].size, 102400);
  EXPECT_EQ(settings_.free_poll_list[0].seconds, 60);
  EXPECT_EQ(settings_.free_poll_list[0].condition, "2:5020/*");
  ASSERT_EQ(own_.aliases.size(), 2u);
  EXPECT_EQ(own_.aliases[0].name, "Boss Node");
  EXPECT_EQ(errors_, (std::vector<std::string>{line_error(2, "ALIASES.CTL")}));
  EXPECT_EQ(settings_.colours, (std::vector<uint8_t>{0x10, 0x11, 0x12}));

  // A reload keeps the side lists of unchanged files.
  state_.force_reload = false;
  write("KORVEX.CTL",
        "address 2:5020/9999\nFreePoll FREEPOLL.CTL\nAddressAliases ALIASES.CTL\nPLACE x\n");
  // Just the main file gets a new time. Its settings are rebuilt, so the lists have to be carried
  // over, as nothing reads the unchanged side files again.
  touch("KORVEX.CTL", 10);
  ASSERT_EQ(load_configuration(target(), false), ConfigResult::kOk);
  EXPECT_EQ(own_.aliases.size(), 2u);
  EXPECT_EQ(settings_.free_poll_list.size(), 1u);
  EXPECT_EQ(settings_.colours.size(), 3u);
}

// A wrong magic word leaves the output as it was, here the single 1. Of the 80 words in the good
// file 69 are kept, so the last value is 68, and the odd byte at the end is ignored.
TEST(ColourFileTest, MagicWordAndLength) {
  std::vector<uint8_t> out{1};
  const uint8_t wrong[] = {0xCD, 0x00, 1, 0};
  EXPECT_FALSE(parse_colour_file(wrong, &out));
  EXPECT_EQ(out, std::vector<uint8_t>{1});
  std::vector<uint8_t> big{0xCC, 0x00};
  for (int i = 0; i < 80; ++i) {
    big.push_back(static_cast<uint8_t>(i));
    big.push_back(0xFF);
  }
  big.push_back(0x55);  // half a word at the end
  ASSERT_TRUE(parse_colour_file(big, &out));
  ASSERT_EQ(out.size(), 69u);
  EXPECT_EQ(out[68], 68);
}

TEST_F(ConfigurationTest, SampleConfigurationLoadsWithoutErrorLines) {
  state_.config_file = std::string(KORVEX_SOURCE_DIR) + "/examples/korvex.ctl";
  ASSERT_EQ(load_configuration(target(), true), ConfigResult::kOk);
  // The streamed front() is evaluated when the check fails, and then errors_ has at least one
  // element.
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  EXPECT_FALSE(state_.config_error);
  EXPECT_EQ(own_.main.address, (Address{2, 5020, 9999, 0}));
  EXPECT_FALSE(own_.akas.empty());
  EXPECT_GT(minutes_left_in_window(settings_.answer, 3, 12, 0), 0);
}

}  // namespace
}  // namespace korvex
