#include "core/mailer_services.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "config/time_window.h"
#include "core/binkp_line.h"
#include "core/console_title.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/mailer_environment.h"
#include "core/mailer_events.h"
#include "core/mailer_netmail.h"
#include "core/mailer_queue.h"
#include "core/mailer_scripts.h"
#include "core/modem_host_impl.h"
#include "core/reload.h"
#include "core/session_hooks.h"
#include "core/sound.h"
#include "lang/message_names.h"
#include "nodelist/substitution_list.h"
#include "outbound/bso.h"
#include "outbound/node_outbound.h"
#include "outbound/own_outbound.h"
#include "platform/platform.h"
#include "screen/console.h"
#include "screen/key_names.h"
#include "serial/serial_port.h"

namespace korvex {
namespace {

// The tunes of the sound thread in the order of its code bits.
constexpr const char* kTuneOrder[10] = {"Connect", "Begin", "End",   "unpack", "Chat",
                                        "human",   "abort", "error", "Tick",   "Ring"};

// The settings keep the tunes in the order of kSoundEvents, the sound thread wants them in the
// order of kTuneOrder, so each tune is found by its name. "Tick" goes to out.tunes[8] wherever it
// stands in kSoundEvents.
SoundSettings sound_settings(const Settings& s) {
  SoundSettings out;
  out.mask = s.sound;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < kSoundEventCount; ++j) {
      // The names must agree letter for letter, "unpack" with its small u included; a name without
      // a match leaves the default tune in its slot.
      if (std::string_view(kTuneOrder[i]) == kSoundEvents[j]) out.tunes[i] = s.sound_of[j];
    }
  }
  return out;
}

// Stands for a line when no port is configured: nothing is ever there.
class NoLine : public ModemLine {
 public:
  // Echoes the requested state, so a caller that compares the answer with its request sees no
  // difference.
  bool set_dtr(bool on) override { return on; }
  void set_carrier_seen(bool) override {}
  void set_current_speed(long) override {}
  long current_speed() const override { return 0; }
  bool configured() const override { return false; }
  bool is_open() const override { return false; }
  int reopen() override { return -1; }
};

ModemDialogue* g_running_modem = nullptr;
MailerServices* g_running_services = nullptr;
// The modem's last reply (seconds) as the screen clock's thread may read it:
// published by the main thread at every pass of the wait.
std::atomic<int64_t> g_last_modem_reply{0};
// The port status line takes another colour after this much modem silence.
constexpr int64_t kModemSilentSeconds = 1190;

}  // namespace

ModemDialogue* running_modem() { return g_running_modem; }
MailerServices* running_services() { return g_running_services; }

// Reading the code has a side effect: a pending terminate request becomes kExitOperator here,
// unless another code is already set, which then wins. run_commands asks after each command, and
// so a signal also ends a command list between two commands.
int MailerServices::exit_code() {
  // Without a keyboard SIGTERM is the operator's Alt-X.
  if (korvex::exit_code() == 0 && terminate_requested()) korvex::set_exit_code(kExitOperator);
  return korvex::exit_code();
}

void MailerServices::set_exit_code(int code) { korvex::set_exit_code(code); }

bool MailerServices::key_waiting() { return key_ready(); }

// Taking a key also stamps the time that activity_time() reports.
KeyCode MailerServices::take_key() {
  core_state().activity_time = now_seconds();
  return key_queues().take_key();
}

void MailerServices::drop_type_ahead() { key_queues().clear_keys(); }
bool MailerServices::screen_key(KeyCode key) { return handle_screen_key(key); }
bool MailerServices::screen_hidden() { return korvex::screen_hidden(); }
bool MailerServices::headless() { return !screen_active(); }

void MailerServices::show_status(std::string_view text) {
  if (screen_active()) korvex::show_status(text);
}

void MailerServices::set_title(std::string_view text) {
  // The length is passed along because a string_view need not end in a zero byte, and the text is
  // an argument, not the format, so a "%" in it is printed as it is.
  console_title("%.*s", static_cast<int>(text.size()), text.data());
}

void MailerServices::set_countdown(std::string_view text) {
  if (g_running_modem != nullptr) g_last_modem_reply = g_running_modem->state().last_modem_reply;
  if (screen_active()) korvex::set_countdown(text);
}

void MailerServices::toggle_port_status() { korvex::toggle_port_status(); }

// Without a screen nobody can be asked, and the answer is the empty string.
std::string MailerServices::prompt(std::string_view title, std::string_view label) {
  if (!screen_active()) return {};
  return screen_prompt_line(title, label, 70);
}

