/*
 * Exercises the screen, the code page 866 tables and the escape output without a real terminal.
 * The Screen tests draw through a Screen into a FakeTerminal and then look at the cells that
 * arrived there or at the count of writes outside its area. The EscapeTerminal tests draw cells
 * directly and collect the bytes in a string through the writer, so they call sync() before
 * comparing. Rectangles are given as top, left, bottom, right, with the last row and column
 * included.
 */
#include "screen/screen.h"

#include <gtest/gtest.h>

#include "screen/charset.h"

namespace korvex {
namespace {

TEST(Screen, ShadowModeCollectsADirtyRectangleUntilTheFlush) {
  FakeTerminal term(10, 20);
  Screen screen(&term, 10, 20);
  screen.begin_batch();
  screen.put_char(2, 3, 'a', 0x07);
  screen.put_string(5, 10, "xyz", 0x1F);
  // The rectangle is the union of both writes: the single cell at row 2, column 3 and "xyz" in
  // columns 10 to 12 of row 5. That makes 4 rows of 10 columns, the 40 cells counted after the
  // flush.
  EXPECT_EQ(screen.dirty(), (Rect{2, 3, 5, 12}));
  EXPECT_EQ(term.cell(2, 3).ch, ' ');  // nothing sent yet
  screen.end_batch();
  EXPECT_TRUE(screen.dirty().empty());
  EXPECT_EQ(term.cell(2, 3), (Cell{'a', 0x07}));
  EXPECT_EQ(term.cell(5, 12), (Cell{'z', 0x1F}));
  // Only the dirty rectangle went out.
  EXPECT_EQ(term.cells_drawn(), 4 * 10);
}

TEST(Screen, DirectModeSendsEveryWriteAtOnce) {
  FakeTerminal term(5, 10);
  Screen screen(&term, 5, 10);
  screen.set_mode(OutputMode::kDirect);
  screen.begin_batch();  // has no effect in direct mode
  screen.put_char(4, 9, 'Z', 0x4E);  // the bottom-right cell
  // Checked while the batch is still open, so a write that waited for end_batch() would fail here.
  EXPECT_EQ(term.cell(4, 9), (Cell{'Z', 0x4E}));
  EXPECT_TRUE(screen.dirty().empty());
  screen.end_batch();
}

TEST(Screen, WritesOutsideTheScreenAreClipped) {
  FakeTerminal term(4, 6);
  Screen screen(&term, 4, 6);
  screen.put_char(-1, 0, 'x', 7);
  screen.put_char(0, 6, 'x', 7);
  screen.put_char(4, 0, 'x', 7);
  // Only columns 4 and 5 are left in a row of 6, and the result counts the cells written, not the
  // characters given.
  EXPECT_EQ(screen.put_string(1, 4, "abcdef", 7), 2);
  EXPECT_EQ(screen.put_string(1, -3, "abcdef", 7), 3);  // "def" from column 0
  screen.fill(Rect{-5, -5, 50, 50}, '#', 0x70);
  screen.scroll_up(Rect{-1, -1, 10, 10}, 3, 7);
  screen.set_attr(9, 9, 0x08);
  // Rows and columns 2 to 7 make the 36 cells of the block, of which just rows 2 and 3, columns 2
  // to 5, lie on the screen.
  screen.restore_block(Block{Rect{2, 2, 7, 7}, std::vector<Cell>(36)});
  screen.set_cursor(100, 100);
  EXPECT_EQ(term.outside_writes(), 0);
}

TEST(Screen, StringColourChanges) {
  FakeTerminal term(2, 20);
  Screen screen(&term, 2, 20);
  // The byte after kColourSet is the new attribute, and kColourReset goes back to the one passed
  // to put_string(). The marks take no cells, so the result is 3.
  std::string text = std::string("a") + kColourSet + '\x4F' + "b" + kColourReset + "c";
  EXPECT_EQ(screen.put_string(0, 0, text, 0x07), 3);
  EXPECT_EQ(term.cell(0, 0), (Cell{'a', 0x07}));
  EXPECT_EQ(term.cell(0, 1), (Cell{'b', 0x4F}));
  EXPECT_EQ(term.cell(0, 2), (Cell{'c', 0x07}));
}

TEST(Screen, ScrollUpMovesLinesAndBlanksTheBottom) {
  FakeTerminal term(4, 3);
  Screen screen(&term, 4, 3);
  for (int r = 0; r < 4; ++r) screen.put_char(r, 1, static_cast<uint8_t>('0' + r), 7);
  // Only rows 1 to 3 scroll: the '1' is lost, '2' and '3' move up, and row 0 keeps its '0'. The
  // freed row takes the attribute passed in.
  screen.scroll_up(Rect{1, 0, 3, 2}, 1, 0x17);
  EXPECT_EQ(term.cell(0, 1).ch, '0');
  EXPECT_EQ(term.cell(1, 1).ch, '2');
  EXPECT_EQ(term.cell(2, 1).ch, '3');
  EXPECT_EQ(term.cell(3, 1), (Cell{' ', 0x17}));
}

TEST(Screen, SavedBlockComesBackExactly) {
  FakeTerminal term(6, 8);
  Screen screen(&term, 6, 8);
  screen.put_string(2, 2, "ABCD", 0x1E);
  // The block is wider than the text, so blank cells around "ABCD" must come back too, while the
  // cell at 0, 0 lies outside it and keeps the fill.
  Block saved = screen.save_block(Rect{1, 1, 3, 6});
  screen.fill(Rect{0, 0, 5, 7}, '.', 0x70);
  screen.restore_block(saved);
  EXPECT_EQ(term.cell(2, 2), (Cell{'A', 0x1E}));
  EXPECT_EQ(term.cell(1, 1), (Cell{' ', 0x07}));
  EXPECT_EQ(term.cell(0, 0), (Cell{'.', 0x70}));
}

TEST(Screen, ResizeKeepsTheCommonCellsAndClipsOldBlocks) {
  FakeTerminal term(10, 10);
  Screen screen(&term, 10, 10);
  screen.put_char(1, 1, 'k', 7);
  Block old = screen.save_block(Rect{0, 0, 9, 9});
  screen.resize(3, 4);
  // Reads the Screen's own copy of the cells, not the terminal's.
  EXPECT_EQ(screen.cell(1, 1).ch, 'k');
  screen.restore_block(old);  // larger than the screen now: clipped
  screen.put_char(2, 3, 'e', 7);
  EXPECT_EQ(term.outside_writes(), 0);
}

TEST(Screen, UpdateThreadWritesWhatWasFlushed) {
  FakeTerminal term(5, 10);
  Screen screen(&term, 5, 10);
  ASSERT_TRUE(screen.start_update_thread());
  // The row follows from the column here, so writes ten apart hit the same cell and the last ten,
  // 40 to 49, decide the result. Write 49 leaves 'x' at 4, 9 and write 40 leaves 'o' at 0, 0.
  for (int i = 0; i < 50; ++i) screen.put_char(i % 5, i % 10, static_cast<uint8_t>('a' + i % 26), 7);
  screen.stop_update_thread();  // whatever is pending goes out
  EXPECT_EQ(term.cell(4, 9).ch, 'a' + 49 % 26);
  EXPECT_EQ(term.cell(0, 0).ch, 'a' + 40 % 26);
}

TEST(Charset, MapsCodePage866AndTheFrameCharacters) {
  struct Case {
    uint8_t oem;
    uint32_t unicode;
    char ascii;
  };
  const Case kCases[] = {
      {'A', 'A', 'A'},      {0x80, 0x0410, '?'},  {0xAF, 0x043F, '?'}, {0xE0, 0x0440, '?'},
      {0xF0, 0x0401, '?'},  {0xC4, 0x2500, '-'},  {0xB3, 0x2502, '|'}, {0xDA, 0x250C, '+'},
      {0xCD, 0x2550, '='},  {0xBA, 0x2551, '|'},  {0xC9, 0x2554, '+'}, {0xBC, 0x255D, '+'},
      {0xDB, 0x2588, '#'},  {0xFF, 0x00A0, ' '},  {0x07, ' ', ' '},    {0x7F, ' ', ' '},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.oem));
    EXPECT_EQ(cp866_to_unicode(c.oem), c.unicode);
    EXPECT_EQ(cp866_to_ascii(c.oem), c.ascii);
    // Control bytes and 0x7F are shown as a blank, so their Unicode value leads back to the space
    // and not to the byte.
    if (c.oem >= 0x20 && c.oem != 0x7F) {
      EXPECT_EQ(unicode_to_cp866(c.unicode), c.oem);
    }
  }
}

