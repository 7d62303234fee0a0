#include "core/session_hooks.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "core/console_title.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/mailer_events.h"
#include "core/mailer_netmail.h"
#include "core/mailer_queue.h"
#include "core/mailer_requests.h"
#include "core/mailer_services.h"
#include "core/main_loop.h"
#include "core/sound.h"
#include "lang/message_names.h"
#include "outbound/hold_markers.h"
#include "platform/platform.h"
#include "serial/modem_dialogue.h"
#include "session/emsi.h"

namespace korvex {

namespace {

constexpr int kAltHDtrMs = 200;
constexpr size_t kMaxExpanded = 270;

// A negative number means that none was given; the busy flags and the *T macro then both use task
// 1.
int task_number() { return config_state().task_number < 0 ? 1 : config_state().task_number; }

}  // namespace

OutboundDirs configured_outbound_dirs() {
  return outbound_dirs_from(settings(), own_addresses().main.address.zone);
}

BusyFlagOptions configured_busy_flag_options() {
  const Settings& s = settings();
  BusyFlagOptions options;
  options.scan = s.busy_flags_scan;
  options.create = s.busy_flags_create;
  options.task = static_cast<int16_t>(task_number());
  options.network = core_state().command_line.network_fs;
  options.quiet = core_state().command_line.quiet_queue;
  options.task_mode = s.task_mode_given;
  options.master = s.task_master;
  // This is a pointer to the shared address set, not a copy, so the set must outlive the options
  // and whatever keeps them.
  options.own = &own_addresses();
  return options;
}

void remove_stale_busy_flags(Clock& clock) {
  BusyFlags flags(configured_outbound_dirs(), configured_busy_flag_options(), clock);
  flags.clear_own_flags();
}

std::string expand_session_macros(std::string_view text, const Address* address, int number,
                                  unsigned long speed) {
  std::string out;
  // The length is tested before each step, so a macro may still run past the limit. At 269
  // characters a two-digit *T gives 271, which the final resize cuts back to 270.
  for (size_t i = 0; i < text.size() && out.size() < kMaxExpanded; ++i) {
    if (text[i] != '*' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char buf[48];
    const char m = text[i + 1];
    switch (m) {
      case 'A':
        if (address != nullptr) {
          std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", address->zone, address->net,
                        address->node, address->point);
        } else {
          std::snprintf(buf, sizeof buf, "-1:-1/-1.-1");
        }
        break;
      case 'N': std::snprintf(buf, sizeof buf, "%d", number); break;
      case 'T': std::snprintf(buf, sizeof buf, "%d", task_number()); break;
      case 'B': std::snprintf(buf, sizeof buf, "%lu", speed); break;
      case 'I':
        std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(process_id()));
        break;
      default:
        // Only the star is copied and the next character is looked at again, so "**T" gives a star
        // followed by the task number.
        out.push_back(text[i]);
        continue;
    }
    out += buf;
    ++i;
  }
  if (out.size() > kMaxExpanded) out.resize(kMaxExpanded);
  return out;
}

void CoreSendListHooks::mark_message_sent(uint16_t number) {
  if (core_state().command_line.extended_log) {
    log_line(kDefaultLogColour, "Message %u sent", static_cast<unsigned>(number));
  }
  if (MailerQueue* q = mailer_queue()) (void)q->packer().mark_message_sent(number);
}

int CoreSendListHooks::match_node_condition(std::string_view condition, const Address& a) {
  return mailer_node_condition(condition, a);
}

bool CoreSendListHooks::event_holds(const Address& a, EventTest kind) {
  MailerEvents* events = mailer_events();
  return events != nullptr && events->engine().event_holds(a, static_cast<uint16_t>(kind));
}

bool CoreSendListHooks::file_delayed(std::string_view name, const Address& a) {
  MailerEvents* events = mailer_events();
  return events != nullptr && events->engine().file_delayed(name, a);
}

// The queue's node lookup decides when there is a queue. Without one, 9999:9999/9999 matches no
// condition, and other addresses get the simple comparison, reduced to 1 or 0.
int mailer_node_condition(std::string_view condition, const Address& a) {
  if (MailerQueue* q = mailer_queue()) return q->lookup().match_node_condition(condition, a);
  if (a.zone == 9999 && a.net == 9999 && a.node == 9999) return 0;
  return match_simple_node_condition(own_addresses(), condition, a) ? 1 : 0;
}

// Applies the settings kept for one remote. A word starting with '@' names a configuration file to
// read; other words are KEY=value pairs. A word that fails is logged and the loop goes on with the
// next one.
void apply_node_settings(const Address& remote) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  for (const std::string& word : q->lookup().node_settings(remote)) {
    if (word.front() == '@') {
      const std::string path = resolve_file_name(config_state(), word.substr(1));
      log_line(kDefaultLogColour, "%s %s", message(kMsgReadingConfiguration), path.c_str());
      ConfigReading reading(program_config());
      if (read_configuration_file(reading, path) != ConfigResult::kOk) {
        log_line(kDefaultLogColour, "%s: not read for %s", path.c_str(),
                 format_address(remote).c_str());
      }
      // Set even when the read failed.
      config_state().changed_in_memory = true;
      continue;
    }
    // The split is at the first '=', so a value may itself contain that character: "A=B=C" gives
    // key A and value B=C.
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (apply_keyword(key, value, false, true) == ConfigResult::kOk) {
      log_line(kDefaultLogColour, "%s '%s'='%s'", message(kMsgNodeSetting), key.c_str(),
               value.c_str());
    } else {
      log_line(kDefaultLogColour, "SET %s=%s for %s: not a keyword or a bad value", key.c_str(),
               value.c_str(), format_address(remote).c_str());
    }
  }
}