bool MailerServices::prompt_fields(std::string_view title, const std::vector<std::string>& labels,
                                   std::vector<std::string>* values) {
  if (!screen_active()) return false;
  std::vector<PromptField> fields(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    fields[i].label = labels[i];
    fields[i].max_length = 70;
  }
  if (!screen_prompt(title, &fields)) return false;
  values->clear();
  for (const PromptField& f : fields) values->push_back(f.value);
  return true;
}

void MailerServices::show_text(std::string_view title, const std::vector<std::string>& lines) {
  if (screen_active()) screen_show_text(title, lines);
}

void MailerServices::show_node_info(bool ask_address) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !screen_active()) return;
  Address a;
  if (ask_address) {
    const std::string text = screen_prompt_line("Node lookup", "Address:", 40);
    if (text.empty()) return;
    if (parse_address(own_addresses(), text, &a) != 0) {
      log_line(kDefaultLogColour, "Node lookup: not an address: %s", text.c_str());
      return;
    }
  } else {
    if (!q->queue().cursor()) return;
    a = *q->queue().cursor();
  }
  std::vector<std::string> lines;
  NodeRecord node;
  const std::string where = format_address(a);
  if (!q->lookup().lookup_node(a, &node)) {
    lines.push_back(where + ": not in the nodelist or the substitution list");
  } else {
    lines.push_back("Node     " + format_address(node.address));
    lines.push_back("Sysop    " + node.sysop);
    if (std::optional<std::string> raw = q->lookup().nodelist_line(a)) {
      lines.push_back("Nodelist " + *raw);
    }
    if (node.baud > 0) lines.push_back("Speed    " + std::to_string(node.baud));
    for (size_t i = 0; i < node.lines.size(); ++i) {
      const DialLine& line = node.lines[i];
      lines.push_back("Line " + std::to_string(i + 1) + "   " +
                      (line.phone.empty() ? std::string("(cannot be dialled)") : line.phone));
    }
  }
  screen_show_text(" " + where + " ", lines);
}

// Enter: the outside queue editor, given the cursor entry and the task; the
// queue flags go to their file before it runs and are read back after.
void MailerServices::run_queue_editor() {
  const std::string program = system_directory() + "K-QUEUE.EXE";
  if (!file_exists(program)) return;
  std::string address;
  if (MailerQueue* q = mailer_queue(); q != nullptr && q->queue().cursor()) {
    address = format_address(*q->queue().cursor());
  }
  char arguments[64];
  std::snprintf(arguments, sizeof arguments, " %s #%d", address.c_str(), task_number());
  (void)run_external("=" + program + arguments);
  redraw_queue();
}

void MailerServices::show_user_keys() {
  const Settings& s = settings();
  std::vector<std::string> lines;
  std::string text;
  for (const KeyDefinition& k : s.keys) {
    char line[300];
    std::snprintf(line, sizeof line, "%-14s %s", key_name(k.code).c_str(), k.action.c_str());
    lines.emplace_back(line);
    text += line;
    text += "\n";
  }
  if (lines.empty()) lines.emplace_back("No Key definitions in the configuration.");
  const std::string dir = s.sys_path.empty() ? system_directory() : path_with_slash(s.sys_path);
  const std::string path = dir + "USERKEYS.TMP";
  if (Status st = write_file(path, text); !st.ok()) {
    log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
  show_text(message(kMsgUserKeysTitle), lines);
}

// The tunes are gathered from the settings at each request, so a changed setting counts from the
// next sound on.
void MailerServices::sound(uint16_t code) { request_sound(code, sound_settings(settings())); }

int64_t MailerServices::activity_time() { return core_state().activity_time; }

bool MailerServices::open_port() { return port_ != nullptr && port_->open() == 0; }

void MailerServices::close_port() {
  if (port_ != nullptr) port_->close();
}

// Collects the values that expand_macros puts into a command. Values that depend on the port keep
// their defaults while it is closed or absent.
MacroValues MailerServices::macro_values(const Address& node) {
  const Settings& s = settings();
  MacroValues v;
  // An address with a negative part names no real node, so no outbound path is built from it and
  // both path macros keep their defaults.
  if (node.zone >= 0 && node.net >= 0 && node.node >= 0 && node.point >= 0) {
    const OutboundDirs dirs = configured_outbound_dirs();
    const std::string base = bso_base_path(dirs, node);
    // The directory is the base path up to its last slash, the slash itself left out: "/out/name"
    // gives "/out".
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) v.bso_dir = base.substr(0, slash);
    v.own_path = own_outbound_path(dirs, node, "");
  }
  // The index counts from 0 and the macro from 1: index 0 gives port 1, and index -1, no numbered
  // port, gives 0.
  v.port_number = s.port_index + 1;
  if (port_ != nullptr && port_->is_open()) {
    v.port_handle = static_cast<unsigned>(port_->handle());
    v.speed = static_cast<unsigned long>(port_->current_speed());
  }
  v.process_id = static_cast<unsigned>(process_id());
  // Has to be set before bbs_minutes below, which measures the BBS window from this local time.
  v.local_seconds = local_seconds(now_seconds());
  v.lock_baud = static_cast<unsigned long>(s.lock_baud);
  v.task = task_number();
  v.log_file = log_file_name();
  v.bbs_minutes = minutes_left_in_window(s.bbs_time, v.local_seconds);
  return v;
}

