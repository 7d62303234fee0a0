/*
 * Opens, prints in and closes windows on a 25 by 80 screen and compares the cells that reached a
 * FakeTerminal. The clipping and shadow rules run as tables of cases, each case with a fixture of
 * its own, so nothing is left over from the one before. Several tests first fill the screen with a
 * pattern, which makes a cell that was not put back visible after the close.
 */
#include "screen/window.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

constexpr int kRows = 25;
constexpr int kCols = 80;

// The order of the members matters: the screen points to the terminal and the stack refers to the
// screen, so each must be built after the one it uses and destroyed before it.
struct Fixture {
  FakeTerminal term{kRows, kCols};
  Screen screen{&term, kRows, kCols};
  WindowStack windows{screen};
};

TEST(OpenWindow, ClipsTheRectangleToTheScreen) {
  struct Case {
    const char* name;
    Rect asked;
    Rect got;
  };
  // Edges are inclusive, so the largest result is row 24 and column 79. Each edge is cut by
  // itself: the third case keeps its top left corner and loses only what lies beyond.
  const Case kCases[] = {
      {"inside", {2, 3, 10, 40}, {2, 3, 10, 40}},
      {"negative top and left", {-4, -9, 5, 5}, {0, 0, 5, 5}},
      {"beyond bottom and right", {20, 70, 40, 200}, {20, 70, 24, 79}},
      {"whole screen and more", {-1, -1, 99, 99}, {0, 0, 24, 79}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Window* w = f.windows.open_window(c.asked.top, c.asked.left, c.asked.bottom, c.asked.right,
                                      kWindowSingle | kWindowShadow, 7, 7, 7, -1, "");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->rect, c.got);
    EXPECT_EQ(f.term.outside_writes(), 0);
  }
}

TEST(OpenWindow, EmptyAfterClippingGivesNoWindow) {
  Fixture f;
  // Three ways to end up empty: below the screen (rows 30 to 24 after clipping), bottom above top
  // as asked, and right of the screen (columns 90 to 79).
  EXPECT_EQ(f.windows.open_window(30, 0, 40, 10, kWindowSingle, 7, 7, 7, -1, ""), nullptr);
  EXPECT_EQ(f.windows.open_window(5, 10, 4, 20, kWindowSingle, 7, 7, 7, -1, ""), nullptr);
  EXPECT_EQ(f.windows.open_window(0, 90, 5, 100, kWindowSingle, 7, 7, 7, -1, ""), nullptr);
  EXPECT_EQ(f.windows.depth(), 0);
}

TEST(OpenWindow, ShadowOnlyWhereThereIsRoomForIt) {
  struct Case {
    const char* name;
    Rect asked;
    bool shadow;
  };
  // A shadow needs one more row and two more columns, so the last edges that still allow it are
  // row 23 and column 77. The cases stand on both sides of these limits, and one checks that the
  // clipped edge counts, not the one asked for.
  const Case kCases[] = {
      {"room on both sides", {5, 5, 10, 20}, true},
      {"bottom edge on the last row", {20, 5, kRows - 1, 20}, false},
      {"bottom clipped to the last row", {20, 5, kRows + 3, 20}, false},
      {"right edge on the last-but-one column", {5, 60, 10, kCols - 2}, false},
      {"right edge on the last column", {5, 60, 10, kCols - 1}, false},
      {"right edge two columns from the edge", {5, 60, 10, kCols - 3}, true},
      {"bottom one row above the last", {5, 5, kRows - 2, 20}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Neither the window nor the shadow uses attribute 0x1E, so a cell that still has it was left
    // alone or put back.
    f.screen.fill(Rect{0, 0, kRows - 1, kCols - 1}, 'x', 0x1E);
    Window* w = f.windows.open_window(c.asked.top, c.asked.left, c.asked.bottom, c.asked.right,
                                      kWindowDouble | kWindowShadow, 0x1F, 0x1F, 0x17, -1, "T");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ((w->flags & kWindowShadow) != 0, c.shadow);
    const Rect& r = w->rect;
    if (c.shadow) {
      // One row below from two columns in, two columns at the right from one
      // row down: the attribute changes, the character stays.
      EXPECT_EQ(f.term.cell(r.bottom + 1, r.left + 2), (Cell{'x', kShadowAttr}));
      EXPECT_EQ(f.term.cell(r.bottom + 1, r.right + 2), (Cell{'x', kShadowAttr}));
      EXPECT_EQ(f.term.cell(r.top + 1, r.right + 1), (Cell{'x', kShadowAttr}));
      EXPECT_EQ(f.term.cell(r.top + 1, r.right + 2), (Cell{'x', kShadowAttr}));
      // This cell and the next lie just beside the shadow's two ends, left of the bottom strip and
      // above the right one, and must keep the old attribute.
      EXPECT_EQ(f.term.cell(r.bottom + 1, r.left + 1), (Cell{'x', 0x1E}));
      EXPECT_EQ(f.term.cell(r.top, r.right + 1), (Cell{'x', 0x1E}));
      EXPECT_EQ(f.term.cell(r.bottom + 1, r.right + 3), (Cell{'x', 0x1E}));
    } else {
      for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col < kCols; ++col) {
          // Nothing else here draws with kShadowAttr, so one such cell anywhere means that a
          // shadow was drawn.
          ASSERT_NE(f.term.cell(row, col).attr, kShadowAttr) << row << "," << col;
        }
      }
    }
    f.windows.close_window();
    // The whole screen is compared, so the cells under the shadow must come back as well as those
    // under the window.
    for (int row = 0; row < kRows; ++row) {
      for (int col = 0; col < kCols; ++col) {
        ASSERT_EQ(f.term.cell(row, col), (Cell{'x', 0x1E})) << row << "," << col;
      }
    }
  }
}

