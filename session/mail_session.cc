/*
 * Runs one mail session on a connected line: the handshake settles who the remote is and which
 * protocol to use, then the transfer moves the files with the matching engine. handshake() must
 * come first, because transfer() reads its result. The engines reach the session's files through a
 * host that also polls the operator's keys and passes on file requests. Busy flags taken on the
 * way are kept in one list, which is given back after a failed handshake, after the transfer or at
 * the latest by the destructor.
 */
#include "session/mail_session.h"

#include <algorithm>
#include <functional>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "protocols/transfer_log.h"
#include "session/outbound_send_list.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;

// The session's file host with the operator's hang-up key polled in every
// wait of the protocol.
// Keys of the transfer phase: Ctrl-X skips the incoming file (with
// RxSkipManual), Alt-C opens chat (asks the remote with two ENQ), and while
// chat is open typed characters go to the remote until Esc closes it.
constexpr int kKeySkip = 0x18;
// Codes from 0x100 up are not characters, so pressing Alt-C again while chat is open sends nothing
// to the remote.
constexpr int kKeyChat = 0x2E00;
constexpr int kKeyEscape = 0x1B;

// Passes the engine's calls on to SessionFiles and adds two things: keys are handled inside
// abort_requested(), and requests go to the callbacks given at construction. It keeps references
// to files, hooks and settings, so these must outlive it.
class KeyedHost : public TransferHost {
 public:
  // The session's links to the request server.
  struct Requests {
    // Each callback may be left empty, and the matching call then does nothing. transfer() fills
    // in serve for Hydra, line and end for Janus, and none for the ZModem family.
    std::function<void()> serve;
    std::function<void(std::string_view, bool)> line;
    std::function<void()> end;
  };
  KeyedHost(SessionFiles& files, MailSessionHooks& hooks, const Settings& settings,
            Requests requests = {})
      : files_(files), hooks_(hooks), settings_(settings), requests_(std::move(requests)) {}
  bool next_file_to_send(OutgoingEntry* entry) override { return files_.next_file_to_send(entry); }
  bool next_request_to_send(OutgoingEntry* entry) override {
    return files_.next_request_to_send(entry);
  }
  bool stat_outgoing(const std::string& path, int64_t* size, int64_t* mtime) override {
    return files_.stat_outgoing(path, size, mtime);
  }
  std::unique_ptr<OutgoingFile> open_outgoing_file(const std::string& path,
                                                   const std::string& send_as) override {
    return files_.open_outgoing_file(path, send_as);
  }
  void file_sent(const OutgoingEntry& entry, const SendReport& report) override {
    files_.file_sent(entry, report);
  }
  IncomingDecision decide_incoming(std::string_view name, int64_t length, int64_t mtime) override {
    return files_.decide_incoming(name, length, mtime);
  }
  std::unique_ptr<IncomingFile> open_incoming_file(const IncomingDecision& decision) override {
    return files_.open_incoming_file(decision);
  }
  void file_received(const ReceiveReport& report) override { files_.file_received(report); }
  // Polling has side effects: this is where the operator's keys are read, so an engine that stops
  // asking also stops skip and chat from working.
  bool abort_requested() override {
    // The abort is stored in files_ instead of being returned directly, so it stays in force after
    // the key press is gone and joins aborts raised elsewhere.
    if (hooks_.operator_key()) files_.request_abort();
    // Zero means no key is waiting. One key is taken per poll, so typed text goes out a character
    // at a time.
    if (int key = hooks_.transfer_key()) transfer_key(key);
    return files_.abort_requested();
  }
  bool take_skip_request() override { return files_.take_skip_request(); }
  void progress(bool sending, int64_t position, int64_t length) override {
    files_.progress(sending, position, length);
  }
  std::string take_chat_output() override { return files_.take_chat_output(); }
  void chat_input(std::span<const uint8_t> bytes) override { files_.chat_input(bytes); }
  // File requests: the request lists received so far are answered (the
  // files found go out later in this session); Janus hands over one
  // request line at a time and accounts the session's requests at its end.
  void serve_received_requests() override {
    // The test is needed because calling an empty std::function throws.
    if (requests_.serve) requests_.serve();
  }
  void serve_request_line(std::string_view line, bool first) override {
    if (requests_.line) requests_.line(line, first);
  }
  void request_session_end() override {
    if (requests_.end) requests_.end();
  }

