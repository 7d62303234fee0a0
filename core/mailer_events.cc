/*
 * Loads and runs the mailer's events and carries out their actions on the queue, the outbound, the
 * netmail folder and the configuration. reload reads the event list and then the map; start_passes
 * and run_pass hand control to the engine. Actions on nodes turn a word list or condition into
 * addresses, change files or messages, and then have the queue rescan or repack. The queue and the
 * running services are looked up on each call and may be null, for which the actions have a
 * fallback or do nothing. The program's exit code is shared state: an action can set it, and
 * start_passes stops on it.
 */
#include "core/mailer_events.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/mailer_queue.h"
#include "core/mailer_services.h"
#include "core/session_hooks.h"
#include "lang/message_names.h"
#include "netmail/robot_message.h"
#include "netmail/stored_message.h"
#include "nodelist/node_lookup.h"
#include "outbound/bso.h"
#include "outbound/node_outbound.h"
#include "platform/platform.h"
#include "screen/console.h"
#include "screen/key_codes.h"

namespace korvex {
namespace {

// Not owned: set_mailer_events stores the pointer as given, and mailer_events returns null until
// then.
MailerEvents* g_events = nullptr;

// A negative number means that no task was given and counts as task 1.
int task_number() { return config_state().task_number < 0 ? 1 : config_state().task_number; }

// A full address of a node list word (zone, net and node given; a missing
// point counts as 0); false for masks and other words.
bool full_address(std::string_view word, Address* out) {
  if (word.empty() || word.find_first_of("*?!~@") != std::string_view::npos) return false;
  // Parsed into a local, so *out keeps its value when the word is refused.
  Address a;
  if (parse_address(own_addresses(), word, &a) != 0) return false;
  if (a.zone < 0 || a.net < 0 || a.node < 0) return false;
  if (a.point < 0) a.point = 0;
  *out = a;
  return true;
}

// A subject split into parts of at most 71 characters at blanks; a word
// with its "|" or "!" password stays whole. One part when it fits.
constexpr size_t kSubjectMax = 71;

// Words are joined greedily: lengths 40, 30 and 20 give one part of 40 + 1 + 30 = 71 and a second
// of 20. A single word above the limit becomes a part of its own that is still too long;
// robot_messages_for_list has to check for that. Runs of blanks shrink to one blank when a split
// is needed.
std::vector<std::string> subject_parts(const std::string& subject) {
  if (subject.size() <= kSubjectMax) return {subject};
  std::vector<std::string> words;
  std::string_view rest = subject;
  for (;;) {
    const std::string_view w = next_word(rest, &rest);
    if (w.empty()) break;
    // "FILE.ZIP !PW" becomes one word here, so the password cannot end up in another message than
    // its file. A password with no word before it stands alone.
    if (!words.empty() && (w.front() == '|' || w.front() == '!')) {
      words.back() += " " + std::string(w);
    } else {
      words.emplace_back(w);
    }
  }
  std::vector<std::string> parts;
  for (const std::string& w : words) {
    if (!parts.empty() && parts.back().size() + 1 + w.size() <= kSubjectMax) {
      parts.back() += " " + w;
    } else {
      parts.push_back(w);
    }
  }
  return parts;
}

// The first matching flag wins: immediate before crash before hold. Without one of them the poll
// is an ordinary .FLO.
const char* poll_extension(uint16_t flavour) {
  if (flavour & kFlavourImmediate) return ".ILO";
  if (flavour & kFlavourCrash) return ".CLO";
  if (flavour & kFlavourHold) return ".HLO";
  return ".FLO";
}

}  // namespace

// Mail routes come first, then file routes, each in the engine's order; every entry becomes a
// statement for one of the two kinds, not both.
std::vector<RouteStatement> route_statements(const EventEngine& engine) {
  std::vector<RouteStatement> out;
  auto add = [&out](const RouteEntry& e, bool files) {
    RouteStatement st;
    st.mail = !files;
    st.files = files;
    st.match_origin = e.origin;
    st.condition = e.nodes;
    st.window = e.window;
    // The zone of the target doubles as a marker for hub, host or boss. In those cases st.address
    // keeps its default, so readers must look at st.target first.
    switch (e.target.zone) {
      case kRouteHub:
        st.target = RouteTarget::kHub;
        break;
      case kRouteHost:
        st.target = RouteTarget::kHost;
        break;
      case kRouteBoss:
        st.target = RouteTarget::kBoss;
        break;
      default:
        st.target = RouteTarget::kAddress;
        st.address = e.target;
        break;
    }
    out.push_back(std::move(st));
  };
  for (const RouteEntry& e : engine.mail_routes()) add(e, false);
  for (const RouteEntry& e : engine.file_routes()) add(e, true);
  return out;
}

MailerEvents* mailer_events() { return g_events; }
void set_mailer_events(MailerEvents* events) { g_events = events; }

// The name carries the low eight bits of the task number as two hex digits: task 26 uses
// EVENTS.$1A. Tasks thus keep separate maps in one folder.
std::string MailerEvents::map_path() const {
  char name[16];
  std::snprintf(name, sizeof name, "EVENTS.$%02X", task_number() & 0xFF);
  return settings().sys_path + name;
}

// Without force, the list is read on the first call and afterwards when the engine sees that the
// file has changed.
void MailerEvents::reload(bool forced) {
  const std::string path = resolve_file_name(config_state(), settings().event_list);
  if (!forced && loaded_once_ && !engine_.file_changed(path)) return;
  // Taken before the flag is set, because the pause after errors is longer on the first load (3000
  // against 400). The flag is set even if the load then reports errors, so an unchanged file is
  // not read again at each call.
  const bool first_call = !loaded_once_;
  loaded_once_ = true;
  const int errors = engine_.load_events(path);
  if (errors > 0 && config_state().hooks.pause) config_state().hooks.pause(first_call ? 3000 : 400);
  // The map is read after the events, and again after each reload; the command line can ask for a
  // fresh map, which leaves the saved one unread.
  if (!core_state().command_line.fresh_events_map) engine_.load_map(map_path());
}

// Two passes, the first with the engine's start flag. The exit code is tested as well as the
// result, since an action may have set it while the engine went on; without the test after the
// first pass, the second would run in a program about to end.
int MailerEvents::start_passes() {
  int r = engine_.run_events_until_idle(true, map_path());
  if (r == kEventsExited || korvex::exit_code() != 0) return kEventsExited;
  r = engine_.run_events_until_idle(false, map_path());
  if (r == kEventsExited || korvex::exit_code() != 0) return kEventsExited;
  return r;
}

// Returns the engine's result as it is; unlike start_passes it does not look at the exit code.
int MailerEvents::run_pass() { return engine_.run_events_until_idle(false, map_path()); }

void MailerEvents::log_map() {
  if (screen_active()) show_status("Logging Events MAP..");
  // The listing goes through "%s" so that a percent sign in an event is not taken as a format.
  for (const std::string& line : engine_.map_listing())
    log_line(kDefaultLogColour, "%s", line.c_str());
}

void MailerEvents::save_map() {
  if (!engine_.save_events_map(map_path())) {
    log_line(kDefaultLogColour, "%s %s", message(kMsgCannotOpen), map_path().c_str());
  }
}

void MailerEvents::report_error_line(const std::string& file, int line) {
  report_line_error(config_state(), !config_state().loaded || !loaded_once_, line, file);
}

void MailerEvents::report(std::string_view text) {
  korvex::report(config_state(), !running_services(), ReportKind::kInfo, std::string(text));
}

bool MailerEvents::line_applies(std::string_view line, std::string_view* rest) {
  return line_conditions_apply(line, settings().task_master, task_number(), rest);
}

bool MailerEvents::condition_valid(std::string_view text) { return validate_condition_list(text); }

bool MailerEvents::node_matches(std::string_view condition, const Address& a) {
  return mailer_node_condition(condition, a) != 0;
}

// Gives the level itself, where node_matches reduces it to zero or not zero.
int MailerEvents::node_match_level(std::string_view condition, const Address& a) {
  return mailer_node_condition(condition, a);
}

// A task whose mode was not given is no slave, even though task_master may be false then.
bool MailerEvents::slave_task() {
  const Settings& s = settings();
  return s.task_mode_given && !s.task_master;
}

const OwnAddresses& MailerEvents::own_addresses() { return korvex::own_addresses(); }

void MailerEvents::log(std::string_view text) {
  log_line(kDefaultLogColour, "%s", std::string(text).c_str());
}

void MailerEvents::set_exit_code(int code) { korvex::set_exit_code(code); }
bool MailerEvents::exit_code_set() { return korvex::exit_code() != 0; }

// A poll is an empty flow file whose extension gives the flavour. False means that there is no
// outbound or the file could not be written.
bool MailerEvents::create_poll(const Address& a, uint16_t flavour) {
  const OutboundDirs dirs = configured_outbound_dirs();
  if (dirs.bink_outbound.empty()) return false;
  const std::string path = bso_path_for_write(dirs, a, poll_extension(flavour));
  (void)make_dirs(path_dir(path));
  // An existing file is already a reason to call, and writing "" over it would lose the entries it
  // lists.
  if (file_exists(path)) return true;
  return write_file(path, "").ok();
}

// Masks and incomplete addresses are skipped, and so are nodes that the lookup does not find or
// that have no phone. Without a queue there is no lookup, so no poll is made.
void MailerEvents::poll(std::string_view nodes, uint16_t flavour) {
  MailerQueue* q = mailer_queue();
  std::string_view rest = nodes;
  for (;;) {
    const std::string_view word = next_word(rest, &rest);
    if (word.empty()) break;
    Address a;
    if (!full_address(word, &a)) continue;
    NodeRecord r;
    if (q == nullptr || !q->lookup().lookup_node_resolved(a, &r) || r.lines.front().phone.empty())
      continue;
    // A node that already has own mail queued needs no ordinary or hold poll. Crash and immediate
    // polls are made regardless, as they change the urgency.
    if (!(flavour & (kFlavourCrash | kFlavourImmediate))) {
      const QueueEntry* e = q->queue().find(a);
      if (e != nullptr && e->own_mail != 0) {
        log_line(kDefaultLogColour, message(kMsgPollNotNeeded), format_address(a).c_str());
        continue;
      }
    }
    if (!create_poll(a, flavour)) {
      log_line(kDefaultLogColour, "Poll %s: no outbound to put it in", format_address(a).c_str());
      continue;
    }
    log_line(kDefaultLogColour, "Poll %s", format_address(a).c_str());
    q->queue().rescan_node(a);
  }
  // Nodes are rescanned one by one above, but sorting and the change notice are needed just once
  // for the whole list.
  if (q != nullptr) {
    q->queue().mark_for_sort();
    q->queue_changed();
  }
}

// An empty list means every node, and a word starting with "All" in any case is brought to the one
// spelling passed to the queue.
void MailerEvents::repack(std::string_view nodes) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  std::string condition(nodes);
  if (condition.empty() || istarts_with(condition, "All")) condition = "All";
  (void)q->queue().queue_apply(condition, kApplyRepack, 0);
}