TEST(Charset, EveryHighByteRoundTrips) {
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
  // end.
  for (int b = 0x80; b <= 0xFF; ++b) {
    EXPECT_EQ(unicode_to_cp866(cp866_to_unicode(static_cast<uint8_t>(b))), b);
  }
}

TEST(EscapeTerminal, WritesPositionColoursAndUtf8) {
  std::string out;
  EscapeTerminal term([&](const std::string& bytes) { out += bytes; }, true);
  Cell cells[] = {{0xC9, 0x1E}, {'a', 0x1E}, {0x8F, 0x07}};
  term.draw(2, 4, cells);
  term.sync();
  // Positions in the sequence count from 1, so row 2, column 4 becomes 3;5. The colour is sent
  // again only when the attribute changes, hence once for the first two cells. The literal is
  // split before "a" because the hex escape would otherwise swallow that letter.
  EXPECT_EQ(out, "\x1b[3;5H\x1b[0;93;44m\xe2\x95\x94" "a\x1b[0;37;40m\xd0\x9f");
}

TEST(EscapeTerminal, AsciiFallbackKeepsSingleAndDoubleFramesApart) {
  std::string out;
  EscapeTerminal term([&](const std::string& bytes) { out += bytes; }, false);
  Cell cells[] = {{0xC9, 7}, {0xCD, 7}, {0xBA, 7}, {0xDA, 7}, {0xC4, 7}, {0xB3, 7}};
  term.draw(0, 0, cells);
  term.sync();
  // The horizontal edges tell the styles apart, '=' for double and '-' for single; corners and
  // vertical edges look the same in both.
  EXPECT_NE(out.find("+=|+-|"), std::string::npos);
}