namespace {

// Decides how the flag commands of run_one treat a name: semaphores go to the queue's busy object,
// other names are plain files. Either slash is accepted.
bool is_semaphore_name(std::string_view name) {
  return istarts_with(name, "\\SEM") || istarts_with(name, "/SEM");
}

// A flag file named without a directory is in Flag_Dir.
std::string flag_path(std::string_view name) {
  // A colon counts as a directory part too, so "C:stop" goes through path_from_config, while a
  // plain "stop" is put directly behind flag_dir, which must therefore end in a separator.
  if (name.find_first_of("/\\:") == std::string_view::npos) return settings().flag_dir + std::string(name);
  return path_from_config(name);
}

// A language message that takes two texts (checked by the language loader).
std::string message_with(int number, const char* a, const char* b) {
  // snprintf cuts a longer result at 399 characters and its closing zero.
  char buffer[400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format comes from the language messages at run time, where the compiler cannot check it;
  // its warning is switched off for this one call.
  std::snprintf(buffer, sizeof buffer, message(number), a, b);
#pragma GCC diagnostic pop
  return buffer;
}

// "Set" and the per-node SET: a keyword and its value split at the first
// "=" or blank (one "=" after blanks skipped).
void split_setting(std::string_view text, std::string* key, std::string* value) {
  // "Name = 5" splits at the first blank into "Name" and " = 5"; the blanks and the "=" then go,
  // leaving "5". Text with neither separator is all key, with an empty value.
  const size_t split = text.find_first_of("= ");
  *key = std::string(text.substr(0, split));
  std::string_view v = split == std::string_view::npos ? std::string_view() : text.substr(split);
  v = trim_left(v);
  // Just one "=" is removed, so a value may hold others: "a==b" gives the key "a" and the value
  // "=b".
  if (!v.empty() && v.front() == '=') v = trim_left(v.substr(1));
  *value = std::string(v);
}

}  // namespace

// The task number is written as two hex digits: task 26 gives EXIT1A.BAT. Only its low eight bits
// count, so 257 shares EXIT01.BAT with task 1. The name is appended as it is, so system_directory
// must end in a separator.
std::string exit_batch_path(const std::string& system_directory, int task) {
  char name[16];
  std::snprintf(name, sizeof name, "EXIT%02X.BAT", task & 0xFF);
  return system_directory + name;
}

// Expects text whose macros are already expanded. Empty text writes nothing and leaves a batch
// file from an earlier exit in place.
void write_exit_batch_text(std::string_view expanded) {
  if (expanded.empty()) return;
  // A negative number means that no task is set and counts as task 1, the same rule as in
  // MailerServices::task_number, so the file name and the task macro agree.
  const int task = config_state().task_number < 0 ? 1 : config_state().task_number;
  const std::string path = exit_batch_path(core_state().system_directory, task);
  // A batch file that cannot be written is not reported.
  if (write_file(path, std::string(expanded) + "\n").ok()) (void)set_executable(path);
}

// Chooses the node that the macros of a command speak of: the entry under the queue cursor, or
// else the remote of the session. For the cursor, number keeps its default, as the entry has no
// connection to describe.
MacroContext MailerServices::context_for(bool queue_cursor) {
  MacroContext c;
  if (queue_cursor) {
    MailerQueue* q = mailer_queue();
    if (q != nullptr && q->queue().cursor()) c.address = *q->queue().cursor();
    return c;
  }
  const std::optional<Address> remote = core_state().session_remote;
  // kBareNumber marks a session without a node address; the context then keeps its default
  // address.
  if (remote && *remote != kBareNumber) c.address = *remote;
  if (g_running_modem != nullptr) c.number = g_running_modem->state().error_corrected ? 1 : 0;
  return c;
}

void MailerServices::write_exit_batch(std::string_view text, bool queue_cursor) {
  const MacroContext context = context_for(queue_cursor);
  write_exit_batch_text(expand_macros(text, context, macro_values(context.address)));
}

int MailerServices::run_one(std::string_view command, const MacroContext& context) {
  const std::string text = expand_macros(command, context, macro_values(context.address));
  if (text.empty()) return -1;
  std::string_view rest;
  auto begins = [&](std::string_view word) {
    if (!istarts_with(text, word)) return false;
    rest = trim(std::string_view(text).substr(word.size()));
    return true;
  };
  if (begins("KeyMacro ")) {
    if (!key_queues().last_key_was_stuffed()) {
      log_line(kDefaultLogColour, "KeyMacro %-80s", std::string(rest).c_str());
      (void)feed_key_macro(rest);
    }
    return 0;
  }
  if (begins("Poll ") || begins("Drop ")) {
    // The schedule's poll and drop, then the queue's scan pass.
    MailerEvents* events = mailer_events();
    if (events != nullptr) {
      if (istarts_with(text, "Poll ")) {
        events->poll(rest, 0);
      } else {
        events->drop(rest);
      }
      if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
    }
    return 0;
  }
  if (begins("Script ")) {
    if (MailerScripts* scripts = mailer_scripts()) {
      (void)scripts->run_text(rest);
    } else {
      log_line(kDefaultLogColour, "%s: no line for a script here", text.c_str());
    }
    return 0;
  }
  if (begins("Terminal")) {
    // Terminal mode comes with its own part of the mailer.
    log_line(kDefaultLogColour, "%s: not available here", text.c_str());
    return 0;
  }
  if (begins("Nothing")) return 0;
  if (begins("Control")) {
    config_state().force_reload = true;
    config_state().loaded_mtime = 0;
    if (reload_if_changed() == ReloadResult::kFailed) {
      korvex::set_exit_code(kExitNoResources);
      return 0;
    }
    if (MailerQueue* q = mailer_queue()) q->lookup().check_nodelist();
    return kListStopped;
  }
  if (begins("Exit ")) {
    std::string_view after;
    const std::string code(next_word(rest, &after));
    write_exit_batch_text(trim(after));
    korvex::set_exit_code(std::atoi(code.c_str()));
    return 0;
  }
  if (begins("Log ")) {
    log_line(kDefaultLogColour, "%s", std::string(rest).c_str());
    return 0;
  }
  if (begins("Repack")) {
    if (MailerQueue* q = mailer_queue()) (void)q->queue().queue_apply(rest, kApplyRepack, 0);
    return 0;
  }
  if (begins("Set ")) {
    if (!rest.empty() && rest.front() == '@') {
      (void)apply_keyword(rest, {});
      return 0;
    }
    std::string key, value;
    split_setting(rest, &key, &value);
    log_line(kDefaultLogColour, "%s '%s'='%s'", message(kMsgSetting), key.c_str(), value.c_str());
    (void)korvex::apply_keyword(key, value, false, true);
    return 0;
  }
  if (begins("Creat")) {
    if (rest.empty()) return 0;
    int result = 0;
    if (is_semaphore_name(rest)) {
      MailerQueue* q = mailer_queue();
      result = q != nullptr ? q->busy().semaphore_create(rest) : -1;
    } else {
      result = write_file(flag_path(rest), "").ok() ? 0 : -1;
    }
    const std::string name(rest);
    if (result == 0) {
      log_line(kDefaultLogColour, "%s %s", message(kMsgFlagCreated), name.c_str());
    } else {
      log_line(kDefaultLogColour, "%s",
               message_with(kMsgCannotChangeFlag, message(kMsgRemove), name.c_str()).c_str());
    }
    return result;
  }
  if (begins("Block")) {
    const bool invert = !rest.empty() && rest.front() == '!';
    if (invert) rest = trim(rest.substr(1));
    if (rest.empty()) return 0;
    bool present = false;
    if (is_semaphore_name(rest)) {
      MailerQueue* q = mailer_queue();
      present = q != nullptr && q->busy().semaphore_test(rest);
    } else {
      present = file_exists(flag_path(rest));
    }
    if (present == invert) return 0;
    log_line(kDefaultLogColour, "%s",
             message_with(kMsgBlockedByFlag, invert ? "!" : "", std::string(rest).c_str()).c_str());
    return kListStopped;
  }
  if (begins("Kill ")) {
    if (rest.empty()) return 0;
    log_line(kDefaultLogColour, "%s %s", message(kMsgRemovingFlag), std::string(rest).c_str());
    if (is_semaphore_name(rest)) {
      if (MailerQueue* q = mailer_queue()) q->busy().semaphore_remove(rest);
      return 0;
    }
    const std::string path = flag_path(rest);
    for (int attempt = 0; attempt < 3 && file_exists(path); ++attempt) {
      if (!remove_file(path).ok()) sleep_ms(100);
    }
    return 0;
  }
  const int code = korvex::run_external(text, false);
  // The program may have left the modem in any state.
  if (port_ != nullptr && port_->is_open() && g_running_modem != nullptr) {
    g_running_modem->state().last_modem_reply = 1;
  }
  return code;
}

// Runs a list in order and returns the result of its last command, 0 for an empty list, or
// kListStopped when it was cut short. Other results, failures included, do not end the list.
int MailerServices::run_commands(const CommandList& list, const MacroContext& context) {
  // The list lives in the settings, which a reload after any command
  // replaces: run a copy, and stop when the lists were rebuilt.
  const CommandList commands = list;
  // Taken before the first command: a different value later means that the configuration was
  // rebuilt and the rest of the copy belongs to the old one.
  const uint64_t generation = config_state().generation;
  int result = 0;
  for (const ProcessCommand& command : commands) {
    result = run_one(command.text, context);
    if (result == kListStopped || exit_code() != 0 ||
        config_state().generation != generation) {
      return kListStopped;
    }
  }
  return result;
}

int MailerServices::run_command_list(const CommandList& list, bool interactive) {
  (void)interactive;  // the loop re-initialises the modem itself where it needs to
  return run_commands(list, context_for(false));
}

void MailerServices::run_command(std::string_view command) {
  if (!command.empty()) run_one(command, context_for(false));
}

// Unlike run_command, this takes the macros' node from the queue cursor and not from the session,
// and hands back the command's result.
int MailerServices::run_command_for_cursor(std::string_view command) {
  return run_one(command, context_for(true));
}

void MailerServices::run_response_action(const ExternResponse& entry) {
  log_line(kDefaultLogColour, "%s",
           message_with(kMsgModemAction, entry.response.c_str(), nullptr).c_str());
  (void)run_command_for_cursor(entry.action);
}

// Hands the caller to the BBS by the first command of its list; later entries are not looked at.
// Returns -1 without a port, without a configured line or with an empty list, 0 for an Exit
// command, and otherwise the program's code.
int MailerServices::bbs_handoff(bool reinitialise) {
  const Settings& s = settings();
  const CommandList& list = s.process_hook(ProcessHook::kBbs);
  if (port_ == nullptr || (s.port_index < 0 && s.port_name.empty()) || list.empty()) return -1;
  // Drops input still waiting in the port, so that it is not taken for the caller's typing.
  port_->purge_in();
  const std::string& command = list.front().text;
  const bool corrected = g_running_modem != nullptr && g_running_modem->state().error_corrected;
  MacroContext context = context_for(false);
  context.number = corrected ? 1 : 0;
  // The Exit form starts no program here: it leaves the batch text and the exit code behind and
  // lets the run end. "Exit 10 bbs" gives code 10 and the batch text "bbs".
  if (istarts_with(command, "Exit")) {
    std::string_view rest = trim(std::string_view(command).substr(4));
    std::string_view after;
    const std::string level(next_word(rest, &after));
    write_exit_batch_text(expand_macros(trim(after), context, macro_values(context.address)));
    korvex::set_exit_code(std::atoi(level.c_str()));
    return 0;
  }
  const int64_t local = local_seconds(now_seconds());
  log_line(kDefaultLogColour, "%s handle %d, %ld baud, time %d min.", message(kMsgStartingBbs),
           port_->is_open() ? port_->handle() : 0, static_cast<long>(port_->current_speed()),
           minutes_left_in_window(s.bbs_time, local));
  // The program's macros are expanded without the session's node; only the error correction mark
  // is carried over. The Exit form above does use the node.
  MacroContext no_node;
  no_node.number = context.number;
  const std::string expanded = expand_macros(command, no_node, macro_values(no_node.address));
  return korvex::run_external(expanded, reinitialise);
}

// Clears the marks that run_session_lists looks for, so that a file received earlier does not
// start its list again. The other bits of kind stay; the cast is needed because ~ works on int.
void MailerServices::clear_run_marks() {
  for (ProcessTrigger& t : settings().process_triggers) {
    t.kind &= static_cast<uint8_t>(~kTriggerRunMark);
    t.counter = 0;
  }
}

// PROCESS Session for the remote of the session, then each list whose
// trigger a received file marked, each once. A list that ends the run or
// reloads the configuration ends the step.
void MailerServices::run_session_lists() {
  const std::optional<Address> remote = core_state().session_remote;
  MacroContext context;
  if (remote) context.address = *remote;
  if (g_running_modem != nullptr) context.number = g_running_modem->state().error_corrected ? 1 : 0;
  const uint64_t generation = config_state().generation;
  const CommandList& session = settings().process_hook(ProcessHook::kSession);
  // Without a remote, the Session list is passed over, but marked trigger lists still run.
  if (remote && !session.empty() && run_commands(session, context) == kListStopped) return;
  for (size_t i = 0; i < settings().process_triggers.size(); ++i) {
    // The size and the entry are fetched from settings() anew in each round, and t is not touched
    // after run_commands, since a reload there replaces the vector it points into.
    ProcessTrigger& t = settings().process_triggers[i];
    if ((t.kind & kTriggerRunMark) == 0) continue;
    // The mark goes before the commands run, so a list that stops early is not started again by
    // the next call.
    t.kind &= static_cast<uint8_t>(~kTriggerRunMark);
    t.counter = 0;
    if (run_commands(t.commands, context) == kListStopped) return;
    if (config_state().generation != generation) return;
  }
}

void MailerServices::import_netmail() { import_after_session(); }

// Gives the loop a plain number: -1 for a failed reload, 0 for nothing new, 1 for new settings.
int MailerServices::reload_configuration() {
  switch (reload_if_changed()) {
    case ReloadResult::kFailed: return -1;
    case ReloadResult::kUnchanged: return 0;
    case ReloadResult::kReloaded: return 1;
  }
  return 0;
}

// Clearing the remembered file time makes the next reload check take the file as changed.
void MailerServices::forget_configuration_time() { config_state().loaded_mtime = 0; }

bool MailerServices::configuration_changed_in_memory() {
  return config_state().changed_in_memory;
}

bool MailerServices::apply_keyword(std::string_view keyword, std::string_view value) {
  // "@name" stands for a file of settings; value is then ignored. As with a single keyword, any
  // result but kOk comes back as false.
  if (!keyword.empty() && keyword[0] == '@') {
    ConfigReading reading(program_config());
    const std::string path =
        resolve_file_name(config_state(), std::string(keyword.substr(1)));
    return read_configuration_file(reading, path) == ConfigResult::kOk;
  }
  return korvex::apply_keyword(keyword, value, false, true) == ConfigResult::kOk;
}

// Takes the modem settings from the configuration and lays the command line's options over them.
// main_loop also stores this function in settings_holders, beside the modem it serves.
ModemSettings mailer_modem_settings(const Settings& settings) {
  // A dial_prefix for lines with given nodelist flags: the flag word is
  // read as the nodelist's flags are.
  ModemSettings m = modem_settings_from(settings, [&settings](std::string_view word) {
    uint32_t capabilities = 0, line_flags = 0;
    // Only the capability bits count for the prefix; the line flags are decoded because the call
    // delivers both.
    decode_flags(word, &capabilities, &line_flags, &settings.user_flags);
    return capabilities;
  });
  const CommandLine& cl = core_state().command_line;
  m.no_dash = cl.no_dash;
  m.log_modem_lines = cl.trace_modem_responses;
  m.quiet_dial_log = cl.trace_modem_dialogue;
  m.log_error_correction = cl.extended_log;
  return m;
}

ModemSettings MailerServices::modem_settings(const Settings& settings) {
  return mailer_modem_settings(settings);
}

std::string MailerServices::system_directory() { return core_state().system_directory; }

int MailerServices::run_external(std::string_view command) {
  // True asks for the modem to be initialised again afterwards; commands run from a list pass
  // false.
  return korvex::run_external(command, true);
}

int MailerServices::task_number() {
  return config_state().task_number < 0 ? 1 : config_state().task_number;
}

// ---------------------------------------------------------------- queue

namespace {

// A timed queue flag set from the keyboard lasts this long (seconds).
int32_t key_flag_seconds() { return std::max<int32_t>(settings().ch_interval, 60); }

}  // namespace

void MailerServices::rescan_marked_nodes() {
  if (MailerQueue* q = mailer_queue()) q->queue().rescan_marked_nodes();
}

void MailerServices::scan_outbound() {
  if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
}

void MailerServices::scan_netmail() {
  // The netmail scan of the master is where the outbound scan runs.
  if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
}

void MailerServices::refresh_outbound() {
  if (MailerQueue* q = mailer_queue()) q->queue().scan_pass();
}

void MailerServices::rescan_outbound() {
  if (MailerQueue* q = mailer_queue()) q->queue().rebuild_queue(true);
}

bool MailerServices::queue_kept() { return mailer_queue() != nullptr; }

bool MailerServices::take_nodelist_changed() {
  MailerQueue* q = mailer_queue();
  return q != nullptr && q->lookup().take_nodelist_changed();
}

// No queue counts as an empty one, so callers need no test of their own.
bool MailerServices::queue_empty() {
  MailerQueue* q = mailer_queue();
  return q == nullptr || q->queue().empty();
}

int MailerServices::callable_entries() {
  MailerQueue* q = mailer_queue();
  return q == nullptr ? 0 : q->queue().callable_count();
}

void MailerServices::sort_queue_when_marked() {
  if (MailerQueue* q = mailer_queue()) q->queue().sort_when_marked();
}

bool MailerServices::next_call(DialRequest* request) {
  MailerQueue* q = mailer_queue();
  return q != nullptr && q->next_call(request);
}

void MailerServices::done_calling() {
  if (MailerQueue* q = mailer_queue()) q->done_calling();
}

// Remembers the entry behind the cursor, by address. Call it before entries are removed and
// restore_queue_cursor afterwards; the place then survives even if the cursor's own entry goes.
void MailerServices::remember_queue_cursor() {
  MailerQueue* q = mailer_queue();
  after_cursor_ = q == nullptr ? std::nullopt : q->queue().entry_after_cursor();
}

void MailerServices::restore_queue_cursor() {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  CallQueue& queue = q->queue();
  // The remembered entry may have been removed as well; the cursor then goes to the first entry,
  // or to none in an empty queue.
  if (after_cursor_ && queue.find(*after_cursor_) != nullptr) {
    queue.set_cursor(after_cursor_);
  } else {
    queue.set_cursor(queue.empty() ? std::nullopt
                                   : std::optional<Address>(queue.entries().front().address));
  }
}

void MailerServices::remove_finished_entries() {
  if (MailerQueue* q = mailer_queue()) q->queue().remove_finished_entries();
}

void MailerServices::redraw_queue() {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !screen_active()) return;
  int cursor = -1;
  std::vector<std::string> lines = q->window_lines(&cursor);
  // The window shows ten lines: those around the cursor.
  constexpr int kLines = 10;
  const int first = std::clamp(cursor - kLines / 2, 0,
                               std::max(0, static_cast<int>(lines.size()) - kLines));
  // Both ends are held to the size of the list, as an iterator past its end would be undefined
  // behaviour.
  std::vector<std::string> shown(lines.begin() + std::min<size_t>(first, lines.size()),
                                 lines.begin() + std::min<size_t>(first + kLines, lines.size()));
  // The view counts its rows from the top of the window: cursor 28 with first 20 is row 8, and -1
  // still means no cursor.
  korvex::set_queue_view(std::move(shown), cursor < 0 ? -1 : cursor - first);
}

