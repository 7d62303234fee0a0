// Log lines of the transfer protocols built from language messages. A
// language text is used as the format only when its conversions agree with
// the built-in one, so that a damaged language file cannot misread arguments.
// Thread rules: as log_line.
#pragma once

#include <cstdint>

namespace korvex {

// True when every conversion of `text` matches, in order, a conversion of
// `reference` (same argument kind), and text has no more than reference.
bool format_compatible(const char* text, const char* reference);

// Logs language message n formatted with the arguments; when the language
// text is empty or does not fit the arguments, `fallback` is the format.
void log_message(uint16_t colour, int n, const char* fallback, ...)
    __attribute__((format(printf, 3, 4)));

// Formats language message n (or fallback) into a text, as log_message.
void format_message(char* out, int size, int n, const char* fallback, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace korvex
