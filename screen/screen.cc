/*
 * Keeps a grid of cells in memory and sends the changed parts to a Terminal. A drawing call takes
 * the mutex, writes cells_ and hands the changed rectangle to touch, which sends it at once in
 * direct mode or merges it into dirty_ in shadow mode. Outside a batch flush_locked follows
 * immediately; it sends the rectangle itself or, while the update thread runs, merges it into
 * pending_ and wakes that thread. clip, touch, send and the _locked methods expect the mutex to be
 * held, and as it is not recursive they must not call the public methods that lock it.
 */
#include "screen/screen.h"

#include <algorithm>

namespace korvex {
namespace {

// Gives the smallest rectangle around both, which may include unchanged cells: single cells at
// (0,0) and (5,10) give 6 x 11 = 66 cells. Resending those is harmless, since send reads the
// current cells_. Empty ones are left out first, because the default's top and left of 0 would
// stretch the result to the corner.
Rect merge(Rect a, Rect b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return Rect{std::min(a.top, b.top), std::min(a.left, b.left), std::max(a.bottom, b.bottom),
              std::max(a.right, b.right)};
}

}  // namespace

// The minimum of 1 x 1 keeps the ranges 0 to rows_ - 1 and 0 to cols_ - 1 valid for the clamps in
// send. cells_ can be sized from rows_ and cols_ because the class declares them before it.
Screen::Screen(Terminal* terminal, int rows, int cols)
    : terminal_(terminal),
      rows_(std::max(rows, 1)),
      cols_(std::max(cols, 1)),
      cells_(static_cast<size_t>(rows_ * cols_)) {}

// Destroying a std::thread that is still joinable ends the program, so it is joined here. The
// terminal must still exist, as stopping a running thread sends a last flush.
Screen::~Screen() { stop_update_thread(); }

int Screen::rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows_;
}

int Screen::cols() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cols_;
}

OutputMode Screen::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

void Screen::set_mode(OutputMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Direct mode never looks at dirty_ when drawing, so what shadow mode collected goes out before
  // the switch, even inside a batch.
  if (mode_ == OutputMode::kShadow && mode == OutputMode::kDirect) flush_locked();
  mode_ = mode;
}

// A rectangle wholly outside comes back empty: row 30 on a 25-row screen gives top 30 and bottom
// 24.
Rect Screen::clip(Rect r) const {
  r.top = std::max(r.top, 0);
  r.left = std::max(r.left, 0);
  r.bottom = std::min(r.bottom, rows_ - 1);
  r.right = std::min(r.right, cols_ - 1);
  return r;
}

void Screen::touch(Rect r) {
  r = clip(r);
  if (r.empty()) return;
  // Direct output bypasses both the batch and the update thread.
  if (mode_ == OutputMode::kDirect) {
    send(r);
    if (terminal_ != nullptr) terminal_->sync();
    return;
  }
  dirty_ = merge(dirty_, r);
  if (batch_depth_ == 0) flush_locked();
}

void Screen::send(Rect r) {
  if (terminal_ == nullptr) return;
  r = clip(r);
  for (int row = r.top; row <= r.bottom && !r.empty(); ++row) {
    // Cells lie row after row, so one span covers a row's part of the rectangle. It points into
    // cells_, which is why the mutex stays held while drawing.
    const Cell* start = &cells_[static_cast<size_t>(row * cols_ + r.left)];
    terminal_->draw(row, r.left, std::span<const Cell>(start, static_cast<size_t>(r.width())));
  }
  // Sent even when the rectangle is empty, so send(Rect{}) updates just the cursor. The stored
  // position is unchecked and may lie outside after a shrink, hence the clamps.
  terminal_->set_cursor(std::clamp(cursor_row_, 0, rows_ - 1), std::clamp(cursor_col_, 0, cols_ - 1),
                        cursor_visible_);
}

void Screen::flush_locked() {
  if (dirty_.empty() && !cursor_moved_) return;
  Rect r = dirty_;
  dirty_ = Rect{};
  cursor_moved_ = false;
  if (update_running_) {
    // The thread may not have taken the previous rectangle yet, so the new one is merged instead
    // of replacing it.
    pending_ = merge(pending_, r);
    // A separate flag, because a cursor move alone leaves pending_ empty and still has to wake the
    // thread.
    pending_flush_ = true;
    update_cv_.notify_one();
    return;
  }
  if (terminal_ == nullptr) return;
  send(r);
  terminal_->sync();
}

