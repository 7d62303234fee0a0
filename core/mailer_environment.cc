#include "core/mailer_environment.h"

#include <chrono>
#include <cstdio>

#include "common/settings.h"
#include "config/configuration.h"
#include "core/console_title.h"
#include "core/lifecycle.h"
#include "core/mailer_queue.h"
#include "core/reload.h"
#include "screen/console.h"
#include "serial/modem_dialogue.h"
#include "serial/serial_port.h"

namespace korvex {

bool MailerEnvironment::port_open() { return port_ != nullptr && port_->is_open(); }

bool MailerEnvironment::carrier() { return port_open() && port_->carrier() != kNoCarrier; }

// The line is kept busy while a program runs, so that callers hear BUSY
// rather than a modem nobody answers.
void MailerEnvironment::send_offhook() {
  if (modem_ != nullptr) modem_->send_modem_string(modem_->settings().offhook, false);
}

void MailerEnvironment::send_onhook() {
  if (modem_ != nullptr) modem_->send_modem_string(modem_->settings().onhook, false);
}

void MailerEnvironment::close_port() {
  if (port_ != nullptr) port_->close();
}

bool MailerEnvironment::reopen_port() { return port_ != nullptr && port_->open() == 0; }

bool MailerEnvironment::lock_port(int ms) {
  return port_ != nullptr && port_->port_lock().try_lock_for(std::chrono::milliseconds(ms));
}

void MailerEnvironment::unlock_port() {
  if (port_ != nullptr) port_->port_lock().unlock();
}

int MailerEnvironment::port_fd() { return port_open() ? port_->handle() : -1; }

void MailerEnvironment::status_line(const std::string& text) {
  if (screen_active()) show_status(text);
}

void MailerEnvironment::suspend_input_threads() {
  if (screen_active()) suspend_screen();
}

void MailerEnvironment::resume_input_threads() {
  if (core_state().screen_started) resume_screen();
}

void MailerEnvironment::set_title(const std::string& text) {
  save_console_title();
  console_title("%s", text.c_str());
}

void MailerEnvironment::restore_title() { restore_console_title(); }

void MailerEnvironment::print_console(const std::string& text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

void MailerEnvironment::write_queue_flags() {
  if (MailerQueue* queue = mailer_queue()) queue->write_flags();
}

void MailerEnvironment::read_queue_flags() {
  if (MailerQueue* queue = mailer_queue()) queue->read_flags();
}

// A reload like any other (its errors are logged, Total_Messages stays);
// the runner ends the run when it fails.
bool MailerEnvironment::reload_configuration() {
  return reload_if_changed() != ReloadResult::kFailed;
}

bool MailerEnvironment::configuration_changed_in_memory() {
  return config_state().changed_in_memory;
}

void MailerEnvironment::reset_ring_counter() {
  if (modem_ != nullptr) modem_->state().ring_count = 0;
}

// After the operator's shell or terminal program the modem may be in any
// state: hang up a call left up, go back to BAUD and initialise.
void MailerEnvironment::hang_up_and_init_modem() {
  if (modem_ == nullptr) return;
  if (carrier()) modem_->hang_up();
  if (port_ != nullptr) port_->set_current_speed(static_cast<long>(settings().baud));
  modem_->initialise();
}

void MailerEnvironment::drop_typeahead() { key_queues().clear_keys(); }

int MailerEnvironment::answer_connected() {
  return modem_ != nullptr ? modem_->answer(true) : -1;
}

void MailerEnvironment::exit_now(int code) { exit_at_once(code); }

bool MailerEnvironment::busy_hang_off() { return settings().busy_hang_off; }
bool MailerEnvironment::keep_port_closed() { return settings().keep_port_closed; }

bool MailerEnvironment::port_configured() {
  const Settings& s = settings();
  return s.port_index >= 0 || !s.port_name.empty();
}

MailerEnvironment& mailer_environment() {
  static MailerEnvironment environment;
  return environment;
}

}  // namespace korvex