 private:
  // An open chat is looked at first and takes over the keyboard: Ctrl-X typed there is sent as a
  // character and does not skip the incoming file.
  void transfer_key(int key) {
    if (chat_open_) {
      if (key == kKeyEscape) {
        chat_open_ = false;
        hooks_.show_status("Chat closed");
      } else if (key > 0 && key < 0x100) {
        // Sends the key as one byte, so codes 0x80 to 0xFF go out unchanged; zero, negative codes
        // and extended keys have been filtered out by the range test.
        files_.queue_chat(std::string(1, static_cast<char>(key)));
      }
      return;
    }
    if (key == kKeySkip && settings_.rx_skip_manual) {
      log_line(kColour, "%s", "Incoming file skipped by the operator");
      // Just notes the request; the engine collects it through take_skip_request().
      files_.request_skip();
    } else if (key == kKeyChat && settings_.chat_enable) {
      // From the next key on, input goes to the chat until Esc. The setting is checked only here,
      // when chat is opened.
      chat_open_ = true;
      files_.queue_chat("\x05\x05");
      hooks_.show_status("Chat opened");
    }
  }

  SessionFiles& files_;
  MailSessionHooks& hooks_;
  const Settings& settings_;
  Requests requests_;
  bool chat_open_ = false;
};

// The main address comes first, then the AKAs up to the first empty one. That entry ends the list:
// with the AKAs A, empty, B the result is main, A.
std::vector<Address> own_address_list(const OwnAddresses& own) {
  std::vector<Address> list{own.main.address};
  for (const AddressWithDomain& a : own.akas) {
    if (a.address == Address{}) break;
    list.push_back(a.address);
  }
  return list;
}

}  // namespace

ZModemOptions zmodem_options_for(const Settings& s, const ConnectionParameters& c,
                                 ProtocolCode protocol, bool calling, bool chat_agreed) {
  ZModemOptions o;
  // ZedZap is the fallback: a protocol other than ZModem and DirZap selects it too.
  o.variant = protocol == kProtocolZModem   ? kProtocolZModem
              : protocol == kProtocolDirZap ? kProtocolDirZap
                                            : kProtocolZedZap;
  o.link = c.error_corrected ? LinkClass::kErrorCorrected : LinkClass::kPlain;
  o.max_block = c.max_block;
  o.start_block = c.start_block;
  // The connection's time-out is tripled on an error-corrected link
  // already; the engine does that itself.
  o.timeout_seconds = c.error_corrected ? c.timeout / 3 : c.timeout;
  o.frame_end = s.zframe_type;
  o.block_check = s.zblock_check;
  o.crc32 = s.crc32_enable;
  o.pause = s.zpause;
  o.debug = s.protocol_debug;
  o.calling = calling;
  o.chat_agreed = chat_agreed;
  o.connect_speed = c.speed;
  // Comes last so that it works on the complete set of options.
  o.normalize();
  return o;
}

// The half-duplex and xHydra choices are not made here; transfer() sets them on the result before
// it creates the engine.
HydraOptions hydra_options_for(const Settings& s, const ConnectionParameters& c, bool calling,
                               bool chat_agreed) {
  HydraOptions o;
  o.calling = calling;
  o.connect_speed = c.speed;
  o.link = c.error_corrected ? LinkClass::kErrorCorrected : LinkClass::kPlain;
  o.crc32 = s.crc32_enable;
  o.want = s.hydra_options;
  // HydraDirect names what is sent unescaped; its bits say what is escaped.
  o.direct_xon = (s.hydra_direct & kHydraEscapeXon) == 0;
  o.direct_tln = (s.hydra_direct & kHydraEscapeTelnet) == 0;
  // The configuration holds the windows in bytes already.
  o.tx_window = s.hydra_tx_window;
  o.rx_window = s.hydra_rx_window;
  o.chat_agreed = chat_agreed;
  o.chat_ignore = s.hydra_chat_ignore;
  // The size test matters, because resize() would lengthen a shorter value with zero elements.
  if (o.chat_ignore.size() > 16) o.chat_ignore.resize(16);
  o.debug = s.protocol_debug;
  o.version = std::to_string(kKorvexVersion) + kKorvexVersionSuffix;
  return o;
}

