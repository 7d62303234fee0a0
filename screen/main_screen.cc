/*
 * Draws the mailer's main screen (log view, status line, queue window, right column) and runs the
 * modal pop-ups over it. Setters store their value under mutex_ and repaint just their own part
 * when it is visible; draw_locked() rebuilds the whole picture from the stored state, so changes
 * made while hidden appear later. The draw helpers take no lock and rely on their caller holding
 * mutex_, and they place things by layout_, which draw_locked() computes. Status, queue and right
 * column are painted through draw_under_windows(), while log lines wait until the last pop-up
 * closes. prompt() and show_text() give up the lock while waiting for a key, so log lines, clock
 * ticks and resizes go on meanwhile.
 */
#include "screen/main_screen.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace korvex {
namespace {

// Rows the normal layout needs: a framed log of at least one line, the status
// line and the queue window of 10 lines with its frame.
constexpr int kMinRowsForQueue = 16;
constexpr int kMinColsForQueue = 40;

// Pads the first tab up to tab_col, counted in bytes from the start of the text. With the text
// already at or past tab_col, as for a second tab, a tab becomes one blank, so columns never run
// together.
std::string expand_tab(std::string_view text, int tab_col) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      if (static_cast<int>(out.size()) < tab_col)
        out.append(static_cast<size_t>(tab_col) - out.size(), ' ');
      else
        out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// With 25 rows and 80 columns the log frame takes rows 0..11, the status line row 12 and the queue
// frame rows 13..24; the divider stands in column 61 and the right column starts at 62. At the
// minimum of 16 rows the log frame is rows 0..2, which leaves one log line.
MainLayout compute_layout(int rows, int cols, bool full_log) {
  MainLayout l;
  if (!full_log && rows >= kMinRowsForQueue && cols >= kMinColsForQueue) {
    l.log_frame = Rect{0, 0, rows - 14, cols - 1};
    l.log_framed = true;
    l.status_row = rows - 13;
    l.has_queue = true;
    l.queue_frame = Rect{rows - 12, 0, rows - 1, cols - 1};
    l.split_col = cols - 19;
    l.info_col = cols - 18;
    l.half_col = cols / 2;
    return l;
  }
  // Small terminals and the full log view: everything above the last row is log. The frame is
  // dropped when it would leave no cell inside.
  l.status_row = rows - 1;
  l.log_frame = Rect{0, 0, rows - 2, cols - 1};
  l.log_framed = l.log_frame.height() >= 3 && l.log_frame.width() >= 3;
  return l;
}

// The text carries colour codes: kColourSet plus an attribute byte before a lamp, kColourReset
// after it. Its size() is therefore larger than the columns it fills. A negative port gives an
// empty text.
std::string port_status_text(const PortStatus& s) {
  if (s.port < 0) return "";
  char head[48];
  snprintf(head, sizeof head, " Com%d%c%-6lu", s.port, s.closed ? '*' : ' ', s.speed);
  std::string out = head;
  static constexpr struct {
    const char* name;
    unsigned bit;
  } kLamps[] = {{"TR", kPortDtr},     {"OH", kPortCarrierSeen}, {"RD", kPortReceived},
                {"SD", kPortSending}, {"RI", kPortRing},        {"CD", kPortCarrier}};
  for (const auto& lamp : kLamps) {
    out += ' ';
    // With a silent modem the lamps get no colours of their own, so the whole line takes the
    // kPortStaleAttr that draw_status_cells() passes.
    if (!s.modem_silent) {
      out += kColourSet;
      out += static_cast<char>((s.bits & lamp.bit) ? kPortLitAttr : kPortDarkAttr);
    }
    out += lamp.name;
    if (!s.modem_silent) out += kColourReset;
  }
  out += ' ';
  return out;
}

MainScreen::MainScreen(Screen& screen, Clock& clock)
    : screen_(screen), clock_(clock), windows_(screen) {}

void MainScreen::draw() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  draw_locked();
}

