#include "core/main_loop.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/address.h"
#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "config/configuration.h"
#include "config/time_window.h"
#include "lang/message_names.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr KeyCode kKeySpace = 0x20;
// The immediate call of a number typed by hand.
constexpr int kImmediateNumber = 9999;
constexpr int64_t kReplyStaleSeconds = 10;
constexpr int64_t kModemDeadSeconds = 300;
constexpr int kMaxWaitBase = 32767;
constexpr int64_t kReopenHundredths = 1000;
constexpr int kReopenIntervalMs = 500;
constexpr int kHeadlessPassMs = 1000;  // an idle pass with no terminal
// How often the configuration file's modification time is looked at.
constexpr int64_t kReloadCheckHundredths = 500;

// A modem string or reply with its control characters shown: "ATZ<CR>".
std::string visible_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

int LoopServices::random() { return std::rand(); }

ModemSettings LoopServices::modem_settings(const Settings& settings) {
  return modem_settings_from(settings);
}

int compute_wait(int base, int spread, bool dynamic, int callable, int random) {
  int wait = base;
  if (spread > 0) {
    const unsigned span = 2u * static_cast<unsigned>(spread);
    const int d = spread - static_cast<int>(static_cast<unsigned>(random) % span);
    if (wait + d > 0) wait += d;
  }
  if (dynamic) wait /= std::max(1, callable);
  return std::max(1, wait);
}

bool inside_windows(const TimeWindows& windows, int64_t now_seconds) {
  return minutes_left_in_window(windows, now_seconds) > 0;
}

MainLoop::MainLoop(Settings& settings, Clock& clock, LoopServices& services, LoopState& state,
                   ModemDialogue& modem, ModemLine& line, PortVector& port)
    : settings_(settings),
      clock_(clock),
      services_(services),
      state_(state),
      modem_(modem),
      line_(line),
      port_(port) {}

bool MainLoop::in_answer() { return inside_windows(settings_.answer, local_now()); }
int64_t MainLoop::local_now() { return local_seconds(now()); }
bool MainLoop::rings() { return modem_.state().ring_count > 0; }
bool MainLoop::exit_set() { return services_.exit_code() != 0; }

void MainLoop::show_waiting() {
  services_.show_status(message(state_.asleep ? kMsgSleeping : kMsgWaiting));
  services_.set_title(message(kMsgWaitingTitle));
}

void MainLoop::start() {
  state_.wait = std::max<int>(1, settings_.circle);
  state_.wait_start = now();
  state_.last_reload_check = clock_.now_hundredths();
  if (!line_.configured()) return;
  modem_.initialise();
  // A modem that has answered its initialisation has nothing more to say.
  const ModemState& ms = modem_.state();
  if (ms.ring_count == 0 && !ms.dialling && !ms.reply.ok) modem_.read_replies();
}

void MainLoop::start_immediate_call(int value, int64_t expiry_seconds) {
  state_.immediate_call = value;
  state_.immediate_expiry = expiry_seconds;
}

void MainLoop::end_immediate_call() {
  state_.immediate_call = 0;
  state_.immediate_expiry = 0;
  services_.immediate_call_ended();
}

void MainLoop::run() {
  events_exit_ = false;
  Place place = Place::kHead;
  while (place != Place::kReturn) {
    if (exit_set() || events_exit_) break;
    switch (place) {
      case Place::kHead: place = cycle_head(); break;
      case Place::kWait: place = wait_pass(); break;
      case Place::kWaitKeys: place = wait_keys_and_events(); break;
      case Place::kAnswer: place = answer(false); break;
      case Place::kAnswerNow: place = answer(true); break;
      case Place::kCall: place = call(); break;
      case Place::kReturn: break;
    }
  }
}

bool MainLoop::run_semaphores_and_events(bool with_events) {
  while (!exit_set() && services_.semaphore_pass() != 0) {
  }
  if (exit_set()) return false;
  if (!with_events) return true;
  const int events = services_.run_events();
  if (events == kEventsExit) {
    events_exit_ = true;
    return false;
  }
  if (events != 0) show_waiting();
  return !exit_set();
}

void MainLoop::reload_modem_settings() {
  const std::string old_init = modem_.settings().init1;
  modem_.set_settings(services_.modem_settings(settings_));
  // A new init string is sent at once.
  if (modem_.settings().init1 != old_init) modem_.state().last_modem_reply = 1;
}

