// The call queue of the running mailer: the queue with this task's busy
// flags and the substitution-list node lookup; its start-up restore and
// shutdown save; the hooks it asks of the mailer (status line, command list
// for undialable nodes, redraw); and what the main loop, the modem dialogue
// and the sessions ask of it. One per task; main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "netmail/netmail_packer.h"
#include "nodelist/node_lookup.h"
#include "outbound/busy_flags.h"
#include "outbound/call_queue.h"
#include "serial/modem_host.h"

namespace korvex {

// The netmail packer's view of the running mailer: busy flags, the node
// lookup, the queue entry of what was packed, the status line.
class MailerNetmailHooks : public NetmailHooks {
 public:
  explicit MailerNetmailHooks(class MailerQueue& owner) : owner_(owner) {}
  int match(std::string_view condition, const Address& a) override;
  int16_t hub_of(const Address& a) override;
  // The schedule: DIRECT and DENY events, the windows of route lines.
  int direct_event(const Address& a) override;
  bool deny_event(const Address& a) override;
  bool window_open(std::string_view window) override;
  bool is_busy(const Address& a) override;
  bool point_has_phone(const Address& a) override;
  void packed_own(const OwnPacked& what) override;
  void packed_bso(const Address& target) override;
  void rebuild_own_outbound() override;
  void status(std::string_view text) override;
  int to_mailbox(int number, const MessageHeader& h, const std::string& text,
                 bool by_name) override;
  void audit_reply(int number, const StoredMessage& m) override;

 private:
  class MailerQueue& owner_;
};

class MailerQueue : public QueueHooks {
 public:
  explicit MailerQueue(Clock& clock);
  ~MailerQueue() override;

  CallQueue& queue() { return *queue_; }
  NodelistLookup& lookup() { return lookup_; }
  BusyFlags& busy() { return *busy_; }

  // Settings and command-line switches into the queue; again after every
  // configuration reload.
  void configure();

  // Start-up: a slave takes the master's QUEUE.TMP; any other task restores
  // QUEUE.$$$ or, when none was saved or it is damaged, scans the whole
  // outbound. Then the queue flags of the run before.
  void restore();
  // Shutdown: QUEUE.$$$ and MAILMAP.$$$, not by a slave and not after exit
  // code 3 (then the next start scans the outbound).
  void save(int exit_code);
  void write_flags();
  void read_flags();

  // The main loop's calling step: the next node with the dialling data of
  // its selected line; false when none. done_calling() gives its call flag
  // back once the attempt is over.
  bool next_call(DialRequest* out);
  void done_calling();

  // After a session: on success the I and C flags of the remote's
  // addresses are cleared; their outbound is counted again either way.
  void session_finished(bool ok, const std::vector<Address>& addresses);
  // The remote refused our password, or another system answered: calls to
  // the node wait CH_interval seconds.
  void record_call_failure(const Address& a);

  // The queue window: one line per entry ('\t' before the second column)
  // and the line of the cursor (-1 none). True once when it changed.
  bool take_redraw();
  std::vector<std::string> window_lines(int* cursor);

  // The stored netmail: packing inside the scan, marking after sending.
  NetmailPacker& packer() { return *packer_; }
  void pack_netmail() override;
  // Only when the netmail folder exists can the own outbound be built again
  // from the messages; without it a purge would lose its packets.
  bool packer_rebuilds_own_outbound() override;
  void forget_packed_messages() override;
  // The scan pass's netmail import and mailboxes.
  void import_packets() override;
  void mailbox_scan() override;
  void run_mailbox_commands() override;
  // A message of a node whose flavour changes: Crash, Hold, or neither.
  void set_message_flavour(uint16_t message, Flavour target) override;

  // QueueHooks.
  void show_status(std::string_view text) override;
  void queue_changed() override { redraw_ = true; }
  void run_undialable_list(const Address& a, UndialableMode mode) override;
  // The schedule's condition events (HOLD, FREEZE, PRIORITY, MAILONLY, ...).
  bool event_holds(const Address& a, EventTest test, uint32_t value) override;
  // Node conditions of the queue's operations: masks, flags, Listed, hubs.
  bool node_matches(std::string_view condition, const Address& a) override {
    return lookup_.match_node_condition(condition, a) != 0;
  }

 private:
  Clock& clock_;
  NodelistLookup lookup_;
  std::unique_ptr<BusyFlags> busy_;
  std::unique_ptr<CallQueue> queue_;
  MailerNetmailHooks netmail_hooks_{*this};
  std::unique_ptr<NetmailPacker> packer_;
  bool redraw_ = true;
};

// The running task's queue; null before start-up made it.
MailerQueue* mailer_queue();
void set_mailer_queue(MailerQueue* queue);

}  // namespace korvex