// Repaints everything from stored state. The caller holds mutex_.
void MainScreen::draw_locked() {
  ScreenBatch batch(screen_);
  const int rows = screen_.rows();
  const int cols = screen_.cols();
  // Computed before the hidden check, so layout_ follows the screen size and the log view setting
  // even while nothing of it is shown.
  layout_ = compute_layout(rows, cols, full_log_);
  if (hidden_) {
    screen_.fill(Rect{0, 0, rows - 1, cols - 1}, ' ', 0x07);
    if (!hidden_marker_.empty()) screen_.put_string(0, 0, hidden_marker_, 0x08, cols);
    screen_.show_cursor(false);
    return;
  }
  screen_.fill(Rect{0, 0, rows - 1, cols - 1}, ' ', kLogTextAttr);
  if (layout_.log_framed) {
    draw_frame(screen_, layout_.log_frame, kDoubleFrame, kLogFrameAttr, title_, kLogTitleAttr);
  }
  draw_log();
  draw_status();
  if (layout_.has_queue) {
    const Rect& q = layout_.queue_frame;
    draw_frame(screen_, q, kSingleFrame, kLogFrameAttr, "", kLogTitleAttr);
    // The line between the queue and the right column, joined to the frame.
    screen_.put_char(q.top, layout_.split_col, 0xC2, kLogFrameAttr);
    screen_.put_char(q.bottom, layout_.split_col, 0xC1, kLogFrameAttr);
    for (int r = q.top + 1; r < q.bottom; ++r)
      screen_.put_char(r, layout_.split_col, 0xB3, kLogFrameAttr);
    draw_queue();
    draw_info();
  }
  screen_.show_cursor(false);
}

// The order matters: pop-ups close while the screen still has the size they were opened on, and
// they reopen after draw_locked() has set the new layout_, which prompt() reads to place its box.
// While hidden they stay closed, and their loops then end at the next key.
void MainScreen::resize(int rows, int cols) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The pop-ups' saved cells belong to the old size: they are closed and
  // drawn again on the new main screen, lowest first.
  windows_.close_all();
  screen_.resize(rows, cols);
  screen_.clear_terminal();
  draw_locked();
  if (!hidden_) {
    // Each callback updates the window pointer held by the prompt() or show_text() call that is
    // waiting on this pop-up.
    for (Reopen* reopen : reopen_) (*reopen)();
  }
  screen_.redraw();
}

// Keeps the bare pointer to a local of prompt() or show_text(), so it must be removed before that
// function returns. Takes no lock itself; both callers hold mutex_.
void MainScreen::add_reopen(Reopen* reopen) { reopen_.push_back(reopen); }

void MainScreen::remove_reopen(Reopen* reopen) {
  reopen_.erase(std::remove(reopen_.begin(), reopen_.end(), reopen), reopen_.end());
}

// Lets fn paint as if no pop-up were open, then puts back the cells of rect that windows cover.
// Cells that fn changes outside rect are not kept, so rect must span all that fn paints under a
// window.
template <typename Fn>
void MainScreen::draw_under_windows(Rect rect, Fn fn) {
  if (windows_.depth() == 0) {
    fn();
    return;
  }
  ScreenBatch batch(screen_);
  struct Kept {
    int row, col;
    Cell cell;
  };
  std::vector<Kept> kept;
  // Clipped to the screen, since rect may reach beyond it and cell() is read for each position.
  for (int r = std::max(rect.top, 0); r <= rect.bottom && r < screen_.rows(); ++r) {
    for (int c = std::max(rect.left, 0); c <= rect.right && c < screen_.cols(); ++c) {
      if (windows_.covers(r, c)) kept.push_back({r, c, screen_.cell(r, c)});
    }
  }
  fn();
  for (const Kept& k : kept) screen_.put_char(k.row, k.col, k.cell.ch, k.cell.attr);
}

