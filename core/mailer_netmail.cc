#include "core/mailer_netmail.h"

#include <cstdio>
#include <vector>

#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/settings.h"
#include "common/text.h"
#include "config/configuration.h"
#include "core/external.h"
#include "core/lifecycle.h"
#include "core/mailer_events.h"
#include "core/mailer_queue.h"
#include "core/mailer_services.h"
#include "core/session_hooks.h"
#include "lang/message_names.h"
#include "netmail/mailbox.h"
#include "netmail/netmail_import.h"
#include "netmail/receipts.h"
#include "netmail/remote_execute.h"
#include "netmail/robot_commands.h"
#include "netmail/robot_message.h"
#include "netmail/transit_requests.h"
#include "nodelist/node_lookup.h"
#include "platform/platform.h"
#include "session/emsi.h"
#include "session/session_files.h"

namespace korvex {
namespace {

ImportSession g_session;

std::vector<Mailbox> g_boxes;
uint64_t g_boxes_generation = ~uint64_t{0};
std::string g_indicator;

std::vector<Mailbox>& boxes() {
  if (g_boxes_generation != config_state().generation) {
    g_boxes = mailboxes_from(settings().mail_boxes, own_addresses());
    g_boxes_generation = config_state().generation;
  }
  return g_boxes;
}

RobotFolder robot_folder() {
  const Settings& s = settings();
  RobotFolder f;
  f.mail_out = s.mail_out;
  f.own = own_addresses();
  f.server_notify_set = s.k_server_notify_set;
  f.server_notify = s.k_server_notify;
  f.optimal_fill = s.optimal_msg_fill;
  return f;
}

Address current_node() { return core_state().session_remote.value_or(Address{0, 0, 0, 0}); }

// A robot message of ours: the packer takes its number as new.
void made_robot_message(int number) {
  if (number <= 0) return;
  if (MailerQueue* q = mailer_queue()) q->packer().forget_message(number);
}

void show(std::string_view text) {
  if (MailerServices* s = running_services()) s->show_status(text);
}

std::string address_text(const Address& a) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  return buf;
}

// A file the robot may send: a plain name in the inbound, nothing that
// climbs out of it.
std::string inbound_file(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return {};
  }
  const std::string& inbound = settings().files;
  if (inbound.empty()) return {};
  const std::optional<DirEntry> found = find_file(inbound, name);
  return found && !found->is_dir ? path_join(inbound, found->real_name) : std::string();
}

RemoteExecGate gate_for(const RobotRequest& r, std::string command) {
  const Settings& s = settings();
  RemoteExecGate g;
  g.command = std::move(command);
  g.sender_allowed =
      !s.remote_exec.empty() && mailer_node_condition(s.remote_exec, r.requester) != 0;
  g.all_rights = true;  // the dispatcher asks only with the k-password
  g.in_session = g_session.known;
  g.protected_session = g_session.protected_session;
  g.session_addresses = g_session.addresses;
  return g;
}

class MailerRemoteExecHooks : public RemoteExecHooks {
 public:
  explicit MailerRemoteExecHooks(const RobotRequest& r) : r_(r) {}
  int run(const std::string& command_line) override {
    return korvex::run_external(command_line, false);
  }
  void deliver_report(const std::string& report_path) override {
    RobotMessage m;
    m.dest = r_.requester;
    m.to = r_.from;
    m.subject = "K-Server report";
    m.template_file = report_path;
    m.current_node = current_node();
    m.attributes = kAttrPrivate | kAttrKillSent | kAttrLocal;
    m.kludge_flags = kRobotDir;
    const RobotFolder folder = robot_folder();
    made_robot_message(create_robot_message(folder, m, system_clock()));
    const Settings& s = settings();
    if (s.k_server_notify_set && s.k_server_notify.zone != 0) {
      m.dest = s.k_server_notify;
      m.to = "SysOp";
      made_robot_message(create_robot_message(folder, m, system_clock()));
    }
  }

 private:
  const RobotRequest& r_;
};

