// A binkp session (FTS-1026) on a connected TCP socket: the handshake
// (M_NUL, M_ADR, M_PWD with CRAM-MD5 when the answerer offers it, FTS-1027),
// the busy flags and security-list passwords of a modem session, then the
// files both ways through the session file handling (send list from the
// outbound, inbound decisions, resume, after-send handling of flow files)
// with the NR mode of FTS-1028. One session per call; the socket stays the
// caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/address.h"
#include "common/clock.h"
#include "common/settings.h"
#include "session/handshake.h"
#include "session/mail_session.h"
#include "session/session_files.h"

namespace korvex {

struct BinkpCall {
  bool calling = false;
  AddressWithDomain called;   // calling: the node we called
  bool from_queue = false;    // calling: picked from the call queue
  std::string peer;           // "host:port" of the other side, for log lines
  std::string work_dir;       // this session\'s own work directory; empty: the task\'s
  int timeout_seconds = 120;  // a peer that sends nothing this long is dropped
  bool offer_cram = true;     // answering: offer CRAM-MD5
  bool offer_nr = true;       // announce the NR mode
  // Held by the caller around the whole session; released only while the
  // session waits for its socket, so that sessions in other threads and
  // the task's loop take turns with the mailer's state. Null: none.
  std::mutex* shared_lock = nullptr;
  // Set by the task when it ends: the session stops at its next wait. Null: none.
  const std::atomic<bool>* stop = nullptr;
};

// What a session did, for the caller's queue counters and tests.
struct BinkpResult {
  bool authenticated = false;
  bool password_refused = false;  // either side refused the password
  bool secure = false;
  Address remote;
  SessionCounters counters;
  int exit_code = 0;  // asked by the file handling (3: disk full)
};

// Runs the whole session on fd; SESSION_READY when it ended with both
// batches complete, SESSION_FAILED otherwise.
[[nodiscard]] int run_binkp_session(int fd, const BinkpCall& call, Clock& clock,
                                    const Settings& settings, const SessionConfig& config,
                                    MailSessionHooks& hooks, BinkpResult* result = nullptr);

}  // namespace korvex