void MainScreen::add_log_line(uint16_t colour, std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LogEntry e;
  // Colours above 0xFF do not fit an attribute byte and fall back to the normal log colour. The
  // mask below leaves out the top bit, so 0x80 counts as black on black just like 0x00.
  e.attr = colour <= 0xFF ? static_cast<uint8_t>(colour) : kLogTextAttr;
  // Black on black would hide the line.
  if ((e.attr & 0x7F) == 0) e.attr = kLogTextAttr;
  // The offset is added first and the sum broken down as UTC, so the stamp does not depend on the
  // process's time zone. It is fixed here; later redraws show the time of arrival.
  int64_t now = clock_.now_seconds() + utc_offset_;
  time_t t = static_cast<time_t>(now);
  struct tm tm_now;
  gmtime_r(&t, &tm_now);
  char stamp[16];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec);
  e.stamp = stamp;
  e.text = std::string(text.substr(0, 300));
  log_.push_back(std::move(e));
  while (log_.size() > kLogRingLines) log_.pop_front();

  // The line is already in log_, so nothing is lost: showing the screen again runs draw_locked(),
  // which draws the log from there.
  if (hidden_) return;
  // Scrolling moves whole rows and would drag the pop-up's cells along. The pop-up's own function
  // redraws the log once the last window is gone.
  if (windows_.depth() > 0) {
    log_stale_ = true;
    return;
  }
  Rect in = layout_.log_framed ? Rect{layout_.log_frame.top + 1, layout_.log_frame.left + 1,
                                      layout_.log_frame.bottom - 1, layout_.log_frame.right - 1}
                               : layout_.log_frame;
  if (in.empty()) return;
  ScreenBatch batch(screen_);
  // Moving the old lines up leaves one row to paint instead of the whole log.
  screen_.scroll_up(in, 1, kLogTextAttr);
  draw_log_line(in.bottom, log_.back());
}

void MainScreen::draw_log_line(int row, const LogEntry& e) {
  Rect in = layout_.log_framed ? Rect{layout_.log_frame.top + 1, layout_.log_frame.left + 1,
                                      layout_.log_frame.bottom - 1, layout_.log_frame.right - 1}
                               : layout_.log_frame;
  screen_.fill(Rect{row, in.left, row, in.right}, ' ', kLogTextAttr);
  int width = in.width();
  int used = screen_.put_string(row, in.left + 1, e.stamp, kLogTimeAttr, std::max(width - 1, 0));
  // One blank separates stamp and text. In a framed log at the left edge the stamp starts in
  // column 2, and with its 8 characters the text starts in column 11.
  int col = in.left + 1 + used + 1;
  int room = in.right - col + 1;
  if (room > 0) screen_.put_string(row, col, e.text, e.attr, room);
}

void MainScreen::draw_log() {
  Rect in = layout_.log_framed ? Rect{layout_.log_frame.top + 1, layout_.log_frame.left + 1,
                                      layout_.log_frame.bottom - 1, layout_.log_frame.right - 1}
                               : layout_.log_frame;
  // Cleared even when there is no room to draw, as there is then nothing left to catch up on.
  log_stale_ = false;
  if (in.empty()) return;
  ScreenBatch batch(screen_);
  screen_.fill(in, ' ', kLogTextAttr);
  int lines = in.height();
  size_t shown = std::min(log_.size(), static_cast<size_t>(lines));
  size_t first = log_.size() - shown;
  // The newest line sits on the bottom row. With log rows 1..10 and 3 entries, the first goes to
  // row 10 - 3 + 1 = 8 and blank rows stay above it.
  int row = in.bottom - static_cast<int>(shown) + 1;
  for (size_t i = first; i < log_.size(); ++i, ++row) draw_log_line(row, log_[i]);
}

void MainScreen::draw_status() {
  const int cols = screen_.cols();
  const int row = layout_.status_row;
  if (row < 0) return;
  draw_under_windows(Rect{row, 0, row, cols - 1}, [&] { draw_status_cells(); });
}

