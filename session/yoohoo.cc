/*
 * Runs the YooHoo handshake over a port and fills the session result. The caller sends its hello
 * and then receives the remote's; the answering side does the reverse, because build_hello needs
 * the address, protocol and restrictions that judge puts in result_. receive_hello collects a
 * packet through read_hello_packet and passes it to judge, which can refuse the session. Deadlines
 * are absolute times in hundredths of a second, and wait_percent scales the waits.
 */
#include "session/yoohoo.h"

#include <algorithm>
#include <cstdio>

#include "common/crc.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"
#include "protocols/transfer_log.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr uint8_t kCan = 0x18;
constexpr int kMaxHelloNaks = 10;

void log(const char* format, auto... args) { log_line(kColour, format, args...); }

bool negative(const Address& a) { return a.zone < 0 || a.net < 0 || a.node < 0 || a.point < 0; }

bool event_holds(const EmsiConfig& c, const Address& a, EventTest kind) {
  return c.event_holds && c.event_holds(a, kind);
}

// A node_condition callback replaces the built-in matcher entirely.
bool condition_holds(const EmsiConfig& c, std::string_view cond, const Address& a) {
  if (c.node_condition) return c.node_condition(cond, a);
  return match_simple_node_condition(c.own, cond, a);
}

// The password the hello packet carries for the remote in our role: a
// manual call's own one, else the security list's.
std::string hello_password(const EmsiConfig& c, const Address& remote, SessionRole role) {
  // A manual password that is set wins over the list even when it is empty.
  if (role == SessionRole::kCalling && c.manual_password) return *c.manual_password;
  return session_password(c.security, remote, role);
}

}  // namespace

void YooHooEngine::send(uint8_t b) { (void)reader_.port().put_block(&b, 1); }

// Returns 0 to 255, -1 at the deadline or -2 on abort or lost carrier. The deadline is a point in
// time, so a caller can share one across many bytes.
int YooHooEngine::wait_byte(int64_t deadline) {
  PortVector& port = reader_.port();
  for (;;) {
    // The deadline holds however fast bytes arrive.
    int64_t left = deadline - now();
    if (left <= 0) return -1;
    // Input is taken before the carrier is checked, so bytes that came in ahead of a hang-up are
    // still read.
    if (port.ready()) return port.get() & 0xFF;
    if (reader_.abort_requested() || port.carrier() == kNoCarrier) return -2;
    // Hundredths become milliseconds, capped at 100 ms so that abort and carrier are looked at
    // often: 3 left waits 30 ms, 500 left waits 100 ms.
    reader_.pause_unless_input(static_cast<int>(std::min<int64_t>(left, 10)) * 10);
  }
}

void YooHooEngine::pause(int ms) {
  // At least 1 ms, even when the scale rounds the wait down to zero. At 5 percent, 2000 ms becomes
  // 100 ms.
  reader_.pause_unless_input(std::max(1, ms * wait_percent / 100));
}

uint16_t YooHooEngine::build_hello(HelloBytes* bytes) {
  // A copy, because addresses_for_remote may change the presented address and hidden AKAs for this
  // remote, and config_ must stay as it was.
  EmsiConfig c = config_;
  const Address remote = calling() ? c.called.address : result_.remote.address;
  if (!calling() && c.addresses_for_remote) {
    c.addresses_for_remote(remote, &c.presented, &c.hidden_akas);
  }
  const AddressWithDomain presented = c.presented ? *c.presented : c.own.main;
  if (!(presented.address == c.own.main.address)) {
    log("%s %s", message(kMsgPresentingAddress),
        format_address(presented.address, presented.domain).c_str());
  }
  HelloPacket p;
  p.product = yoohoo::kProductCode;
  p.major = static_cast<uint16_t>(c.version_number);
  p.minor = 0;
  p.system_name = c.system_name;
  p.sysop = c.sysop;
  p.address = presented.address;
  p.domain = presented.domain;
  p.password = hello_password(c, remote, state().role);
  // The caller offers what it can do; the answering side names the protocol that judge chose. It
  // adds the request bit only if requests are served and neither restriction is on.
  if (calling()) {
    p.capabilities = hello_offer(c.protocol_order, state().link_half_duplex);
  } else {
    p.capabilities = hello_answer_bits(result_.protocol);
    if (c.requests_served && result_.send_restriction == kSendFree && !result_.send_only) {
      p.capabilities |= yoohoo::kRequests;
    }
  }
  // The flag tells the reader that the domain field counts; judge tests the same bit before it
  // uses a received domain.
  if (!p.domain.empty()) p.capabilities |= yoohoo::kDomain;
  *bytes = build_hello_bytes(p);
  return crc16_xmodem(*bytes);
}

