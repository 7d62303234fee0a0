#include "session/handshake.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "platform/platform.h"
#include "protocols/transfer_log.h"
#include "session/emsi_frame.h"
#include "session/session_files.h"
#include "session/yoohoo.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr size_t kConnectTextShown = 75;
constexpr int kWakeSeconds = 6;         // calling: XON and blank until the answerer speaks
constexpr int kCallerWaitSeconds = 17;  // calling: then EMSI starts by itself
constexpr uint8_t kXon = 0x11;
// However the line keeps the handshake busy (text lines, inquiries), it ends
// after this long, like the recogniser's limit on one read.
constexpr int64_t kHandshakeLimitSeconds = 120;

// "123", "45k", "6M": a byte count as the traffic line shows it.
std::string size_text(uint32_t bytes) {
  char buf[32];
  // Divisions round down: 1536 shows as "1k". Kilobytes run up to 10 MB, so 10485759 is "10239k"
  // and one byte more is "10M".
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(bytes));
  } else if (bytes < 10u * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%luk", static_cast<unsigned long>(bytes / 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%luM", static_cast<unsigned long>(bytes / (1024 * 1024)));
  }
  return buf;
}

// Each ExternMail entry has its own event code, counted up from kEventExternFirst; subtracting
// that gives the entry's index.
bool is_extern_event(char ev) {
  return ev >= kEventExternFirst && ev < kEventExternFirst + kMaxExternMail;
}

}  // namespace

std::string available_protocol_order(std::string_view order) {
  std::string kept;
  for (char c : normalize_protocol_order(order)) {
    if ((c == 'Z' || c == '1' || c == 'D' || c == 'H' || c == 'R' || c == 'J') &&
        kept.find(c) == std::string::npos) {
      kept.push_back(c);
    }
  }
  return kept.empty() ? std::string("Z1") : kept;
}

SessionConfig session_config_from(const Settings& s, const OwnAddresses& own) {
  SessionConfig c;
  EmsiConfig& e = c.emsi;
  e.own = own;
  e.system_name = s.bbsname;
  e.place = s.place;
  e.sysop = s.sysop;
  e.phone = s.phone;
  e.flags = s.flags;
  e.baud = s.baud;
  e.min_baud_in = s.min_baud_in;
  e.min_baud_out = s.min_baud_out;
  // The order before filtering is kept as well, because begin() compares the two to tell the
  // operator when something was dropped.
  c.configured_protocol_order = s.protocol_order.empty() ? e.protocol_order : s.protocol_order;
  // Letters of protocols this build does not carry are left out of the offer.
  e.protocol_order = available_protocol_order(c.configured_protocol_order);
  e.chat_enable = s.chat_enable;
  // Empty settings leave the defaults of EmsiConfig in place.
  if (!s.emsi_oh.empty()) e.emsi_oh = s.emsi_oh;
  if (!s.emsi_fr.empty()) e.emsi_fr = s.emsi_fr;
  e.security = s.security_list;
  e.accept_nodes = s.accept_nodes;
  e.accept_akas = s.accept_akas;
  e.ignore_nrq = s.ignore_nrq;
  e.requests_served = !s.freq_nodes.empty();
  e.version_number = kKorvexVersion;
  e.version_suffix = kKorvexVersionSuffix;
  // This field counts west as positive, so the sign turns: an offset of 7200 becomes -7200.
  e.tz_seconds_west = -s.utc_offset;
  // A negative setting must become 0 here, since the cast would turn it into a huge unsigned
  // number.
  e.send_only_disk_space = s.send_only_disk_space > 0 ? static_cast<uint64_t>(s.send_only_disk_space) : 0;
  e.inbound = s.files;
  e.inbound_unprotected = s.files_unsecured;
  if (s.synchronize_set) {
    e.synchronize = s.synchronize_address;
    e.synchronize_correction = s.synchronize_period;
  }

  c.extern_mail = s.extern_mail;
  // An entry past this limit would get an event code outside the range is_extern_event() accepts.
  if (c.extern_mail.size() > static_cast<size_t>(kMaxExternMail))
    c.extern_mail.resize(kMaxExternMail);
  c.wait_mailer = s.wait_mailer;
  c.force_bbs = s.force_bbs;
  c.force_nobbs = s.force_nobbs;
  c.bbs_banner = s.bbs_banner;
  c.nobbs_banner = s.nobbs_banner;
  c.emsi_log = s.emsi_log;
  c.loading_external_string = s.loading_external_string;
  // Only whether a hook exists is noted; answer_handshake() uses it to choose between failing and
  // running the hook when no mailer shows up.
  c.handshake_timeout_process = !s.process_hook(ProcessHook::kHandshakeTimeout).empty();
  c.yoohoo_enable = s.yoohoo_enable;
  c.fts1_enable = s.fts1_enable;
  // Without an unprotected inbound the files of these callers go to the normal one.
  c.fts1.inbound_unprotected = s.files_unsecured.empty() ? s.files : s.files_unsecured;
  c.fts1.work_dir = choose_work_dir(s);
  c.fts1.unpack = s.unpack;
  return c;
}

