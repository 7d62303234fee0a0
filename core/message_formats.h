// The arguments each caller passes with a language message used as a printf
// format, so that the loader can refuse a translated text that would read
// more or other arguments. Generated from lang/english.txt by lngc.
// Read-only data; safe from any thread.
#pragma once

namespace korvex {

// Argument kinds of message n (1..597) as in core/format_check.h: "" for a
// text printed without arguments; nullptr outside 1..597.
[[nodiscard]] const char* message_arguments(int n);

}  // namespace korvex
