/*
 * Runs the EMSI handshake of a mailer session: it builds our EMSI_DAT, exchanges packets with
 * acknowledgements and repeats, and judges what the remote sent. For a caller emsi_exchange comes
 * first and ends in emsi_accept_dat; for an answerer it is the other way round, so that its packet
 * can already name the chosen protocol. judge_emsi_dat fills EmsiResult step by step, and
 * our_emsi_dat_inputs reads the restrictions and the protocol from it. Addresses are claimed
 * through set_busy while judging and must be given back through remove_busy when the session fails
 * later.
 */
#include "session/emsi.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "outbound/send_list.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// Address texts from the remote are cut to these lengths before they are parsed or logged.
constexpr size_t kMaxRemoteMainText = 79;
constexpr size_t kMaxRemoteAkaText = 99;
constexpr int kMaxRemoteAkas = kMaxAkas;

void log(const char* format, auto... args) { log_line(kDefaultLogColour, format, args...); }

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// The number is padded to four digits: version 75 with suffix "b" becomes "0075b".
std::string version_text(const EmsiConfig& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d", c.version_number);
  return std::string(buf) + c.version_suffix;
}

// A configured callback replaces the simple matcher completely; the two are not combined.
bool condition_holds(const EmsiConfig& c, std::string_view cond, const Address& a) {
  if (c.node_condition) return c.node_condition(cond, a);
  return match_simple_node_condition(c.own, cond, a);
}

// The casts make a negative field print as a large number, -1 as 65535, so this also serves to log
// the addresses that negative() rejects.
std::string address_text(const Address& a) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%hu:%hu/%hu.%hu", static_cast<unsigned short>(a.zone),
                static_cast<unsigned short>(a.net), static_cast<unsigned short>(a.node),
                static_cast<unsigned short>(a.point));
  return buf;
}

// One negative field is enough. For the main address that ends the session; for an AKA only the
// AKA is dropped.
bool negative(const Address& a) { return a.zone < 0 || a.net < 0 || a.node < 0 || a.point < 0; }

// The session password for the remote: a manual call's own password, else
// the security list.
std::string expected_password(const EmsiConfig& c, const Address& remote, SessionRole role) {
  // A manual password that is set but empty still wins over the security list, and then none is
  // expected. When answering, the manual password plays no part.
  if (role == SessionRole::kCalling && c.manual_password) return *c.manual_password;
  return session_password(c.security, remote, role);
}

std::string month_name(int m) {
  static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return (m >= 0 && m < 12) ? kNames[m] : "";
}

// Without a callback no event holds, so nothing is restricted.
bool event_holds(const EmsiConfig& c, const Address& a, EventTest kind) {
  return c.event_holds && c.event_holds(a, kind);
}

}  // namespace

// Tells whether we should only send because the inbound is nearly full. A limit of 0 switches the
// test off, and the directory depends on whether the files would go to the protected inbound.
bool inbound_low_on_space(const EmsiConfig& c, bool protected_inbound) {
  if (c.send_only_disk_space == 0) return false;
  const std::string& dir = protected_inbound ? c.inbound : c.inbound_unprotected;
  if (dir.empty()) return false;
  std::optional<uint64_t> free = c.disk_free ? c.disk_free(dir) : disk_free(dir);
  // Free space that cannot be found out counts as enough, and so does an amount exactly at the
  // limit.
  if (!free || *free >= c.send_only_disk_space) return false;
  // The language file checks that message 521 takes one long.
  char text[200];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Shown in units of 1024 bytes: 1048576 bytes free appears as 1024.
  std::snprintf(text, sizeof text, message(kMsgInboundLowSendOnly),
                static_cast<long>(*free / 1024));
#pragma GCC diagnostic pop
  log("%s", text);
  return true;
}

// Goes through the words from left to right, and the last one that matches decides. With "All !X",
// where X is a mask, an address matching X is first accepted and then refused, while "!X All"
// accepts it after all. A condition without a match, the empty one included, is false.
bool match_simple_node_condition(const OwnAddresses& own, std::string_view condition,
                                 const Address& a) {
  bool result = false;
  std::string_view rest;
  for (std::string_view w = next_word(condition, &rest); !w.empty(); w = next_word(rest, &rest)) {
    bool invert = w[0] == '!' || w[0] == '~';
    if (invert) w.remove_prefix(1);
    // A lone "!" or "~" has no mask left and is passed over.
    if (w.empty()) continue;
    if (iequals(w, "All") || match_address_mask(own, w, a) > 0) result = !invert;
  }
  return result;
}

// Upper-cases the order and, when it has R but no H, appends ZModem and plain Hydra as a fallback
// for remotes without RH1: "zr" becomes "ZR1H". Both the offer and the two choosers use this form,
// so they agree on what is allowed.
std::string normalize_protocol_order(std::string_view order) {
  std::string s = oem_upper(order);
  if (has(s, 'R') && !has(s, 'H')) s += "1H";
  return s;
}

// Builds the comma-separated protocol list for our packet, in order of preference and without
// repeats. "ZR" with chat enabled is normalised to "ZR1H" and gives "ZAP,CHT,HYD,ZMO" with rh1
// set; the final H adds nothing, as HYD is already there.
CallerOffer caller_protocol_offer(std::string_view order_in, bool chat_enable, bool half_duplex) {
  std::string order = normalize_protocol_order(order_in);
  CallerOffer offer;
  std::vector<std::string> codes;
  bool chat_added = false;
  auto add = [&](const char* code, bool chat_after) {
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) return;
    codes.emplace_back(code);
    // CHT goes in once, behind the first protocol other than Hydra. An offer of Hydra alone does
    // not carry it.
    if (chat_after && chat_enable && !chat_added) {
      codes.emplace_back("CHT");
      chat_added = true;
    }
  };
  for (char c : order) {
    switch (c) {
      case 'D':
        add("DZA", true);
        break;
      case 'Z':
        add("ZAP", true);
        break;
      case '1':
        add("ZMO", true);
        break;
      case 'J':
        // Left out on a half-duplex link; choose_protocol_answering has the same exclusion.
        if (!half_duplex) add("JAN", true);
        break;
      case 'H':
        add("HYD", false);
        break;
      case 'R':
        // R and H share the code HYD, so the flag is what tells them apart; our_emsi_dat_inputs
        // turns it into RH1 in the link codes.
        offer.rh1 = true;
        add("HYD", false);
        break;
      default:
        break;
    }
  }
  // Reached for example with the order "J" on a half-duplex link: the offer must not be empty.
  if (codes.empty()) codes.emplace_back("ZMO");
  for (size_t k = 0; k < codes.size(); ++k) {
    if (k > 0) offer.protocols.push_back(',');
    offer.protocols += codes[k];
  }
  return offer;
}

