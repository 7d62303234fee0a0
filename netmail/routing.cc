/*
 * Decides where a message or file goes by rewriting its destination address in place. A DIRECT
 * event is asked first and wins over all statements; after that the first open, matching statement
 * in list order decides. A point that only a mask matches, or that nothing matches, is cut to its
 * node and the walk starts over, unless that node is ours.
 */
#include "netmail/routing.h"

namespace korvex {
namespace {

// Tests with point 0, so a point's address counts as ours when its boss node is one of our
// addresses.
bool node_is_ours(const OwnAddresses& own, int16_t zone, int16_t net, int16_t node) {
  return is_own_address(own, Address{zone, net, node, 0});
}

}  // namespace

int route_destination(Address* dest, const Address& origin, bool files,
                      const std::vector<RouteStatement>& statements, const OwnAddresses& own,
                      RouteHooks& hooks) {
  // A point routed to its boss starts again once; more rounds cannot change
  // anything, so the loop is bounded.
  for (int round = 0; round < 4; ++round) {
    const int direct = hooks.direct_event(*dest);
    if (direct != 0) {
      // Only an exact match (2) keeps a foreign point; a plain match sends to the boss. Points of
      // our own node keep their number.
      if (direct != 2 && !node_is_ours(own, dest->zone, dest->net, dest->node)) dest->point = 0;
      return kRouteDirect;
    }
    bool again = false;
    for (const RouteStatement& st : statements) {
      if (!(files ? st.files : st.mail)) continue;
      if (!hooks.window_open(st.window)) continue;
      // An origin without a positive zone cannot be tested, so even a -FROM form then looks at the
      // destination.
      const Address& tested = st.match_origin && origin.zone > 0 ? origin : *dest;
      const int m = hooks.match(st.condition, tested);
      if (m == 0) continue;
      if (dest->point == 0 || m == 2) {
        switch (st.target) {
          case RouteTarget::kHub: {
            const int16_t hub = hooks.hub_of(*dest);
            // With no known hub, or when we are that hub, the address stays as it is, yet the
            // statement still counts as applied and ends the walk.
            if (hub >= 0 && !node_is_ours(own, dest->zone, dest->net, hub)) {
              dest->node = hub;
              dest->point = 0;
            }
            break;
          }
          case RouteTarget::kHost:
            if (!node_is_ours(own, dest->zone, dest->net, 0)) {
              dest->node = 0;
              dest->point = 0;
            }
            break;
          case RouteTarget::kBoss:
            dest->point = 0;
            break;
          case RouteTarget::kAddress:
            // Each field is replaced on its own: with net 5030 and the rest kRouteKeep, 2:5020/100
            // becomes 2:5030/100.
            if (st.address.zone != kRouteKeep) dest->zone = st.address.zone;
            if (st.address.net != kRouteKeep) dest->net = st.address.net;
            if (st.address.node != kRouteKeep) dest->node = st.address.node;
            if (st.address.point != kRouteKeep) dest->point = st.address.point;
            break;
        }
        return kRouteApplied;
      }
      // A point matched only by a mask: its boss decides, unless the boss is us.
      if (node_is_ours(own, dest->zone, dest->net, dest->node)) continue;
      dest->point = 0;
      again = true;
      break;
    }
    if (again) continue;
    if (dest->point == 0) return kRouteNone;
    if (node_is_ours(own, dest->zone, dest->net, dest->node)) return kRouteApplied;
    // Nothing matched this foreign point, so the next round asks again for its node, DIRECT events
    // included.
    dest->point = 0;
  }
  return kRouteNone;
}

}  // namespace korvex