// Two stages: YOOHOO is repeated until ENQ comes, then the packet until it is acknowledged.
int YooHooEngine::send_hello() {
  PortVector& port = reader_.port();
  int64_t start = now();
  for (;;) {
    // Tested once a round of 2 s listening and 2 s pause. On a silent line tries start at about 0,
    // 4, 8, 12 and 16 s, and the check at 20 s gives up.
    if (now() - start > secs(19)) return -1;
    if (port.carrier_raw() == kNoCarrier) return -1;
    send(yoohoo::YOOHOO);
    const int64_t deadline = now() + secs(2);
    bool enq = false;
    while (!enq) {
      int b = wait_byte(std::min(deadline, start + secs(30)));
      if (b == -2) return -1;
      if (b == -1) break;
      enq = b == yoohoo::ENQ;
    }
    if (enq) break;
    pause(2000);
  }
  if (reader_.show_status) reader_.show_status("YooHoo/ENQ");
  HelloBytes hello;
  const uint16_t crc = build_hello(&hello);
  (void)port.purge_in();
  start = now();
  for (;;) {
    if (now() - start > secs(29) || port.carrier() == kNoCarrier) return -1;
    if (reader_.show_status) reader_.show_status(message(kMsgYooHooSending));
    // The start byte is not covered by the CRC, which follows the packet high byte first.
    send(yoohoo::HELLO_START);
    (void)port.put_block(hello.data(), hello.size());
    send(static_cast<uint8_t>(crc >> 8));
    send(static_cast<uint8_t>(crc & 0xFF));
    const int64_t deadline = now() + secs(5);
    bool can = false, again = false;
    while (!again) {
      int b = wait_byte(deadline);
      if (b == -2) return -1;
      if (b == -1) break;
      if (b == yoohoo::ACK) {
        if (reader_.show_status) reader_.show_status("YooHoo/ACK");
        return 0;
      }
      if (b == yoohoo::NAK) {
        if (reader_.show_status) reader_.show_status("YooHoo/NAK");
        again = true;
      } else if (!calling() && b == kCan) {
        // A ZModem hex header has 0x18 and then 'B'. Other bytes between them do not clear the
        // flag; only a resend does.
        can = true;
      } else if (!calling() && can && b == 'B') {
        // The caller took our packet and started ZModem already.
        if (reader_.show_status) reader_.show_status("Zmo/init");
        return 0;
      }
    }
    // A NAK causes an immediate resend; silence costs another second first. Silent rounds thus
    // start about 6 s apart, at 0, 6, 12, 18 and 24 s.
    if (!again) pause(1000);
  }
}

int YooHooEngine::read_hello_packet(HelloBytes* bytes) {
  bytes->fill(0);
  HelloAssembler assembler;
  // One deadline covers the whole packet and is not extended by arriving bytes.
  const int64_t deadline = now() + secs(10);
  bool any = false;
  for (;;) {
    int b = wait_byte(deadline);
    if (b == -2) return kHelloLost;
    // Running out of time after at least one byte makes receive_hello send a NAK, while complete
    // silence ends the handshake.
    if (b == -1) return any ? kHelloTooLong : kHelloLost;
    any = true;
    switch (assembler.feed(static_cast<uint8_t>(b))) {
      case HelloAssembler::State::kMore:
        continue;
      case HelloAssembler::State::kGood:
        *bytes = assembler.bytes();
        return kHelloGood;
      case HelloAssembler::State::kBad:
        return kHelloBad;
    }
  }
}

