/*
 * Supplies modem defaults and converts the configuration into the form the dialogue uses.
 * apply_modem_defaults() fills the unset fields of the configuration in place, while
 * modem_settings_from() leaves its input alone and builds a new ModemSettings. Both take the
 * default texts from the member initialisers of ModemSettings and both merge the connect table, so
 * the second also gives complete settings when the first has not run.
 */
#include "serial/modem_settings.h"

#include "serial/connect_table.h"

namespace korvex {
namespace {

// Empty counts as unset, so a keyword configured with an empty text also ends up with the default.
void default_text(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

}  // namespace

void apply_modem_defaults(Settings& s) {
  const ModemSettings d;
  default_text(s.init1, d.init1.c_str());
  default_text(s.modem_answer, d.modem_answer.c_str());
  default_text(s.dial_suffix, d.dial_suffix.c_str());
  default_text(s.dial_terminate, d.dial_terminate.c_str());
  default_text(s.offhook, d.offhook.c_str());
  default_text(s.onhook, d.onhook.c_str());
  default_text(s.no_dial, d.no_dial.c_str());
  default_text(s.busy, d.busy.c_str());
  default_text(s.ring, d.ring.c_str());
  default_text(s.ringing, d.ringing.c_str());
  default_text(s.attempt_on, d.attempt_on.c_str());
  default_text(s.answer_on, d.answer_on.c_str());
  default_text(s.half_duplex, d.half_duplex.c_str());
  default_text(s.error_correction, d.error_correction.c_str());
  default_text(s.modem_ok, d.modem_ok.c_str());
  // Written out because the element types differ: here a prefix carries a flag word, in
  // ModemSettings it carries bits.
  if (s.dial_prefixes.empty()) s.dial_prefixes.push_back({"", "ATDP"});
  s.connect_table = merge_connect_table(s.connect_table);
}

ModemSettings modem_settings_from(const Settings& s, const ModemFlagParser& parse_flags) {
  ModemSettings m;
  // Leaves the initialiser of the field in place when the configuration has no text. Fields whose
  // default is empty, such as init2, are assigned directly.
  auto text = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  text(m.init1, s.init1);
  m.init2 = s.init2;
  text(m.modem_answer, s.modem_answer);
  text(m.dial_suffix, s.dial_suffix);
  text(m.dial_terminate, s.dial_terminate);
  text(m.offhook, s.offhook);
  text(m.onhook, s.onhook);
  m.modem_reject_answer = s.modem_reject_answer;
  m.statistics = s.statistics;
  text(m.modem_ok, s.modem_ok);
  text(m.no_dial, s.no_dial);
  text(m.busy, s.busy);
  text(m.ring, s.ring);
  text(m.ringing, s.ringing);
  text(m.attempt_on, s.attempt_on);
  text(m.answer_on, s.answer_on);
  text(m.half_duplex, s.half_duplex);
  text(m.error_correction, s.error_correction);

  // Configured prefixes replace the built-in "ATDP" and keep their order. The list ends up empty
  // if each of them is dropped below.
  if (!s.dial_prefixes.empty()) {
    m.dial_prefixes.clear();
    for (const DialPrefix& p : s.dial_prefixes) {
      if (p.flags.empty()) {
        m.dial_prefixes.push_back({0, p.prefix});
      } else if (parse_flags) {
        uint32_t bits = parse_flags(p.flags);
        // Zero bits mean "matches every line", so a flag word that parses to 0 has to be dropped,
        // or its prefix would apply everywhere.
        if (bits != 0) m.dial_prefixes.push_back({bits, p.prefix});
      }
    }
  }
  m.connect_table = merge_connect_table(s.connect_table);
  m.extern_responses = s.extern_responses;
  m.valid_responses = s.valid_responses;
  m.free_poll = s.free_poll_list;
  m.flag_dir = s.flag_dir;

  m.baud = s.baud;
  m.lock_baud = s.lock_baud;
  m.modem_delay_ms = s.modem_delay;
  // Zero and negative times fall back to the same values as the initialisers; max_rings below is
  // taken as it is, zero included.
  m.wait_carrier_s = s.wait_carrier > 0 ? s.wait_carrier : 50;
  m.time_dial_s = s.time_dial > 0 ? s.time_dial : 60;
  m.max_rings = s.max_rings;
  m.hardware_ring = s.hardware_ring;
  m.init_after_dial = s.init_after_dial;
  m.show_dial_prefix = s.show_dial_prefix;
  m.keep_port_closed = s.keep_port_closed;
  return m;
}

}  // namespace korvex
