// Stacked pop-up windows: clipping, single/double code page 437 frames, a
// centred title, a shadow, saved and restored cells, printing inside.
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen.h"

namespace korvex {

// Window flags.
inline constexpr uint16_t kWindowCursor = 0x02;  // cursor visible inside
inline constexpr uint16_t kWindowShadow = 0x04;
inline constexpr uint16_t kWindowSingle = 0x10;   // single frame
inline constexpr uint16_t kWindowDouble = 0x20;   // double frame
inline constexpr uint16_t kWindowNoSave = 0x100;  // do not save the cells under it

// Frame characters in the order top, left, bottom, right edge, then the
// top-left, top-right, bottom-left and bottom-right corners (code page 437).
inline constexpr char kSingleFrame[] = "\xC4\xB3\xC4\xB3\xDA\xBF\xC0\xD9";
inline constexpr char kDoubleFrame[] = "\xCD\xBA\xCD\xBA\xC9\xBB\xC8\xBC";

// Attribute of the cells a shadow falls on: dark grey on black.
inline constexpr uint8_t kShadowAttr = 0x08;

struct Window {
  Rect rect;  // after clipping, frame included
  uint16_t flags = 0;
  uint8_t frame_colour = 0x07;
  uint8_t title_colour = 0x07;
  uint8_t text_colour = 0x07;
  int highlight_colour = -1;  // negative: text colour with its nibbles swapped
  // Printing position inside the window, relative to the inside.
  int cursor_row = 0;
  int cursor_col = 0;
  std::unique_ptr<Block> saved;
  std::string title;
  Window* below = nullptr;

  // The inside (the rectangle less its frame).
  Rect inside() const;
  uint8_t highlight() const;
};

// Draws a frame of the given style (kSingleFrame or kDoubleFrame) around rect
// with an optional centred title.
void draw_frame(Screen& screen, Rect rect, const char* style, uint8_t frame_colour,
                std::string_view title, uint8_t title_colour);

class WindowStack {
 public:
  explicit WindowStack(Screen& screen) : screen_(screen) {}
  ~WindowStack();

  // Opens a window; nullptr when the rectangle is empty after clipping.
  Window* open_window(int top, int left, int bottom, int right, uint16_t flags,
                      uint8_t frame_colour, uint8_t title_colour, uint8_t text_colour,
                      int highlight_colour, std::string_view title);
  // Closes window (nullptr: the current one) and the windows above it.
  void close_window(Window* window = nullptr);
  void close_all();
  Window* current() const { return stack_.empty() ? nullptr : stack_.back().get(); }
  int depth() const { return static_cast<int>(stack_.size()); }
  // True when an open window or its shadow lies over the cell.
  bool covers(int row, int col) const;

  // Prints text in the current window with its text colour: '\n' starts a
  // new line, the inside scrolls at its bottom, long lines wrap.
  void print(std::string_view text);
  // Writes text at a row and column of the current window's inside, cut at
  // its right edge.
  void print_at(int row, int col, std::string_view text, uint8_t attr);
  // Moves the current window's printing position and the screen cursor.
  void move_cursor(int row, int col);

 private:
  void place_cursor(const Window& w);

  Screen& screen_;
  std::vector<std::unique_ptr<Window>> stack_;  // the current window last
  // The cursor before the first window opened.
  int base_row_ = 0;
  int base_col_ = 0;
  bool base_visible_ = false;
};

}  // namespace korvex
