#include "core/mailer_queue.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/settings.h"
#include "config/configuration.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/mailer_events.h"
#include "core/mailer_netmail.h"
#include "core/session_hooks.h"
#include "core/size_format.h"
#include "outbound/queue_files.h"
#include "platform/platform.h"
#include "screen/console.h"

namespace korvex {
namespace {

// Not owned: set_mailer_queue() only stores the pointer, so whoever destroys the queue must set
// this back to null first.
MailerQueue* g_queue = nullptr;

// A negative number means the task has none, and it then uses the same flags file as task 1; 0
// stays 0.
int task_number() { return config_state().task_number < 0 ? 1 : config_state().task_number; }

// The command-line switches are laid over the settings here, and configure() comes through here
// too, so they survive a configuration reload.
QueueOptions options_now() {
  QueueOptions o = queue_options_from(settings(), own_addresses());
  const CommandLine& cl = core_state().command_line;
  o.fast_scan = cl.fast_netmail;
  o.quiet = cl.quiet_queue;
  return o;
}

NetmailOptions netmail_options_now() {
  NetmailOptions o = netmail_options_from(settings(), own_addresses(), configured_outbound_dirs());
  const Settings& s = settings();
  // The exact opposite of is_slave(): a run with no task mode given counts as master, and only a
  // given mode that is not master makes a slave.
  o.master = !s.task_mode_given || s.task_master;
  o.trace = core_state().command_line.trace_packets;
  return o;
}

bool is_slave() {
  const Settings& s = settings();
  return s.task_mode_given && !s.task_master;
}

}  // namespace

MailerQueue* mailer_queue() { return g_queue; }
void set_mailer_queue(MailerQueue* queue) { g_queue = queue; }

MailerQueue::MailerQueue(Clock& clock)
    : clock_(clock),
      lookup_(settings(), own_addresses(), clock, core_state().command_line.cache_slots) {
  // The lambda reads queue_, which is still null at this point, so the lookup must not ask for the
  // cursor until the queue below exists. The queue in turn takes references to the lookup and the
  // busy flags, which fixes the order of construction.
  lookup_.set_cursor_source([this] { return queue_->cursor(); });
  lookup_.set_status([this](std::string_view text) { show_status(text); });
  busy_ = std::make_unique<BusyFlags>(configured_outbound_dirs(), configured_busy_flag_options(), clock);
  queue_ = std::make_unique<CallQueue>(configured_outbound_dirs(), options_now(), clock, lookup_, *this,
                                       *busy_);
  packer_ = std::make_unique<NetmailPacker>(netmail_options_now(), netmail_hooks_, clock);
}

MailerQueue::~MailerQueue() {
  if (queue_) queue_->release_call_flag();
}

void MailerQueue::configure() {
  lookup_.reload(false);
  // Dial, Country, UTC, Default_OH and the user flags shape every record.
  lookup_.clear_cache();
  lookup_.set_cache_slots(core_state().command_line.cache_slots);
  lookup_.set_quiet(core_state().command_line.quiet_queue);
  lookup_.check_nodelist();
  // -X in multi-task operation: the master shares its lookup cache.
  const Settings& s = settings();
  if (core_state().command_line.save_lookup_cache && s.task_mode_given && !s.packets.empty()) {
    // The second argument tells the master from a slave. A slave picks up the shared cache in
    // next_call().
    lookup_.set_shared_cache(s.packets + "NLSTACK.TMP", s.task_master);
  } else {
    lookup_.set_shared_cache({}, false);
  }
  busy_->set_options(configured_busy_flag_options());
  queue_->set_dirs(configured_outbound_dirs());
  queue_->set_options(options_now());
  packer_->set_options(netmail_options_now());
}

void MailerQueue::restore() {
  configure();
  const Settings& s = settings();
  if (is_slave()) {
    (void)queue_->read_master_queue();
  } else if (!s.packets.empty()) {
    SavedQueue saved;
    std::string why;
    // A negative message count becomes 0 before the cast; -1 would otherwise turn into a huge
    // unsigned size.
    const size_t map_entries = static_cast<size_t>(std::max<int32_t>(s.total_messages, 0));
    // Only kRestored uses the saved data. A rejected file differs from a missing mail map just by
    // the logged reason, and both end in the full scan.
    switch (read_saved_queue(s.packets, map_entries, &saved, &why)) {
      case SavedQueueRead::kRestored:
        packer_->restore_map(saved.mail_map);
        queue_->restore(std::move(saved.queue));
        break;
      case SavedQueueRead::kRejected:
        log_line(kDefaultLogColour, "%s, the outbound is scanned instead", why.c_str());
        [[fallthrough]];
      case SavedQueueRead::kNoMailMap:
        queue_->rebuild_queue(true);
        break;
    }
  }
  read_flags();
  redraw_ = true;
}

void MailerQueue::save(int exit_code) {
  const Settings& s = settings();
  if (!is_slave() && exit_code != 3 && !s.packets.empty()) {
    std::vector<uint32_t> mail_map = packer_->saved_map();
    // Brings the map to one entry per message, the count restore() expects. With 120 messages, a
    // map of 100 gains 20 zeros and a map of 130 loses its last 10.
    mail_map.resize(static_cast<size_t>(std::max<int32_t>(s.total_messages, 0)), 0);
    Status st = write_saved_queue(s.packets, queue_->entries(), mail_map);
    if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
  }
}

void MailerQueue::write_flags() {
  const std::string path = queue_flags_path(settings().sys_path, task_number());
  Status st = write_queue_flags_file(path, queue_->flag_records());
  if (!st.ok()) log_line(kDefaultLogColour, "%s", st.message.c_str());
}

void MailerQueue::read_flags() {
  queue_->load_flag_records(
      read_queue_flags_file(queue_flags_path(settings().sys_path, task_number())));
}

bool MailerQueue::next_call(DialRequest* out) {
  if (is_slave()) lookup_.load_shared_cache();
  NodeRecord r;
  const NextCall next = queue_->next_node_to_call(&r);
  if (next == NextCall::kNone) return false;
  const DialLine* line = r.selected_line();
  if (line == nullptr) {
    // A false return means the caller has no attempt to finish, so the call flag is given back
    // here. On success it stays held until done_calling().
    queue_->release_call_flag();
    return false;
  }
  DialRequest request;
  request.address = r.address;
  request.phone = line->phone;
  request.own_prefix = line->dial;
  request.modem_flags = line->capabilities;
  request.line0_flags = r.lines.front().line_flags;
  request.line_flags = line->line_flags;
  request.prepare = r.prepare;
  request.line_number = r.selected;
  request.line_count = static_cast<int>(r.lines.size());
  request.wait_time_s = r.wait;
  *out = std::move(request);
  redraw_ = true;
  return true;
}

bool MailerQueue::event_holds(const Address& a, EventTest test, uint32_t value) {
  MailerEvents* events = mailer_events();
  return events != nullptr && events->engine().event_holds(a, static_cast<uint16_t>(test), value);
}

void MailerQueue::done_calling() { queue_->release_call_flag(); }

void MailerQueue::session_finished(bool ok, const std::vector<Address>& addresses) {
  for (const Address& a : addresses) {
    // After a failed session the marks stay, so the node keeps its urgency for the next try.
    if (ok) queue_->qflag_clear(a, kQFlagImmediate | kQFlagCrash);
    queue_->rescan_node(a);
  }
  // Written once, after all the remote's addresses are recounted, so that slaves read the final
  // state.
  queue_->write_master_queue();
  redraw_ = true;
}

void MailerQueue::record_call_failure(const Address& a) {
  queue_->qflag_set(a, kQFlagHold, settings().ch_interval);
}

bool MailerQueue::take_redraw() {
  const bool r = redraw_;
  redraw_ = false;
  return r;
}

std::vector<std::string> MailerQueue::window_lines(int* cursor) {
  std::vector<std::string> lines;
  *cursor = -1;
  const std::optional<Address> at = queue_->cursor();
  for (const QueueEntry& e : queue_->entries()) {
    const Address a = e.address;
    // The line is appended further down, so the current size is already this entry's index. A
    // cursor on an address without an entry leaves -1.
    if (at && *at == a) *cursor = static_cast<int>(lines.size());
    // Widening the first operand makes the whole sum 64-bit, so large 32-bit sizes cannot overflow
    // when added.
    const int64_t mail = int64_t{e.own_mail} + e.bso_mail;
    const int64_t hold_mail = int64_t{e.own_hold_mail} + e.bso_hold_mail;
    const int64_t files = int64_t{e.own_files} + e.bso_files + e.box + e.own_box_dir;
    const int64_t hold_files = int64_t{e.own_hold_files} + e.bso_hold_files + e.hold_box;
    const int64_t requests = int64_t{e.own_request} + e.bso_request;
    const QueueFlags* f = queue_->flags_of(a);
    char line[160];
    // The address width is a minimum, so a longer address shifts the columns after it, and text
    // beyond the buffer is cut. A node without a flags record shows 0/0/0.
    std::snprintf(line, sizeof line, "%c%-20s %5s %5s %5s %5s %s\t%s %d/%d/%d",
                  (e.state & kStateCallable) ? '*' : ' ', format_address(a).c_str(),
                  short_size(mail).c_str(), short_size(files).c_str(),
                  short_size(hold_mail).c_str(), short_size(hold_files).c_str(),
                  requests != 0 ? "R" : "-", queue_->qflag_letters(a).c_str(),
                  f != nullptr ? f->call_attempts : 0, f != nullptr ? f->handshake_failures : 0,
                  f != nullptr ? f->session_aborts : 0);
    lines.emplace_back(line);
  }
  return lines;
}

void MailerQueue::show_status(std::string_view text) {
  // The qualified name reaches the free function; unqualified, the member would call itself
  // without end.
  if (screen_active()) korvex::show_status(text);
}

void MailerQueue::run_undialable_list(const Address& a, UndialableMode mode) {
  (void)a;
  (void)mode;
  for (const ProcessCommand& command : settings().process_hook(ProcessHook::kUndialable)) {
    run_external(command.text, false);
    // Tested after each command, so the first one runs even if an exit code was already set, and a
    // nonzero code stops the rest.
    if (exit_code() != 0) break;
  }
}

void MailerQueue::pack_netmail() {
  // The event file may have been read again since the last pass.
  MailerEvents* events = mailer_events();
  packer_->set_routes(events != nullptr ? route_statements(events->engine())
                                        : std::vector<RouteStatement>{});
  packer_->netmail_packing_pass();
}

bool MailerQueue::packer_rebuilds_own_outbound() {
  const std::string& folder = settings().mail_out;
  return !folder.empty() && resolve_path_case(folder).has_value();
}

void MailerQueue::set_message_flavour(uint16_t message, Flavour target) {
  switch (target) {
    case Flavour::kCrash:
      (void)packer_->mark_message(message, kAttrCrash, false);
      break;
    case Flavour::kHold:
      (void)packer_->mark_message(message, kAttrHold, false);
      break;
    // Any flavour but Crash and Hold lands here, where true takes both attributes off instead of
    // setting them.
    default:
      (void)packer_->mark_message(message, kAttrCrash | kAttrHold, true);
      break;
  }
}

// ---------------------------------------------------------------- netmail hooks

int MailerNetmailHooks::match(std::string_view condition, const Address& a) {
  return owner_.lookup().match_node_condition(condition, a);
}

int16_t MailerNetmailHooks::hub_of(const Address& a) { return owner_.lookup().hub_of(a); }

int MailerNetmailHooks::direct_event(const Address& a) {
  MailerEvents* events = mailer_events();
  return events != nullptr ? events->engine().event_match(a, kEvDirect) : 0;
}

bool MailerNetmailHooks::deny_event(const Address& a) {
  MailerEvents* events = mailer_events();
  return events != nullptr && events->engine().event_holds(a, kEvDeny);
}

bool MailerNetmailHooks::window_open(std::string_view window) {
  // A route without a window is always open. With no schedule every window counts as open, just as
  // deny_event() then denies nothing, so mail still flows.
  if (window.empty()) return true;
  MailerEvents* events = mailer_events();
  return events == nullptr || events->engine().route_window_now(window);
}

bool MailerNetmailHooks::is_busy(const Address& a) {
  return owner_.busy().flag_test(a, FlagKind::kBusy);
}

bool MailerNetmailHooks::point_has_phone(const Address& a) {
  NodeRecord r;
  // Only the first line's phone counts, and the empty test must come before front().
  return owner_.lookup().lookup_node(a, &r) && !r.lines.empty() && !r.lines.front().phone.empty();
}

void MailerNetmailHooks::packed_own(const OwnPacked& what) {
  CallQueue& q = owner_.queue();
  // The node is counted again before it is marked. The two marks are independent, so one packing
  // can set both, each with the ch_interval time.
  q.rescan_node(what.target);
  const int32_t seconds = settings().ch_interval;
  if (what.immediate) q.queue_set_mark(what.target, kQFlagImmediate, seconds);
  if (what.crash) q.queue_set_mark(what.target, kQFlagCrash, seconds);
}

void MailerNetmailHooks::packed_bso(const Address& target) { owner_.queue().rescan_node(target); }

void MailerNetmailHooks::rebuild_own_outbound() { owner_.queue().rebuild_queue(false); }

void MailerNetmailHooks::status(std::string_view text) { owner_.show_status(text); }

int MailerNetmailHooks::to_mailbox(int number, const MessageHeader& h, const std::string& text,
                                   bool by_name) {
  return mailer_to_mailbox(number, h, text, by_name);
}

void MailerNetmailHooks::audit_reply(int number, const StoredMessage&) {
  mailer_audit_receipt(number);
}

void MailerQueue::forget_packed_messages() {
  packer_->forget_packed_messages();
  // The whole own outbound went: every mailbox is examined whole again.
  mailer_mailboxes_forget_scan_times();
}

void MailerQueue::import_packets() { import_in_scan_pass(); }
void MailerQueue::mailbox_scan() { mailer_mailbox_scan(); }
void MailerQueue::run_mailbox_commands() { mailer_run_mailbox_commands(); }

}  // namespace korvex