CoreSessionHooks::CoreSessionHooks(Clock& clock, SessionSurroundings around)
    : clock_(clock), around_(around), dirs_(configured_outbound_dirs()) {
  busy_ = std::make_unique<BusyFlags>(dirs_, configured_busy_flag_options(), clock);
}

CoreSessionHooks::~CoreSessionHooks() = default;

int CoreSessionHooks::serve_requests(const SessionFacts& facts, SendList& list) {
  if (!requests_) {
    requests_ = std::make_unique<SessionRequests>(*this);
    send_list_hooks_.requests = requests_.get();
  }
  return requests_->serve(facts, list);
}

void CoreSessionHooks::serve_request_line(const SessionFacts& facts, SendList& list,
                                          std::string_view line, bool first) {
  if (!requests_) {
    requests_ = std::make_unique<SessionRequests>(*this);
    send_list_hooks_.requests = requests_.get();
  }
  requests_->serve_line(facts, list, line, first);
}

bool CoreSessionHooks::carrier_present() {
  return around_.port == nullptr || around_.port->carrier() != kNoCarrier;
}

void CoreSendListHooks::write_request_report(int64_t kb) {
  if (requests != nullptr) requests->write_report(kb);
}

void CoreSendListHooks::add_request_traffic(int64_t kb) {
  if (requests != nullptr) requests->add_traffic(kb);
}

int CoreSessionHooks::run_command(const std::string& command, const std::string& file) {
  // The session's commands get the remote's address and the received file
  // as their macros (the file name quoted for the shell).
  MailerServices* services = running_services();
  // Without the services there is no macro context, so the command runs as it stands and the file
  // name is not passed on.
  if (services == nullptr) return run_external(command, false);
  MacroContext context;
  if (core_state().session_remote) context.address = *core_state().session_remote;
  if (around_.modem != nullptr) context.number = around_.modem->state().error_corrected ? 1 : 0;
  context.file = file;
  return services->run_in_context(command, context);
}

// Returns true only when this call created the flag. False covers both a node that is already
// flagged and a flag that could not be created (flag_create returns 0 on success).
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
    // Tunes are matched by name, ignoring case, because the two lists are ordered differently.
    // "Tick" is entry 8 of kCodes, so its tune goes to slot 8 and its request uses bit value 256.
    for (size_t i = 0; i < kSoundEventCount; ++i) {
      if (iequals(kSoundEvents[i], kCodes[bit])) sound_settings.tunes[bit] = s.sound_of[i];
    }
  }
  for (size_t bit = 0; bit < 10; ++bit) {
    if (iequals(kCodes[bit], event)) request_sound(static_cast<uint16_t>(1u << bit), sound_settings);
  }
}

void CoreSessionHooks::set_title(std::string_view text) {
  // The explicit length is needed because a string_view need not end in a null, and passing the
  // text as an argument keeps a '%' in it from being read as a format.
  console_title("%.*s", static_cast<int>(text.size()), text.data());
}

void CoreSessionHooks::hang_up(int ms) { drop_dtr(ms); }

