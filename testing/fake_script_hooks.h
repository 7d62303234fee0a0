// A recording ScriptHooks for the script engine's tests: the settings,
// commands, hang-ups and terminal calls a script asked for are kept; the
// connection's speed, error correction, node condition results and the
// terminal mode are set by the test. Test code only; one thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "serial/script.h"

namespace korvex::testing {

// Overrides either append their arguments to a public vector or string, bump a counter, or answer
// from a public field, so a test sets the answers before the script runs and reads the records
// afterwards. Nothing here clears the records, so an object used for two scripts holds both runs.
// Dialling, transfers and DTR drops return at once, and on_command is the place where a test can
// act in mid-script.
class FakeScriptHooks : public ScriptHooks {
 public:
  std::string script_dir() override { return dir; }
  void show_status(std::string_view text) override { statuses.emplace_back(text); }
  void show_message(std::string_view text) override { messages.emplace_back(text); }
  void report_line_error(int line, std::string_view file) override {
    errors.push_back(std::string(file) + ":" + std::to_string(line));
    // The base class still gets the error, so its own handling runs besides the "file:line"
    // record.
    ScriptHooks::report_line_error(line, file);
  }
  int apply_keyword(std::string_view keyword, std::string_view value) override {
    settings.emplace_back(std::string(keyword) + "=" + std::string(value));
    return keyword_result;
  }
  void read_configuration_file(std::string_view path) override { config_files.emplace_back(path); }
  void configuration_changed_in_memory() override { changed_in_memory = true; }
  int run_command(std::string_view command) override {
    commands.emplace_back(command);
    // A set on_command decides the result and command_result is ignored; the command is already in
    // commands when the callback runs.
    return on_command ? on_command(std::string(command)) : command_result;
  }
  int match_node_condition(std::string_view condition) override {
    // The condition must match a key exactly; find() keeps unlisted ones, which give 0, from being
    // added to the map.
    auto it = conditions.find(std::string(condition));
    return it == conditions.end() ? 0 : it->second;
  }
  uint32_t current_speed() override { return speed; }
  bool error_corrected() override { return corrected; }
  void hang_up() override { ++hang_ups; }
  void drop_dtr(int ms) override { dtr_drops.push_back(ms); }
  bool terminal_mode() override { return terminal; }
  void terminal_serve() override { ++terminal_serves; }
  void terminal_show(uint8_t byte) override { terminal_screen.push_back(static_cast<char>(byte)); }
  void terminal_restart_inactivity() override { ++inactivity_restarts; }
  bool lookup_node_text(std::string_view text, NodeRecord* out) override {
    lookups.emplace_back(text);
    // A failed lookup is still recorded, but *out stays untouched.
    if (!lookup_found) return false;
    // Only the address is filled in; the record's other fields keep the caller's values.
    out->address = Address{2, 5020, 100, 0};
    return true;
  }
  int terminal_dial(const NodeRecord& node, int attempts) override {
    const DialLine* line = node.selected_line();
    // Phone "123" with 3 attempts gives "123/3"; a node without a selected line gives "/3".
    dials.push_back((line != nullptr ? line->phone : "") + "/" + std::to_string(attempts));
    return dial_result;
  }
  int terminal_zsend(std::string_view files) override {
    uploads.emplace_back(files);
    return 0;
  }
  int terminal_zreceive() override {
    ++downloads;
    return 0;
  }

  std::string dir;
  uint32_t speed = 0;
  bool corrected = false;
  bool terminal = false;
  bool lookup_found = false;
  int keyword_result = 0;
  int command_result = 0;
  int dial_result = 0;
  std::function<int(const std::string&)> on_command;
  std::map<std::string, int> conditions;

  std::vector<std::string> statuses, messages, errors, settings, config_files, commands, lookups,
      dials, uploads;
  std::vector<int> dtr_drops;
  std::string terminal_screen;
  bool changed_in_memory = false;
  int hang_ups = 0, terminal_serves = 0, inactivity_restarts = 0, downloads = 0;
};

}  // namespace korvex::testing
