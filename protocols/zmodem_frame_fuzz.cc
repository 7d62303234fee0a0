// Arbitrary bytes into the ZModem header and subpacket decoders.
#include <cstddef>
#include <cstdint>

#include "protocols/zmodem_frame.h"

// Spends the first byte on options, bit 0 for CRC-32 and bit 1 for chat bytes, then feeds the rest
// singly to the decoder that in_data selects.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex::zmodem;
  if (size == 0) return 0;
  HeaderDecoder header;
  SubpacketDecoder subpacket(1024);
  bool crc32 = data[0] & 1;
  bool chat = data[0] & 2;
  bool in_data = false;
  for (size_t i = 1; i < size; ++i) {
    if (!in_data) {
      DecodeStatus st = header.feed(data[i]);
      if (st == DecodeStatus::kDone && header.header().type == ZDATA) {
        in_data = true;
        subpacket.start(header.format() == HeaderFormat::kBin32 || crc32, chat);
      }
    } else {
      DecodeStatus st = subpacket.feed(data[i]);
      if (st != DecodeStatus::kMore) {
        // Only an intact subpacket ending in ZCRCG or ZCRCQ is followed by another; ZCRCE, ZCRCW
        // or an error returns to header search.
        in_data = st == DecodeStatus::kDone &&
                  (subpacket.frame_end() == ZCRCG || subpacket.frame_end() == ZCRCQ);
        if (in_data) subpacket.start(crc32, chat);
      }
    }
  }
  return 0;
}
