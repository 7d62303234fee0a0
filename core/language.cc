/*
 * Loads the numbered message texts and serves them to the program. load_language_file reads the
 * bytes and lets parse_language split and check them into a fresh table; once accepted, the table
 * is owned by g_installed, published as a raw pointer in g_current and read through
 * installed_message, the registered provider. A refused file returns before any of this, so the
 * installed table stays in use.
 */
#include "core/language.h"

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "common/binary_io.h"
#include "common/crc.h"
#include "common/messages.h"
#include "core/format_check.h"
#include "core/message_formats.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// Message numbers past the file's texts that still answer (with "").
inline constexpr int kLastMessage = 599;

// The installed table; replaced only at start-up (and in tests).
std::unique_ptr<LanguageTable> g_installed;
std::atomic<const LanguageTable*> g_current{nullptr};

const char* installed_message(int n) {
  const LanguageTable* table = g_current.load();
  return table != nullptr ? table->text(n) : nullptr;
}

}  // namespace

const char* LanguageTable::text(int n) const {
  // The last test covers a table that was never filled, whose offsets_ is empty. An accepted one
  // has 600 entries, 0 to 599.
  if (n < 1 || n > kLastMessage || n >= static_cast<int>(offsets_.size())) return "";
  return area_.data() + offsets_[static_cast<size_t>(n)];
}

LanguageResult parse_language(std::span<const uint8_t> bytes, LanguageTable* table,
                              std::string* reason) {
  auto refuse = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return LanguageResult::kRefused;
  };
  // Also keeps the subtraction below from wrapping round for 0 or 1 byte.
  if (bytes.size() < 3) return refuse("file shorter than 3 bytes");
  const size_t area_size = bytes.size() - 2;
  const uint16_t stored_crc = get_le16(bytes.data() + area_size);

  std::vector<char> area(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(area_size));
  area.push_back('\0');  // a last text without its NUL still ends here
  // offsets[n]: start of message n; the entries after the last text (598,
  // 599) point at the closing NUL, an empty text.
  std::vector<uint32_t> offsets(1, 0);
  uint16_t crc = 0;
  size_t pos = 0;
  while (pos < area_size) {
    // Entry 0 is a filler, so texts count from 1: "ab", NUL, "c", NUL gives the offsets 0, 0, 3
    // and a count of 2.
    offsets.push_back(static_cast<uint32_t>(pos));
    while (pos < area_size && area[pos] != '\0') crc = crc16_xmodem_update(crc, bytes[pos++]);
    ++pos;  // past the terminating NUL
  }
  const size_t count = offsets.size() - 1;
  if (crc != stored_crc) {
    char why[80];
    snprintf(why, sizeof why, "CRC %04X does not match the stored %04X", crc, stored_crc);
    return refuse(why);
  }
  // NULs are outside the CRC, so a wrong number of them shows up here: 600 zero bytes have a
  // matching CRC of 0 but give 598 empty texts.
  if (count != static_cast<size_t>(kMessageCount)) {
    return refuse(std::to_string(count) + " texts instead of " +
                  std::to_string(kMessageCount));
  }
  for (int n = 1; n <= kMessageCount; ++n) {
    const char* args = message_arguments(n);
    std::string why;
    if (check_format(area.data() + offsets[static_cast<size_t>(n)], args, &why) !=
        FormatVerdict::kOk) {
      return refuse("message " + std::to_string(n) + ": " + why);
    }
  }
  while (offsets.size() <= static_cast<size_t>(kLastMessage)) {
    offsets.push_back(static_cast<uint32_t>(area_size));
  }
  // The table is written only after the last check; a refusal leaves it as it was.
  table->area_ = std::move(area);
  table->offsets_ = std::move(offsets);
  return LanguageResult::kAccepted;
}

std::string language_file_name(std::string_view given, std::string_view system_dir) {
  if (!given.empty()) return std::string(given);
  return path_join(system_dir, "KORVEX.LNG");
}

LanguageResult load_language_file(std::string_view path, std::string* reason) {
  std::string bytes;
  Status status = read_file(path, &bytes);
  if (!status.ok()) {
    if (reason != nullptr) *reason = status.message.empty() ? "cannot read" : status.message;
    return LanguageResult::kRefused;
  }
  auto table = std::make_unique<LanguageTable>();
  LanguageResult result = parse_language(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, table.get(), reason);
  if (result != LanguageResult::kAccepted) return result;
  // The previous table stays alive: a caller may still hold one of its texts.
  static std::vector<std::unique_ptr<LanguageTable>> retired;
  // The old table must be moved out first: assigning over g_installed would free it while
  // g_current still points to it.
  if (g_installed) retired.push_back(std::move(g_installed));
  g_installed = std::move(table);
  g_current.store(g_installed.get());
  set_message_provider(&installed_message);
  return LanguageResult::kAccepted;
}

void unload_language() {
  // Clears just the pointer. The table stays owned by g_installed, so texts already handed out
  // remain valid, and installed_message returns null until the next accepted load.
  g_current.store(nullptr);
}

}  // namespace korvex
