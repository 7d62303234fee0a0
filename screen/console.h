// The mailer's console: screen start/end, main screen, log and status lines,
// keys, prompts; headless (stdout not a tty) only the key queues work.
// Threads: main thread; screen_log_line/stuff_key any; restore: signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/key_codes.h"
#include "screen/key_queue.h"
#include "screen/main_screen.h"

namespace korvex {

struct ScreenOptions {
  bool update_thread = false;      // "-CONAGENT": the screen update thread
  bool start_hidden = false;       // "-K"
  KeyCode hide_key = kKeyAltK;     // "-B"
  bool port_status = true;         // off with "-S"
  std::string title = " Korvex ";  // title in the log view's frame
  int64_t utc_offset = 0;          // seconds east of UTC for the clock
};

enum class ScreenStart : int {
  kStarted = 0,   // the screen and the keyboard thread run
  kHeadless = 1,  // no terminal: nothing to do, not an error
  kFailed = -1,   // the video error (a terminal of unknown size counts as 80x25)
};

// Takes over the terminal (raw keyboard, alternate screen), lays out and
// draws the main screen with the cursor hidden, starts the keyboard thread.
// Also arranges that the terminal is put back when the process exits.
[[nodiscard]] ScreenStart init_screen(const ScreenOptions& options);
// Closes all windows, stops the threads and gives the terminal back as it was
// (attributes, line wrap, cursor shown, main screen, input modes).
void shutdown_screen();
// Gives the terminal back for an external program, and takes it again.
void suspend_screen();
void resume_screen();
// True while the screen is drawn on a terminal.
[[nodiscard]] bool screen_active();
// The main screen, or nullptr when headless.
MainScreen* main_screen();

// For a signal handler that ends the process: terminal output and input modes
// put back, async-signal-safe.
void screen_restore_for_signal();

// The log writer's screen hook (a LogSink): shows a log line in the log view.
void screen_log_line(uint16_t colour, const char* text);
void show_status(std::string_view text);
void set_port_status(const PortStatus& status);
// Alt-': the port status line on or off.
void toggle_port_status();
void set_queue_view(std::vector<std::string> lines, int cursor);
void set_countdown(std::string_view text);
// The own address and system name on the main screen.
void set_screen_identity(std::string_view address, std::string_view system);
// Run by the screen clock every 200 ms while the screen is drawn, on its own
// thread (whatever the main thread is doing): the port status line's feed.
// An empty function removes it; removing waits for a running call.
void set_screen_tick_hook(std::function<void()> hook);
// A scrolling text window (help, key lists) until a key other than the
// scroll keys; nothing when headless.
void screen_show_text(std::string_view title, const std::vector<std::string>& lines);
// The terminal's window title (text in code page 866).
void set_console_title(std::string_view text);

// The key queues (also when headless, for key macros and Ctrl-Break).
KeyQueues& key_queues();
// True when a key is waiting; also keeps the screen current (resize, clock).
[[nodiscard]] bool key_ready();
// The next key, waiting for one.
KeyCode get_key();
[[nodiscard]] KeyQueueResult stuff_key(KeyCode code);
[[nodiscard]] KeyQueueResult feed_key_macro(std::string_view text);

// Screen keys: the screen-hide key hides or shows the screen at any time and
// every other key is swallowed while hidden; Alt-M switches the log view.
// True when the key was used up here.
bool handle_screen_key(KeyCode key);
void set_screen_hidden(bool hidden);
[[nodiscard]] bool screen_hidden();

// A pop-up asking for one or more values; true with the typed text in
// *fields, false when cancelled or headless.
bool screen_prompt(std::string_view title, std::vector<PromptField>* fields);
// A pop-up asking for one value (an address, a modem command): the text, or
// an empty text when cancelled.
std::string screen_prompt_line(std::string_view title, std::string_view label, int max_length);

}  // namespace korvex
