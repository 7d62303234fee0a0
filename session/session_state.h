// The state of one mail session handshake: role, what has been read so far,
// the outcome codes handed back to the modem layer and the protocol codes the
// handshake agrees. Used by the recogniser and the EMSI engines; one session
// at a time, owned and touched by the main thread only.
#pragma once

#include <cstdint>

#include "common/session_types.h"

namespace korvex {

// Per-handshake state, reset at the start of each handshake.
struct HandshakeState {
  SessionRole role = SessionRole::kCalling;
  bool emsi_dat_received = false;
  bool remote_sent_req = false;
  bool yoohoo_session = false;
  // From the start until the first EMSI sequence: YooHoo, TSYNC, ZModem and
  // ExternMail texts are looked for too.
  bool early_detection = true;
  // Length and CRC of the EMSI_DAT we sent last (0 when none): an echo check.
  uint16_t own_dat_length = 0;
  uint16_t own_dat_crc = 0;
  bool link_error_corrected = false;  // lengthens the EMSI time-outs
  bool link_half_duplex = false;
  bool bbs_available = false;

  // Resets what each handshake starts afresh (the link flags stay: they come
  // from the modem layer before the handshake starts).
  void reset(SessionRole r) {
    bool ec = link_error_corrected, hd = link_half_duplex;
    *this = HandshakeState{};
    role = r;
    link_error_corrected = ec;
    link_half_duplex = hd;
  }
  bool answering() const { return role == SessionRole::kAnswering; }
};

}  // namespace korvex
