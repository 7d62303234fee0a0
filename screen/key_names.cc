/*
 * Turns key codes into bracketed names and reads such names back. key_name tries the fixed names
 * first, then characters, Ctrl and Alt codes and function keys, and falls back to hexadecimal.
 * parse_key_name works the other way: it upper-cases the text, cuts out the shift words and
 * matches what remains against the known keys before reading it as hexadecimal. Nothing is kept
 * between calls.
 */
#include "screen/key_names.h"

#include <cstdio>
#include <cstdlib>

namespace korvex {
namespace {

std::string format(const char* fmt, int value) {
  char buf[32];
  snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Letter whose Alt code this is, or 0.
char letter_of_alt(KeyCode code) {
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (alt_letter_code(c) == code) return c;
  }
  return 0;
}

int digit_of_alt(KeyCode code) {
  for (char c = '0'; c <= '9'; ++c) {
    if (alt_digit_code(c) == code) return c - '0';
  }
  // Zero is a real digit here, so "no match" has to be -1, and key_name tests for d >= 0.
  return -1;
}

// Removes the first occurrence of word from *s; true when it was there.
bool take_word(std::string* s, std::string_view word) {
  size_t at = s->find(word);
  if (at == std::string::npos) return false;
  s->erase(at, word.size());
  return true;
}

KeyCode parse_hex(std::string_view text) {
  std::string s(text);
  // strtoul stops at the first character that is no hexadecimal digit and gives 0 when there is
  // none before it, so "zz" reads as 0; the mask keeps the low 16 bits.
  unsigned long v = strtoul(s.c_str(), nullptr, 16);
  return static_cast<KeyCode>(v & 0xFFFF);
}

}  // namespace

std::string key_name(KeyCode code) {
  switch (code) {
    case kKeyTab: return "<Tab>";
    case kKeyEnter: return "<Ret>";
    case kKeyShiftTab: return "<Shift-Tab>";
    case kKeyCtrlTab: return "<Ctrl-Tab>";
    case kKeyAltTab: return "<Alt-Tab>";
    case kKeyAltEquals: return "<Alt-=>";
    default: break;
  }
  if (code >= '0' && code <= '9') return format("<%d>", code - '0');
  if (code >= 'a' && code <= 'z') return format("<%c>", code - 'a' + 'A');
  if (code >= 'A' && code <= 'Z') return format("<%c>", code);
  // Tab (9) and Enter (13) also lie in 1 to 26; the switch above has to catch them first, or they
  // would come out as <Ctrl-I> and <Ctrl-M>.
  if (code >= 1 && code <= 26) return format("<Ctrl-%c>", code - 1 + 'A');
  if (char c = letter_of_alt(code)) return format("<Alt-%c>", c);
  if (int d = digit_of_alt(code); d >= 0) return format("<Alt-%d>", d);
  int n = 0;
  unsigned shift = 0;
  if (decode_function_key(code, &n, &shift)) {
    if (shift == kShiftAlt) return format("<Alt-F%d>", n);
    if (shift == kShiftCtrl) return format("<Ctrl-F%d>", n);
    if (shift == kShiftShift) return format("<Shift-F%d>", n);
    return format("<F%d>", n);
  }
  return format("Hex %04x", code);
}

KeyCode parse_key_name(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty() || text.front() != '<') return parse_hex(text);

  std::string s;
  s.reserve(text.size());
  for (char c : text) s.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  unsigned shift = kShiftNone;
  // Cutting the words out wherever they stand lets <X Alt> work: it becomes "<X >", then "X" once
  // brackets and blanks are gone.
  if (take_word(&s, "SHIFT")) shift |= kShiftShift;
  if (take_word(&s, "ALT")) shift |= kShiftAlt;
  if (take_word(&s, "CTRL")) shift |= kShiftCtrl;
  if (size_t close = s.find('>'); close != std::string::npos) s.erase(close);
  size_t start = 0;
  while (start < s.size() && (s[start] == '-' || s[start] == ' ' || s[start] == '<')) ++start;
  std::string key = s.substr(start);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  if (key.empty()) return 0;

  if (key == "TAB") {
    // With several shift words Alt wins over Ctrl, and Ctrl over Shift.
    if (shift & kShiftAlt) return kKeyAltTab;
    if (shift & kShiftCtrl) return kKeyCtrlTab;
    if (shift & kShiftShift) return kKeyShiftTab;
    return kKeyTab;
  }
  if (key == "RET" || key == "ENTER") {
    if (shift & kShiftAlt) return kKeyAltEnter;
    if (shift & kShiftCtrl) return kKeyCtrlEnter;
    return kKeyEnter;
  }
  if (key == "=") return (shift & kShiftAlt) ? kKeyAltEquals : KeyCode{'='};
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
      key.find_first_not_of("0123456789", 1) == std::string::npos) {
    // F13 passes the shape test but not the range, so it falls through to parse_hex and gives
    // 0xF13.
    int n = atoi(key.c_str() + 1);
    if (n >= 1 && n <= 12) return function_key_code(n, shift);
  }
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') {
      if (shift & kShiftAlt) return alt_letter_code(c);
      if (shift & kShiftCtrl) return static_cast<KeyCode>(c - 'A' + 1);
      if (shift & kShiftShift) return static_cast<KeyCode>(c);
      return static_cast<KeyCode>(c - 'A' + 'a');
    }
    if (c >= '0' && c <= '9') {
      if (shift & kShiftAlt) return alt_digit_code(c);
      return static_cast<KeyCode>(c);
    }
    return static_cast<KeyCode>(static_cast<unsigned char>(c));
  }
  return parse_hex(key);
}

}  // namespace korvex
