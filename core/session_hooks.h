// The mailer around a mail session: busy flags, sounds, the title, commands
// and the PROCESS marks, as the session layer asks for them. One instance per
// session. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "outbound/busy_flags.h"
#include "session/mail_session.h"

namespace korvex {

// The outbound directories and the busy-flag options of this task, from the
// configuration and the command line.
OutboundDirs outbound_dirs();
BusyFlagOptions busy_flag_options();

// Start-up: removes this task's own busy flags left by a run that died.
void remove_stale_busy_flags(Clock& clock);

class CoreSessionHooks : public MailSessionHooks {
 public:
  explicit CoreSessionHooks(Clock& clock);
  ~CoreSessionHooks() override;

  int run_command(const std::string& command, const std::string& file) override;
  bool set_busy(const Address& a) override;
  void remove_busy(const Address& a) override;
  void sound(std::string_view event) override;
  void set_title(std::string_view text) override;
  std::vector<ProcessTrigger>* process_triggers() override;
  void session_finished(bool ok, const std::vector<Address>& addresses) override;

 private:
  OutboundDirs dirs_;
  std::unique_ptr<BusyFlags> busy_;
};

}  // namespace korvex