std::string protocol_name(ProtocolCode protocol, bool half_duplex) {
  switch (protocol) {
    case kProtocolZedZap:
      return "ZedZap";
    case kProtocolZModem:
      return "Zmodem";
    case kProtocolDirZap:
      return "DirZap";
    case kProtocolJanus:
      return "Janus";
    case kProtocolHydra:
      return half_duplex ? "Hydra/hdx" : "Hydra";
    case kProtocolXHydra:
      return half_duplex ? "xHydra/hdx" : "xHydra";
    default:
      return "Not compatible";
  }
}

// The time passed in must already be shifted to local time, as write_emsi_log() does; gmtime_r
// then splits it without adding a second offset. The stamp is day/month, and tm_mon counts from 0,
// hence the +1. The password is taken out before the packet reaches the log.
std::string emsi_log_line(std::string_view packet, int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(stamp) + emsi_without_password(packet) + "\n";
}

void log_session_summary(const HandshakeState& state, EmsiResult& result, int limit_minutes) {
  std::string proto = protocol_name(result.protocol, state.link_half_duplex);
  log_line(kColour, "%s %s, %s %s, %s %s%s", message(kMsgHandshake),
           state.yoohoo_session ? "YooHoo" : "EMSI", message(kMsgProtocol), proto.c_str(),
           message(kMsgChat), result.chat_agreed ? "" : message(kMsgNotWord),
           message(kMsgAvailable));
  if (limit_minutes > 0)
    log_message(kColour, kMsgSessionLimited, "Session limited to %d min.", limit_minutes);
  if (result.remote_traffic_known &&
      (result.remote_traffic_mail != 0 || result.remote_traffic_files != 0)) {
    log_message(kColour, kMsgRemoteTraffic, "Remote has %s of mail and %s of files waiting",
                size_text(result.remote_traffic_mail).c_str(),
                size_text(result.remote_traffic_files).c_str());
  }
  // From here on the mail counts as files: 10 of mail and 20 of files become 0 and 30. Clearing
  // the mail keeps a second call from adding it again, but the line above must be logged before
  // the two are merged.
  result.remote_traffic_files += result.remote_traffic_mail;
  result.remote_traffic_mail = 0;
}

// ---------------------------------------------------------------------------

Handshake::Handshake(PortVector& port, Clock& clock, const SessionConfig& config,
                     HandshakeHooks& hooks)
    : port_(port),
      clock_(clock),
      config_(config),
      hooks_(hooks),
      emsi_(config.emsi),
      reader_(port, clock, state_, options_) {
  // The entries are copied in order, so an index into options_.extern_mail is valid for
  // config_.extern_mail too. Whether a mask matches is left to begin(), because it depends on the
  // called node.
  options_.yoohoo_enable = config_.yoohoo_enable;
  options_.fts1_enable = config_.fts1_enable;
  for (const ExternMailEntry& x : config_.extern_mail) {
    ExternMailProbe p;
    p.text = x.detect;
    p.has_mask = !x.mask.empty();
    options_.extern_mail.push_back(p);
  }
  // A condition check supplied with the configuration takes precedence over the hook.
  if (!emsi_.node_condition) {
    emsi_.node_condition = [this](std::string_view cond, const Address& a) {
      return hooks_.node_matches(emsi_.own, cond, a);
    };
  }
  // These callbacks hold this, so the Handshake must stay at its address as long as they can be
  // called.
  emsi_.start_extern_mailer = [this](int index) { return start_extern_mailer(index); };
  reader_.operator_abort = [this] { return hooks_.operator_key(); };
  reader_.show_status = [this](std::string_view text) { hooks_.show_status(text); };
  reader_.emsi_log = [this](std::string_view packet) { write_emsi_log(packet); };
}

