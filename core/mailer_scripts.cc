/*
 * Lets scripts act on the running mailer: the engine runs the script text and calls the hooks,
 * which reach the configuration, the mailer's services, the queue's node lookup and the modem
 * line. The services, queue, node, modem, line and clock may each be absent, and the hooks then
 * return a neutral value or do nothing. One registered instance is reachable through a plain
 * pointer that does not own it.
 */
#include "core/mailer_scripts.h"

#include "common/log_sink.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "core/mailer_queue.h"
#include "core/mailer_services.h"
#include "nodelist/node_lookup.h"
#include "serial/modem_dialogue.h"
#include "serial/modem_line.h"

namespace korvex {
namespace {

MailerScripts* g_scripts = nullptr;

}  // namespace

MailerScripts* mailer_scripts() { return g_scripts; }
void set_mailer_scripts(MailerScripts* scripts) { g_scripts = scripts; }

bool MailerScriptHooks::line_conditions(std::string_view line, std::string* rest) {
  // The remainder is copied into the caller's string, and this happens even when the conditions do
  // not apply.
  std::string_view r;
  const bool applies =
      line_conditions_apply(line, settings().task_master, config_state().task_number, &r);
  *rest = std::string(r);
  return applies;
}

std::string MailerScriptHooks::substitute(std::string_view text,
                                          const std::vector<ScriptDefine>& defines) {
  std::vector<Define> table;
  table.reserve(defines.size());
  for (const ScriptDefine& d : defines) table.push_back({d.name, d.value});
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // namespace function.
  return korvex::substitute(config_state(), table, text);
}

void MailerScriptHooks::report_line_error(int line, std::string_view file) {
  korvex::report_line_error(config_state(), false, line, file);
}

void MailerScriptHooks::show_message(std::string_view text) { show_status(text); }

std::string MailerScriptHooks::script_dir() { return settings().script_dir; }

void MailerScriptHooks::show_status(std::string_view text) {
  // Without running services the text is dropped; show_message ends here too.
  if (MailerServices* services = running_services()) services->show_status(text);
}

int MailerScriptHooks::apply_keyword(std::string_view keyword, std::string_view value) {
  return korvex::apply_keyword(keyword, value, false, true) == ConfigResult::kOk ? 0 : -1;
}

void MailerScriptHooks::read_configuration_file(std::string_view path) {
  ConfigReading reading(program_config());
  const std::string resolved = resolve_file_name(config_state(), path);
  // A failed read is only logged, so the script gets no result and goes on.
  if (korvex::read_configuration_file(reading, resolved) != ConfigResult::kOk) {
    log_line(kScriptErrorColour, "Script: %s not read", resolved.c_str());
  }
}

void MailerScriptHooks::configuration_changed_in_memory() {
  config_state().changed_in_memory = true;
}

int MailerScriptHooks::run_command(std::string_view command) {
  MailerServices* services = running_services();
  if (services == nullptr) return -1;
  return services->run_command_for_cursor(command);
}

int MailerScriptHooks::match_node_condition(std::string_view condition) {
  MailerQueue* queue = mailer_queue();
  // 0 means no match, so a condition fails when no queue is registered or no node is set.
  if (queue == nullptr || !node) return 0;
  return queue->lookup().match_node_condition(condition, *node, nullptr);
}

uint32_t MailerScriptHooks::current_speed() {
  // The modem's reported connection speed goes before the port's: 33600 on a port at 115200 gives
  // 33600, while a reported 0 gives 115200.
  if (modem != nullptr && modem->state().connection.speed != 0) {
    return modem->state().connection.speed;
  }
  return line != nullptr ? static_cast<uint32_t>(line->current_speed()) : 0;
}

bool MailerScriptHooks::error_corrected() {
  return modem != nullptr && modem->state().error_corrected;
}

void MailerScriptHooks::hang_up() {
  if (modem != nullptr) modem->hang_up();
}

bool MailerScriptHooks::port_open() { return line != nullptr && line->is_open(); }

void MailerScriptHooks::drop_dtr(int ms) {
  if (line == nullptr) return;
  (void)line->set_dtr(false);
  // The pause keeps DTR low long enough for the modem to notice; without a clock the signal is
  // raised again at once.
  if (clock != nullptr) clock->sleep_ms(ms);
  (void)line->set_dtr(true);
}

MailerScripts::MailerScripts(PortVector& port, Clock& clock) : engine_(port, clock, hooks_) {
  hooks_.clock = &clock;
}

MailerScripts::~MailerScripts() {
  // Unregisters only itself, so an instance registered in the meantime stays reachable.
  if (g_scripts == this) g_scripts = nullptr;
}

int MailerScripts::run_text(std::string_view text) {
  engine_.free_script();
  // The previous script is freed before loading. If loading fails, nothing runs and -1 is
  // returned; otherwise the result is the script's own.
  if (engine_.load_script(trim_left(text)) != 0) return -1;
  return engine_.run_script();
}

}  // namespace korvex
