#include "screen/console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "platform/tty_io.h"
#include "screen/key_names.h"
#include "screen/keyboard.h"
#include "screen/terminal.h"

namespace korvex {
namespace {

struct ConsoleState {
  ScreenOptions options;
  bool utf8 = true;
  std::unique_ptr<EscapeTerminal> terminal;
  std::unique_ptr<Screen> screen;
  std::unique_ptr<MainScreen> main;
  std::unique_ptr<Keyboard> keyboard;
  bool raw_input = false;
  bool suspended = false;
  // The screen clock: follows resizes, the clock and the port status line
  // whatever the main thread is busy with (a call, a prompt).
  std::thread ticker;
  std::mutex ticker_mutex;
  std::condition_variable ticker_cv;
  bool ticker_stop = false;
};

// How often the screen clock looks at the time, the size and the port.
constexpr int kTickMs = 200;

std::mutex g_tick_hook_mutex;
std::function<void()> g_tick_hook;

std::mutex g_start_mutex;
// Never freed: an exit() from anywhere must still find it to put the
// terminal back.
std::atomic<ConsoleState*> g_state{nullptr};
ConsoleState* g_retired = nullptr;
// Stays set across restarts: atexit runs a handler once for each registration, and one is enough
// because it looks up the current state itself.
bool g_atexit_registered = false;

// Created on first use and never deleted, so keys can be queued or read before init_screen, after
// shutdown_screen and during exit.
KeyQueues& queues_instance() {
  static KeyQueues* queues = new KeyQueues(system_clock());
  return *queues;
}

// "Alt-K" for "<Alt-K>".
std::string key_name_text(KeyCode key) {
  std::string name = key_name(key);
  if (name.size() > 2 && name.front() == '<' && name.back() == '>')
    name = name.substr(1, name.size() - 2);
  return name;
}

void write_out(const std::string& bytes) { write_all(kStdoutFd, bytes.data(), bytes.size()); }

void housekeeping();

void start_ticker(ConsoleState& s) {
  if (s.ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(s.ticker_mutex);
    s.ticker_stop = false;
  }
  s.ticker = std::thread([&s] {
    std::unique_lock<std::mutex> lock(s.ticker_mutex);
    while (!s.ticker_stop) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> hook_lock(g_tick_hook_mutex);
        if (g_tick_hook) g_tick_hook();
      }
      housekeeping();
      lock.lock();
      s.ticker_cv.wait_for(lock, std::chrono::milliseconds(kTickMs),
                           [&s] { return s.ticker_stop; });
    }
  });
}

void stop_ticker(ConsoleState& s) {
  if (!s.ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(s.ticker_mutex);
    s.ticker_stop = true;
  }
  s.ticker_cv.notify_all();
  s.ticker.join();
}

void release_terminal(ConsoleState& s) {
  stop_ticker(s);
  if (s.keyboard) s.keyboard->stop();
  if (s.screen) s.screen->stop_update_thread();
  if (s.terminal) s.terminal->leave();
  set_terminal_active(false);
  if (s.raw_input) {
    leave_raw_mode();
    s.raw_input = false;
  }
}

void take_terminal(ConsoleState& s) {
  // Output can be a terminal while input is a pipe; raw mode is then not tried and raw_input stays
  // false.
  if (stdin_is_tty()) s.raw_input = enter_raw_mode(kStdinFd);
  s.terminal->enter();
  set_terminal_active(true);
}

void at_exit_restore() {
  ConsoleState* s = g_state.load();
  if (s != nullptr && !s->suspended && terminal_active()) release_terminal(*s);
}

// Follows the terminal's size; run on every key check and idle pass.
void housekeeping() {
  ConsoleState* s = g_state;
  if (s == nullptr || s->suspended) return;
  if (s->keyboard && s->keyboard->take_resize()) {
    if (std::optional<TerminalSize> size = terminal_size())
      s->main->resize(size->rows, size->columns);
  }
  s->main->tick();
}

}  // namespace

ScreenStart init_screen(const ScreenOptions& options) {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (g_state != nullptr) return ScreenStart::kStarted;
  if (!stdout_is_tty()) return ScreenStart::kHeadless;
  // A terminal that reports no size (a serial console, a fresh pty) is taken
  // as the classic 80x25 rather than refused.
  const TerminalSize size = terminal_size().value_or(TerminalSize{});
  const int rows = size.rows;
  const int cols = size.columns;

  auto* s = new ConsoleState;
  s->options = options;
  s->utf8 = locale_is_utf8();
  s->terminal = std::make_unique<EscapeTerminal>(write_out, s->utf8);
  s->screen = std::make_unique<Screen>(s->terminal.get(), rows, cols);
  s->main = std::make_unique<MainScreen>(*s->screen, system_clock());
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    std::atexit(at_exit_restore);
  }
  g_state = s;
  // The alternate screen first: nothing may be painted on the normal screen,
  // where the shell's text is and the farewell line goes.
  take_terminal(*s);
  s->main->set_title(options.title);
  s->main->set_utc_offset(options.utc_offset);
  s->main->set_port_status_visible(options.port_status);
  s->main->set_hidden_marker("hidden, " + key_name_text(options.hide_key) + " to show");
  if (options.start_hidden) s->main->set_hidden(true);
  s->main->draw();
  s->screen->redraw();
  if (options.update_thread) s->screen->start_update_thread();
  s->keyboard =
      std::make_unique<Keyboard>(s->raw_input ? kStdinFd : -1, true, queues_instance(), s->utf8);
  s->keyboard->start();
  queues_instance().set_idle_hook(housekeeping);
  start_ticker(*s);
  return ScreenStart::kStarted;
}

