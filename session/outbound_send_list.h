// The outbound's send list (flow files, packets, boxes, attaches) as the
// session's file host walks it: the entries in their fixed order and the
// after-send handling of each. One per session, session thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "outbound/outbound_dirs.h"
#include "outbound/send_list.h"
#include "session/send_list_source.h"

namespace korvex {

class OutboundSendList : public SendListSource {
 public:
  OutboundSendList(const OutboundDirs& dirs, const SendListOptions& options, SendListHooks& hooks,
                   Clock& clock)
      : list_(dirs, options, hooks, clock) {}

  // Builds the list for the remote's main address and its AKAs; 0 or -1.
  int build(const Address& main, const std::vector<Address>& akas) {
    walking_ = false;
    taken_.clear();
    return list_.build_send_list(main, akas);
  }

  bool next(SendItem* item) override;
  bool next_request(SendItem* item) override;
  void after_send(const SendItem& item, SendItemResult result) override;
  bool add_session_outbound() override;
  int64_t bytes_to_send() const override { return list_.total(); }

  SendList& list() { return list_; }

 private:
  SendList list_;
  bool walking_ = false;
  // The end of a walk empties the list; ids carry the walk they came from,
  // so that a late report (Janus reports its request lists at the session's
  // end) never reaches an entry that took the same place since.
  int64_t generation_ = 0;
  std::vector<bool> taken_;  // entries handed out by next_request
};

}  // namespace korvex
