/*
 * Checks flow files from the single line up to the rewrite after a session. The parser tests feed
 * text straight in and look at the classified lines and the log, while the others work on real
 * files in a temporary tree. Appending and rewriting share one rule, the exclusive lock on the
 * flow file, and the last test holds that lock itself to make the two meet.
 */
#include "outbound/flow_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "outbound/testing/english_messages.h"
#include "platform/file_lock.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

TEST(FlowFile, LinePrefixes) {
  struct Case {
    const char* line;
    FlowLineKind kind;
    char prefix;
    FlowAction action;
    const char* path;
  };
  // A lone prefix is kEmpty but still reports its prefix and action, because both are set before
  // the rest of the line is found blank. A binary line has an empty path, since the control byte
  // check comes before any prefix or path is read.
  const Case kCases[] = {
      {"/f/a.zip", FlowLineKind::kFile, '\0', FlowAction::kKeep, "/f/a.zip"},
      {"+/f/a.zip", FlowLineKind::kFile, '+', FlowAction::kKeep, "/f/a.zip"},
      {"^/f/a.zip", FlowLineKind::kFile, '^', FlowAction::kDelete, "/f/a.zip"},
      {"-/f/a.zip", FlowLineKind::kFile, '-', FlowAction::kDelete, "/f/a.zip"},
      {"=/f/a.zip", FlowLineKind::kFile, '=', FlowAction::kDelete, "/f/a.zip"},
      {"#/f/a.zip\r", FlowLineKind::kFile, '#', FlowAction::kTruncate, "/f/a.zip"},
      {"~/f/a.zip", FlowLineKind::kSent, '~', FlowAction::kKeep, "/f/a.zip"},
      {"  ^\\f\\b.zip  ", FlowLineKind::kFile, '^', FlowAction::kDelete, "/f/b.zip"},
      {"/f/semi;colon", FlowLineKind::kFile, '\0', FlowAction::kKeep, "/f/semi;colon"},
      {"; a comment", FlowLineKind::kComment, '\0', FlowAction::kKeep, ""},
      {"   ", FlowLineKind::kEmpty, '\0', FlowAction::kKeep, ""},
      {"^", FlowLineKind::kEmpty, '^', FlowAction::kDelete, ""},
      {"/f/\x01junk", FlowLineKind::kBinary, '\0', FlowAction::kKeep, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    FlowLine l;
    EXPECT_EQ(parse_flow_line(c.line, &l), c.kind);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.prefix, c.prefix);
    EXPECT_EQ(l.action, c.action);
    EXPECT_EQ(l.path, c.path);
  }
  FlowLine l;
  // The limit is inclusive: 255 bytes still name a file, 256 are refused whole.
  EXPECT_EQ(parse_flow_line(std::string(kFlowLineMax, 'a'), &l), FlowLineKind::kFile);
  EXPECT_EQ(parse_flow_line(std::string(kFlowLineMax + 1, 'a'), &l), FlowLineKind::kTooLong);
  // The length is given because a plain literal would end at the NUL, leaving "/a", a valid file
  // line.
  EXPECT_EQ(parse_flow_line(std::string("/a\0b", 4), &l), FlowLineKind::kBinary);
}