class MailerRobotActions : public RobotActions {
 public:
  bool request_files(const RobotRequest& r, std::string_view file, std::string_view list) override {
    MailerEvents* events = mailer_events();
    if (events == nullptr) return false;
    RobotMessage m;
    m.subject = std::string(file);
    m.attributes = kAttrPrivate | kAttrKillSent | kAttrLocal | kAttrFileRequest;
    m.kludge_flags = kRobotDir;
    if (events->robot_messages_for_list(list, m, true) < 0) return false;
    (void)record_transit_request(settings().sys_path, own_addresses(), r.requester, list, file);
    return true;
  }
  bool callback(const RobotRequest& r, std::string_view target) override {
    std::string_view word = next_word(target, nullptr);
    word = word.substr(0, word.find_first_of("|!"));
    MailerServices* s = running_services();
    if (s == nullptr || word.empty()) return false;
    if (word[0] == '#' && !dialable_phone(word.substr(1))) {
      log_line(kDefaultLogColour, "! Callback for %s: '%s' is not a phone number to dial",
               address_text(r.requester).c_str(), std::string(word).c_str());
      return false;
    }
    log_line(kDefaultLogColour, "Callback for %s: %s", address_text(r.requester).c_str(),
             std::string(word).c_str());
    return s->request_immediate_call(word, true);
  }
  bool execute(const RobotRequest& r) override {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilTime t = civil_time(local_seconds(system_clock().now_seconds()));
    char date[40];
    std::snprintf(date, sizeof date, "%02d %3.3s %02d  %02d:%02d:%02d", t.day,
                  kMonths[(t.month + 11) % 12], t.year % 100, t.hour, t.minute, t.second);
    char title[200];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(title, sizeof title, message(kMsgServerReport), date);
#pragma GCC diagnostic pop
    MailerRemoteExecHooks hooks(r);
    return remote_execute(gate_for(r, settings().remote_exec_command), r.requester, r.text,
                          choose_work_dir(settings()), title, hooks) == 0;
  }
  bool set(const RobotRequest& r, std::string_view setting) override {
    // A setting can name commands the mailer runs: it takes what EXEC takes.
    const std::string refusal = remote_exec_refusal(gate_for(r, "SET"), r.requester);
    if (!refusal.empty()) {
      log_line(kDefaultLogColour, "! Robot SET for %s refused: %s",
               address_text(r.requester).c_str(), refusal.c_str());
      return false;
    }
    MailerServices* s = running_services();
    if (!setting.empty() && setting.front() == '@') {
      return s != nullptr && s->apply_keyword(setting, {});
    }
    const size_t split = setting.find_first_of("= ");
    const std::string key(setting.substr(0, split));
    std::string_view value =
        split == std::string_view::npos ? std::string_view() : trim_left(setting.substr(split));
    if (!value.empty() && value.front() == '=') value = trim_left(value.substr(1));
    if (istarts_with(key, "Remote_Exec")) {
      log_line(kDefaultLogColour, "! Robot SET for %s refused: %s is not set by netmail",
               address_text(r.requester).c_str(), key.c_str());
      return false;
    }
    const std::string val(trim_right(value));
    if (korvex::apply_keyword(key, val, false, true) != ConfigResult::kOk) return false;
    log_line(kDefaultLogColour, "%s '%s'='%s'", message(kMsgNetmailSetting), key.c_str(),
             val.c_str());
    return true;
  }
  bool poll(const RobotRequest&, std::string_view list) override {
    MailerEvents* events = mailer_events();
    if (events == nullptr) return false;
    RobotMessage m;
    m.subject = "Poll";
    m.attributes = kAttrPrivate | kAttrKillSent | kAttrLocal;
    m.kludge_flags = kRobotDir;
    return events->robot_messages_for_list(list, m, true) >= 0;
  }
  bool attach(const RobotRequest& r, std::string_view file, std::string_view list) override {
    return send_file(r, file, list, false);
  }
  bool post(const RobotRequest& r, std::string_view file, std::string_view list) override {
    return send_file(r, file, list, true);
  }

