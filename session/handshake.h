// The session entry points after CONNECT (answer_handshake, call_handshake),
// the EMSI log, ExternMail hand-off and the summary line. Used by the mail
// session; one handshake at a time, main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/port_vector.h"
#include "common/settings.h"
#include "session/emsi.h"
#include "session/fts1_session.h"
#include "session/handshake_recognizer.h"
#include "session/session_state.h"

namespace korvex {

// Everything the handshake reads, filled from the configuration in one call
// (session_config_from) and then adjusted per call by the modem layer.
struct SessionConfig {
  EmsiConfig emsi;                           // our EMSI_DAT and the judging rules
  std::vector<ExternMailEntry> extern_mail;  // ExternMail, at most 16
  int wait_mailer = 14;                      // Wait_mailer, seconds
  std::string force_bbs;                     // Force_BBS
  std::string force_nobbs;                   // Force_NoBBS
  std::string bbs_banner;                    // BBS_BANNER file
  std::string nobbs_banner;                  // NoBBS_BANNER file
  std::string emsi_log;                      // Emsi_Log file; empty: none
  std::string loading_external_string;       // Loading_External_String
  bool handshake_timeout_process = false;    // a PROCESS Handshake_Timeout list exists
  // What ProtocolOrder asked for, before the protocols this build lacks
  // were taken out of emsi.protocol_order.
  std::string configured_protocol_order;
  bool yoohoo_enable = true;  // YooHoo_Enable: WaZOO YooHoo in both roles
  bool fts1_enable = false;   // FTS1_Enable: answering FTS-0001 callers
  Fts1Dirs fts1;              // where an FTS-0001 caller's files go
  XModemOptions xmodem;       // the FTS-0001 receiver's settings
  // The maker's notice on the banner line.
  std::string notice = "FidoNet mailer for Linux";
};

// Our version as the banner and EMSI_DAT show it.
inline constexpr int kKorvexVersion = 1;
inline constexpr const char* kKorvexVersionSuffix = "b";

// The handshake's settings from the configuration and our addresses. The
// per-call fields (called node, connect speed, busy hooks, events) are left
// for the caller.
[[nodiscard]] SessionConfig session_config_from(const Settings& settings, const OwnAddresses& own);

// ProtocolOrder reduced to the protocols this build carries (ZedZap 'Z',
// ZModem '1', DirZap 'D', Hydra 'H', xHydra 'R', Janus 'J'); "Z1" when
// nothing is left.
[[nodiscard]] std::string available_protocol_order(std::string_view order);

// The parts of the mailer around the handshake. Every default is the answer
// of a system without that part.
class HandshakeHooks {
 public:
  virtual ~HandshakeHooks() = default;
  // Operator keys (Alt-T: terminal, Alt-H: hang up) were handled: end the wait.
  virtual bool operator_key() { return false; }
  virtual void show_status(std::string_view text) { (void)text; }
  // Answering: now lies inside BBS_TIME.
  virtual bool bbs_available() { return false; }
  // The node condition of an ExternMail mask (match_node_condition); masks
  // are read relative to our own addresses.
  virtual bool node_matches(const OwnAddresses& own, std::string_view condition,
                            const Address& node) {
    return match_simple_node_condition(own, condition, node);
  }
  // Runs ExternMail entry `index` (macros expanded with the remote's address
  // and index + 1, through the command runner); the runner's result, 0 = ok.
  virtual int run_extern_mailer(int index, const ExternMailEntry& entry, const Address& remote) {
    (void)index;
    (void)entry;
    (void)remote;
    return -1;
  }
  // The node's outbound and the netmail area are scanned again (an external
  // mailer may have moved mail).
  virtual void rescan_node(const Address& node) { (void)node; }
  // An FTS-0001 session ended: the received packets are imported.
  virtual void fts1_session_ended(const std::vector<std::string>& files) { (void)files; }
  // Runs the PROCESS Handshake_Timeout list (no node; the error-correction
  // flag as the numeric macro).
  virtual void run_handshake_timeout(bool error_corrected) { (void)error_corrected; }
};

// The link as the modem layer found it.
struct LinkFacts {
  std::string connect_text;  // the modem's CONNECT text (at most 75 shown)
  bool error_corrected = false;
  bool half_duplex = false;
  bool yoohoo_only = false;  // calling: the node's YooHoo-only switch
};

class Handshake {
 public:
  Handshake(PortVector& port, Clock& clock, const SessionConfig& config, HandshakeHooks& hooks);

  // We were called: banner, EMSI_REQ and the wait for the caller's packet.
  [[nodiscard]] int answer_handshake(const LinkFacts& link);
  // We dialled config.emsi.called: wake the answerer, then EMSI.
  [[nodiscard]] int call_handshake(const LinkFacts& link);
  // Runs the command of ExternMail entry `index`; the runner's result.
  int start_extern_mailer(int index);

  const EmsiResult& result() const { return result_; }
  EmsiResult& result() { return result_; }
  const HandshakeState& state() const { return state_; }

 private:
  void begin(SessionRole role, const LinkFacts& link);
  int yoohoo();
  int fts1();
  bool send(std::string_view text);
  void send_req();
  void send_banner_file(const std::string& path);
  void write_emsi_log(std::string_view packet);
  bool extern_matches_called(int index) const;

  PortVector& port_;
  Clock& clock_;
  const SessionConfig& config_;
  HandshakeHooks& hooks_;
  EmsiConfig emsi_;  // the configuration's, with this handshake's hooks
  RecognizerOptions options_;
  HandshakeState state_;
  EmsiResult result_;
  HandshakeReader reader_;
};

// The summary line after a successful handshake, the session limit and the
// remote's waiting traffic; then the remote's two traffic figures are merged
// into the files figure.
void log_session_summary(const HandshakeState& state, EmsiResult& result, int limit_minutes);

// The protocol name of the summary line ("ZedZap", "Hydra/hdx", ...).
[[nodiscard]] std::string protocol_name(ProtocolCode protocol, bool half_duplex);

// An EMSI log line: "dd/mm hh:mm:ss " and the packet, password left out.
[[nodiscard]] std::string emsi_log_line(std::string_view packet, int64_t now);

}  // namespace korvex
