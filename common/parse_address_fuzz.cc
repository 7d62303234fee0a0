// Arbitrary bytes through the address parsers, the printer and the mask
// matcher. The first two bytes pick the own-address setup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"

namespace korvex {
namespace {

void run(const uint8_t* data, size_t size) {
  OwnAddresses own;
  own.main = {{2, 5020, 99, static_cast<int16_t>(size > 0 ? data[0] % 3 : 1)}, "fidonet"};
  own.akas = {{{1, 2, 3, 0}, ""}};
  own.aliases = {{{2, 5020, 1, 0}, "Alex Home"}};
  own.has_queue_cursor = size > 1 && (data[1] & 1);
  own.queue_cursor = {7, 8, 9, 0};
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Address a;
  std::string domain;
  int flags = 0;
  if (parse_address(own, text, &a, &domain, &flags) == 0) {
    if (domain.size() > kMaxDomain) __builtin_trap();
    if (flags & ~0xF) __builtin_trap();
    std::string printed = format_address(own, a, domain, (flags & 1) != 0, true);
    std::string full = format_address(own, a, "", false, false);
    // A printed address (no alias, no minus in front) reads back as itself.
    Address back;
    if (a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0) {
      if (parse_address(own, full, &back) != 0 || !(back == a)) __builtin_trap();
    }
    // An address always matches its own mask text when that is numeric.
    if (a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0 &&
        match_address_mask(own, full, a) != 2) {
      __builtin_trap();
    }
  }
  int m = match_address_mask(own, text, {1, 500, 7, 0});
  if (m < 0 || m > 2) __builtin_trap();
  (void)parse_address_reduced(text, 2, 5020, 99, &a);
  AddressWithDomain main;
  if (parse_main_address(text, &main) == 0 && main.domain.size() > kMaxDomain) __builtin_trap();
  AddressAlias alias;
  (void)parse_address_alias_line(own, text, &alias);
}

}  // namespace
}  // namespace korvex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvex::run(data, size);
  return 0;
}