void Handshake::write_emsi_log(std::string_view packet) {
  // Logging is optional: no configured name or a failed open drops the packet quietly, and the
  // handshake goes on.
  if (config_.emsi_log.empty()) return;
  File f;
  if (!f.open(path_from_config(config_.emsi_log), File::Mode::kAppend).ok()) return;
  // A person reads this log: local time, LF line ends.
  std::string line = emsi_log_line(packet, local_seconds(clock_.now_seconds()));
  (void)f.write(line.data(), static_cast<int64_t>(line.size()));
  (void)f.close();
}

// Empty text counts as sent, so callers need not test for it.
bool Handshake::send(std::string_view text) {
  if (text.empty()) return true;
  return port_.put_block(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == kPortOk;
}

void Handshake::send_req() {
  if (port_.carrier_raw() != kNoCarrier) (void)send(kEmsiReq);
}

void Handshake::send_banner_file(const std::string& path) {
  if (path.empty()) return;
  File f;
  if (!f.open(path_from_config(path), File::Mode::kRead).ok()) return;
  uint8_t buf[512];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf);
    if (n <= 0) break;
    for (int64_t k = 0; k < n; ++k) {
      // A full port is retried with the same byte every 20 ms, so none is skipped; only a lost
      // carrier ends the wait.
      while (port_.put(buf[k]) != kPortOk) {
        if (port_.carrier() == kNoCarrier) return;
        clock_.sleep_ms(20);
      }
    }
  }
}

void Handshake::begin(SessionRole role, const LinkFacts& link) {
  state_.link_error_corrected = link.error_corrected;
  state_.link_half_duplex = link.half_duplex;
  state_.reset(role);
  result_ = EmsiResult{};
  reader_.recognizer().reset_line();
  // The masks of ExternMail entries are judged against the called node only.
  for (size_t k = 0; k < options_.extern_mail.size(); ++k) {
    options_.extern_mail[k].mask_matches =
        role == SessionRole::kCalling && extern_matches_called(static_cast<int>(k));
  }
  if (config_.configured_protocol_order != emsi_.protocol_order &&
      normalize_protocol_order(config_.configured_protocol_order) != emsi_.protocol_order) {
    log_line(kColour, "Protocols offered: %s (the others are not available)",
             emsi_.protocol_order.c_str());
  }
}

// An entry without a mask fits every called node. The index is not checked here; callers take it
// from a loop over the entries.
bool Handshake::extern_matches_called(int index) const {
  const ExternMailEntry& x = config_.extern_mail[static_cast<size_t>(index)];
  return x.mask.empty() || hooks_.node_matches(emsi_.own, x.mask, emsi_.called.address);
}

int Handshake::start_extern_mailer(int index) {
  if (index < 0 || static_cast<size_t>(index) >= config_.extern_mail.size()) return -1;
  const bool calling = !state_.answering();
  // When answering, the address is whatever the handshake has learned so far. If the mailer was
  // recognised before any EMSI data, result_ is still as begin() cleared it.
  const Address remote = calling ? emsi_.called.address : result_.remote.address;
  if (!config_.loading_external_string.empty()) {
    char line[96];
    // The text is padded or cut to exactly 78 columns, which covers older text on the same line.
    // With the CR, CR LF and final zero that makes 82 bytes, so it fits the buffer.
    std::snprintf(line, sizeof line, "\r%-78.78s\r\n", config_.loading_external_string.c_str());
    (void)send(line);
    (void)port_.drain_tx(true);
  }
  // The log is written out before another program takes over the line.
  flush_log();
  int r = hooks_.run_extern_mailer(index, config_.extern_mail[static_cast<size_t>(index)], remote);
  // After a successful outgoing call the external mailer may have sent mail for this node, so the
  // node is scanned again.
  if (r == 0 && calling) {
    log_line(kColour, "%s %s", message(kMsgRescanningMail), format_address(remote).c_str());
    hooks_.rescan_node(remote);
  }
  return r;
}

int Handshake::yoohoo() {
  YooHooEngine engine(reader_, emsi_, result_);
  return engine.yoohoo_session_start();
}

