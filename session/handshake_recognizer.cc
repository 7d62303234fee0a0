/*
 * Turns the bytes of a line into handshake events, one per read. The recogniser's start resets the
 * per-read fields; feed passes each byte through raw 8-bit tests for other session types while
 * state_.early_detection holds, then through a 7-bit parser that counts its position in an EMSI
 * sequence; finish judges what is there when a packet completes or time runs out. The reader loops
 * over port and clock around these calls, then records, logs and shows the event. The sequence
 * stays in buffer_ only until the next read, so it must be used before that.
 */
#include "session/handshake_recognizer.h"

#include <algorithm>

#include "common/crc.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "session/emsi_frame.h"

namespace korvex {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCan = 0x18;
constexpr size_t kLineMax = 78;

}  // namespace

// Leaves line_ and tsync_count_ alone, because a mailer's text may be spread over several reads;
// reset_line clears both. length_ begins at 100 so that the CRC range in feed covers the word and
// the length digits before the real length is known.
void HandshakeRecognizer::start(int64_t now) {
  start_ = now;
  first_ = now;
  timeout_ = 500;
  esc_count_ = 0;
  can_seen_ = false;
  is_dat_ = false;
  complete_ = false;
  index_ = 0;
  length_ = 100;
  crc_ = 0;
  buffer_.clear();
}

// Silence is measured from start_, which feed moves forward; first_ stays put, so the hard limit
// holds whatever happens to start_.
bool HandshakeRecognizer::expired(int64_t now) const {
  return now - start_ >= timeout_ || now - first_ >= kHardLimit;
}

char HandshakeRecognizer::feed(uint8_t b, int64_t now) {
  if (expired(now)) return kEventPending;  // late byte: dropped

  // These tests need bit 7 intact, so they come before the mask below, which would turn 0xF1 into
  // 'q' and 0xAE into a dot.
  if (state_.early_detection) {
    if (state_.answering()) {
      if (options_.yoohoo_enable && b == 0xF1) return kEventYooHoo;
      if (b == 0xAE && ++tsync_count_ >= 2 && options_.fts1_enable) return kEventTsync;
    } else if (options_.yoohoo_enable && b == 0x05) {
      return kEventYooHoo;
    }
    line_.push_back(static_cast<char>(b));
    if (line_.size() > kLineMax) line_.clear();
    size_t n = std::min<size_t>(options_.extern_mail.size(), kMaxExternMail);
    for (size_t k = 0; k < n; ++k) {
      const ExternMailProbe& e = options_.extern_mail[k];
      if (e.text.empty() || ifind(line_, e.text) == std::string::npos) continue;
      // A mask is judged against the called node, so a masked entry can match only when calling.
      if (!e.has_mask || (!state_.answering() && e.mask_matches)) {
        return static_cast<char>(kEventExternFirst + k);
      }
    }
    if (b == kCan) can_seen_ = true;
    // The 'B' need not follow the CAN directly; can_seen_ lasts until the next start.
    if (can_seen_ && b == 'B') return kEventZmodem;
  }

  b &= 0x7F;
  if (b == kEsc) {
    if (++esc_count_ >= 2) return kEventTerminal;
    start_ += 200;  // a lone ESC gives the human two more seconds
    return kEventPending;
  }
  esc_count_ = 0;

  if (b == '\r' || b == '\n') {
    line_.clear();
    // At positions 1 to 9 a line end goes on to the checks below and spoils the sequence there;
    // later it ends the read, even in the middle of an EMSI_DAT.
    if (index_ == 0 || index_ > 9) return kEventLineEnd;
  }
  if (index_ == 0 && b != '*') return kEventPending;
  if (index_ == 1 && b != '*') {
    index_ = 0;
    buffer_.clear();
    return kEventPending;
  }
  if (index_ == 1) {
    start_ = now;
    if (state_.link_error_corrected) timeout_ = 2000;
  }
  if (index_ == 0) buffer_.clear();
  buffer_.push_back(static_cast<char>(b));

  if (index_ == 6 && !istarts_with(buffer_, "**EMSI_")) return kEventNothing;
  // Short sequences are reported on the last letter of their word, and their CRC digits are not
  // checked. After "**EMSI_REQA77E\r" gives its event, the next read skips A77E and reports the
  // line end.
  if (index_ == 9) {
    std::string_view word = std::string_view(buffer_).substr(2, 8);
    if (iequals(word, "EMSI_DAT")) {
      is_dat_ = true;
      state_.early_detection = false;
    } else if (iequals(word, "EMSI_REQ")) {
      state_.remote_sent_req = true;
      if (!state_.answering()) state_.early_detection = false;
      return kEventReq;
    } else if (iequals(word, "EMSI_ACK")) {
      state_.early_detection = false;
      return kEventAck;
    } else if (iequals(word, "EMSI_HBT")) {
      state_.early_detection = false;
      return kEventHbt;
    } else if (iequals(word, "EMSI_NAK")) {
      state_.early_detection = false;
      return kEventNak;
    } else if (iequals(word, "EMSI_INQ")) {
      if (state_.answering()) state_.early_detection = false;
      return kEventInq;
    } else if (iequals(word, "EMSI_CLI")) {
      state_.early_detection = false;
      return kEventTerminal;
    } else {
      return kEventNothing;
    }
  }
  if (is_dat_ && index_ == 13) {
    int32_t len = parse_hex4(std::string_view(buffer_).substr(10, 4));
    if (len < 0 || static_cast<uint32_t>(len) >= kEmsiMaxDataLength) return kEventNothing;
    length_ = static_cast<uint32_t>(len);
    start_ = now;
    timeout_ = state_.link_error_corrected ? 3000 : 2000;
  }
  // The CRC covers the word, the length digits and the data, not the asterisks. With length 6 that
  // is positions 2 to 19; the CRC digits sit at 20 to 23, and position 23 completes the packet.
  if (index_ >= 2 && index_ < length_ + 14) crc_ = crc16_xmodem_update(crc_, b);
  if (is_dat_ && index_ == length_ + 17) {
    complete_ = true;
    return finish();
  }
  ++index_;
  return kEventPending;
}

