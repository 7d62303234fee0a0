// The console window title: the terminal's title escape sequence, written to
// standard output when it is a terminal, unless "-NOPM" disabled it. Texts
// arrive in code page 866 and are sent in UTF-8.
// Thread rules: main thread only.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace korvex {

// "-NOPM": never read or change the title.
void set_console_title_disabled(bool disabled);
// `TitlePrefix`: put before every title with a blank ("" for none).
void set_title_prefix(std::string_view prefix);

// Sets the title to the prefix and the formatted text. The first call keeps
// the terminal's own title (on the terminal's title stack) for a restore.
void console_title(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_title_v(const char* format, va_list args);
// Restores the title kept by save_console_title, or else the title found at
// the first console_title call.
void restore_console_title();
// Keeps the current title (up to 90 characters) for the next restore.
void save_console_title();
// At exit: gives the terminal back the title it had before the first
// console_title call (nothing when the title was never changed).
void restore_terminal_title();
// The same from a signal handler that ends the process: async-signal-safe
// (one write to standard output when the title was changed).
void restore_terminal_title_from_signal();
// The title last set (code page 866, with the prefix), "" before any.
[[nodiscard]] std::string current_console_title();

// Where the escape sequences go; default: standard output when it is a
// terminal. Tests install a collector; nullptr restores the default.
using TitleWriter = void (*)(std::string_view bytes);
void set_title_writer(TitleWriter writer);

// Back to the state at start-up (tests).
void reset_console_title();

}  // namespace korvex
