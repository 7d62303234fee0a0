// Reading the address alias file (`AddressAliases`). Kept apart from
// address.cc so that programs without the file layer can use addresses.
#include "common/address.h"
#include "common/config_line.h"
#include "platform/platform.h"

namespace korvex {

void parse_address_aliases(const OwnAddresses& own, std::string_view text,
                           std::vector<AddressAlias>* aliases, std::vector<int>* error_lines) {
  ConfigLineReader reader(text);
  std::string line;
  while (reader.next(&line)) {
    AddressAlias alias;
    if (parse_address_alias_line(own, line, &alias) != 0) {
      if (error_lines != nullptr) error_lines->push_back(reader.line_number());
      continue;
    }
    aliases->push_back(std::move(alias));
  }
}

int read_address_aliases(const OwnAddresses& own, std::string_view path,
                         std::vector<AddressAlias>* aliases, std::vector<int>* error_lines) {
  std::string text;
  if (!read_file(path, &text).ok()) return -1;
  parse_address_aliases(own, text, aliases, error_lines);
  return 0;
}

}  // namespace korvex