// While the services run, the command goes through them; before that it is run directly, without
// the re-initialise flag.
void MailerEvents::exec(std::string_view command) {
  if (MailerServices* services = running_services()) {
    (void)services->run_command_for_cursor(command);
  } else {
    (void)run_external(command, false);
  }
}

// "@file" reads a whole settings file; other text is one keyword. Failures are logged and the
// events go on.
void MailerEvents::set(std::string_view setting) {
  setting = trim(setting);
  if (!setting.empty() && setting.front() == '@') {
    const std::string file(trim(setting.substr(1)));
    log_line(kDefaultLogColour, message(kMsgEventSettingsFile), file.c_str());
    ConfigReading reading(program_config());
    if (read_configuration_file(reading, resolve_file_name(config_state(), file)) !=
        ConfigResult::kOk)
      log_line(kDefaultLogColour, "%s '%s'", message(kMsgEventNotApplied), file.c_str());
    return;
  }
  // Keyword and value split at the first '=' or blank.
  const size_t split = setting.find_first_of("= ");
  const std::string key(setting.substr(0, split));
  std::string_view value =
      split == std::string_view::npos ? std::string_view() : setting.substr(split);
  // One '=' may follow the blank: "BAUD = 9600" splits after BAUD, leaves "= 9600" and then
  // "9600". Just one is removed, so "KEY==x" gives the value "=x". A keyword alone gets an empty
  // value.
  value = trim_left(value);
  if (!value.empty() && value.front() == '=') value = trim_left(value.substr(1));
  const std::string val(trim_right(value));
  if (korvex::apply_keyword(key, val, false, true) != ConfigResult::kOk) {
    log_line(kDefaultLogColour, "%s '%s'='%s'", message(kMsgEventNotApplied), key.c_str(),
             val.c_str());
  }
}

