// Arbitrary bytes into the Hydra packet decoder under the option set named
// by the first two bytes; every packet found is encoded again and must
// decode to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocols/hydra_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex::hydra;
  if (size < 2) return 0;
  uint32_t options = static_cast<uint32_t>(data[0] | data[1] << 8) & 0x7FFF;
  Decoder decoder;
  decoder.set_options(options);
  for (size_t i = 2; i < size; ++i) {
    if (decoder.feed(data[i]) != Status::kPacket) continue;
    std::vector<uint8_t> payload(decoder.payload().begin(), decoder.payload().end());
    std::vector<uint8_t> line;
    encode_packet(decoder.type(), payload, options, line);
    Decoder again;
    again.set_options(options);
    bool found = false;
    for (uint8_t c : line) {
      if (again.feed(c) == Status::kPacket) {
        found = true;
        if (std::vector<uint8_t>(again.payload().begin(), again.payload().end()) != payload ||
            again.type() != decoder.type()) {
          abort();
        }
      }
    }
    if (!found) abort();
  }
  return 0;
}
