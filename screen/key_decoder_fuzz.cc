// Fuzz target: arbitrary terminal input through the key decoder, fed in
// pieces, with and without UTF-8. Every key out must be a code, and a flush
// must leave nothing pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "screen/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  korvex::KeyDecoder decoder((data[0] & 1) != 0);
  std::vector<korvex::KeyCode> keys;
  size_t piece = 1 + (data[0] >> 1) % 16;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    decoder.feed(std::span<const uint8_t>(data + at, n), &keys);
    if ((data[at] & 0x3F) == 0) decoder.flush(&keys);  // a pause in typing
  }
  decoder.flush(&keys);
  if (decoder.pending()) abort();
  for (korvex::KeyCode k : keys) {
    if (k == korvex::kKeyNone) abort();
  }
  return 0;
}