// Picks the protocol from the answerer's packet. The sequence of the tests below decides, not that
// of our order, which only says whether a protocol is allowed. If nothing matches, ZedZap remains.
ProtocolCode choose_protocol_calling(const EmsiPacket& r, std::string_view order_in,
                                     bool chat_enable, bool* chat) {
  std::string order = normalize_protocol_order(order_in);
  auto in_order = [&](char c) { return has(order, c); };
  ProtocolCode p = kProtocolZedZap;
  if (r.has_code("JAN") && in_order('J')) {
    p = kProtocolJanus;
  } else if (r.has_code("RH1") && r.has_code("HYD") && in_order('R')) {
    p = kProtocolXHydra;
  } else if (r.has_code("HYD") && in_order('H')) {
    p = kProtocolHydra;
  } else if (r.has_code("DZA") && in_order('D')) {
    p = kProtocolDirZap;
  } else if (r.has_code("ZAP") && in_order('Z')) {
    p = kProtocolZedZap;
  } else if (r.has_code("ZMO")) {
    // Taken whether or not our order has a '1', as the common fallback.
    p = kProtocolZModem;
  } else if (r.has_code("NCP")) {
    // Only when no test above matched does NCP count; decide_session then ends the session.
    p = kProtocolNone;
  }
  // For the other protocols the caller's value stays as it is, which is the CHT agreement from
  // judge_restrictions.
  if ((p == kProtocolHydra || p == kProtocolXHydra) && chat != nullptr) *chat = chat_enable;
  return p;
}

// The answerer decides, and here our order is followed: the first entry that the caller offers
// wins. With "ZRH" and a caller that offers HYD without RH1 or ZAP, the result is plain Hydra.
ProtocolCode choose_protocol_answering(const EmsiPacket& r, std::string_view order_in,
                                       bool half_duplex) {
  for (char c : normalize_protocol_order(order_in)) {
    switch (c) {
      case '1':
        // Needs no offer from the caller, so entries behind a '1' are not reached.
        return kProtocolZModem;
      case 'D':
        if (r.has_code("DZA")) return kProtocolDirZap;
        break;
      case 'H':
        if (r.has_code("HYD")) return kProtocolHydra;
        break;
      case 'J':
        if (r.has_code("JAN") && !half_duplex) return kProtocolJanus;
        break;
      case 'R':
        if (r.has_code("RH1") && r.has_code("HYD")) return kProtocolXHydra;
        break;
      case 'Z':
        if (r.has_code("ZAP")) return kProtocolZedZap;
        break;
      default:
        break;
    }
  }
  return kProtocolZModem;
}

// Both Hydra kinds give HYD; the difference travels as RH1 in the link codes.
std::string_view protocol_code_name(ProtocolCode protocol) {
  switch (protocol) {
    case kProtocolZedZap:
      return "ZAP";
    case kProtocolZModem:
      return "ZMO";
    case kProtocolDirZap:
      return "DZA";
    case kProtocolJanus:
      return "JAN";
    case kProtocolHydra:
    case kProtocolXHydra:
      return "HYD";
    default:
      return "NCP";
  }
}

std::string session_password(const std::vector<SecurityEntry>& security, const Address& a,
                             SessionRole role) {
  // The first entry for the address decides, and later duplicates are ignored. No entry gives an
  // empty password, which callers treat as none required.
  for (const SecurityEntry& e : security) {
    if (!(e.address == a)) continue;
    std::string_view list(e.passwords);
    list = trim_left(list);
    // Text after the first blank is not part of the password field. The length limit is applied
    // before the split at the commas.
    list = list.substr(0, std::min(list.find_first_of(" \t"), kMaxPassword));
    std::vector<std::string_view> fields;
    while (true) {
      size_t comma = list.find(',');
      fields.push_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // The third field is a password for outgoing calls: "a,b,c" gives "c" when calling and "a"
    // when answering, whereas "a,b" gives "a" both ways. The loop stores at least one field, so
    // fields[0] exists.
    if (role == SessionRole::kCalling && fields.size() >= 3) return std::string(fields[2]);
    return std::string(fields[0]);
  }
  return {};
}

bool parse_remote_address(const OwnAddresses& own, std::string_view text, AddressWithDomain* out) {
  // Only the part before the '@' is checked by character. Letters and wildcards are refused here,
  // so a remote cannot present a mask or a name as its address.
  std::string_view body = text.substr(0, text.find('@'));
  if (body.empty()) return false;
  bool digit = false;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != ':' && c != '/' && c != '.') {
      return false;
    }
  }
  if (!digit) return false;
  // A zone without a net/node part, such as "2:5020", is refused.
  if (has(body, ':') && !has(body, '/')) return false;
  Address a;
  std::string domain;
  if (parse_address(own, text, &a, &domain) != 0) return false;
  // Written only after everything parsed, so on failure the caller's value is unchanged.
  out->address = a;
  out->domain = domain;
  return true;
}

