// The state of one mail session handshake: role, what has been read so far,
// the outcome codes handed back to the modem layer and the protocol codes the
// handshake agrees. Used by the recogniser and the EMSI engines; one session
// at a time, owned and touched by the main thread only.
#pragma once

#include <cstdint>

namespace korvex {

// Outcome of answer_handshake / call_handshake / emsi_exchange / emsi_accept_dat.
enum SessionOutcome : int {
  SESSION_FAILED = -1,       // no session: carrier lost, aborted, time-out, refused
  SESSION_READY = 0,         // handshake done; transfer with the agreed protocol
  SESSION_HANDED_OFF = 'a',  // the connection was used up here
  SESSION_TO_BBS = 'c',      // answering: the caller goes to the BBS
};

// Transfer protocol codes agreed by the handshake.
enum ProtocolCode : int16_t {
  kProtocolZedZap = 0,
  kProtocolZModem = 1,
  kProtocolDirZap = 2,
  kProtocolJanus = 6,
  kProtocolHydra = 9,
  kProtocolXHydra = 10,  // Hydra with the RH1 link code
  kProtocolNone = 99,    // no common protocol
};

enum class SessionRole : int16_t {
  kCalling = 0,
  kAnswering = 1,
};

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
