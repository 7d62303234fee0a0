// The main screen: log view, status and port status line, 10-line queue
// window, Alt-M full log, hidden screen, pop-up prompts. Threads: drawing from
// the main thread; add_log_line from any thread (an internal lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "screen/key_codes.h"
#include "screen/screen.h"
#include "screen/window.h"

namespace korvex {

// Colours of the main screen (PC attributes).
inline constexpr uint8_t kLogFrameAttr = 0x03;   // cyan frame
inline constexpr uint8_t kLogTitleAttr = 0x0B;   // bright cyan title
inline constexpr uint8_t kLogTextAttr = 0x07;    // grey log text
inline constexpr uint8_t kLogTimeAttr = 0x08;    // dark grey time stamps
inline constexpr uint8_t kStatusAttr = 0x30;     // black on cyan status line
inline constexpr uint8_t kPortLitAttr = 0x3F;    // lit indicator
inline constexpr uint8_t kPortDarkAttr = 0x38;   // dark indicator
inline constexpr uint8_t kPortStaleAttr = 0x34;  // modem silent too long
inline constexpr uint8_t kQueueTextAttr = 0x07;
inline constexpr uint8_t kQueueCursorAttr = 0x1F;  // white on blue
inline constexpr uint8_t kInfoAttr = 0x0E;         // yellow clock and countdown
inline constexpr uint8_t kPopupFrameAttr = 0x1F;
inline constexpr uint8_t kPopupTitleAttr = 0x1E;
inline constexpr uint8_t kPopupTextAttr = 0x17;
inline constexpr uint8_t kPopupFieldAttr = 0x70;  // black on grey input field

// Lines of the queue window and lines the log view remembers.
inline constexpr int kQueueLines = 10;
inline constexpr size_t kLogRingLines = 500;

// Where the parts of the main screen go for a screen size.
struct MainLayout {
  Rect log_frame;  // the log view with its frame
  bool log_framed = false;
  int status_row = 0;
  bool has_queue = false;
  Rect queue_frame;   // the queue window with its frame
  int split_col = 0;  // the line between the queue and the right column
  int info_col = 0;   // the right column (width minus 18)
  int half_col = 0;   // the queue's second column
};

// The layout for rows x cols: the status line at rows-13 with the 10-line
// queue window below it, or (full_log, or too small a screen) the log over
// the whole screen and the status line at the bottom.
[[nodiscard]] MainLayout compute_layout(int rows, int cols, bool full_log);

// Port status bits (from the port driver) and how they light the indicators.
inline constexpr unsigned kPortDtr = 0x01;          // TR
inline constexpr unsigned kPortReceived = 0x02;     // RD
inline constexpr unsigned kPortSending = 0x04;      // SD
inline constexpr unsigned kPortRing = 0x08;         // RI
inline constexpr unsigned kPortCarrier = 0x10;      // CD
inline constexpr unsigned kPortCarrierSeen = 0x20;  // OH

struct PortStatus {
  int port = -1;        // port number shown after "Com"; negative: no port
  bool closed = false;  // "*" after the number
  unsigned long speed = 0;
  unsigned bits = 0;
  bool modem_silent = false;  // no modem reply for more than 1190 seconds
};

// The port status line as text with colour changes for put_string.
[[nodiscard]] std::string port_status_text(const PortStatus& status);

// One input field of a prompt.
struct PromptField {
  std::string label;
  std::string value;  // initial value in, typed text out
  int max_length = 60;
};

using KeySource = std::function<KeyCode()>;

class MainScreen {
 public:
  MainScreen(Screen& screen, Clock& clock);

  // Recomputes the layout and redraws everything.
  void draw();
  // The terminal changed size: new cells, new layout, full redraw.
  void resize(int rows, int cols);

  // Adds a log line (colour 0xFFFF or a PC attribute) with the time in front.
  void add_log_line(uint16_t colour, std::string_view text);
  void set_status(std::string_view text);
  void set_port_status(const PortStatus& status);
  void set_port_status_visible(bool visible);
  bool port_status_visible() const;
  // Queue lines ('\t' moves to the queue's second column) and the cursor line.
  void set_queue(std::vector<std::string> lines, int cursor);
  // The countdown text of the right column (" %02d:%02d  ").
  void set_countdown(std::string_view text);
  // The title in the log view's frame.
  void set_title(std::string_view text);
  // The own address and system name shown in the right column.
  void set_identity(std::string_view address, std::string_view system);
  // The one line the hidden screen shows ("hidden, Alt-K to show").
  void set_hidden_marker(std::string_view text);
  // Local time offset for the clock, in seconds east of UTC.
  void set_utc_offset(int64_t seconds) { utc_offset_ = seconds; }

  // Alt-M: queue window or full-screen log.
  void toggle_log_view();
  bool full_log() const;
  // The hidden screen shows nothing; shown again, everything is redrawn.
  void set_hidden(bool hidden);
  bool hidden() const;

  // Redraws the clock when the second changed.
  void tick();

  // Shows a pop-up with the fields and lets the operator type: Enter goes to
  // the next field and accepts on the last, Tab/Shift-Tab move, Esc cancels.
  // True with the typed values in *fields, false when cancelled.
  bool prompt(std::string_view title, std::vector<PromptField>* fields, const KeySource& next_key);

  // A scrolling text window (help, key lists): Up, Down, PgUp, PgDn, Home
  // and End scroll, any other key closes it.
  void show_text(std::string_view title, const std::vector<std::string>& lines,
                 const KeySource& next_key);

  const MainLayout& layout() const { return layout_; }
  WindowStack& windows() { return windows_; }
  // The last log lines, oldest first (for tests and the history).
  std::vector<std::string> recent_log(size_t n) const;

 private:
  struct LogEntry {
    uint8_t attr;
    std::string stamp;
    std::string text;
  };
  void draw_locked();
  void draw_log();
  void draw_log_line(int row, const LogEntry& e);
  void draw_status();
  void draw_status_cells();
  void draw_queue();
  void draw_queue_cells(Rect in);
  void draw_info();
  std::string clock_text(bool date) const;
  // Draws with fn, then puts back the cells of rect that an open pop-up
  // covers, so that a clock or status change never paints over it.
  template <typename Fn>
  void draw_under_windows(Rect rect, Fn fn);
  // A pop-up that is open while the terminal is resized registers how to
  // draw itself again at the new size.
  using Reopen = std::function<void()>;
  void add_reopen(Reopen* reopen);
  void remove_reopen(Reopen* reopen);

  mutable std::recursive_mutex mutex_;
  Screen& screen_;
  Clock& clock_;
  WindowStack windows_;
  MainLayout layout_;
  std::deque<LogEntry> log_;
  std::string status_;
  PortStatus port_;
  bool port_visible_ = true;
  std::vector<std::string> queue_;
  int queue_cursor_ = -1;
  std::string countdown_;
  std::string title_ = " Korvex ";
  bool full_log_ = false;
  bool hidden_ = false;
  bool log_stale_ = false;  // lines came while a pop-up covered the log
  int64_t utc_offset_ = 0;
  int64_t last_tick_ = -1;
  std::string address_;
  std::string system_;
  std::string hidden_marker_;
  std::vector<Reopen*> reopen_;  // the open pop-ups, lowest first
};

}  // namespace korvex