char HandshakeRecognizer::finish() {
  if (!is_dat_) return kEventNothing;
  if (!complete_) return kEventDatBadCrc;
  int32_t crc = parse_hex4(std::string_view(buffer_).substr(length_ + 14, 4));
  if (!state_.answering() && state_.own_dat_length != 0 && length_ == state_.own_dat_length &&
      crc == state_.own_dat_crc) {
    return kEventNothing;  // our own packet, echoed back by the line
  }
  // crc_ is never negative, so a negative parse result counts as a bad CRC.
  return crc == crc_ ? kEventDat : kEventDatBadCrc;
}

// A view into buffer_, also filled when the CRC was wrong; only the event tells the two cases
// apart.
std::string_view HandshakeRecognizer::dat_data() const {
  if (!is_dat_ || !complete_) return {};
  return std::string_view(buffer_).substr(14, length_);
}

bool HandshakeRecognizer::dat_has_nul() const {
  return dat_data().find('\0') != std::string_view::npos;
}

void HandshakeReader::pause_unless_input(int ms) {
  if (port_.ready()) return;
  // A failed wait may not have used up any time, so the sleep keeps the read loop from spinning.
  if (port_.wait_input(ms) == kPortFailed) clock_.sleep_ms(ms);
}

char HandshakeReader::read_handshake_event() {
  recognizer_.start(clock_.now_hundredths());
  while (!recognizer_.expired(clock_.now_hundredths())) {
    if (port_.carrier() == kNoCarrier) return kEventNothing;
    if (abort_requested()) return kEventAbort;
    if (!port_.ready()) {
      pause_unless_input(50);
      continue;
    }
    uint8_t b = static_cast<uint8_t>(port_.get());
    // The clock is read again after the get, so the byte may already be late; feed then drops it
    // and the loop ends.
    char ev = recognizer_.feed(b, clock_.now_hundredths());
    if (ev == kEventPending) continue;
    if (ev == kEventDat && recognizer_.dat_has_nul())
      log_line(kDefaultLogColour, "%s", message(kMsgMalformedEmsiDat));
    return ev;
  }
  char ev = recognizer_.finish();
  if (ev == kEventDat && recognizer_.dat_has_nul())
    log_line(kDefaultLogColour, "%s", message(kMsgMalformedEmsiDat));
  return ev;
}

char HandshakeReader::note_handshake_event() {
  char ev = read_handshake_event();
  auto status = [&](std::string_view s) {
    if (show_status) show_status(s);
  };
  switch (ev) {
    case kEventDat:
      state_.emsi_dat_received = true;
      if (emsi_log) emsi_log(emsi_without_password(recognizer_.sequence()));
      status("EMSI_DAT");
      break;
    case kEventTsync:
      status("TSYNC/FTS-1");
      log_line(kDefaultLogColour, "%s", message(kMsgFtsHandshake));
      break;
    case kEventYooHoo:
      status(state_.answering() ? "YooHoo" : "YooHoo/ENQ");
      break;
    case kEventZmodem:
      status("Zmo/init");
      break;
    case kEventTerminal:
      status("Esc-Esc");
      break;
    case kEventDatBadCrc:
      status("EMSI_ERR");
      break;
    case kEventNothing:
    case kEventAbort:
    case kEventLineEnd:
      break;
    default:
      // Sixteen entries take '0' to '?', which lies just below 'A', so they cannot collide with
      // the letter events.
      if (ev >= kEventExternFirst && ev < kEventExternFirst + kMaxExternMail) {
        size_t k = static_cast<size_t>(ev - kEventExternFirst);
        status("External");
        status(message(kMsgExternalMailer));
        const auto& table = recognizer_.options().extern_mail;
        std::string text = k < table.size() ? table[k].text : std::string();
        log_line(kDefaultLogColour, "%s '%s', %s", message(kMsgExternalMailerCall), text.c_str(),
                 message(kMsgHandingOver));
      } else {
        std::string_view seq = recognizer_.sequence();
        status(seq.size() >= 10 ? seq.substr(2, 8) : seq);
      }
      break;
  }
  return ev;
}

}  // namespace korvex