// Paints the row without regard to pop-ups; draw_status() wraps it to keep them intact.
void MainScreen::draw_status_cells() {
  const int cols = screen_.cols();
  const int row = layout_.status_row;
  ScreenBatch batch(screen_);
  screen_.fill(Rect{row, 0, row, cols - 1}, ' ', kStatusAttr);
  int port_width = 0;
  std::string port;
  if (port_visible_ && port_.port >= 0) {
    port = port_status_text(port_);
    for (size_t i = 0; i < port.size(); ++i) {
      // Counts visible columns. The byte after kColourSet is an attribute and is skipped unread,
      // whatever its value. With a one-digit port and a speed of up to six digits this gives 12 +
      // 6 * 3 + 1 = 31, so the port line shows from 51 columns on.
      if (port[i] == kColourSet)
        ++i;
      else if (port[i] != kColourReset)
        ++port_width;
    }
    // The status text keeps at least 20 columns; the port line yields first.
    if (port_width + 20 > cols) port_width = 0;
  }
  // On 80 columns with a port line of 31, text_room is 48: the text may fill columns 1..47, column
  // 48 stays blank and the port line starts at 49.
  int text_room = cols - 1 - port_width;
  if (text_room > 0) screen_.put_string(row, 1, status_, kStatusAttr, text_room - 1);
  if (port_width > 0) {
    screen_.put_string(row, cols - port_width, port,
                       port_.modem_silent ? kPortStaleAttr : kStatusAttr, port_width);
  }
}

void MainScreen::draw_queue() {
  const Rect& q = layout_.queue_frame;
  Rect in{q.top + 1, q.left + 1, q.bottom - 1, layout_.split_col - 1};
  if (in.empty()) return;
  draw_under_windows(in, [&] { draw_queue_cells(in); });
}

void MainScreen::draw_queue_cells(Rect in) {
  ScreenBatch batch(screen_);
  // Counted from where the text starts, in.left + 1, so that the part after the tab lands on
  // half_col. With 80 columns: 40 - 1 - 1 = 38, and the text starts in column 2.
  int tab_col = layout_.half_col - in.left - 1;
  for (int i = 0; i < in.height(); ++i) {
    // The cursor bar is drawn even on a row without a queue line; a cursor outside the visible
    // rows marks nothing. Lines beyond the window's height are not shown, and there is no
    // scrolling here.
    uint8_t attr = i == queue_cursor_ ? kQueueCursorAttr : kQueueTextAttr;
    screen_.fill(Rect{in.top + i, in.left, in.top + i, in.right}, ' ', attr);
    if (i < static_cast<int>(queue_.size())) {
      std::string line = expand_tab(queue_[static_cast<size_t>(i)], tab_col);
      screen_.put_string(in.top + i, in.left + 1, line, attr, in.width() - 1);
    }
  }
}

std::string MainScreen::clock_text(bool date) const {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Same reckoning as the log stamps, so clock and log agree. Second 0 with no offset gives "Thu
  // 01 Jan 1970" or "00:00:00".
  time_t t = static_cast<time_t>(clock_.now_seconds() + utc_offset_);
  struct tm tm_now;
  gmtime_r(&t, &tm_now);
  char buf[32];
  if (date) {
    snprintf(buf, sizeof buf, "%s %02d %s %04d", kDays[tm_now.tm_wday % 7], tm_now.tm_mday,
             kMonths[tm_now.tm_mon % 12], tm_now.tm_year + 1900);
  } else {
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec);
  }
  return buf;
}