void MailerServices::toggle_queue_flag(int flag) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !q->queue().cursor()) return;
  const Address a = *q->queue().cursor();
  const uint16_t f = static_cast<uint16_t>(flag);
  if (q->queue().qflag_test(a, f)) {
    q->queue().qflag_clear(a, f);
  } else {
    // A flag set by key runs out by itself after ch_interval seconds, but not before 60: an
    // interval of 30 gives 60, one of 300 gives 300.
    q->queue().qflag_set(a, f, key_flag_seconds());
  }
  redraw_queue();
}

void MailerServices::set_queue_flag(std::string_view address, int flag, bool set) {
  MailerQueue* q = mailer_queue();
  Address a;
  // An address that cannot be parsed is ignored without a message.
  if (q == nullptr || parse_address(own_addresses(), address, &a) != 0) return;
  if (set) {
    q->queue().qflag_set(a, static_cast<uint16_t>(flag), key_flag_seconds());
  } else {
    q->queue().qflag_clear(a, static_cast<uint16_t>(flag));
  }
  redraw_queue();
}

void MailerServices::move_queue_cursor(KeyCode key) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  const int size = static_cast<int>(q->queue().entries().size());
  int delta = 0;
  if (key == kKeyUp || key == kKeyLeft) delta = -1;
  if (key == kKeyDown || key == kKeyRight) delta = 1;
  if (key == kKeyPgUp) delta = -10;
  if (key == kKeyPgDn) delta = 10;
  // Home and End move by the length of the whole queue, which is never less than the distance to
  // either end.
  if (key == kKeyHome) delta = -size;
  if (key == kKeyEnd) delta = size;
  q->queue().move_cursor(delta);
  redraw_queue();
}