// A file that cannot be read now (half written, being replaced) leaves the
// settings in use; the loop goes on and looks at it again.
void MainLoop::reload_configuration() {
  if (services_.reload_configuration() > 0) reload_modem_settings();
}

// ---------------------------------------------------------------- cycle head: reload, queue, next
// call

MainLoop::Place MainLoop::cycle_head() {
  ModemState& ms = modem_.state();
  ms.caller_id_match = -1;
  if (settings_.purge_kbd) services_.drop_type_ahead();
  if (rings() && state_.immediate_call == 0 && !state_.asleep && in_answer()) {
    return Place::kAnswer;
  }

  // A carrier left over from the last call.
  if (line_.configured() && line_.is_open() && port_.carrier_raw() == kCarrierPresent) {
    modem_.hang_up();
    if (port_.carrier_raw() == kCarrierPresent) modem_.hang_up();
    modem_.initialise();
    if (port_.carrier_raw() == kCarrierPresent) {
      services_.show_status(message(kMsgCarrierStays));
      if (modem_failure()) return Place::kReturn;
    }
  }
  if (exit_set()) return Place::kReturn;

  if (!services_.key_waiting()) {
    if (state_.asleep) services_.rescan_marked_nodes();
    if (services_.take_nodelist_changed()) {
      const CommandList& list = settings_.process_hook(ProcessHook::kNodelist);
      if (!list.empty()) services_.run_command_list(list, false);
    }
    if (!run_semaphores_and_events(true)) return Place::kReturn;
    if (!state_.asleep && !services_.key_waiting()) {
      const bool slave = settings_.task_mode_given && !settings_.task_master;
      if (slave) {
        services_.scan_outbound();
      } else {
        services_.scan_netmail();
      }
      const CommandList& empty_list = settings_.process_hook(ProcessHook::kEmptyQueue);
      if (!slave && services_.queue_kept() && services_.queue_empty() && !empty_list.empty()) {
        log_line(kDefaultLogColour, "%s", message(kMsgEmptyQueue));
        services_.run_command_list(empty_list, false);
        if (exit_set()) return Place::kReturn;
      }
    }
    if (state_.asleep) clock_.sleep_ms(50);
  }

  if (state_.immediate_expiry != 0 && now() > state_.immediate_expiry) end_immediate_call();

  // Port keeping.
  if (settings_.keep_port_closed) {
    if (line_.is_open()) services_.close_port();
  } else if (line_.configured() && !line_.is_open()) {
    const int64_t start = clock_.now_hundredths();
    bool opened = false;
    for (int attempt = 1;; ++attempt) {
      services_.show_status(format_message(kMsgReopening, attempt));
      if (services_.open_port()) {
        opened = true;
        break;
      }
      const int64_t elapsed = clock_.now_hundredths() - start;
      if (elapsed < 0 || elapsed >= kReopenHundredths) break;
      clock_.sleep_ms(kReopenIntervalMs);
    }
    if (!opened) {
      services_.set_exit_code(kExitNoModem);
      return Place::kReturn;
    }
  }

  services_.redraw_queue();
  services_.show_status(message(state_.asleep ? kMsgSleeping : kMsgWaiting));
  state_.wait = compute_wait(settings_.circle, settings_.circle_spread, settings_.circle_dynamic,
                             services_.callable_entries(), services_.random());
  services_.set_title(message(kMsgWaitingTitle));
  state_.wait_start = now();
  return Place::kWait;
}

// ---------------------------------------------------------------- waiting for a call, a key or an
// event

MainLoop::Place MainLoop::wait_pass() {
  const int64_t t = now();
  const int64_t deadline = state_.wait_start + (state_.immediate_call != 0 ? 1 : state_.wait);
  if (t < state_.wait_start) return Place::kCall;  // the clock was set back
  if (services_.key_waiting()) return wait_keys_and_events();
  if (t >= deadline) return Place::kCall;

  int64_t remaining = deadline - t;
  if (remaining > state_.wait) {
    state_.wait_start = t;
    remaining = state_.wait;
  }
  char countdown[24];
  std::snprintf(countdown, sizeof countdown, " %02d:%02d  ", static_cast<int>(remaining / 60),
                static_cast<int>(remaining % 60));
  services_.set_countdown(countdown);

  if (!run_semaphores_and_events(false)) return Place::kReturn;
  maybe_reload();
  if (exit_set()) return Place::kReturn;

  const Place supervised = supervise_modem();
  if (supervised != Place::kWait) return supervised;

  if (rings() && !state_.asleep && state_.immediate_call == 0 && in_answer()) {
    return Place::kAnswer;
  }
  return wait_keys_and_events();
}