void CoreSessionHooks::modem_hang_up() {
  if (around_.modem != nullptr) {
    around_.modem->hang_up();
  } else {
    // With no dialogue to hang up, DTR is dropped for two seconds instead.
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
    // A failure is logged only when a flag directory is configured; without one it passes
    // silently. An extension that fits none of the three markers creates nothing.
    if (!st.ok() && !dirs_.flag_dir.empty()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
}

void CoreSessionHooks::show_status(std::string_view text) {
  if (around_.services != nullptr) around_.services->show_status(text);
}

std::vector<ProcessTrigger>* CoreSessionHooks::process_triggers() {
  // The pointer leads into the current settings, not to a copy, so changes made through it remain
  // after the session.
  return &settings().process_triggers;
}

void CoreSessionHooks::import_packets(const std::string& mask) { (void)import_work_packets(mask); }

void CoreSessionHooks::session_finished(bool ok, const std::vector<Address>& addresses) {
  if (MailerQueue* queue = mailer_queue()) queue->session_finished(ok, addresses);
}

// Alt-H hangs up (output purged, DTR dropped for 200 ms); Alt-T asks for the
// terminal, which this build does not have, so it ends the session too.
// Other keys wait for the main loop.
bool CoreSessionHooks::operator_key() {
  // Once the operator has ended the session the answer stays true, and no more keys are taken
  // here.
  if (hung_up_) return true;
  if (around_.services == nullptr || !around_.services->key_waiting()) return false;
  const KeyCode key = around_.services->take_key();
  if (key == kKeyAltH) {
    log_line(kDefaultLogColour, "%s", "Operator hang-up (Alt-H)");
    if (around_.port != nullptr) (void)around_.port->purge_out();
    drop_dtr(kAltHDtrMs);
    hung_up_ = true;
    return true;
  }
  if (key == kKeyAltT) {
    log_line(kDefaultLogColour, "%s", "Terminal mode is not available; the session ends (Alt-T)");
    hung_up_ = true;
    return true;
  }
  return false;
}

int CoreSessionHooks::run_extern_mailer(int index, const ExternMailEntry& entry,
                                        const Address& remote) {
  // Entries are counted from 0 but *N from 1, so the first entry expands to 1.
  const std::string command = expand_session_macros(entry.command, &remote, index + 1, around_.speed);
  return run_external(command, false);
}

void CoreSessionHooks::run_handshake_timeout(bool error_corrected) {
  // No address is passed, so *A gives the -1 form here, while *N is 1 on an error-corrected
  // connection and 0 otherwise. The remaining commands are skipped as soon as the mailer has a
  // non-zero exit code.
  for (const ProcessCommand& c : settings().process_hook(ProcessHook::kHandshakeTimeout)) {
    (void)run_external(expand_session_macros(c.text, nullptr, error_corrected ? 1 : 0, around_.speed),
                       false);
    if (exit_code() != 0) break;
  }
}

void CoreSessionHooks::drop_dtr(int ms) {
  // Returns at once, without the wait, when there is no line. Otherwise the caller is blocked for
  // the whole time, and DTR is raised again before returning.
  if (around_.line == nullptr) return;
  around_.line->set_dtr(false);
  clock_.sleep_ms(ms);
  around_.line->set_dtr(true);
}

// A refused call waits CH_interval before the queue tries the node again;
// a caller's wrong password is only logged (by the handshake).
void CoreSessionHooks::record_refusal(const Address& a, SessionRefusal refusal) {
  if (refusal == SessionRefusal::kCallerBadPassword) return;
  if (MailerQueue* queue = mailer_queue()) queue->record_call_failure(a);
}

// What waits for the remote: the call queue's figures when the mailer keeps
// one, else a count of the outbound itself.
WaitingTraffic CoreSessionHooks::waiting_traffic(const std::vector<Address>& addresses) {
  if (MailerQueue* queue = mailer_queue()) {
    const TrafficTally t = queue->queue().traffic_for(addresses);
    WaitingTraffic w;
    w.mail = t.mail;
    w.files = t.files;
    return w;
  }
  return outbound_traffic(dirs_, addresses);
}

bool CoreSessionHooks::is_listed(const Address& a) {
  MailerQueue* queue = mailer_queue();
  if (queue == nullptr) return false;
  NodeRecord r;
  // Only the result of the lookup counts; the record it fills is dropped.
  return queue->lookup().lookup_node_resolved(a, &r);
}

std::vector<Address> CoreSessionHooks::shared_addresses(const Address& remote) {
  MailerEvents* events = mailer_events();
  return events != nullptr ? events->engine().shared_addresses(remote) : std::vector<Address>{};
}

bool CoreSessionHooks::break_event_due(const Address& remote) {
  MailerEvents* events = mailer_events();
  return events != nullptr && events->engine().break_due(remote);
}

int CoreSessionHooks::session_limit_minutes(const Address& remote, bool calling) {
  MailerEvents* events = mailer_events();
  // The engine takes the opposite sense of the flag, so a call made by this side is passed as
  // false. Without events the result is 0.
  return events != nullptr ? events->engine().session_limit(remote, !calling) : 0;
}

std::optional<uint32_t> CoreSessionHooks::restore_event(const Address& node, bool restore_out) {
  MailerEvents* events = mailer_events();
  // Starts at 0 so that an event without flavour bits returns 0, which the caller can tell from
  // the empty result that means no event holds.
  uint16_t flavour = 0;
  if (events == nullptr ||
      !events->engine().event_holds(node, restore_out ? kEvRestoreOut : kEvRestoreIn, 0, &flavour))
    return std::nullopt;
  return flavour;
}

void CoreSessionHooks::create_poll(const Address& node, uint16_t attributes, int mode) {
  MailerEvents* events = mailer_events();
  if (events == nullptr) return;
  // Of the attributes only the crash and hold bits are kept; bit 8 of the mode adds the immediate
  // flavour. Mode 9 has that bit set, mode 1 does not.
  const uint16_t flavour = static_cast<uint16_t>((attributes & (kFlavourCrash | kFlavourHold)) |
                                                 ((mode & 8) ? kFlavourImmediate : 0));
  // The node is rescanned only after the poll was created, so that the queue takes account of it.
  if (events->create_poll(node, flavour)) {
    if (MailerQueue* q = mailer_queue()) q->queue().rescan_node(node);
  }
}

bool CoreSessionHooks::set_clock(int64_t seconds) {
  const Status st = set_system_clock(seconds);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "Clock not set from the remote's time: %s", st.message.c_str());
  }
  return st.ok();
}

}  // namespace korvex
