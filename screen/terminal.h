// The screen's output device: EscapeTerminal writes escape sequences through a
// writer; FakeTerminal keeps the cells in memory for tests.
// Threads: one caller at a time (the Screen serialises its calls).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvex {

// One character cell: a code page 866 byte and a PC text attribute
// (foreground bits 0-3, background bits 4-6, bit 7 bright background).
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Writes cells at row, col onward on one row.
  virtual void draw(int row, int col, std::span<const Cell> cells) = 0;
  // Places the cursor and shows or hides it.
  virtual void set_cursor(int row, int col, bool visible) = 0;
  // Clears the whole terminal (after a resize).
  virtual void clear() = 0;
  // Ends a batch of output: buffered bytes go out now.
  virtual void sync() = 0;
};

// The ANSI SGR parameters of a PC attribute: "0;<fg>;<bg>" with the 16
// colours of the terminal (30-37/90-97 and 40-47/100-107).
[[nodiscard]] std::string sgr_of_attribute(uint8_t attr);

// Escape-sequence output for xterm-like terminals (xterm, tmux, the Linux
// console). Output collects in a buffer until sync().
class EscapeTerminal : public Terminal {
 public:
  using Writer = std::function<void(const std::string& bytes)>;
  EscapeTerminal(Writer writer, bool utf8) : writer_(std::move(writer)), utf8_(utf8) {}

  // Alternate screen, no line wrap, hidden cursor, cleared screen.
  void enter();
  // Attributes reset, line wrap on, cursor shown, alternate screen left.
  void leave();

  void draw(int row, int col, std::span<const Cell> cells) override;
  void set_cursor(int row, int col, bool visible) override;
  void clear() override;
  void sync() override;

 private:
  Writer writer_;
  bool utf8_;
  std::string out_;
  int last_attr_ = -1;
  int cursor_visible_ = -1;
};

// The escape sequence that sets the window title (text in code page 866).
[[nodiscard]] std::string title_sequence(const std::string& oem_text, bool utf8);

// The bytes that put a terminal back into its normal state, usable from a
// signal handler (fixed text, no allocation).
extern const char kTerminalRestoreSequence[];

// An in-memory terminal of a fixed size for tests: keeps every cell drawn,
// counts writes outside its area (which a correct screen never makes).
class FakeTerminal : public Terminal {
 public:
  FakeTerminal(int rows, int cols);
  void draw(int row, int col, std::span<const Cell> cells) override;
  void set_cursor(int row, int col, bool visible) override;
  void clear() override;
  void sync() override { ++syncs_; }

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Cell cell(int row, int col) const { return cells_[row * cols_ + col]; }
  // One row as UTF-8 text, trailing blanks kept.
  std::string row_text(int row) const;
  // All rows joined with line ends, trailing blanks of each row removed.
  std::string text() const;
  int outside_writes() const { return outside_; }
  int cells_drawn() const { return drawn_; }
  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  bool cursor_visible() const { return cursor_visible_; }
  int syncs() const { return syncs_; }

 private:
  int rows_;
  int cols_;
  std::vector<Cell> cells_;
  int outside_ = 0;
  int drawn_ = 0;
  int cursor_row_ = 0;
  int cursor_col_ = 0;
  bool cursor_visible_ = true;
  int syncs_ = 0;
};

}  // namespace korvex
