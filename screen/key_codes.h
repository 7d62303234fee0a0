// PC BIOS key codes as the mailer uses them: the character code for character
// keys, the scan code times 256 for extended keys. Constants only; any thread.
#pragma once

#include <cstdint>

namespace korvex {

using KeyCode = uint16_t;

inline constexpr KeyCode kKeyNone = 0;
inline constexpr KeyCode kKeyCtrlC = 0x03;
inline constexpr KeyCode kKeyBackspace = 0x08;
inline constexpr KeyCode kKeyTab = 0x09;
inline constexpr KeyCode kKeyCtrlEnter = 0x0A;
inline constexpr KeyCode kKeyEnter = 0x0D;
inline constexpr KeyCode kKeyEsc = 0x1B;

inline constexpr KeyCode kKeyAltEsc = 0x0100;
inline constexpr KeyCode kKeyAltBackspace = 0x0E00;
inline constexpr KeyCode kKeyShiftTab = 0x0F00;
inline constexpr KeyCode kKeyCtrlTab = 0x9400;
inline constexpr KeyCode kKeyAltTab = 0xA500;
inline constexpr KeyCode kKeyAltEnter = 0x1C00;
inline constexpr KeyCode kKeyAltMinus = 0x8200;
inline constexpr KeyCode kKeyAltEquals = 0x8300;

inline constexpr KeyCode kKeyAltQ = 0x1000;
inline constexpr KeyCode kKeyAltA = 0x1E00;
inline constexpr KeyCode kKeyAltH = 0x2300;
inline constexpr KeyCode kKeyAltK = 0x2500;
inline constexpr KeyCode kKeyAltT = 0x1400;
inline constexpr KeyCode kKeyAltM = 0x3200;
inline constexpr KeyCode kKeyAltP = 0x1900;
inline constexpr KeyCode kKeyAltX = 0x2D00;
inline constexpr KeyCode kKeyAltApostrophe = 0x2800;

inline constexpr KeyCode kKeyF1 = 0x3B00;
inline constexpr KeyCode kKeyF10 = 0x4400;
inline constexpr KeyCode kKeyF11 = 0x8500;
inline constexpr KeyCode kKeyF12 = 0x8600;
inline constexpr KeyCode kKeyShiftF1 = 0x5400;
inline constexpr KeyCode kKeyCtrlF1 = 0x5E00;
inline constexpr KeyCode kKeyAltF1 = 0x6800;

inline constexpr KeyCode kKeyHome = 0x4700;
inline constexpr KeyCode kKeyUp = 0x4800;
inline constexpr KeyCode kKeyPgUp = 0x4900;
inline constexpr KeyCode kKeyLeft = 0x4B00;
inline constexpr KeyCode kKeyRight = 0x4D00;
inline constexpr KeyCode kKeyEnd = 0x4F00;
inline constexpr KeyCode kKeyDown = 0x5000;
inline constexpr KeyCode kKeyPgDn = 0x5100;
inline constexpr KeyCode kKeyIns = 0x5200;
inline constexpr KeyCode kKeyDel = 0x5300;

// Shift states of a key as the keyboard and the key-name parser see them.
enum KeyShift : unsigned {
  kShiftNone = 0,
  kShiftShift = 1,
  kShiftCtrl = 2,
  kShiftAlt = 4,
};

// Alt-letter code of an ASCII letter (either case); 0 for other characters.
[[nodiscard]] KeyCode alt_letter_code(char letter);
// Alt-digit code ('1'..'9','0' give 0x7800..0x8100); 0 for other characters.
[[nodiscard]] KeyCode alt_digit_code(char digit);
// Function key n (1..12) with a shift state (Alt over Ctrl over Shift); 0 when
// n is out of range.
[[nodiscard]] KeyCode function_key_code(int n, unsigned shift);
// Which function key a code is: n 1..12 and its shift state; false if none.
bool decode_function_key(KeyCode code, int* n, unsigned* shift);

}  // namespace korvex