TEST(FlowFile, BadLinesAreReportedAndTheRestGoesOut) {
  LogCapture log;
  // Five lines: a file, 400 bytes of x, control bytes, a sent line, and a last file without a line
  // end. Skipped lines still count, so /f/two is number 5.
  std::string data = "^/f/one\r\n" + std::string(400, 'x') + "\r\n" +
                     std::string("\x00\x01\xff\xfe", 4) + "\n~/f/sent\n/f/two";
  std::vector<FlowLine> files = flow_files_of(parse_flow_text(data, "00010002.FLO"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/f/one");
  EXPECT_EQ(files[0].number, 1u);
  EXPECT_EQ(files[1].path, "/f/two");
  EXPECT_EQ(files[1].number, 5u);
  EXPECT_TRUE(log.contains("00010002.FLO: line 2 skipped (too long)")) << log.all();
  EXPECT_TRUE(log.contains("00010002.FLO: line 3 skipped (not text)")) << log.all();
}

TEST(FlowFile, JunkFileLogsAFewLinesThenACount) {
  LogCapture log;
  std::string junk;
  for (int i = 0; i < 50; ++i) junk += std::string("\x02\x03garbage\n");
  EXPECT_TRUE(flow_files_of(parse_flow_text(junk, "J.FLO")).empty());
  // Five single reports plus one closing count make six. The count covers all 50 bad lines, not
  // just the 45 that were not reported.
  EXPECT_LE(log.lines().size(), 6u);
  EXPECT_TRUE(log.contains("50 bad lines"));
}

TEST(FlowFile, ReadChecksFilesInAnyCase) {
  TempTree t;
  t.write("files/Upper.ZIP", "data");
  t.write("files/plain", "data");
  t.write("out/00010002.flo", "^" + t.path("files/upper.zip") + "\r\n" + t.path("files/plain") +
                                  "\r\n#" + t.path("files/missing") + "\r\n");
  // The not-found report takes its text from the language messages, and the check below compares
  // it with the English wording.
  testing::EnglishMessages english;
  LogCapture log;
  std::vector<FlowLine> lines;
  // A missing file does not fail the read; it only clears exists on its own line, so the other
  // files can still be sent.
  ASSERT_TRUE(read_flow_file(t.path("out/00010002.flo"), &lines, true).ok());
  std::vector<FlowLine> files = flow_files_of(lines);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].exists);
  // The file field holds the name as it is on disk, while path keeps the spelling of the list.
  EXPECT_EQ(files[0].file, t.path("files/Upper.ZIP"));
  EXPECT_EQ(files[1].file, t.path("files/plain"));
  EXPECT_FALSE(files[2].exists);
  EXPECT_TRUE(log.contains("File not found: " + t.path("files/missing"))) << log.all();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(FlowFile, AppendCreatesOrReusesExistingCase) {
  TempTree t;
  ASSERT_TRUE(append_flow_line(t.path("OUT.01F/00010002.FLO"), '^', "/f/a").ok());
  EXPECT_EQ(t.read("OUT.01F/00010002.FLO"), "^/f/a\r\n");
  // A list written by another program, lower case, no final line end.
  t.write("out/00030004.clo", "/f/x");
  ASSERT_TRUE(append_flow_line(t.path("out/00030004.CLO"), '#', "/f/y").ok());
  // Here the directory differs in case as well, and the line must still reach the existing list.
  // The append before it ended in LF, so no extra line end is put in front this time.
  ASSERT_TRUE(append_flow_line(t.path("OUT/00030004.CLO"), '\0', "/f/z").ok());
  EXPECT_EQ(t.read("out/00030004.clo"), "/f/x\r\n#/f/y\r\n/f/z\r\n");
  EXPECT_FALSE(t.exists("out/00030004.CLO"));
  EXPECT_FALSE(t.exists("OUT"));
}

TEST(FlowFile, RewriteKeepsOnlyUnsentLines) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> sent;
    std::string after;  // empty: the flow file is gone
  };
  std::string junk = std::string("\x01\x02", 2);
  // Sent paths are compared without the prefix, so /f/1 matches "^/f/1". Kept lines are written
  // back as they were, but with CR LF: "/f/2\n" becomes "/f/2\r\n".
  const Case kCases[] = {
      {"two of three sent", "^/f/1\r\n/f/2\r\n#/f/3\r\n", {"/f/1", "/f/2"}, "#/f/3\r\n"},
      {"tilde lines dropped", "~/f/old\r\n/f/2\n", {}, "/f/2\r\n"},
      {"every prefix matched", "-/f/1\r\n=/f/2\r\n+/f/3\r\n", {"/f/1", "/f/2", "/f/3"}, ""},
      {"all tilde", "~/f/1\r\n~/f/2\r\n", {}, ""},
      {"bad lines kept", "/f/1\r\n" + junk + "\r\n", {"/f/1"}, junk + "\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.write("00010002.flo", c.before);
    bool deleted = false;
    ASSERT_TRUE(rewrite_flow_file(t.path("00010002.flo"), c.sent, &deleted).ok());
    EXPECT_EQ(deleted, c.after.empty());
    if (c.after.empty()) {
      EXPECT_TRUE(t.files().empty());
    } else {
      EXPECT_EQ(t.read("00010002.flo"), c.after);
      // The temporary list, 00010002.fl~ here, must be gone too, having been moved over the flow
      // file.
      EXPECT_EQ(t.files(), std::vector<std::string>{"00010002.flo"});
    }
  }
}

// A program appending a line (under the flow file's lock, as attach and
// our own appends do) while a session rewrites the list: the rewrite waits
// and reads the line, so it is neither dropped with the old file nor
// written into a file that is already gone.
TEST(FlowFile, LineAppendedDuringTheRewriteIsKept) {
  TempTree t;
  t.write("00010002.flo", "^/f/1\r\n/f/2\r\n");
  File appender;
  ASSERT_TRUE(appender.open(t.path("00010002.flo"), File::Mode::kAppend).ok());
  // While this lock is held the rewrite finds the file busy and tries again every 20 ms, up to 200
  // times, so it can wait about four seconds.
  ASSERT_TRUE(lock_file(appender, LockKind::kExclusive).ok());
  // Starts as true so that the check for false shows the rewrite has set it.
  bool deleted = true;
  Status result;
  std::thread session(
      [&] { result = rewrite_flow_file(t.path("00010002.flo"), {"/f/1"}, &deleted); });
  // Gives the session time to run into the lock, about five tries, before the line is written.
  sleep_ms(100);
  ASSERT_TRUE(appender.write("^/f/new\r\n", 9).ok());
  // Closing releases the lock; without it the rewrite would give up as busy.
  ASSERT_TRUE(appender.close().ok());
  // The thread writes result and deleted through references, so both may be read only after the
  // join.
  session.join();
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_FALSE(deleted);
  EXPECT_EQ(t.read("00010002.flo"), "/f/2\r\n^/f/new\r\n");
  // And the other way round: an append waits for a rewrite under way.
  ASSERT_TRUE(append_flow_line(t.path("00010002.flo"), '#', "/f/3").ok());
  EXPECT_EQ(t.read("00010002.flo"), "/f/2\r\n^/f/new\r\n#/f/3\r\n");
}

}  // namespace
}  // namespace korvex