TEST(OpenWindow, DrawsTheFrameAndCentresTheTitle) {
  Fixture f;
  Window* w = f.windows.open_window(2, 10, 6, 21, kWindowDouble, 0x1F, 0x1E, 0x17, -1, "Poll");
  ASSERT_NE(w, nullptr);
  // row_text() gives UTF-8, where a byte offset equals a column only while the cells before it are
  // single bytes; here they are ten blanks. The frame takes 12 columns, which leaves 80 - 10 - 12
  // = 58 blanks after it.
  EXPECT_EQ(f.term.row_text(2).substr(10 * 1), "╔═══Poll═══╗" + std::string(58, ' '));
  EXPECT_EQ(f.term.cell(2, 10), (Cell{0xC9, 0x1F}));
  EXPECT_EQ(f.term.cell(2, 14), (Cell{'P', 0x1E}));
  EXPECT_EQ(f.term.cell(6, 21), (Cell{0xBC, 0x1F}));
  EXPECT_EQ(f.term.cell(4, 10), (Cell{0xBA, 0x1F}));
  EXPECT_EQ(f.term.cell(4, 15), (Cell{' ', 0x17}));
  // Six columns leave room for four characters between the corners, so the title is cut to "much".
  Window* s = f.windows.open_window(8, 0, 10, 5, kWindowSingle, 7, 7, 7, -1, "much too long");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(f.term.row_text(8).starts_with("┌much┐ ")) << f.term.row_text(8);
}

TEST(OpenWindow, HighlightDefaultsToTheSwappedTextColour) {
  Fixture f;
  Window* w = f.windows.open_window(1, 1, 5, 20, kWindowSingle, 7, 7, 0x1E, -1, "");
  ASSERT_NE(w, nullptr);
  // The text colour 0x1E with its halves swapped; a highlight colour of 0 or more is used as it
  // is.
  EXPECT_EQ(w->highlight(), 0xE1);
  w->highlight_colour = 0x4F;
  EXPECT_EQ(w->highlight(), 0x4F);
}

