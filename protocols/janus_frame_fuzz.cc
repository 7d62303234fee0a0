// Arbitrary bytes into the Janus packet decoder; every packet found is encoded
// again (in the CRC form it came in) and must decode to the same type and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocols/janus_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex::janus;
  Decoder decoder;
  for (size_t i = 0; i < size; ++i) {
    if (decoder.feed(data[i]) != Status::kPacket) continue;
    std::vector<uint8_t> payload(decoder.data().begin(), decoder.data().end());
    if (payload.size() + 1 > kMaxBody) abort();
    std::vector<uint8_t> line;
    encode_packet(decoder.type(), payload, decoder.crc32(), line);
    Decoder again;
    bool found = false;
    for (uint8_t c : line) {
      Status s = again.feed(c);
      if (s == Status::kPacket) {
        found = true;
        if (std::vector<uint8_t>(again.data().begin(), again.data().end()) != payload ||
            again.type() != decoder.type()) {
          abort();
        }
      } else if (s != Status::kMore) {
        abort();
      }
    }
    if (!found) abort();
  }
  return 0;
}