void shutdown_screen() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  ConsoleState* s = g_state;
  if (s == nullptr) return;
  queues_instance().set_idle_hook(nullptr);
  stop_ticker(*s);
  s->main->windows().close_all();
  if (!s->suspended) release_terminal(*s);
  // The state stays allocated (log lines from other threads may still look
  // at it) but is no longer the active console; the previous retired one can
  // go now.
  delete g_retired;
  g_retired = s;
  g_state = nullptr;
}

void suspend_screen() {
  ConsoleState* s = g_state;
  if (s == nullptr || s->suspended) return;
  release_terminal(*s);
  s->suspended = true;
}

void resume_screen() {
  ConsoleState* s = g_state;
  if (s == nullptr || !s->suspended) return;
  s->suspended = false;
  take_terminal(*s);
  if (std::optional<TerminalSize> size = terminal_size())
    s->main->resize(size->rows, size->columns);
  s->main->draw();
  s->screen->redraw();
  if (s->options.update_thread) s->screen->start_update_thread();
  s->keyboard->start();
  start_ticker(*s);
}

bool screen_active() {
  ConsoleState* s = g_state.load();
  return s != nullptr && !s->suspended;
}

// Also returns the view while suspended, so status, queue and log updates made meanwhile show
// after resume_screen. A pointer taken before a shutdown stays valid until the next one, when the
// retired state is freed.
MainScreen* main_screen() {
  ConsoleState* s = g_state.load();
  return s != nullptr ? s->main.get() : nullptr;
}

// Takes no lock and does not look at the console state, because a signal can interrupt code that
// is in the middle of changing either.
void screen_restore_for_signal() { restore_terminal_from_signal(kTerminalRestoreSequence); }

void screen_log_line(uint16_t colour, const char* text) {
  ConsoleState* s = g_state;
  if (s == nullptr || text == nullptr) return;
  s->main->add_log_line(colour, text);
}

void show_status(std::string_view text) {
  if (MainScreen* m = main_screen()) m->set_status(text);
}

void set_port_status(const PortStatus& status) {
  if (MainScreen* m = main_screen()) m->set_port_status(status);
}

void toggle_port_status() {
  if (MainScreen* m = main_screen()) m->set_port_status_visible(!m->port_status_visible());
}

void set_queue_view(std::vector<std::string> lines, int cursor) {
  if (MainScreen* m = main_screen()) m->set_queue(std::move(lines), cursor);
}

void set_screen_identity(std::string_view address, std::string_view system) {
  if (MainScreen* m = main_screen()) m->set_identity(address, system);
}

void set_screen_tick_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_tick_hook_mutex);
  g_tick_hook = std::move(hook);
}

void screen_show_text(std::string_view title, const std::vector<std::string>& lines) {
  MainScreen* m = main_screen();
  if (m == nullptr || !screen_active()) return;
  m->show_text(title, lines, [] { return queues_instance().get_key(); });
}

void set_countdown(std::string_view text) {
  if (MainScreen* m = main_screen()) m->set_countdown(text);
}

void set_console_title(std::string_view text) {
  ConsoleState* s = g_state;
  // The title goes straight to standard output, so unlike the view updates it has to be dropped
  // while suspended.
  if (s == nullptr || s->suspended) return;
  write_out(title_sequence(std::string(text), s->utf8));
}

KeyQueues& key_queues() { return queues_instance(); }

bool key_ready() {
  housekeeping();
  return queues_instance().key_waiting();
}

KeyCode get_key() { return queues_instance().get_key(); }

KeyQueueResult stuff_key(KeyCode code) { return queues_instance().stuff_key(code); }

KeyQueueResult feed_key_macro(std::string_view text) {
  return queues_instance().feed_key_macro(text);
}

// Returns true when the key is used up. The hide key is tested first because a hidden screen
// swallows all others, and it would otherwise be impossible to bring the screen back with a key.
bool handle_screen_key(KeyCode key) {
  ConsoleState* s = g_state;
  if (s == nullptr) return false;
  if (key == s->options.hide_key) {
    s->main->set_hidden(!s->main->hidden());
    return true;
  }
  if (s->main->hidden()) return true;
  if (key == kKeyAltM) {
    s->main->toggle_log_view();
    return true;
  }
  return false;
}

void set_screen_hidden(bool hidden) {
  if (MainScreen* m = main_screen()) m->set_hidden(hidden);
}

bool screen_hidden() {
  MainScreen* m = main_screen();
  return m != nullptr && m->hidden();
}

bool screen_prompt(std::string_view title, std::vector<PromptField>* fields) {
  MainScreen* m = main_screen();
  if (m == nullptr) return false;
  // Reads from the shared queue, so keys queued by stuff_key or a macro can answer the prompt.
  return m->prompt(title, fields, [] { return queues_instance().get_key(); });
}

std::string screen_prompt_line(std::string_view title, std::string_view label, int max_length) {
  std::vector<PromptField> fields(1);
  fields[0].label = std::string(label);
  fields[0].max_length = max_length;
  // An empty result can mean no console, a prompt that returned false or an empty entry; the
  // caller cannot tell them apart.
  if (!screen_prompt(title, &fields)) return "";
  return fields[0].value;
}

}  // namespace korvex