int YooHooEngine::receive_hello() {
  PortVector& port = reader_.port();
  if (reader_.show_status) reader_.show_status(message(kMsgYooHooWaiting));
  send(yoohoo::ENQ);
  int naks = 0;
  const int64_t start = now();
  HelloBytes bytes;
  bool good = false;
  while (!good) {
    // Checked between packets only, so a packet begun just before 30 s still gets its own 10 s.
    if (now() - start >= secs(30) || port.carrier_raw() == kNoCarrier) return -1;
    if (!port.ready()) {
      if (reader_.abort_requested()) return -1;
      pause(2000);
      continue;
    }
    int b = port.get() & 0xFF;
    if (b == yoohoo::HELLO_START) {
      int r = read_hello_packet(&bytes);
      if (port.carrier_raw() == kNoCarrier) return -1;
      if (r == kHelloGood) {
        good = true;
      } else if (r == kHelloLost) {
        return -1;
      } else {
        // Ten bad packets are answered with NAK; the eleventh ends the handshake.
        if (naks >= kMaxHelloNaks) {
          log("YooHoo: too many bad hello packets");
          return -1;
        }
        ++naks;
        send(yoohoo::NAK);
        pause(2000);
      }
    } else if (b == yoohoo::YOOHOO) {
      // The remote is still asking for ENQ, so the one sent at the start did not serve.
      send(yoohoo::ENQ);
      pause(2000);
    }
  }
  reader_.clock().sleep_ms(200 * wait_percent / 100);
  // This ACK confirms only that the packet arrived intact. It goes out before judge runs, so a
  // remote refused for its address or password has already had it.
  send(yoohoo::ACK);
  send(yoohoo::YOOHOO);
  if (!judge(parse_hello(bytes))) return -1;
  // The caller closes with three more ACKs, the answering side with one.
  if (calling()) {
    send(yoohoo::ACK);
    reader_.clock().sleep_ms(200 * wait_percent / 100);
    send(yoohoo::ACK);
  }
  reader_.clock().sleep_ms(200 * wait_percent / 100);
  send(yoohoo::ACK);
  return 0;
}

