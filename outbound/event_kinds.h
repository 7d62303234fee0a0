// The condition events the call queue, the send list and the handshake ask
// the event map about, by their kind codes in the event file.
#pragma once

namespace korvex {

enum class EventTest : int {
  kHold = 3,       // the node is not called unless immediate or crash
  kDeny = 11,      // the node's outbound is not scanned
  kNoFreq = 14,    // requests do not make the node callable, and are not sent
  kFreeze = 18,    // the node is not called (value: its waiting kilobytes)
  kPriority = 21,  // the node is a priority node
  kMailOnly = 23,  // only mail makes the node callable, and only mail goes out
  kSendOnly = 26,  // no calls just for requests outside the request window; nothing received
};

}  // namespace korvex