// There is no half-duplex option to fill in, because transfer() does not start Janus on such a
// link.
JanusOptions janus_options_for(const Settings& s, const ConnectionParameters& c, bool calling,
                               bool chat_agreed) {
  JanusOptions o;
  o.calling = calling;
  o.connect_speed = c.speed;
  o.link = c.error_corrected ? LinkClass::kErrorCorrected : LinkClass::kPlain;
  o.crc32 = s.crc32_enable;
  o.chat_agreed = chat_agreed;
  o.debug = s.protocol_debug;
  return o;
}

// The configuration is passed as const, while handshake() writes call facts and callbacks into
// config_.emsi; the session works on its own copy and the caller's stays as it was.
MailSession::MailSession(PortVector& port, Clock& clock, const Settings& settings,
                         const SessionConfig& config, MailSessionHooks& hooks)
    : port_(port), clock_(clock), settings_(settings), config_(config), hooks_(hooks) {}

// Covers a session whose handshake succeeded but whose transfer was not run. After release() the
// list is empty and nothing is given back twice.
MailSession::~MailSession() { release_busy(); }

// Clearing the list makes a second call harmless, which the several places that call this rely on.
void MailSession::release_busy() {
  for (const Address& a : busy_) hooks_.remove_busy(a);
  busy_.clear();
}

// Puts the facts of this call and the callbacks into the EMSI configuration, then runs the side
// that matches the role. The outcome is returned unchanged; when it allows a transfer, the busy
// flags stay taken until transfer() ends.
int MailSession::handshake(const SessionCall& call) {
  // Kept because transfer() and release() need the role, the connection and the called address
  // later.
  call_ = call;
  EmsiConfig& e = config_.emsi;
  e.connect_speed = call.connection.speed;
  e.manual_call = call.manual_call;
  e.call_by_phone = call.call_by_phone;
  if (call.role == SessionRole::kCalling) e.called = call.called;
  // The flags the handshake sets are remembered, so that exactly those are
  // given back whatever way the session ends.
  e.set_busy = [this](const Address& a) {
    // A flag we hold already counts as success without asking the hook again, so an address
    // offered twice has one entry and is released once.
    if (std::find(busy_.begin(), busy_.end(), a) != busy_.end()) return true;
    // A refused flag is not recorded, so release_busy() cannot remove one that somebody else
    // holds.
    if (!hooks_.set_busy(a)) return false;
    busy_.push_back(a);
    return true;
  };
  e.remove_busy = [this](const Address& a) {
    // Only flags in our own list are removed; a request for another address is ignored.
    auto it = std::find(busy_.begin(), busy_.end(), a);
    if (it == busy_.end()) return;
    busy_.erase(it);
    hooks_.remove_busy(a);
  };
  // From here on a callback is installed only if the configuration brought none. The two busy
  // callbacks above are replaced regardless, since busy_ must stay complete. The lambdas hold
  // this, so they must not be used after the session is gone.
  if (!e.is_listed) e.is_listed = [this](const Address& a) { return hooks_.is_listed(a); };
  if (!e.event_holds) {
    e.event_holds = [this](const Address& a, EventTest kind) {
      SendListHooks* list_hooks = hooks_.send_list_hooks();
      // Without send list hooks there is no schedule to ask, and no event holds.
      return list_hooks != nullptr && list_hooks->event_holds(a, kind);
    };
  }
  if (!e.our_traffic) {
    e.our_traffic = [this](const std::vector<Address>& addresses, uint32_t* mail,
                           uint32_t* files) {
      const WaitingTraffic t = hooks_.waiting_traffic(addresses);
      *mail = t.mail;
      *files = t.files;
    };
  }
  if (!e.record_refusal) {
    e.record_refusal = [this](const Address& a, SessionRefusal refusal) {
      hooks_.record_refusal(a, refusal);
    };
  }
  if (!e.drop_dtr) e.drop_dtr = [this](int ms) { hooks_.drop_dtr(ms); };
  if (!e.set_clock) e.set_clock = [this](int64_t t) { return hooks_.set_clock(t); };
  // Created once the callbacks are in place, and kept as a member because the transfer and the
  // release read its result afterwards.
  handshake_ = std::make_unique<Handshake>(port_, clock_, config_, hooks_);
  int outcome = call.role == SessionRole::kCalling ? handshake_->call_handshake(call.link)
                                                   : handshake_->answer_handshake(call.link);
  // No transfer follows these three outcomes, so the addresses are freed at once instead of
  // waiting for the destructor.
  if (outcome == SESSION_FAILED || outcome == SESSION_HANDED_OFF || outcome == SESSION_TO_BBS) {
    release_busy();
  }
  return outcome;
}