void MailerServices::remove_cursor_outbound() {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !q->queue().cursor()) return;
  const Address a = *q->queue().cursor();
  (void)purge_own_outbound(configured_outbound_dirs(), a, settings().task_master);
  // The entry still describes the files just purged, so the node is scanned again before the
  // window is redrawn.
  q->queue().rescan_node(a);
  redraw_queue();
}

void MailerServices::change_cursor_flavour(char flavour) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr || !q->queue().cursor()) return;
  uint16_t argument = kFlavourArgMail | kFlavourArgFiles;
  // The cast matters: toupper is undefined for a negative char. Small letters work like capitals.
  const char f = static_cast<char>(std::toupper(static_cast<unsigned char>(flavour)));
  if (f == 'C') argument |= kFlavourArgCrash;
  if (f == 'H') argument |= kFlavourArgHold;
  // N adds no flavour bit and so stands for normal; any other letter leaves the queue as it is.
  if (f != 'N' && f != 'C' && f != 'H') return;
  (void)q->queue().queue_apply(format_address(*q->queue().cursor()), kApplyChangeFlavour,
                               argument);
  redraw_queue();
}

// Accepts a node address or "#" and a phone number, as in "#5550199". True means that the request
// was passed to the queue, not that a call was made. next_line has no effect on a bare number, and
// "#" alone is refused.
bool MailerServices::request_immediate_call(std::string_view target, bool next_line) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return false;
  if (!target.empty() && target[0] == '#') {
    if (target.size() < 2) return false;
    q->queue().request_bare_number(target.substr(1));
    return true;
  }
  Address a;
  if (parse_address(own_addresses(), target, &a) != 0) return false;
  q->queue().request_immediate(a, next_line);
  return true;
}

