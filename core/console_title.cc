#include "core/console_title.h"

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace korvex {
namespace {

// Longest title text formatted, and the part kept by save_console_title.
inline constexpr size_t kMaxTitle = 255;
inline constexpr size_t kMaxSavedTitle = 90;

// xterm's title stack: push and pop of the window title.
inline constexpr std::string_view kPushTitle = "\033[22;0t";
inline constexpr std::string_view kPopTitle = "\033[23;0t";

// Unicode of the code page 866 characters 0x80..0xFF.
const uint16_t kCp866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A,
    0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425,
    0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430,
    0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442,
    0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D,
    0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

void stdout_writer(std::string_view bytes) {
  if (!stdout_is_tty()) return;
  fwrite(bytes.data(), 1, bytes.size(), stdout);
  fflush(stdout);
}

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
    const uint16_t u = kCp866High[c - 0x80];
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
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
  s.writer(kPopTitle);
  s.pushed = false;
  s.have_saved = false;
  s.current.clear();
}

std::string current_console_title() { return state().current; }

void set_title_writer(TitleWriter writer) {
  state().writer = writer != nullptr ? writer : &stdout_writer;
}

void reset_console_title() { state() = TitleState{}; }

}  // namespace korvex
