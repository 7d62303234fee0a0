#include "core/binkp_line.h"

#include <atomic>
#include <cctype>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "core/lifecycle.h"
#include "core/mailer_events.h"
#include "core/mailer_queue.h"
#include "core/mailer_services.h"
#include "core/session_hooks.h"
#include "platform/platform.h"
#include "platform/tcp_socket.h"
#include "protocols/binkp_frame.h"
#include "session/binkp_session.h"
#include "session/handshake.h"
#include "session/session_files.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;

// The mailer's state is shared by the loop and the session threads: whoever
// runs holds this; a session lets go of it only while it waits for its socket.
std::mutex g_line_lock;
// One call of ours at a time (the queue has one call flag).
bool g_calling = false;
// Set when the task ends: running sessions stop at their next wait.
std::atomic<bool> g_stop{false};

struct Running {
  std::thread thread;
  std::atomic<bool> done{false};
  int slot = 0;  // the session's own work directory "B<slot>" in the task's
};

// The lowest slot no running session has.
int free_slot(const std::list<Running>& running) {
  for (int slot = 1;; ++slot) {
    bool used = false;
    for (const Running& r : running) used = used || r.slot == slot;
    if (!used) return slot;
  }
}

std::string session_work_dir(int slot) {
  return choose_work_dir(settings()) + "B" + std::to_string(slot) + "/";
}

// A free name in dir for name: the name itself, else the stem's last
// characters counted up ("6C99CE00.PKT", "6C99CE01.PKT", ...).
std::string free_name(const std::string& dir, const std::string& name) {
  if (!find_file(dir, name, true)) return name;
  const size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot),
                    ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n < 1000; ++n) {
    std::string number = std::to_string(n);
    std::string candidate =
        (stem.size() > number.size() ? stem.substr(0, stem.size() - number.size()) : "") + number +
        ext;
    if (!find_file(dir, candidate, true)) return candidate;
  }
  return "";
}

// After a session: what it left in its own work directory (packets,
// request lists, the session lists) joins the task's work directory, where
// the steps after a session find them; session lists are appended.
void gather_session_dir(const std::string& session_dir, const std::string& task_dir) {
  std::vector<DirEntry> entries;
  if (!list_dir(session_dir, "*", &entries).ok()) return;
  for (const DirEntry& e : entries) {
    if (e.is_dir) continue;
    const std::string from = path_join(session_dir, e.real_name);
    if (iequals(e.name, "INBOUND.TMP") || iequals(e.name, "OUTBOUND.TMP")) {
      std::string data;
      if (read_file(from, &data).ok()) {
        std::string old;
        const std::string to = path_join(task_dir, e.name);
        (void)read_file(to, &old);
        (void)write_file(to, old + data);
      }
      (void)remove_file(from);
      continue;
    }
    const std::string name = free_name(task_dir, e.name);
    if (name.empty()) continue;  // left where it is: no name free
    Status st = move_file(from, path_join(task_dir, name), false);
    if (!st.ok()) log_line(kColour, "! %s", st.message.c_str());
  }
}

// One session in its own thread (called with g_line_lock held).
void session_thread(Running* self, int fd, BinkpCall call, Clock* clock) {
  std::unique_lock<std::mutex> lock(g_line_lock);
  {
    call.shared_lock = &g_line_lock;
    call.stop = &g_stop;
    call.timeout_seconds = settings().binkp_timeout > 0 ? settings().binkp_timeout : 120;
    CoreSessionHooks hooks(*clock);
    SessionConfig config = session_config_from(settings(), own_addresses());
    BinkpResult result;
    const int outcome = run_binkp_session(fd, call, *clock, settings(), config, hooks, &result);
    MailerServices* services = running_services();
    // The steps after a session, as the modem loop runs them.
    gather_session_dir(call.work_dir, choose_work_dir(settings()));
    if (services != nullptr && result.authenticated) {
      core_state().session_remote = result.remote;
      services->import_netmail();
      services->run_session_lists();
      services->pack_netmail();
      services->scan_netmail();
    }
    if (call.calling) {
      if (MailerQueue* q = mailer_queue()) {
        if (outcome == SESSION_READY) {
          q->queue().reset_counters(call.called.address);
        } else if (!result.authenticated) {
          q->queue().count_handshake_failure(call.called.address);
        } else {
          q->queue().count_session_abort(call.called.address);
        }
      }
    }
    if (result.exit_code != 0 && services != nullptr) services->set_exit_code(result.exit_code);
    // The queue's call flag is given back when our call is over.
    if (call.calling && services != nullptr) services->done_calling();
    if (call.calling) g_calling = false;
  }
  tcp_close(fd);
  self->done = true;
}

}  // namespace