void MainScreen::draw_info() {
  const Rect& q = layout_.queue_frame;
  // Always 17 columns wide, from cols - 18 to cols - 2. The date's 15 characters fit after the
  // one-column margin; the countdown goes without the margin and may use all 17.
  Rect in{q.top + 1, layout_.info_col, q.bottom - 1, q.right - 1};
  if (in.empty()) return;
  draw_under_windows(in, [&] {
    ScreenBatch batch(screen_);
    screen_.fill(in, ' ', kQueueTextAttr);
    screen_.put_string(in.top, in.left + 1, clock_text(false), kInfoAttr, in.width() - 1);
    screen_.put_string(in.top + 1, in.left + 1, clock_text(true), kQueueTextAttr, in.width() - 1);
    if (!countdown_.empty() && in.height() > 3) {
      screen_.put_string(in.top + 3, in.left, countdown_, kInfoAttr, in.width());
    }
    // Who this system is: the own address and the system name.
    if (in.height() > 6) {
      screen_.put_string(in.bottom - 1, in.left + 1, address_, kQueueTextAttr, in.width() - 1);
      screen_.put_string(in.bottom, in.left + 1, system_, kQueueTextAttr, in.width() - 1);
    }
  });
}

void MainScreen::set_identity(std::string_view address, std::string_view system) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  address_ = std::string(address);
  system_ = std::string(system);
  if (!hidden_ && layout_.has_queue) draw_info();
}

void MainScreen::set_hidden_marker(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  hidden_marker_ = std::string(text);
  // The marker is on screen only while hidden; otherwise it is just stored for the next time.
  if (hidden_) draw_locked();
}

void MainScreen::set_status(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  status_ = std::string(text);
  if (!hidden_) draw_status();
}

void MainScreen::set_port_status(const PortStatus& status) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The status is fed from a frequent clock hook, so an unchanged one must not repaint the line
  // each time.
  bool same = status.port == port_.port && status.closed == port_.closed &&
              status.speed == port_.speed && status.bits == port_.bits &&
              status.modem_silent == port_.modem_silent;
  port_ = status;
  if (!same && !hidden_) draw_status();
}

void MainScreen::set_port_status_visible(bool visible) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  port_visible_ = visible;
  if (!hidden_) draw_status();
}

bool MainScreen::port_status_visible() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return port_visible_;
}

void MainScreen::set_queue(std::vector<std::string> lines, int cursor) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  queue_ = std::move(lines);
  queue_cursor_ = cursor;
  if (!hidden_ && layout_.has_queue) draw_queue();
}

void MainScreen::set_countdown(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An unchanged text is dropped before it causes a repaint of the right column.
  if (countdown_ == text) return;
  countdown_ = std::string(text);
  if (!hidden_ && layout_.has_queue) draw_info();
}

void MainScreen::set_title(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  title_ = std::string(text);
  if (!hidden_ && layout_.log_framed) {
    const Rect top{layout_.log_frame.top, layout_.log_frame.left, layout_.log_frame.top,
                   layout_.log_frame.right};
    draw_under_windows(top, [&] {
      draw_frame(screen_, layout_.log_frame, kDoubleFrame, kLogFrameAttr, title_, kLogTitleAttr);
    });
  }
}

void MainScreen::toggle_log_view() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  full_log_ = !full_log_;
  // While hidden only the flag changes; draw_locked() computes the matching layout when the screen
  // is shown again.
  if (!hidden_) draw_locked();
}

bool MainScreen::full_log() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return full_log_;
}

void MainScreen::set_hidden(bool hidden) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (hidden == hidden_) return;
  hidden_ = hidden;
  draw_locked();
}

bool MainScreen::hidden() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return hidden_;
}

void MainScreen::tick() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int64_t now = clock_.now_seconds();
  // May be called several times a second; the right column is repainted at most once for each
  // clock second.
  if (now == last_tick_) return;
  last_tick_ = now;
  // The clock goes on under a pop-up too, around it.
  if (!hidden_ && layout_.has_queue) draw_info();
}

// The last n texts, oldest first, without their time stamps; all of them when fewer than n are
// held.
std::vector<std::string> MainScreen::recent_log(size_t n) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> out;
  size_t first = log_.size() > n ? log_.size() - n : 0;
  for (size_t i = first; i < log_.size(); ++i) out.push_back(log_[i].text);
  return out;
}

