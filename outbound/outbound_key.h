// The outbound key: eight hexadecimal digits that name a node's files in the
// own outbound and in the flag directory. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"

namespace korvex {

// The complement of the CRC-32 (as zip and PNG use it) of the address text
// "z:n/f" or "z:n/f.p" (no domain, no alias, point 0 left out); negative
// fields count as 0. 1:2/3 gives 0xB029E994.
[[nodiscard]] uint32_t outbound_key(const Address& a);

// The key as 8 upper-case hexadecimal digits ("B029E994").
[[nodiscard]] std::string outbound_key_text(uint32_t key);
[[nodiscard]] std::string outbound_key_text(const Address& a);

// Reads a key from the first 8 characters of a file name (any case); false
// unless they are 8 hexadecimal digits.
[[nodiscard]] bool parse_outbound_key(std::string_view name, uint32_t* key);

}  // namespace korvex
