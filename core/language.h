// The language file KORVEX.LNG: 597 numbered texts, loaded once at start-up
// and installed as the program's message provider (common/messages.h).
// Thread rules: load before other threads start; message() reads are then
// safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

enum class LanguageResult : int {
  kAccepted = 0,
  kRefused = -1,
};

// The texts of one language file, indexed 1..599 (598 and 599 are empty).
class LanguageTable {
 public:
  // The text of message n; "" outside 1..599.
  [[nodiscard]] const char* text(int n) const;

 private:
  friend LanguageResult parse_language(std::span<const uint8_t>, LanguageTable*,
                                       std::string*);
  std::vector<char> area_;          // the message area plus one closing NUL
  std::vector<uint32_t> offsets_;   // offsets_[n] for n = 1..597
};

// Splits and checks the bytes of a language file: at least 3 bytes, the
// CRC-16/XMODEM of the text bytes (NULs left out) equal to the little-endian
// trailer, exactly 597 texts, and every text used as a format asking for no
// more and no other arguments than its callers pass. *reason tells why a
// file was refused.
[[nodiscard]] LanguageResult parse_language(std::span<const uint8_t> bytes,
                                            LanguageTable* table, std::string* reason);

// The file to load: the given name, else "KORVEX.LNG" in the system directory.
[[nodiscard]] std::string language_file_name(std::string_view given,
                                             std::string_view system_dir);

// Reads and checks the file; when accepted, installs it as the message
// provider. An unreadable file is refused like a corrupt one.
[[nodiscard]] LanguageResult load_language_file(std::string_view path,
                                                std::string* reason = nullptr);

// Drops the installed language (tests).
void unload_language();

}  // namespace korvex
