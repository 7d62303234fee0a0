// The EMSI handshake (FSC-0056): our EMSI_DAT, the judging of the remote's
// packet (addresses, passwords, protocols, restrictions) and the exchange
// state machines of both roles over the port vector. Used by the handshake
// entry points of a session. Thread rules: one session at a time, main
// thread only; configuration is read, never written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "outbound/event_kinds.h"
#include "outbound/session_results.h"
#include "session/emsi_frame.h"
#include "session/handshake_recognizer.h"
#include "session/session_state.h"

namespace korvex {

// SecurityEntry (common/settings.h): one line of the security list, an
// address and its comma-separated passwords (answering uses the first,
// calling the third or else the first).
// Passwords of the security list are at most this long (and end at a blank).
inline constexpr size_t kMaxPassword = 39;

// The settings one EMSI handshake reads. Filled by the caller from the
// configuration, the events and the node record of the remote.
struct EmsiConfig {
  OwnAddresses own;                                     // main address and AKAs
  std::optional<AddressWithDomain> presented;           // main address shown to this remote
  std::vector<Address> hidden_akas;                     // AKAs hidden from this remote
  std::string system_name, place, sysop, phone, flags;  // bbsname, PLACE, sysop, PHONE, FLAGS
  uint32_t baud = 0;                                    // BAUD, in IDENT
  uint32_t connect_speed = 0;                           // this connection's speed
  uint32_t min_baud_in = 0, min_baud_out = 0;           // Min_BAUD_in / Min_BAUD_out; 0 = none
  std::string protocol_order = "RHJZ1";                 // ProtocolOrder
  bool chat_enable = false;                             // Chat_Enable
  std::string emsi_oh = "00:00-24:00", emsi_fr = "00:00-24:00";  // EMSI_OH / EMSI_FR
  std::vector<SecurityEntry> security;                           // Security
  std::string accept_nodes = "All";                              // Accept_Nodes (answering)
  std::string accept_akas = "All";                               // Accept_AKAs
  bool ignore_nrq = false;                                       // Ignore_NRQ
  bool skip_own_address_check = false;                           // command-line switch
  bool short_emsi = false;                                       // per-node short-EMSI switch
  bool requests_served = true;         // FREQ_Nodes set and inside FREQ_TIME
  bool outside_request_hours = false;  // the remote's request hours exclude now
  // The event map test (MAILONLY, SENDONLY, NOFREQ kinds of the send list):
  // an event of that kind holds for the address now. Unset: none holds.
  std::function<bool(const Address&, EventTest kind)> event_holds;
  // SendOnly_DiskSpace (bytes, 0 = off) and the inbounds it watches: with
  // less free space than that we take nothing in this session.
  uint64_t send_only_disk_space = 0;
  std::string inbound, inbound_unprotected;  // FILES / FILES_UnSecured
  // Free bytes of a directory; unset: the platform's answer.
  std::function<std::optional<uint64_t>(const std::string& dir)> disk_free;
  // Synchronize: the node whose TRX# sets our clock, and the correction
  // (seconds) added to its time. The clock is set through set_clock (seconds
  // since 1970 as the clock reads them; false when the system refused).
  std::optional<Address> synchronize;
  int32_t synchronize_correction = 0;
  std::function<bool(int64_t seconds)> set_clock;
  // Drops DTR for ms milliseconds (a packet that cannot be sent); unset:
  // the line is left as it is.
  std::function<void(int ms)> drop_dtr;
  // Calling: the node we dialled.
  AddressWithDomain called;
  bool manual_call = false;                    // started by the operator
  bool call_by_phone = false;                  // a bare telephone number was dialled
  std::optional<std::string> manual_password;  // replaces the security list for that call
  // Our mailer version: at least four digits and a suffix; serial field.
  int version_number = 1;
  std::string version_suffix;
  std::string serial = "lnx";
  int32_t tz_seconds_west = 0;  // added to the remote's TRX# time
  // Node conditions (Accept_Nodes, Accept_AKAs); defaults to
  // match_simple_node_condition.
  std::function<bool(std::string_view condition, const Address&)> node_condition;
  // Busy flags of the remote's addresses: set (false = another task talks to
  // it) and remove. Defaults: always free, nothing to remove.
  std::function<bool(const Address&)> set_busy;
  std::function<void(const Address&)> remove_busy;
  // Nodelist lookup of the remote; default: not listed.
  std::function<bool(const Address&)> is_listed;
  // Our traffic waiting for the remote (main and AKAs): mail and file bytes.
  std::function<void(const std::vector<Address>&, uint32_t* mail, uint32_t* files)> our_traffic;
  // Runs ExternMail entry i when its text shows up while we wait for the
  // answerer's acknowledgement (calling); its mask is already judged by the
  // recogniser's probes. Unset: such texts are waited past.
  std::function<int(int index)> start_extern_mailer;
  // A refusal the queue counts: the answerer refused our password or another
  // system answered (calling, for the called node; not for manual calls), or
  // a caller's password was wrong (answering, for the caller).
  std::function<void(const Address&, SessionRefusal)> record_refusal;
  // Answering: the main address and the hidden AKAs for the caller, asked
  // once its address is known and before our EMSI_DAT goes out. Unset:
  // presented and hidden_akas as they stand.
  std::function<void(const Address& remote, std::optional<AddressWithDomain>* presented,
                     std::vector<Address>* hidden_akas)>
      addresses_for_remote;
};

// What the handshake found out; valid after SESSION_READY (and partly after
// a failure), until the next handshake.
struct EmsiResult {
  ProtocolCode protocol = kProtocolZedZap;
  bool chat_agreed = false;
  SendRestriction send_restriction = kSendFree;
  bool send_only = false;       // we must not receive
  RequestRestriction request_restriction = kRequestsFree;
  bool protected_session = false;
  bool listed = false;
  bool rh1 = false;  // our link codes carry RH1
  uint32_t remote_traffic_mail = 0, remote_traffic_files = 0;
  bool remote_traffic_known = false;
  int64_t time_difference = 0;  // remote clock minus ours; 0 = unknown (exact 0 stored as 1)
  AddressWithDomain remote;     // main address of the remote
  std::string remote_text;      // as received, at most 79 characters
  std::vector<AddressWithDomain> remote_akas;  // at most 200
  std::string remote_sysop, remote_system, remote_city, remote_mailer;
  bool remote_password_error = false;  // the remote said "Password Error"
  bool remote_speed_error = false;     // the remote said "Connection baudrate Error"
};

// A blank-separated node condition of address masks and "All"; a "!" or
// "~" prefix negates; the last matching token decides. Nodelist flags and
// the other node tests are not known here and never match.
[[nodiscard]] bool match_simple_node_condition(const OwnAddresses& own, std::string_view condition,
                                               const Address& a);

// SendOnly_DiskSpace: the inbound (protected or not) has less free space
// than the setting; logs how much is left.
[[nodiscard]] bool inbound_low_on_space(const EmsiConfig& config, bool protected_inbound);

// ProtocolOrder upper-cased, with "1H" appended when it has R but not H.
[[nodiscard]] std::string normalize_protocol_order(std::string_view order);

// The caller's compatibility codes from ProtocolOrder ("HYD,JAN,CHT,ZAP,ZMO")
// and whether RH1 goes into the link codes.
struct CallerOffer {
  std::string protocols;
  bool rh1 = false;
};
[[nodiscard]] CallerOffer caller_protocol_offer(std::string_view order, bool chat_enable,
                                                bool half_duplex);

// Calling: the protocol the answerer's codes name (first match of JAN, RH1+HYD,
// HYD, DZA, ZAP, ZMO, NCP; ZedZap when none). Sets *chat for Hydra.
[[nodiscard]] ProtocolCode choose_protocol_calling(const EmsiPacket& remote, std::string_view order,
                                                   bool chat_enable, bool* chat);
// Answering: the first of our ProtocolOrder letters that the caller offers
// ('1' takes ZModem unseen); ZModem when none.
[[nodiscard]] ProtocolCode choose_protocol_answering(const EmsiPacket& remote,
                                                     std::string_view order, bool half_duplex);
// The compatibility code of a protocol ("ZAP", "HYD", "NCP" ...).
[[nodiscard]] std::string_view protocol_code_name(ProtocolCode protocol);

// The session password of the security list for a, in the given role; ""
// when the list has none.
[[nodiscard]] std::string session_password(const std::vector<SecurityEntry>& security,
                                           const Address& a, SessionRole role);

// The remote address text rules: digits, ':', '/' and '.' only up to an
// optional "@domain", a ':' needs a '/', and parse_address must take it.
[[nodiscard]] bool parse_remote_address(const OwnAddresses& own, std::string_view text,
                                        AddressWithDomain* out);

// Our packet's contents for this session.
[[nodiscard]] EmsiDatInputs our_emsi_dat_inputs(const EmsiConfig& config,
                                                const HandshakeState& state,
                                                const EmsiResult& result, int64_t now,
                                                bool* speed_error);

// The refusals sent twice to a caller before hanging up.
[[nodiscard]] EmsiDatFrame password_refusal_packet(const EmsiConfig& config, int64_t now);
[[nodiscard]] EmsiDatFrame speed_refusal_packet(const EmsiConfig& config, int64_t now);

// How the judging of the remote's packet ended.
enum class EmsiVerdict : int {
  kAccept = 0,
  kBadAddress = -1,  // main address missing or not an address
  kNegativeAddress = -2,
  kNotAccepted = -3,  // Accept_Nodes refuses it
  kOwnAddress = -4,
  kBusy = -5,  // another task talks to it
  kNoIdent = -6,
  kMalformed = -7,  // fields not in braces
  kRemoteRefusedPassword = -8,
  kNoCommonProtocol = -9,  // NCP, or the remote refused our speed
  kBadPassword = -10,      // answering: refuse with the password packet
  kTooSlow = -11,          // answering: refuse with the speed packet
  kWrongSystem = -12,      // calling: the called address is not among the remote's
};

// Judges the remote's packet data (already CRC-checked) and fills result.
// Logs what it finds; passwords are never logged.
[[nodiscard]] EmsiVerdict judge_emsi_dat(std::string_view data, const EmsiConfig& config,
                                         const HandshakeState& state, int64_t now,
                                         EmsiResult* result);

// The exchange state machines of both roles over the reader's port.
class EmsiEngine {
 public:
  EmsiEngine(HandshakeReader& reader, const EmsiConfig& config, EmsiResult& result)
      : reader_(reader), config_(config), result_(result) {}

  // Builds our packet; -1 when it announces a connection speed error.
  int build_emsi_dat();
  // Sends our packet and waits for its EMSI_ACK; calling goes on into
  // emsi_accept_dat.
  [[nodiscard]] int emsi_exchange();
  // Gets, acknowledges and judges the remote's packet; answering goes on
  // into emsi_exchange.
  [[nodiscard]] int emsi_accept_dat();

  const EmsiDatFrame& own_packet() const { return own_; }

 private:
  bool send_packet(const EmsiDatFrame& frame);
  bool send_text(std::string_view text);
  void send_refusal(const EmsiDatFrame& frame);
  void release_busy();
  HandshakeState& state() { return reader_.state(); }
  bool calling() { return !reader_.state().answering(); }

  HandshakeReader& reader_;
  const EmsiConfig& config_;
  EmsiResult& result_;
  EmsiDatFrame own_;
  bool speed_error_ = false;
};

}  // namespace korvex