// Edits copies of the values and writes them back only when Enter is pressed on the last field, so
// a cancelled prompt leaves *fields as it was. The caller must not hold mutex_: it is recursive,
// and the unlock around next_key() releases just one level.
bool MainScreen::prompt(std::string_view title, std::vector<PromptField>* fields,
                        const KeySource& next_key) {
  if (fields->empty()) return false;
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  const int n = static_cast<int>(fields->size());
  std::vector<std::string> values;
  for (const PromptField& f : *fields)
    values.push_back(f.value.substr(0, static_cast<size_t>(f.max_length)));
  int current = 0;
  Window* w = nullptr;
  int box_width = 1;

  auto draw_field = [&](int i, bool active) {
    ScreenBatch batch(screen_);
    windows_.print_at(i * 2, 1, (*fields)[static_cast<size_t>(i)].label, kPopupTextAttr);
    // One cell of the box is kept for the cursor. In a box of 11, a value of 15 characters is
    // shown from position 5: its last 10 characters, with the cursor in the eleventh cell.
    const std::string& v = values[static_cast<size_t>(i)];
    // Long values scroll: the end stays visible.
    size_t first = v.size() >= static_cast<size_t>(box_width)
                       ? v.size() - static_cast<size_t>(box_width) + 1
                       : 0;
    std::string shown = v.substr(first);
    shown.resize(static_cast<size_t>(box_width), ' ');
    windows_.print_at(i * 2 + 1, 1, shown, kPopupFieldAttr);
    if (active) windows_.move_cursor(i * 2 + 1, 1 + static_cast<int>(v.size() - first));
  };
  // Opens the pop-up for the present screen size with what was typed so far
  // (also after a resize, which closed it).
  Reopen open = [&] {
    const int rows = screen_.rows();
    const int cols = screen_.cols();
    int label_width = 0;
    int field_width = 10;
    for (const PromptField& f : *fields) {
      label_width = std::max(label_width, static_cast<int>(f.label.size()));
      // The extra column is that cursor cell; fields longer than 60 scroll instead of widening the
      // pop-up.
      field_width = std::max(field_width, std::min(f.max_length, 60) + 1);
    }
    int inner = std::max(label_width, field_width) + 2;
    inner = std::min(inner, cols - 6);
    // Field i has its label on inner row i * 2 and its box on the row below, with one blank row at
    // the end.
    const int height = n * 2 + 1;
    int top = std::max((rows - height - 2) / 2, 0);
    // Over the log view when it has room, clear of the status line and the
    // queue window.
    if (layout_.has_queue && height + 3 <= layout_.log_frame.height()) {
      top = layout_.log_frame.top + (layout_.log_frame.height() - height - 3) / 2;
    }
    const int left = std::max((cols - inner - 2) / 2, 0);
    w = windows_.open_window(top, left, top + height + 1, left + inner + 1,
                             kWindowDouble | kWindowShadow | kWindowCursor, kPopupFrameAttr,
                             kPopupTitleAttr, kPopupTextAttr, -1, title);
    if (w == nullptr) return;
    box_width = std::max(w->inside().width() - 2, 1);
    for (int i = 0; i < n; ++i) draw_field(i, i == current);
  };
  open();
  if (w == nullptr) return false;
  // From here on the loop is left by break, never by return, so that remove_reopen() runs before
  // the local it points to is gone.
  add_reopen(&open);

  bool accepted = false;
  for (;;) {
    draw_field(current, true);
    // Held during the wait, the lock would stop log lines and the clock of other threads until a
    // key came.
    lock.unlock();
    KeyCode k = next_key();
    lock.lock();
    // A resize that left no room for the pop-up cancels it.
    if (w == nullptr || windows_.current() != w) break;
    std::string& v = values[static_cast<size_t>(current)];
    int max_len = (*fields)[static_cast<size_t>(current)].max_length;
    if (k == kKeyEsc) break;
    if (k == kKeyEnter) {
      if (current + 1 < n) {
        draw_field(current, false);
        ++current;
        continue;
      }
      accepted = true;
      break;
    }
    if (k == kKeyTab || k == kKeyDown) {
      current = (current + 1) % n;
    } else if (k == kKeyShiftTab || k == kKeyUp) {
      // Adding n first keeps the sum from going negative: with 3 fields, going up from field 0
      // gives (0 + 3 - 1) % 3 = 2.
      current = (current + n - 1) % n;
    } else if (k == kKeyBackspace) {
      if (!v.empty()) v.pop_back();
    } else if (k == 0x19 /* Ctrl-Y */) {
      v.clear();
    } else if (k >= 0x20 && k <= 0xFF && static_cast<int>(v.size()) < max_len) {
      v.push_back(static_cast<char>(k));
    }
  }
  remove_reopen(&open);
  if (w != nullptr && windows_.current() == w) windows_.close_window(w);
  if (accepted) {
    for (int i = 0; i < n; ++i)
      (*fields)[static_cast<size_t>(i)].value = values[static_cast<size_t>(i)];
  }
  // Catches up on log lines that came while the pop-up was open. With another window still open
  // the flag stays set for that one; when hidden, the redraw on showing the screen does it.
  if (log_stale_ && !hidden_ && windows_.depth() == 0) draw_log();
  return accepted;
}

