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

namespace {

void fill_item(const SendEntry& e, int index, int64_t generation, SendItem* item) {
  item->flags_a = e.flags_a;
  item->flags_b = e.flags_b;
  item->size = e.size;
  item->path = e.path;
  item->send_as = e.send_as;
  item->id = (generation << 32) | static_cast<uint32_t>(index);
}

}  // namespace

bool OutboundSendList::next(SendItem* item) {
  for (;;) {
    int index = walking_ ? list_.send_list_next() : list_.send_list_first();
    walking_ = index >= 0;
    if (index < 0) {
      taken_.clear();  // the walk's end empties the list
      ++generation_;
      return false;
    }
    if (static_cast<size_t>(index) < taken_.size() && taken_[static_cast<size_t>(index)]) continue;
    fill_item(list_.entries()[static_cast<size_t>(index)], index, generation_, item);
    return true;
  }
}

// Entries are looked at in place: the walk (and its end, which finishes the
// flow files and empties the list) is not touched.
bool OutboundSendList::next_request(SendItem* item) {
  const std::vector<SendEntry>& entries = list_.entries();
  taken_.resize(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const SendEntry& e = entries[i];
    if (taken_[i] || !names_a_request(e.path, e.send_as)) continue;
    taken_[i] = true;
    fill_item(e, static_cast<int>(i), generation_, item);
    return true;
  }
  return false;
}

void OutboundSendList::after_send(const SendItem& item, SendItemResult result) {
  if ((item.id >> 32) != generation_) {
    // Its entry is gone with an earlier walk: only a request list that went
    // is still of use (it leaves the outbound at the session's end).
    if (result == kSendItemSent && names_a_request(item.path, item.send_as)) {
      list_.request_list_sent(item.path);
    }
    return;
  }
  list_.after_send(static_cast<int>(item.id & 0xFFFFFFFF), static_cast<int>(result));
}

bool OutboundSendList::add_session_outbound() {
  if (list_.add_session_outbound() <= 0) return false;
  walking_ = false;  // the emptied list holds only the new entries
  return true;
}

}  // namespace korvex