MainLoop::Place MainLoop::wait_keys_and_events() {
  // The screen saver.
  if (settings_.saver_time != 0 && services_.activity_time() + settings_.saver_time < now()) {
    services_.advance_screen_saver();
  }
  // Keys.
  while (services_.key_waiting()) {
    const Place next = handle_key(services_.take_key());
    if (next != Place::kWait) return next;
  }
  // Events.
  const int events = services_.run_events();
  if (events == kEventsExit) {
    events_exit_ = true;
    return Place::kReturn;
  }
  if (events != 0) show_waiting();
  // Rings: answered inside ANSWER, refused during an immediate call.
  if (!state_.asleep && rings()) {
    if (state_.immediate_call != 0) {
      if (!modem_.settings().modem_reject_answer.empty()) {
        modem_.send_modem_string(modem_.settings().modem_reject_answer, true);
      } else {
        modem_.send_modem_string(modem_.settings().offhook, true);
        clock_.sleep_ms(500);
        modem_.send_modem_string(modem_.settings().onhook, true);
      }
      modem_.state().ring_count = 0;
    } else if (in_answer()) {
      return Place::kAnswer;
    }
  }
  return Place::kWait;
}

void MainLoop::maybe_reload() {
  const int64_t t = clock_.now_hundredths();
  if (t >= state_.last_reload_check && t - state_.last_reload_check < kReloadCheckHundredths) {
    return;
  }
  state_.last_reload_check = t;
  reload_configuration();
}

// W7: the modem supervision.
MainLoop::Place MainLoop::supervise_modem() {
  ModemState& ms = modem_.state();
  if (!line_.configured() || !line_.is_open() || rings()) {
    clock_.sleep_ms(1000);
    return Place::kWait;
  }
  auto stale = [&](int64_t seconds) { return now() - ms.last_modem_reply > seconds; };
  auto read_waiting = [&] {
    if (port_.ready()) modem_.read_replies();
  };
  if (ms.last_modem_reply + settings_.init_interval < now()) {
    modem_.initialise();
    read_waiting();
    if (stale(kReplyStaleSeconds)) {
      modem_.read_replies();
      modem_.read_replies();
    }
    if (stale(kReplyStaleSeconds)) {
      line_.set_dtr(false);
      clock_.sleep_ms(1000);
      line_.set_dtr(true);
      clock_.sleep_ms(200);
      modem_.initialise();
      read_waiting();
    }
    if (stale(kModemDeadSeconds) && modem_failure()) return Place::kReturn;
    return Place::kWait;
  }

  // With nothing from the modem the two pauses of a pass are one wait, which
  // a reply ends at once.
  bool waited = false;
  if (port_.ready() || (settings_.crash_poll_pause && state_.immediate_call != 0)) {
    modem_.read_replies();
  } else {
    // Headless, nobody types: one pass a second, which the modem ends early.
    idle_on_line(services_.headless() ? kHeadlessPassMs : 250);
    waited = true;
  }
  if (ms.modem_action > 0) {
    const int index = ms.modem_action - 1;
    ms.modem_action = 0;
    const auto& responses = modem_.settings().extern_responses;
    if (index < static_cast<int>(responses.size())) {
      log_line(kDefaultLogColour, "%s",
               format_message(kMsgModemAction, responses[index].response.c_str()).c_str());
      services_.run_command(responses[index].action);
    }
    return Place::kCall;
  }
  if (!rings() && !waited) idle_on_line(50);
  return Place::kWait;
}

// A pause of the wait loop that ends early when the modem says something: the
// port is waited on where it can block, else the clock sleeps.
void MainLoop::idle_on_line(int ms) {
  if (port_.wait_input(ms) == kPortFailed) clock_.sleep_ms(ms);
}

