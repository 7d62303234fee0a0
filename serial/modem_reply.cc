/*
 * Turns the modem's byte stream into lines and sorts a line into one reply kind. The assembler
 * holds the only state, the line being built and the last finished one; classification depends
 * just on the line, the settings and the context. Its tests run in a fixed order and the first
 * that fits sets the kind. An extern response is noted beside the kind and does not replace it.
 */
#include "serial/modem_reply.h"

#include "common/text.h"

namespace korvex {

bool ReplyLineAssembler::feed(uint8_t byte) {
  // Line feeds are dropped, so CR LF ends a line once. A lone CR still reports a line, an empty
  // one.
  if (byte == '\n') return false;
  if (byte == '\r') {
    done_.swap(current_);
    current_.clear();
    return true;
  }
  current_.push_back(static_cast<char>(byte));
  // An overlong line is cut here and its remaining bytes start the next line.
  if (current_.size() >= kMaxReplyLine) {
    done_.swap(current_);
    current_.clear();
    return true;
  }
  return false;
}

const char* reply_kind_name(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kNone: return "none";
    case ReplyKind::kCallerId: return "caller-id";
    case ReplyKind::kConnect: return "connect";
    case ReplyKind::kNoCarrier: return "no-carrier";
    case ReplyKind::kNoDial: return "no-dial";
    case ReplyKind::kNoAnswer: return "no-answer";
    case ReplyKind::kOk: return "ok";
    case ReplyKind::kVoice: return "voice";
    case ReplyKind::kBusy: return "busy";
    case ReplyKind::kRinging: return "ringing";
    case ReplyKind::kRing: return "ring";
    case ReplyKind::kVoiceConnect: return "voice-connect";
    case ReplyKind::kFaxConnect: return "fax-connect";
    case ReplyKind::kFaxReply: return "fax-reply";
    case ReplyKind::kOther: return "other";
  }
  return "?";
}

bool any_word_occurs(std::string_view line, std::string_view words) {
  std::string_view rest = words;
  while (true) {
    std::string_view word = next_word(rest, &rest);
    if (word.empty()) return false;
    if (ifind(line, word) != std::string_view::npos) return true;
  }
}

std::string caller_id_of(std::string_view line) {
  // Only the first colon splits: "CALLER: 12:34" gives "12:34", and a line without a colon gives
  // an empty ID.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(trim(line.substr(colon + 1)));
}

namespace {

bool contains(std::string_view line, std::string_view text) {
  // An empty setting must match nothing, yet find() would report empty text in every line. Case
  // counts here, unlike in any_word_occurs().
  return !text.empty() && line.find(text) != std::string_view::npos;
}

void link_words(std::string_view line, const ModemSettings& s, ReplyClass& c) {
  c.half_duplex = any_word_occurs(line, s.half_duplex);
  c.error_corrected = any_word_occurs(line, s.error_correction);
}

}  // namespace

ReplyClass classify_reply(std::string_view line, const ModemSettings& s,
                          const ReplyContext& context) {
  ReplyClass c;
  if (line.empty()) return c;

  for (size_t i = 0; i < s.extern_responses.size(); ++i) {
    if (contains(line, s.extern_responses[i].response)) {
      c.extern_index = static_cast<int>(i);
      break;
    }
  }

  if (ifind(line, "CALLER") != std::string_view::npos) {
    c.kind = ReplyKind::kCallerId;
    c.caller_id = caller_id_of(line);
    return c;
  }
  if (context.collecting) {
    link_words(line, s, c);
    for (size_t i = 0; i < s.valid_responses.size(); ++i) {
      const std::string& text = s.valid_responses[i].text;
      size_t at = text.empty() ? std::string_view::npos : line.find(text);
      if (at == std::string_view::npos) continue;
      std::string_view rest = trim(line.substr(at + text.size()));
      // A response text with nothing after it is passed over, so a later entry can still match.
      // For the text "RATE", the line "RATE 9600" leaves "9600".
      if (rest.empty()) continue;
      c.valid_index = static_cast<int>(i);
      c.valid_remainder = std::string(rest);
      break;
    }
  }

  ConnectMatch m = match_connect(line, s.connect_table);
  if (m.matched) {
    c.kind = ReplyKind::kConnect;
    c.speed = m.speed;
    c.entry = m.entry;
    bool hd = c.half_duplex, ec = c.error_corrected;
    // link_words() overwrites both flags, so the values found while collecting are held and merged
    // back.
    link_words(line, s, c);
    c.half_duplex |= hd;
    c.error_corrected |= ec;
    return c;
  }
  // Order decides when several texts occur: a line holding both "OK" and the busy text is classed
  // as kOk.
  if (contains(line, "NO CARRIER")) {
    c.kind = ReplyKind::kNoCarrier;
  } else if (contains(line, s.no_dial)) {
    c.kind = ReplyKind::kNoDial;
  } else if (contains(line, "NO ANSWER")) {
    c.kind = ReplyKind::kNoAnswer;
  } else if (contains(line, "OK")) {
    c.kind = ReplyKind::kOk;
  } else if (contains(line, "VOICE")) {
    c.kind = ReplyKind::kVoice;
  } else if (contains(line, s.busy)) {
    c.kind = ReplyKind::kBusy;
  } else if (contains(line, s.ringing)) {
    // Tested before the ring text: "RINGING" starts with "RING".
    c.kind = ReplyKind::kRinging;
  } else if (!s.ring.empty() && istarts_with(line, s.ring)) {
    // The ring text must begin the line, in any case, while the other texts may stand anywhere.
    c.kind = ReplyKind::kRing;
  } else if (contains(line, "VCON")) {
    c.kind = ReplyKind::kVoiceConnect;
  } else if ((context.dialling || context.fax_mode) && contains(line, "+FCO")) {
    // Tested before the general "+F" prefix, which would also match it. While dialling outside fax
    // mode, only "+FCO" is recognised and other "+F" lines become kOther.
    c.kind = ReplyKind::kFaxConnect;
  } else if (context.fax_mode && line.substr(0, 2) == "+F") {
    c.kind = ReplyKind::kFaxReply;
  } else {
    c.kind = ReplyKind::kOther;
  }
  return c;
}

}  // namespace korvex
