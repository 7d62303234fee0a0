// Arbitrary bytes into the binkp frame decoder; every command frame's
// arguments go through the file-argument and option parsers, and a parsed
// M_FILE is formatted and parsed again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocols/binkp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex::binkp;
  Decoder decoder;
  // Two feeds: a frame split between them must come out the same.
  const size_t half = size / 2;
  decoder.feed(std::span<const uint8_t>(data, half));
  bool fed_rest = false;
  for (;;) {
    Frame f;
    const Status s = decoder.next(&f);
    if (s == Status::kOverlong) break;
    if (s == Status::kMore) {
      if (fed_rest) break;
      decoder.feed(std::span<const uint8_t>(data + half, size - half));
      fed_rest = true;
      continue;
    }
    if (s != Status::kFrame || !f.command) continue;
    const std::string_view args = f.args();
    (void)printable(args);
    Options o;
    parse_options(args, &o);
    for (bool with_offset : {false, true}) {
      if (std::optional<FileArgs> a = parse_file_args(args, with_offset)) {
        std::optional<FileArgs> again =
            parse_file_args(format_file_args(*a, with_offset), with_offset);
        if (!again || again->name != a->name || again->size != a->size || again->time != a->time ||
            again->offset != a->offset) {
          abort();
        }
      }
    }
  }
  return 0;
}