TEST(EscapeTerminal, ControlBytesInTextNeverReachTheTerminal) {
  // Log lines carry texts from remote systems: an ESC or BEL inside must not
  // become a terminal command.
  std::string out;
  EscapeTerminal term([&](const std::string& bytes) { out += bytes; }, true);
  // 0x9B is a printable Cyrillic letter in code page 866 but a control code to some terminals, so
  // it has to go out as UTF-8.
  Cell cells[] = {{0x1B, 7}, {'[', 7}, {'2', 7}, {'J', 7}, {0x07, 7}, {0x9B, 7}};
  term.draw(0, 0, cells);
  term.sync();
  // The position sequence holds no 'm', so the first one found ends the colour sequence.
  std::string tail = out.substr(out.find('m') + 1);  // after the position and colour
  // ESC and BEL become blanks instead of vanishing, which keeps the six cells in six columns.
  EXPECT_EQ(tail, " [2J \xd0\xab");
  std::string title = title_sequence("evil\x1b]0;x\x07\x9b", true);
  // A title has no columns to keep, so control bytes are dropped here. The leading ESC and the
  // closing BEL belong to the sequence itself.
  EXPECT_EQ(title, "\x1b]2;evil]0;x\xd0\xab\x07");
}

TEST(EscapeTerminal, AttributesMapToSixteenColours) {
  struct Case {
    uint8_t attr;
    const char* sgr;
  };
  // PC attributes and ANSI number red and blue the other way round: in 0x4E background 4 is red,
  // which is 41, and foreground 14 is yellow, which is 93.
  const Case kCases[] = {
      {0x07, "0;37;40"}, {0x0F, "0;97;40"}, {0x1F, "0;97;44"}, {0x4E, "0;93;41"},
      {0x30, "0;30;46"}, {0x08, "0;90;40"}, {0xF0, "0;30;107"}, {0x2C, "0;91;42"},
      {0x51, "0;34;45"}, {0x63, "0;36;43"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sgr);
    EXPECT_EQ(sgr_of_attribute(c.attr), c.sgr);
  }
}

TEST(EscapeTerminal, RestoreSequenceShowsTheCursorAndLeavesTheAlternateScreen) {
  std::string seq = kTerminalRestoreSequence;
  EXPECT_NE(seq.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(seq.find("\x1b[?1049l"), std::string::npos);
  // Line wrap has to come back on because enter() turns it off. The pieces are searched for one by
  // one, so their order is not checked.
  EXPECT_NE(seq.find("\x1b[?7h"), std::string::npos);
  EXPECT_NE(seq.find("\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace korvex
