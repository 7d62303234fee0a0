// The byte-level recogniser of handshake starts: EMSI sequences, YooHoo,
// TSYNC, a ZModem header, Esc-Esc and ExternMail texts, one event per read.
// HandshakeRecognizer is pure (bytes and times in, events out);
// HandshakeReader joins it to the line (PortVector) and the clock.
// Thread rules: one session at a time, main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "session/session_state.h"

namespace korvex {

// Event codes of read_handshake_event.
enum HandshakeEvent : char {
  kEventPending = 0,      // (recogniser only) no event yet, feed more
  kEventDat = 'D',        // complete EMSI_DAT with a correct CRC
  kEventDatBadCrc = 'E',  // EMSI_DAT with a wrong CRC (or cut short)
  kEventReq = 'R',
  kEventAck = 'Y',
  kEventHbt = 'H',
  kEventNak = 'K',
  kEventInq = 'I',
  kEventTerminal = 'T',     // Esc-Esc or EMSI_CLI: a human wants the BBS
  kEventYooHoo = 'J',       // 0xF1 answering, ENQ calling
  kEventTsync = 'F',        // the second TSYNC byte, answering
  kEventZmodem = 'Z',       // CAN then 'B'
  kEventExternFirst = '0',  // '0' + i: ExternMail entry i (i = 0..15)
  kEventLineEnd = '\r',     // end of a text line outside EMSI sequences
  kEventAbort = 'A',        // operator key
  kEventNothing = 'N',      // silence, carrier lost, bad word, bad length, echo
};

inline constexpr int kMaxExternMail = 16;

// One ExternMail entry as the recogniser needs it.
struct ExternMailProbe {
  std::string text;           // detection word; "" or "Nothing" entries never match text
  bool has_mask = false;      // a node mask was given
  bool mask_matches = false;  // calling: the called node satisfies the mask
};

struct RecognizerOptions {
  bool yoohoo_enable = false;
  bool fts1_enable = false;
  std::vector<ExternMailProbe> extern_mail;  // at most kMaxExternMail used
};

// Times are in hundredths of a second.
class HandshakeRecognizer {
 public:
  HandshakeRecognizer(const RecognizerOptions& options, HandshakeState& state)
      : options_(options), state_(state) {}

  // Begins one read_handshake_event at time now.
  void start(int64_t now);
  // One byte that arrived at now; an event or kEventPending.
  [[nodiscard]] char feed(uint8_t byte, int64_t now);
  // The wait of this read is over (5 s of silence, longer inside a packet).
  [[nodiscard]] bool expired(int64_t now) const;
  // The event at the end of the wait (or after a packet completed).
  [[nodiscard]] char finish();

  // The EMSI sequence read (bit 7 cleared), e.g. "**EMSI_DAT..." with its
  // CRC digits, and the data part of a complete EMSI_DAT.
  std::string_view sequence() const { return buffer_; }
  std::string_view dat_data() const;
  bool dat_has_nul() const;
  const RecognizerOptions& options() const { return options_; }
  // Clears the ExternMail line buffer and the TSYNC count (new handshake).
  // TSYNC bytes are counted over the whole handshake: an FTS-0001 caller
  // sends one every few seconds, and each wait of ours ends sooner.
  void reset_line() {
    line_.clear();
    tsync_count_ = 0;
  }

  // Never wait longer than this in one read, however many lone ESCs extend it.
  static constexpr int64_t kHardLimit = 120 * 100;

 private:
  char complete_or_pending();

  const RecognizerOptions& options_;
  HandshakeState& state_;
  int64_t start_ = 0;      // S
  int64_t first_ = 0;      // when this read began (for the hard limit)
  int64_t timeout_ = 500;  // T
  int esc_count_ = 0;
  int tsync_count_ = 0;
  bool can_seen_ = false;
  bool is_dat_ = false;
  bool complete_ = false;
  size_t index_ = 0;       // i: next position in buffer_, 0 outside a sequence
  uint32_t length_ = 100;  // L
  uint16_t crc_ = 0;
  std::string buffer_;
  std::string line_;
};

// Joins the recogniser to the line: reads bytes with the non-blocking port
// read, idles 50 ms when none is ready, and tells the session about events.
class HandshakeReader {
 public:
  HandshakeReader(PortVector& port, Clock& clock, HandshakeState& state,
                  const RecognizerOptions& options)
      : port_(port), clock_(clock), state_(state), recognizer_(options, state) {}

  // Operator keys (Alt-T, Alt-H): true ends the wait with kEventAbort.
  std::function<bool()> operator_abort;
  // Status line texts ("EMSI_REQ", "Esc-Esc", ...).
  std::function<void(std::string_view)> show_status;
  // Appends one received packet (password left out) to the EMSI log.
  std::function<void(std::string_view)> emsi_log;

  // Reads until one event; leaves a complete packet in recognizer().
  [[nodiscard]] char read_handshake_event();
  // read_handshake_event, then records and shows the event.
  [[nodiscard]] char note_handshake_event();

  HandshakeRecognizer& recognizer() { return recognizer_; }
  PortVector& port() { return port_; }
  Clock& clock() { return clock_; }
  HandshakeState& state() { return state_; }
  bool abort_requested() { return operator_abort && operator_abort(); }
  // Waits up to ms, less when a byte arrives (none when one is waiting).
  void pause_unless_input(int ms);

 private:
  PortVector& port_;
  Clock& clock_;
  HandshakeState& state_;
  HandshakeRecognizer recognizer_;
};

}  // namespace korvex
