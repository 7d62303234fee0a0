// The schedule: the event file compiled into events and route lists, the
// events map that remembers when each action event may run again, the
// engine pass that carries out action events, and the tests that the queue,
// the send list and the sessions ask of condition events. The mailer core
// owns one engine and implements EventHooks. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "events/event_record.h"

namespace korvex {

// One MAIL-FOR / FILES-FOR / SHARE ... line.
struct RouteEntry {
  Address target;       // all fields 19999: the hub; 19998: the net host; 19997: the boss
  bool origin = false;  // the -FROM keywords test the origin
  std::string nodes;    // node condition
  std::string window;   // time windows ("0:00-24:00" when none was given)
};

// True while one of the windows of a route's text ("hh:mm-hh:mm", or with
// days "d.hh:mm-d.hh:mm", comma separated) holds at local_seconds.
[[nodiscard]] bool route_window_open(std::string_view window, int64_t local_seconds);
inline constexpr int16_t kRouteHub = 19999;
inline constexpr int16_t kRouteHost = 19998;
inline constexpr int16_t kRouteBoss = 19997;

// What the engine asks of the running mailer. Every hook has the answer of a
// mailer without that part.
class EventHooks {
 public:
  virtual ~EventHooks() = default;

  // Reading the file.
  // Whole file text; false when it cannot be read.
  virtual bool read_file(const std::string& path, std::string* text);
  // Applies the "[...]" conditions of a line; false when it does not apply.
  virtual bool line_applies(std::string_view line, std::string_view* rest) {
    *rest = line;
    return true;
  }
  // A line error: "file line" as the configuration reports them.
  virtual void report_error_line(const std::string& file, int line) {}
  // A text for the operator (the console at start, the log later).
  virtual void report(std::string_view text) {}
  // True when every token of a node condition list is well formed.
  virtual bool condition_valid(std::string_view text) { return true; }
  // True when the node condition matches the address.
  virtual bool node_matches(std::string_view condition, const Address& a) { return false; }
  // The same as a level: 0 no match, 1 match, 2 match by an exact address.
  virtual int node_match_level(std::string_view condition, const Address& a) {
    return node_matches(condition, a) ? 1 : 0;
  }
  // True when this task is a slave (DIRECT, DYNAMIC, DENY are skipped and
  // DROP never runs).
  virtual bool slave_task() { return false; }
  virtual const OwnAddresses& own_addresses();
  // Local wall-clock seconds of a UTC moment (the schedule follows the local clock).
  virtual int64_t local_time(int64_t utc_seconds);

  // Running events.
  virtual void log(std::string_view text) {}
  virtual void set_exit_code(int code) {}
  virtual bool exit_code_set() { return false; }
  virtual void poll(std::string_view nodes, uint16_t flavour) {}
  virtual void repack(std::string_view nodes) {}
  virtual void exec(std::string_view command) {}
  virtual void set(std::string_view setting) {}
  virtual void robot_messages(uint16_t kind, std::string_view text, uint16_t flavour) {}
  virtual void drop(std::string_view nodes) {}
  virtual void change_flavour(std::string_view nodes, uint16_t flavour) {}
  virtual void key_macro(std::string_view text) {}
  // A Critical event whose window passed while the mailer was down: the
  // countdown; false when the operator cancelled it.
  virtual bool confirm_missed(std::string_view kind_name, std::string_view text) { return true; }
  // After an engine pass that did something: the scan pass and the redraw.
  virtual void after_events() {}
};

// Results of run_events.
inline constexpr int kEventsNothing = 0;
inline constexpr int kEventsExited = 9;
inline constexpr int kEventsCancelled = -1;
inline constexpr int kEventsRan = 999;

class EventEngine {
 public:
  EventEngine(Clock& clock, EventHooks& hooks) : clock_(clock), hooks_(hooks) {}

