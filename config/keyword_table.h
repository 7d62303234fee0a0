// The keyword table of the configuration: one row per keyword (name, alias,
// value kind, the Settings field, flags, optional handler) and the kind
// parsers written once. apply_keyword (config/configuration.h) drives it.
// Thread rules: the table is constant; parsers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/settings.h"
#include "config/configuration.h"

namespace korvex {

enum class KeywordKind {
  kFlag,          // "YES" / "NO"
  kFlagUnlessNo,  // "NO" off, anything else on
  kInt16,         // decimal, 16-bit signed
  kUInt16,        // decimal, 16-bit unsigned
  kUInt32,        // decimal, 32-bit unsigned
  kCapped16,      // decimal, above 32767 becomes 32767
  kHex16,         // hexadecimal, 16-bit
  kHex32,         // hexadecimal, 32-bit
  kMinutes,       // minutes, stored in seconds
  kKilobytes,     // kilobytes, stored in bytes
  kText,          // stored unchanged
  kTextUpper,     // stored in upper case
  kFile,          // file name (system directory when it has no path)
  kDirectory,     // directory (created with its parents)
  kTimeWindows,   // [d.]hh:mm-[d.]hh:mm list
  kIgnored,       // accepted with no effect
  kSpecial,       // the handler does all
};

using KeywordField = std::variant<std::monostate, bool Settings::*, int16_t Settings::*,
                                  uint16_t Settings::*, int32_t Settings::*, uint32_t Settings::*,
                                  std::string Settings::*, TimeWindows Settings::*>;

// Row flags.
inline constexpr uint8_t kPrefixMatch = 1;   // the name is a prefix ("connect_", "Valid")
inline constexpr uint8_t kNotAtRunTime = 2;  // refused as unknown by set statements

struct KeywordCall {
  ConfigTarget target;
  std::string_view keyword;  // as written (prefix keywords carry their suffix)
  bool first_call;
  bool at_run_time;
};

// A special keyword, or the step after a kind parser stored the value.
using KeywordHandler = ConfigResult (*)(KeywordCall& call, std::string_view value);

struct KeywordRow {
  std::string_view name;   // as written in the configuration
  std::string_view alias;  // second accepted name, or empty
  KeywordKind kind;
  KeywordField field;
  uint8_t flags = 0;
  KeywordHandler handler = nullptr;  // kSpecial: the whole job; else run after storing
};

// The whole table.
std::span<const KeywordRow> keyword_table();

// Finds the row for a keyword without regard to case: names and aliases
// first, then the prefix rows. nullptr when unknown.
const KeywordRow* find_keyword(std::string_view keyword);

// ---- kind parsers: each returns false when the value is invalid.

// "YES" / "NO" in any case.
[[nodiscard]] bool parse_flag(std::string_view value, bool* out);
// A decimal number at the start (blanks skipped, optional sign); the text
// after it is ignored. nullopt when no number can be read. Huge values clamp.
std::optional<int64_t> read_decimal(std::string_view value);
// A hexadecimal number (optional 0x); nullopt when none.
std::optional<uint64_t> read_hex(std::string_view value);

// Applies one kind parser to a row's field. kInvalid when the value is bad.
[[nodiscard]] ConfigResult apply_kind(KeywordCall& call, const KeywordRow& row,
                                      std::string_view value);

}  // namespace korvex
