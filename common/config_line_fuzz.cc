// Arbitrary bytes as a file read through ConfigLineReader (by FILE and from
// memory, which must agree), then the lines as an alias file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/config_line.h"

// Traps as soon as a line breaks the reader's promises or the two sources differ; an ordinary
// return means the input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvex;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> from_mem;
  std::vector<int> numbers;
  {
    ConfigLineReader reader(text);
    std::string line;
    while (reader.next(&line)) {
      if (line.empty() || line.size() > kConfigLineMax) __builtin_trap();
      if (line.front() == ' ' || line.back() == ' ') __builtin_trap();
      if (line.find_first_of(";\t\r\n") != std::string::npos) __builtin_trap();
      // Skipped pieces still count, so numbers may jump but must rise.
      if (!numbers.empty() && reader.line_number() <= numbers.back()) __builtin_trap();
      from_mem.push_back(line);
      numbers.push_back(reader.line_number());
    }
  }
  // An empty buffer is left out because fmemopen may refuse a size of zero.
  if (size > 0) {
    std::string copy = text;
    FILE* f = fmemopen(copy.data(), copy.size(), "r");
    if (f != nullptr) {
      ConfigLineReader reader(f);
      std::string line;
      size_t i = 0;
      while (reader.next(&line)) {
        if (i >= from_mem.size() || line != from_mem[i] || reader.line_number() != numbers[i]) {
          __builtin_trap();
        }
        ++i;
      }
      // The loop catches extra or different lines; this catches a FILE reader that stopped early.
      if (i != from_mem.size()) __builtin_trap();
      std::fclose(f);
    }
  }
  // The parser's results are not compared; this part only looks for crashes on arbitrary text.
  OwnAddresses own;
  std::vector<AddressAlias> aliases;
  std::vector<int> errors;
  parse_address_aliases(own, text, &aliases, &errors);
  return 0;
}