void MailerEvents::robot_messages(uint16_t kind, std::string_view text, uint16_t flavour) {
  // The addresses, then the file names (or, for POST, the message text):
  // split at an '=' when only addresses stand before it, else at the first
  // blank (an '=' in a posted text stays in the text).
  text = trim(text);
  // "2:5020/1 2:5020/2=A.ZIP" splits at the '=' into two addresses and a file. In "2:5020/1 Rate
  // a=b" letters stand before the '=', so the first blank splits it and the text keeps "Rate a=b".
  size_t split = text.find('=');
  if (split == std::string_view::npos ||
      text.substr(0, split).find_first_not_of("0123456789:/.*% ") != std::string_view::npos) {
    split = text.find(' ');
  }
  const std::string_view list =
      split == std::string_view::npos ? text : trim(text.substr(0, split));
  const std::string_view rest =
      split == std::string_view::npos ? std::string_view() : trim(text.substr(split + 1));
  // Immediate travels in the kludge flags as kRobotImm; the low twelve bits of the flavour go
  // straight into the message attributes.
  const bool immediate = (flavour & kFlavourImmediate) != 0;
  const uint16_t low = flavour & 0x0FFF;
  RobotMessage m;
  bool listed_only = false;
  switch (kind) {
    case kEvFreq:
    case kEvUpdFreq:
      m.subject = std::string(rest);
      m.attributes = low | kAttrFileRequest | kAttrPrivate | kAttrKillSent | kAttrLocal;
      if (kind == kEvUpdFreq) m.attributes |= kAttrFileUpdateRequest;
      m.kludge_flags = kRobotDir | (immediate ? kRobotImm : 0);
      // Requests go just to nodes with a phone in the node list and are addressed to the sysop by
      // name.
      listed_only = true;
      break;
    case kEvSend:
      m.subject = std::string(rest);
      m.attributes = low | kAttrFileAttached | kAttrPrivate | kAttrKillSent | kAttrLocal;
      break;
    case kEvPost:
      // The subject is fixed, so subject_parts gives a single part and the text makes one message
      // per address.
      m.subject = "[No subject]";
      m.body = std::string(rest);
      m.attributes = low | kAttrPrivate | kAttrKillSent | kAttrLocal;
      break;
    default:
      return;
  }
  if (kind == kEvSend || kind == kEvPost) {
    m.kludge_flags = (immediate ? kRobotImm : 0) | ((flavour & kFlavourFiles) ? kRobotDir : 0);
  }
  if (rest.empty()) {
    log_line(kDefaultLogColour, "%s '%s': nothing to send", event_kind_name(kind),
             std::string(text).c_str());
    return;
  }
  (void)robot_messages_for_list(list, m, listed_only);
}

