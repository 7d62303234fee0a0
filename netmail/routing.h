// The routing decision for netmail and attached files: DIRECT events and
// the MAIL / FILES / ALL statements of the event file, walked for a
// destination. Pure logic over the statements and the hooks given; main
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace korvex {

// Where a routing statement sends what it matches.
enum class RouteTarget {
  kAddress,  // the statement's address; fields of kRouteKeep keep the destination's
  kHub,      // the destination's hub
  kHost,     // the destination net's host (node 0)
  kBoss,     // the destination's boss (point 0)
};

// A field of a target address written `%`: the destination's value stays.
inline constexpr int16_t kRouteKeep = -3;

// MAIL, MAIL-FOR, FILES, FILES-FOR, ALL-FOR and the -FROM forms.
struct RouteStatement {
  bool mail = false;          // in the list for mail
  bool files = false;         // in the list for files
  bool match_origin = false;  // a -FROM form: the condition is tested on the origin
  std::string condition;      // node condition
  RouteTarget target = RouteTarget::kAddress;
  Address address;     // for kAddress
  std::string window;  // the statement's time windows (hooks decide); empty: always
};

// What routing asks of the mailer around it.
class RouteHooks {
 public:
  virtual ~RouteHooks() = default;
  // A DIRECT event active now whose condition matches: 0 none, 1 match, 2 exact.
  virtual int direct_event(const Address& /*a*/) { return 0; }
  // The node condition test: 0 no match, 1 match, 2 exact match.
  virtual int match(std::string_view condition, const Address& a) = 0;
  // The node number of a node's hub, -1 when unknown.
  virtual int16_t hub_of(const Address& /*a*/) { return -1; }
  // The statement's time window is open now.
  virtual bool window_open(std::string_view /*window*/) { return true; }
};

// Results of route_destination.
inline constexpr int kRouteDirect = 1;   // a DIRECT event holds
inline constexpr int kRouteApplied = 0;  // a statement (or our point) decided
inline constexpr int kRouteNone = -1;    // nothing matched: unchanged

// Changes *dest in place by the statements of the kind (files or mail).
[[nodiscard]] int route_destination(Address* dest, const Address& origin, bool files,
                                    const std::vector<RouteStatement>& statements,
                                    const OwnAddresses& own, RouteHooks& hooks);

}  // namespace korvex