// Collects the content of our packet. When answering, result must already hold the remote's
// address, the restrictions and the protocol; when calling, only send_only has been set by then,
// by build_emsi_dat.
EmsiDatInputs our_emsi_dat_inputs(const EmsiConfig& c, const HandshakeState& state,
                                  const EmsiResult& result, int64_t now, bool* speed_error) {
  EmsiDatInputs in;
  const bool calling = !state.answering();
  AddressWithDomain presented = c.presented ? *c.presented : c.own.main;
  auto hidden = [&](const Address& a) {
    return std::find(c.hidden_akas.begin(), c.hidden_akas.end(), a) != c.hidden_akas.end();
  };
  in.addresses.push_back(format_address(c.own, presented.address, presented.domain, false, false));
  for (const AddressWithDomain& aka : c.own.akas) {
    // An all-zero address ends the AKA list.
    if (aka.address == Address{}) break;
    if (hidden(aka.address)) continue;
    // The presented address already stands first, so its place in the list goes to our main
    // address, unless that is hidden or is itself the presented one. With main M, AKAs A and B,
    // and A presented, the list is A, M, B.
    if (aka.address == presented.address) {
      if (!hidden(c.own.main.address) && !(c.own.main.address == presented.address)) {
        in.addresses.push_back(
            format_address(c.own, c.own.main.address, c.own.main.domain, false, false));
      }
      continue;
    }
    in.addresses.push_back(format_address(c.own, aka.address, aka.domain, false, false));
  }

  // A caller has not heard from the remote yet and looks up the password by the address it
  // dialled.
  Address remote = calling ? c.called.address : result.remote.address;
  in.password = expected_password(c, remote, state.role);
  in.mailer_version = version_text(c);
  in.mailer_serial = c.serial;
  in.system_name = c.system_name;
  in.city = c.place;
  in.sysop = c.sysop;
  in.phone = c.phone;
  in.speed = c.baud;
  in.flags = c.flags;
  // The short form hides the station data behind "?" and leaves out the traffic and hours fields.
  if (c.short_emsi) {
    in.system_name = in.city = in.sysop = in.phone = "?";
    in.flags = "Short EMSI";
  } else {
    in.with_traffic = true;
    std::vector<Address> addrs{remote};
    for (const AddressWithDomain& a : result.remote_akas) addrs.push_back(a.address);
    if (c.our_traffic) c.our_traffic(addrs, &in.traffic_mail, &in.traffic_files);
    in.with_ohfr = true;
    in.online_hours = c.emsi_oh;
    in.request_hours = c.emsi_fr;
  }
  bool slow = false;
  // The packet is still built when the line is too slow: its system name and flags tell the remote
  // why. The flags text must stay exactly as it is, since take_ident compares it literally.
  if (calling && c.min_baud_out != 0 && c.connect_speed < c.min_baud_out) {
    in.system_name = message(kMsgSpeedTooLow);
    in.flags = "Connection baudrate Error";
    slow = true;
  }
  if (speed_error != nullptr) *speed_error = slow;

  const bool send_only = result.send_only;
  // Requests are served now only when nothing restricts what we send.
  const bool requests_served = c.requests_served && result.send_restriction == kSendFree;
  if (calling) {
    CallerOffer offer =
        caller_protocol_offer(c.protocol_order, c.chat_enable, state.link_half_duplex);
    // NPU tells the answerer not to send files to us; its judge_restrictions turns that into
    // kSendNothing.
    in.link_codes = send_only ? "8N1,NPU" : "8N1,PUA";
    if (offer.rh1) in.link_codes += ",RH1";
    in.compat_codes = offer.protocols + ",NRQ";
  } else {
    // An answerer states its limits as HAT or HXT, and send-only outranks the mail-only event. A
    // caller running this code reads them as kSendNothing and kSendHoldFiles.
    in.link_codes = "8N1";
    if (send_only) {
      in.link_codes += ",HAT";
    } else if (event_holds(c, remote, EventTest::kMailOnly)) {
      in.link_codes += ",HXT";
    }
    if (!requests_served) in.link_codes += ",HRQ";
    if (result.protocol == kProtocolXHydra) in.link_codes += ",RH1";
    // Exactly one protocol is named here, the one already chosen, where a caller lists all it can
    // do.
    in.compat_codes = std::string(protocol_code_name(result.protocol));
    bool hydra = result.protocol == kProtocolHydra || result.protocol == kProtocolXHydra;
    // With Hydra chat needs no CHT code, as choose_protocol_calling sets it from the
    // configuration.
    if (!hydra && result.chat_agreed && c.chat_enable) in.compat_codes += ",CHT";
    if (state.bbs_available) in.compat_codes += ",BBS";
    if (!requests_served) in.compat_codes += ",NRQ";
  }
  in.trx_time = now;
  return in;
}

namespace {

// Builds a minimal packet that explains a refusal: main address only, an empty password field and
// NCP as the protocol. The IDENT fields are in the order take_ident reads them: system, city,
// sysop, phone, speed, flags.
EmsiDatFrame refusal(const EmsiConfig& c, const char* system, const char* city, const char* flags,
                     int64_t now) {
  char trx[24];
  // The time is sent as eight hex digits of its low 32 bits: 255 would be "000000FF".
  std::snprintf(trx, sizeof trx, "%08lX", static_cast<unsigned long>(static_cast<uint32_t>(now)));
  char speed[24];
  std::snprintf(speed, sizeof speed, "%lu", static_cast<unsigned long>(c.baud));
  std::string ident = "{IDENT}{[" + std::string(system) + "][" + city + "][" +
                      c.sysop.substr(0, 80) + "][" + c.phone.substr(0, 80) + "][" + speed + "][" +
                      flags + "]}";
  std::string data =
      "{EMSI}{" + format_address(c.own, c.own.main.address, c.own.main.domain, false, false) +
      "}{}{8N1}{NCP}{D7}{Korvex}{?}{?}" + emsi_escape_ident(ident) + "{TRX#}{[" + trx + "]}";
  return frame_emsi_dat(data);
}

}  // namespace

EmsiDatFrame password_refusal_packet(const EmsiConfig& c, int64_t now) {
  // The caller's wrong password is not echoed back: it would end up in the
  // caller's log as our system name.
  return refusal(c, "Bad password", message(kMsgPasswordError), "Password Error", now);
}

// The city field carries the required speed, for example "At least 9600 bps required", so that it
// shows in the caller's log.
EmsiDatFrame speed_refusal_packet(const EmsiConfig& c, int64_t now) {
  char need[64];
  std::snprintf(need, sizeof need, "At least %lu bps required",
                static_cast<unsigned long>(c.min_baud_in));
  return refusal(c, message(kMsgSpeedTooLow), need, "Connection baudrate Error", now);
}

