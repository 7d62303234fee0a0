/*
 * Decides whether a node meets a condition by running through its words and letting each later
 * match overwrite the result so far.
 */
#include "outbound/queue_hooks.h"

#include "common/text.h"

namespace korvex {

bool QueueHooks::node_matches(std::string_view condition, const Address& a) {
  static const OwnAddresses kNoOwnAddresses;
  return match_mask_condition(kNoOwnAddresses, condition, a);
}

bool match_mask_condition(const OwnAddresses& own, std::string_view condition, const Address& a) {
  if (a == kBareNumber) return false;
  bool result = false;
  std::string_view rest;
  for (std::string_view w = next_word(condition, &rest); !w.empty(); w = next_word(rest, &rest)) {
    const bool invert = w[0] == '!' || w[0] == '~';
    if (invert) w.remove_prefix(1);
    if (w.empty()) continue;
    // With "All !2:5000/1" that node gets true and then false, while other nodes stay true.
    if (iequals(w, "All") || match_address_mask(own, w, a) > 0) result = !invert;
  }
  return result;
}

}  // namespace korvex
