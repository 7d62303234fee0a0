// Arbitrary bytes as an index file: the reader either refuses it with a
// reason or every lookup of its own records finds them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nodelist/index_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  static std::string dir = [] {
    char tmpl[] = "/tmp/korvex_index_fuzz_XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
  }();
  if (!write_file(dir + "ndxlist.k-m",
                  std::string_view(reinterpret_cast<const char*>(data), size))
           .ok()) {
    return 0;
  }
  IndexReader reader;
  Status s = reader.open_current(dir);
  if (!s.ok()) {
    if (s.message.empty()) __builtin_trap();
    return 0;
  }
  for (size_t i = 0; i < reader.record_count(); ++i) {
    std::optional<IndexRecord> r = reader.find(reader.record(i).address);
    if (!r || !(*r == reader.record(i))) __builtin_trap();
    (void)reader.read_line(r->line_ref, kMailerLineMax, true);
  }
  return 0;
}