namespace {

// The remote's main address: valid, accepted, not ours, and not busy in
// another task. The verdict that ends the session, if any.
std::optional<EmsiVerdict> judge_main_address(const EmsiPacket& p, const EmsiConfig& c,
                                              bool calling, EmsiResult* r,
                                              std::string* main_text_out) {
  std::string& main_text = *main_text_out;
  main_text = p.addresses.empty() ? std::string() : p.addresses[0];
  main_text.resize(std::min(main_text.size(), kMaxRemoteMainText));
  // Kept before parsing, so the text is there even when the address turns out to be invalid.
  r->remote_text = main_text;
  if (!parse_remote_address(c.own, main_text, &r->remote)) {
    log("%s %-.79s", message(kMsgInvalidRemoteAddress), main_text.c_str());
    return EmsiVerdict::kBadAddress;
  }
  const Address remote = r->remote.address;
  if (negative(remote)) {
    log("%s %s", message(kMsgNegativeAddressField), address_text(remote).c_str());
    return EmsiVerdict::kNegativeAddress;
  }
  // Only callers are filtered; a node we dialled ourselves was our own choice.
  if (!calling && !condition_holds(c, c.accept_nodes, remote)) {
    log("%s %s", message(kMsgAddressNotAccepted), format_address(remote).c_str());
    return EmsiVerdict::kNotAccepted;
  }
  if (!c.skip_own_address_check && is_own_address(c.own, remote)) {
    log("%s %s", message(kMsgRemoteUsesOwnAddress), format_address(remote).c_str());
    return EmsiVerdict::kOwnAddress;
  }

  // Calling: the remote is not the node we dialled.
  if (calling && !c.call_by_phone && !(remote == c.called.address)) {
    log("%s %s %s %s", message(kMsgRemoteAddress), format_address(remote).c_str(),
        message(kMsgDiffersFromCalled), format_address(c.called.address).c_str());
    // The claim moves from the dialled address to the one presented, as the session will work on
    // that node's outbound. A failed claim means that another task has it.
    if (c.remove_busy) c.remove_busy(c.called.address);
    if (c.set_busy && !c.set_busy(remote)) {
      log("%s %s %s", message(kMsgAddress), format_address(remote).c_str(),
          message(kMsgBusyInOtherTask));
      return EmsiVerdict::kBusy;
    }
  }
  // Claimed last, after every other test, so none of the refusals above leaves a claim behind.
  if (!calling && c.set_busy && !c.set_busy(remote)) {
    log("%s %s %s", message(kMsgAddress), format_address(remote).c_str(),
        message(kMsgBusyInOtherTask));
    return EmsiVerdict::kBusy;
  }
  return std::nullopt;
}

// The remote's AKAs: invalid ones and those Accept_AKAs refuses are dropped.
void take_remote_akas(const EmsiPacket& p, const EmsiConfig& c, EmsiResult* r) {
  // Entry 0 is the main address and was judged separately. The limit counts accepted AKAs, so
  // invalid or refused ones take up no room.
  for (size_t k = 1; k < p.addresses.size(); ++k) {
    if (static_cast<int>(r->remote_akas.size()) >= kMaxRemoteAkas) break;
    std::string_view text = std::string_view(p.addresses[k]).substr(0, kMaxRemoteAkaText);
    AddressWithDomain aka;
    if (!parse_remote_address(c.own, text, &aka)) continue;
    if (!condition_holds(c, c.accept_akas, aka.address)) {
      log("%s %s", message(kMsgAkaNotAccepted), format_address(aka.address, aka.domain).c_str());
      continue;
    }
    r->remote_akas.push_back(aka);
  }
}

// What may be sent and requested in the session, from our events, the
// inbound's free space and the remote's flags.
void judge_restrictions(const EmsiPacket& p, const EmsiConfig& c, const HandshakeState& state,
                        const Address& remote, EmsiResult* r) {
  const bool calling = !state.answering();
  // Starts from our own events; the remote's flags at the end may replace it.
  r->send_restriction = event_holds(c, remote, EventTest::kMailOnly) ? kSendMailOnly : kSendFree;
  if (!calling) {
    // The caller's password decides which inbound the files would go to.
    const std::string expected_pw = expected_password(c, remote, state.role);
    // The same comparison as in decide_session, needed earlier here because the inbound must be
    // known to test its free space.
    const bool protected_inbound = !expected_pw.empty() && iequals(p.password, expected_pw);
    r->send_only =
        event_holds(c, remote, EventTest::kSendOnly) || inbound_low_on_space(c, protected_inbound);
  }
  r->chat_agreed = p.has_code("CHT") && c.chat_enable;
  // The first reason that applies is kept. The remote's own NRQ or HRQ comes before our events and
  // hours, and a manual call overrides only the latter two.
  if ((p.has_code("NRQ") || p.has_code("HRQ")) && !c.ignore_nrq) {
    r->request_restriction = kRequestsHeld;
  } else if (event_holds(c, remote, EventTest::kNoFreq) && !c.manual_call) {
    r->request_restriction = kRequestsRefused;
  } else if (c.outside_request_hours && !c.manual_call) {
    r->request_restriction = kRequestsOutsideHours;
  } else {
    r->request_restriction = kRequestsFree;
  }
  if (calling) {
    // HAT forbids more than HXT, so it is tested first. Either replaces the mail-only restriction
    // from our own event.
    if (p.has_code("HAT")) {
      r->send_restriction = kSendNothing;
    } else if (p.has_code("HXT")) {
      r->send_restriction = kSendHoldFiles;
    }
  } else if (p.has_code("NPU")) {
    r->send_restriction = kSendNothing;
  }
}

// The transfer protocol (and chat) both sides agree on; a restricted
// session is logged.
void agree_protocol(const EmsiPacket& p, const EmsiConfig& c, const HandshakeState& state,
                    EmsiResult* r) {
  if (!state.answering()) {
    // Needs chat_agreed from judge_restrictions, which stays in force unless Hydra is chosen.
    r->protocol = choose_protocol_calling(p, c.protocol_order, c.chat_enable, &r->chat_agreed);
    r->rh1 = r->protocol == kProtocolXHydra;
  } else {
    r->protocol = choose_protocol_answering(p, c.protocol_order, state.link_half_duplex);
    r->rh1 = r->protocol == kProtocolXHydra;
    if (r->protocol == kProtocolHydra || r->protocol == kProtocolXHydra) {
      // Both Hydra kinds bring chat with them, so here only our own setting counts and not the
      // caller's CHT.
      r->chat_agreed = c.chat_enable;
    }
  }
  if (r->send_restriction != kSendFree || r->send_only) {
    // The label is chosen in order: send_only first, then kSendNothing; kSendMailOnly and
    // kSendHoldFiles both appear as MAIL-ONLY.
    log("%s %s", message(kMsgSessionRestricted),
        r->send_only                          ? "SEND-ONLY"
        : r->send_restriction == kSendNothing ? "RECEIVE-ONLY"
                                              : "MAIL-ONLY");
  }
}

// The remote's time: logged, our clock set from it when it is our clock
// source, and the difference kept.
void take_remote_time(int64_t remote_time, const EmsiConfig& c, const Address& remote, int64_t now,
                      EmsiResult* r) {
  int64_t t = remote_time + c.tz_seconds_west;
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // These tests guard only the log line. An odd date is not printed, but the difference is still
  // worked out from it.
  if (gmtime_r(&tt, &tm) != nullptr && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday > 0 &&
      tm.tm_year > 0) {
    log("%s %02d %s %d %d:%02d", message(kMsgRemoteTime), tm.tm_mday, month_name(tm.tm_mon).c_str(),
        tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  }
  // The clock is set only from the one configured address, and the correction is then part of the
  // difference as well.
  if (c.synchronize && remote.zone != 0 && remote == *c.synchronize && c.set_clock) {
    t += c.synchronize_correction;
    if (c.set_clock(t)) {
      log("%s", message(kMsgClockSynchronised));
      // After a successful set the two clocks agree, so the difference comes out as 0 and is
      // stored as 1 below.
      now = t;
    } else {
      log("%s", message(kMsgClockNotSetExactly));
    }
  }
  r->time_difference = t - now;
  // judge_emsi_dat starts from 0, so 0 has to go on meaning that no time was received; an exact
  // match becomes one second.
  if (r->time_difference == 0) r->time_difference = 1;
}

// The remote's AKAs in the log; one that another task serves now is left
// out of this session: its outbound is that task's until it lets go.
void log_and_claim_akas(const EmsiConfig& c, EmsiResult* r) {
  std::string line = "AKA";
  bool first = true;
  std::vector<AddressWithDomain> free;
  for (const AddressWithDomain& a : r->remote_akas) {
    line += first ? " " : ", ";
    first = false;
    line += format_address(a.address, a.domain);
    // Long lists are broken into several log lines, each flushed once it has passed 40 characters.
    if (line.size() > 40) {
      log("%s", line.c_str());
      line = "AKA";
      first = true;
    }
    // An AKA held by another task must not stay in remote_akas, because release_busy would
    // otherwise take away that task's claim.
    if (c.set_busy && !c.set_busy(a.address)) {
      log("%s %s %s", message(kMsgAddress), format_address(a.address, a.domain).c_str(),
          message(kMsgBusyInOtherTask));
      continue;
    }
    free.push_back(a);
  }
  // Longer than "AKA" means that at least one address has not been logged yet.
  if (line.size() > 3) log("%s", line.c_str());
  r->remote_akas = std::move(free);
}

// The optional fields: waiting traffic, the remote's time, its mailer, its
// AKAs and its hours.
void take_extra_fields(const EmsiPacket& p, const EmsiConfig& c, const Address& remote,
                       const std::string& main_text, int64_t now, EmsiResult* r) {
  // MOH gives only a file count. The traffic field further down is more complete and overwrites it
  // when both are present.
  if (p.moh_files) {
    r->remote_traffic_files = *p.moh_files;
    r->remote_traffic_mail = 0;
    r->remote_traffic_known = true;
  }
  if (p.trx_time) take_remote_time(*p.trx_time, c, remote, now, r);
  r->remote_mailer = p.mailer_name;
  {
    char line[400];
    std::snprintf(line, sizeof line, "%s, %s %-.100s/", main_text.c_str(), message(kMsgUsing),
                  p.mailer_name.c_str());
    std::string full = std::string(line) + p.mailer_version + "/" + p.mailer_serial;
    // The buffer and the precision both bound what a remote can put on this line; at most 80
    // characters are logged.
    log("%-.80s", full.c_str());
  }
  log_and_claim_akas(c, r);
  if (p.has_traffic) {
    r->remote_traffic_mail = p.traffic_mail;
    r->remote_traffic_files = p.traffic_files;
    r->remote_traffic_known = true;
  }
  if (p.has_ohfr) {
    log("%s %-.50s", message(kMsgOnlineHours), p.online_hours.c_str());
    log("%s %-.50s", message(kMsgRequestHours), p.request_hours.c_str());
  }
}

// The IDENT fields: the remote's flags (its word on our password or speed),
// sysop, system and city.
void take_ident(const EmsiPacket& p, EmsiResult* r) {
  // Runs only after a successful parse, since a packet without IDENT has already ended in
  // kNoIdent.
  const std::string& flags = p.ident[5];
  log("%s %s", message(kMsgFlags), flags.c_str());
  // Literal comparison with the texts that refusal packets carry; decide_session acts on both
  // flags.
  r->remote_password_error = flags == "Password Error";
  r->remote_speed_error = flags == "Connection baudrate Error";
  std::string_view sysop = p.ident[2];
  // The name ends at the first comma and after 39 characters at most. Without a comma find() gives
  // npos, and 39 applies.
  sysop = sysop.substr(0, std::min(sysop.find(','), size_t{39}));
  r->remote_sysop = std::string(sysop);
  r->remote_system = p.ident[0];
  r->remote_city = p.ident[1];
  log("%s %s", message(kMsgSysop), r->remote_sysop.c_str());
  log("%s %s, %s", message(kMsgSystem), p.ident[0].c_str(), p.ident[1].c_str());
}

// AKA passwords: an AKA with a negative field, or whose own password
// differs from the one received, is dropped.
void drop_unproven_akas(const EmsiConfig& c, const HandshakeState& state, std::string_view received,
                        EmsiResult* r) {
  std::vector<AddressWithDomain> kept;
  for (const AddressWithDomain& a : r->remote_akas) {
    if (negative(a.address)) {
      log("%s %s %s", message(kMsgRemoteAka), address_text(a.address).c_str(),
          message(kMsgDropped));
      if (c.remove_busy) c.remove_busy(a.address);
      continue;
    }
    std::string aka_pw = session_password(c.security, a.address, state.role);
    // An AKA with no password of its own is kept. The others must match the one password of the
    // session, ignoring case.
    if (!aka_pw.empty() && !iequals(aka_pw, received)) {
      log("%s %s %s", message(kMsgAkaPasswordMismatch), format_address(a.address, a.domain).c_str(),
          message(kMsgDropped));
      // The AKA was claimed in log_and_claim_akas. Once it has left the list release_busy no
      // longer reaches it, so the claim has to be returned here.
      if (c.remove_busy) c.remove_busy(a.address);
      continue;
    }
    kept.push_back(a);
  }
  r->remote_akas = std::move(kept);
}

// The decision: the remote's refusal of our password, a common protocol,
// the password, the speed, the AKAs' passwords, and (calling) that the
// node we dialled is among the addresses presented.
EmsiVerdict decide_session(const EmsiPacket& p, const EmsiConfig& c, const HandshakeState& state,
                           const Address& remote, EmsiResult* r) {
  const bool calling = !state.answering();
  // Tested before the protocol, because a refusal packet also names NCP and would otherwise be
  // taken for a missing common protocol.
  if (calling && r->remote_password_error) {
    if (!c.manual_call && c.record_refusal) {
      c.record_refusal(c.called.address, SessionRefusal::kRemoteRefusedPassword);
    }
    return EmsiVerdict::kRemoteRefusedPassword;
  }
  // The remote's complaint about the speed ends the session under the same verdict.
  if (r->protocol == kProtocolNone || r->remote_speed_error) return EmsiVerdict::kNoCommonProtocol;

  std::string expected = expected_password(c, remote, state.role);
  // The whole received password is compared with the whole configured one:
  // comparing only a leading part would let any text that merely starts
  // with the password in.
  std::string_view received = p.password;
  bool bad_password = false;
  if (!iequals(received, expected)) {
    // Neither password goes into the log.
    log("%s %s %s", message(kMsgPasswordMismatch), format_address(remote, r->remote.domain).c_str(),
        message(kMsgPasswordsNotLogged));
    // A password we did not expect is logged as a mismatch but is no reason to refuse; only a
    // configured one can be wrong.
    bad_password = !expected.empty();
  } else if (!expected.empty()) {
    r->protected_session = true;
    log("%s", message(kMsgPasswordProtectedSession));
  }
  // Only an answerer refuses here. A caller goes on with protected_session left unset.
  if (!calling && bad_password) return EmsiVerdict::kBadPassword;
  if (!calling && c.min_baud_in != 0 && c.connect_speed < c.min_baud_in) {
    log("%s %lu %s", message(kMsgSpeedTooLowAtLeast), static_cast<unsigned long>(c.min_baud_in),
        message(kMsgBpsRequired));
    return EmsiVerdict::kTooSlow;
  }

  // Before the search below, so that an AKA that failed its password cannot stand in for the node
  // we dialled.
  drop_unproven_akas(c, state, received, r);

  if (calling && !c.manual_call && !c.call_by_phone) {
    // The dialled node may be the main address or any AKA that is left. Manual calls and calls by
    // phone number are not tied to an address.
    bool found = remote == c.called.address;
    for (const AddressWithDomain& a : r->remote_akas)
      found = found || a.address == c.called.address;
    if (!found) {
      log("%s %s", message(kMsgCalledAddressMissing), format_address(c.called.address).c_str());
      if (c.record_refusal) c.record_refusal(c.called.address, SessionRefusal::kWrongSystem);
      return EmsiVerdict::kWrongSystem;
    }
  }
  return EmsiVerdict::kAccept;
}

}  // namespace

// Judges a received packet and fills in the result. The steps build on each other: the address
// comes first, as events, passwords and claims all depend on it, and the decision comes last. Part
// of the result is filled in even when the verdict is a refusal.
EmsiVerdict judge_emsi_dat(std::string_view data, const EmsiConfig& c, const HandshakeState& state,
                           int64_t now, EmsiResult* r) {
  const bool calling = !state.answering();
  // The result may hold values from an earlier packet, and the steps below set these only if the
  // fields are present.
  r->remote_traffic_mail = r->remote_traffic_files = 0;
  r->remote_traffic_known = false;
  r->time_difference = 0;
  r->remote_akas.clear();

  EmsiPacket p;
  EmsiParseResult parsed = parse_emsi_dat(data, &p);
  if (parsed == EmsiParseResult::kNoIdent) {
    log("%s", message(kMsgMalformedEmsiDat));
    return EmsiVerdict::kNoIdent;
  }
  if (parsed != EmsiParseResult::kOk) {
    log("EMSI_DAT: malformed packet (%d)", static_cast<int>(parsed));
    return EmsiVerdict::kMalformed;
  }

  std::string main_text;
  // These refusals come before any AKA is taken over, so remote_akas is empty in that case.
  if (std::optional<EmsiVerdict> refused = judge_main_address(p, c, calling, r, &main_text)) {
    return *refused;
  }
  const Address remote = r->remote.address;
  take_remote_akas(p, c, r);
  r->listed = c.is_listed ? c.is_listed(remote) : false;
  if (!calling && !r->listed) log("%s %s", message(kMsgNotInNodelist), main_text.c_str());

  // The restrictions go before the protocol, because agree_protocol logs them and may replace
  // chat_agreed.
  judge_restrictions(p, c, state, remote, r);
  agree_protocol(p, c, state, r);
  take_extra_fields(p, c, remote, main_text, now, r);
  take_ident(p, r);
  return decide_session(p, c, state, remote, r);
}

// ---------------------------------------------------------------------------
// The exchange.

int EmsiEngine::build_emsi_dat() {
  if (calling()) {
    const Address& called = config_.called.address;
    // The remote's password is not known yet, so having one configured is enough to assume the
    // protected inbound.
    const bool protected_inbound = !expected_password(config_, called, SessionRole::kCalling).empty();
    result_.send_only = event_holds(config_, called, EventTest::kSendOnly) ||
                        inbound_low_on_space(config_, protected_inbound);
  }
  // The addresses for this remote go into a copy, which leaves config_ as it was for later use.
  std::optional<EmsiConfig> for_remote;
  if (state().answering() && config_.addresses_for_remote) {
    for_remote = config_;
    config_.addresses_for_remote(result_.remote.address, &for_remote->presented,
                                 &for_remote->hidden_akas);
  }
  const EmsiConfig& c = for_remote ? *for_remote : config_;
  EmsiDatInputs in =
      our_emsi_dat_inputs(c, state(), result_, reader_.clock().now_seconds(), &speed_error_);
  own_ = frame_emsi_dat(build_emsi_dat_data(in));
  // Length and CRC of our own packet are kept in the shared handshake state.
  state().own_dat_length = own_.length;
  state().own_dat_crc = own_.crc;
  if (c.presented && !(c.presented->address == c.own.main.address)) {
    log("%s %s", message(kMsgPresentingAddress),
        format_address(c.presented->address, c.presented->domain).c_str());
  }
  // The log gets a version without the password.
  if (reader_.emsi_log) reader_.emsi_log(emsi_without_password(own_.packet));
  // emsi_exchange goes by speed_error_ and not by this value: the packet is still sent, to let the
  // remote know the reason.
  return speed_error_ ? -1 : 0;
}

// True means that all bytes are queued, not that they have left; send_packet drains the port for
// that.
bool EmsiEngine::send_text(std::string_view text) {
  PortVector& port = reader_.port();
  if (port.carrier_raw() == kNoCarrier) return false;
  for (char ch : text) {
    // Queue byte by byte, waiting while the output is full.
    while (port.put(static_cast<uint8_t>(ch)) != kPortOk) {
      if (port.carrier() == kNoCarrier) return false;
      reader_.clock().sleep_ms(10);
    }
  }
  return true;
}

bool EmsiEngine::send_packet(const EmsiDatFrame& frame) {
  PortVector& port = reader_.port();
  if (reader_.show_status) reader_.show_status(message(kMsgSendingEmsiDat));
  // The grace state is neither on nor off, so nothing is sent until it has settled one way or the
  // other.
  while (port.carrier() == kCarrierGrace) {
    if (reader_.abort_requested()) return false;
    reader_.clock().sleep_ms(50);
  }
  if (port.carrier() == kNoCarrier) return false;
  // Skipped on links that have no modem pauses to keep, such as an unpaced virtual modem.
  if (port.modem_pauses()) reader_.clock().sleep_ms(200);
  if (!send_text(frame.packet) || !send_text("\r")) {
    port.purge_out();
    return false;
  }
  // First our own buffer, then the system's queue. Only a time-out is handled here; a carrier lost
  // meanwhile is found by the caller's next check.
  for (int step = 0; step < 2; ++step) {
    const int drained = step == 0 ? port.drain_tx(true) : port.drain_os(true);
    if (drained != kPortTimedOut) continue;
    // The line takes nothing: drop it, so that a stuck modem lets go.
    log("%s", message(step == 0 ? kMsgTransmitNotDrained : kMsgOutputQueueNotDrained));
    port.purge_out();
    if (config_.drop_dtr) config_.drop_dtr(700);
    return false;
  }
  return true;
}

// Sent twice, with 1.6 seconds after each, so the remote has a second chance to read the reason
// before the line is dropped. Failure is ignored, as the session is over anyway.
void EmsiEngine::send_refusal(const EmsiDatFrame& frame) {
  for (int k = 0; k < 2; ++k) {
    if (!send_text(frame.packet) || !send_text("\r")) return;
    (void)reader_.port().drain_tx(true);
    (void)reader_.port().drain_os(true);
    reader_.clock().sleep_ms(1600);
  }
}

// Gives back the main address and the AKAs still in the list. Call it only when judging got past
// the claim on the main address.
void EmsiEngine::release_busy() {
  if (!config_.remove_busy) return;
  config_.remove_busy(result_.remote.address);
  for (const AddressWithDomain& a : result_.remote_akas) config_.remove_busy(a.address);
}

// Sends our packet until the remote confirms it. A caller then goes on to emsi_accept_dat, while
// for an answerer the confirmation completes the handshake.
int EmsiEngine::emsi_exchange() {
  Clock& clock = reader_.clock();
  PortVector& port = reader_.port();
  (void)build_emsi_dat();
  const int64_t start = clock.now_hundredths();
  // In hundredths of a second: 100 seconds when calling and 40 when answering.
  const int64_t limit = calling() ? 100 * 100 : 40 * 100;
  if (calling()) {
    if (!send_text(kEmsiInq)) return SESSION_FAILED;
    if (port.modem_pauses()) clock.sleep_ms(500);
  }
  if (!send_packet(own_)) return SESSION_FAILED;
  int64_t sent = clock.now_hundredths();
  // sent and phase start and are renewed together; sent guards against early NAKs, phase times the
  // repeat after 13 seconds of no confirmation.
  int64_t phase = sent;

  while (clock.now_hundredths() - start < limit) {
    if (reader_.abort_requested()) return SESSION_FAILED;
    if (clock.now_hundredths() - phase > 13 * 100) {
      if (!send_packet(own_)) return SESSION_FAILED;
      sent = phase = clock.now_hundredths();
    }
    if (port.carrier() == kNoCarrier) return SESSION_FAILED;
    char ev = reader_.note_handshake_event();
    switch (ev) {
      case kEventLineEnd:
        continue;
      case kEventAbort:
        return SESSION_FAILED;
      case kEventDat:
        if (port.carrier_raw() == kNoCarrier) return SESSION_FAILED;
        // Tells emsi_accept_dat that the packet is already in the recognizer, so it does not wait
        // for another.
        state().emsi_dat_received = true;
        if (!send_text(kEmsiAck)) return SESSION_FAILED;
        if (!calling()) continue;  // the caller repeated: our ACK was lost
        [[fallthrough]];
      case kEventDatBadCrc:
        // Even a damaged EMSI_DAT shows that the remote has moved on to its own packet, so a
        // caller proceeds; emsi_dat_received is still unset and a good copy is awaited there.
        if (!calling()) continue;
        [[fallthrough]];
      case kEventAck:
        if (!calling()) return SESSION_READY;
        // The packet with the speed complaint has been delivered by now, so the caller can stop.
        if (speed_error_) return SESSION_FAILED;
        return emsi_accept_dat();
      case kEventZmodem:
        // For an answerer this means that the caller has begun the transfer, so our packet arrived
        // even though its ACK was not seen.
        if (!calling()) return SESSION_READY;
        continue;
      case kEventNak:
        // A NAK within two seconds of sending may belong to what came before, and repeating for it
        // would put a second copy on the line.
        if (clock.now_hundredths() - sent > 2 * 100) {
          clock.sleep_ms(3000);
          if (!send_packet(own_)) return SESSION_FAILED;
          sent = phase = clock.now_hundredths();
        }
        continue;
      default:
        // Events in this range select an external mailer by index: the first one is 0. The session
        // is then its business and no longer ours.
        if (calling() && config_.start_extern_mailer && ev >= kEventExternFirst &&
            ev < kEventExternFirst + kMaxExternMail) {
          (void)config_.start_extern_mailer(ev - kEventExternFirst);
          return SESSION_HANDED_OFF;
        }
        continue;
    }
  }
  // An answerer that heard no confirmation still goes on, since it has already accepted the
  // caller's packet; a caller without the remote's packet cannot.
  return calling() ? SESSION_FAILED : SESSION_READY;
}

// Receives and judges the remote's packet. An answerer starts here and ends in emsi_exchange,
// whereas a caller arrives from emsi_exchange and finishes here.
int EmsiEngine::emsi_accept_dat() {
  Clock& clock = reader_.clock();
  PortVector& port = reader_.port();
  if (reader_.show_status) reader_.show_status(message(kMsgWaitingRemoteEmsiDat));
  if (!state().emsi_dat_received) {
    const int64_t start = clock.now_hundredths();
    int others = 0;
    bool got = false;
    while (!got) {
      if (clock.now_hundredths() - start >= 100 * 100) return SESSION_FAILED;
      if (reader_.abort_requested()) return SESSION_FAILED;
      // The pause between reads is over as soon as the remote sends: a
      // packet that has arrived is taken at once.
      reader_.pause_unless_input(500);
      char ev = reader_.note_handshake_event();
      switch (ev) {
        case kEventDat:
          got = true;
          break;
        case kEventAbort:
          return SESSION_FAILED;
        case kEventLineEnd:
        case kEventInq:
        case kEventAck:
          break;
        // Asks for a repeat at once, while the wait goes on under the same limit of 100 seconds.
        case kEventDatBadCrc:
          (void)send_text(kEmsiNak);
          break;
        case kEventHbt:
          break;
        default:
          if (port.carrier() == kNoCarrier) return SESSION_FAILED;
          // Only every second event of another kind is answered with a NAK, so that noise does not
          // set off a flood of them.
          if (++others % 2 == 0) (void)send_text(kEmsiNak);
          break;
      }
      if (port.carrier() == kNoCarrier) return SESSION_FAILED;
    }
  }
  // A copy of its own, so the judging does not depend on the recognizer's buffer.
  std::string data(reader_.recognizer().dat_data());
  if (port.carrier_raw() == kNoCarrier) return SESSION_FAILED;
  // The ACK confirms that the packet arrived intact, not that the session is accepted, so it goes
  // out before the verdict. It is doubled in case one is lost.
  if (!send_text(kEmsiAck) || !send_text(kEmsiAck)) return SESSION_FAILED;

  EmsiVerdict v = judge_emsi_dat(data, config_, state(), clock.now_seconds(), &result_);
  switch (v) {
    case EmsiVerdict::kAccept:
      break;
    case EmsiVerdict::kBadPassword:
      // Recorded before the refusal is sent, as that takes more than three seconds.
      if (config_.record_refusal) {
        config_.record_refusal(result_.remote.address, SessionRefusal::kCallerBadPassword);
      }
      send_refusal(password_refusal_packet(config_, clock.now_seconds()));
      release_busy();
      return SESSION_FAILED;
    // Like the bad password, this verdict arises only when answering, where the caller is still
    // waiting for our packet and can be told the reason.
    case EmsiVerdict::kTooSlow:
      send_refusal(speed_refusal_packet(config_, clock.now_seconds()));
      release_busy();
      return SESSION_FAILED;
    // In these cases the remote's address was not claimed by us; releasing it could take away the
    // claim of another task.
    case EmsiVerdict::kBadAddress:
    case EmsiVerdict::kNegativeAddress:
    case EmsiVerdict::kNotAccepted:
    case EmsiVerdict::kOwnAddress:
    case EmsiVerdict::kBusy:
    case EmsiVerdict::kNoIdent:
    case EmsiVerdict::kMalformed:
      return SESSION_FAILED;
    default:
      // The remaining verdicts come from decide_session, after the main address and the AKAs were
      // handled, so their claims are returned.
      release_busy();
      return SESSION_FAILED;
  }
  // When calling, judge_main_address makes no claim if the remote is the node we dialled, so it is
  // made here.
  if (config_.set_busy) (void)config_.set_busy(result_.remote.address);
  if (calling()) {
    // A second pair of ACKs, now that the packet has been accepted; for the caller this is the end
    // of the handshake.
    if (!send_text(kEmsiAck) || !send_text(kEmsiAck)) return SESSION_FAILED;
    return SESSION_READY;
  }
  // An answerer has yet to send its own packet, which can now be built from the judged result.
  return emsi_exchange();
}

}  // namespace korvex
