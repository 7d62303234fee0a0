// Terminal key bytes to PC key codes: ESC-prefixed Alt keys, xterm/tmux/Linux
// console CSI and SS3 sequences, Ctrl-letters, UTF-8 text as code page 866.
// Pure; one decoder per input stream, used by one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screen/key_codes.h"

namespace korvex {

class KeyDecoder {
 public:
  // utf8: the terminal sends UTF-8 text; otherwise bytes 0x80..0xFF are taken
  // as code page 866 characters as they stand.
  explicit KeyDecoder(bool utf8) : utf8_(utf8) {}

  // Decodes bytes; finished keys are appended to *out. An unfinished sequence
  // stays pending until more bytes come or flush() is called.
  void feed(std::span<const uint8_t> bytes, std::vector<KeyCode>* out);
  // No more bytes came within the escape delay: a lone ESC becomes Esc, an
  // ESC before a character that starts a sequence becomes that Alt key, and
  // any other unfinished sequence is dropped.
  void flush(std::vector<KeyCode>* out);
  // True while bytes wait for the rest of their sequence.
  bool pending() const { return !pending_.empty(); }

  // Sequences seen but not understood, and dropped (for the tests and log).
  int unknown_count() const { return unknown_; }

 private:
  // Result of reading one key at the front of pending_.
  struct Step {
    int consumed;   // bytes used; 0 when more bytes are needed
    KeyCode code;   // kKeyNone: consumed bytes give no key
  };
  Step step(bool final);
  Step escape_step(bool final);
  Step csi_step(size_t start, unsigned extra_shift, bool final);
  Step ss3_step(size_t start, unsigned extra_shift, bool final);
  Step utf8_step(bool final);
  void run(bool final, std::vector<KeyCode>* out);

  bool utf8_;
  std::string pending_;
  std::string_view view_;  // the unread part of pending_ during run()
  int unknown_ = 0;
  bool discarding_ = false;  // skipping the rest of an overlong sequence
};

}  // namespace korvex