// Needs a handshake that has run, since it reads the result without checking the pointer;
// transfer() tests that before it gets here.
ZModemOptions MailSession::zmodem_options() const {
  const EmsiResult& r = handshake_->result();
  return zmodem_options_for(settings_, call_.connection, r.protocol,
                            call_.role == SessionRole::kCalling, r.chat_agreed);
}

// Joins shared addresses to the remote's, builds the file host and the send list from the same
// facts, runs the engine for the agreed protocol, then cleans up and releases the flags. Returns
// false when there was no handshake, the protocol cannot be run or a batch failed.
bool MailSession::transfer() {
  if (!handshake_) return false;
  // Not const, because log_session_summary() merges the remote's mail figure into its files
  // figure.
  EmsiResult& r = handshake_->result();
  const HandshakeState& st = handshake_->state();
  const bool calling = call_.role == SessionRole::kCalling;
  hooks_.sound("Begin");
  log_session_summary(st, r, hooks_.session_limit_minutes(r.remote.address, calling));

  std::vector<Address> akas;
  for (const AddressWithDomain& a : r.remote_akas) akas.push_back(a.address);
  // Addresses the schedule shares with this remote now join its AKAs, each
  // once its busy flag is ours.
  for (const Address& shared : hooks_.shared_addresses(r.remote.address)) {
    // The main address and known AKAs are passed over, so that no address enters the list twice.
    if (shared == r.remote.address || std::find(akas.begin(), akas.end(), shared) != akas.end())
      continue;
    // An address whose flag is refused is left out for this session, so its mail is not added to
    // the send list while the flag is held elsewhere.
    if (!config_.emsi.set_busy(shared)) continue;
    akas.push_back(shared);
    log_line(kColour, message(kMsgAddingSharedAddress), format_address(shared).c_str());
  }

  // Filled in after the shared addresses have joined, because files and the send list must work
  // with the same set.
  SessionFacts facts;
  facts.calling = calling;
  facts.manual_call = call_.manual_call;
  facts.from_queue = call_.from_queue;
  facts.protected_session = r.protected_session;
  facts.remote_main = r.remote.address;
  facts.remote_akas = akas;
  facts.remote_sysop = r.remote_sysop;
  facts.remote_listed = r.listed;
  facts.connect_speed = call_.connection.speed;
  facts.protocol = r.protocol;
  facts.send_restriction = r.send_restriction;
  facts.own_addresses = own_address_list(config_.emsi.own);
  // The address shown to this remote, if one was chosen; otherwise our main address.
  facts.presented_address =
      config_.emsi.presented ? config_.emsi.presented->address : config_.emsi.own.main.address;
  facts.work_dir = choose_work_dir(settings_);
  facts.min_cps_in = call_.connection.min_cps_in;
  facts.min_cps_out = call_.connection.min_cps_out;
  SessionFiles files(settings_, facts, hooks_, clock_, hooks_.process_triggers());

  // The send list for the remote's addresses from the outbound.
  const OutboundDirs dirs = outbound_dirs_from(settings_, config_.emsi.own.main.address.zone);
  SendListOptions options;
  options.answering = !calling;
  options.send_restriction = r.send_restriction;
  options.receive_restriction = r.send_only ? 1 : 0;
  options.request_restriction = r.request_restriction;
  options.immediate_call = call_.immediate_call;
  options.kill_truncate = settings_.kill_truncate;
  options.ch_interval = settings_.ch_interval;
  options.broadcasts = settings_.broadcasts;
  options.box_dir = call_.box_dir;
  // The directory chosen above is reused rather than chosen again, so both sides of the session
  // agree on it.
  options.work_dir = facts.work_dir;
  // Used when the program supplies no send list hooks. It is declared before send_list, which is
  // given a reference to it, and so is destroyed after it.
  SendListHooks neutral_hooks;
  SendListHooks* list_hooks = hooks_.send_list_hooks();
  OutboundSendList send_list(dirs, options, list_hooks ? *list_hooks : neutral_hooks, clock_);
  // build() returns 0 on success. A failure does not end the session: files gets no list, and
  // receiving can still go on.
  bool have_list = send_list.build(r.remote.address, akas) == 0;

  files.prepare_transfer(have_list ? &send_list : nullptr);
  // The result is ignored on purpose: a session info file that cannot be written must not stop the
  // transfer.
  if (!settings_.flag_session.empty()) (void)files.write_session_info();
  {
    char title[120];
    format_message(title, sizeof title, kMsgSessionTitle, "Session with %s",
                   format_address(r.remote.address, r.remote.domain).c_str());
    hooks_.set_title(title);
  }

  // Received request lists are answered after a receive batch: the files
  // found go out in this session's next send batch.
  int requests_served = 0;
  auto serve_requests = [&]() {
    // The running total tells the ZModem caller below whether another send batch is needed.
    requests_served += hooks_.serve_requests(files.facts(), send_list.list());
  };

  bool ok = true;
  if (r.protocol == kProtocolHydra || r.protocol == kProtocolXHydra) {
    // Hydra has whole request lists answered while its session runs, so just the first callback is
    // set.
    KeyedHost host(files, hooks_, settings_, {serve_requests, {}, {}});
    HydraOptions hydra = hydra_options_for(settings_, call_.connection, calling, r.chat_agreed);
    hydra.xhydra = r.protocol == kProtocolXHydra;
    hydra.half_duplex = st.link_half_duplex;
    HydraEngine engine(port_, clock_, host, hydra);
    ok = engine.hydra_session() == 0;
    if (ok) {
      // Done only after a complete session; on failure the poll is put back instead, so that the
      // remote can be tried again.
      send_list.list().session_end_outbound();
      files.run_marked(kTriggerOnline);
    } else {
      hooks_.show_status(message(kMsgTransferAborted));
      files.restore_poll();
    }
  } else if (r.protocol == kProtocolJanus && !st.link_half_duplex) {
    // Reached only on a full-duplex link; Janus over half duplex falls through to the refusal
    // below.
    KeyedHost::Requests requests;
    requests.line = [&](std::string_view line, bool first) {
      hooks_.serve_request_line(files.facts(), send_list.list(), line, first);
    };
    requests.end = [&]() {
      // The request volume is taken from the list only when there are hooks to book it on.
      if (SendListHooks* h = hooks_.send_list_hooks()) {
        h->add_request_traffic(send_list.list().take_request_kb());
      }
    };
    KeyedHost host(files, hooks_, settings_, std::move(requests));
    JanusEngine engine(port_, clock_, host,
                       janus_options_for(settings_, call_.connection, calling, r.chat_agreed));
    ok = engine.janus_session() == 0;
    if (ok) {
      send_list.list().session_end_outbound();
      files.run_marked(kTriggerOnline);
    } else {
      hooks_.show_status(message(kMsgTransferAborted));
      files.restore_poll();
    }
  } else if (r.protocol == kProtocolJanus || r.protocol == kProtocolNone) {
    // Janus needs both directions at once; no protocol agreed moves nothing.
    log_line(kColour, "! %s: %s", protocol_name(r.protocol, st.link_half_duplex).c_str(),
             message(kMsgTransferAborted));
    ok = false;
  } else {
    // No callbacks are given: for the ZModem family the receive step below answers requests
    // itself, between the batches.
    KeyedHost host(files, hooks_, settings_);
    // One engine serves the batches in both directions.
    ZModemEngine engine(port_, clock_, host, zmodem_options());
    int receive_batches = 0;
    auto receive = [&]() {
      BatchResult b = engine.receive_batch();
      ++receive_batches;
      if (b != kBatchOk) {
        log_line(kColour, "%s", message(calling ? kMsgCallReceiveFailed : kMsgReceiveFailed));
        // Putting the poll back is part of a failed receive; a failed send just shows the abort.
        files.restore_poll();
        return false;
      }
      send_list.list().session_end_outbound();
      if (receive_batches <= 2) files.run_marked(kTriggerOnline);
      // The caller answers requests only when it holds the line for them.
      if (!calling || settings_.freq_hold) serve_requests();
      // The sender paused its batch (ZFIN_PAUSE): the configured ZPause
      // commands run while it waits.
      const CommandList& pause_commands = settings_.process_hook(ProcessHook::kZPause);
      if (engine.remote_pause() > 0 && !pause_commands.empty()) {
        // The pause is held in seconds and the division drops the rest: 150 seconds are logged as
        // 2 min.
        log_line(kColour, "Remote pauses for %d min.",
                 static_cast<int>(engine.remote_pause() / 60));
        for (const ProcessCommand& c : pause_commands) {
          // Either a stop result or an exit code that has been set ends the remaining commands;
          // the batch itself still counts as received.
          if (hooks_.run_command(c.text, {}) == kRunStop || hooks_.exit_code_set()) break;
        }
      }
      return true;
    };
    auto send = [&]() {
      // Asking the remote to pause is left to the calling side, whatever the call's setting says
      // when we answer.
      BatchResult b = engine.send_batch(calling && call_.zmodem_pause);
      if (b != kBatchOk) hooks_.show_status(message(kMsgTransferAborted));
      return b == kBatchOk;
    };
    // The two sides must take opposite turns: the caller sends first while the called side
    // receives. A failed batch ends the chain, because && does not go on to the next one.
    if (calling) {
      ok = send() && receive();
      // Requests received from the called side: one more batch for them.
      if (ok && requests_served > 0) ok = send();
    } else {
      // Requests that arrive in the first batch are answered inside receive(), so the files found
      // go out with the send that follows.
      ok = receive() && send();
    }
  }
  hooks_.sound(ok ? "End" : "abort");

  // Copied out now because files is local and ends with this function, while the caller may ask
  // for the figures later.
  counters_ = files.counters();
  pending_exit_code_ = files.pending_exit_code();
  files.remove_session_info();
  // Stands before release(), so the outbound is finished while the remote's addresses are still
  // flagged busy.
  send_list.list().finish_flow_files();
  flush_log();
  release(ok);
  return ok;
}

