// The screen model: cells of code page 866 character and PC attribute, shadow
// (dirty rectangle) or direct output, blocks, cursor, the update thread.
// Threads: drawing from the main thread; every call takes the screen mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "screen/terminal.h"

namespace korvex {

enum class OutputMode : uint16_t {
  kDirect = 2,  // every write goes to the terminal at once
  kShadow = 3,  // writes go to the copy; a flush sends the dirty rectangle
};

// An inclusive rectangle of cells; empty when top > bottom or left > right.
struct Rect {
  int top = 0;
  int left = 0;
  int bottom = -1;
  int right = -1;
  bool empty() const { return top > bottom || left > right; }
  int height() const { return empty() ? 0 : bottom - top + 1; }
  int width() const { return empty() ? 0 : right - left + 1; }
  bool operator==(const Rect&) const = default;
};

// Cells read from the screen, with the place they came from.
struct Block {
  Rect rect;
  std::vector<Cell> cells;
};

// Colour changes inside strings given to put_string: kColourSet followed by
// an attribute byte switches to that attribute; kColourReset goes back to the
// attribute the call started with.
inline constexpr char kColourSet = '\x01';
inline constexpr char kColourReset = '\x02';

class Screen {
 public:
  // terminal may be null (nothing is sent anywhere).
  Screen(Terminal* terminal, int rows, int cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  int rows() const;
  int cols() const;
  OutputMode mode() const;
  void set_mode(OutputMode mode);

  // Cell output; anything outside the screen is clipped.
  void put_char(int row, int col, uint8_t ch, uint8_t attr);
  // Writes text (with colour changes) from row, col, at most max_width
  // columns (-1: to the right edge). Returns the columns written.
  int put_string(int row, int col, std::string_view text, uint8_t attr, int max_width = -1);
  void fill(Rect rect, uint8_t ch, uint8_t attr);
  // Changes the attribute of one cell and keeps its character (shadows).
  void set_attr(int row, int col, uint8_t attr);
  // Scrolls rect up by n lines; the uncovered lines become blanks of attr.
  void scroll_up(Rect rect, int n, uint8_t attr);

  // Reads the cells of rect (clipped to the screen) into a block.
  Block save_block(Rect rect) const;
  // Writes a block back where it came from (clipped to the screen).
  void restore_block(const Block& block);
  Cell cell(int row, int col) const;

  void set_cursor(int row, int col);
  int cursor_row() const;
  int cursor_col() const;
  void show_cursor(bool visible);
  bool cursor_visible() const;

  // Ends a drawing operation: in shadow mode sends the dirty rectangle (or
  // hands it to the update thread). Writes flush by themselves outside a batch.
  void flush();
  // Clears the terminal itself (its contents no longer match the cells).
  void clear_terminal();
  // Sends every cell again (after a terminal clear or resize).
  void redraw();
  // New size: cells inside both sizes are kept, new ones are blank.
  void resize(int rows, int cols);
  // The dirty rectangle not yet sent (empty after a flush).
  Rect dirty() const;

  // Writes inside a batch flush once, when the outermost batch ends.
  void begin_batch();
  void end_batch();

  // The screen update thread ("-CONAGENT"): flushes hand the rectangle over
  // and the thread writes it to the terminal.
  bool start_update_thread();
  void stop_update_thread();
  bool update_thread_running() const;

 private:
  Rect clip(Rect r) const;
  void touch(Rect r);
  void send(Rect r);
  void flush_locked();
  void put_char_locked(int row, int col, uint8_t ch, uint8_t attr);
  void update_thread_main();

  mutable std::mutex mutex_;
  Terminal* terminal_;
  int rows_;
  int cols_;
  std::vector<Cell> cells_;
  OutputMode mode_ = OutputMode::kShadow;
  Rect dirty_;
  int batch_depth_ = 0;
  int cursor_row_ = 0;
  int cursor_col_ = 0;
  bool cursor_visible_ = true;
  bool cursor_moved_ = false;

  std::thread update_thread_;
  std::condition_variable update_cv_;
  Rect pending_;
  bool pending_flush_ = false;
  bool update_stop_ = false;
  bool update_running_ = false;
};

// Batch guard: Screen::begin_batch / end_batch for a scope.
class ScreenBatch {
 public:
  explicit ScreenBatch(Screen& screen) : screen_(screen) { screen_.begin_batch(); }
  ~ScreenBatch() { screen_.end_batch(); }
  ScreenBatch(const ScreenBatch&) = delete;
  ScreenBatch& operator=(const ScreenBatch&) = delete;

 private:
  Screen& screen_;
};

}  // namespace korvex
