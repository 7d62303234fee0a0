/*
 * Runs the command dialogue with a Hayes-style modem: setting it up, answering, dialling and
 * hanging up, while a host object does the session itself. Bytes from the port are put together
 * into lines by read_replies and classified by handle_line, which records the outcome in the
 * shared state as flags, ring count, description and link details. answer() and dial() send a
 * command and then poll in a loop, judging those flags around short reads. The flags last only
 * until the next read starts. After a session the line is dropped first, then statistics are
 * fetched, and the init strings go out last.
 */
#include "serial/modem_dialogue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "serial/modem_free_poll.h"
#include "serial/modem_strings.h"

namespace korvex {
namespace {

constexpr int64_t kReplyWindow = 100;        // hundredths: silence ending a read
constexpr int64_t kReadLimit = 300;          // hundredths: longest single read
constexpr size_t kHeardKept = 80;             // bytes kept of what the modem said
constexpr int kMaxBytesPerRead = 4096;       // a flooding line cannot hold the reader
constexpr int kPollSleepMs = 200;
constexpr size_t kMaxDescription = 75;
constexpr size_t kMaxValidDescription = 60;
// Goes off the hook and back on, which clears a waiting ring before an immediate call is dialled.
constexpr const char* kBusyOut = "ATH1|~ATH0|~";
constexpr const char* kUnknownConnect = "CONNECT ????";

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* format, ...) {
  char buffer[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// An empty text counts as not contained, although a plain find would succeed on it. An unset reply
// text therefore switches on no attempt or answer rule.
bool words_contain(std::string_view words, std::string_view text) {
  return !text.empty() && ifind(words, text) != std::string_view::npos;
}

}  // namespace

ModemDialogue::ModemDialogue(PortVector& port, ModemLine& line, Clock& clock, ModemHost& host,
                             ModemSettings settings)
    : port_(port), line_(line), clock_(clock), host_(host), settings_(std::move(settings)) {
  if (settings_.connect_table.empty()) settings_.connect_table = builtin_connect_table();
}

int ModemDialogue::send_modem_string(std::string_view text, bool pause_first) {
  // Kept for the log line of a modem that does not answer.
  state_.last_sent = std::string(text);
  // Cleared with each command, so that heard holds only what came in after the last one.
  state_.heard.clear();
  return korvex::send_modem_string(port_, line_, clock_, text, pause_first,
                                   settings_.modem_delay_ms, settings_.keep_port_closed);
}

int ModemDialogue::free_poll_match(std::string_view caller_id) {
  return korvex::free_poll_match(
      caller_id, settings_.free_poll, settings_.flag_dir, clock_.now_seconds(),
      [this](std::string_view condition) { return host_.waiting_traffic(condition); });
}

// ---------------------------------------------------------------- replies

void ModemDialogue::read_replies(bool append_mode) {
  // A read starts with fresh flags, so a caller must act on them before it reads again. The ring
  // count lives outside the flags and runs on from read to read, which is why a new ring is found
  // by comparing it with its value at the start.
  state_.reply = ReplyFlags{};
  const int rings_before = state_.ring_count;
  const int64_t start = now_hundredths();
  int64_t window_start = start;
  int64_t last = start;
  int bytes = 0;
  for (;;) {
    // A key or an exit request ends the read, and the key itself is left for the caller's own
    // poll_key. The time of the last reply is moved on, so that an interrupted read is not counted
    // as silence of the modem.
    if (host_.key_waiting() || host_.exit_requested()) {
      state_.last_modem_reply = clock_.now_seconds();
      return;
    }
    const int64_t now = now_hundredths();
    if (now < last) return;  // the clock went back
    last = now;
    if (now - start >= kReadLimit || bytes >= kMaxBytesPerRead) return;
    if (!port_.ready()) {
      if (now - window_start >= kReplyWindow) return;
      // A reply ends the pause at once where the port can wait for it.
      if (port_.wait_input(kPollSleepMs) == kPortFailed) clock_.sleep_ms(kPollSleepMs);
      continue;
    }
    const int byte = port_.get();
    ++bytes;
    if (state_.heard.size() >= kHeardKept) state_.heard.erase(0, 1);
    state_.heard.push_back(static_cast<char>(byte));
    if (!assembler_.feed(static_cast<uint8_t>(byte))) continue;
    // Silence is measured from the last complete line, not from the last byte. An empty line, as
    // CR LF pairs can yield, restarts the window too but is not handled.
    window_start = now;
    const std::string line = assembler_.line();
    if (line.empty()) continue;
    handle_line(line, append_mode);
    const ReplyFlags& r = state_.reply;
    // In append mode and while collecting, one line ends the read, so the flags hold the result of
    // that line alone. Otherwise a line that settles nothing, such as an echoed command, lets the
    // read go on only if more bytes are already waiting: an OK right behind the echo is taken in
    // the same call, a later one is not.
    if (append_mode || state_.collecting || r.voice_connect || r.user_response || r.ok ||
        r.fax_connect || r.fax_hang_up || r.connected || state_.ring_count != rings_before ||
        r.ringing_counted || port_.carrier_raw() == kCarrierPresent || !port_.ready()) {
      return;
    }
  }
}

// Text that does not fit is left out whole, never cut. With 60 characters present and a limit of
// 75, 13 more and the slash make 74 and are added; 14 would reach 75 and are dropped.
void ModemDialogue::append_description(std::string_view text, size_t limit) {
  std::string& d = state_.connect_description;
  size_t extra = text.size() + (d.empty() ? 0 : 1);
  if (d.size() + extra >= limit) return;
  if (!d.empty()) d += '/';
  d += text;
}

void ModemDialogue::set_connect_speed(uint32_t speed) {
  line_.set_current_speed(static_cast<long>(speed));
}

// Uses error_corrected as it stands, so the flag has to be updated before the call.
void ModemDialogue::apply_connection(uint32_t speed) {
  state_.connection =
      connection_parameters(speed, state_.error_corrected, settings_.connect_table);
}

void ModemDialogue::handle_line(const std::string& line, bool append_mode) {
  state_.last_line = line;
  const std::string trace = format_message(kMsgModemLine, line.c_str());
  if (settings_.log_modem_lines) log_line(kDefaultLogColour, "%s", trace.c_str());
  host_.monitor(trace);

  ReplyContext context{state_.dialling, state_.fax_mode, state_.collecting};
  ReplyClass c = classify_reply(line, settings_, context);
  state_.last_kind = c.kind;
  ReplyFlags& r = state_.reply;
  const int64_t now = clock_.now_seconds();

  // The index is stored plus one, so that zero means no action: response 0 is kept as 1. The
  // action itself is run later by the waiting loops and not in the middle of a read.
  if (c.extern_index >= 0) {
    state_.modem_action = c.extern_index + 1;
    r.user_response = true;
    host_.show_status(settings_.extern_responses[c.extern_index].response);
  }

  if (c.kind == ReplyKind::kCallerId) {
    log_line(kDefaultLogColour, "%s", line.c_str());
    state_.caller_id = c.caller_id;
    host_.show_status(printf_text(" [cID: %s] ..", c.caller_id.c_str()));
    state_.caller_id_match = free_poll_match(c.caller_id);
  } else if (state_.collecting) {
    // The flags are only added to here, because a modem can spread its reports over several lines.
    // They are cleared when a new answer or dial command has gone out.
    state_.half_duplex |= c.half_duplex;
    state_.error_corrected |= c.error_corrected;
    if (c.valid_index >= 0) {
      const ValidResponse& v = settings_.valid_responses[c.valid_index];
      std::string& d = state_.connect_description;
      if (d.size() + v.word.size() + c.valid_remainder.size() < kMaxValidDescription) {
        if (!d.empty()) d += '/';
        if (!v.word.empty()) d += v.word + ' ';
        d += c.valid_remainder;
      }
    }
  }

  bool answered = true;  // the reply counts as a sign of life
  switch (c.kind) {
    case ReplyKind::kConnect:
      set_connect_speed(c.speed);
      host_.show_status(printf_text("CONNECT %lu", static_cast<unsigned long>(c.speed)));
      append_description(line, kMaxDescription);
      state_.half_duplex |= c.half_duplex;
      state_.error_corrected |= c.error_corrected;
      apply_connection(c.speed);
      r.connected = true;
      break;
    case ReplyKind::kNoCarrier:
      // Kept apart from failed, which NO ANSWER and VOICE set too, because send_init_string
      // repeats its command only after NO CARRIER.
      r.no_carrier = true;
      r.failed = true;
      break;
    // Has, like busy, a flag of its own and leaves failed unset. The dial loop gives both their
    // own result codes, and the wait in answer() goes on past them.
    case ReplyKind::kNoDial: r.no_dial_tone = true; break;
    case ReplyKind::kNoAnswer:
      r.no_answer = true;
      r.failed = true;
      break;
    case ReplyKind::kOk:
      r.ok = true;
      host_.redraw_status_area();
      break;
    case ReplyKind::kVoice: r.failed = true; break;
    case ReplyKind::kBusy: r.busy = true; break;
    case ReplyKind::kRinging:
      if (settings_.max_rings != 0) r.ringing_counted = true;
      break;
    case ReplyKind::kRing:
      if (state_.ring_count == 0 && !state_.dialling) {
        host_.end_screen_saver();
        host_.show_status(printf_text("%s [%s]", message(kMsgRing), line.c_str()));
        if (!settings_.quiet_dial_log) {
          log_line(kDefaultLogColour, "%s", "");
          log_line(kDefaultLogColour, "%s [%s]", message(kMsgIncomingRing), line.c_str());
        }
        state_.caller_id_match = free_poll_match(line);
      }
      // Counted while dialling as well: that is how the dial loop learns that a call came in
      // instead.
      ++state_.ring_count;
      host_.sound("Ring");
      host_.show_status(printf_text("%s %d ", settings_.ring.c_str(), state_.ring_count));
      break;
    case ReplyKind::kVoiceConnect:
      r.voice_connect = true;
      answered = false;
      break;
    case ReplyKind::kFaxConnect:
      r.fax_connect = true;
      answered = false;
      break;
    default: answered = false; break;
  }
  if (answered) state_.last_modem_reply = now;

  // The result of a dial ends the open dial log line. A final result that
  // comes before the collection phase (a fast BUSY) is taken too, so that
  // it is not logged as a silent modem.
  if (append_mode && dial_log_open_ && !iequals(line, settings_.ringing) &&
      (state_.collecting || r.no_dial_tone || r.busy || r.failed || r.connected)) {
    // Whole seconds since the dial, cut and not rounded: 1299 hundredths give 12.
    int seconds = static_cast<int>((now_hundredths() - dial_started_) / 100);
    dial_log_ += printf_text(", %s: %d %s", line.c_str(), seconds, message(kMsgSeconds));
    close_dial_log();
  }

  if (r.user_response) {
    host_.sound("human");
  } else if (!r.connected && !iequals(line, settings_.ringing) &&
             line.find("AT+") == std::string::npos) {
    host_.show_status(line);
  }
}

// ---------------------------------------------------------------- init, hang-up

void ModemDialogue::initialise() {
  if (!line_.configured()) return;
  if (!line_.is_open() && line_.reopen() != 0) return;
  line_.set_carrier_seen(false);
  // A modem may ignore commands while DTR is down, so it is raised before the init strings go out.
  // The purges keep old input from being read as the answer to them.
  line_.set_dtr(true);
  port_.purge_in();
  port_.purge_out();
  host_.end_screen_saver();
  unsigned long speed = settings_.lock_baud != 0 ? settings_.lock_baud
                                                 : static_cast<unsigned long>(line_.current_speed());
  host_.show_status(printf_text("%s %lu bps..", message(kMsgInitialising), speed));
  send_init_string(settings_.init1);
  if (!settings_.init2.empty()) send_init_string(settings_.init2);
}

void ModemDialogue::send_init_string(const std::string& text) {
  send_modem_string(text, true);
  modem_pause(300);
  read_replies();
  // A call that ended just as the command went out took the command with it
  // (the modem was still online): it answers NO CARRIER, never OK. The
  // command is given again once.
  if (state_.reply.no_carrier && !state_.reply.ok) {
    // Both buffers are emptied again, so that nothing left of the ended call is read as the answer
    // to the second try.
    port_.purge_in();
    port_.purge_out();
    send_modem_string(text, true);
    modem_pause(300);
    read_replies();
  }
}

void ModemDialogue::modem_pause(int ms) {
  // Ports that ask for no modem pauses skip the wait altogether, so no step may rely on this time
  // having passed.
  if (port_.modem_pauses()) clock_.sleep_ms(ms);
}

void ModemDialogue::hang_up() {
  if (settings_.keep_port_closed && !line_.is_open() && line_.reopen() != 0) return;
  port_.purge_out();
  port_.purge_in();
  line_.set_carrier_seen(false);
  send_modem_string(settings_.onhook, false);
  // DTR is dropped only if the carrier outlives the on-hook string. On ports with modem pauses the
  // modem then gets 2 seconds to notice the drop and 1 second to recover, after which the string
  // is sent once more.
  if (port_.carrier_raw() == kCarrierPresent) {
    // Without a modem the drop itself ends the call.
    line_.set_dtr(false);
    modem_pause(2000);
    line_.set_dtr(true);
    modem_pause(1000);
    // What the dead call left in the buffers is not a modem reply.
    port_.purge_in();
    send_modem_string(settings_.onhook, true);
  } else {
    host_.redraw_status_area();
  }
}

// ---------------------------------------------------------------- answering

void ModemDialogue::connected_log(int message_number) {
  flush_log();
  std::string text = format_message(message_number, state_.connect_description.c_str());
  log_line(kDefaultLogColour, "%s", text.c_str());
}

int ModemDialogue::answer(bool connected_already) {
  // With the carrier already up there is no CONNECT line to read, so the description is a fixed
  // text and the speed the configured baud. If the carrier has gone meanwhile, the answer ends
  // with 0 before any state is changed.
  if (connected_already) {
    if (port_.carrier() == kNoCarrier) return 0;
    state_.modem_busy = true;
    line_.set_carrier_seen(true);
    state_.connect_description = kUnknownConnect;
    set_connect_speed(settings_.baud);
    return answer_connected(SESSION_FAILED);
  }

  // Send the answer command.
  state_.session_done = false;
  state_.dialling = false;
  host_.drop_type_ahead();
  port_.purge_in();
  port_.purge_out();
  set_connect_speed(settings_.baud);
  port_.set_speed();
  state_.modem_busy = true;
  send_modem_string(settings_.modem_answer, false);
  // Details of an earlier call must not get into this one's description or link type, so they are
  // cleared before the first reply is read.
  state_.connect_description.clear();
  state_.error_corrected = false;
  state_.half_duplex = false;
  line_.set_carrier_seen(true);
  read_replies();

  // Wait for the connection.
  if (!state_.reply.connected) {
    modem_pause(200);
    if (port_.ready()) read_replies();
  }
  if (!state_.reply.connected) {
    state_.ring_count = 0;
    port_.purge_in();
    const int64_t start = now_hundredths();
    int wait_s = settings_.wait_carrier_s;
    bool aborted = false;
    for (;;) {
      const int64_t elapsed = now_hundredths() - start;
      if (elapsed >= static_cast<int64_t>(wait_s) * 100) break;
      int left = wait_s - static_cast<int>(elapsed / 100);
      host_.show_status(printf_text("     %02d:%02d     ", left / 60, left % 60));
      // Collection begins 5 seconds in. From then on matching lines add to the description, and
      // each read ends after one line.
      state_.collecting = elapsed >= 500;
      const int key = host_.poll_key();
      if (key == kModemKeyEsc || key == kModemKeySpace) {
        host_.show_status(message(kMsgTransferAborted));
        // A Hayes modem breaks off a connection attempt when it receives a character, so a bare CR
        // is enough.
        port_.put('\r');
        aborted = true;
        break;
      }
      // Each key moves the limit by one second for this call only; minus does not go below 10.
      if (key == kModemKeyPlus) ++wait_s;
      if (key == kModemKeyMinus && wait_s > 10) --wait_s;
      const int rings_before = state_.ring_count;
      read_replies();
      if (state_.modem_action > 0) {
        int index = state_.modem_action - 1;
        state_.modem_action = 0;
        if (index < static_cast<int>(settings_.extern_responses.size())) {
          host_.run_modem_action(settings_.extern_responses[index]);
        }
      }
      // A caller who matches an entry is turned away with the reject command instead of being
      // answered. No session took place, so answer_finish is told not to ask for statistics.
      if (state_.caller_id_match >= 0 && !settings_.modem_reject_answer.empty()) {
        send_modem_string(settings_.modem_reject_answer, true);
        const FreePollEntry* e =
            state_.caller_id_match < static_cast<int>(settings_.free_poll.size())
                ? &settings_.free_poll[state_.caller_id_match]
                : nullptr;
        log_line(kDefaultLogColour, "%s",
                 format_message(kMsgCallerRejected, e ? e->caller_id.c_str() : "").c_str());
        state_.caller_id_match = -1;
        state_.ring_count = 0;
        state_.collecting = false;
        // A call that came through anyway is hung up.
        drop_line();
        return answer_finish(SESSION_FAILED, false);
      }
      // A further ring means that the answer command had no effect, so it is sent again unless
      // hardware_ring is set, and the count starts over. The pause and the purge drop the echo of
      // the command before the next read.
      if (state_.ring_count != rings_before && !settings_.hardware_ring) {
        send_modem_string(settings_.modem_answer, false);
        state_.ring_count = 0;
        clock_.sleep_ms(400);
        port_.purge_in();
      }
      if (state_.reply.failed) {
        state_.collecting = false;
        return answer_finish(SESSION_FAILED, false);
      }
      if (state_.reply.connected) break;
      // The host takes over the line for the fax, so this path leaves without the on-hook and init
      // commands of answer_finish.
      if (state_.reply.fax_connect) {
        state_.collecting = false;
        flush_log();
        host_.fax_answer();
        state_.modem_busy = false;
        return SESSION_FAILED;
      }
      if (host_.exit_requested()) {
        aborted = true;
        break;
      }
    }
    if (!state_.reply.connected) {
      // No CONNECT line was read. With a locked port speed the line can be used without knowing
      // the modem's speed, so an existing carrier is taken as a connection of unknown kind; an
      // abort rules this out.
      if (settings_.lock_baud != 0 && !aborted && port_.carrier() != kNoCarrier) {
        state_.connect_description = kUnknownConnect;
        set_connect_speed(settings_.baud);
      } else {
        port_.put('\r');
        state_.collecting = false;
        return answer_finish(SESSION_FAILED, false);
      }
    }
  }
  return answer_connected(SESSION_FAILED);
}

int ModemDialogue::answer_connected(int outcome) {
  // Connected.
  port_.set_speed();
  host_.show_status(state_.connect_description);
  connected_log(kMsgIncomingCall);
  const long speed = line_.current_speed();
  host_.set_title(format_message(kMsgIncomingTitle, speed));
  host_.sound("Connect");
  // Worked out again here, because a connection accepted on carrier alone came with no CONNECT
  // line that would have set the parameters.
  apply_connection(static_cast<uint32_t>(speed));
  port_.hard_flow(true);
  state_.collecting = false;

  // 4.-6. Script, session preparation, handshake.
  host_.run_script(SessionRole::kAnswering);
  state_.session_done = true;
  // The script has run before the session is begun here; an outgoing call does it the other way
  // round.
  host_.begin_session(SessionRole::kAnswering);
  outcome = host_.handshake(SessionRole::kAnswering);
  bool after_session = true;
  if (outcome == SESSION_FAILED) {
    log_line(kDefaultLogColour, "%s", message(kMsgIncomingHandshakeFailed));
  } else if (outcome == SESSION_HANDED_OFF) {
    // The connection was used up by the handshake.
  } else if (outcome == SESSION_TO_BBS) {
    const char* text = message(kMsgToBbs);
    port_.put_block(reinterpret_cast<const uint8_t*>(text), std::char_traits<char>::length(text));
    // The caller may have gone while the text was sent. Without a carrier there is nothing to hand
    // over, and the call counts as failed.
    if (port_.carrier() != kNoCarrier) {
      state_.modem_busy = false;
      const int result = host_.bbs_handoff();
      // The BBS gives the line back: hang it up and make the modem ready.
      drop_line();
      (void)answer_finish(SESSION_FAILED, true);
      return result;
    }
    outcome = SESSION_FAILED;
  } else {
    // Transfer phase.
    host_.sound("Begin");
    if (settings_.log_error_correction) {
      log_line(kDefaultLogColour, "Error correction: %s",
               state_.connection.link_type == kLinkErrorCorrected ? "YES" : "NO");
    }
    bool ok = host_.transfer(SessionRole::kAnswering);
    host_.sound(ok ? "End" : "abort");
    if (!ok) outcome = SESSION_FAILED;
  }

  drop_line();
  return answer_finish(outcome, after_session);
}

void ModemDialogue::drop_line() {
  // Drop the line.
  state_.modem_busy = false;
  line_.set_carrier_seen(false);
  port_.purge_in();
  port_.purge_out();
  if (port_.carrier_raw() == kCarrierPresent) hang_up();
}

int ModemDialogue::answer_finish(int outcome, bool after_session) {
  // Back to idle.
  if (port_.ready()) read_replies();
  state_.fax_mode = false;
  state_.ring_count = 0;
  state_.modem_busy = false;
  // Sent whether or not there was a connection, since the modem may still be off the hook after a
  // failed attempt.
  send_modem_string(settings_.onhook, true);
  if (line_.current_speed() != static_cast<long>(settings_.baud)) {
    set_connect_speed(settings_.baud);
    port_.set_speed();
  }
  // Asked for before the init strings go out, because these may reset what the modem still knows
  // of the call.
  if (after_session) after_session_statistics();
  initialise();
  // The read after the init string may have ended before the OK came; one more read gives it time
  // to arrive.
  if (!state_.reply.ok) read_replies();
  host_.redraw_status_area();
  return outcome;
}

// ---------------------------------------------------------------- dialling

std::string ModemDialogue::dial_command(const DialRequest& request, bool* init_after,
                                        bool* no_prefix) const {
  *init_after = false;
  *no_prefix = false;
  std::string phone = request.phone;
  std::replace(phone.begin(), phone.end(), '_', ' ');
  std::string prefix;
  bool found = false;
  if (!request.own_prefix.empty()) {
    prefix = request.own_prefix;
    found = true;
  } else {
    for (const ModemDialPrefix& p : settings_.dial_prefixes) {
      // An entry fits if every flag it names is set in the request, and the first fit wins. Flags
      // 6 fit modem flags 7 but not 4; an entry with flags 0 fits any request and hides the
      // entries after it.
      if ((p.flags & request.modem_flags) == p.flags) {
        prefix = p.prefix;
        found = true;
        break;
      }
    }
  }
  if (!found || prefix.empty()) {
    *no_prefix = true;
    return {};
  }
  *init_after = true;
  // A leading dash in the prefix is a switch and not part of the command: it says that no init is
  // wanted after the dial. It is cut off here, before the no_dash replacement could turn it into a
  // space.
  if (prefix[0] == '-') {
    *init_after = false;
    prefix.erase(0, 1);
  }
  std::string command = prefix;
  // A prefix with a '|' is taken as a complete command, and the number is not added. Otherwise
  // prefix "ATDT", phone "555-12_34" and suffix "|" give "ATDT555-12 34|", and with no_dash
  // "ATDT555 12 34|".
  if (prefix.find('|') == std::string::npos) command += phone + settings_.dial_suffix;
  if (settings_.no_dash) std::replace(command.begin(), command.end(), '-', ' ');
  return command;
}

void ModemDialogue::open_dial_log(const std::string& text) {
  if (settings_.quiet_dial_log) return;
  // With modem lines logged, the replies get log lines of their own, so the dial text is written
  // at once and no line is left open. The reads of the dial loop then run without append mode.
  if (settings_.log_modem_lines) {
    log_line(kDefaultLogColour, "%s", text.c_str());
    return;
  }
  dial_log_ = text;
  dial_log_open_ = true;
}

void ModemDialogue::close_dial_log() {
  // Does nothing when no line is open, so callers need not know whether a result has closed it
  // already.
  if (!dial_log_open_) return;
  log_line(kDefaultLogColour, "%s", dial_log_.c_str());
  dial_log_.clear();
  dial_log_open_ = false;
}

int ModemDialogue::dial(DialRequest& request) {
  state_.session_done = false;
  if (ring_takes_precedence(request)) return kDialAnswerInstead;

  // Whatever was read so far answered an earlier command; only replies to
  // this dial decide it.
  state_.reply = ReplyFlags{};

  run_prepare_command(request);
  int dial_time = request.wait_time_s != 0 ? request.wait_time_s : settings_.time_dial_s;
  bool init_after = false;
  // A refusal returns without dial_finish: nothing was dialled, so no attempt is counted, and this
  // call holds no busy mark to release.
  if (const std::optional<int> refused = place_dial(request, &init_after)) return *refused;

  const DialWait wait = wait_for_dial_result(request, dial_time);
  // dial_finish is skipped on this path: wait_for_dial_result has already released the node, and
  // an init now would disturb the incoming call.
  if (wait.result == kDialAnswerInstead) {
    // The line belongs to an incoming call: leave it to the answer.
    close_dial_log();
    state_.dialling = false;
    state_.collecting = false;
    return kDialAnswerInstead;
  }
  if (!wait.connected) return dial_finish(request, wait.result, init_after, false);
  const int result = outgoing_session(request);
  return dial_finish(request, result, init_after, true);
}

bool ModemDialogue::ring_takes_precedence(const DialRequest& request) {
  host_.drop_type_ahead();
  // Pending input is read first, so that a ring still in the buffer is noticed. An ordinary dial
  // gives way to it; an immediate call clears the ring and goes ahead.
  if (port_.ready()) read_replies();
  if (state_.ring_count > 0) {
    if (!request.immediate) return true;
    send_modem_string(kBusyOut, true);
    state_.ring_count = 0;
    port_.purge_in();
  }
  return false;
}

void ModemDialogue::run_prepare_command(const DialRequest& request) {
  // Runs before place_dial has checked the request, so also for a dial that is then refused.
  if (request.address.zone != 0 && request.address.zone != 9999 &&
      (request.line0_flags & kLinePrepare) != 0 && !request.prepare.empty()) {
    host_.run_command(request.prepare);
  }
}

std::optional<int> ModemDialogue::place_dial(const DialRequest& request, bool* init_after) {
  if (request.phone.empty()) return kDialNotPlaced;
  bool no_prefix = false;
  std::string command = dial_command(request, init_after, &no_prefix);
  if (no_prefix) {
    log_line(kDefaultLogColour, "%s",
             format_message(kMsgNoDialPrefix, static_cast<int>(request.address.zone)).c_str());
    return kDialNotPlaced;
  }
  // Busy flags, before anything is dialled: a node that another task is
  // calling or serving is left to it.
  host_.remove_stale_busy_flags();
  // From here on the node is marked, and each way out of the dial has to release it: dial_finish
  // does so, and wait_for_dial_result does when it gives way to an incoming call.
  if (!host_.mark_node_busy(request.address)) {
    log_line(kDefaultLogColour, "%s %s %s", message(kMsgAddress),
             format_address(request.address).c_str(), message(kMsgBusyInOtherTask));
    return kDialNodeBusy;
  }

  std::string shown = command;
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  if (request.address == kBareNumber) {
    open_dial_log(format_message(kMsgDialling, settings_.show_dial_prefix
                                                   ? shown.c_str()
                                                   : request.phone.c_str()));
  } else {
    std::string where = format_address(request.address);
    std::string line_number =
        request.line_count >= 2 ? printf_text(" [%d]", request.line_number) : std::string();
    open_dial_log(printf_text("%s %s,%s %-.70s",
                              message(request.immediate ? kMsgImmediateCall : kMsgCalling),
                              where.c_str(), line_number.c_str(), shown.c_str()));
  }
  host_.show_status(shown);
  port_.set_speed();
  // The timeout and the seconds shown in the log both count from here.
  dial_started_ = now_hundredths();
  state_.dial_line_flags = request.line_flags;
  state_.dialling = true;
  state_.modem_busy = true;
  send_modem_string(command, false);
  state_.connect_description.clear();
  state_.error_corrected = false;
  state_.half_duplex = false;
  line_.set_carrier_seen(true);
  return std::nullopt;
}

ModemDialogue::DialWait ModemDialogue::wait_for_dial_result(DialRequest& request, int dial_time) {
  DialWait wait;
  int& result = wait.result;
  bool done = false;
  state_.ringing_count = 0;
  // Stores the result and tells whether this reply is listed in answer_on. If it is, the line is
  // treated as an incoming call: the node is released and the dial turns into an answer.
  auto decide = [&](const std::string& text, int code, bool attempt_by_text) -> bool {
    result = code;
    if (attempt_by_text) result |= kDialAttempt;
    if (words_contain(settings_.answer_on, text)) {
      state_.ring_count = 0;
      host_.release_node_busy(request.address);
      result = kDialAnswerInstead;
      return true;
    }
    return false;
  };
  while (!done && !host_.exit_requested()) {
    const int64_t elapsed = now_hundredths() - dial_started_;
    // Time is up. A carrier on a port with locked speed counts as a connection whose CONNECT line
    // was missed; otherwise the dial is ended as unanswered and counts as an attempt.
    if (elapsed >= static_cast<int64_t>(dial_time) * 100) {
      if (settings_.lock_baud != 0 && port_.carrier() != kNoCarrier) {
        state_.connect_description = kUnknownConnect;
        set_connect_speed(settings_.baud);
        wait.connected = true;
      } else {
        result = kDialNoAnswer | kDialAttempt;
        port_.purge_out();
        send_modem_string(settings_.dial_terminate, false);
      }
      break;
    }
    // The first 2 seconds are left out, so that early lines such as the echo of the dial command
    // do not get into the description.
    state_.collecting = elapsed >= 200;
    // A reference to the shared flags, so each pass judges what the read at the end of the pass
    // before brought in.
    const ReplyFlags& r = state_.reply;
    if (r.no_dial_tone) {
      if (decide(settings_.no_dial, kDialNoDialTone,
                 words_contain(settings_.attempt_on, settings_.no_dial))) {
        break;
      }
      done = true;
      continue;
    }
    if (r.busy) {
      if (decide(settings_.busy, kDialBusy, words_contain(settings_.attempt_on, settings_.busy))) {
        break;
      }
      done = true;
      continue;
    }
    if (r.failed) {
      // failed stands for NO CARRIER, NO ANSWER and VOICE alike, so either text in attempt_on or
      // answer_on applies to all three.
      bool attempt = words_contain(settings_.attempt_on, "NO CARR") ||
                     words_contain(settings_.attempt_on, "NO ANSW");
      result = kDialNoCarrier | (attempt ? kDialAttempt : 0);
      if (words_contain(settings_.answer_on, "NO CARR") ||
          words_contain(settings_.answer_on, "NO ANSW")) {
        state_.ring_count = 0;
        host_.release_node_busy(request.address);
        result = kDialAnswerInstead;
        break;
      }
      done = true;
      continue;
    }
    // A ring during the dial means that an incoming call holds the line, so the dial gives up
    // without counting an attempt.
    if (state_.ring_count > 0) {
      host_.release_node_busy(request.address);
      result = kDialAnswerInstead;
      break;
    }
    if (r.ringing_counted) ++state_.ringing_count;
    if (state_.ringing_count > 0) {
      host_.show_status(
          printf_text("   Ring %d..%d    ", state_.ringing_count, settings_.max_rings));
    } else {
      int left = dial_time - static_cast<int>(elapsed / 100);
      host_.show_status(printf_text("     %02d:%02d     ", left / 60, left % 60));
    }
    if (r.connected) {
      wait.connected = true;
      break;
    }
    // With max_rings at 8 the ninth counted RINGING ends the dial. CONNECT is checked first, so a
    // late answer still wins.
    if (settings_.max_rings != 0 && state_.ringing_count > settings_.max_rings) {
      if (dial_log_open_) {
        dial_log_ += printf_text(", No Answer: %d sec", static_cast<int>(elapsed / 100));
        close_dial_log();
      }
      send_modem_string(settings_.dial_terminate, false);
      result = kDialNoAnswer | kDialAttempt;
      break;
    }
    if (dial_key_aborts(request, &dial_time, elapsed)) break;
    read_replies(dial_log_open_);
    run_due_modem_action();
    clock_.sleep_ms(10);
  }
  return wait;
}

bool ModemDialogue::dial_key_aborts(DialRequest& request, int* dial_time, int64_t elapsed) {
  const int key = host_.poll_key();
  bool abort = key == kModemKeyEsc || key == kModemKeySpace;
  // These extra keys work only for an immediate call. The two Tab keys also tell the host to end
  // the immediate call; the other two just break off the dial.
  if (request.immediate && (key == kModemKeyAltQ || key == kModemKeyAltX ||
                            key == kModemKeyCtrlTab || key == kModemKeyShiftTab)) {
    abort = true;
    if (key == kModemKeyCtrlTab || key == kModemKeyShiftTab) host_.end_immediate_call();
  }
  if (abort) {
    port_.purge_out();
    host_.show_status(message(kMsgDialAborted));
    send_modem_string(settings_.dial_terminate, false);
    if (dial_log_open_) {
      dial_log_ += format_message(kMsgAbortedAfter, static_cast<int>(elapsed / 100));
      close_dial_log();
    }
    return true;
  }
  // The changed time outlasts this dial: it goes back into the request if that has a time of its
  // own, else into the settings for later dials. From 11, minus gives 10; at 10 it is ignored.
  if (key == kModemKeyPlus || (key == kModemKeyMinus && *dial_time > 10)) {
    *dial_time += key == kModemKeyPlus ? 1 : -1;
    if (request.wait_time_s != 0) {
      request.wait_time_s = *dial_time;
    } else {
      settings_.time_dial_s = *dial_time;
    }
  }
  return false;
}

void ModemDialogue::run_due_modem_action() {
  if (state_.modem_action <= 0) return;
  int index = state_.modem_action - 1;
  state_.modem_action = 0;
  if (index < static_cast<int>(settings_.extern_responses.size())) {
    host_.run_modem_action(settings_.extern_responses[index]);
  }
}

int ModemDialogue::outgoing_session(const DialRequest& request) {
  port_.set_speed();
  if (port_.carrier_raw() != kCarrierPresent) read_replies();
  host_.show_status(state_.connect_description);
  const long speed = line_.current_speed();
  host_.set_title(format_message(kMsgOutgoingTitle, speed));
  host_.sound("Connect");
  // The log line is still open if the connection was taken on carrier alone. It has to be closed
  // first, so that the log shows the dial before the connection.
  close_dial_log();
  connected_log(kMsgOutgoingConnected);
  apply_connection(static_cast<uint32_t>(speed));
  port_.hard_flow(true);
  state_.collecting = false;
  state_.session_done = true;
  int result = kDialConnected;
  host_.mark_connected(request.address);
  host_.begin_session(SessionRole::kCalling);
  host_.run_script(SessionRole::kCalling);
  int outcome = host_.handshake(SessionRole::kCalling);
  if (outcome == SESSION_FAILED) {
    log_line(kDefaultLogColour, "%s", message(kMsgOutgoingHandshakeFailed));
    if (!request.immediate) host_.count_handshake_failure(request.address);
  } else if (outcome != SESSION_HANDED_OFF) {
    result = kDialTransfer;
    host_.set_title(message(kMsgOutgoingSessionTitle));
    host_.sound("Begin");
    if (settings_.log_error_correction) {
      log_line(kDefaultLogColour, "Error correction: %s",
               state_.connection.link_type == kLinkErrorCorrected ? "YES" : "NO");
    }
    bool ok = host_.transfer(SessionRole::kCalling);
    host_.sound(ok ? "End" : "abort");
    if (ok) {
      host_.end_immediate_call();
      host_.call_succeeded(request.address);
    } else {
      // A broken transfer is reported like a call that got no further than the connection.
      result = kDialConnected;
      if (!request.immediate) host_.count_session_abort(request.address);
    }
  }

  // The line is hung up and the modem made ready for the next call.
  if (port_.carrier_raw() == kCarrierPresent) hang_up();
  // Has to follow the hang-up, since the statistics are skipped while the carrier is up.
  after_session_statistics();
  initialise();
  return result;
}

int ModemDialogue::dial_finish(DialRequest& request, int result, bool init_after,
                               bool initialised) {
  if (dial_log_open_) {
    int seconds = static_cast<int>((now_hundredths() - dial_started_) / 100);
    dial_log_ += printf_text(", NO MODEM: %d sec", seconds);
    state_.last_modem_reply = 1;  // forces a re-initialisation
    close_dial_log();
  }
  host_.release_node_busy(request.address);
  port_.purge_in();
  // An immediate call goes without this init, as does a call whose session has already run it.
  if (!request.immediate && !initialised && (settings_.init_after_dial || init_after)) {
    initialise();
  }
  line_.set_carrier_seen(false);
  if (port_.ready()) read_replies();
  state_.modem_busy = true;
  state_.dialling = false;
  state_.collecting = false;
  // The sign is tested first because a negative code has its high bits set in two's complement,
  // and the flag test could then succeed by accident.
  if (result > 0 && (result & kDialAttempt) != 0) {
    host_.count_attempt(request.address, request.immediate);
  }
  return result;
}

// ---------------------------------------------------------------- statistics

void ModemDialogue::after_session_statistics() {
  // With the carrier up the command would go to the remote as data and not to the modem.
  if (settings_.statistics.empty() || port_.carrier_raw() == kCarrierPresent) return;
  host_.show_status(message(kMsgStatisticsShow));
  log_line(kDefaultLogColour, "%s", message(kMsgStatisticsLog));
  // An old OK in the buffer would end the reading before the statistics came.
  port_.purge_in();
  send_modem_string(settings_.statistics, true);
  const int64_t start = now_hundredths();
  int64_t last_byte = start;
  std::string text;
  size_t matched = 0;
  static constexpr char kEnd[] = "OK\r";
  bool ok = false;
  while (!ok) {
    const int64_t now = now_hundredths();
    // Gives up after 10 seconds in all or 2 seconds without a byte. A clock set back behind the
    // start ends it too, since the limits would then come late.
    if (now - start >= 1000 || now - last_byte >= 200 || now < start) break;
    if (!port_.ready()) {
      clock_.sleep_ms(50);
      continue;
    }
    // Read straight from the port and not through read_replies, so words such as CONNECT in the
    // statistics set no reply flags.
    const char ch = static_cast<char>(port_.get());
    last_byte = now;
    // Follows OK and CR across single bytes. After a mismatch an 'O' counts as a new start, so in
    // "OOK\r" the counter goes 1, 1, 2, 3. The loop ends at 3, which keeps the index inside kEnd.
    matched = ch == kEnd[matched] ? matched + 1 : (ch == kEnd[0] ? 1 : 0);
    if (ch == '\r' || ch == '\n') {
      if (!text.empty()) log_line(kDefaultLogColour, "%s", text.c_str());
      text.clear();
    } else if (text.size() < 290) {
      text += ch;
    }
    if (matched == 3) ok = true;
  }
  // Logs an unfinished line that a timeout left behind.
  if (!text.empty()) log_line(kDefaultLogColour, "%s", text.c_str());
  if (ok) host_.show_status("OK");
}

}  // namespace korvex
