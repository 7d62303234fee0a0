#include "session/outbound_send_list.h"

namespace korvex {

// The flag bits the file host tests have the same values in both lists.
static_assert(kSendMustExistAttach == kSendOwnAttach);
static_assert(kSendMustExistFlow == kSendFromList);
static_assert(kSendNetmailPacket == kSendPacket);
static_assert(kSendItemDisabled == kSendDisabled);
static_assert(kSendSizeUnknown == kSizeNotTaken);
static_assert(static_cast<int>(kSendItemFailed) == kAfterSendFailed);
static_assert(static_cast<int>(kSendItemRefused) == kAfterSendRefused);
static_assert(static_cast<int>(kSendItemSent) == kAfterSendDelivered);

bool OutboundSendList::next(SendItem* item) {
  int index = walking_ ? list_.send_list_next() : list_.send_list_first();
  walking_ = index >= 0;
  if (index < 0) return false;
  const SendEntry& e = list_.entries()[static_cast<size_t>(index)];
  item->flags_a = e.flags_a;
  item->flags_b = e.flags_b;
  item->size = e.size;
  item->path = e.path;
  item->send_as = e.send_as;
  item->id = index;
  return true;
}

void OutboundSendList::after_send(const SendItem& item, SendItemResult result) {
  list_.after_send(static_cast<int>(item.id), static_cast<int>(result));
}

bool OutboundSendList::add_session_outbound() {
  if (list_.add_session_outbound() <= 0) return false;
  walking_ = false;  // the emptied list holds only the new entries
  return true;
}

}  // namespace korvex
