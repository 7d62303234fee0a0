// EMSI framing (FSC-0056 with the IDENT, TRAF, OHFR, MOH# and TRX# extra
// fields): control sequences, the EMSI_DAT packet builder and parser, and
// the escaping rules. Pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Control sequences as sent, with their CRC-16 and the closing CR.
inline constexpr std::string_view kEmsiInq = "**EMSI_INQC816\r";
inline constexpr std::string_view kEmsiReq = "**EMSI_REQA77E\r";
inline constexpr std::string_view kEmsiAck = "**EMSI_ACKA490\r";
inline constexpr std::string_view kEmsiNak = "**EMSI_NAKEEC3\r";
inline constexpr std::string_view kEmsiHbt = "**EMSI_HBTEAEE\r";
inline constexpr std::string_view kEmsiCli = "**EMSI_CLIFA8C\r";

// "**EMSI_DAT" + 4 length digits + data + 4 CRC digits.
inline constexpr size_t kEmsiDatFraming = 18;
// A data length of this or more is refused (it would not fit the receive
// buffer of 4096 bytes with its framing).
inline constexpr uint32_t kEmsiMaxDataLength = 0xFFA;

inline constexpr std::string_view kMailerName = "Korvex";
inline constexpr std::string_view kProductCode = "D7";

// The CRC-16/XMODEM of a control word ("EMSI_INQ" -> 0xC816); the CRC of a
// sequence covers the word without the two leading asterisks.
[[nodiscard]] uint16_t emsi_word_crc(std::string_view word);
// "**" + word + 4 upper-case hex CRC digits + CR.
[[nodiscard]] std::string emsi_control_sequence(std::string_view word);

// Everything our EMSI_DAT says, as plain values. Texts are unescaped here;
// the builder escapes the identification part.
struct EmsiDatInputs {
  std::vector<std::string> addresses;  // main (as presented) first, then AKAs
  std::string password;                // "" when none
  std::string link_codes = "8N1";      // inside the braces, e.g. "8N1,PUA,RH1"
  std::string compat_codes;            // e.g. "HYD,JAN,CHT,ZAP,ZMO,NRQ"
  std::string product_code{kProductCode};
  std::string mailer_name{kMailerName};
  std::string mailer_version;
  std::string mailer_serial;
  bool with_traffic = false;  // {TRAF}{mail files}
  uint32_t traffic_mail = 0, traffic_files = 0;
  bool with_ohfr = false;  // {OHFR}{oh fr}
  std::string online_hours, request_hours;
  bool with_moh = false;  // {MOH#}{[files]}
  uint32_t moh_files = 0;
  // IDENT items: system, city, sysop, phone, speed, flags.
  std::string system_name, city, sysop, phone;
  uint32_t speed = 0;
  std::string flags;
  bool with_trx = true;
  int64_t trx_time = 0;  // seconds since 1970 for {TRX#}
};

// The identification-part escaping: braces and brackets that do not open or
// close a field or an item, bytes of 0x80 and above and backslashes become
// a backslash and two lower-case hex digits.
[[nodiscard]] std::string emsi_escape_ident(std::string_view text);

// The data part of our packet (between the length and the CRC).
[[nodiscard]] std::string build_emsi_dat_data(const EmsiDatInputs& in);

struct EmsiDatFrame {
  std::string packet;   // "**EMSI_DAT" len data crc, without the closing CR
  uint16_t length = 0;  // data length
  uint16_t crc = 0;     // CRC over "EMSI_DAT", the length digits and the data
};
// Frames data as an EMSI_DAT packet. Data longer than the accepted maximum
// is cut to it (the caller keeps its data short; see build_emsi_dat_data).
[[nodiscard]] EmsiDatFrame frame_emsi_dat(std::string_view data);

enum class EmsiFrameResult : int {
  kOk = 0,
  kTooShort = -1,    // fewer bytes than the framing needs
  kNotEmsiDat = -2,  // does not start with "**EMSI_DAT" (case-insensitive)
  kBadLength = -3,   // length digits not hexadecimal, or 0FFA and above
  kTruncated = -4,   // fewer data bytes than the length says
  kBadCrc = -5,      // CRC digits not hexadecimal or not matching
};
// Checks a whole received EMSI_DAT (CR after it optional); on kOk *data is
// the data part, a view into bytes.
[[nodiscard]] EmsiFrameResult check_emsi_dat_frame(std::string_view bytes, std::string_view* data);

// The unescaping of a received packet: "\\" and a backslash without two hex
// digits become "/", "\xx" the byte xx, with 00 and 07 as blanks and the
// braces and brackets as "<", ">", "(", ")"; CR and LF become blanks.
[[nodiscard]] std::string emsi_unescape(std::string_view text);

// The remote's packet, split into its fields (all texts unescaped).
struct EmsiPacket {
  std::vector<std::string> addresses;  // words of the address field, in order
  std::string password;                // cut at the first blank
  std::string link_codes, compat_codes, product_code;
  std::string mailer_name, mailer_version, mailer_serial;
  bool has_ident = false;
  std::string ident[6];  // system, city, sysop, phone, speed, flags
  std::optional<int64_t> trx_time;
  std::optional<uint32_t> moh_files;
  bool has_traffic = false;
  uint32_t traffic_mail = 0, traffic_files = 0;
  bool has_ohfr = false;
  std::string online_hours, request_hours;
  bool had_nul = false;  // the data held a NUL byte (it ends the data there)
  // The comma-separated code lists (link + compatibility), upper-cased.
  bool has_code(std::string_view code) const;
};

enum class EmsiParseResult : int {
  kOk = 0,
  kNoFingerprint = -2,  // the data does not start with {EMSI}
  kNoIdent = -5,        // no IDENT extra field
};
// Splits the data part of an EMSI_DAT into *out, leniently: fields on
// several lines, missing or extra fields, stray characters between fields
// and unescaped braces or brackets inside IDENT items are read as well as
// they go (missing fields stay empty).
[[nodiscard]] EmsiParseResult parse_emsi_dat(std::string_view data, EmsiPacket* out);

// The packet text with the password field (third brace pair) emptied, for
// the EMSI log.
[[nodiscard]] std::string emsi_without_password(std::string_view packet);

// Four hex digits (either case) at text[0..4): the value, or -1.
[[nodiscard]] int32_t parse_hex4(std::string_view text);

}  // namespace korvex