void Screen::put_char_locked(int row, int col, uint8_t ch, uint8_t attr) {
  // Column 80 of an 80-column screen would otherwise index the first cell of the next row.
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return;
  cells_[static_cast<size_t>(row * cols_ + col)] = Cell{ch, attr};
}

void Screen::put_char(int row, int col, uint8_t ch, uint8_t attr) {
  std::lock_guard<std::mutex> lock(mutex_);
  put_char_locked(row, col, ch, attr);
  touch(Rect{row, col, row, col});
}

// Colour bytes take no column and do not count towards max_width or the result. Characters left of
// column 0 are skipped without counting either.
int Screen::put_string(int row, int col, std::string_view text, uint8_t attr, int max_width) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint8_t current = attr;
  int written = 0;
  int c = col;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == kColourSet) {
      // The byte after kColourSet is consumed as an attribute whatever its value, even one equal
      // to kColourReset. A kColourSet at the very end is ignored.
      if (i + 1 < text.size()) current = static_cast<uint8_t>(text[++i]);
      continue;
    }
    if (ch == kColourReset) {
      current = attr;
      continue;
    }
    if (max_width >= 0 && written >= max_width) break;
    if (c >= cols_) break;
    if (c < 0) {
      ++c;  // left of the screen: clipped
      continue;
    }
    put_char_locked(row, c, static_cast<uint8_t>(ch), current);
    ++c;
    ++written;
  }
  // c is one past the last cell written. "abcd" from column -2 skips two characters, writes
  // columns 0 and 1 and ends with c = 2, written = 2, so columns 0 to 1 are touched.
  if (written > 0) touch(Rect{row, c - written, row, c - 1});
  return written;
}

void Screen::fill(Rect rect, uint8_t ch, uint8_t attr) {
  std::lock_guard<std::mutex> lock(mutex_);
  rect = clip(rect);
  if (rect.empty()) return;
  for (int r = rect.top; r <= rect.bottom; ++r) {
    for (int c = rect.left; c <= rect.right; ++c) put_char_locked(r, c, ch, attr);
  }
  touch(rect);
}

void Screen::set_attr(int row, int col, uint8_t attr) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return;
  cells_[static_cast<size_t>(row * cols_ + col)].attr = attr;
  touch(Rect{row, col, row, col});
}

void Screen::scroll_up(Rect rect, int n, uint8_t attr) {
  std::lock_guard<std::mutex> lock(mutex_);
  rect = clip(rect);
  if (rect.empty() || n <= 0) return;
  n = std::min(n, rect.height());
  // Going from top to bottom, each source row is read before it is overwritten. For rows 1 to 3
  // and n = 1, row 1 takes row 2, row 2 takes row 3 and row 3 turns blank; n equal to the height
  // blanks them all.
  for (int r = rect.top; r <= rect.bottom; ++r) {
    for (int c = rect.left; c <= rect.right; ++c) {
      Cell from = r + n <= rect.bottom ? cells_[static_cast<size_t>((r + n) * cols_ + c)]
                                       : Cell{' ', attr};
      cells_[static_cast<size_t>(r * cols_ + c)] = from;
    }
  }
  touch(rect);
}

Block Screen::save_block(Rect rect) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Block block;
  // Stores the clipped rectangle, so that rect and the number of cells agree, as restore_block
  // requires.
  block.rect = clip(rect);
  if (block.rect.empty()) return block;
  block.cells.reserve(static_cast<size_t>(block.rect.height() * block.rect.width()));
  for (int r = block.rect.top; r <= block.rect.bottom; ++r) {
    for (int c = block.rect.left; c <= block.rect.right; ++c) {
      block.cells.push_back(cells_[static_cast<size_t>(r * cols_ + c)]);
    }
  }
  return block;
}

void Screen::restore_block(const Block& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Rect& b = block.rect;
  if (b.empty() || block.cells.size() != static_cast<size_t>(b.height() * b.width())) return;
  for (int r = b.top; r <= b.bottom; ++r) {
    for (int c = b.left; c <= b.right; ++c) {
      // The index uses the block's own width, not the screen's. Cells that no longer fit after a
      // shrink are dropped by put_char_locked.
      put_char_locked(r, c, block.cells[static_cast<size_t>((r - b.top) * b.width() + c - b.left)].ch,
                      block.cells[static_cast<size_t>((r - b.top) * b.width() + c - b.left)].attr);
    }
  }
  touch(b);
}

