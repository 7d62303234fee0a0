// The log writer of the mailer: one time-stamped line per event in the log
// file, appended with one open-write-close per line (or per buffer flush) so
// that several tasks can share one file; lines end with LF, as text people
// read does on Linux. Installed as the program's log sink.
// Thread rules: any thread may log; a mutex keeps lines whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace korvex {

// Largest write buffer (`Log_Buffer`).
inline constexpr int kMaxLogBuffer = 32767;

// Makes path the current log file ("" logs nothing). Any buffered text is
// written to the previous file first.
void set_log_file(std::string_view path);
[[nodiscard]] std::string log_file_name();

// Sets the write buffer to bytes (0: none; capped at kMaxLogBuffer), writing
// out what the old buffer held.
void set_log_buffer_size(int bytes);
[[nodiscard]] int log_buffer_size();

// A whole log line with its time stamp and line end (a text not shown on
// the screen). Line ends inside the text are removed.
void write_log_text(std::string_view text);
// A log line without its line end; the next line or continue_log_line ends it.
void open_log_line(std::string_view text);
// Appends text and a line end to the open line, unchanged, without a stamp.
void continue_log_line(std::string_view text);
// Bytes copied into the log unchanged (modem statistics, server output).
void write_log_raw(std::string_view bytes);
// Writes the buffer to the file and empties it.
void flush_log_buffer();

// Installs this writer as the program's log sink and log flush.
void install_log_writer();

// Where a failed open of the log file is shown (language message 22 and the
// file name); the screen installs its status line. Default: standard error.
using LogStatusHook = void (*)(const char* message, const char* path);
LogStatusHook set_log_status_hook(LogStatusHook hook);
// Where logged lines are shown besides the file (the screen's log window);
// default none.
using LogWindowHook = void (*)(uint16_t colour, const char* text);
LogWindowHook set_log_window_hook(LogWindowHook hook);

// The clock of the time stamps (nullptr: the system clock). Stamps show the
// local wall clock of the moment (the user's TZ, else the system zone).
void set_log_clock(Clock* clock);

// Back to the state at start-up: no file, no buffer, no day seen (tests).
void reset_log_writer();

}  // namespace korvex
