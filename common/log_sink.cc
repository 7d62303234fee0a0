/*
 * Routes formatted log lines and flush requests to two process-wide function pointers; while a
 * pointer is null, its requests do nothing.
 */
#include "common/log_sink.h"

#include <atomic>
#include <cstdio>

namespace korvex {
namespace {
std::atomic<LogSink> g_sink{nullptr};
std::atomic<LogFlush> g_flush{nullptr};
}  // namespace

LogFlush set_log_flush(LogFlush flush) { return g_flush.exchange(flush); }

void flush_log() {
  // One load serves both the test and the call, so a change in between cannot make the call null.
  LogFlush flush = g_flush.load();
  if (flush != nullptr) flush();
}

LogSink set_log_sink(LogSink sink) { return g_sink.exchange(sink); }

void log_line_v(uint16_t colour, const char* format, va_list args) {
  LogSink sink = g_sink.load();
  if (sink == nullptr) return;
  // Holds 300 characters and the terminator; vsnprintf cuts longer text.
  char text[301];
  vsnprintf(text, sizeof text, format, args);
  // Line ends inside a text would break the one-line-per-event rule.
  char* out = text;
  // Compacts in place: out never gets ahead of in.
  for (const char* in = text; *in; ++in) {
    if (*in != '\r' && *in != '\n') *out++ = *in;
  }
  *out = '\0';
  sink(colour, text);
}

void log_line(uint16_t colour, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_line_v(colour, format, args);
  va_end(args);
}

}  // namespace korvex
