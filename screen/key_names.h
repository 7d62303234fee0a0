// Textual key names ("<Alt-X>", "<F1>", "Hex 4800") used by the Key definitions
// of the configuration, by key macros and by the key list. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "screen/key_codes.h"

namespace korvex {

// The name of a key code: "<Tab>", "<Alt-X>", "<Ctrl-A>", "<F1>", or
// "Hex %04x" for a code without a name.
[[nodiscard]] std::string key_name(KeyCode code);

// Reads a key name: "<" shift words and a key ">", or a hexadecimal code.
// Unreadable text gives 0.
[[nodiscard]] KeyCode parse_key_name(std::string_view text);

}  // namespace korvex
