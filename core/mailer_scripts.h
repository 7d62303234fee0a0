// The dial and answer scripts in the running mailer: the script engine with
// hooks into the configuration, the command runner, the node lookup and the
// modem dialogue. One program-wide instance lives with the modem host; the
// answer and dial paths and the command "Script " run scripts through it.
// Thread rules: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/address.h"
#include "common/clock.h"
#include "common/port_vector.h"
#include "serial/script.h"

namespace korvex {

class ModemDialogue;
class ModemLine;

class MailerScriptHooks : public ScriptHooks {
 public:
  bool line_conditions(std::string_view line, std::string* rest) override;
  std::string substitute(std::string_view text, const std::vector<ScriptDefine>& defines) override;
  void report_line_error(int line, std::string_view file) override;
  void show_message(std::string_view text) override;
  std::string script_dir() override;
  void show_status(std::string_view text) override;
  int apply_keyword(std::string_view keyword, std::string_view value) override;
  void read_configuration_file(std::string_view path) override;
  void configuration_changed_in_memory() override;
  int run_command(std::string_view command) override;
  int match_node_condition(std::string_view condition) override;
  uint32_t current_speed() override;
  bool error_corrected() override;
  void hang_up() override;
  bool port_open() override;
  void drop_dtr(int ms) override;

  ModemDialogue* modem = nullptr;
  ModemLine* line = nullptr;
  Clock* clock = nullptr;
  // The node the current call is for (the address ADDRESS tests).
  std::optional<Address> node;
};

class MailerScripts {
 public:
  MailerScripts(PortVector& port, Clock& clock);
  ~MailerScripts();
  MailerScripts(const MailerScripts&) = delete;
  MailerScripts& operator=(const MailerScripts&) = delete;

  // Frees any script, loads the one text names and runs it when it loaded.
  // The run's result, or -1 when nothing was loaded.
  int run_text(std::string_view text);
  MailerScriptHooks& hooks() { return hooks_; }
  ScriptEngine& engine() { return engine_; }

 private:
  MailerScriptHooks hooks_;
  ScriptEngine engine_;
};

// The program-wide scripts while a modem host exists; null otherwise.
MailerScripts* mailer_scripts();
void set_mailer_scripts(MailerScripts* scripts);

}  // namespace korvex