// Reports the remote's main address, its AKAs and, where it differs, the address we called, each
// one once. Shared addresses added by transfer() are not in this list; their flags go back through
// busy_.
void MailSession::release(bool ok) {
  const EmsiResult& r = handshake_->result();
  std::vector<Address> addresses{r.remote.address};
  for (const AddressWithDomain& a : r.remote_akas) {
    if (std::find(addresses.begin(), addresses.end(), a.address) == addresses.end())
      addresses.push_back(a.address);
  }
  // A remote may answer without presenting the address we dialled: after a call to 2:5020/100
  // answered as 2:5020/200, both are reported. A call by phone number has no such address to add.
  if (call_.role == SessionRole::kCalling && !call_.call_by_phone &&
      std::find(addresses.begin(), addresses.end(), call_.called.address) == addresses.end()) {
    addresses.push_back(call_.called.address);
  }
  // The flags go first, so session_finished() finds the addresses free and can act on them.
  release_busy();
  hooks_.session_finished(ok, addresses);
}

// Runs both phases in order. An outcome without a transfer is passed on as it is; otherwise the
// result is SESSION_READY when the transfer worked and SESSION_FAILED when it did not.
int run_mail_session(const SessionCall& call, PortVector& port, Clock& clock,
                     const Settings& settings, const SessionConfig& config,
                     MailSessionHooks& hooks) {
  MailSession session(port, clock, settings, config, hooks);
  int outcome = session.handshake(call);
  // The same three outcomes for which handshake() has already released the busy flags, so nothing
  // is left to clean up here.
  if (outcome == SESSION_FAILED || outcome == SESSION_HANDED_OFF || outcome == SESSION_TO_BBS) {
    return outcome;
  }
  return session.transfer() ? SESSION_READY : SESSION_FAILED;
}

}  // namespace korvex
