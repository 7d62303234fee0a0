/*
 * Checks macro expansion by comparing strings and by running expanded commands in a real shell.
 * The table tests fix the text that macros and quoted file names give, the shell test shows that
 * names full of shell syntax arrive as data, and the last test covers the length limit.
 */
#include "events/macros.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

TEST(ExpandMacros, EveryMacroAndTheOnesThatStay) {
  MacroContext context;
  context.address = {2, 5020, 9999, 1};
  context.number = 1;
  context.file = "/in/1234ABCD.PKT";
  MacroValues v;
  v.bso_dir = "/out/OUTBOUND";
  v.own_path = "/pk/0A1B2C3D";
  v.port_number = 2;
  v.port_handle = 7;
  v.process_id = 4321;
  v.local_seconds = 1781620200;  // 16 Jun 2026 14:30 on the local clock
  v.lock_baud = 57600;
  v.speed = 33600;
  v.task = 3;
  v.log_file = "/var/log/korvex.log";
  v.bbs_minutes = 42;
  struct Case {
    const char* text;
    const char* want;
  };
  const Case kCases[] = {
      {"toss *A", "toss 2:5020/9999.1"},
      {"*D|*X|*P|*O|*I", "/out/OUTBOUND|/pk/0A1B2C3D|2|7|4321"},
      {"*M *C *Y", "14:30 16/06/2026 06-16-126"},
      {"*N *L *B *T *G *H", "1 57600 33600 3 /var/log/korvex.log 42"},
      {"unpack *F and *@", "unpack /in/1234ABCD.PKT and /in/1234ABCD.PKT"},
      {"*Z stays, so does a lone *", "*Z stays, so does a lone *"},
      {"ends with *", "ends with *"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_macros(c.text, context, v), c.want);
  }
  // No node: every field -1.
  EXPECT_EQ(expand_macros("*A", MacroContext{}, v), "-1:-1/-1.-1");
}

TEST(ExpandMacros, FileNameFromARemoteIsOneWord) {
  const struct {
    const char* name;
    const char* want;
  } kCases[] = {
      {"a; rm -rf ~", "x 'a; rm -rf ~'"},
      {"$(touch /tmp/owned)", "x '$(touch /tmp/owned)'"},
      {"it's", "x 'it'\\''s'"},
      {"`id`", "x '`id`'"},
      {"", "x "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MacroContext context;
    context.file = c.name;
    EXPECT_EQ(expand_macros("x *F", context, MacroValues{}), c.want);
  }
}

// A remote's text (its system name in a file name it chose) reaches a real
// shell as one literal argument: no word split off, no command run.
TEST(ExpandMacros, RemoteTextReachesTheShellAsOneLiteralArgument) {
  testing::TempTree tree("macros");
  ASSERT_FALSE(tree.root().empty());
  const std::string& dir = tree.root();
  // This file has to survive: the first name would delete it if its semicolon reached the shell
  // unquoted.
  ASSERT_TRUE(write_file(dir + "/keep", "kept").ok());
  const std::string kNames[] = {
      "Evil BBS; rm -rf " + dir + "/keep",
      "Evil BBS $(touch " + dir + "/pwned) & touch " + dir + "/pwned2",
      "`touch " + dir + "/pwned`|| echo 'quoted' \"double\" \\",
      "tab\there\nnew line > " + dir + "/redirected",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    MacroContext context;
    context.file = name;
    // printf repeats its format for each further argument, so a name split at its spaces would
    // print several bracket pairs, such as [Evil][BBS], instead of one around the whole name.
    const std::string command =
        expand_macros("printf '[%s]' *F > " + dir + "/out", context, MacroValues{});
    EXPECT_EQ(run_command(command), 0) << command;
    std::string out;
    ASSERT_TRUE(read_file(dir + "/out", &out).ok());
    EXPECT_EQ(out, "[" + name + "]");
  }
  std::string kept;
  EXPECT_TRUE(read_file(dir + "/keep", &kept).ok());
  // These files would appear if a command substitution, a separate touch command or a redirect
  // inside one of the names had taken effect.
  for (const char* f : {"/pwned", "/pwned2", "/redirected"})
    EXPECT_FALSE(file_exists(dir + f)) << f;
}

TEST(ExpandMacros, LongTextsStopAtTheLimit) {
  MacroValues v;
  v.log_file = std::string(5000, 'g');
  const std::string text(10000, 'x');
  EXPECT_EQ(expand_macros(text, MacroContext{}, v).size(), kMaxExpandedCommand);
  // The 5,000 plain characters need no quotes, so the first value is added whole and later cut to
  // 270. The loop ends before the second *G.
  EXPECT_EQ(expand_macros("*G*G*G", MacroContext{}, v).size(), kMaxExpandedCommand);
  // A 10,000-character file name that needs quotes is left out whole.
  MacroContext context;
  context.file = std::string(10000, ' ');
  // The value that does not fit ends the whole expansion, so " end" is missing as well.
  EXPECT_EQ(expand_macros("run *F end", context, v), "run ");
  // Quoted, this name has 102 characters. With "run " and " end" the command comes to 110, under
  // the limit of 270.
  context.file = std::string(100, ';');
  EXPECT_EQ(expand_macros("run *F end", context, v), "run '" + context.file + "' end");
}

}  // namespace
}  // namespace korvex