Cell Screen::cell(int row, int col) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return Cell{};
  return cells_[static_cast<size_t>(row * cols_ + col)];
}

void Screen::set_cursor(int row, int col) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursor_row_ = row;
  cursor_col_ = col;
  cursor_moved_ = true;
  // Inside a batch the move is only noted in cursor_moved_, and the flush at the end of the batch
  // sends it.
  if (batch_depth_ == 0) {
    if (mode_ == OutputMode::kDirect && terminal_ != nullptr) {
      send(Rect{});
      terminal_->sync();
      cursor_moved_ = false;
    } else {
      flush_locked();
    }
  }
}

int Screen::cursor_row() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursor_row_;
}

int Screen::cursor_col() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursor_col_;
}

void Screen::show_cursor(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursor_visible_ = visible;
  cursor_moved_ = true;
  if (batch_depth_ == 0) {
    if (mode_ == OutputMode::kDirect && terminal_ != nullptr) {
      send(Rect{});
      terminal_->sync();
      cursor_moved_ = false;
    } else {
      flush_locked();
    }
  }
}

bool Screen::cursor_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursor_visible_;
}

void Screen::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  flush_locked();
}

// cells_ keeps its contents, so a redraw is needed to bring the picture back.
void Screen::clear_terminal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminal_ != nullptr) terminal_->clear();
}

void Screen::redraw() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any smaller dirty rectangle, and the flush goes ahead even inside a batch.
  dirty_ = Rect{0, 0, rows_ - 1, cols_ - 1};
  flush_locked();
}

void Screen::resize(int rows, int cols) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows = std::max(rows, 1);
  cols = std::max(cols, 1);
  std::vector<Cell> cells(static_cast<size_t>(rows * cols));
  for (int r = 0; r < std::min(rows, rows_); ++r) {
    for (int c = 0; c < std::min(cols, cols_); ++c) {
      // Old and new cells use different row widths, so the kept part is copied cell by cell at its
      // row and column.
      cells[static_cast<size_t>(r * cols + c)] = cells_[static_cast<size_t>(r * cols_ + c)];
    }
  }
  cells_ = std::move(cells);
  rows_ = rows;
  cols_ = cols;
  // These rectangles were measured on the old size. Nothing is sent here; the caller has to
  // redraw.
  dirty_ = Rect{};
  pending_ = Rect{};
}

Rect Screen::dirty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_;
}

void Screen::begin_batch() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++batch_depth_;
}

void Screen::end_batch() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the outermost end flushes: a depth going from 2 to 1 sends nothing. An end without a
  // begin leaves the depth at 0.
  if (batch_depth_ > 0 && --batch_depth_ == 0) flush_locked();
}

bool Screen::start_update_thread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (update_running_) return true;
  update_stop_ = false;
  // Set under the mutex, so the next flush already goes to pending_; the new thread waits for the
  // mutex until this call returns.
  update_running_ = true;
  update_thread_ = std::thread([this] { update_thread_main(); });
  return true;
}

void Screen::stop_update_thread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!update_running_) return;
    update_stop_ = true;
    update_cv_.notify_one();
  }
  // Joined with the mutex released, because the thread needs it to wake from its wait and see
  // update_stop_.
  update_thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared before the flush below, which would otherwise hand the rectangle to a thread that has
  // ended.
  update_running_ = false;
  // Whatever was still pending goes out now.
  dirty_ = merge(dirty_, pending_);
  pending_ = Rect{};
  pending_flush_ = false;
  // Makes the flush go ahead even with nothing dirty, so a cursor move still waiting for the
  // thread is sent too.
  cursor_moved_ = true;
  flush_locked();
}

bool Screen::update_thread_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_running_;
}

void Screen::update_thread_main() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    update_cv_.wait(lock, [this] { return update_stop_ || pending_flush_; });
    // Stopping wins over pending output; stop_update_thread sends what is left after the join.
    if (update_stop_) return;
    Rect r = pending_;
    pending_ = Rect{};
    pending_flush_ = false;
    if (terminal_ != nullptr) {
      // The mutex is held here, so drawing calls wait until the terminal has been written.
      send(r);
      terminal_->sync();
    }
  }
}

}  // namespace korvex
