// A whole mail session after CONNECT: handshake, transfer phase (send list,
// inbound, ZModem batches in the role's order) and clean-up. Called by the
// modem layer's session hooks; one session at a time, main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/port_vector.h"
#include "common/settings.h"
#include "outbound/send_list.h"
#include "outbound/session_results.h"
#include "outbound/waiting_traffic.h"
#include "protocols/hydra_engine.h"
#include "protocols/janus_engine.h"
#include "protocols/zmodem_engine.h"
#include "serial/connect_table.h"
#include "session/handshake.h"
#include "session/session_files.h"
#include "session/session_state.h"

namespace korvex {

// What the modem layer knows about this connection.
struct SessionCall {
  SessionRole role = SessionRole::kAnswering;
  LinkFacts link;                   // CONNECT text, error correction, half duplex
  ConnectionParameters connection;  // speed, ZModem blocks and time-outs, minimum CPS
  AddressWithDomain called;         // calling: the node dialled
  bool manual_call = false;         // calling: started by the operator
  bool from_queue = false;          // calling: picked from the call queue
  bool immediate_call = false;
  bool call_by_phone = false;  // calling: a bare phone number
  bool zmodem_pause = false;   // calling: the node's entry asks for ZFIN_PAUSE (bit 0x80)
  std::string box_dir;         // the remote's BOX directory (substitution list), if any
};

// The parts of the mailer around a session. Every default is the answer of
// a system without that part; SessionServices carries the file handling's
// calls (commands, hang-up, events, hold markers).
class MailSessionHooks : public HandshakeHooks, public SessionServices {
 public:
  int run_command(const std::string& command, const std::string& file) override {
    (void)command;
    (void)file;
    return 0;
  }
  // Busy flags of the remote's addresses: set (false: another task has it)
  // and remove.
  virtual bool set_busy(const Address& a) {
    (void)a;
    return true;
  }
  virtual void remove_busy(const Address& a) { (void)a; }
  // The addresses the schedule's SHARE lines give the remote now.
  virtual std::vector<Address> shared_addresses(const Address& remote) {
    (void)remote;
    return {};
  }
  // Nodelist lookup of the remote.
  virtual bool is_listed(const Address& a) {
    (void)a;
    return false;
  }
  // "Begin", "End", "abort".
  virtual void sound(std::string_view event) { (void)event; }
  virtual void set_title(std::string_view text) { (void)text; }
  // A key the operator pressed during the transfer (PC key code), 0 none.
  virtual int transfer_key() { return 0; }
  // The outbound's view of events, node conditions and netmail; null: the
  // neutral answers.
  virtual SendListHooks* send_list_hooks() { return nullptr; }
  // PROCESS trigger statements whose marks the session sets; null: none.
  virtual std::vector<ProcessTrigger>* process_triggers() { return nullptr; }
  // Drops DTR for ms milliseconds (our packet could not be sent).
  virtual void drop_dtr(int ms) { (void)ms; }
  // A refusal the queue counts (see outbound/session_results.h).
  virtual void record_refusal(const Address& a, SessionRefusal refusal) {
    (void)a;
    (void)refusal;
  }
  // What waits for the remote's addresses (our TRAF figures).
  virtual WaitingTraffic waiting_traffic(const std::vector<Address>& addresses) {
    (void)addresses;
    return {};
  }
  // Sets the system clock (Synchronize); false when the system refused.
  virtual bool set_clock(int64_t seconds) {
    (void)seconds;
    return false;
  }
  // The session is over: on success the queue flags of these addresses are
  // cleared; their outbound is scanned again either way.
  virtual void session_finished(bool ok, const std::vector<Address>& addresses) {
    (void)ok;
    (void)addresses;
  }
};

// One session: handshake(), then transfer() when the handshake is ready.
class MailSession {
 public:
  MailSession(PortVector& port, Clock& clock, const Settings& settings, const SessionConfig& config,
              MailSessionHooks& hooks);
  // Releases the busy flags the handshake set when transfer() did not run.
  ~MailSession();

  // answer_handshake or call_handshake by call.role; a SessionOutcome, or
  // another positive value that counts as SESSION_READY.
  [[nodiscard]] int handshake(const SessionCall& call);
  // The transfer phase and the clean-up; true when every batch ended well.
  [[nodiscard]] bool transfer();

  const EmsiResult& result() const { return handshake_->result(); }
  const HandshakeState& state() const { return handshake_->state(); }
  // The counters of the last transfer phase.
  const SessionCounters& counters() const { return counters_; }
  // The exit code the transfer asks for (3: disk full), 0 none.
  int pending_exit_code() const { return pending_exit_code_; }

 private:
  ZModemOptions zmodem_options() const;
  void release_busy();
  void release(bool ok);

  PortVector& port_;
  Clock& clock_;
  const Settings& settings_;
  SessionConfig config_;
  MailSessionHooks& hooks_;
  SessionCall call_;
  std::unique_ptr<Handshake> handshake_;
  SessionCounters counters_;
  int pending_exit_code_ = 0;
  std::vector<Address> busy_;  // busy flags this session holds
};

// The ZModem options of a connection: the connection's blocks and time-out
// (the connect table), the ZModem keywords, the agreed variant and role.
// The Hydra parameters of a connection from the configuration.
[[nodiscard]] HydraOptions hydra_options_for(const Settings& settings,
                                             const ConnectionParameters& connection,
                                             bool calling, bool chat_agreed);
// The Janus parameters of a connection from the configuration.
[[nodiscard]] JanusOptions janus_options_for(const Settings& settings,
                                             const ConnectionParameters& connection, bool calling,
                                             bool chat_agreed);
[[nodiscard]] ZModemOptions zmodem_options_for(const Settings& settings,
                                               const ConnectionParameters& connection,
                                               ProtocolCode protocol, bool calling,
                                               bool chat_agreed);

// The whole session in one call: the handshake's outcome when it was not
// ready, else SESSION_READY when the transfer succeeded, SESSION_FAILED
// when it did not.
[[nodiscard]] int run_mail_session(const SessionCall& call, PortVector& port, Clock& clock,
                                   const Settings& settings, const SessionConfig& config,
                                   MailSessionHooks& hooks);

}  // namespace korvex
