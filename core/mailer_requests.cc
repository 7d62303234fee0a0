/*
 * Answers a remote's file requests during a session, using request lists that are shared by the
 * whole process and reloaded from the settings. The first serving call makes a server bound to the
 * caller's send list; later calls with the same list reuse it, and the report and traffic go to
 * that server. While working, the server asks back through the hooks, which pass its questions to
 * the session's owner, the node conditions or the settings.
 */
#include "core/mailer_requests.h"

#include "common/clock.h"
#include "common/settings.h"
#include "config/configuration.h"
#include "config/time_window.h"
#include "core/lifecycle.h"
#include "core/session_hooks.h"
#include "netmail/netmail_packer.h"
#include "platform/platform.h"

namespace korvex {

RequestLists& request_lists() {
  static RequestLists lists;
  return lists;
}

void reload_request_lists(bool forced) {
  const Settings& s = settings();
  RequestLists& lists = request_lists();
  // An empty setting clears the list, so that a directory dropped from the configuration is no
  // longer served after a reload; the aliases below go the same way.
  if (s.freq_dir.empty()) {
    lists.set_dirs({});
  } else {
    (void)lists.load_request_dirs(s.freq_dir, forced);
  }
  if (s.freq_ndx.empty()) {
    lists.set_aliases({});
  } else {
    (void)lists.load_request_aliases(s.freq_ndx, forced);
  }
}

RequestServer& SessionRequests::server_for(const SessionFacts& facts, SendList& list) {
  // The address of the send list decides reuse. The facts are read only when a server is made, so
  // later changes to them go unnoticed while the same list comes in.
  if (!server_ || list_ != &list) {
    const Settings& s = settings();
    RequestSession session;
    session.remote = facts.remote_main;
    session.remote_sysop = facts.remote_sysop;
    session.work_dir = facts.work_dir;
    session.speed = facts.connect_speed;
    session.send_restricted = facts.send_restriction != kSendFree;
    session.own = own_addresses();
    session.packet_password = packet_password(s.security_list, facts.remote_main);
    session.extended_log = core_state().command_line.extended_log;
    server_ =
        std::make_unique<RequestServer>(s, request_lists(), session, *this, list, system_clock());
    list_ = &list;
  }
  return *server_;
}

int SessionRequests::serve(const SessionFacts& facts, SendList& list) {
  RequestServer& server = server_for(facts, list);
  // A reused server may have added files in earlier calls, so the difference counts: 2 before and
  // 5 after return 3.
  const int before = server.files_added();
  (void)server.serve_requests();
  return server.files_added() - before;
}

void SessionRequests::serve_line(const SessionFacts& facts, SendList& list, std::string_view line,
                                 bool first) {
  (void)server_for(facts, list).serve_request_line(line, first);
}

void SessionRequests::write_report(int64_t kb) {
  // No server exists until a request was served; then there is nothing to report.
  if (server_) (void)server_->write_request_report(kb);
}

void SessionRequests::add_traffic(int64_t kb) {
  if (server_) server_->add_request_traffic(kb);
}

bool SessionRequests::carrier() { return owner_.carrier_present(); }

bool SessionRequests::in_request_time() {
  // FREQ_Time is read on the local clock.
  return minutes_left_in_window(settings().freq_time, local_seconds(system_clock().now_seconds())) >
         0;
}

int SessionRequests::match_node_condition(std::string_view condition, const Address& a) {
  return mailer_node_condition(condition, a);
}

int SessionRequests::run_command(const std::string& command, const std::string& file) {
  return owner_.run_command(command, file);
}

void SessionRequests::status(std::string_view text) { owner_.show_status(text); }

}  // namespace korvex
