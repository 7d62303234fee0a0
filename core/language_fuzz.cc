// Arbitrary bytes as a language file: the loader must refuse or accept them
// without reading out of bounds. A second pass puts a correct CRC on the
// same texts so that the count and placeholder checks are reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/crc.h"
#include "core/language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  LanguageTable table;
  std::string reason;
  (void)parse_language({data, size}, &table, &reason);

  std::string fixed(reinterpret_cast<const char*>(data), size);
  fixed.append(2, '\0');
  uint16_t crc = 0;
  for (size_t i = 0; i + 2 < fixed.size(); ++i) {
    if (fixed[i] != '\0') crc = crc16_xmodem_update(crc, static_cast<uint8_t>(fixed[i]));
  }
  fixed[fixed.size() - 2] = static_cast<char>(crc & 0xFF);
  fixed[fixed.size() - 1] = static_cast<char>(crc >> 8);
  LanguageTable table2;
  if (parse_language({reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size()}, &table2,
                     &reason) == LanguageResult::kAccepted) {
    for (int n = 0; n <= 600; ++n) (void)table2.text(n);
  }
  return 0;
}