// Returns the number of messages made, or -1 without a netmail folder or when creating one fails;
// messages written before the failure stay. The first 99 characters of the list are used.
int MailerEvents::robot_messages_for_list(std::string_view list, const RobotMessage& base,
                                          bool listed_only) {
  const Settings& s = settings();
  RobotFolder folder;
  folder.mail_out = s.mail_out;
  folder.own = korvex::own_addresses();
  folder.server_notify_set = s.k_server_notify_set;
  folder.server_notify = s.k_server_notify;
  folder.optimal_fill = s.optimal_msg_fill;
  if (folder.mail_out.empty()) {
    log_line(kDefaultLogColour, "%s: no netmail folder (mail_out)",
             message(kMsgRobotMessageFailed));
    return -1;
  }
  (void)make_dirs(folder.mail_out);
  MailerQueue* q = mailer_queue();
  int made = 0;
  std::string_view rest = list.substr(0, 99);
  for (;;) {
    const std::string_view word = next_word(rest, &rest);
    if (word.empty()) break;
    Address mask;
    if (parse_address(folder.own, word, &mask) != 0) continue;
    // A node mask ("2:5020/*") names nodes, not their points.
    if (mask.node < 0 && mask.point < 0) mask.point = 0;
    const int negative = (mask.zone < 0) + (mask.net < 0) + (mask.node < 0) + (mask.point < 0);
    if (negative > 1) continue;
    std::vector<Address> targets;
    // A complete address needs no lookup and works without a queue; a mask then matches nothing.
    if (negative == 0 || q == nullptr) {
      if (negative == 0) targets.push_back(mask);
    } else {
      targets = q->lookup().addresses_matching(mask, folder.own);
    }
    for (const Address& a : targets) {
      // Own addresses are left out, so that a mask over the own net makes no mail to oneself; the
      // server notify address is the exception when set.
      if (is_own_address(folder.own, a) && !(folder.server_notify_set && folder.server_notify == a))
        continue;
      RobotMessage m = base;
      m.dest = a;
      m.to = "SysOp";
      if (listed_only) {
        NodeRecord r;
        if (q == nullptr || !q->lookup().lookup_node_resolved(a, &r) || r.lines.empty() ||
            r.lines.front().phone.empty())
          continue;
        m.to = r.sysop;
      }
      // A subject holds 71 characters: longer file lists go in several messages.
      for (const std::string& subject : subject_parts(base.subject)) {
        if (subject.size() > kSubjectMax) {
          log_line(kDefaultLogColour,
                   "Robot message to %s: '%s' is longer than a subject holds, not sent",
                   format_address(a).c_str(), subject.c_str());
          continue;
        }
        m.subject = subject;
        const int number = create_robot_message(folder, m, clock_);
        // Running out of numbers ends the list with -1 alone. A failed write also sets exit code
        // 3, which makes start_passes stop.
        if (number == kRobotNoNumber) return -1;
        if (number == kRobotFailed) {
          korvex::set_exit_code(3);
          if (MailerServices* services = running_services())
            services->show_status(message(kMsgRobotMessageFailed));
          return -1;
        }
        // A result of 0 is neither counted nor taken as a failure.
        if (number > 0) {
          ++made;
          if (q != nullptr) q->packer().forget_message(number);
        }
      }
    }
  }
  return made;
}