// title and lines are read again on every reopening after a resize, so both must stay valid until
// this returns. As with prompt(), the caller must not hold mutex_.
void MainScreen::show_text(std::string_view title, const std::vector<std::string>& lines,
                           const KeySource& next_key) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  Window* w = nullptr;
  int first = 0;
  auto page = [&] { return w == nullptr ? 1 : std::max(w->inside().height(), 1); };
  auto draw_page = [&] {
    if (w == nullptr) return;
    ScreenBatch batch(screen_);
    const Rect in = w->inside();
    const int last_first = std::max(0, static_cast<int>(lines.size()) - in.height());
    // The one place where first is brought into range, so the key handling below may overshoot
    // freely. With 100 lines and 20 rows, End sets first to 100 and it becomes 80 here.
    first = std::clamp(first, 0, last_first);
    for (int i = 0; i < in.height(); ++i) {
      const size_t index = static_cast<size_t>(first + i);
      std::string text = index < lines.size() ? lines[index] : std::string();
      // Padding wipes what the previous page left in the row, and the same call cuts lines that
      // are too long.
      text.resize(static_cast<size_t>(std::max(in.width() - 1, 0)), ' ');
      windows_.print_at(i, 1, text, kPopupTextAttr);
    }
  };
  Reopen open = [&] {
    const int rows = screen_.rows();
    const int cols = screen_.cols();
    w = windows_.open_window(1, 2, rows - 3, cols - 5, kWindowDouble | kWindowShadow,
                             kPopupFrameAttr, kPopupTitleAttr, kPopupTextAttr, -1, title);
    screen_.show_cursor(false);
    draw_page();
  };
  open();
  if (w == nullptr) return;
  add_reopen(&open);
  for (;;) {
    draw_page();
    lock.unlock();
    const KeyCode k = next_key();
    lock.lock();
    // As in prompt(), this must come before page(), which looks into the window.
    if (w == nullptr || windows_.current() != w) break;
    if (k == kKeyDown) {
      ++first;
    } else if (k == kKeyUp) {
      --first;
    } else if (k == kKeyPgDn) {
      first += page();
    } else if (k == kKeyPgUp) {
      first -= page();
    } else if (k == kKeyHome) {
      first = 0;
    } else if (k == kKeyEnd) {
      first = static_cast<int>(lines.size());
    } else {
      // Any key that does not scroll closes the window, and it is used up by that.
      break;
    }
  }
  remove_reopen(&open);
  if (w != nullptr && windows_.current() == w) windows_.close_window(w);
  if (log_stale_ && !hidden_ && windows_.depth() == 0) draw_log();
}

}  // namespace korvex
