/*
 * Turns a terminal's byte stream into key codes, one key per step. Input collects in pending_, and
 * run() hands the unread rest to step(), which picks a reader by the first byte: escape sequence,
 * UTF-8 character or plain byte. A reader answers with the bytes consumed and a code; zero
 * consumed means the key is incomplete and its bytes wait for the next feed(). The caller has to
 * call flush() when input pauses, because a lone ESC can't otherwise be told from the start of a
 * sequence.
 */
#include "screen/key_decoder.h"

#include "screen/charset.h"

namespace korvex {
namespace {

// Longest sequence kept waiting for its final byte; longer ones are noise.
constexpr size_t kMaxSequence = 32;

// The order is the column order of kCursorScan, so the two must change together.
enum CursorKey { kHome, kUp, kPgUp, kLeft, kRight, kEnd, kDown, kPgDn, kIns, kDel };

// BIOS scan codes of the cursor block: plain (and Shift), Ctrl, Alt.
constexpr uint8_t kCursorScan[3][10] = {
    {0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53},
    {0x77, 0x8D, 0x84, 0x73, 0x74, 0x75, 0x91, 0x76, 0x92, 0x93},
    {0x97, 0x98, 0x99, 0x9B, 0x9D, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3},
};

// Alt wins over Ctrl, and Shift alone selects the plain row, so Shift-Up and Up both give 0x4800.
KeyCode cursor_code(CursorKey key, unsigned shift) {
  int row = (shift & kShiftAlt) ? 2 : (shift & kShiftCtrl) ? 1 : 0;
  return static_cast<KeyCode>(kCursorScan[row][key] << 8);
}

// xterm modifier parameter (1 + bits: 1 Shift, 2 Alt, 4 Ctrl) to a shift state.
unsigned shift_of_modifier(int m) {
  if (m < 2) return kShiftNone;
  // A parameter of 6 leaves bits 5, which is Shift with Ctrl; higher bits are ignored.
  int bits = m - 1;
  unsigned s = kShiftNone;
  if (bits & 1) s |= kShiftShift;
  if (bits & 2) s |= kShiftAlt;
  if (bits & 4) s |= kShiftCtrl;
  return s;
}

// Alt with an ASCII character, by the BIOS tables; 0 when there is none.
KeyCode alt_char_code(uint8_t c) {
  if (KeyCode k = alt_letter_code(static_cast<char>(c))) return k;
  if (KeyCode k = alt_digit_code(static_cast<char>(c))) return k;
  switch (c) {
    case '-': case '_': return kKeyAltMinus;
    case '=': case '+': return kKeyAltEquals;
    case '[': case '{': return 0x1A00;
    case ']': case '}': return 0x1B00;
    case ';': case ':': return 0x2700;
    case '\'': case '"': return kKeyAltApostrophe;
    case '`': case '~': return 0x2900;
    case '\\': case '|': return 0x2B00;
    case ',': case '<': return 0x3300;
    case '.': case '>': return 0x3400;
    case '/': case '?': return 0x3500;
    case 0x7F: case 0x08: return kKeyAltBackspace;
    case '\r': return kKeyAltEnter;
    case '\t': return kKeyAltTab;
    default: return 0;
  }
}

// A plain byte (no ESC in front) as a key.
KeyCode plain_code(uint8_t c) {
  if (c == 0x7F) return kKeyBackspace;
  if (c == 0) return kKeyNone;  // Ctrl-Space gives no code
  return c;
}

KeyCode tab_code(unsigned shift) {
  if (shift & kShiftAlt) return kKeyAltTab;
  if (shift & kShiftCtrl) return kKeyCtrlTab;
  if (shift & kShiftShift) return kKeyShiftTab;
  return kKeyTab;
}

}  // namespace

void KeyDecoder::feed(std::span<const uint8_t> bytes, std::vector<KeyCode>* out) {
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  run(false, out);
}

void KeyDecoder::flush(std::vector<KeyCode>* out) { run(true, out); }

// Each step sees only the unread tail, and the used bytes are erased once at the end. With final
// set nothing may stay behind, so leftovers and the discarding state are cleared too.
void KeyDecoder::run(bool final, std::vector<KeyCode>* out) {
  size_t used = 0;
  while (used < pending_.size()) {
    view_ = std::string_view(pending_).substr(used);
    Step s = step(final);
    if (s.consumed == 0) break;
    used += static_cast<size_t>(s.consumed);
    if (s.code != kKeyNone) out->push_back(s.code);
  }
  // view_ points into pending_, so it is emptied before erase() moves the characters under it.
  view_ = {};
  pending_.erase(0, used);
  if (final) {
    pending_.clear();
    discarding_ = false;
  }
}

KeyDecoder::Step KeyDecoder::step(bool final) {
  uint8_t c = static_cast<uint8_t>(view_[0]);
  if (discarding_) {
    // The tail of an overlong sequence: parameters up to the final byte.
    if (c >= 0x20 && c <= 0x3F) return {1, kKeyNone};
    // A byte outside the parameter range ends the skipping. A final byte still belongs to the
    // sequence and goes with it, while an ESC or a control byte falls through and is decoded as a
    // new key.
    discarding_ = false;
    if (c >= 0x40 && c <= 0x7E) return {1, kKeyNone};
  }
  if (c == 0x1B) return escape_step(final);
  if (c >= 0x80 && utf8_) return utf8_step(final);
  return {1, plain_code(c)};
}

KeyDecoder::Step KeyDecoder::escape_step(bool final) {
  // ESC may be the Esc key or the first byte of a sequence; only final, the end of the escape
  // delay, settles it.
  if (view_.size() < 2) return final ? Step{1, kKeyEsc} : Step{0, kKeyNone};
  uint8_t c1 = static_cast<uint8_t>(view_[1]);
  if (c1 == '[') {
    Step s = csi_step(2, kShiftNone, final);
    if (final && s.consumed == 0) {
      // "ESC [" alone after the delay was Alt-[ typed by hand; anything
      // longer is a sequence cut short, dropped whole.
      if (view_.size() == 2) return {2, 0x1A00};
      ++unknown_;
      return {static_cast<int>(view_.size()), kKeyNone};
    }
    return s;
  }
  if (c1 == 'O') {
    Step s = ss3_step(2, kShiftNone, final);
    if (final && s.consumed == 0) {
      if (view_.size() == 2) return {2, alt_letter_code('O')};
      ++unknown_;
      return {static_cast<int>(view_.size()), kKeyNone};
    }
    return s;
  }
  if (c1 == 0x1B) {
    // ESC ESC [ ... : some terminals send Alt with a cursor key this way.
    if (view_.size() < 3) return final ? Step{1, kKeyEsc} : Step{0, kKeyNone};
    uint8_t c2 = static_cast<uint8_t>(view_[2]);
    if (c2 == '[') {
      Step s = csi_step(3, kShiftAlt, final);
      if (s.consumed != 0 || !final) return s;
    } else if (c2 == 'O') {
      Step s = ss3_step(3, kShiftAlt, final);
      if (s.consumed != 0 || !final) return s;
    }
    // Only the first ESC is used up, so the second can still start a key: ESC ESC x gives Esc and
    // then Alt-X.
    return {1, kKeyEsc};
  }
  if (c1 >= 0x80) {
    // Alt with a non-ASCII character has no BIOS code: take the character.
    return {1, kKeyNone};
  }
  KeyCode code = alt_char_code(c1);
  if (code == 0) {
    ++unknown_;
    return {2, kKeyNone};
  }
  return {2, code};
}

// Reads a control sequence whose body begins at start: 2 after ESC [, 3 after ESC ESC [. The first
// pass looks for the final byte, the second collects up to four numbers, and the final byte then
// picks the key. In ESC [ 1 ; 5 D the numbers are 1 and 5, 5 means Ctrl, and D makes it Ctrl-Left,
// 0x7300.
KeyDecoder::Step KeyDecoder::csi_step(size_t start, unsigned extra_shift, bool final) {
  // Linux console function keys: ESC [ [ A .. ESC [ [ E are F1..F5.
  if (view_.size() > start && view_[start] == '[') {
    if (view_.size() < start + 2) return {0, kKeyNone};
    char f = view_[start + 1];
    int consumed = static_cast<int>(start + 2);
    if (f >= 'A' && f <= 'E') return {consumed, function_key_code(f - 'A' + 1, extra_shift)};
    ++unknown_;
    return {consumed, kKeyNone};
  }
  // Parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E (ECMA-48).
  size_t i = start;
  while (i < view_.size()) {
    uint8_t b = static_cast<uint8_t>(view_[i]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) {
      // A control byte or text inside a sequence: drop what came before it.
      ++unknown_;
      // The byte at i is not consumed, so it is decoded next on its own: a Ctrl-C inside a
      // sequence still arrives.
      return {static_cast<int>(i), kKeyNone};
    }
    // Without this limit, parameter bytes with no final byte would make pending_ grow without end.
    // The rest is skipped in step(), as it may come in a later feed().
    if (i - start >= kMaxSequence) {
      ++unknown_;
      discarding_ = true;
      return {static_cast<int>(i), kKeyNone};
    }
    ++i;
  }
  if (i >= view_.size()) return {0, kKeyNone};
  int consumed = static_cast<int>(i + 1);
  char fin = view_[i];

  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool odd = false;
  for (size_t k = start; k < i; ++k) {
    char p = view_[k];
    if (p >= '0' && p <= '9') {
      if (count == 0) count = 1;
      // A number stops growing once it reaches 10000, so a long run of digits can't overflow the
      // int.
      if (params[count - 1] < 10000) params[count - 1] = params[count - 1] * 10 + (p - '0');
    } else if (p == ';') {
      // A leading semicolon leaves an empty first number at 0, so the modifier still lands in
      // params[1].
      if (count == 0) count = 1;
      if (count < 4) ++count; else odd = true;
    } else {
      odd = true;  // private markers, intermediates
    }
  }
  if (odd) {
    ++unknown_;
    return {consumed, kKeyNone};
  }
  // A missing second number counts as 1, no modifier. The OR keeps the Alt of an ESC ESC prefix
  // beside a modifier in the sequence.
  unsigned shift = extra_shift | shift_of_modifier(count >= 2 ? params[1] : 1);

  KeyCode code = kKeyNone;
  switch (fin) {
    case 'A': code = cursor_code(kUp, shift); break;
    case 'B': code = cursor_code(kDown, shift); break;
    case 'C': code = cursor_code(kRight, shift); break;
    case 'D': code = cursor_code(kLeft, shift); break;
    case 'H': code = cursor_code(kHome, shift); break;
    case 'F': code = cursor_code(kEnd, shift); break;
    case 'P': code = function_key_code(1, shift); break;
    case 'Q': code = function_key_code(2, shift); break;
    case 'R': code = function_key_code(3, shift); break;
    case 'S': code = function_key_code(4, shift); break;
    case 'Z': code = tab_code(shift | kShiftShift); break;
    case '~':
      if (params[0] == 27 && count >= 3) {
        // xterm modifyOtherKeys: CSI 27 ; modifier ; character ~
        if (params[2] == 9) code = tab_code(shift);
        else if (params[2] == 13)
          code = (shift & kShiftAlt) ? kKeyAltEnter : (shift & kShiftCtrl) ? kKeyCtrlEnter : kKeyEnter;
        break;
      }
      switch (params[0]) {
        case 1: case 7: code = cursor_code(kHome, shift); break;
        case 2: code = cursor_code(kIns, shift); break;
        case 3: code = cursor_code(kDel, shift); break;
        case 4: case 8: code = cursor_code(kEnd, shift); break;
        case 5: code = cursor_code(kPgUp, shift); break;
        case 6: code = cursor_code(kPgDn, shift); break;
        // The numbering has gaps at 16 and 22, hence three offsets: 15 - 10 is F5, 17 - 11 is F6
        // and 23 - 12 is F11.
        case 11: case 12: case 13: case 14: case 15:
          code = function_key_code(params[0] - 10, shift); break;
        case 17: case 18: case 19: case 20: case 21:
          code = function_key_code(params[0] - 11, shift); break;
        case 23: case 24: code = function_key_code(params[0] - 12, shift); break;
        default: break;
      }
      break;
    default: break;
  }
  if (code == kKeyNone) ++unknown_;
  return {consumed, code};
}

// Follows the same contract as csi_step(): zero consumed while the final letter is missing. Keypad
// keys come out as the plain character or Enter, whatever the modifier.
KeyDecoder::Step KeyDecoder::ss3_step(size_t start, unsigned extra_shift, bool final) {
  // SS3 may carry a modifier digit before the final letter (ESC O 5 P).
  size_t i = start;
  int modifier = 1;
  while (i < view_.size() && view_[i] >= '0' && view_[i] <= '9' && i - start < 3) {
    modifier = view_[i] - '0';
    ++i;
  }
  if (i >= view_.size()) return {0, kKeyNone};
  int consumed = static_cast<int>(i + 1);
  unsigned shift = extra_shift | shift_of_modifier(modifier);
  char fin = view_[i];
  KeyCode code = kKeyNone;
  switch (fin) {
    case 'A': code = cursor_code(kUp, shift); break;
    case 'B': code = cursor_code(kDown, shift); break;
    case 'C': code = cursor_code(kRight, shift); break;
    case 'D': code = cursor_code(kLeft, shift); break;
    case 'H': code = cursor_code(kHome, shift); break;
    case 'F': code = cursor_code(kEnd, shift); break;
    case 'P': code = function_key_code(1, shift); break;
    case 'Q': code = function_key_code(2, shift); break;
    case 'R': code = function_key_code(3, shift); break;
    case 'S': code = function_key_code(4, shift); break;
    // Numeric pad in application mode.
    case 'M': code = kKeyEnter; break;
    case 'j': code = '*'; break;
    case 'k': code = '+'; break;
    case 'm': code = '-'; break;
    case 'o': code = '/'; break;
    case 'n': code = '.'; break;
    case 'X': code = '='; break;
    default:
      // The letters p to y run in step with the digits 0 to 9, so w gives '7'.
      if (fin >= 'p' && fin <= 'y') code = static_cast<KeyCode>('0' + fin - 'p');
      break;
  }
  if (code == kKeyNone) ++unknown_;
  return {consumed, code};
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more: D0 9F
// starts as 0x10 and becomes 0x41F, which is 0x8F in code page 866.
KeyDecoder::Step KeyDecoder::utf8_step(bool final) {
  uint8_t c = static_cast<uint8_t>(view_[0]);
  int need;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { need = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 4; cp = c & 0x07; }
  else { ++unknown_; return {1, kKeyNone}; }
  for (int k = 1; k < need; ++k) {
    if (static_cast<size_t>(k) >= view_.size()) {
      return final ? Step{k, kKeyNone} : Step{0, kKeyNone};
    }
    uint8_t b = static_cast<uint8_t>(view_[k]);
    // Byte k is left unread because it may begin the next key, such as an ESC after a broken
    // character.
    if ((b & 0xC0) != 0x80) { ++unknown_; return {k, kKeyNone}; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // A result of 0 equals kKeyNone, so run() drops a character without a code page 866 form.
  uint8_t oem = unicode_to_cp866(cp);
  if (oem == 0) ++unknown_;
  return {need, oem};
}

}  // namespace korvex
