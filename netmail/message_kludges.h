// The kludge lines of a stored message that the packer acts on (INTL, FMPT,
// TOPT, MSGID zone, FLAGS; FTS-4001, FTS-4009) and the Via line it adds.
// Pure functions over the message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "netmail/stored_message.h"

namespace korvex {

// FLAGS words.
inline constexpr uint16_t kFlagTfs = 1;   // truncate file after sending
inline constexpr uint16_t kFlagKfs = 2;   // kill file after sending
inline constexpr uint16_t kFlagHub = 4;   // route via the destination's hub
inline constexpr uint16_t kFlagLok = 8;   // locked: no gating
inline constexpr uint16_t kFlagDir = 16;  // direct
inline constexpr uint16_t kFlagImm = 32;  // immediate

struct MessageKludges {
  bool intl = false;
  Address intl_dest;  // zone, net, node of INTL
  Address intl_orig;
  bool fmpt = false;
  int16_t orig_point = 0;
  bool topt = false;
  int16_t dest_point = 0;
  int16_t msgid_zone = 0;  // 0: none
  uint16_t flags = 0;      // kFlag* from every FLAGS line (DIR and IMM unfiltered)
};

// Reads the kludge lines (0x01 at a line start; CR ends a line, LF is
// ignored). Malformed values are passed over.
[[nodiscard]] MessageKludges parse_kludges(std::string_view text);

// The header's zones and points as the kludges give them: INTL for both
// addresses (else the MSGID's zone, else main_zone), FMPT and TOPT for the
// points (else 0).
void apply_address_kludges(MessageHeader* h, const MessageKludges& k, int16_t main_zone);

// "\x01Via <address> @YYYYMMDD.HHMMSS.UTC+h Korvex <version>.NT\r" for the
// given local time (seconds) and UTC offset (seconds east).
[[nodiscard]] std::string via_line(std::string_view address, int64_t local_seconds,
                                   int32_t utc_offset, int version);

}  // namespace korvex
