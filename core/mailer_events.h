// The schedule of the running mailer: the event engine over the task's event
// file and events map, with the hooks that carry its actions out through the
// call queue, the command runner and the configuration, and the answers the
// queue, the send list and the sessions ask of its condition events.
// One per task; main thread only.
#pragma once

#include <string>
#include <vector>

#include "common/clock.h"
#include "events/event_engine.h"
#include "netmail/robot_message.h"
#include "netmail/routing.h"

namespace korvex {

class MailerEvents : public EventHooks {
 public:
  explicit MailerEvents(Clock& clock) : engine_(clock, *this), clock_(clock) {}

  EventEngine& engine() { return engine_; }

  // "<Sys_Path>EVENTS.$<task in two hex digits>".
  std::string map_path() const;
  // Reads the event file when it changed (or forced), then the map unless
  // the command line said -I.
  void reload(bool forced);
  // The configuration was read again: SET events apply again.
  void configuration_changed() { engine_.configuration_reloaded(); }

  // Start-up: the start pass, then a normal pass. The main loop's pass.
  int start_passes();
  int run_pass();
  // The map to the log (Alt-Backspace, -G at exit) and saved.
  void log_map();
  void save_map();

  // EventHooks.
  void report_error_line(const std::string& file, int line) override;
  void report(std::string_view text) override;
  bool line_applies(std::string_view line, std::string_view* rest) override;
  bool condition_valid(std::string_view text) override;
  bool node_matches(std::string_view condition, const Address& a) override;
  int node_match_level(std::string_view condition, const Address& a) override;
  bool slave_task() override;
  const OwnAddresses& own_addresses() override;
  void log(std::string_view text) override;
  void set_exit_code(int code) override;
  bool exit_code_set() override;
  void poll(std::string_view nodes, uint16_t flavour) override;
  void repack(std::string_view nodes) override;
  void exec(std::string_view command) override;
  void set(std::string_view setting) override;
  void robot_messages(uint16_t kind, std::string_view text, uint16_t flavour) override;
  void drop(std::string_view nodes) override;
  void change_flavour(std::string_view nodes, uint16_t flavour) override;
  void key_macro(std::string_view text) override;
  bool confirm_missed(std::string_view kind_name, std::string_view text) override;
  void after_events() override;

  // Robot messages (requests, attaches, posts) for every node an address
  // list names: full addresses as they are, a word with one wildcard part
  // through the nodelist index; with listed_only only nodes listed with a
  // phone number, to their sysop. Returns the number made, -1 on a failure
  // (exit code 3 set).
  int robot_messages_for_list(std::string_view list, const RobotMessage& base, bool listed_only);

  // A poll of one node: an empty flow file of the flavour in the BSO, so
  // that the queue calls it. False when no BSO is configured.
  bool create_poll(const Address& a, uint16_t flavour);

 private:
  EventEngine engine_;
  Clock& clock_;
  bool loaded_once_ = false;
};

// The route lines of the event file as the netmail packer's routing
// statements: the list for mail, then the list for files, each in file order.
[[nodiscard]] std::vector<RouteStatement> route_statements(const EventEngine& engine);

// The running task's schedule; null before start-up made it.
MailerEvents* mailer_events();
void set_mailer_events(MailerEvents* events);

}  // namespace korvex
