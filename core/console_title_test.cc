/*
 * Checks the exact escape bytes that the title functions send, with a collector in place of the
 * terminal writer. The title state outlives a single test, so the fixture resets it before and
 * after each one, and tests clear the collected text just before the step they look at.
 */
#include "core/console_title.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

// TitleWriter is a plain function pointer and cannot carry an object, so the collected bytes sit
// in a global.
std::string g_out;
void collect(std::string_view bytes) { g_out.append(bytes); }

class ConsoleTitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset also puts the default writer back, so the collector has to be installed after it.
    reset_console_title();
    set_title_writer(&collect);
    g_out.clear();
  }
  void TearDown() override { reset_console_title(); }
};

TEST_F(ConsoleTitleTest, FirstTitleKeepsTheTerminalTitleThenSetsTheText) {
  console_title("Calling %s", "2:5020/1");
  EXPECT_EQ(g_out, "\033[22;0t\033]0;Calling 2:5020/1\007");
  g_out.clear();
  console_title("Waiting");
  EXPECT_EQ(g_out, "\033]0;Waiting\007");
}

TEST_F(ConsoleTitleTest, PrefixStandsBeforeTheText) {
  set_title_prefix("Line 1:");
  console_title("Waiting");
  EXPECT_EQ(current_console_title(), "Line 1: Waiting");
  EXPECT_NE(g_out.find("\033]0;Line 1: Waiting\007"), std::string::npos);
}

TEST_F(ConsoleTitleTest, DisabledTitleWritesNothing) {
  set_console_title_disabled(true);
  console_title("Waiting");
  save_console_title();
  restore_console_title();
  EXPECT_EQ(g_out, "");
}

TEST_F(ConsoleTitleTest, RestoreUsesTheSavedTitleElseTheTerminalOne) {
  console_title("Session with %s", "2:5020/1");
  save_console_title();
  console_title("Running");
  g_out.clear();
  restore_console_title();
  EXPECT_EQ(g_out, "\033]0;Session with 2:5020/1\007");

  // The reset drops the saved title, so the next restore falls back to the terminal's own.
  reset_console_title();
  set_title_writer(&collect);
  console_title("Waiting");
  g_out.clear();
  restore_console_title();
  EXPECT_EQ(g_out, "\033[23;0t\033[22;0t");
}

// A program run during the session saved the mailer's title; the title
// left at exit is still the terminal's own.
TEST_F(ConsoleTitleTest, ExitGivesTheTerminalItsOwnTitleBack) {
  console_title("Waiting");
  save_console_title();
  console_title("Running tosser");
  restore_console_title();
  g_out.clear();
  restore_terminal_title();
  // A pop with no new push, unlike restore_console_title, because the stack entry is finished
  // with.
  EXPECT_EQ(g_out, "\033[23;0t");
  g_out.clear();
  restore_terminal_title();  // once only
  EXPECT_EQ(g_out, "");

  reset_console_title();
  set_title_writer(&collect);
  restore_terminal_title();  // never changed: nothing to give back
  EXPECT_EQ(g_out, "");
}

TEST_F(ConsoleTitleTest, SavedTitleIsCutTo90Characters) {
  // 120 characters fit the formatting buffer, so the cut to 90 comes from saving alone.
  console_title("%s", std::string(120, 'x').c_str());
  save_console_title();
  g_out.clear();
  restore_console_title();
  EXPECT_EQ(g_out, "\033]0;" + std::string(90, 'x') + "\007");
}

TEST_F(ConsoleTitleTest, Cp866IsSentAsUtf8AndControlCharactersAreDropped) {
  // "Привет" in code page 866, an escape and a bell in the middle.
  console_title("%s", "\x8F\xE0\xA8\x1B\x07\xA2\xA5\xE2 \xF0");
  // The letters become two bytes each, while 0x1B and 0x07 leave no trace.
  EXPECT_EQ(g_out, "\033[22;0t\033]0;\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                   "\xD0\x81\007");
}

}  // namespace
}  // namespace korvex
