// What the call queue asks of the rest of the mailer: the events map's tests,
// node conditions, the netmail passes that run inside a scan, the command
// lists and the screen. Every hook has the answer of a mailer without that
// part (no event holds, nothing to pack), so the queue works on its own and
// each subsystem joins by overriding its hooks. Main thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/address.h"
#include "outbound/event_kinds.h"
#include "outbound/outbound_dirs.h"

namespace korvex {

// The command list for undialable nodes runs in one of two modes.
enum class UndialableMode { kCallsOrHandshakes = 1, kSessionAborts = 2 };

class QueueHooks {
 public:
  virtual ~QueueHooks() = default;

  // True when an event of that kind holds for the node now.
  virtual bool event_holds(const Address& a, EventTest test, uint32_t value) { return false; }
  // A node condition (address masks, "!"/"~" negation, "All"; the last
  // matching word decides). The default knows masks only, read against
  // default own addresses; the mailer's hooks give its own.
  virtual bool node_matches(std::string_view condition, const Address& a);

  // Netmail inside the periodic scan: import of received packets, the
  // mailbox export scan, the packing pass and the mailbox commands.
  virtual void import_packets() {}
  virtual void mailbox_scan() {}
  virtual void pack_netmail() {}
  virtual void run_mailbox_commands() {}
  // True when a netmail packer rebuilds the own outbound from the stored
  // messages: only then may a rebuild or a repack purge it.
  virtual bool packer_rebuilds_own_outbound() { return false; }
  // The packer forgets which messages it packed (the own outbound is gone).
  virtual void forget_packed_messages() {}
  // A stored message listed in a node's .MDX changes flavour.
  virtual void set_message_flavour(uint16_t message, Flavour target) {}
  // Compression of the node's own-outbound mail (the entry's state-2 bits
  // tell which flavour) and of its BSO packets.
  virtual void compress_own_mail(const Address& a, uint8_t state2) {}
  virtual void compress_bso_mail(const Address& a) {}
  // The poll operation of the events (a poll message for the node).
  virtual void poll(const Address& a, uint16_t argument) {}

  // The command list configured for undialable nodes.
  virtual void run_undialable_list(const Address& a, UndialableMode mode) {}

  // The status line, and a mark that the queue window needs redrawing.
  virtual void show_status(std::string_view text) {}
  virtual void queue_changed() {}
};

// A blank-separated list of address masks and "All"; a "!" or "~" prefix
// negates; the last matching word decides; no match means false. Partial
// masks are completed from own.
[[nodiscard]] bool match_mask_condition(const OwnAddresses& own, std::string_view condition,
                                        const Address& a);

}  // namespace korvex
