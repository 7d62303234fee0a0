// The modem dialogue: sends modem strings, reads and classifies the modem's
// replies, initialises and hangs up the modem, answers calls and dials. It
// talks to the line only through the port vector and ModemLine, takes time
// from a Clock and everything else from a ModemHost. Thread rules: main
// thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/port_vector.h"
#include "serial/connect_table.h"
#include "serial/modem_host.h"
#include "serial/modem_line.h"
#include "serial/modem_reply.h"
#include "serial/modem_settings.h"

namespace korvex {

// Bits of a dial's result word, or one of the two negative results.
enum DialResult : int {
  kDialNotPlaced = -2,      // no phone number or no dial prefix: call skipped
  kDialAnswerInstead = -1,  // an incoming call took the line: answer it
  kDialBusy = 0x01,
  kDialNoCarrier = 0x02,
  kDialNoAnswer = 0x04,  // no answer or time over
  kDialNoDialTone = 0x08,
  kDialConnected = 0x100,  // connected, session without success
  kDialTransfer = 0x200,   // session with a transfer
  kDialAttempt = 0x400,    // counts as a call attempt
  kDialNodeBusy = 0,       // another task calls or serves the node: not dialled
};

// Flags of one reply read; cleared at the start of every read.
struct ReplyFlags {
  bool connected = false;
  bool no_carrier = false;
  bool no_answer = false;
  bool failed = false;        // NO CARRIER, NO ANSWER, VOICE
  bool no_dial_tone = false;
  bool busy = false;
  bool ringing_counted = false;
  bool ok = false;
  bool voice_connect = false;
  bool fax_connect = false;
  bool fax_hang_up = false;
  bool user_response = false;
};

// The dialogue's program-wide state, read by the main loop.
struct ModemState {
  ReplyFlags reply;
  uint32_t dial_line_flags = 0;  // line flags of the line last dialled
  ReplyKind last_kind = ReplyKind::kNone;
  std::string last_line;          // the last complete reply line
  int ring_count = 0;
  int64_t last_modem_reply = 0;   // seconds; 1 forces a re-initialisation
  int modem_action = 0;           // due Extern entry: index + 1, 0 none
  int caller_id_match = -1;       // matching FreePoll entry, -1 none
  std::string caller_id;
  std::string connect_description;  // at most 75 characters
  bool error_corrected = false;
  bool half_duplex = false;
  ConnectionParameters connection;  // of the current connection
  bool modem_busy = false;        // answering or dialling
  bool dialling = false;
  bool collecting = false;        // connect-collection phase
  bool fax_mode = false;
  bool session_done = false;
  int ringing_count = 0;          // the remote's rings during a dial
  std::string last_sent;          // the last modem string sent
  std::string heard;              // bytes read since then (the last 80)
};

class ModemDialogue {
 public:
  ModemDialogue(PortVector& port, ModemLine& line, Clock& clock, ModemHost& host,
                ModemSettings settings = {});

  // New settings after a configuration load.
  void set_settings(ModemSettings settings) { settings_ = std::move(settings); }
  const ModemSettings& settings() const { return settings_; }
  ModemState& state() { return state_; }

  // Sends a modem string ("|", "~", "'", "v", "^"); -1 when a port kept
  // closed cannot be reopened.
  int send_modem_string(std::string_view text, bool pause_first);

  // Reads reply lines until one that matters, about a second of silence, a
  // key or the exit code; results in state().reply. In append mode the
  // lines are added to the open dial log line.
  void read_replies(bool append_mode = false);

  void initialise();
  // A fixed pause kept for a modem's sake; nothing on a line without one.
  // Sends one initialisation string and reads its reply.
  void send_init_string(const std::string& text);
  void modem_pause(int ms);
  void hang_up();
  // The line's control signals (DTR), for the session around the dialogue.
  ModemLine& line() { return line_; }

  // Answers a ringing call (or, connected_already, takes over a connection
  // an external program left up). Returns the session outcome
  // (a SessionOutcome, or the BBS result), -1 when no session took place.
  int answer(bool connected_already = false);

  // Dials the selected line of a node; returns a DialResult word,
  // kDialAnswerInstead or kDialNotPlaced. The dial time changed with "+"/"-" is stored back
  // into request.wait_time_s (or the settings' TIME_DIAL).
  int dial(DialRequest& request);

  // Copies the modem's statistics report into the log after a session.
  void after_session_statistics();

  // The FreePoll entry a caller ID matches, or -1.
  int free_poll_match(std::string_view caller_id);

  // The dial command built for a request (empty with *no_prefix when no
  // prefix applies); *init_after is set when the prefix asks for a modem
  // initialisation after the call.
  std::string dial_command(const DialRequest& request, bool* init_after, bool* no_prefix) const;

 private:
  void handle_line(const std::string& line, bool append_mode);
  void apply_connection(uint32_t speed);
  void append_description(std::string_view text, size_t limit);
  void set_connect_speed(uint32_t speed);
  void connected_log(int message_number);
  int answer_connected(int outcome);
  int answer_finish(int outcome, bool after_session);
  void drop_line();

  // What waiting for the dial's result ended with.
  struct DialWait {
    int result = 0;          // DialResult bits, or kDialAnswerInstead
    bool connected = false;  // a connection is up
  };
  // Reads pending replies; true when a ring waits and the call is not
  // immediate (answered instead). An immediate call refuses the ring.
  bool ring_takes_precedence(const DialRequest& request);
  // Runs the node's prepare command when its line 0 asks for it.
  void run_prepare_command(const DialRequest& request);
  // Builds the dial command, claims the node's busy flags, opens the dial
  // log line and sends the command. Nothing when the dial is placed, else
  // kDialNotPlaced (no number, no dial prefix) or kDialNodeBusy.
  std::optional<int> place_dial(const DialRequest& request, bool* init_after);
  // Reads replies and keys until the dial connects, fails or is aborted.
  DialWait wait_for_dial_result(DialRequest& request, int dial_time);
  // Keys while dialling: true when one aborts the dial; "+" and "-" change
  // the dial time and store it back.
  bool dial_key_aborts(DialRequest& request, int* dial_time, int64_t elapsed);
  // Runs the user response (Extern entry) that a reply made due.
  void run_due_modem_action();
  // Script, handshake and transfer of a connected outgoing call; hangs up
  // and initialises the modem after. kDialConnected, or kDialTransfer when
  // a transfer succeeded.
  int outgoing_session(const DialRequest& request);
  // Ends every dial that got past the dial command: log, busy flags,
  // initialisation, attempt count. Returns result.
  int dial_finish(DialRequest& request, int result, bool init_after, bool initialised);
  void open_dial_log(const std::string& text);
  void close_dial_log();
  int64_t now_hundredths() { return clock_.now_hundredths(); }

  PortVector& port_;
  ModemLine& line_;
  Clock& clock_;
  ModemHost& host_;
  ModemSettings settings_;
  ModemState state_;
  ReplyLineAssembler assembler_;
  std::string dial_log_;       // the open dial log line, empty when none
  bool dial_log_open_ = false;
  int64_t dial_started_ = 0;   // hundredths
};

}  // namespace korvex