  // Reads the event file (with its includes) into fresh lists. Bad lines are
  // reported with file and line and skipped. Returns the number of error lines.
  int load_events(const std::string& path);
  // The same from a text in memory (name is used in the error reports).
  int load_events_text(std::string_view text, const std::string& name);
  // True when the file's modification time differs from the one read last
  // (a file that was missing and still is has not changed).
  bool file_changed(const std::string& path) const;

  // The events map: next-allowed times from the map file into the events
  // whose first 15 bytes match. A missing, short or damaged map changes
  // nothing. The previous-run time becomes the map's time when still unknown.
  void load_map(const std::string& path);
  [[nodiscard]] bool save_events_map(const std::string& path) const;
  // The listing lines of the map (Alt-Backspace, and on corruption).
  std::vector<std::string> map_listing() const;

  // One engine pass: at most one action event runs. 0 nothing done, 9
  // exit, -1 cancelled catch-up, else the kind code that ran.
  int run_events(bool start_mode);
  // Passes until nothing runs or an exit; the map is saved to map_path when
  // anything ran. kEventsRan when something ran, else the last result.
  int run_events_until_idle(bool start_mode, const std::string& map_path);

  // The event map test: an event of that kind in its window now whose node
  // list matches and whose parameter is 0 or above value.
  bool event_holds(const Address& a, uint16_t kind, uint32_t value = 0,
                   uint16_t* parameter = nullptr);
  // The same test as a match level (0 none, 1 match, 2 exact address) of
  // the first such event, for the routing of DIRECT events.
  int event_match(const Address& a, uint16_t kind);
  // A route line's windows hold now.
  bool route_window_now(std::string_view window);
  // The smallest LIMITIN (incoming) or LIMITOUT limit in minutes; 0 none.
  int session_limit(const Address& a, bool incoming);
  // A BREAK event is due for the node; every due BREAK event in its window
  // moves on to its next start.
  bool break_due(const Address& a);
  // The targets of SHARE lines whose window is open and whose node list
  // matches the remote.
  std::vector<Address> shared_addresses(const Address& remote);
  // A DELAYFILES event keeps this file (name without directory) back.
  bool file_delayed(std::string_view name, const Address& a);

  // After a configuration reload: SET events apply again (Critical ones only
  // inside their window).
  void configuration_reloaded();
  // A repack ran: REPACK events in their window are done until next start.
  void repack_done();

  const std::vector<EventRecord>& events() const { return events_; }
  std::vector<EventRecord>& mutable_events() { return events_; }
  const std::vector<RouteEntry>& mail_routes() const { return mail_routes_; }
  const std::vector<RouteEntry>& file_routes() const { return file_routes_; }
  const std::vector<RouteEntry>& shares() const { return shares_; }
  void set_previous_run(int64_t local_seconds) { previous_run_ = local_seconds; }
  int64_t previous_run() const { return previous_run_; }

 private:
  struct Reading;
  void read_text(Reading& r, std::string_view text, const std::string& name);
  bool parse_line(Reading& r, std::string_view line);
  bool parse_route(uint16_t kind, bool origin, std::string_view rest);
  bool parse_times(Reading& r, EventRecord base, std::string_view times, bool relative,
                   bool allow_empty);
  int64_t now();
  bool missed_while_down(const EventRecord& e, int64_t now);
  int corruption(const EventRecord& e);
  void run_action(EventRecord& e, int64_t now);
  bool matches(const EventRecord& e, const Address& a);

  Clock& clock_;
  EventHooks& hooks_;
  std::vector<EventRecord> events_;
  std::vector<RouteEntry> mail_routes_;
  std::vector<RouteEntry> file_routes_;
  std::vector<RouteEntry> shares_;
  int64_t previous_run_ = 0;  // local seconds of the last finished pass
  int64_t file_mtime_ = -1;
  std::string map_path_;
};

// Local seconds of a moment given in UTC seconds, as the platform reports it.
int64_t event_local_time(int64_t utc_seconds);

}  // namespace korvex
