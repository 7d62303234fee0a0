/*
 * Builds extended key codes by putting a scan code in the high byte over a zero low byte, and
 * splits function-key codes up again; 0 means no such key. Encoding and decoding of function keys
 * share the same base tables, so an edit there changes both.
 */
#include "screen/key_codes.h"

namespace korvex {
namespace {

// Scan codes of the letter keys A..Z on the PC keyboard.
constexpr uint8_t kLetterScan[26] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Scan-code bases of F1..F10 and F11/F12 per shift state: none, Shift, Ctrl, Alt.
constexpr uint8_t kF1Base[4] = {0x3B, 0x54, 0x5E, 0x68};
constexpr uint8_t kF11Base[4] = {0x85, 0x87, 0x89, 0x8B};

// Reduces a mix of shift bits to one row: Ctrl with Alt gives row 3.
int shift_row(unsigned shift) {
  if (shift & kShiftAlt) return 3;
  if (shift & kShiftCtrl) return 2;
  if (shift & kShiftShift) return 1;
  return 0;
}

}  // namespace

KeyCode alt_letter_code(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return 0;
  return static_cast<KeyCode>(kLetterScan[letter - 'A'] << 8);
}

KeyCode alt_digit_code(char digit) {
  if (digit == '0') return 0x8100;
  if (digit < '1' || digit > '9') return 0;
  return static_cast<KeyCode>((0x78 + digit - '1') << 8);
}

KeyCode function_key_code(int n, unsigned shift) {
  int row = shift_row(shift);
  if (n >= 1 && n <= 10) return static_cast<KeyCode>((kF1Base[row] + n - 1) << 8);
  if (n == 11 || n == 12) return static_cast<KeyCode>((kF11Base[row] + n - 11) << 8);
  return 0;
}

// The ranges of the rows don't overlap, so at most one matches: 0x8A00 has scan code 0x8A, found
// in row 2, and gives n = 12 with Ctrl. On false, *n and *shift are left unwritten.
bool decode_function_key(KeyCode code, int* n, unsigned* shift) {
  if ((code & 0xFF) != 0) return false;
  static constexpr unsigned kShifts[4] = {kShiftNone, kShiftShift, kShiftCtrl, kShiftAlt};
  int scan = code >> 8;
  for (int row = 0; row < 4; ++row) {
    if (scan >= kF1Base[row] && scan < kF1Base[row] + 10) {
      *n = scan - kF1Base[row] + 1;
      *shift = kShifts[row];
      return true;
    }
    if (scan >= kF11Base[row] && scan < kF11Base[row] + 2) {
      *n = scan - kF11Base[row] + 11;
      *shift = kShifts[row];
      return true;
    }
  }
  return false;
}

}  // namespace korvex
