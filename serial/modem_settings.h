// The settings the modem dialogue works with: modem strings and reply texts
// with their built-in defaults, the connect table, user responses, FreePoll
// entries and the timing values. Core fills one from the configuration after
// every load (modem_settings_from); the dialogue copies it. Plain data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace korvex {

// A dial prefix with its modem flag set already turned into capability bits.
struct ModemDialPrefix {
  uint32_t flags = 0;  // 0: matches every line
  std::string prefix;
};

struct ModemSettings {
  // Modem strings ("|" carriage return, "~" 500 ms, "'" 100 ms, "v"/"^" DTR).
  std::string init1 = "ATZ|";                // init1 (alias init)
  std::string init2;                         // init2
  std::string modem_answer = "ATA|";         // Modem_answer
  std::vector<ModemDialPrefix> dial_prefixes{{0, "ATDP"}};  // dial_prefix
  std::string dial_suffix = "\r";            // dial_suffix
  std::string dial_terminate = "v''^'|";     // dial_Terminate
  std::string offhook = "ATH1|";             // offhook
  std::string onhook = "ATH0|";              // onhook
  std::string modem_reject_answer;           // Modem_reject_answer
  std::string statistics;                    // Statistics
  std::string modem_ok = "AT|";              // modem_ok (kept, not sent)

  // Reply texts.
  std::string no_dial = "NO DIAL";           // NO_DIAL
  std::string busy = "BUSY";                 // busy
  std::string ring = "RING";                 // ring (start of the line)
  std::string ringing = "RINGING";           // ringing
  std::string attempt_on = "NO CARRIER NO ANSWER";  // AttemptOn
  std::string answer_on = "RING";            // AnswerOn
  std::string half_duplex = "/HST NONE PEP"; // HalfDuplex
  std::string error_correction = "V42 MNP ARQ .42 X. REL ALT PEP HST LAP COMP";

  // Sorted by descending speed; built-in entries merged with connect lines.
  std::vector<ConnectEntry> connect_table;
  std::vector<ExternResponse> extern_responses;  // Extern..., at most 16
  std::vector<ValidResponse> valid_responses;    // Valid..., at most 10
  std::vector<FreePollEntry> free_poll;          // FreePoll file
  std::string flag_dir;                          // Flag_Dir (FreePoll markers)

  // Speeds and timing.
  uint32_t baud = 2400;        // BAUD
  uint32_t lock_baud = 0;      // Lock_BAUD
  int modem_delay_ms = 10;     // Modem_delay
  int wait_carrier_s = 50;     // WAIT_CARRIER
  int time_dial_s = 60;        // TIME_DIAL
  int max_rings = 0;           // Max_Rings
  bool hardware_ring = false;  // HARDware_ring
  bool init_after_dial = false;   // Init_After_Dial
  bool show_dial_prefix = true;   // Show_Dial_Prefix
  bool keep_port_closed = false;  // Keep_Port_Closed

  // Command-line options.
  bool no_dash = false;           // -NODASH: "-" in dial commands become blanks
  bool log_modem_lines = false;   // -D M: trace every reply, full dial lines
  bool quiet_dial_log = false;    // -D 1: no ring and dial log lines
  bool log_error_correction = false;  // -G
};

// The built-in defaults of the modem keywords left unset by a load, and the
// built-in connect table merged with the configured entries. Core installs
// this as the configuration's modem-defaults hook.
void apply_modem_defaults(Settings& settings);

// Turns a modem flag word of a dial_prefix line ("V32B,HST") into capability
// bits; the nodelist layer provides it.
using ModemFlagParser = std::function<uint32_t(std::string_view word)>;

// The dialogue's settings from the configuration. Prefixes with a flag word
// are kept only when parse_flags is given (otherwise they could never match).
ModemSettings modem_settings_from(const Settings& settings,
                                  const ModemFlagParser& parse_flags = nullptr);

}  // namespace korvex
