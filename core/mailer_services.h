// The main loop's services in the running mailer: the program-wide exit
// code, the console's key queues and screen, the port driver, the
// configuration and the external program runner. The queue, events,
// netmail and busy-flag hooks stay at their empty defaults until those
// subsystems are joined. Main thread only.
#pragma once

#include <optional>

#include "common/address.h"
#include "core/main_loop.h"
#include "events/macros.h"

namespace korvex {

class SerialPort;
class MailerServices;

// The services of the running main loop; null outside it.
MailerServices* running_services();

// The dialogue's settings: the configuration's with the command line's modem
// options.
ModemSettings mailer_modem_settings(const Settings& settings);

// The result of a command list that was cut short (exit code, reload), and
// of a command that asks its list to stop.
inline constexpr int kListStopped = -2;

// "EXIT" + the task number in two hexadecimal digits + ".BAT" in the system
// directory, written executable; an empty text writes nothing.
std::string exit_batch_path(const std::string& system_directory, int task);
void write_exit_batch_text(std::string_view expanded);

class MailerServices : public LoopServices {
 public:
  explicit MailerServices(SerialPort* port) : port_(port) {}

  int exit_code() override;
  void set_exit_code(int code) override;
  bool key_waiting() override;
  KeyCode take_key() override;
  void drop_type_ahead() override;
  bool screen_key(KeyCode key) override;
  bool screen_hidden() override;
  bool headless() override;
  void show_status(std::string_view text) override;
  void set_title(std::string_view text) override;
  void set_countdown(std::string_view text) override;
  void toggle_port_status() override;
  std::string prompt(std::string_view title, std::string_view label) override;
  bool prompt_fields(std::string_view title, const std::vector<std::string>& labels,
                     std::vector<std::string>* values) override;
  void show_text(std::string_view title, const std::vector<std::string>& lines) override;
  void show_node_info(bool ask_address) override;
  void run_queue_editor() override;
  void show_user_keys() override;
  void sound(uint16_t code) override;
  int64_t activity_time() override;
  bool open_port() override;
  void close_port() override;
  int run_command_list(const CommandList& list, bool interactive) override;
  void run_command(std::string_view command) override;
  // A command with the queue cursor's address as its macro address (modem
  // response actions, mailbox commands, events).
  int run_command_for_cursor(std::string_view command);
  // A command in a context the caller made (the session's remote and a
  // received file).
  int run_in_context(std::string_view command, const MacroContext& context) {
    return run_one(command, context);
  }
  // The answered caller goes to the BBS: PROCESS BBS's first command, an
  // Exit with its errorlevel or a program run with the port.
  int bbs_handoff(bool reinitialise);
  // A modem response action: logged, run for the queue cursor.
  void run_response_action(const ExternResponse& entry);
  // The exit batch file: the text expanded, with a line end.
  void write_exit_batch(std::string_view text, bool queue_cursor);
  void clear_run_marks() override;
  void run_session_lists() override;
  // The netmail import of the post-session pass.
  void import_netmail() override;
  int reload_configuration() override;
  void forget_configuration_time() override;
  bool configuration_changed_in_memory() override;
  bool apply_keyword(std::string_view keyword, std::string_view value) override;
  ModemSettings modem_settings(const Settings& settings) override;
  std::string system_directory() override;
  int run_external(std::string_view command) override;
  int task_number() override;
  int run_events() override;
  void log_events_map() override;

  // The call queue (core/mailer_queue.h).
  void rescan_marked_nodes() override;
  void scan_outbound() override;
  void scan_netmail() override;
  void refresh_outbound() override;
  void rescan_outbound() override;
  bool queue_kept() override;
  bool take_nodelist_changed() override;
  bool queue_empty() override;
  int callable_entries() override;
  void sort_queue_when_marked() override;
  bool next_call(DialRequest* request) override;
  void done_calling() override;
  void remember_queue_cursor() override;
  void restore_queue_cursor() override;
  void remove_finished_entries() override;
  void redraw_queue() override;
  void toggle_queue_flag(int flag) override;
  void set_queue_flag(std::string_view address, int flag, bool set) override;
  void move_queue_cursor(KeyCode key) override;
  void remove_cursor_outbound() override;
  void change_cursor_flavour(char flavour) override;
  bool request_immediate_call(std::string_view target, bool next_line) override;
  void immediate_call_ended() override;

 private:
  // Runs a list's commands in order with the context's macros; stops at the
  // exit code or when a reload replaced the lists. kStopped then.
  int run_commands(const CommandList& list, const MacroContext& context);
  int run_one(std::string_view command, const MacroContext& context);
  MacroContext context_for(bool queue_cursor);
  MacroValues macro_values(const Address& node);

  SerialPort* port_;
  std::optional<Address> after_cursor_;  // the entry after the cursor when a call began
};

}  // namespace korvex
