/*
 * Checks the main screen by driving it against a fake terminal and a fake clock and reading the
 * resulting cells back as text. Calls on MainScreen write cells into Screen, which passes them on
 * to FakeTerminal, where the tests look at rows, attributes and the count of writes outside the
 * terminal. Prompts and text windows run to their end inside one call, so their keys come from a
 * callback, and that callback is where a test logs, ticks, resizes or takes a snapshot while the
 * pop-up is open. Layout and port text are checked as plain functions, and the last test covers
 * the console functions when there is no screen.
 */
#include "screen/main_screen.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/log_sink.h"
#include "screen/console.h"
#include "platform/platform.h"

namespace korvex {
namespace {

struct Fixture {
  Fixture(int rows, int cols) : term(rows, cols), screen(&term, rows, cols), main(screen, clock) {
    clock.set_seconds(1'700'000'000);  // 14/11/2023 22:13:20
  }
  // The order of these members matters: screen keeps a pointer to term, and main keeps references
  // to screen and clock. Members are built in this order and destroyed in reverse, so main goes
  // first and never outlives what it refers to.
  FakeClock clock;
  FakeTerminal term;
  Screen screen;
  MainScreen main;
};

TEST(MainLayout, QueueWindowOfTenLinesUnderTheStatusLine) {
  MainLayout l = compute_layout(25, 80, false);
  EXPECT_TRUE(l.has_queue);
  // 25 - 13 = 12. The log frame takes rows 0 to 11 above it, and the queue frame rows 13 to 24
  // below it: 12 rows, of which two are the frame, leaving 10 lines.
  EXPECT_EQ(l.status_row, 12);
  EXPECT_EQ(l.log_frame, (Rect{0, 0, 11, 79}));
  EXPECT_EQ(l.queue_frame, (Rect{13, 0, 24, 79}));
  EXPECT_EQ(l.queue_frame.height() - 2, kQueueLines);
  // The right column starts 18 columns before the edge: 80 - 18 = 62, and 132 - 18 = 114 on the
  // wide screen below.
  EXPECT_EQ(l.info_col, 62);
  EXPECT_EQ(l.half_col, 40);
  MainLayout tall = compute_layout(50, 132, false);
  EXPECT_EQ(tall.status_row, 37);
  EXPECT_EQ(tall.info_col, 114);
}

TEST(MainLayout, FullLogAndSmallScreensPutTheStatusLineAtTheBottom) {
  MainLayout full = compute_layout(25, 80, true);
  EXPECT_FALSE(full.has_queue);
  EXPECT_EQ(full.status_row, 24);
  EXPECT_EQ(full.log_frame, (Rect{0, 0, 23, 79}));
  // With 10 rows, rows - 13 would be negative, so the layout falls back to the full-log form
  // although full_log is false.
  MainLayout small = compute_layout(10, 80, false);
  EXPECT_FALSE(small.has_queue);
  EXPECT_EQ(small.status_row, 9);
}

TEST(MainScreen, DrawsFramesStatusPortLineQueueAndLog) {
  Fixture f(25, 80);
  f.main.set_title(" Korvex ");
  f.main.draw();
  f.main.set_status("Waiting for a call or event");
  PortStatus port;
  port.port = 1;
  port.speed = 38400;
  port.bits = kPortDtr | kPortCarrier;
  f.main.set_port_status(port);
  // The tab splits the line: the address stays at the left and "crash" starts at half_col, column
  // 40. Cursor 0 selects this line.
  f.main.set_queue({"2:5020/1042\tcrash"}, 0);
  f.main.add_log_line(0x0C, "Modem did not answer");
  std::string text = f.term.text();
  EXPECT_TRUE(f.term.row_text(0).starts_with("╔")) << text;
  EXPECT_NE(f.term.row_text(0).find(" Korvex "), std::string::npos);
  // The log frame ends at row 11, so row 10 is the lowest text row, where the newest line goes.
  EXPECT_NE(f.term.row_text(10).find("22:13:20 Modem did not answer"), std::string::npos) << text;
  EXPECT_TRUE(f.term.row_text(12).starts_with(" Waiting for a call or event")) << text;
  // The speed is padded to six columns, hence two blanks after 38400: one of padding and one that
  // opens the indicator text.
  EXPECT_TRUE(f.term.row_text(12).ends_with(" Com1 38400  TR OH RD SD RI CD ")) << text;
  EXPECT_TRUE(f.term.row_text(13).starts_with("┌")) << text;
  EXPECT_TRUE(f.term.row_text(14).starts_with("│ 2:5020/1042")) << text;
  EXPECT_EQ(f.term.cell(14, 40).ch, 'c');  // the second column at half width
  EXPECT_EQ(f.term.cell(14, 5).attr, kQueueCursorAttr);
  // The clock shares the first queue row, in the right column. With no UTC offset set, the fake
  // time reads 22:13:20.
  EXPECT_NE(f.term.row_text(14).find("22:13:20"), std::string::npos);
  // Lit and dark indicators.
  int tr = 80 - 19;  // " TR OH RD SD RI CD " starts 19 columns from the right
  // Each indicator takes three columns, so after the leading blank TR is at offset 1, OH at 4 and
  // CD at 16. OH stays dark because it follows kPortCarrierSeen, which is not set here, and not
  // kPortCarrier.
  EXPECT_EQ(f.term.cell(12, tr + 1), (Cell{'T', kPortLitAttr}));
  EXPECT_EQ(f.term.cell(12, tr + 4), (Cell{'O', kPortDarkAttr}));
  EXPECT_EQ(f.term.cell(12, tr + 16), (Cell{'C', kPortLitAttr}));
  // Column 11 lies past the time stamp, so it has the colour given for the line and not the
  // stamp's colour.
  EXPECT_EQ(f.term.cell(10, 11).attr, 0x0C);
  EXPECT_EQ(f.term.outside_writes(), 0);
}

TEST(PortStatusText, FormatsNumberClosedMarkAndSpeed) {
  PortStatus s;
  s.port = 2;
  s.closed = true;
  s.speed = 115200;
  s.modem_silent = true;  // no per-lamp colours: the whole line changes colour
  // The place after the port number holds either "*" or a blank, and a six-digit speed fills its
  // field, so just one blank precedes TR.
  EXPECT_EQ(port_status_text(s), " Com2*115200 TR OH RD SD RI CD ");
  s.port = -1;
  EXPECT_EQ(port_status_text(s), "");
}

TEST(MainScreen, LogKeepsTheNewestLinesAtTheBottom) {
  Fixture f(25, 80);
  f.main.draw();
  f.main.set_status("status");
  for (int i = 0; i < 30; ++i) f.main.add_log_line(kDefaultLogColour, "line " + std::to_string(i));
  EXPECT_NE(f.term.row_text(10).find("line 29"), std::string::npos);
  EXPECT_NE(f.term.row_text(1).find("line 20"), std::string::npos);
  f.main.toggle_log_view();
  EXPECT_TRUE(f.main.full_log());
  EXPECT_NE(f.term.row_text(22).find("line 29"), std::string::npos) << f.term.text();
  EXPECT_NE(f.term.row_text(1).find("line 8"), std::string::npos) << f.term.text();
  EXPECT_NE(f.term.row_text(24).find("status"), std::string::npos) << f.term.text();
  EXPECT_EQ(f.term.text().find("┌"), std::string::npos);  // no queue window
  f.main.toggle_log_view();
  EXPECT_NE(f.term.text().find("┌"), std::string::npos);
}

TEST(MainScreen, HiddenScreenIsBlankAndComesBackWhole) {
  Fixture f(25, 80);
  f.main.draw();
  f.main.set_status("status");
  std::string before = f.term.text();
  f.main.set_hidden(true);
  // A blank row comes back from text() as a bare newline, so an empty 25-row screen is 25
  // newlines.
  EXPECT_EQ(f.term.text(), std::string(25, '\n'));
  // Changes made while hidden are stored without being drawn; the redraw in set_hidden(false)
  // brings them up.
  f.main.add_log_line(kDefaultLogColour, "while hidden");
  f.main.set_status("status");
  EXPECT_EQ(f.term.text(), std::string(25, '\n'));
  f.main.set_hidden(false);
  EXPECT_NE(f.term.text().find("while hidden"), std::string::npos);
  EXPECT_NE(f.term.row_text(12).find("status"), std::string::npos);
}

// Makes a key source that takes keys from the front of the deque. It holds only the pointer, so
// the deque must outlive the source. Once the deque is empty it returns Esc on each call, so a
// prompt that wants more keys than expected is cancelled instead of waiting forever.
KeySource keys_from(std::deque<KeyCode>* keys) {
  return [keys] {
    if (keys->empty()) return kKeyEsc;
    KeyCode k = keys->front();
    keys->pop_front();
    return k;
  };
}

TEST(MainScreen, PromptReturnsTheTypedTextAndRestoresTheScreen) {
  Fixture f(25, 80);
  f.main.draw();
  f.main.add_log_line(kDefaultLogColour, "before");
  std::string before = f.term.text();
  std::vector<PromptField> fields = {{"Keyword:", "", 20}, {"Value:", "old", 20}};
  // First field: "Cirx", backspace, "c" gives "Circ", and Enter moves on. Second field: typing
  // starts at the end of "old", so three backspaces empty it before "30"; Enter on the last field
  // accepts.
  std::deque<KeyCode> keys = {'C', 'i', 'r', 'x', kKeyBackspace, 'c', kKeyEnter, kKeyBackspace,
                              kKeyBackspace, kKeyBackspace, '3', '0', kKeyEnter};
  std::string during;
  KeySource source = keys_from(&keys);
  EXPECT_TRUE(f.main.prompt(" Set ", &fields, [&] {
    // The first request for a key comes after the pop-up is drawn, so this snapshot shows it
    // before anything is typed.
    if (during.empty()) during = f.term.text();
    return source();
  }));
  EXPECT_EQ(fields[0].value, "Circ");
  EXPECT_EQ(fields[1].value, "30");
  EXPECT_NE(during.find("Keyword:"), std::string::npos);
  EXPECT_NE(during.find(" Set "), std::string::npos);
  EXPECT_EQ(f.term.text(), before);
  EXPECT_FALSE(f.term.cursor_visible());
}

TEST(MainScreen, PromptCancelledByEscKeepsTheValues) {
  Fixture f(25, 80);
  f.main.draw();
  std::vector<PromptField> fields = {{"Address:", "2:5020/1", 30}};
  // The 9 does get typed, but the prompt writes to the caller's fields only when accepted, so Esc
  // leaves the initial value.
  std::deque<KeyCode> keys = {'9', kKeyEsc};
  EXPECT_FALSE(f.main.prompt(" Poll ", &fields, keys_from(&keys)));
  EXPECT_EQ(fields[0].value, "2:5020/1");
}

TEST(MainScreen, PromptFieldStopsAtItsLengthAndTakesNoExtendedKeys) {
  Fixture f(25, 80);
  f.main.draw();
  std::vector<PromptField> fields = {{"Address:", "", 3}};
  // Alt-X and F1 are skipped without ending the prompt or using up length. 1, 2 and 3 fill the
  // field, and 4 and 5 are refused.
  std::deque<KeyCode> keys = {'1', kKeyAltX, '2', kKeyF1, '3', '4', '5', kKeyEnter};
  EXPECT_TRUE(f.main.prompt(" Poll ", &fields, keys_from(&keys)));
  EXPECT_EQ(fields[0].value, "123");
}

TEST(MainScreen, LogLinesDuringAPromptShowAfterIt) {
  Fixture f(25, 80);
  f.main.draw();
  std::vector<PromptField> fields = {{"Address:", "", 30}};
  bool logged = false;
  EXPECT_FALSE(f.main.prompt(" Poll ", &fields, [&] {
    if (!logged) {
      logged = true;
      f.main.add_log_line(kDefaultLogColour, "arrived meanwhile");
      // The explicit KeyCode is needed because this lambda declares no return type, so both
      // returns must have the same one.
      return KeyCode{'x'};
    }
    return kKeyEsc;
  }));
  // The line was logged while the pop-up was open, so closing it must bring up the current log and
  // not just the cells saved beforehand.
  EXPECT_NE(f.term.row_text(10).find("arrived meanwhile"), std::string::npos) << f.term.text();
  EXPECT_EQ(f.term.text().find("Address:"), std::string::npos);
}

TEST(MainScreen, NeverDrawsOutsideTheScreenAtAnySize) {
  // The sizes run from a single cell through heights around the 13-row offset of the status line
  // to a screen larger than usual, so frames and columns get too little room in different ways.
  const int kSizes[][2] = {{1, 1}, {1, 80}, {2, 5}, {3, 3}, {5, 3}, {6, 12}, {13, 80},
                           {15, 80}, {16, 39}, {16, 40}, {25, 80}, {60, 200}};
  for (const auto& size : kSizes) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
    Fixture f(size[0], size[1]);
    f.main.draw();
    f.main.set_status("Waiting for a call or event, and a long status text to cut");
    PortStatus port;
    port.port = 1;
    port.speed = 2400;
    f.main.set_port_status(port);
    // Thirteen lines for a ten-line window, with the cursor on the last (index 12), so the
    // selected line lies beyond the first ten.
    f.main.set_queue({"2:5020/1042\tcrash 3k", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, 12);
    f.main.set_countdown(" 01:00  ");
    for (int i = 0; i < 20; ++i) f.main.add_log_line(0x0E, std::string(300, 'L'));
    // Two toggles draw both layouts at this size and end in the one it started with.
    f.main.toggle_log_view();
    f.main.toggle_log_view();
    std::vector<PromptField> fields = {{"A label longer than a small screen:", "", 60}};
    std::deque<KeyCode> keys = {'a', 'b', kKeyEnter};
    f.main.prompt(" Prompt ", &fields, keys_from(&keys));
    f.main.set_hidden(true);
    f.main.set_hidden(false);
    f.main.tick();
    EXPECT_EQ(f.term.outside_writes(), 0);
  }
}

TEST(MainScreen, ResizeRedrawsForTheNewSize) {
  // The terminal is 25x80; the screen starts small, grows, then shrinks.
  FakeClock clock;
  // The fake terminal keeps its 25x80 cells throughout, so anything left behind after the shrink
  // can still be read.
  FakeTerminal term(25, 80);
  Screen screen(&term, 6, 12);
  MainScreen main(screen, clock);
  main.draw();
  main.add_log_line(kDefaultLogColour, "kept");
  EXPECT_FALSE(main.layout().has_queue);
  main.resize(25, 80);
  EXPECT_TRUE(main.layout().has_queue);
  EXPECT_TRUE(term.row_text(13).starts_with("┌")) << term.text();
  // The line was logged at 6x12 and now sits at the bottom of the larger log, so the redraw works
  // from the stored log lines and not from the old cells.
  EXPECT_NE(term.row_text(10).find("kept"), std::string::npos) << term.text();
  main.resize(6, 12);
  EXPECT_FALSE(main.layout().has_queue);
  // Nothing of the larger screen is left beyond the new size.
  for (int r = 0; r < 25; ++r) {
    for (int c = 0; c < 80; ++c) {
      if (r >= 6 || c >= 12) {
        ASSERT_EQ(term.cell(r, c).ch, ' ') << r << "," << c;
      }
    }
  }
  EXPECT_EQ(term.outside_writes(), 0);
}

TEST(MainScreen, ClockGoesOnUnderAPromptWithoutPaintingOverIt) {
  Fixture f(25, 80);
  f.main.draw();
  f.main.tick();
  ASSERT_NE(f.term.row_text(14).find("22:13:20"), std::string::npos) << f.term.text();
  std::vector<PromptField> fields = {{"Keyword:", "", 60}, {"Value:", "", 60}};
  std::string during;
  int calls = 0;
  EXPECT_FALSE(f.main.prompt(" Set ", &fields, [&] {
    if (calls++ == 0) {
      // tick() redraws only when the second has changed, so the clock moves seven seconds on, to
      // 22:13:27, before the call.
      f.clock.set_seconds(1'700'000'007);
      f.main.tick();
      f.main.set_status("a status text that runs under the pop-up, if it overlaps it at all");
      f.main.set_countdown(" 00:42  ");
      during = f.term.text();
      return KeyCode{'x'};
    }
    return kKeyEsc;
  }));
  EXPECT_NE(during.find("22:13:27"), std::string::npos) << during;
  EXPECT_NE(during.find("00:42"), std::string::npos) << during;
  EXPECT_NE(during.find("Keyword:"), std::string::npos) << during;
  EXPECT_NE(during.find("Value:"), std::string::npos) << during;
  // Closed, the pop-up leaves the screen as a fresh draw of the same state.
  const std::string after = f.term.text();
  // A full draw must change nothing; a difference would mean that closing the pop-up put back
  // outdated cells.
  f.main.draw();
  EXPECT_EQ(f.term.text(), after);
}

TEST(MainScreen, ResizeRedrawsAnOpenPromptWithWhatWasTyped) {
  FakeClock clock;
  FakeTerminal term(43, 132);
  Screen screen(&term, 25, 80);
  MainScreen main(screen, clock);
  main.draw();
  std::vector<PromptField> fields = {{"Keyword:", "", 60}};
  std::deque<KeyCode> keys = {'a', 'b'};
  std::string after_resize;
  bool resized = false;
  EXPECT_TRUE(main.prompt(" Set ", &fields, [&]() -> KeyCode {
    if (!keys.empty()) {
      KeyCode k = keys.front();
      keys.pop_front();
      return k;
    }
    // The third request for a key resizes with "ab" already typed, then returns c; the fourth gets
    // Enter, which accepts "abc".
    if (!resized) {
      resized = true;
      main.resize(43, 132);
      after_resize = term.text();
      return KeyCode{'c'};
    }
    return kKeyEnter;
  }));
  // The keys after the resize went on into the prompt.
  EXPECT_EQ(fields[0].value, "abc");
  EXPECT_NE(after_resize.find("Keyword:"), std::string::npos) << after_resize;
  EXPECT_NE(after_resize.find(" Set "), std::string::npos) << after_resize;
  EXPECT_NE(after_resize.find("ab"), std::string::npos);
  EXPECT_EQ(term.text().find("Keyword:"), std::string::npos);
  // The resize draws the pop-up again, so this checks that no window from before or after it stays
  // on the stack.
  EXPECT_EQ(main.windows().depth(), 0);
}

TEST(MainScreen, HiddenScreenShowsOnlyItsMarkerLine) {
  Fixture f(25, 80);
  f.main.set_hidden_marker("hidden, Alt-K to show");
  f.main.draw();
  f.main.set_hidden(true);
  // The marker takes row 0 and the other 24 rows are blank, which again makes 25 newlines.
  EXPECT_EQ(f.term.text(), "hidden, Alt-K to show" + std::string(25, '\n'));
}

TEST(MainScreen, TextWindowScrollsAndClosesOnAnyOtherKey) {
  Fixture f(25, 80);
  f.main.draw();
  const std::string before = f.term.text();
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back("line " + std::to_string(i));
  std::vector<std::string> pages;
  // A page is stored before each key is handed out: the first view, the view after PgDn and the
  // view after End. There are three keys for three requests, so Esc has to close the window.
  std::deque<KeyCode> keys = {kKeyPgDn, kKeyEnd, kKeyEsc};
  f.main.show_text(" Help ", lines, [&] {
    pages.push_back(f.term.text());
    KeyCode k = keys.front();
    keys.pop_front();
    return k;
  });
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find(" Help "), std::string::npos);
  EXPECT_NE(pages[0].find("line 0 "), std::string::npos);
  EXPECT_EQ(pages[0].find("line 30"), std::string::npos);
  EXPECT_EQ(pages[1].find("line 0 "), std::string::npos);
  EXPECT_NE(pages[2].find("line 39"), std::string::npos);
  EXPECT_EQ(f.term.text(), before);
}

TEST(MainScreen, ShowsTheOwnAddressAndSystemName) {
  Fixture f(25, 80);
  f.main.draw();
  f.main.set_identity("2:5020/1", "Korvex Test BBS");
  EXPECT_NE(f.term.text().find("2:5020/1"), std::string::npos) << f.term.text();
  EXPECT_NE(f.term.text().find("Korvex Test BBS"), std::string::npos);
}

TEST(Console, HeadlessDoesNothingButKeepsTheStuffedKeys) {
  // The test needs init_screen to find no terminal, so it is skipped when standard output is one.
  if (stdout_is_tty()) GTEST_SKIP() << "standard output is a terminal";
  ScreenOptions options;
  EXPECT_EQ(init_screen(options), ScreenStart::kHeadless);
  EXPECT_FALSE(screen_active());
  EXPECT_EQ(main_screen(), nullptr);
  screen_log_line(kDefaultLogColour, "nowhere");
  show_status("nowhere");
  EXPECT_FALSE(handle_screen_key(kKeyAltK));
  EXPECT_FALSE(screen_hidden());
  std::vector<PromptField> fields = {{"x", "", 5}};
  EXPECT_FALSE(screen_prompt(" P ", &fields));
  // The key queues are reached through a global function, so keys left from earlier use are
  // dropped first; otherwise get_key() could return one of them instead of Alt-X.
  key_queues().clear_keys();
  EXPECT_EQ(feed_key_macro("<Alt-X>"), KeyQueueResult::kOk);
  ASSERT_TRUE(key_ready());
  EXPECT_EQ(get_key(), kKeyAltX);
  EXPECT_TRUE(key_queues().last_key_was_stuffed());
  shutdown_screen();
}

}  // namespace
}  // namespace korvex