int Handshake::fts1() {
  hooks_.show_status(message(kMsgFtsSessionTitle));
  Fts1Inbound inbound(config_.fts1, clock_);
  inbound.abort = [this] { return hooks_.operator_key(); };
  (void)fts1_receive_session(port_, clock_, inbound, config_.xmodem);
  // The hook runs whatever the receive returned, so files that arrived whole before the line
  // dropped are still handed on.
  hooks_.fts1_session_ended(inbound.received());
  return SESSION_HANDED_OFF;
}

int Handshake::answer_handshake(const LinkFacts& link) {
  (void)port_.purge_out();
  // The pauses give a modem on either side time to settle after CONNECT.
  if (port_.modem_pauses()) clock_.sleep_ms(500);
  const uint8_t xons[] = {kXon, kXon, kXon};
  (void)port_.put_block(xons, sizeof xons);
  // The first request goes out before the banner, so a waiting mailer can react at once; it is
  // repeated below after the banner and after most events that decide nothing.
  send_req();
  if (port_.modem_pauses()) clock_.sleep_ms(500);

  begin(SessionRole::kAnswering, link);
  std::string connect = link.connect_text.substr(0, kConnectTextShown);
  (void)send("\r\n[" + connect + "]\r\n");
  // Asked once per call: the same answer selects the notice, the banner file and the return code
  // for a human caller.
  state_.bbs_available = hooks_.bbs_available();
  char banner[160];
  std::snprintf(banner, sizeof banner, "Korvex v.%04d%s %s\r\n", emsi_.version_number,
                emsi_.version_suffix.c_str(), config_.notice.c_str());
  (void)send(banner);
  send_req();
  const std::string& notice = state_.bbs_available ? config_.force_bbs : config_.force_nobbs;
  if (!notice.empty()) (void)send(notice + "\r\n");

  hooks_.show_status(message(kMsgWaitingForMailer));
  EmsiEngine engine(reader_, emsi_, result_);
  const int64_t wait_start = clock_.now_seconds();
  for (;;) {
    if (hooks_.operator_key() || port_.carrier() == kNoCarrier) return SESSION_FAILED;
    // This limit is needed besides wait_mailer: a text line jumps back here with continue and
    // skips the check at the bottom, so a steady stream of lines would otherwise never time out.
    if (clock_.now_seconds() - wait_start >= kHandshakeLimitSeconds) return SESSION_FAILED;
    char ev = reader_.note_handshake_event();
    if (is_extern_event(ev)) {
      (void)start_extern_mailer(ev - kEventExternFirst);
      return SESSION_HANDED_OFF;
    }
    switch (ev) {
      case kEventAbort:
        return SESSION_FAILED;
      case kEventDat:
        // The flag is set only for a good packet. A damaged one goes to the same call without it.
        state_.emsi_dat_received = true;
        return engine.emsi_accept_dat();
      case kEventDatBadCrc:
        return engine.emsi_accept_dat();
      case kEventInq:
        // An inquiry asks for our request, so that is sent before waiting for the caller's data.
        send_req();
        return engine.emsi_accept_dat();
      case kEventTsync:
        return fts1();
      case kEventYooHoo:
        // With YooHoo disabled the event counts as noise: the request is repeated and the wait
        // goes on.
        if (config_.yoohoo_enable) return yoohoo();
        break;
      case kEventTerminal: {
        if (port_.carrier() == kNoCarrier) return SESSION_FAILED;
        log_line(kColour, "%s", message(kMsgHumanCalling));
        send_banner_file(state_.bbs_available ? config_.bbs_banner : config_.nobbs_banner);
        // A human goes on to the BBS if there is one; otherwise the banner was all there is to
        // offer and the call counts as dealt with.
        return state_.bbs_available ? SESSION_TO_BBS : SESSION_HANDED_OFF;
      }
      case kEventLineEnd:
        send_req();
        continue;
      default:
        break;
    }
    send_req();
    // With wait_mailer at 60, the first undecided event at 60 seconds or later ends the wait. The
    // timeout hook then takes the call over if one is configured; else the session fails.
    if (clock_.now_seconds() - wait_start >= config_.wait_mailer) {
      if (!config_.handshake_timeout_process) return SESSION_FAILED;
      hooks_.show_status(message(kMsgNoMailerHandshake));
      log_line(kColour, "%s", message(kMsgNoMailerHandshake));
      hooks_.run_handshake_timeout(link.error_corrected);
      return SESSION_HANDED_OFF;
    }
  }
}

