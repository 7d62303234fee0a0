/*
 * Builds log lines and texts from numbered messages, with a built-in format as the fallback. Both
 * variadic functions get their format from pick, which looks the message up and keeps it only if
 * its argument kinds, as read by conversions, are a prefix of the built-in format's. No argument
 * is read until that choice is made.
 */
#include "protocols/transfer_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log_sink.h"
#include "common/messages.h"

namespace korvex {
namespace {

// The argument kinds of a printf format: 'i' int, 'l' long, 's' text,
// 'p' pointer, 'f' double; '?' for anything this check does not accept.
std::string conversions(const char* f) {
  std::string kinds;
  for (; *f; ++f) {
    if (*f != '%') continue;
    ++f;
    if (*f == '%') continue;
    while (*f && std::strchr("-+ #0123456789.", *f)) ++f;
    int longs = 0;
    while (*f == 'l' || *f == 'h') {
      if (*f == 'l') ++longs;
      ++f;
    }
    switch (*f) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        kinds.push_back(longs ? 'l' : 'i');
        break;
      case 's': kinds.push_back('s'); break;
      case 'p': kinds.push_back('p'); break;
      case 'f': case 'g': case 'e': kinds.push_back('f'); break;
      // A format that ends inside a conversion returns here, because the loop's increment would
      // step past the terminating NUL.
      case '\0': kinds.push_back('?'); return kinds;
      // %n and a '*' width land here, so a language text using them is refused.
      default: kinds.push_back('?'); break;
    }
  }
  return kinds;
}

const char* pick(int n, const char* fallback) {
  const char* text = message(n);
  if (text == nullptr || *text == '\0' || !format_compatible(text, fallback)) return fallback;
  return text;
}

}  // namespace

bool format_compatible(const char* text, const char* reference) {
  std::string a = conversions(text);
  std::string b = conversions(reference);
  if (a.find('?') != std::string::npos || a.size() > b.size()) return false;
  // "s" passes against "ssl" because printf ignores surplus arguments; "sss" fails at the third
  // kind.
  return b.compare(0, a.size(), a) == 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_message(uint16_t colour, int n, const char* fallback, ...) {
  va_list args;
  va_start(args, fallback);
  log_line_v(colour, pick(n, fallback), args);
  va_end(args);
}

void format_message(char* out, int size, int n, const char* fallback, ...) {
  va_list args;
  va_start(args, fallback);
  std::vsnprintf(out, static_cast<size_t>(size), pick(n, fallback), args);
  va_end(args);
}
#pragma GCC diagnostic pop

}  // namespace korvex
