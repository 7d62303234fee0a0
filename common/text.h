// Text helpers shared by all folders: OEM code page 866 case folding,
// case-insensitive comparison and searching, trimming. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex {

// Case folding for code page 866: ASCII letters and the Cyrillic letters
// (А-Я 0x80-0x9F <-> а-п 0xA0-0xAF, р-я 0xE0-0xEF, Ё/ё 0xF0/0xF1 and the
// pairs 0xF2-0xF7). Other bytes are returned as they are.
[[nodiscard]] unsigned char oem_toupper(unsigned char c);
[[nodiscard]] unsigned char oem_tolower(unsigned char c);
[[nodiscard]] inline char oem_toupper(char c) {
  return static_cast<char>(oem_toupper(static_cast<unsigned char>(c)));
}
[[nodiscard]] inline char oem_tolower(char c) {
  return static_cast<char>(oem_tolower(static_cast<unsigned char>(c)));
}
[[nodiscard]] std::string oem_upper(std::string_view s);
[[nodiscard]] std::string oem_lower(std::string_view s);

// Case-insensitive (cp866 folding) comparison: <0, 0, >0 like strcmp, by
// upper-cased bytes as unsigned values.
[[nodiscard]] int icompare(std::string_view a, std::string_view b);
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
[[nodiscard]] bool istarts_with(std::string_view s, std::string_view prefix);
[[nodiscard]] bool iends_with(std::string_view s, std::string_view suffix);
// Position of the first case-insensitive occurrence of needle at or after
// from, or std::string_view::npos. An empty needle is found at from.
[[nodiscard]] size_t ifind(std::string_view hay, std::string_view needle, size_t from = 0);

// Blanks are ' ', '\t', '\r', '\n'.
[[nodiscard]] inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
[[nodiscard]] std::string_view trim_left(std::string_view s);
[[nodiscard]] std::string_view trim_right(std::string_view s);
[[nodiscard]] std::string_view trim(std::string_view s);

// Splits off the first blank-separated word: returns it and leaves *rest at
// the text after it with leading blanks skipped.
std::string_view next_word(std::string_view s, std::string_view* rest);

}  // namespace korvex