int Handshake::call_handshake(const LinkFacts& link) {
  begin(SessionRole::kCalling, link);
  char status[120];
  format_message(status, sizeof status, kMsgHandshakeStatus, "Handshake: %s",
                 link.yoohoo_only        ? "YooHoo"
                 : config_.yoohoo_enable ? "EMSI/YooHoo"
                                         : "EMSI");
  hooks_.show_status(status);

  for (size_t k = 0; k < config_.extern_mail.size(); ++k) {
    const ExternMailEntry& x = config_.extern_mail[k];
    // The detect word "Nothing" means there is no text to wait for, so a matching node is handed
    // over before we send a byte. The first matching entry wins.
    if (!iequals(x.detect, "Nothing") || !extern_matches_called(static_cast<int>(k))) continue;
    log_line(kColour, "%s '%s', %s", message(kMsgExternalMailerCall), x.detect.c_str(),
             message(kMsgHandingOver));
    (void)start_extern_mailer(static_cast<int>(k));
    return SESSION_HANDED_OFF;
  }

  // Wake the answerer.
  const int64_t t0 = clock_.now_hundredths();
  const uint8_t wake[] = {kXon, ' '};
  // Any input ends the waking, even noise. The clock counts hundredths, so a start at 5000 gives
  // up at the first check past 5600. That is no failure: the EMSI loop below still gets its
  // chance.
  while (!port_.ready()) {
    if (port_.carrier() == kNoCarrier) return SESSION_FAILED;
    if (hooks_.operator_key()) return SESSION_FAILED;
    (void)port_.put_block(wake, sizeof wake);
    if (clock_.now_hundredths() > t0 + kWakeSeconds * 100) break;
    // Spaces the wake bytes up to a second apart, yet returns early once the answerer speaks.
    reader_.pause_unless_input(1000);
  }
  // A silent answerer skips this shortcut even for a YooHoo-only link and goes through the loop
  // below.
  if (port_.ready() && link.yoohoo_only) return yoohoo();

  EmsiEngine engine(reader_, emsi_, result_);
  const int64_t t1 = clock_.now_hundredths();
  for (;;) {
    int64_t now = clock_.now_hundredths();
    // The limit is 1700 hundredths from t1. A clock that jumped back below t1 counts as expired
    // too, since the difference would be negative and the wait could drag on.
    if (now - t1 >= kCallerWaitSeconds * 100 || now < t1) {
      // After this silence YooHoo is tried first where it is enabled; without it we open the EMSI
      // exchange unasked.
      return config_.yoohoo_enable ? yoohoo() : engine.emsi_exchange();
    }
    if (port_.carrier() == kNoCarrier) return SESSION_FAILED;
    // Starts as nothing, so a break before the first read lands in the default case. The loop
    // swallows text lines and inquiries without an answer, because only the other events can move
    // a caller forward.
    char ev = kEventNothing;
    do {
      // Text lines do not hold back the start of EMSI by ourselves.
      if (clock_.now_hundredths() - t1 >= kCallerWaitSeconds * 100) break;
      ev = reader_.note_handshake_event();
    } while ((ev == kEventLineEnd || ev == kEventInq) && port_.carrier() != kNoCarrier);
    if (is_extern_event(ev)) {
      (void)start_extern_mailer(ev - kEventExternFirst);
      return SESSION_HANDED_OFF;
    }
    switch (ev) {
      case kEventAbort:
        return SESSION_FAILED;
      case kEventReq:
        // The answerer asked for EMSI: confirm with an inquiry, then start the exchange.
        if (port_.carrier_raw() != kNoCarrier) (void)send(kEmsiInq);
        return engine.emsi_exchange();
      case kEventYooHoo:
        if (config_.yoohoo_enable) return yoohoo();
        // With YooHoo disabled its signal is treated like any undecided event, and the EMSI
        // inquiry goes out again.
        [[fallthrough]];
      default:
        if (port_.carrier_raw() != kNoCarrier) {
          const uint8_t yoohoo_byte = 0xF1;
          // Both invitations are sent in turn, twice, so an answerer that knows only one of the
          // two protocols can still find its own. With YooHoo disabled just the inquiries go out.
          for (int k = 0; k < 2; ++k) {
            (void)send(kEmsiInq);
            if (config_.yoohoo_enable) (void)port_.put_block(&yoohoo_byte, 1);
          }
        }
        break;
    }
  }
}

}  // namespace korvex
