// The program-wide log-line function. Every subsystem logs through log_line;
// the mailer core installs the real log writer at start-up, until then (and in
// knc, attach and unit tests) lines go to the installed sink or nowhere.
// Thread rules: install before other threads start; log_line may be called
// from any thread once the sink itself is thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace korvex {

// Colour value meaning "the default log colour".
inline constexpr uint16_t kDefaultLogColour = 0xFFFF;

// The receiver of finished log texts (at most 300 characters, no line ends).
using LogSink = void (*)(uint16_t colour, const char* text);

// Installs the sink; nullptr drops every line. Returns the previous sink.
LogSink set_log_sink(LogSink sink);

// Formats into 300 characters, strips CR and LF, hands the text to the sink.
void log_line(uint16_t colour, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void log_line_v(uint16_t colour, const char* format, va_list args);

// Flushing the log's write buffer (before external programs, at shutdown).
using LogFlush = void (*)();
LogFlush set_log_flush(LogFlush flush);
void flush_log();

}  // namespace korvex