bool YooHooEngine::judge(const HelloPacket& p) {
  const EmsiConfig& c = config_;
  const bool answering = !calling();
  // Clears values from an earlier attempt. After a refusal the result stays partly filled.
  result_ = EmsiResult{};
  result_.remote.address = p.address;
  if (p.capabilities & yoohoo::kDomain) result_.remote.domain = p.domain.substr(0, 15);
  const Address remote = p.address;
  result_.remote_text = format_address(remote, result_.remote.domain).substr(0, 79);

  // The address checks of the EMSI handshake.
  if (negative(remote)) {
    log("%s %d:%d/%d.%d", message(kMsgNegativeAddressField), remote.zone, remote.net, remote.node,
        remote.point);
    return false;
  }
  if (answering && !condition_holds(c, c.accept_nodes, remote)) {
    log("%s %s", message(kMsgAddressNotAccepted), format_address(remote).c_str());
    return false;
  }
  if (!c.skip_own_address_check && is_own_address(c.own, remote)) {
    log("%s %s", message(kMsgRemoteUsesOwnAddress), format_address(remote).c_str());
    return false;
  }
  // A wrong system does not end the call. The called address is released and, unless the call was
  // manual, the refusal recorded; the session then goes on with the address that answered.
  if (!answering && !c.call_by_phone && !(remote == c.called.address)) {
    log("%s %s %s %s", message(kMsgRemoteAddress), format_address(remote).c_str(),
        message(kMsgDiffersFromCalled), format_address(c.called.address).c_str());
    if (c.remove_busy) c.remove_busy(c.called.address);
    if (!c.manual_call && c.record_refusal) {
      c.record_refusal(c.called.address, SessionRefusal::kWrongSystem);
    }
  }
  // Comes after the address checks, so a remote they refuse is never marked busy. Without a
  // callback the session simply goes on.
  if (c.set_busy && !c.set_busy(remote)) {
    log("%s %s %s", message(kMsgAddress), format_address(remote).c_str(),
        message(kMsgBusyInOtherTask));
    return false;
  }
  // Being unlisted is logged when answering but does not refuse the session here; without a
  // callback every remote counts as unlisted.
  result_.listed = c.is_listed ? c.is_listed(remote) : false;
  if (answering && !result_.listed) {
    log("%s %s", message(kMsgNotInNodelist), result_.remote_text.c_str());
  }

  result_.send_restriction =
      event_holds(c, remote, EventTest::kMailOnly) ? kSendMailOnly : kSendFree;
  result_.send_only = event_holds(c, remote, EventTest::kSendOnly);
  // Only a caller looks at the remote's request bit, and ignore_nrq overrides its absence. The
  // event's ban is considered when this case does not apply, and a manual call is exempt from it.
  if (!answering && !(p.capabilities & yoohoo::kRequests) && !c.ignore_nrq) {
    result_.request_restriction = kRequestsHeld;
  } else if (event_holds(c, remote, EventTest::kNoFreq) && !c.manual_call) {
    result_.request_restriction = kRequestsRefused;
  }

  result_.remote_sysop = p.sysop;
  result_.remote_system = p.system_name;
  result_.remote_mailer = product_name(p.product);
  log_message(kColour, kMsgYooHooRemote, "Remote %d:%d/%d.%d using %s %d.%02d", remote.zone,
              remote.net, remote.node, remote.point, product_name(p.product),
              static_cast<int>(p.major), static_cast<int>(p.minor));
  log("%s %-.100s", message(kMsgYooHooSysop), p.sysop.c_str());
  log("%s %-.100s", message(kMsgYooHooSystem), p.system_name.c_str());
  if (result_.send_restriction != kSendFree || result_.send_only) {
    log_message(kColour, kMsgYooHooRestricted, "Session restricted: %s",
                result_.send_only ? "SEND-ONLY" : "MAIL-ONLY");
  }

  // Answering, we pick from the remote's offer; calling, we read the remote's pick from its
  // answer.
  result_.protocol =
      answering ? hello_choice_answering(p.capabilities, c.protocol_order, state().link_half_duplex)
                : hello_choice_calling(p.capabilities, c.protocol_order);

  if (answering && c.min_baud_in != 0 && c.connect_speed < c.min_baud_in) {
    log("%s %lu %s", message(kMsgSpeedTooLowAtLeast), static_cast<unsigned long>(c.min_baud_in),
        message(kMsgBpsRequired));
    return false;
  }

  // The packet carries at most eight characters of the password, so only
  // that much of ours can be compared.
  std::string expected = hello_password(c, remote, state().role).substr(0, 8);
  // Case is ignored. If ours is LONGPASSWORD, LONGPASS is compared.
  if (!iequals(p.password, expected)) {
    if (reader_.show_status) reader_.show_status(message(kMsgPasswordErrorShown));
    log("%s %s %s", message(kMsgPasswordMismatch),
        format_address(remote, result_.remote.domain).c_str(), message(kMsgPasswordsNotLogged));
    // Only an answering side that expects a password refuses. When calling, or when we expect none
    // and the remote sent one, the mismatch is logged and the session continues without being
    // marked protected.
    if (!expected.empty() && answering) {
      if (c.record_refusal) c.record_refusal(remote, SessionRefusal::kCallerBadPassword);
      return false;
    }
  } else if (!expected.empty()) {
    result_.protected_session = true;
    log("%s", message(kMsgPasswordProtectedSession));
    if (reader_.show_status) reader_.show_status(message(kMsgProtectedSession));
  }
  return true;
}

int YooHooEngine::yoohoo_session_start() {
  state().yoohoo_session = true;
  if (calling()) {
    if (send_hello() != 0) return SESSION_FAILED;
    // The caller's speed limit is tested once the remote has taken our hello; the answering side's
    // is in judge. Zero means no limit.
    if (config_.min_baud_out != 0 && config_.connect_speed < config_.min_baud_out) {
      log("%s %lu %s", message(kMsgSpeedTooLowAtLeast),
          static_cast<unsigned long>(config_.min_baud_out), message(kMsgBpsRequired));
      return SESSION_FAILED;
    }
    if (receive_hello() != 0) return SESSION_FAILED;
    return SESSION_READY;
  }
  if (receive_hello() != 0) return SESSION_FAILED;
  if (send_hello() != 0) return SESSION_FAILED;
  return SESSION_READY;
}

}  // namespace korvex
