#include "core/modem_host_impl.h"

#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/node_record.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "config/time_window.h"
#include "core/lifecycle.h"
#include "core/mailer_netmail.h"
#include "core/mailer_queue.h"
#include "core/mailer_scripts.h"
#include "core/mailer_services.h"
#include "core/main_loop.h"
#include "core/session_hooks.h"
#include "core/sound.h"
#include "outbound/waiting_traffic.h"
#include "platform/platform.h"
#include "serial/modem_dialogue.h"
#include "session/emsi.h"
#include "session/mail_session.h"

namespace korvex {
namespace {

struct SoundName {
  const char* name;
  uint16_t code;
};
constexpr SoundName kSounds[] = {
    {"Connect", kSoundConnect}, {"Begin", kSoundBegin}, {"End", kSoundEnd},
    {"unpack", kSoundUnpack},   {"Chat", kSoundChat},   {"human", kSoundHuman},
    {"abort", kSoundAbort},     {"error", kSoundError}, {"Tick", kSoundTick},
    {"Ring", kSoundRing},
};

}  // namespace

bool LoopModemHost::key_waiting() { return services_.key_waiting(); }

int LoopModemHost::poll_key() {
  if (!services_.key_waiting()) return 0;
  const KeyCode key = services_.take_key();
  // The operator's exit keys end the program from any wait of the dialogue.
  if (key == kKeyAltX || key == kKeyAltQ) services_.set_exit_code(kExitOperator);
  return key;
}

void LoopModemHost::drop_type_ahead() { services_.drop_type_ahead(); }

bool LoopModemHost::exit_requested() { return services_.exit_code() != 0; }

void LoopModemHost::end_immediate_call() {
  if (loop_ != nullptr) loop_->end_immediate_call();
}

void LoopModemHost::show_status(std::string_view text) { services_.show_status(text); }
void LoopModemHost::set_title(std::string_view text) { services_.set_title(text); }
void LoopModemHost::end_screen_saver() { services_.end_screen_saver(); }

void LoopModemHost::sound(std::string_view event) {
  for (const SoundName& s : kSounds) {
    if (event == s.name) services_.sound(s.code);
  }
}

void LoopModemHost::run_modem_action(const ExternResponse& entry) {
  if (MailerServices* services = running_services()) {
    services->run_response_action(entry);
  } else {
    services_.run_command(entry.action);
  }
}

int LoopModemHost::bbs_handoff() {
  MailerServices* services = running_services();
  if (services == nullptr || services->bbs_handoff(false) < 0) return SESSION_FAILED;
  return SESSION_HANDED_OFF;
}

void LoopModemHost::run_command(std::string_view command) { services_.run_command(command); }

LoopModemHost::LoopModemHost(LoopServices& services, Clock& clock, PortVector& port)
    : services_(services),
      clock_(clock),
      port_(port),
      scripts_(std::make_unique<MailerScripts>(port, clock)) {
  set_mailer_scripts(scripts_.get());
}

LoopModemHost::~LoopModemHost() {
  if (mailer_scripts() == scripts_.get()) set_mailer_scripts(nullptr);
}

bool LoopModemHost::run_script(SessionRole role) {
  std::string text;
  MailerScriptHooks& hooks = scripts_->hooks();
  hooks.modem = modem_;
  hooks.line = line_ != nullptr ? line_ : (modem_ != nullptr ? &modem_->line() : nullptr);
  hooks.node.reset();
  if (role == SessionRole::kAnswering) {
    text = settings().answer_script;
  } else {
    // The called node's own statements (a SET of Call_Script among them)
    // hold before its script runs.
    if (called_ != kBareNumber && !node_settings_applied_) {
      apply_node_settings(called_);
      node_settings_applied_ = true;
    }
    hooks.node = called_;
    text = settings().call_script;
  }
  ScriptEngine& engine = scripts_->engine();
  if (engine.load_script(trim_left(text)) != 0) return false;
  // The handshake follows whatever the script's result.
  (void)engine.run_script();
  return true;
}

int64_t LoopModemHost::waiting_traffic(std::string_view condition) {
  const std::string cond(condition);
  return static_cast<int64_t>(bso_traffic_matching(
      configured_outbound_dirs(),
      [&](const Address& a) { return match_simple_node_condition(own_addresses(), cond, a); }));
}

void LoopModemHost::remove_stale_busy_flags() { korvex::remove_stale_busy_flags(clock_); }

bool LoopModemHost::mark_node_busy(const Address& node) {
  called_ = node;
  node_settings_applied_ = false;
  call_flag_.reset();
  if (node == kBareNumber) return true;
  // The queue claimed the node's call flag when it chose it.
  if (MailerQueue* queue = mailer_queue(); queue != nullptr && queue->queue().claimed_node() == node) {
    return true;
  }
  auto flags = std::make_unique<BusyFlags>(configured_outbound_dirs(),
                                           configured_busy_flag_options(), clock_);
  // Another task's busy or call flag leaves the node to it.
  const auto elsewhere = [&] {
    return flags->flag_test(node, FlagKind::kBusy) || flags->flag_test(node, FlagKind::kCall);
  };
  if (elsewhere()) return false;
  (void)flags->flag_create(node, FlagKind::kCall);
  // Two tasks may have chosen the node at the same moment: whoever sees the
  // other's flag after making its own steps back.
  if (elsewhere()) {
    flags->flag_remove(node, FlagKind::kCall);
    return false;
  }
  call_flag_ = std::move(flags);
  return true;
}

void LoopModemHost::release_node_busy(const Address& node) {
  if (call_flag_ && node == called_) call_flag_->flag_remove(node, FlagKind::kCall);
  call_flag_.reset();
}

// A new connection: what an earlier session of this task left behind goes
// (its busy flags, the temporary files of its work directory).
void LoopModemHost::begin_session(SessionRole role) {
  if (role == SessionRole::kAnswering) remove_stale_busy_flags();
  const std::string& dir = settings().task_temp_dir;
  if (dir.empty()) return;
  std::vector<DirEntry> entries;
  if (!list_dir(dir, "*.TMP", &entries).ok()) return;
  for (const DirEntry& e : entries) {
    if (!e.is_dir) (void)remove_file(path_with_slash(dir) + e.real_name);
  }
}

int LoopModemHost::handshake(SessionRole role) {
  session_.reset();
  SessionSurroundings around;
  around.services = &services_;
  around.port = &port_;
  around.line = line_;
  around.modem = modem_;
  if (modem_ != nullptr) {
    if (around.line == nullptr) around.line = &modem_->line();
    around.speed = static_cast<unsigned long>(modem_->state().connection.speed);
  }
  session_hooks_ = std::make_unique<CoreSessionHooks>(clock_, around);
  session_hooks_->set_key_source([this] { return poll_key(); });
  SessionCall call;
  call.role = role;
  if (modem_ != nullptr) {
    const ModemState& state = modem_->state();
    call.link.connect_text = state.connect_description;
    call.link.error_corrected = state.error_corrected;
    call.link.half_duplex = state.half_duplex;
    call.link.yoohoo_only =
        role == SessionRole::kCalling && (state.dial_line_flags & kLineYooHoo) != 0;
    call.connection = state.connection;
  }
  if (role == SessionRole::kCalling) {
    call.called.address = called_;
    call.from_queue = true;
    // The called node's own settings hold for our packet already.
    if (called_ != kBareNumber && !node_settings_applied_) apply_node_settings(called_);
    node_settings_applied_ = false;
  }
  const Settings& s = settings();
  SessionConfig config = session_config_from(s, own_addresses());
  // File requests are served only inside FREQ_TIME.
  config.emsi.requests_served =
      config.emsi.requests_served &&
      minutes_left_in_window(s.freq_time, local_seconds(clock_.now_seconds())) > 0;
  if (MailerQueue* queue = mailer_queue()) {
    // Node conditions, and the addresses the remote sees, come from the
    // node lookup.
    config.emsi.node_condition = [queue](std::string_view condition, const Address& a) {
      return queue->lookup().match_node_condition(condition, a) != 0;
    };
    // The node we call sees the main address and AKAs its substitution
    // entries give it (AKA, HideAKA).
    // The caller sees them once its address is known.
    auto addresses_for = [queue, own = config.emsi.own](const Address& remote,
                                                        std::optional<AddressWithDomain>* presented,
                                                        std::vector<Address>* hidden) {
      NodelistLookup& lookup = queue->lookup();
      *presented = lookup.presented_address(remote);
      for (const AddressWithDomain& aka : own.akas) {
        if (lookup.aka_hidden(remote, aka.address)) hidden->push_back(aka.address);
      }
    };
    if (role == SessionRole::kCalling && called_ != kBareNumber) {
      addresses_for(called_, &config.emsi.presented, &config.emsi.hidden_akas);
    }
    config.emsi.addresses_for_remote = addresses_for;
  }
  session_ = std::make_unique<MailSession>(port_, clock_, s, config, *session_hooks_);
  core_state().session_remote.reset();
  forget_import_session();
  int outcome = session_->handshake(call);
  // PROCESS Session and the macros of the lists after the session name it.
  if (outcome == SESSION_READY) {
    core_state().session_remote = session_->result().remote.address;
    // What the import needs to know of the session its packets came in.
    AddressWithDomain presented = own_addresses().main;
    if (MailerQueue* queue = mailer_queue()) {
      presented = queue->lookup().presented_address(session_->result().remote.address);
    }
    note_import_session(session_->result(), presented);
    // The remote's own settings hold for the transfer (a caller's, or those
    // of another system that answered our call).
    const Address& remote = session_->result().remote.address;
    if (role != SessionRole::kCalling || remote != called_) apply_node_settings(remote);
  }
  if (outcome != SESSION_READY) {
    session_.reset();
    session_hooks_.reset();
  }
  return outcome;
}

void LoopModemHost::count_attempt(const Address& node, bool immediate) {
  if (MailerQueue* queue = mailer_queue(); queue != nullptr && !immediate) {
    queue->queue().count_call_attempt(node);
  }
}

void LoopModemHost::count_handshake_failure(const Address& node) {
  if (MailerQueue* queue = mailer_queue()) queue->queue().count_handshake_failure(node);
}

void LoopModemHost::count_session_abort(const Address& node) {
  if (MailerQueue* queue = mailer_queue()) queue->queue().count_session_abort(node);
}

void LoopModemHost::call_succeeded(const Address& node) {
  if (MailerQueue* queue = mailer_queue()) queue->queue().reset_counters(node);
}

bool LoopModemHost::transfer(SessionRole role) {
  (void)role;
  if (!session_) return false;
  bool ok = session_->transfer();
  if (session_->pending_exit_code() != 0) services_.set_exit_code(session_->pending_exit_code());
  session_.reset();
  session_hooks_.reset();
  return ok;
}

}  // namespace korvex