void MailerEvents::drop(std::string_view nodes) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  const OutboundDirs dirs = configured_outbound_dirs();
  // Addresses are copied first, so that the queue's entries are not being walked while rescan_node
  // works on the queue.
  std::vector<Address> hit;
  for (const QueueEntry& e : q->queue().entries()) {
    const Address& a = e.address;
    if (a.zone < 1 || a.net < 0 || a.node < 0 || a.point < 0) continue;
    if (mailer_node_condition(nodes, a) != 0) hit.push_back(a);
  }
  for (const Address& a : hit) {
    log_line(kDefaultLogColour, "%s %s ", message(kMsgRescanningMail), format_address(a).c_str());
    // Empty BSO files (polls) go; the own outbound is purged.
    const NodeOutbound found = find_node_outbound(dirs, a);
    // Files with a size of 0 are the polls that create_poll makes; files with content stay.
    for (const BsoFile& f : found.bso) {
      if (file_size(f.path) == 0) (void)remove_file(f.path);
    }
    (void)purge_own_outbound(dirs, a, settings().task_master);
    // The rescan must follow the removals, or the queue would still count what has just gone.
    q->queue().rescan_node(a);
  }
  q->queue().mark_for_sort();
  q->queue_changed();
  if (MailerServices* services = running_services()) services->scan_netmail();
}

// Crash and hold bits are passed on as they are. With the files flag alone just files change; with
// the all flag, or neither, both mail and files do.
void MailerEvents::change_flavour(std::string_view nodes, uint16_t flavour) {
  MailerQueue* q = mailer_queue();
  if (q == nullptr) return;
  uint16_t argument = flavour & (kFlavourArgCrash | kFlavourArgHold);
  if (flavour & kFlavourAll) {
    argument |= kFlavourArgMail | kFlavourArgFiles;
  } else if (flavour & kFlavourFiles) {
    argument |= kFlavourArgFiles;
  } else {
    argument |= kFlavourArgMail | kFlavourArgFiles;
  }
  (void)q->queue().queue_apply(nodes, kApplyChangeFlavour, argument);
}

void MailerEvents::key_macro(std::string_view text) {
  log_line(kDefaultLogColour, "KeyMacro %-80s", std::string(text).c_str());
  (void)feed_key_macro(text);
}

// Counts down from 10 for about ten seconds, as 10 * 100 ms make one step. Esc refuses the event;
// a blank or the end of the time accepts it. Other keys are taken and ignored. Without running
// services no key can be read, so the answer is true after the full wait.
bool MailerEvents::confirm_missed(std::string_view, std::string_view) {
  MailerServices* services = running_services();
  for (int left = 10; left > 0; --left) {
    char text[16];
    std::snprintf(text, sizeof text, " %02d:%02d ", 0, left);
    if (services != nullptr) services->set_countdown(text);
    for (int tick = 0; tick < 10; ++tick) {
      if (services != nullptr && services->key_waiting()) {
        const KeyCode key = services->take_key();
        if ((key & 0xFF) == kKeyEsc) {
          services->show_status(message(kMsgEventCancelled));
          services->set_countdown("");
          return false;
        }
        if ((key & 0xFF) == ' ') {
          // The break leaves just the inner loop; with left at 0 the outer one ends too, as its
          // decrement gives -1.
          left = 0;
          break;
        }
      }
      clock_.sleep_ms(100);
    }
  }
  if (services != nullptr) {
    services->set_countdown("");
    services->show_status(message(kMsgRunningEvent));
  }
  return true;
}

// The scan comes before the redraw, so that the screen shows the queue as the events left it.
void MailerEvents::after_events() {
  if (MailerQueue* q = mailer_queue()) {
    q->queue().scan_pass();
    q->queue_changed();
  }
  if (MailerServices* services = running_services()) services->redraw_queue();
}

}  // namespace korvex