void MailerServices::immediate_call_ended() {
  if (MailerQueue* q = mailer_queue()) q->queue().clear_immediate_request();
}

int MailerServices::run_events() {
  MailerEvents* events = mailer_events();
  return events != nullptr ? events->run_pass() : 0;
}

void MailerServices::log_events_map() {
  if (MailerEvents* events = mailer_events()) {
    events->log_map();
    events->save_map();
  }
}

void main_loop(SerialPort* port) {
  Clock& clock = system_clock();
  std::string binkp_host;
  int binkp_port = 0;
  if (binkp_listen_address(settings().port_name, &binkp_host, &binkp_port)) {
    // A binkp line: sessions over TCP in place of the modem.
    MailerServices services(nullptr);
    g_running_services = &services;
    MailerEvents* events = mailer_events();
    if (events == nullptr || events->start_passes() != kEventsExited) binkp_line_loop(services);
    g_running_services = nullptr;
    return;
  }
  MailerServices services(port);
  // Without a port the loop still needs a line to ask: one that is never there.
  std::unique_ptr<SerialPort> no_port;
  NoLine no_line;
  std::unique_ptr<SerialModemLine> serial_line;
  ModemLine* line = &no_line;
  if (port != nullptr) {
    serial_line = std::make_unique<SerialModemLine>(*port);
    line = serial_line.get();
  } else {
    no_port = std::make_unique<SerialPort>(PortOptions{});
    port = no_port.get();
  }
  LoopModemHost host(services, clock, *port);
  ModemDialogue modem(*port, *line, clock, host, services.modem_settings(settings()));
  LoopState state;
  MainLoop loop(settings(), clock, services, state, modem, *line, *port);
  host.set_loop(&loop);
  host.set_modem(&modem);
  host.set_line(line);
  g_running_modem = &modem;
  g_running_services = &services;
  mailer_environment().set_modem(&modem);
  settings_holders().modem = &modem;
  settings_holders().modem_settings = mailer_modem_settings;
  // Who this is, and the port status line fed from the port driver by the
  // screen clock (also while a call or a prompt holds the main thread).
  set_screen_identity(format_address(own_addresses().main.address), settings().bbsname);
  if (no_port == nullptr) {
    const int number = std::max(settings().port_index + 1, 1);
    const unsigned long lock_baud = settings().lock_baud;
    g_last_modem_reply = now_seconds();
    set_screen_tick_hook([port, number, lock_baud] {
      PortStatus status;
      status.port = number;
      status.closed = !port->is_open();
      status.speed = lock_baud != 0
                         ? lock_baud
                         : static_cast<unsigned long>(std::max(port->current_speed(), 0L));
      status.bits = static_cast<unsigned>(port->port_status());
      const int64_t last = g_last_modem_reply.load();
      status.modem_silent = last > 1 && now_seconds() - last > kModemSilentSeconds;
      set_port_status(status);
    });
  }
  // The start pass of the schedule, then a normal one; an exit among them
  // ends the run before the modem is touched.
  MailerEvents* events = mailer_events();
  if (events == nullptr || events->start_passes() != kEventsExited) {
    loop.start();
    loop.run();
  }
  set_screen_tick_hook({});
  settings_holders().modem = nullptr;
  mailer_environment().set_modem(nullptr);
  g_running_services = nullptr;
  g_running_modem = nullptr;
}

}  // namespace korvex
