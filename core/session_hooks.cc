#include "core/session_hooks.h"

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/text.h"
#include "core/configuration.h"
#include "core/console_title.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/mailer_queue.h"
#include "core/mailer_services.h"
#include "core/sound.h"
#include "outbound/hold_markers.h"
#include "serial/modem_dialogue.h"
#include "session/emsi.h"

namespace korvex {

OutboundDirs outbound_dirs() {
  const Settings& s = settings();
  OutboundDirs dirs;
  dirs.packets = s.packets;
  dirs.bink_outbound = s.bink_outbound;
  dirs.file_boxes = s.file_boxes;
  dirs.flag_dir = s.flag_dir;
  dirs.file_boxes_long_names = s.file_boxes_long_names;
  dirs.main_zone = own_addresses().main.address.zone;
  return dirs;
}

BusyFlagOptions busy_flag_options() {
  const Settings& s = settings();
  BusyFlagOptions options;
  options.scan = s.busy_flags_scan;
  options.create = s.busy_flags_create;
  options.task = config_state().task_number < 0 ? 1 : config_state().task_number;
  options.network = core_state().command_line.network_fs;
  options.quiet = core_state().command_line.quiet_queue;
  options.task_mode = s.task_mode_given;
  options.master = s.task_master;
  return options;
}

void remove_stale_busy_flags(Clock& clock) {
  BusyFlags flags(outbound_dirs(), busy_flag_options(), clock);
  flags.clear_own_flags();
}

void CoreSendListHooks::mark_message_sent(uint16_t number) {
  if (core_state().command_line.extended_log) {
    log_line(kDefaultLogColour, "Message %u sent", static_cast<unsigned>(number));
  }
}

int CoreSendListHooks::match_node_condition(std::string_view condition, const Address& a) {
  return mailer_node_condition(condition, a);
}

int mailer_node_condition(std::string_view condition, const Address& a) {
  if (MailerQueue* q = mailer_queue()) return q->lookup().match_node_condition(condition, a);
  if (a.zone == 9999 && a.net == 9999 && a.node == 9999) return 0;
  return match_simple_node_condition(condition, a) ? 1 : 0;
}

void apply_node_settings(const Address& remote) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  for (const std::string& word : q->lookup().node_settings(remote)) {
    if (word.front() == '@') {
      const std::string path = resolve_file_name(config_state(), word.substr(1));
      log_line(kDefaultLogColour, "%s %s", message(105), path.c_str());
      ConfigReading reading(program_config());
      if (read_configuration_file(reading, path) != ConfigResult::kOk) {
        log_line(kDefaultLogColour, "%s: not read for %s", path.c_str(),
                 format_address(remote).c_str());
      }
      config_state().changed_in_memory = true;
      continue;
    }
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (apply_keyword(key, value, false, true) == ConfigResult::kOk) {
      log_line(kDefaultLogColour, "%s '%s'='%s'", message(106), key.c_str(), value.c_str());
    } else {
      log_line(kDefaultLogColour, "SET %s=%s for %s: not a keyword or a bad value", key.c_str(),
               value.c_str(), format_address(remote).c_str());
    }
  }
}

CoreSessionHooks::CoreSessionHooks(Clock& clock) : clock_(clock), dirs_(outbound_dirs()) {
  busy_ = std::make_unique<BusyFlags>(dirs_, busy_flag_options(), clock);
}

CoreSessionHooks::~CoreSessionHooks() = default;

// Commands run as configured; the received file's name is not put into the
// command line here, so nothing a remote sends can change what runs.
int CoreSessionHooks::run_command(const std::string& command, const std::string& file) {
  // The session's commands get the remote's address and the received file
  // as their macros (the file name quoted for the shell).
  MailerServices* services = running_services();
  if (services == nullptr) return run_external(command, false);
  MacroContext context;
  if (core_state().session_remote) context.address = *core_state().session_remote;
  if (modem_ != nullptr) context.number = modem_->state().error_corrected ? 1 : 0;
  context.file = file;
  return services->run_in_context(command, context);
}

bool CoreSessionHooks::set_busy(const Address& a) {
  if (busy_->flag_test(a, FlagKind::kBusy)) return false;
  return busy_->flag_create(a, FlagKind::kBusy) == 0;
}

void CoreSessionHooks::remove_busy(const Address& a) { busy_->flag_remove(a, FlagKind::kBusy); }

void CoreSessionHooks::sound(std::string_view event) {
  // Sound codes by bit, in the order of their bits.
  static constexpr std::string_view kCodes[] = {"Connect", "Begin", "End",   "unpack", "Chat",
                                                "human",   "abort", "error", "Tick",   "Ring"};
  const Settings& s = settings();
  SoundSettings sound_settings;
  sound_settings.mask = s.sound;
  // The tunes are kept in the order of the SoundOf words; line them up by bit.
  for (size_t bit = 0; bit < 10; ++bit) {
    for (size_t i = 0; i < kSoundEventCount; ++i) {
      if (iequals(kSoundEvents[i], kCodes[bit])) sound_settings.tunes[bit] = s.sound_of[i];
    }
  }
  for (size_t bit = 0; bit < 10; ++bit) {
    if (iequals(kCodes[bit], event)) request_sound(static_cast<uint16_t>(1u << bit), sound_settings);
  }
}

void CoreSessionHooks::set_title(std::string_view text) {
  console_title("%.*s", static_cast<int>(text.size()), text.data());
}

void CoreSessionHooks::hang_up(int ms) {
  if (line_ == nullptr) return;
  line_->set_dtr(false);
  clock_.sleep_ms(ms);
  line_->set_dtr(true);
}

void CoreSessionHooks::modem_hang_up() {
  if (modem_ != nullptr) {
    modem_->hang_up();
  } else {
    hang_up(2000);
  }
}

void CoreSessionHooks::remove_hold_markers(const Address& node) {
  for (HoldMarker m : {HoldMarker::kAfterFailure, HoldMarker::kFreq, HoldMarker::kUntilEvent}) {
    clear_hold_marker(dirs_, node, m);
  }
}

void CoreSessionHooks::create_hold_marker(const Address& node, const char* extension) {
  for (HoldMarker m : {HoldMarker::kAfterFailure, HoldMarker::kFreq, HoldMarker::kUntilEvent}) {
    if (!iequals(hold_marker_extension(m), extension)) continue;
    Status st = set_hold_marker(dirs_, node, m, clock_.now_seconds());
    if (!st.ok() && !dirs_.flag_dir.empty()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
}

std::vector<ProcessTrigger>* CoreSessionHooks::process_triggers() {
  return &settings().process_triggers;
}

void CoreSessionHooks::session_finished(bool ok, const std::vector<Address>& addresses) {
  if (MailerQueue* queue = mailer_queue()) queue->session_finished(ok, addresses);
}

}  // namespace korvex