 private:
  bool send_file(const RobotRequest& r, std::string_view file, std::string_view list,
                 bool bulletin) {
    MailerEvents* events = mailer_events();
    const std::string path = inbound_file(file);
    if (path.empty()) {
      log_line(kDefaultLogColour, "! Robot command of %s: '%s' is no file of the inbound",
               address_text(r.requester).c_str(), std::string(file).c_str());
      return false;
    }
    if (events == nullptr) return false;
    RobotMessage m;
    m.current_node = current_node();
    if (bulletin) {
      m.subject = "Bulletin";
      m.template_file = path;
      m.attributes = kAttrPrivate | kAttrKillSent | kAttrLocal;
    } else {
      m.subject = path;
      m.attributes = kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrLocal;
    }
    return events->robot_messages_for_list(list, m, false) >= 0;
  }
};

class MailerImportHooks : public ImportHooks {
 public:
  bool robot_command(const RobotRequest& r) override {
    const Settings& s = settings();
    MailerRobotActions actions;
    return carry_out_robot_command(r, {s.k_password, s.freq_password, s.callback_password},
                                   actions) == RobotOutcome::kConsumed;
  }
  void return_receipt(const std::string& path) override {
    made_robot_message(send_receipt(robot_folder(), path, kReturnReceipt,
                                    core_state().system_directory, current_node(), system_clock()));
  }
  bool transit_files_allowed(const Address& orig, const Address& sender,
                             const Address& dest) override {
    const Settings& s = settings();
    const bool from =
        s.transit_files_from.empty() || (mailer_node_condition(s.transit_files_from, orig) != 0 &&
                                         mailer_node_condition(s.transit_files_from, sender) != 0);
    const bool to =
        s.transit_files_for.empty() || mailer_node_condition(s.transit_files_for, dest) != 0;
    return from && to;
  }
  void disk_full() override { set_exit_code(kExitDiskFull); }
  void arcmail_received() override { mark(kTriggerArcmail); }
  void netmail_received() override { mark(kTriggerNetmail); }
  void unpack_sound() override {
    if (MailerServices* s = running_services()) s->sound(kSoundUnpack);
  }
  void status(std::string_view text) override { show(text); }

 private:
  static void mark(uint8_t kind) {
    for (ProcessTrigger& t : settings().process_triggers) {
      if (t.kind & kind) t.kind |= kTriggerRunMark;
    }
  }
};

ImportOptions import_options() {
  const Settings& s = settings();
  ImportOptions o;
  o.mail_in = s.mail_in;
  o.inbound = s.files;
  o.own = own_addresses();
  o.optimal_fill = s.optimal_msg_fill;
  o.kill_transit = s.kill_transit;
  o.kill_empty = s.kill_empty;
  o.audit_rrq = s.audit_rrq_msg;
  o.k_password = s.k_password;
  o.security = s.security_list;
  o.utc_offset = s.utc_offset;
  return o;
}

MailboxMoveOptions move_options(const std::string& dir) {
  const Settings& s = settings();
  MailboxMoveOptions o;
  o.mail_out = s.mail_out;
  o.optimal_fill = s.optimal_msg_fill;
  o.kill_transit = s.kill_transit;
  o.main = own_addresses().main;
  o.free_bytes = disk_free(dir_exists(dir) ? dir : path_dir(path_with_slash(dir)));
  return o;
}

}  // namespace

void note_import_session(const EmsiResult& r, const AddressWithDomain& presented) {
  g_session = ImportSession{};
  g_session.known = r.remote.address.zone > 0;
  g_session.remote = r.remote;
  g_session.addresses.push_back(r.remote.address);
  for (const AddressWithDomain& a : r.remote_akas) g_session.addresses.push_back(a.address);
  g_session.presented = presented.address;
  g_session.protected_session = r.protected_session;
  const Settings& s = settings();
  g_session.inbound =
      r.protected_session || s.files_unsecured.empty() ? s.files : s.files_unsecured;
}

void forget_import_session() { g_session = ImportSession{}; }

