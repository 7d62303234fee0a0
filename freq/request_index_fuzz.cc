// Feeds outside bytes to the request index reader and the request-line
// parser: neither may crash, read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "freq/request_index.h"
#include "freq/request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  const std::span<const uint8_t> bytes(data, size);
  for (const char* name : {"A.ZIP", "*", "NODELIST.*", "F?LE%.TXT"}) {
    int found = 0;
    (void)search_request_index_bytes(bytes, name,
                                     [&](const IndexedFile&) { return ++found < 1000; });
  }
  const std::string line(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
  (void)parse_request_line(line);
  (void)request_name_match(line, "NODELIST.ZIP");
  return 0;
}
