// The external program runner's view of the running mailer: the port driver,
// the modem dialogue of the main loop, the screen, the title and the
// configuration. Start-up installs the port, the main loop the dialogue.
// Main thread only.
#pragma once

#include <string>

#include "core/external.h"

namespace korvex {

class ModemDialogue;
class SerialPort;

class MailerEnvironment : public ExternalEnvironment {
 public:
  // The task's port (null: no port configured) and the main loop's modem
  // dialogue (null outside the loop).
  void set_port(SerialPort* port) { port_ = port; }
  void set_modem(ModemDialogue* modem) { modem_ = modem; }

  bool port_open() override;
  bool carrier() override;
  void send_offhook() override;
  void send_onhook() override;
  void close_port() override;
  bool reopen_port() override;
  bool lock_port(int ms) override;
  void unlock_port() override;
  int port_fd() override;
  void status_line(const std::string& text) override;
  void suspend_input_threads() override;
  void resume_input_threads() override;
  void set_title(const std::string& text) override;
  void restore_title() override;
  void print_console(const std::string& text) override;
  void write_queue_flags() override;
  void read_queue_flags() override;
  bool reload_configuration() override;
  bool configuration_changed_in_memory() override;
  void reset_ring_counter() override;
  void hang_up_and_init_modem() override;
  void drop_typeahead() override;
  int answer_connected() override;
  void exit_now(int code) override;
  bool busy_hang_off() override;
  bool keep_port_closed() override;
  bool port_configured() override;

 private:
  SerialPort* port_ = nullptr;
  ModemDialogue* modem_ = nullptr;
};

// The program's one environment, installed for run_external at start-up.
MailerEnvironment& mailer_environment();

}  // namespace korvex