// W7c from its PROCESS No_Modem step; true when the loop must end.
bool MainLoop::modem_failure() {
  const CommandList& list = settings_.process_hook(ProcessHook::kNoModem);
  if (!list.empty()) {
    services_.run_command_list(list, true);
    if (exit_set()) return true;
    modem_.initialise();
    if (port_.ready()) modem_.read_replies();
  }
  if (now() - modem_.state().last_modem_reply > kReplyStaleSeconds) {
    services_.end_screen_saver();
    const ModemState& ms = modem_.state();
    log_line(kDefaultLogColour, "Modem sent %s, heard %s", visible_text(ms.last_sent).c_str(),
             ms.heard.empty() ? "nothing" : visible_text(ms.heard).c_str());
    log_line(kDefaultLogColour, "%s %s", message(kMsgModemSilent), message(kMsgGivingUp));
    services_.set_exit_code(kExitNoModem);
    services_.sound(kSoundError);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- keys

void MainLoop::not_available(KeyAction action) {
  const std::string text = std::string(key_action_name(action)) + ": not available in this version";
  log_line(kDefaultLogColour, "%s", text.c_str());
  services_.show_status(text);
}

// Alt-= and Alt--: a keyword and its value, applied as a configuration line.
// Esc at either field applies nothing; what the configuration refuses is
// told on the status line and not logged as a setting.
void MainLoop::apply_keyword_from_keyboard() {
  std::vector<std::string> values;
  if (!services_.prompt_fields("Keyboard setting", {"Keyword:", "Value:"}, &values) ||
      values.size() < 2 || values[0].empty()) {
    show_waiting();
    return;
  }
  const std::string& keyword = values[0];
  const std::string& value = values[1];
  if (!services_.apply_keyword(keyword, value)) {
    const std::string text = keyword[0] == '@' ? "Cannot read " + keyword.substr(1)
                                               : "Unknown keyword or bad value: " + keyword;
    log_line(kDefaultLogColour, "%s", text.c_str());
    services_.show_status(text);
    return;
  }
  log_line(kDefaultLogColour, "%s '%s'='%s'", message(kMsgKeyboardSetting), keyword.c_str(),
           value.c_str());
  reload_modem_settings();
  show_waiting();
}

MainLoop::Place MainLoop::handle_key(KeyCode key) {
  if (services_.screen_saver_running()) {
    services_.end_screen_saver();
    return Place::kWait;
  }
  if (services_.screen_key(key)) return Place::kWait;
  const KeyBinding binding = find_key_binding(key, settings_.keys);
  // A text the key put on the status line stays there.
  bool keep_status = false;
  switch (binding.action) {
    case KeyAction::kNone: return Place::kWait;
    case KeyAction::kExit:
      services_.set_exit_code(kExitOperator);
      return Place::kReturn;
    case KeyAction::kCallNow:
      if (!state_.asleep) return Place::kCall;
      break;
    case KeyAction::kAnswerNow:
      if (line_.configured()) return Place::kAnswerNow;
      break;
    case KeyAction::kWaitLonger:
      if (settings_.circle < kMaxWaitBase) {
        ++settings_.circle;
        ++state_.wait;
      }
      break;
    case KeyAction::kWaitShorter:
      if (settings_.circle > 1) {
        --settings_.circle;
        state_.wait = std::max(1, state_.wait - 1);
      }
      break;
    case KeyAction::kImmediateCall:
      if (state_.immediate_call != 0) {
        log_line(kDefaultLogColour, "%s", message(kMsgImmediateCancelled));
        services_.show_status(message(kMsgImmediateCancelled));
        end_immediate_call();
        modem_.initialise();
      } else {
        const std::string target = services_.prompt("Immediate call", "Address or #number:");
        if (!target.empty() && services_.request_immediate_call(target, binding.variant == 1)) {
          start_immediate_call(target[0] == '#' ? kImmediateNumber : 1, 0);
        }
      }
      break;
    case KeyAction::kSetQueueFlag:
    case KeyAction::kClearQueueFlag: {
      const std::string address = services_.prompt(key_action_name(binding.action), "Address:");
      if (!address.empty()) {
        services_.set_queue_flag(address, binding.flag,
                                 binding.action == KeyAction::kSetQueueFlag);
      }
      break;
    }
    case KeyAction::kToggleQueueFlag: services_.toggle_queue_flag(binding.flag); break;
    case KeyAction::kMoveCursor: services_.move_queue_cursor(key); break;
    case KeyAction::kRemoveOutbound: services_.remove_cursor_outbound(); break;
    case KeyAction::kChangeFlavour: {
      const std::string flavour = services_.prompt("Change flavour", "Normal, Crash or Hold:");
      if (!flavour.empty()) services_.change_cursor_flavour(flavour[0]);
      break;
    }
    case KeyAction::kRescanOutbound:
      services_.rescan_outbound();
      services_.drop_type_ahead();
      break;
    case KeyAction::kModemCommand:
      if (line_.configured()) {
        const std::string command = services_.prompt("Modem command", "Command:");
        if (!command.empty()) {
          log_line(kDefaultLogColour, "%s '%s'", message(kMsgModemCommand), command.c_str());
          const std::string line = command + "\r";
          port_.put_block(reinterpret_cast<const uint8_t*>(line.data()), line.size());
        }
      }
      break;
    case KeyAction::kApplyKeyword:
      apply_keyword_from_keyboard();
      return exit_set() ? Place::kReturn : Place::kWait;
    case KeyAction::kShell: {
      const char* shell = std::getenv("COMSPEC");
      services_.run_external(std::string("!") + (shell != nullptr && *shell ? shell : "/bin/sh"));
      if (settings_.keep_port_closed) services_.close_port();
      break;
    }
    case KeyAction::kPortStatus: services_.toggle_port_status(); break;
    case KeyAction::kTerminal:
      if (!settings_.terminal.empty()) {
        services_.run_external(settings_.terminal);
      } else {
        not_available(binding.action);  // the built-in terminal
        keep_status = true;
      }
      break;
    case KeyAction::kUserKey:
      services_.run_command(settings_.keys[static_cast<size_t>(binding.user_key)].action);
      return Place::kHead;
    case KeyAction::kEventsMap: services_.log_events_map(); break;
    case KeyAction::kQueueEditor: services_.run_queue_editor(); break;
    case KeyAction::kNodeInfo: services_.show_node_info(false); break;
    case KeyAction::kNodeLookup: services_.show_node_info(true); break;
    case KeyAction::kHelp:
      services_.show_text(message(kMsgHelpTitle), key_help_lines(settings_.keys));
      break;
    case KeyAction::kUserKeyList: services_.show_user_keys(); break;
    case KeyAction::kLogView:  // the screen's own key; nothing to switch without one
      break;
    case KeyAction::kPollMessage:
    case KeyAction::kRequestMessage:
    case KeyAction::kAttachMessage:
    case KeyAction::kHistory:
      // Said at once, before any prompt for what could not be used.
      not_available(binding.action);
      keep_status = true;
      break;
  }
  if (exit_set()) return Place::kReturn;
  if (keep_status) {
    services_.set_title(message(kMsgWaitingTitle));
  } else {
    show_waiting();
  }
  return Place::kWait;
}

// ---------------------------------------------------------------- answering

MainLoop::Place MainLoop::answer(bool now_at_once) {
  ModemState& ms = modem_.state();
  services_.end_screen_saver();
  if (!now_at_once) {
    if (ms.caller_id_match >= 0 && !modem_.settings().modem_reject_answer.empty()) {
      modem_.send_modem_string(modem_.settings().modem_reject_answer, true);
      const auto& entries = modem_.settings().free_poll;
      const char* text = ms.caller_id_match < static_cast<int>(entries.size())
                             ? entries[static_cast<size_t>(ms.caller_id_match)].caller_id.c_str()
                             : "";
      log_line(kDefaultLogColour, "%s", format_message(kMsgCallerRejected, text).c_str());
      ms.caller_id_match = -1;
      ms.ring_count = 0;
      return Place::kHead;
    }
    // Count the rings.
    int last_count = ms.ring_count;
    int64_t last_change = clock_.now_hundredths();
    bool at_once = false;
    while (!at_once && ms.ring_count < settings_.answer_ring) {
      if (services_.key_waiting()) {
        const KeyCode key = services_.take_key();
        if (key == kKeyAltX || key == kKeyAltQ) {
          services_.set_exit_code(kExitOperator);
          return Place::kReturn;
        }
        if (key == kKeyEsc) {
          ms.ring_count = 0;
          return answer_tail();
        }
        if (key == kKeySpace || key == kKeyAltA) at_once = true;
        continue;
      }
      if (exit_set()) return Place::kReturn;
      modem_.read_replies();
      const int64_t t = clock_.now_hundredths();
      if (ms.ring_count != last_count) {
        last_count = ms.ring_count;
        last_change = t;
      } else if (t < last_change ||
                 t - last_change >= static_cast<int64_t>(settings_.max_ring_interval) * 100) {
        ms.ring_count = 0;
        return answer_tail();
      }
    }
  }

  // A4: answer.
  ms.ring_count = 0;
  services_.set_countdown("");
  services_.end_screen_saver();
  services_.refresh_outbound();
  services_.show_status(message(kMsgAnswering));
  services_.clear_run_marks();
  services_.set_title(message(kMsgAnsweringTitle));
  modem_.answer(false);

  // A5: after the call.
  if (services_.configuration_changed_in_memory()) services_.forget_configuration_time();
  ms.modem_action = 0;
  if (ms.session_done && !post_session()) return Place::kReturn;
  return answer_tail();
}

MainLoop::Place MainLoop::answer_tail() {
  ModemState& ms = modem_.state();
  services_.show_status(message(kMsgWaiting));
  services_.redraw_queue();
  ms.ring_count = 0;
  services_.set_title(message(kMsgWaitingTitle));
  if (line_.configured() && line_.is_open() && port_.ready()) modem_.read_replies();
  if (services_.key_waiting() || settings_.reset_circle) return Place::kHead;
  if (rings() && state_.immediate_call == 0 && in_answer()) return Place::kAnswer;
  return Place::kWait;
}

// ---------------------------------------------------------------- calling

MainLoop::Place MainLoop::call() {
  ModemState& ms = modem_.state();
  services_.set_countdown("");
  if (services_.take_nodelist_changed()) {
    const CommandList& list = settings_.process_hook(ProcessHook::kNodelist);
    if (!list.empty()) services_.run_command_list(list, false);
  }
  if (!run_semaphores_and_events(true)) return Place::kReturn;
  if (services_.key_waiting() || state_.asleep) return Place::kWaitKeys;

  services_.scan_netmail();
  services_.redraw_queue();
  services_.sort_queue_when_marked();
  DialRequest request;
  if (!services_.next_call(&request)) return Place::kHead;
  // Whatever happens below, the attempt is over when this step ends.
  struct DoneCalling {
    LoopServices& services;
    ~DoneCalling() { services.done_calling(); }
  } done_calling{services_};

  if (!line_.configured()) {
    end_immediate_call();
    return Place::kHead;
  }
  if (state_.immediate_call == 0 && !inside_windows(settings_.call_time, local_now())) {
    return Place::kHead;
  }
  if (settings_.keep_port_closed && !line_.is_open() && line_.reopen() != 0) return Place::kHead;
  if (rings() && state_.immediate_call == 0 && in_answer()) return Place::kAnswer;

  ms.ring_count = 0;
  request.immediate = state_.immediate_call != 0;
  services_.end_screen_saver();
  services_.clear_run_marks();
  if (request.address == kBareNumber) {
    services_.set_title("#" + request.phone);
  } else {
    const std::string where = format_address(own_addresses(), request.address, {}, true, false);
    services_.set_title(format_message(kMsgCallingTitle, where.c_str()));
  }

  services_.remember_queue_cursor();
  const int result = modem_.dial(request);
  if (result == kDialAnswerInstead) {
    if (in_answer() && state_.immediate_call == 0) {
      return rings() ? Place::kAnswer : Place::kAnswerNow;
    }
    return Place::kHead;
  }

  services_.remove_finished_entries();
  if (state_.immediate_call == 0) services_.restore_queue_cursor();
  services_.redraw_queue();
  if (services_.configuration_changed_in_memory()) services_.forget_configuration_time();
  ms.modem_action = 0;
  if (ms.session_done && !post_session()) return Place::kReturn;
  return Place::kHead;
}

// ---------------------------------------------------------------- after a session

bool MainLoop::post_session() {
  flush_log();
  services_.import_netmail();
  services_.run_session_lists();
  if (exit_set()) return false;
  reload_configuration();
  services_.pack_netmail();
  services_.scan_netmail();
  if (exit_set()) return false;
  const int events = services_.run_events();
  if (events == kEventsExit) {
    events_exit_ = true;
    return false;
  }
  modem_.state().session_done = false;
  return true;
}

}  // namespace korvex
