/*
 * Keeps pop-up windows in a stack and draws them into one shared Screen. Opening clips the
 * rectangle, saves the cells below, draws the window and pushes it; closing pops from the top and
 * puts cells back in reverse order, so overlapping windows uncover correctly. Printing and cursor
 * moves act on the last window and use coordinates relative to its inside. The cursor found before
 * the first window opened is put back when the stack runs empty.
 */
#include "screen/window.h"

#include <algorithm>

namespace korvex {

Rect Window::inside() const {
  if (flags & (kWindowSingle | kWindowDouble)) {
    // Both corners belong to the rectangle, so 0, 0, 4, 9 has the inside 1, 1, 3, 8. A framed
    // window of 2 by 2 has an empty inside, which print() checks for.
    return Rect{rect.top + 1, rect.left + 1, rect.bottom - 1, rect.right - 1};
  }
  return rect;
}

uint8_t Window::highlight() const {
  if (highlight_colour >= 0) return static_cast<uint8_t>(highlight_colour);
  // With text colour 0x1F this gives 0xF1: foreground and background change places.
  return static_cast<uint8_t>(((text_colour & 0x0F) << 4) | ((text_colour >> 4) & 0x0F));
}

void draw_frame(Screen& screen, Rect r, const char* style, uint8_t frame_colour,
                std::string_view title, uint8_t title_colour) {
  if (r.empty()) return;
  // The style is indexed from 0 to 7, so it must hold eight characters in the order of
  // kSingleFrame. The cast keeps bytes above 0x7F positive where char is signed.
  auto ch = [style](int i) { return static_cast<uint8_t>(style[i]); };
  ScreenBatch batch(screen);
  for (int c = r.left + 1; c < r.right; ++c) {
    screen.put_char(r.top, c, ch(0), frame_colour);
    screen.put_char(r.bottom, c, ch(2), frame_colour);
  }
  for (int row = r.top + 1; row < r.bottom; ++row) {
    screen.put_char(row, r.left, ch(1), frame_colour);
    screen.put_char(row, r.right, ch(3), frame_colour);
  }
  screen.put_char(r.top, r.left, ch(4), frame_colour);
  screen.put_char(r.top, r.right, ch(5), frame_colour);
  screen.put_char(r.bottom, r.left, ch(6), frame_colour);
  screen.put_char(r.bottom, r.right, ch(7), frame_colour);
  int room = r.width() - 2;
  if (!title.empty() && room > 0) {
    int len = std::min(static_cast<int>(title.size()), room);
    // Centres the title between the corners: with 12 columns the room is 10, and a title of 4
    // starts at left + 4. An odd remainder goes to the right side.
    int col = r.left + 1 + (room - len) / 2;
    screen.put_string(r.top, col, title.substr(0, static_cast<size_t>(len)), title_colour, len);
  }
}

// Frees the windows without touching the screen; a caller who wants the covered cells back calls
// close_all() first.
WindowStack::~WindowStack() { stack_.clear(); }

bool WindowStack::covers(int row, int col) const {
  for (const auto& w : stack_) {
    Rect r = w->rect;
    // The shadow counts as one larger rectangle, the same one open_window() saves, so the
    // top-right and bottom-left corners where no shadow is drawn are covered as well.
    if (w->flags & kWindowShadow) {
      r.bottom += 1;
      r.right += 2;
    }
    if (row >= r.top && row <= r.bottom && col >= r.left && col <= r.right) return true;
  }
  return false;
}

Window* WindowStack::open_window(int top, int left, int bottom, int right, uint16_t flags,
                                 uint8_t frame_colour, uint8_t title_colour, uint8_t text_colour,
                                 int highlight_colour, std::string_view title) {
  const int rows = screen_.rows();
  const int cols = screen_.cols();
  Rect r{std::max(top, 0), std::max(left, 0), std::min(bottom, rows - 1),
         std::min(right, cols - 1)};
  if (r.empty()) return nullptr;
  // A shadow needs one row below and two columns to the right.
  if (r.bottom >= rows - 1 || r.right >= cols - 2) flags &= static_cast<uint16_t>(~kWindowShadow);
  // A frame needs room for its two edges on each axis.
  if ((flags & (kWindowSingle | kWindowDouble)) && (r.height() < 2 || r.width() < 2)) {
    flags &= static_cast<uint16_t>(~(kWindowSingle | kWindowDouble));
  }

  // Recorded for the first window only, and before place_cursor() runs; after that the cursor
  // belongs to the windows.
  if (stack_.empty()) {
    base_row_ = screen_.cursor_row();
    base_col_ = screen_.cursor_col();
    base_visible_ = screen_.cursor_visible();
  }

  auto w = std::make_unique<Window>();
  w->rect = r;
  // These are the flags after the shadow or frame may have been dropped, so inside() and covers()
  // agree with what is drawn.
  w->flags = flags;
  w->frame_colour = frame_colour;
  w->title_colour = title_colour;
  w->text_colour = text_colour;
  w->highlight_colour = highlight_colour;
  w->title = std::string(title);
  // Must be read before the push below, while current() is still the window underneath, or null
  // for the first one.
  w->below = current();

  if (!(flags & kWindowNoSave)) {
    Rect under = r;
    if (flags & kWindowShadow) {
      under.bottom += 1;
      under.right += 2;
    }
    // The save has to come before the fill and the shadow, both of which change these cells.
    w->saved = std::make_unique<Block>(screen_.save_block(under));
  }

  ScreenBatch batch(screen_);
  screen_.fill(w->inside(), ' ', text_colour);
  if (flags & kWindowDouble) {
    draw_frame(screen_, r, kDoubleFrame, frame_colour, title, title_colour);
  } else if (flags & kWindowSingle) {
    draw_frame(screen_, r, kSingleFrame, frame_colour, title, title_colour);
  }
  if (flags & kWindowShadow) {
    // The shadow is the window shifted by one row and two columns. For 2, 5, 6, 20 it darkens
    // columns 7 to 22 of row 7, then columns 21 and 22 of rows 3 to 6.
    for (int c = r.left + 2; c <= r.right + 2; ++c) screen_.set_attr(r.bottom + 1, c, kShadowAttr);
    for (int row = r.top + 1; row <= r.bottom; ++row) {
      screen_.set_attr(row, r.right + 1, kShadowAttr);
      screen_.set_attr(row, r.right + 2, kShadowAttr);
    }
  }
  stack_.push_back(std::move(w));
  // w is empty after the move, so the window is reached through the stack. The returned pointer
  // stays valid until the window closes, because growing the vector moves only the owning
  // pointers.
  place_cursor(*stack_.back());
  return stack_.back().get();
}

void WindowStack::close_window(Window* window) {
  if (stack_.empty()) return;
  if (window == nullptr) window = stack_.back().get();
  auto it = std::find_if(stack_.begin(), stack_.end(),
                         [window](const std::unique_ptr<Window>& p) { return p.get() == window; });
  // A pointer that is not in the stack is only compared, never followed. Without this return the
  // loop below would find no match and close all windows.
  if (it == stack_.end()) return;
  ScreenBatch batch(screen_);
  // Windows above the one closed go first, each putting back what it covered.
  while (!stack_.empty()) {
    std::unique_ptr<Window> w = std::move(stack_.back());
    stack_.pop_back();
    if (w->saved) {
      screen_.restore_block(*w->saved);
    } else {
      // Nothing was saved, so the area is blanked in the text colour of the window below. That
      // window is lower in the stack and therefore still alive.
      uint8_t attr = w->below != nullptr ? w->below->text_colour : 0x07;
      screen_.fill(w->rect, ' ', attr);
    }
    if (w.get() == window) break;
  }
  if (stack_.empty()) {
    screen_.set_cursor(base_row_, base_col_);
    screen_.show_cursor(base_visible_);
  } else {
    place_cursor(*stack_.back());
  }
}

void WindowStack::close_all() {
  // Closing the bottom window takes down those above it too.
  if (!stack_.empty()) close_window(stack_.front().get());
}

void WindowStack::place_cursor(const Window& w) {
  Rect in = w.inside();
  screen_.set_cursor(in.top + w.cursor_row, in.left + w.cursor_col);
  screen_.show_cursor((w.flags & kWindowCursor) != 0);
}

void WindowStack::print(std::string_view text) {
  Window* w = current();
  if (w == nullptr) return;
  Rect in = w->inside();
  if (in.empty()) return;
  ScreenBatch batch(screen_);
  for (char c : text) {
    if (c == '\r') {
      w->cursor_col = 0;
      continue;
    }
    if (c != '\n') {
      // A full line wraps only when another character arrives. With a width of 10, ten characters
      // leave the column at 10, and a following '\n' moves down one row, not two.
      if (w->cursor_col >= in.width()) {
        w->cursor_col = 0;
        ++w->cursor_row;
      }
      if (w->cursor_row >= in.height()) {
        screen_.scroll_up(in, 1, w->text_colour);
        w->cursor_row = in.height() - 1;
      }
      screen_.put_char(in.top + w->cursor_row, in.left + w->cursor_col, static_cast<uint8_t>(c),
                       w->text_colour);
      ++w->cursor_col;
      continue;
    }
    w->cursor_col = 0;
    ++w->cursor_row;
    if (w->cursor_row >= in.height()) {
      // Scrolling happens as soon as the line ends, so the bottom row is already blank before more
      // text comes.
      screen_.scroll_up(in, 1, w->text_colour);
      w->cursor_row = in.height() - 1;
    }
  }
  place_cursor(*w);
}

void WindowStack::print_at(int row, int col, std::string_view text, uint8_t attr) {
  Window* w = current();
  if (w == nullptr) return;
  Rect in = w->inside();
  // Text that starts outside the inside is dropped whole; only its right end is cut. The printing
  // position does not move.
  if (row < 0 || row >= in.height() || col < 0 || col >= in.width()) return;
  screen_.put_string(in.top + row, in.left + col, text, attr, in.width() - col);
}

void WindowStack::move_cursor(int row, int col) {
  Window* w = current();
  if (w == nullptr) return;
  Rect in = w->inside();
  // The inner max keeps the upper bound from falling below 0 for an empty inside, since std::clamp
  // is undefined when its bounds are reversed.
  w->cursor_row = std::clamp(row, 0, std::max(in.height() - 1, 0));
  w->cursor_col = std::clamp(col, 0, std::max(in.width() - 1, 0));
  place_cursor(*w);
}

}  // namespace korvex
