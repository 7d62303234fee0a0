// Character conversion for the terminal: cells hold code page 866 bytes (the
// frame characters of code page 437 share their codes), shown as UTF-8 or,
// on a terminal that is not UTF-8, as plain ASCII. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvex {

// The Unicode character of a code page 866 byte (control bytes give a blank).
[[nodiscard]] uint32_t cp866_to_unicode(uint8_t c);
// The code page 866 byte of a Unicode character, or 0 when it has none.
[[nodiscard]] uint8_t unicode_to_cp866(uint32_t cp);
// An ASCII stand-in for a byte on a terminal without UTF-8: frames become
// '+', '-', '|', shades '#', other non-ASCII characters '?'.
[[nodiscard]] char cp866_to_ascii(uint8_t c);
// Appends a cell's character to *out in the terminal's character set.
void append_terminal_char(uint8_t c, bool utf8, std::string* out);
// Appends a Unicode character as UTF-8.
void append_utf8(uint32_t cp, std::string* out);

}  // namespace korvex