bool binkp_listen_address(const std::string& port_name, std::string* host, int* port) {
  if (port_name.size() < 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(port_name[i])) != "binkp:"[i]) return false;
  }
  const std::string rest = port_name.substr(6);
  if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
    *host = "";
    *port = std::stoi(rest.substr(0, 5));
    return *port > 0 && *port <= 65535;
  }
  if (!split_host_port(rest, binkp::kDefaultPort, host, port)) return false;
  if (*host == "*") host->clear();
  return true;
}

bool internet_address(const std::string& phone, std::string* host, int* port) {
  if (phone.empty()) return false;
  bool name_like = false;
  for (char c : phone) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) || c == '.' || c == ':' || c == '[') name_like = true;
    if (!(std::isalnum(u) || c == '.' || c == ':' || c == '[' || c == ']' || c == '-'))
      return false;
  }
  if (!name_like) return false;
  return split_host_port(phone, binkp::kDefaultPort, host, port) && !host->empty();
}

void binkp_line_loop(MailerServices& services) {
  Clock& clock = system_clock();
  std::unique_lock<std::mutex> lock(g_line_lock);
  std::string host;
  int port = 0;
  if (!binkp_listen_address(settings().port_name, &host, &port)) {
    log_line(kColour, "! binkp: bad PORT %s", settings().port_name.c_str());
    services.set_exit_code(kExitPortFailure);
    return;
  }
  std::string error;
  const int listener = tcp_listen(host, port, &error);
  if (listener < 0) {
    log_line(kColour, "! binkp: %s (%s:%d)", error.c_str(), host.c_str(), port);
    services.set_exit_code(kExitPortFailure);
    return;
  }
  log_line(kColour, "* binkp: listening on %s:%d", host.empty() ? "*" : host.c_str(),
           tcp_local_port(listener));
  flush_log();
  std::list<Running> running;
  int64_t last_pass = 0;
  while (services.exit_code() == 0) {
    for (auto it = running.begin(); it != running.end();) {
      if (it->done) {
        it->thread.join();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    const size_t limit =
        settings().binkp_sessions > 0 ? static_cast<size_t>(settings().binkp_sessions) : 1;
    // Incoming connections.
    lock.unlock();
    const int ready = tcp_wait(listener, true, false, 200);
    lock.lock();
    if (ready & 1) {
      std::string peer;
      for (int fd = tcp_accept(listener, &peer); fd >= 0; fd = tcp_accept(listener, &peer)) {
        if (running.size() >= limit) {
          log_line(kColour, "! binkp: %s refused, %zu sessions running", peer.c_str(),
                   running.size());
          std::vector<uint8_t> busy;
          binkp::encode_command(binkp::kBsy, "Too many sessions, call again later", busy);
          (void)tcp_write(fd, busy.data(), busy.size());
          tcp_close(fd);
          continue;
        }
        BinkpCall call;
        call.peer = peer;
        const int slot = free_slot(running);
        call.work_dir = session_work_dir(slot);
        Running& r = running.emplace_back();
        r.slot = slot;
        r.thread = std::thread(session_thread, &r, fd, call, &clock);
      }
    }
    // Once a second: semaphores, the schedule, and a call when the queue has one.
    if (clock.now_hundredths() - last_pass < 100) continue;
    last_pass = clock.now_hundredths();
    while (services.exit_code() == 0 && services.semaphore_pass() != 0) {
    }
    if (services.run_events() == kEventsExit) break;
    if (running.size() >= limit || g_calling) continue;
    DialRequest request;
    if (!services.next_call(&request)) continue;
    std::string call_host;
    int call_port = 0;
    if (request.address == kBareNumber ||
        !internet_address(request.phone, &call_host, &call_port)) {
      services.done_calling();
      continue;
    }
    if (MailerQueue* q = mailer_queue()) q->queue().count_call_attempt(request.address);
    log_line(kColour, "* binkp: calling %s at %s:%d", format_address(request.address).c_str(),
             call_host.c_str(), call_port);
    lock.unlock();
    const int fd = tcp_connect(call_host, call_port, 30000, &error);
    lock.lock();
    if (fd < 0) {
      log_line(kColour, "! binkp: %s", error.c_str());
      if (MailerQueue* q = mailer_queue()) q->queue().count_handshake_failure(request.address);
      services.done_calling();
      continue;
    }
    BinkpCall call;
    call.calling = true;
    call.called = {request.address, ""};
    call.from_queue = true;
    call.peer = call_host + ":" + std::to_string(call_port);
    g_calling = true;
    const int slot = free_slot(running);
    call.work_dir = session_work_dir(slot);
    Running& r = running.emplace_back();
    r.slot = slot;
    r.thread = std::thread(session_thread, &r, fd, call, &clock);
  }
  tcp_close(listener);
  g_stop = true;
  lock.unlock();
  for (Running& r : running) r.thread.join();
  g_stop = false;
}

}  // namespace korvex
