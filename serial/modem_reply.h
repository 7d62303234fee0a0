// Modem reply lines: assembling the bytes a modem sends into lines and
// classifying each line (OK, RING, RINGING, CONNECT with its speed and link
// words, BUSY, NO CARRIER, NO DIAL, caller ID, user responses). Used by the
// modem dialogue. Pure code; not thread-safe per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serial/connect_table.h"
#include "serial/modem_settings.h"

namespace korvex {

inline constexpr size_t kMaxReplyLine = 100;

// Collects reply bytes into lines: a line feed is ignored, a carriage return
// ends the line, a line reaching 100 characters ends there. A line split
// across reads is kept until its end arrives.
class ReplyLineAssembler {
 public:
  // Feeds one byte; true when a line ended (take it with line()). Empty
  // lines end too, with an empty text.
  bool feed(uint8_t byte);
  const std::string& line() const { return done_; }
  bool partial() const { return !current_.empty(); }
  void clear() { current_.clear(); done_.clear(); }

 private:
  std::string current_;
  std::string done_;
};

// What a reply line means, tested in this order.
enum class ReplyKind {
  kNone,          // empty line
  kCallerId,      // contains "CALLER": caller ID after the first ":"
  kConnect,       // a connect table entry (or "CONNECT <speed>")
  kNoCarrier,     // "NO CARRIER"
  kNoDial,        // the NO_DIAL text
  kNoAnswer,      // "NO ANSWER"
  kOk,            // "OK"
  kVoice,         // "VOICE"
  kBusy,          // the busy text
  kRinging,       // the ringing text (the remote rings while we dial)
  kRing,          // the ring text at the start of the line (an incoming call)
  kVoiceConnect,  // "VCON"
  kFaxConnect,    // "+FCO" during a dial or in fax mode
  kFaxReply,      // another "+F" class-2 reply in fax mode
  kOther,         // anything else (garbage, echo, ERROR)
};

const char* reply_kind_name(ReplyKind kind);

// The context a line is classified in.
struct ReplyContext {
  bool dialling = false;    // a dial is in progress
  bool fax_mode = false;
  bool collecting = false;  // connect-collection phase
};

struct ReplyClass {
  ReplyKind kind = ReplyKind::kNone;
  int extern_index = -1;      // first Extern entry whose text occurs, else -1
  uint32_t speed = 0;         // kConnect
  const ConnectEntry* entry = nullptr;  // kConnect, null for a bare speed
  bool error_corrected = false;  // an Error_Correction word occurs (connect or collecting)
  bool half_duplex = false;      // a HalfDuplex word occurs (connect or collecting)
  int valid_index = -1;       // collecting: first Valid entry with a remainder
  std::string valid_remainder;
  std::string caller_id;      // kCallerId
};

// Classifies one complete reply line.
ReplyClass classify_reply(std::string_view line, const ModemSettings& settings,
                          const ReplyContext& context);

// Whether any blank-separated word of words occurs in line (any case).
bool any_word_occurs(std::string_view line, std::string_view words);

// The caller ID of a caller-ID line: the text after the first ":", blanks
// skipped; empty when there is no ":".
std::string caller_id_of(std::string_view line);

}  // namespace korvex
