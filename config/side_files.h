// The side files of the configuration that the loader keeps: the security
// list, the FreePoll list, the colour file and the address aliases. Each is
// read again when its own modification time (or name) changes, or when a
// reload is forced. Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/configuration.h"

namespace korvex {

inline constexpr const char* kColourFileName = "korvex.clr";
inline constexpr uint16_t kColourFileMagic = 0x00CC;
inline constexpr int kColourCount = 69;  // screen attributes 3..71

// Security lines "address = passwords" (or a blank for "="). Bad lines are skipped.
void parse_security_list(const OwnAddresses& own, std::string_view text,
                         std::vector<SecurityEntry>* out);
// FreePoll lines "caller-id size-kb seconds condition". Short lines are skipped.
void parse_free_poll_list(std::string_view text, std::vector<FreePollEntry>* out);
// The colour file: 0x00CC, then up to 69 words whose low bytes are the
// attributes. false (out untouched) when the magic word is wrong.
[[nodiscard]] bool parse_colour_file(std::span<const uint8_t> bytes, std::vector<uint8_t>* out);

// Re-read each side file when it changed (or forced).
void reload_security(ConfigTarget t, bool first_call, bool forced);
void reload_free_poll(ConfigTarget t, bool first_call, bool forced);
void reload_colours(ConfigTarget t, bool first_call, bool forced);
void reload_address_aliases(ConfigTarget t, bool first_call, bool forced);
// FreePoll is read at once when the keyword is set.
void read_free_poll_now(ConfigTarget t, bool first_call);

}  // namespace korvex
