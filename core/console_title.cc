#include "core/console_title.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/tty_io.h"
#include "screen/charset.h"

namespace korvex {
namespace {

// Longest title text formatted, and the part kept by save_console_title.
inline constexpr size_t kMaxTitle = 255;
inline constexpr size_t kMaxSavedTitle = 90;

// xterm's title stack: push and pop of the window title.
inline constexpr std::string_view kPushTitle = "\033[22;0t";
inline constexpr std::string_view kPopTitle = "\033[23;0t";

void stdout_writer(std::string_view bytes) {
  if (!stdout_is_tty()) return;
  fwrite(bytes.data(), 1, bytes.size(), stdout);
  fflush(stdout);
}

// The terminal's own title is on its stack (read by the signal handler).
std::atomic<bool> g_title_pushed{false};

struct TitleState {
  bool disabled = false;
  std::string prefix;
  std::string current;
  std::string saved;
  bool have_saved = false;
  bool pushed = false;  // the terminal's own title is on its stack
  TitleWriter writer = &stdout_writer;
};

TitleState& state() {
  static TitleState s;
  return s;
}

// Code page 866 to UTF-8; control characters, which could end or extend the
// escape sequence, are left out.
std::string title_bytes(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    if (c < 0x80) {
      out.push_back(ch);
      continue;
    }
    append_utf8(cp866_to_unicode(c), &out);
  }
  return out;
}

void show(TitleState& s, std::string_view title) {
  s.current = std::string(title);
  std::string seq = "\033]0;";
  seq += title_bytes(title);
  seq += '\007';
  s.writer(seq);
}

}  // namespace

void set_console_title_disabled(bool disabled) { state().disabled = disabled; }

void set_title_prefix(std::string_view prefix) { state().prefix = std::string(prefix); }

void console_title_v(const char* format, va_list args) {
  TitleState& s = state();
  if (s.disabled || format == nullptr) return;
  char text[kMaxTitle + 1];
  vsnprintf(text, sizeof text, format, args);
  if (!s.pushed) {
    s.writer(kPushTitle);
    s.pushed = true;
    g_title_pushed.store(s.writer == &stdout_writer);
  }
  show(s, s.prefix.empty() ? std::string(text) : s.prefix + " " + text);
}

void console_title(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_title_v(format, args);
  va_end(args);
}

void restore_console_title() {
  TitleState& s = state();
  if (s.disabled) return;
  if (s.have_saved) {
    show(s, s.saved);
  } else if (s.pushed) {
    // Pop the terminal's title and keep it on the stack for a later restore.
    s.writer(kPopTitle);
    s.writer(kPushTitle);
    s.current.clear();
  }
}

void save_console_title() {
  TitleState& s = state();
  if (s.disabled) return;
  s.saved = s.current.substr(0, kMaxSavedTitle);
  s.have_saved = true;
}

void restore_terminal_title() {
  TitleState& s = state();
  if (s.disabled || !s.pushed) return;
  g_title_pushed.store(false);
  s.writer(kPopTitle);
  s.pushed = false;
  s.have_saved = false;
  s.current.clear();
}

void restore_terminal_title_from_signal() {
  if (!g_title_pushed.exchange(false)) return;
  (void)write_all(kStdoutFd, kPopTitle.data(), kPopTitle.size());
}

std::string current_console_title() { return state().current; }

void set_title_writer(TitleWriter writer) {
  state().writer = writer != nullptr ? writer : &stdout_writer;
}

void reset_console_title() { state() = TitleState{}; }

}  // namespace korvex
