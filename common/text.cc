// cp866 case folding and case-insensitive text helpers.
#include "common/text.h"

#include "platform/platform.h"

namespace korvex {

unsigned char oem_toupper(unsigned char c) { return fold_upper(c); }

unsigned char oem_tolower(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
  // The offset changes at 0x90 because the lower-case letters lie in two blocks, 0xA0-0xAF and
  // 0xE0-0xEF: 0x8F + 0x20 gives 0xAF, while 0x90 + 0x50 gives 0xE0.
  if (c >= 0x80 && c <= 0x8F) return static_cast<unsigned char>(c + 0x20);  // А-П
  if (c >= 0x90 && c <= 0x9F) return static_cast<unsigned char>(c + 0x50);  // Р-Я
  // In 0xF0-0xF7 the upper-case byte is the even one and its pair follows it, so 0xF2 becomes 0xF3
  // and 0xF3 stays.
  if (c >= 0xF0 && c <= 0xF7 && !(c & 1)) return static_cast<unsigned char>(c + 1);
  return c;
}

std::string oem_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = oem_toupper(c);
  return r;
}

std::string oem_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = oem_tolower(c);
  return r;
}

int icompare(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = oem_toupper(static_cast<unsigned char>(a[i]));
    int cb = oem_toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // The common part is equal, so the shorter text sorts first: "ab" comes before "AB1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && icompare(a, b) == 0;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

size_t ifind(std::string_view hay, std::string_view needle, size_t from) {
  // from == hay.size() passes this test, so an empty needle is still found at the very end.
  if (from > hay.size()) return std::string_view::npos;
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The result is a view into s, as in the other trimming functions and next_word, so the caller's
// text must outlive it.
std::string_view trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && is_blank(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

std::string_view next_word(std::string_view s, std::string_view* rest) {
  s = trim_left(s);
  size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) ++i;
  // s is this function's own copy of the view, so rest may point at the very variable passed as s,
  // as in next_word(rest, &rest).
  if (rest != nullptr) *rest = trim_left(s.substr(i));
  return s.substr(0, i);
}

}  // namespace korvex
