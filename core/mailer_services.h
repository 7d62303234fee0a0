// The main loop's services in the running mailer: the program-wide exit
// code, the console's key queues and screen, the port driver, the
// configuration and the external program runner. The queue, events,
// netmail and busy-flag hooks stay at their empty defaults until those
// subsystems are joined. Main thread only.
#pragma once

#include "core/main_loop.h"

namespace korvex {

class SerialPort;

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
  void show_status(std::string_view text) override;
  void set_title(std::string_view text) override;
  void set_countdown(std::string_view text) override;
  void toggle_port_status() override;
  std::string prompt(std::string_view title, std::string_view label) override;
  void sound(uint16_t code) override;
  int64_t activity_time() override;
  bool open_port() override;
  void close_port() override;
  int run_command_list(const CommandList& list, bool interactive) override;
  void run_command(std::string_view command) override;
  int reload_configuration() override;
  void forget_configuration_time() override;
  bool configuration_changed_in_memory() override;
  bool apply_keyword(std::string_view keyword, std::string_view value) override;
  ModemSettings modem_settings(const Settings& settings) override;
  std::string system_directory() override;
  int run_external(std::string_view command) override;
  int task_number() override;

 private:
  SerialPort* port_;
};

}  // namespace korvex
