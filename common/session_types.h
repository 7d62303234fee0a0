// Codes shared by the modem layer, the session layer and the mailer core:
// how a handshake ended, which side of the call we are, and which transfer
// protocol the handshake agreed.
#pragma once

#include <cstdint>

namespace korvex {

// Outcome of a handshake (answer_handshake, call_handshake, the EMSI
// exchange) and of a hand-off to the BBS.
enum SessionOutcome : int {
  SESSION_FAILED = -1,       // no session: carrier lost, aborted, time-out, refused
  SESSION_READY = 0,         // handshake done; transfer with the agreed protocol
  SESSION_HANDED_OFF = 'a',  // the connection was used up here
  SESSION_TO_BBS = 'c',      // answering: the caller goes to the BBS
};

enum class SessionRole : int16_t {
  kCalling = 0,
  kAnswering = 1,
};

// Transfer protocol codes agreed by the handshake. ZedZap, ZModem and
// DirZap are the three flavours of the ZModem engine.
enum ProtocolCode : int16_t {
  kProtocolZedZap = 0,  // ZModem with blocks up to 8192
  kProtocolZModem = 1,  // plain ZModem, blocks up to 1024
  kProtocolDirZap = 2,  // ZedZap escaping only ZDLE
  kProtocolJanus = 6,
  kProtocolHydra = 9,
  kProtocolXHydra = 10,  // Hydra with the RH1 link code
  kProtocolNone = 99,    // no common protocol
};

// What this side may send in a session, from our events and the remote's
// EMSI flags.
enum SendRestriction : int {
  kSendFree = 0,       // no restriction
  kSendMailOnly = 1,   // a mail-only event
  kSendNothing = 2,    // the remote picks up nothing (HAT, or NPU when answering)
  kSendHoldFiles = 3,  // the remote holds files (HXT): mail only
};

// Whether our file requests go out in a session.
enum RequestRestriction : int {
  kRequestsFree = 0,
  kRequestsHeld = 1,          // the remote said NRQ or HRQ: held for later
  kRequestsRefused = 2,       // a NOFREQ event
  kRequestsOutsideHours = 3,  // outside the request hours
};

}  // namespace korvex