TEST(CloseWindow, StackedWindowsRestoreInOrder) {
  Fixture f;
  f.screen.fill(Rect{0, 0, kRows - 1, kCols - 1}, '.', 0x07);
  Window* a = f.windows.open_window(2, 2, 12, 40, kWindowDouble | kWindowShadow, 0x1F, 0x1F, 0x17, -1, "A");
  // Goes into the first window, the only one open so far, at row 3, column 3 of the screen.
  f.windows.print("hello");
  Window* b = f.windows.open_window(5, 20, 15, 60, kWindowSingle | kWindowShadow, 0x4F, 0x4F, 0x47, -1, "B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->below, a);
  EXPECT_EQ(f.windows.current(), b);
  f.windows.close_window();
  EXPECT_EQ(f.windows.current(), a);
  EXPECT_EQ(f.term.cell(3, 3), (Cell{'h', 0x17}));
  // Only the second window covered this cell, so its own saved block must bring the '.' back.
  EXPECT_EQ(f.term.cell(14, 50), (Cell{'.', 0x07}));
  f.windows.close_window();
  EXPECT_EQ(f.term.cell(3, 3), (Cell{'.', 0x07}));
  // Part of the first window's shadow, which the second window covered in its turn. The second
  // block gave back the shadowed cell, and only the first one holds the original.
  EXPECT_EQ(f.term.cell(13, 41), (Cell{'.', 0x07}));
}

TEST(CloseWindow, WithoutASavedBlockClearsWithTheTextColourBelow) {
  Fixture f;
  f.screen.fill(Rect{0, 0, kRows - 1, kCols - 1}, '.', 0x07);
  f.windows.open_window(2, 2, 12, 40, kWindowSingle, 7, 7, 0x17, -1, "");
  f.windows.open_window(4, 4, 6, 10, kWindowSingle | kWindowNoSave, 7, 7, 0x47, -1, "");
  f.windows.close_window();
  // Nothing was saved, so the cell becomes a blank in the colour of the window below and not the
  // text that was there.
  EXPECT_EQ(f.term.cell(5, 5), (Cell{' ', 0x17}));
  f.windows.open_window(20, 50, 22, 60, kWindowSingle | kWindowNoSave, 7, 7, 0x47, -1, "");
  f.windows.close_window();  // the other window stays below it
  // This window does not overlap the other one, yet takes its colour: below means the order on the
  // stack, not the place on the screen.
  EXPECT_EQ(f.term.cell(21, 55), (Cell{' ', 0x17}));
  f.windows.close_all();
  f.windows.open_window(20, 50, 22, 60, kWindowSingle | kWindowNoSave, 7, 7, 0x47, -1, "");
  f.windows.close_window();
  // With no window below, the blanks get the default attribute 0x07.
  EXPECT_EQ(f.term.cell(21, 55), (Cell{' ', 0x07}));
}

TEST(CloseWindow, LastWindowPutsTheCursorBackWhereItWas) {
  Fixture f;
  f.screen.set_cursor(17, 33);
  f.screen.show_cursor(false);
  f.windows.open_window(2, 2, 10, 30, kWindowSingle | kWindowCursor, 7, 7, 7, -1, "");
  f.windows.move_cursor(1, 4);
  // The inside starts at row 3, column 3, so position (1,4) in the window is row 4, column 7 on
  // the screen.
  EXPECT_EQ(f.screen.cursor_row(), 4);
  EXPECT_EQ(f.screen.cursor_col(), 7);
  EXPECT_TRUE(f.screen.cursor_visible());
  f.windows.open_window(5, 5, 8, 20, kWindowSingle, 7, 7, 7, -1, "");
  // The window on top decides about the cursor, and this one was opened without kWindowCursor.
  EXPECT_FALSE(f.screen.cursor_visible());
  f.windows.close_window();
  // The window below gets its own cursor back.
  EXPECT_EQ(f.screen.cursor_row(), 4);
  EXPECT_EQ(f.screen.cursor_col(), 7);
  EXPECT_TRUE(f.screen.cursor_visible());
  f.windows.close_window();
  EXPECT_EQ(f.screen.cursor_row(), 17);
  EXPECT_EQ(f.screen.cursor_col(), 33);
  EXPECT_FALSE(f.screen.cursor_visible());
  // The screen's own record is not enough: the position must have reached the terminal as well.
  EXPECT_EQ(f.term.cursor_row(), 17);
  EXPECT_EQ(f.term.cursor_col(), 33);
}

TEST(WindowPrint, WrapsAndScrollsInsideTheWindow) {
  Fixture f;
  f.screen.fill(Rect{0, 0, kRows - 1, kCols - 1}, '.', 0x07);
  f.windows.open_window(0, 0, 3, 5, kWindowSingle, 7, 7, 0x17, -1, "");
  // Inside: 2 rows of 4 columns.
  f.windows.print("abcdefgh\nij");
  // The 'e' wraps to the second row, and the line end after 'h' scrolls "abcd" away to make room
  // for "ij". The '.' after the frame shows that the scroll stayed inside the window.
  EXPECT_TRUE(f.term.row_text(1).starts_with("│efgh│.")) << f.term.row_text(1);
  EXPECT_TRUE(f.term.row_text(2).starts_with("│ij  │.")) << f.term.row_text(2);
  EXPECT_EQ(f.term.outside_writes(), 0);
}

}  // namespace
}  // namespace korvex