int mailer_import_packets(const std::string& dir, const std::string& mask) {
  const Settings& s = settings();
  if (!s.unpack || dir.empty()) return kImportDone;
  if (s.mail_in.empty()) return kImportDone;  // nowhere to store netmail: left for others
  MailerImportHooks hooks;
  return import_packets(import_options(), g_session, hooks, system_clock(), dir, mask);
}

int import_work_packets(const std::string& mask) {
  return mailer_import_packets(choose_work_dir(settings()), mask);
}

void import_in_scan_pass() {
  (void)import_work_packets({});
  const std::string& from = settings().unpack_from;
  if (!from.empty()) (void)mailer_import_packets(from, {});
}

void import_after_session() {
  (void)import_work_packets({});
  const std::string work = choose_work_dir(settings());
  (void)forward_transit_requests(settings().sys_path, path_join(work, "INBOUND.TMP"),
                                 robot_folder(), system_clock());
  forget_import_session();
}

int mailer_to_mailbox(int number, const MessageHeader& h, const std::string& text, bool by_name) {
  const Settings& s = settings();
  std::vector<Mailbox>& list = boxes();
  const Address dest{h.dest_zone, h.dest_net, h.dest_node, h.dest_point};
  Mailbox* b = by_name ? mailbox_for_name(list, h.to) : mailbox_for_address(list, dest, s.mail_out);
  if (b == nullptr) return 0;
  if (by_name && b->has_forward()) {
    log_line(kDefaultLogColour, "%s %d %s %s,%s", message(kMsgMailboxMessage), number,
             message(kMsgMailboxGoesTo), h.to.c_str(), format_address(b->forward).c_str());
  } else {
    log_line(kDefaultLogColour, "%s %d %s %s", message(kMsgMailboxMessage), number,
             message(kMsgMailboxGoesTo),
             by_name ? h.to.c_str() : format_address(b->key_address).c_str());
  }
  bool full = false;
  if (move_to_mailbox(move_options(b->directory), h, text, b->directory, b->forward, system_clock(),
                      &full) < 0) {
    if (full) set_exit_code(kExitDiskFull);
    log_line(kDefaultLogColour, "? %s", message(kMsgMailboxMoveFailed));
    return -1;
  }
  b->new_mail = true;
  return 1;
}

void mailer_mailbox_scan() {
  const Settings& s = settings();
  std::vector<Mailbox>& list = boxes();
  g_indicator.clear();
  if (list.empty()) return;
  MailboxScanOptions o;
  o.export_dir = s.mail_boxes_export.empty() ? s.mail_out : s.mail_boxes_export;
  if (o.export_dir.empty()) return;
  o.move = move_options(o.export_dir);
  o.own = own_addresses();
  o.quiet = core_state().command_line.quiet_queue;
  for (const Mailbox& b : list) {
    if (!o.quiet) show(std::string(message(kMsgScanningMailbox)) + " " + b.key_text());
  }
  g_indicator = mailbox_scan(list, o, system_clock());
}

void mailer_run_mailbox_commands() {
  std::vector<Mailbox>& list = boxes();
  MailerServices* s = running_services();
  for (;;) {
    if (exit_code() != 0) return;
    Mailbox* next = nullptr;
    for (Mailbox& b : list) {
      if (b.new_mail && !b.command.empty()) {
        next = &b;
        break;
      }
    }
    if (next == nullptr) break;
    next->new_mail = false;
    const std::string command = next->command;
    if (s != nullptr) (void)s->run_command_for_cursor(command);
    // A reload may have replaced the list.
    if (&list != &boxes() || list.empty()) break;
  }
  if (!g_indicator.empty()) show(g_indicator + " ");
}

void mailer_mailboxes_forget_scan_times() {
  for (Mailbox& b : boxes()) {
    b.last_scan = 0;
    b.lastread_mtime = 0;
  }
}

void mailer_audit_receipt(int number) {
  const Settings& s = settings();
  if (!s.audit_send_msg || s.mail_out.empty()) return;
  made_robot_message(send_receipt(robot_folder(), message_path(s.mail_out, number), kAuditReceipt,
                                  core_state().system_directory, current_node(), system_clock()));
}

}  // namespace korvex
