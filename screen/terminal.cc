/*
 * Turns screen cells into escape sequences, collected in one buffer that goes to the writer in a
 * single piece at sync(). The escape terminal remembers the attribute and cursor visibility it
 * last sent and leaves out sequences that would change nothing, so code that resets the terminal's
 * colours must also forget the remembered attribute. The fake terminal stores the cells in an
 * array instead and counts those that fall outside it.
 */
#include "screen/terminal.h"

#include <cstdio>

#include "screen/charset.h"

namespace korvex {
namespace {

// PC colour order (black, blue, green, cyan, red, magenta, brown, grey) to the
// ANSI order (black, red, green, yellow, blue, magenta, cyan, white).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

// Reset attributes, line wrap on, cursor shown, leave the alternate screen.
const char kTerminalRestoreSequence[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

// Bit 3 of each half picks the bright range and the low three bits go through kPcToAnsi. For 0x2C
// the foreground 12 gives 90 + 1 = 91 and the background 2 gives 40 + 2 = 42, so the result is
// "0;91;42".
std::string sgr_of_attribute(uint8_t attr) {
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x0F;
  char buf[32];
  snprintf(buf, sizeof buf, "0;%d;%d", (fg & 8 ? 90 : 30) + kPcToAnsi[fg & 7],
           (bg & 8 ? 100 : 40) + kPcToAnsi[bg & 7]);
  return buf;
}

void EscapeTerminal::enter() {
  out_ += "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";
  // No attribute byte equals -1, so the next draw() sends its colour in full.
  last_attr_ = -1;
  cursor_visible_ = 0;
  sync();
}

void EscapeTerminal::leave() {
  out_ += kTerminalRestoreSequence;
  last_attr_ = -1;
  cursor_visible_ = 1;
  sync();
}

void EscapeTerminal::draw(int row, int col, std::span<const Cell> cells) {
  if (cells.empty()) return;
  char buf[32];
  snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
  out_ += buf;
  for (const Cell& cell : cells) {
    if (cell.attr != last_attr_) {
      out_ += "\x1b[";
      out_ += sgr_of_attribute(cell.attr);
      out_ += 'm';
      last_attr_ = cell.attr;
    }
    append_terminal_char(cell.ch, utf8_, &out_);
  }
}

void EscapeTerminal::set_cursor(int row, int col, bool visible) {
  char buf[32];
  snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
  out_ += buf;
  // The position is sent on each call because draw() moves the cursor too; only the visibility is
  // compared with what was sent before.
  if (static_cast<int>(visible) != cursor_visible_) {
    out_ += visible ? "\x1b[?25h" : "\x1b[?25l";
    cursor_visible_ = visible;
  }
}

void EscapeTerminal::clear() {
  out_ += "\x1b[0m\x1b[2J";
  last_attr_ = -1;
}

std::string title_sequence(const std::string& oem_text, bool utf8) {
  std::string out = "\x1b]2;";
  for (char c : oem_text) {
    // A signed char would make bytes from 0x80 up negative, and the test below would drop them.
    auto u = static_cast<uint8_t>(c);
    if (u < 0x20 || u == 0x7F) continue;  // no control bytes inside the OSC
    append_terminal_char(u, utf8, &out);
  }
  out += "\x07";
  return out;
}

void EscapeTerminal::sync() {
  if (out_.empty()) return;
  writer_(out_);
  out_.clear();
}

FakeTerminal::FakeTerminal(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(static_cast<size_t>(rows * cols)) {}

void FakeTerminal::draw(int row, int col, std::span<const Cell> cells) {
  for (const Cell& cell : cells) {
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_) {
      ++outside_;
    } else {
      cells_[row * cols_ + col] = cell;
      ++drawn_;
    }
    // Advances past outside cells too, so a run that starts left of column 0 still puts its later
    // cells in the right columns.
    ++col;
  }
}

void FakeTerminal::set_cursor(int row, int col, bool visible) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) ++outside_;
  cursor_row_ = row;
  cursor_col_ = col;
  cursor_visible_ = visible;
}

void FakeTerminal::clear() {
  for (Cell& c : cells_) c = Cell{};
}

std::string FakeTerminal::row_text(int row) const {
  std::string s;
  for (int c = 0; c < cols_; ++c) append_terminal_char(cells_[row * cols_ + c].ch, true, &s);
  return s;
}

std::string FakeTerminal::text() const {
  std::string all;
  for (int r = 0; r < rows_; ++r) {
    std::string line = row_text(r);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    all += line;
    all += '\n';
  }
  return all;
}

}  // namespace korvex
