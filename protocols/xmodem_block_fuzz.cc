// Arbitrary bytes into the XModem block parser (restarted after every
// verdict) and the Telink header reader: a good block must hold a number
// whose complement matched and data whose checksum or CRC matched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/crc.h"
#include "protocols/xmodem_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  XModemBlockParser parser;
  parser.reset();
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    XModemBlockParser::State s = parser.feed(data[i]);
    if (s == XModemBlockParser::State::kMore) continue;
    if (s == XModemBlockParser::State::kGood) {
      if (data[start + 1] != static_cast<uint8_t>(255 - parser.number())) abort();
      uint16_t crc = crc16_xmodem(parser.data());
      bool sum_ok = data[i] == xmodem_checksum(parser.data());
      bool crc_ok = parser.used_crc() && data[i - 1] == (crc >> 8) && data[i] == (crc & 0xFF);
      if (!sum_ok && !crc_ok) abort();
    }
    parser.reset();
    start = i + 1;
  }
  if (size >= xmodem::kDataSize) {
    TelinkHeader h = parse_telink_header(std::span<const uint8_t>(data, xmodem::kDataSize));
    if (h.name.size() > 16 || h.program.size() > 15 || h.length < 0) abort();
  }
  (void)modem7_file_name(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
