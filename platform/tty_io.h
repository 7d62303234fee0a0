// The console terminal: raw input mode and its restore (also from a signal
// handler), timed reads, writes, the bell and the locale. Threads: raw mode
// from the main thread; reads from the keyboard thread; the bell from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvex {

inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;

// Saves the settings of fd and switches it to raw input: no echo, no line
// editing, no signals from Ctrl-C/Ctrl-Z, no CR-LF translation of input.
// False when fd is not a terminal.
bool enter_raw_mode(int fd);
// Puts the saved settings back (nothing when none were saved).
void leave_raw_mode();

// For a signal handler: writes restore_output (the caller's text that resets
// attributes, wrap, cursor and screen; a string that lives for the whole run)
// to standard output, then puts the saved settings back. Async-signal-safe
// and idempotent; writes only while the terminal is marked active.
void restore_terminal_from_signal(const char* restore_output);
// Marks whether the screen owns the terminal (set by screen start and end).
void set_terminal_active(bool active);
[[nodiscard]] bool terminal_active();

// Waits up to timeout_ms for input on fd and reads what is there: the byte
// count, 0 on time-out, -1 at end of input or on an error.
int read_with_timeout(int fd, uint8_t* buf, size_t size, int timeout_ms);
// Writes all bytes, retrying short writes and interruptions.
bool write_all(int fd, const char* data, size_t size);

// Rings the terminal bell (BEL to standard output); best effort, never blocks
// for long and never fails the caller.
void ring_bell();

// True when the locale (LC_ALL, LC_CTYPE, LANG, the first one set) names UTF-8.
[[nodiscard]] bool locale_is_utf8();

}  // namespace korvex
