/*
 * Tests the EMSI handshake at two levels. The first group calls single steps: the codes we state,
 * the protocol choice, the password lookup and the judge, which turns the data of a remote's
 * packet and a config into a verdict and an EmsiResult. The second group runs EmsiEngine whole,
 * either as two engines on a loopback pair with the answerer in its own thread, or as one engine
 * on a scripted port with a fake clock. Config callbacks record what the code asked for, and
 * LogCapture checks the numbered messages, including that passwords stay out of them.
 */
#include "session/emsi.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "outbound/send_list.h"
#include "testing/log_capture.h"
#include "testing/loopback_port.h"
#include "testing/scripted_port.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::LoopbackPair;
using testing::ScriptedPort;

// A fixed time given both to the code under test and to Remote, so that time differences come out
// as exact numbers.
constexpr int64_t kNow = 1'700'000'000;
const Address kCaller{2, 5020, 100, 0};
const Address kAnswerer{2, 5020, 200, 0};

// The two configs mirror each other: this one calls kAnswerer and lists it with the password that
// answerer_config() lists for kCaller, so an unchanged pair accepts each other. The protocol order
// is left at its default, and chat is switched on only by the tests that need it.
EmsiConfig caller_config() {
  EmsiConfig c;
  c.own.main = {kCaller, ""};
  c.own.akas = {{{2, 5020, 101, 0}, ""}};
  c.system_name = "Caller Station";
  c.place = "Moscow";
  c.sysop = "Carl Caller";
  c.phone = "7-095-1";
  c.flags = "CM,IBN";
  c.baud = 33600;
  c.called = {kAnswerer, ""};
  c.security = {{kAnswerer, "sesspw"}};
  return c;
}

// The AKA 2:5020/201 is what the own-address rows of JudgeRefusals send back to us. The only
// security entry is for kCaller, so other addresses have no password here unless a test adds one.
EmsiConfig answerer_config() {
  EmsiConfig c;
  c.own.main = {kAnswerer, ""};
  c.own.akas = {{{2, 5020, 201, 0}, ""}};
  c.system_name = "Answer Station";
  c.place = "Tver";
  c.sysop = "Anna Answer";
  c.phone = "7-082-2";
  c.flags = "CM";
  c.baud = 33600;
  c.security = {{kCaller, "sesspw"}};
  return c;
}

// The data part of a remote's packet.
struct Remote {
  // The defaults describe a caller that answerer_config() accepts: kCaller's address, the shared
  // password and a time equal to kNow. A test changes one field or a few, so a different verdict
  // comes from that change.
  std::vector<std::string> addresses{"2:5020/100"};
  std::string password = "sesspw";
  std::string link = "8N1,PUA";
  std::string compat = "ZAP,ZMO";
  std::string flags = "CM";
  int64_t trx = kNow;
  // Gives only the bare data, as judge_emsi_dat() takes it; the length and CRC around it come from
  // frame_emsi_dat() where a test needs a whole packet.
  std::string data() const {
    EmsiDatInputs in;
    in.addresses = addresses;
    in.password = password;
    in.link_codes = link;
    in.compat_codes = compat;
    in.mailer_name = "Peer";
    in.mailer_version = "1.0";
    in.system_name = "Remote";
    in.sysop = "Rita Remote";
    in.speed = 9600;
    in.flags = flags;
    in.trx_time = trx;
    return build_emsi_dat_data(in);
  }
};

HandshakeState role_state(SessionRole role) {
  HandshakeState s;
  s.reset(role);
  return s;
}

TEST(Emsi, CallerOfferFromProtocolOrder) {
  struct Case {
    const char* order;
    bool chat, half_duplex;
    const char* protocols;
    bool rh1;
  };
  // The strings are compared whole, so order and repeats count. R and H share the single code HYD,
  // and R shows only in rh1. Half duplex removes JAN, and CHT then follows ZAP. Letters without a
  // protocol, as in XQ, are skipped, and ZMO closes the list even for an empty order.
  const Case kCases[] = {
      {"RHJZ1", true, false, "HYD,JAN,CHT,ZAP,ZMO", true},
      {"RHJZ1", true, true, "HYD,ZAP,CHT,ZMO", true},
      {"rhjz1", false, false, "HYD,JAN,ZAP,ZMO", true},
      {"DZ1", false, false, "DZA,ZAP,ZMO", false},
      {"R", false, false, "HYD,ZMO", true},
      {"XQ", true, false, "ZMO", false},
      {"", false, false, "ZMO", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.order);
    CallerOffer offer = caller_protocol_offer(c.order, c.chat, c.half_duplex);
    EXPECT_EQ(offer.protocols, c.protocols);
    EXPECT_EQ(offer.rh1, c.rh1);
  }
}

TEST(Emsi, CallerPacketCodesWithRhjz1) {
  EmsiConfig c = caller_config();
  c.chat_enable = true;
  EmsiResult r;
  // The password comes from the security entry of the called system, and our main address is
  // stated before the AKA. The last argument may be null when the speed-error flag is not wanted.
  EmsiDatInputs in = our_emsi_dat_inputs(c, role_state(SessionRole::kCalling), r, kNow, nullptr);
  EXPECT_EQ(in.link_codes, "8N1,PUA,RH1");
  EXPECT_EQ(in.compat_codes, "HYD,JAN,CHT,ZAP,ZMO,NRQ");
  EXPECT_EQ(in.password, "sesspw");
  EXPECT_EQ(in.addresses, (std::vector<std::string>{"2:5020/100", "2:5020/101"}));
  // The calling side states send-only by NPU in place of PUA; the answering side uses HAT for the
  // same flag.
  r.send_only = true;
  in = our_emsi_dat_inputs(c, role_state(SessionRole::kCalling), r, kNow, nullptr);
  EXPECT_EQ(in.link_codes, "8N1,NPU,RH1");
}

// An answer names the one protocol already chosen, not a list as the caller's offer does. XHydra
// takes two marks, HYD in the compatibility codes and RH1 in the link codes. Agreed chat adds CHT
// beside ZAP but not beside HYD, and requests we do not serve show as both HRQ and NRQ.
TEST(Emsi, AnswererPacketCodes) {
  EmsiConfig c = answerer_config();
  c.chat_enable = true;
  c.requests_served = false;
  HandshakeState s = role_state(SessionRole::kAnswering);
  s.bbs_available = true;
  EmsiResult r;
  r.protocol = kProtocolXHydra;
  r.chat_agreed = true;
  EmsiDatInputs in = our_emsi_dat_inputs(c, s, r, kNow, nullptr);
  EXPECT_EQ(in.link_codes, "8N1,HRQ,RH1");
  EXPECT_EQ(in.compat_codes, "HYD,BBS,NRQ");
  r.protocol = kProtocolZedZap;
  r.send_only = true;
  c.requests_served = true;
  s.bbs_available = false;
  in = our_emsi_dat_inputs(c, s, r, kNow, nullptr);
  EXPECT_EQ(in.link_codes, "8N1,HAT");
  EXPECT_EQ(in.compat_codes, "ZAP,CHT");
}

// The restrictions our answer states come from one place, the event map
// test, plus the inbound's free space: MAILONLY gives HXT, SENDONLY and a
// full inbound give HAT, and with anything restricted no requests are served
// (HRQ, NRQ); NOFREQ keeps our requests back.
TEST(Emsi, RestrictionsFromEventsAndDiskSpace) {
  struct Case {
    const char* name;
    // An empty value equals no EventTest, so in those rows event_holds answers no to whatever is
    // asked.
    std::optional<EventTest> event;  // kind that holds for the caller, if any
    uint64_t free;       // free bytes of the inbound
    // This and the next two fields are what the judge stores in the result; link and compat are
    // what our answer then states from them.
    int send_restriction;
    bool send_only;
    int request_restriction;
    const char* link;
    const char* compat;
  };
  const Case kCases[] = {
      {"nothing", std::nullopt, 1u << 30, 0, false, 0, "8N1", "ZAP"},
      {"mail only", EventTest::kMailOnly, 1u << 30, 1, false, 0, "8N1,HXT,HRQ", "ZAP,NRQ"},
      {"send only", EventTest::kSendOnly, 1u << 30, 0, true, 0, "8N1,HAT", "ZAP"},
      {"no freq", EventTest::kNoFreq, 1u << 30, 0, false, 2, "8N1", "ZAP"},
      {"full inbound", std::nullopt, 4096, 0, true, 0, "8N1,HAT", "ZAP"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log{LogCapture::kNumberedMessages};
    EmsiConfig config = answerer_config();
    config.event_holds = [&](const Address& a, EventTest kind) {
      return a == kCaller && kind == c.event;
    };
    // The limit is 1 MiB. The rows with 1 GiB free stay above it, while 4096 bytes fall below,
    // which makes the session send-only without any event.
    config.send_only_disk_space = 1u << 20;
    config.inbound = "/protected/";
    config.inbound_unprotected = "/unprotected/";
    // Keeps the last directory asked about, to tell the protected inbound from the unprotected
    // one.
    std::string asked;
    config.disk_free = [&](const std::string& dir) -> std::optional<uint64_t> {
      asked = dir;
      return c.free;
    };
    HandshakeState s = role_state(SessionRole::kAnswering);
    EmsiResult r;
    ASSERT_EQ(judge_emsi_dat(Remote{}.data(), config, s, kNow, &r), EmsiVerdict::kAccept);
    // The caller gave the right password: its files would go to the
    // protected inbound (not asked when the event decided already).
    if (c.event != EventTest::kSendOnly) {
      EXPECT_EQ(asked, "/protected/");
    }
    EXPECT_EQ(r.send_restriction, c.send_restriction);
    EXPECT_EQ(r.send_only, c.send_only);
    EXPECT_EQ(r.request_restriction, c.request_restriction);
    EmsiDatInputs in = our_emsi_dat_inputs(config, s, r, kNow, nullptr);
    EXPECT_EQ(in.link_codes, c.link);
    EXPECT_EQ(in.compat_codes, c.compat);
    // The message about space must appear in the full-inbound row and in no other; an event that
    // makes us send-only does not log it.
    EXPECT_EQ(log.contains("#521"), c.free == 4096) << log.all();
  }
}

// The node named by Synchronize sets our clock from its TRX# time plus the
// correction; a system that refuses is logged and the session goes on; any
// other node only gives the time difference.
TEST(Emsi, SynchronizeSetsTheClockFromTheNamedNode) {
  struct Case {
    const char* name;
    Address sync;
    bool allowed;
    std::vector<int64_t> want_set;
    const char* logged;
    int64_t difference;
  };
  const int64_t remote = kNow + 500;
  // With the remote 500 s ahead and a correction of 3600 s, the clock would be set to kNow + 4100.
  // If that works, no difference remains and 1 is stored; if it is refused, the full 4100 stays.
  // For a node that is not the named one the correction plays no part, leaving 500.
  const Case kCases[] = {
      {"set", kCaller, true, {remote + 3600}, "#74", 1},
      {"refused", kCaller, false, {remote + 3600}, "#596", 3600 + 500},
      {"other node", Address{2, 5020, 999, 0}, true, {}, nullptr, 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log{LogCapture::kNumberedMessages};
    EmsiConfig config = answerer_config();
    config.synchronize = c.sync;
    config.synchronize_correction = 3600;
    std::vector<int64_t> set;
    config.set_clock = [&](int64_t t) {
      // The attempt is recorded before the row accepts or refuses it, so the comparison below also
      // shows that the clock was tried just once, or not at all for another node.
      set.push_back(t);
      return c.allowed;
    };
    Remote r;
    r.trx = remote;
    EmsiResult result;
    ASSERT_EQ(judge_emsi_dat(r.data(), config, role_state(SessionRole::kAnswering), kNow, &result),
              EmsiVerdict::kAccept);
    EXPECT_EQ(set, c.want_set);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << log.all();
    }
    EXPECT_EQ(result.time_difference, c.difference);
  }
}

TEST(Emsi, ShortEmsiAndSpeedError) {
  EmsiConfig c = caller_config();
  c.short_emsi = true;
  EmsiResult r;
  // Starts as true so that the first check proves the call clears it.
  bool speed_error = true;
  EmsiDatInputs in =
      our_emsi_dat_inputs(c, role_state(SessionRole::kCalling), r, kNow, &speed_error);
  EXPECT_FALSE(speed_error);
  EXPECT_EQ(in.system_name, "?");
  EXPECT_EQ(in.flags, "Short EMSI");
  EXPECT_FALSE(in.with_traffic);
  EXPECT_FALSE(in.with_ohfr);
  // connect_speed has not been set yet, so the configured baud is stated.
  EXPECT_EQ(in.speed, 33600u);
  // 2400 is below the outgoing minimum of 9600, so the flag is raised and the error text takes the
  // place of Short EMSI in the flags field.
  c.min_baud_out = 9600;
  c.connect_speed = 2400;
  in = our_emsi_dat_inputs(c, role_state(SessionRole::kCalling), r, kNow, &speed_error);
  EXPECT_TRUE(speed_error);
  EXPECT_EQ(in.flags, "Connection baudrate Error");
}

TEST(Emsi, ProtocolChoiceCalling) {
  struct Case {
    const char* link;
    const char* compat;
    const char* order;
    ProtocolCode want;
  };
  // XHydra needs three things: HYD from the remote, RH1 in its link codes and R in our order; with
  // HJZ1 the same answer gives plain Hydra. ZMO is taken even when the order has no 1. NCP gives
  // no protocol, while a known code missing from our order, such as JAN against HZ1, falls back to
  // ZedZap.
  const Case kCases[] = {
      {"8N1", "JAN", "RHJZ1", kProtocolJanus},      {"8N1,RH1", "HYD", "RHJZ1", kProtocolXHydra},
      {"8N1", "HYD", "RHJZ1", kProtocolHydra},      {"8N1,RH1", "HYD", "HJZ1", kProtocolHydra},
      {"8N1", "DZA", "DZ", kProtocolDirZap},        {"8N1", "ZAP", "RHJZ1", kProtocolZedZap},
      {"8N1", "ZMO", "RHJZ", kProtocolZModem},      {"8N1", "NCP", "RHJZ1", kProtocolNone},
      {"8N1", "XYZ,ARC", "RHJZ1", kProtocolZedZap},  // nothing known: ZedZap
      {"8N1", "JAN", "HZ1", kProtocolZedZap},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.link << " " << c.compat << " " << c.order);
    EmsiPacket p;
    p.link_codes = c.link;
    p.compat_codes = c.compat;
    bool chat = false;
    EXPECT_EQ(choose_protocol_calling(p, c.order, true, &chat), c.want);
    // Chat comes back true just for the two Hydra variants in this table, though none of the
    // answers states CHT.
    EXPECT_EQ(chat, c.want == kProtocolHydra || c.want == kProtocolXHydra);
  }
}

TEST(Emsi, ProtocolChoiceAnswering) {
  struct Case {
    const char* link;
    const char* compat;
    const char* order;
    bool half_duplex;
    ProtocolCode want;
  };
  // Our own order leads: 1RH gives ZModem against HYD,ZAP because 1 comes first and needs no
  // matching code from the caller. Half duplex passes over Janus, so JZ goes on to ZedZap. The
  // choice of XHydra over Hydra again hangs on the caller's RH1.
  const Case kCases[] = {
      {"8N1,PUA", "ZMO", "RHJZ", false, kProtocolZModem},  // ZMO-only caller: fallback
      {"8N1,PUA,RH1", "HYD,JAN,ZAP,ZMO", "RHJZ1", false, kProtocolXHydra},
      {"8N1,PUA", "HYD,JAN,ZAP,ZMO", "RHJZ1", false, kProtocolHydra},
      {"8N1,PUA", "JAN,ZAP", "JZ", false, kProtocolJanus},
      {"8N1,PUA", "JAN,ZAP", "JZ", true, kProtocolZedZap},
      {"8N1,PUA", "DZA,ZAP", "DZ", false, kProtocolDirZap},
      {"8N1,PUA", "HYD,ZAP", "1RH", false, kProtocolZModem},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.compat << " " << c.order << " " << c.half_duplex);
    EmsiPacket p;
    p.link_codes = c.link;
    p.compat_codes = c.compat;
    EXPECT_EQ(choose_protocol_answering(p, c.order, c.half_duplex), c.want);
  }
}

TEST(Emsi, SecurityListPasswords) {
  const std::vector<SecurityEntry> list = {
      {{2, 5020, 1, 0}, "first,second,third"},
      {{2, 5020, 2, 0}, "only"},
      {{2, 5020, 3, 0}, "a,b,c extra words"},
      {{2, 5020, 4, 0}, std::string(50, 'x')},
  };
  struct Case {
    Address a;
    SessionRole role;
    std::string want;
  };
  // From a comma list the answering side takes the first password and the calling side the third;
  // a single password serves as it is. The password ends at a space, so the third one of "a,b,c
  // extra words" is c, and one of 50 characters is cut to 39. An address that differs only in its
  // point finds nothing and gives an empty string.
  const Case kCases[] = {
      {{2, 5020, 1, 0}, SessionRole::kAnswering, "first"},
      {{2, 5020, 1, 0}, SessionRole::kCalling, "third"},
      {{2, 5020, 2, 0}, SessionRole::kCalling, "only"},
      {{2, 5020, 3, 0}, SessionRole::kCalling, "c"},
      {{2, 5020, 4, 0}, SessionRole::kAnswering, std::string(39, 'x')},
      {{2, 5020, 1, 1}, SessionRole::kAnswering, ""},  // all four fields must match
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(format_address(c.a));
    EXPECT_EQ(session_password(list, c.a, c.role), c.want);
  }
}

TEST(Emsi, SimpleNodeConditions) {
  struct Case {
    const char* cond;
    Address a;
    bool want;
  };
  // Words are taken from left to right and a later match overrides an earlier one: "All !2:5020/1"
  // refuses node 1, while "!2:5020/1 All" lets it in again. An empty condition matches nobody, and
  // words such as CM and Listed match nothing in this simple form.
  const Case kCases[] = {
      {"All", {2, 5020, 1, 0}, true},           {"2:5020/*", {2, 5020, 1, 0}, true},
      {"2:5020/*", {2, 5030, 1, 0}, false},     {"All !2:5020/1", {2, 5020, 1, 0}, false},
      {"!2:5020/1 All", {2, 5020, 1, 0}, true}, {"", {2, 5020, 1, 0}, false},
      {"CM Listed", {2, 5020, 1, 0}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cond);
    EXPECT_EQ(match_simple_node_condition(OwnAddresses{}, c.cond, c.a), c.want);
  }
}

TEST(Emsi, JudgeRefusals) {
  Remote good;
  struct Case {
    const char* name;
    SessionRole role;
    std::string data;
    // Null leaves the role's standard config as it is.
    std::function<void(EmsiConfig&)> setup;
    EmsiVerdict want;
    // Text that must be in the log, or null where the row does not check it.
    const char* logged;
  };
  // Builds the data of a default Remote after f has changed it, so that a row shows only its
  // difference.
  auto with = [](auto f) {
    Remote r;
    f(r);
    return r.data();
  };
  // Written by hand because Remote builds its data with an IDENT part. The address and password
  // are the good ones, so the missing IDENT is what the refusal is about.
  std::string no_ident = "{EMSI}{2:5020/100}{sesspw}{8N1}{ZAP}{D7}{P}{1}{s}{TRX#}{[00000001]}";
  const SessionRole kAns = SessionRole::kAnswering, kCall = SessionRole::kCalling;
  // The main address must parse as a full node address, so 2:5020 alone and an empty list are bad
  // alike. 2:40000/1 does parse and gets a verdict of its own for the range, logged with the point
  // added. A packet cut short counts as one without IDENT, and a stray high byte after the data
  // changes nothing.
  const Case kCases[] = {
      {"good", kAns, good.data(), nullptr, EmsiVerdict::kAccept, "#60"},
      {"unparsable address", kAns, with([](Remote& r) { r.addresses = {"2:50x0/1"}; }), nullptr,
       EmsiVerdict::kBadAddress, "#71 2:50x0/1"},
      {"zone without net", kAns, with([](Remote& r) { r.addresses = {"2:5020"}; }), nullptr,
       EmsiVerdict::kBadAddress, "#71"},
      {"no address", kAns, with([](Remote& r) { r.addresses = {}; }), nullptr,
       EmsiVerdict::kBadAddress, "#71"},
      {"e-mail address", kAns, with([](Remote& r) { r.addresses = {"jhom@csource.oz.au"}; }),
       nullptr, EmsiVerdict::kBadAddress, "#71"},
      {"field out of range", kAns, with([](Remote& r) { r.addresses = {"2:40000/1"}; }), nullptr,
       EmsiVerdict::kNegativeAddress, "#49 2:40000/1.0"},
      {"our own address", kAns, with([](Remote& r) { r.addresses = {"2:5020/201"}; }), nullptr,
       EmsiVerdict::kOwnAddress, "#51"},
      {"own address allowed by switch", kAns, with([](Remote& r) {
         // answerer_config() has no security entry for this address, so the row sends no password
         // either.
         r.addresses = {"2:5020/201"};
         r.password = "";
       }),
       [](EmsiConfig& c) { c.skip_own_address_check = true; }, EmsiVerdict::kAccept, nullptr},
      {"not accepted", kAns, good.data(), [](EmsiConfig& c) { c.accept_nodes = "3:*/*"; },
       EmsiVerdict::kNotAccepted, "#50"},
      {"busy", kAns, good.data(),
       [](EmsiConfig& c) { c.set_busy = [](const Address&) { return false; }; }, EmsiVerdict::kBusy,
       "#52"},
      {"no IDENT", kAns, no_ident, nullptr, EmsiVerdict::kNoIdent, "#37"},
      {"cut short", kAns, "{EMSI}{2:5020/100", nullptr, EmsiVerdict::kNoIdent, "#37"},
      {"non-ASCII byte is no refusal", kAns, good.data() + "\xff", nullptr, EmsiVerdict::kAccept,
       "#60"},
      {"garbage", kAns, "\x01\x02***", nullptr, EmsiVerdict::kMalformed, nullptr},
      {"wrong password", kAns, with([](Remote& r) { r.password = "guess"; }), nullptr,
       EmsiVerdict::kBadPassword, "#58 2:5020/100 #59"},
      {"too slow", kAns, good.data(),
       [](EmsiConfig& c) {
         // The link speed of 2400 is under the minimum of 9600 for incoming calls. Address and
         // password are right, so the speed alone decides.
         c.min_baud_in = 9600;
         c.connect_speed = 2400;
       },
       EmsiVerdict::kTooSlow, "#62 9600 #63"},
      {"caller: remote refused our password", kCall, with([](Remote& r) {
         // The caller checks that the system it called is the one that answered, so the rows about
         // other checks send 2:5020/200. The refusal itself is read from the text in the flags
         // field.
         r.addresses = {"2:5020/200"};
         r.flags = "Password Error";
       }),
       nullptr, EmsiVerdict::kRemoteRefusedPassword, "#78 Password Error"},
      {"caller: no common protocol", kCall, with([](Remote& r) {
         r.addresses = {"2:5020/200"};
         r.compat = "NCP";
       }),
       nullptr, EmsiVerdict::kNoCommonProtocol, nullptr},
      {"caller: wrong system answered", kCall,
       with([](Remote& r) { r.addresses = {"2:5020/300"}; }), nullptr, EmsiVerdict::kWrongSystem,
       "#462"},
      {"caller: answerer's bad password only logged", kCall, with([](Remote& r) {
         // The caller goes on despite the mismatch, where an answerer given a wrong password
         // refuses; only the message tells of it.
         r.addresses = {"2:5020/200"};
         r.password = "nope";
       }),
       nullptr, EmsiVerdict::kAccept, "#58"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log{LogCapture::kNumberedMessages};
    EmsiConfig config = c.role == kAns ? answerer_config() : caller_config();
    if (c.setup) c.setup(config);
    EmsiResult result;
    EXPECT_EQ(judge_emsi_dat(c.data, config, role_state(c.role), kNow, &result), c.want);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << log.all();
    }
    // Checked for refused and accepted rows alike: the configured password must not reach the log,
    // whatever the verdict.
    EXPECT_FALSE(log.contains("sesspw")) << log.all();
  }
}

TEST(Emsi, JudgeResultFields) {
  LogCapture log{LogCapture::kNumberedMessages};
  Remote r;
  // The first address is the main one and the other four are AKAs. "bogus" is dropped without
  // refusing the session, unlike an unparsable main address, which leaves three: 2:5020/100 again,
  // 2:5020/102.1 and 2:5020/103.
  r.addresses = {"2:5020/100", "2:5020/100", "2:5020/102.1@fidonet", "bogus", "2:5020/103"};
  r.link = "8N1,NPU";
  r.compat = "HYD,ZAP,ZMO,CHT,NRQ";
  r.trx = kNow + 100;
  EmsiConfig c = answerer_config();
  c.chat_enable = true;
  std::vector<Address> busy;
  c.set_busy = [&busy](const Address& a) {
    busy.push_back(a);
    return true;
  };
  EmsiResult result;
  ASSERT_EQ(judge_emsi_dat(r.data(), c, role_state(SessionRole::kAnswering), kNow, &result),
            EmsiVerdict::kAccept);
  EXPECT_EQ(result.remote.address, kCaller);
  EXPECT_TRUE(result.protected_session);
  // HYD is offered without RH1, so plain Hydra results, and the caller's CHT together with our
  // chat_enable makes the chat agreed.
  EXPECT_EQ(result.protocol, kProtocolHydra);
  EXPECT_TRUE(result.chat_agreed);
  // NPU from the caller gives 2 here, and its NRQ gives the request restriction of 1.
  EXPECT_EQ(result.send_restriction, 2);
  EXPECT_EQ(result.request_restriction, 1);
  EXPECT_EQ(result.time_difference, 100);
  EXPECT_EQ(result.remote_sysop, "Rita Remote");
  // The same AKA as the main address is listed and busy-flagged like any other.
  ASSERT_EQ(result.remote_akas.size(), 3u);
  EXPECT_EQ(result.remote_akas[0].address, kCaller);
  EXPECT_EQ(result.remote_akas[1].domain, "fidonet");
  // One call is for the main address and one for the equal AKA.
  EXPECT_EQ(std::count(busy.begin(), busy.end(), kCaller), 2);
  EXPECT_TRUE(log.contains("#72 RECEIVE-ONLY"));

  r.trx = kNow;
  ASSERT_EQ(judge_emsi_dat(r.data(), c, role_state(SessionRole::kAnswering), kNow, &result),
            EmsiVerdict::kAccept);
  EXPECT_EQ(result.time_difference, 1);  // an exact 0 is stored as 1
}

// An AKA whose busy flag another task holds is not part of this session:
// its outbound must not go out (and be deleted) from two tasks at once.
TEST(Emsi, AkaBusyInAnotherTaskIsLeftOut) {
  LogCapture log{LogCapture::kNumberedMessages};
  Remote r;
  r.addresses = {"2:5020/100", "2:5020/102", "2:5020/103"};
  EmsiConfig c = answerer_config();
  std::vector<Address> taken;
  c.set_busy = [&taken](const Address& a) {
    // Only an AKA is refused here; a refused main address would end the session as busy, as in
    // JudgeRefusals.
    if (a == Address{2, 5020, 102, 0}) return false;
    taken.push_back(a);
    return true;
  };
  EmsiResult result;
  ASSERT_EQ(judge_emsi_dat(r.data(), c, role_state(SessionRole::kAnswering), kNow, &result),
            EmsiVerdict::kAccept);
  ASSERT_EQ(result.remote_akas.size(), 1u);
  EXPECT_EQ(result.remote_akas[0].address, (Address{2, 5020, 103, 0}));
  EXPECT_TRUE(log.contains("#52 2:5020/102 #53")) << log.all();
  // The flags are taken for the main address first and then for the AKAs in packet order.
  EXPECT_EQ(taken, (std::vector<Address>{kCaller, {2, 5020, 103, 0}}));
}

TEST(Emsi, AkaDroppedForItsPassword) {
  LogCapture log{LogCapture::kNumberedMessages};
  Remote r;
  r.addresses = {"2:5020/100", "2:5020/102", "2:5020/103", "3:1/1"};
  EmsiConfig c = answerer_config();
  // The one password sent, sesspw, is compared with each AKA's own entry: 102 has another one and
  // is dropped, while 103 differs only in case and stays.
  c.security.push_back({{2, 5020, 102, 0}, "otherpw"});
  c.security.push_back({{2, 5020, 103, 0}, "SESSPW"});
  // 3:1/1 falls outside this mask and is dropped, while the session itself goes on.
  c.accept_akas = "2:*/*";
  std::vector<Address> removed;
  c.remove_busy = [&removed](const Address& a) { removed.push_back(a); };
  EmsiResult result;
  ASSERT_EQ(judge_emsi_dat(r.data(), c, role_state(SessionRole::kAnswering), kNow, &result),
            EmsiVerdict::kAccept);
  ASSERT_EQ(result.remote_akas.size(), 1u);
  EXPECT_EQ(result.remote_akas[0].address, (Address{2, 5020, 103, 0}));
  EXPECT_TRUE(log.contains("#83 2:5020/102 #82"));
  EXPECT_TRUE(log.contains("#478 3:1/1"));
  // Only the AKA dropped for its password has its busy flag given back; the one turned away by the
  // mask leads to no release call.
  EXPECT_EQ(removed, (std::vector<Address>{{2, 5020, 102, 0}}));
  EXPECT_FALSE(log.contains("otherpw"));
}

TEST(Emsi, TwentyCharacterPasswords) {
  // The last two rows differ from this only in the twentieth character or in its absence, so a
  // comparison that stopped after 19 would let them pass.
  const std::string pw20 = "ABCDEFGHIJKLMNOPQRST";
  struct Case {
    std::string sent;
    EmsiVerdict want;
  };
  const Case kCases[] = {
      {pw20, EmsiVerdict::kAccept},
      {"abcdefghijklmnopqrst", EmsiVerdict::kAccept},  // case does not matter
      {pw20.substr(0, 19) + "X", EmsiVerdict::kBadPassword},
      {pw20.substr(0, 19), EmsiVerdict::kBadPassword},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sent);
    Remote r;
    r.password = c.sent;
    EmsiConfig config = answerer_config();
    config.security = {{kCaller, pw20}};
    EmsiResult result;
    EXPECT_EQ(judge_emsi_dat(r.data(), config, role_state(SessionRole::kAnswering), kNow, &result),
              c.want);
    // A refusal must leave the session marked as unprotected.
    EXPECT_EQ(result.protected_session, c.want == EmsiVerdict::kAccept);
  }
}

// The received password must equal the whole configured one: a password
// that only starts with it (anything sent past the configured length) is a
// wrong password, not a match on a prefix, whatever the length.
TEST(Emsi, ReceivedPasswordIsComparedWhole) {
  // 39 is the length to which SecurityListPasswords sees a longer entry cut. The received password
  // must not be cut the same way before the comparison, or pw39 + "K" would match, case being
  // ignored.
  const std::string pw39(39, 'k');
  struct Case {
    std::string configured;
    std::string sent;
    EmsiVerdict want;
  };
  const Case kCases[] = {
      {pw39, pw39, EmsiVerdict::kAccept},
      {pw39, pw39 + "K", EmsiVerdict::kBadPassword},
      {pw39, pw39 + "guessed-tail", EmsiVerdict::kBadPassword},
      {"Secret", "SecretX", EmsiVerdict::kBadPassword},
      {"Secret", "SECRET", EmsiVerdict::kAccept},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sent);
    Remote r;
    r.password = c.sent;
    EmsiConfig config = answerer_config();
    config.security = {{kCaller, c.configured}};
    EmsiResult result;
    EXPECT_EQ(judge_emsi_dat(r.data(), config, role_state(SessionRole::kAnswering), kNow, &result),
              c.want);
  }
}

TEST(Emsi, RefusalPacketsDoNotEchoThePassword) {
  EmsiConfig c = answerer_config();
  EmsiDatFrame f = password_refusal_packet(c, kNow);
  // A view that owns nothing, so the frame it was taken from has to outlive its use.
  std::string_view data;
  ASSERT_EQ(check_emsi_dat_frame(f.packet, &data), EmsiFrameResult::kOk);
  EmsiPacket p;
  ASSERT_EQ(parse_emsi_dat(data, &p), EmsiParseResult::kOk);
  // A refusal gives only our main address and leaves out the AKA 2:5020/201. The password field is
  // empty, and NCP says that no protocol is on offer.
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"2:5020/200"}));
  EXPECT_EQ(p.password, "");
  EXPECT_TRUE(p.has_code("NCP"));
  // The IDENT fields count from 0, with the place at 1, the sysop at 2 and the flags at 5. The
  // speed refusal below puts its minimum, 14400, where the place normally stands.
  EXPECT_EQ(p.ident[5], "Password Error");
  EXPECT_EQ(p.ident[2], "Anna Answer");
  c.min_baud_in = 14400;
  EmsiDatFrame slow = speed_refusal_packet(c, kNow);
  ASSERT_EQ(check_emsi_dat_frame(slow.packet, &data), EmsiFrameResult::kOk);
  ASSERT_EQ(parse_emsi_dat(data, &p), EmsiParseResult::kOk);
  EXPECT_EQ(p.ident[1], "At least 14400 bps required");
  EXPECT_EQ(p.ident[5], "Connection baudrate Error");
}

// --- Engines.

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Moves on by one character after a hit, not by the needle's length, so overlapping hits count
  // too: "aa" is found twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// One end of a two-thread run, on the real clock. The engine writes into this object's own result,
// which is why a test can read it after run(). Reader and engine are made in the constructor body,
// once the other members exist and the role is set, and being declared last they are destroyed
// first, before what they work on.
struct Side {
  Side(PortVector& port, SessionRole role, EmsiConfig cfg) : config(std::move(cfg)) {
    state.reset(role);
    reader = std::make_unique<HandshakeReader>(port, system_clock(), state, options);
    engine = std::make_unique<EmsiEngine>(*reader, config, result);
  }
  // The answering side begins by waiting for the caller's packet, the calling side by sending its
  // own.
  int run() { return state.answering() ? engine->emsi_accept_dat() : engine->emsi_exchange(); }
  EmsiConfig config;
  HandshakeState state;
  RecognizerOptions options;
  EmsiResult result;
  std::unique_ptr<HandshakeReader> reader;
  std::unique_ptr<EmsiEngine> engine;
};

TEST(EmsiEngine, TwoEnginesAgreeOverLoopback) {
  struct Case {
    const char* caller_order;
    const char* answerer_order;
    ProtocolCode want;
  };
  // Both ends must reach the same protocol. In the last row Z1 makes the caller offer ZAP and ZMO;
  // the answerer has H1, finds no HYD, and settles on ZModem through the 1, which the caller then
  // reads from the answer.
  const Case kCases[] = {
      {"RHJZ1", "RHJZ1", kProtocolXHydra},
      {"RHJZ1", "JZ", kProtocolJanus},
      {"Z1", "H1", kProtocolZModem},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.caller_order << " / " << c.answerer_order);
    LogCapture log{LogCapture::kNumberedMessages};
    LoopbackPair line;
    EmsiConfig cc = caller_config(), ac = answerer_config();
    cc.protocol_order = c.caller_order;
    ac.protocol_order = c.answerer_order;
    Side caller(line.a(), SessionRole::kCalling, cc);
    Side answerer(line.b(), SessionRole::kAnswering, ac);
    // Starts as the failing value, so that a run which stored nothing could not pass.
    int answer_outcome = SESSION_FAILED;
    // Each run waits for the other end, so one of them needs a thread of its own. The join must
    // come before answer_outcome and answerer.result are read, as only then has that thread
    // finished writing them.
    std::thread t([&] { answer_outcome = answerer.run(); });
    int call_outcome = caller.run();
    t.join();
    EXPECT_EQ(call_outcome, SESSION_READY);
    EXPECT_EQ(answer_outcome, SESSION_READY);
    EXPECT_EQ(caller.result.protocol, c.want);
    EXPECT_EQ(answerer.result.protocol, c.want);
    EXPECT_TRUE(caller.result.protected_session);
    EXPECT_TRUE(answerer.result.protected_session);
    EXPECT_EQ(caller.result.remote.address, kAnswerer);
    EXPECT_EQ(answerer.result.remote.address, kCaller);
    // Only the caller's AKA is listed; its main address stands in result.remote.
    ASSERT_EQ(answerer.result.remote_akas.size(), 1u);
    EXPECT_EQ(answerer.result.remote_akas[0].address, (Address{2, 5020, 101, 0}));
    EXPECT_EQ(caller.result.remote_sysop, "Anna Answer");
    EXPECT_FALSE(log.contains("sesspw"));
  }
}

// Our packet that the line does not take within the drain limit ends the
// exchange with DTR dropped for 700 ms, so that a stuck modem lets go.
TEST(EmsiEngine, PacketThatCannotBeSentDropsDtr) {
  class StuckPort : public ScriptedPort {
   public:
    // Tells the engine at each drain that the output did not go out in time.
    int drain_tx(bool) override { return kPortTimedOut; }
  };
  LogCapture log{LogCapture::kNumberedMessages};
  StuckPort port;
  EmsiConfig c = caller_config();
  std::vector<int> drops;
  c.drop_dtr = [&](int ms) { drops.push_back(ms); };
  Side caller(port, SessionRole::kCalling, c);
  EXPECT_EQ(caller.run(), SESSION_FAILED);
  // The list must hold exactly one drop, so the engine may not drop the line a second time on its
  // way out.
  EXPECT_EQ(drops, std::vector<int>{700});
  EXPECT_TRUE(log.contains("#111"));
}

TEST(EmsiEngine, CorruptedPacketIsNakedAndSentAgain) {
  LogCapture log{LogCapture::kNumberedMessages};
  LoopbackPair line;
  // Counts only the bytes of side 0, the caller, because the tap tests the side first. The count
  // goes on past 40 and does not start again, so one bit is changed and the repeated packet goes
  // through whole.
  int sent_by_caller = 0;
  line.tap = [&sent_by_caller](int side, uint8_t* byte) {
    // One flipped bit inside the caller's first EMSI_DAT (after its INQ).
    if (side == 0 && ++sent_by_caller == 40) *byte ^= 0x01;
    return true;
  };
  Side caller(line.a(), SessionRole::kCalling, caller_config());
  Side answerer(line.b(), SessionRole::kAnswering, answerer_config());
  int answer_outcome = SESSION_FAILED;
  std::thread t([&] { answer_outcome = answerer.run(); });
  int call_outcome = caller.run();
  t.join();
  EXPECT_EQ(call_outcome, SESSION_READY);
  EXPECT_EQ(answer_outcome, SESSION_READY);
  EXPECT_NE(line.b().sent().find("**EMSI_NAK"), std::string::npos);
  // At least two and not exactly two, because on the real clock a resend after a time-out could
  // add another.
  EXPECT_GE(count(line.a().sent(), "**EMSI_DAT"), 2u);
  EXPECT_EQ(caller.result.protocol, answerer.result.protocol);
}

TEST(EmsiEngine, WrongPasswordGetsTheRefusalPacket) {
  LogCapture log{LogCapture::kNumberedMessages};
  LoopbackPair line;
  EmsiConfig ac = answerer_config();
  // The caller still sends sesspw, so the answerer finds a mismatch and refuses.
  ac.security = {{kCaller, "otherpw"}};
  // Both refusals are kept for the queue: the caller's at the answerer, the
  // answerer's at the caller.
  std::vector<std::pair<Address, SessionRefusal>> answerer_records, caller_records;
  ac.record_refusal = [&](const Address& a, SessionRefusal r) { answerer_records.emplace_back(a, r); };
  EmsiConfig cc = caller_config();
  cc.record_refusal = [&](const Address& a, SessionRefusal r) { caller_records.emplace_back(a, r); };
  Side caller(line.a(), SessionRole::kCalling, cc);
  Side answerer(line.b(), SessionRole::kAnswering, ac);
  // Starts as ready, since here the failure is what the run has to store.
  int answer_outcome = SESSION_READY;
  std::thread t([&] { answer_outcome = answerer.run(); });
  int call_outcome = caller.run();
  t.join();
  ASSERT_EQ(answerer_records.size(), 1u);
  EXPECT_EQ(answerer_records[0].first, kCaller);
  EXPECT_EQ(answerer_records[0].second, SessionRefusal::kCallerBadPassword);
  ASSERT_EQ(caller_records.size(), 1u);
  EXPECT_EQ(caller_records[0].first, kAnswerer);
  EXPECT_EQ(caller_records[0].second, SessionRefusal::kRemoteRefusedPassword);
  EXPECT_EQ(answer_outcome, SESSION_FAILED);
  EXPECT_EQ(call_outcome, SESSION_FAILED);
  EXPECT_TRUE(caller.result.remote_password_error);
  std::string refused = line.b().sent();
  // The brackets tie the text to a field of IDENT in the refusal packet. The checks after it want
  // neither the received password nor the expected one in what the answerer sent.
  EXPECT_NE(refused.find("[Password Error]"), std::string::npos);
  EXPECT_EQ(refused.find("sesspw"), std::string::npos);
  EXPECT_EQ(refused.find("otherpw"), std::string::npos);
  EXPECT_TRUE(log.contains("#58 2:5020/100 #59"));
  EXPECT_FALSE(log.contains("sesspw"));
  EXPECT_FALSE(log.contains("otherpw"));
}

// Single-threaded engine runs on a scripted line with a fake clock.
struct Scripted {
  // Member order matters: port takes the clock's address, and reader and engine are built from the
  // members above them, so moving them up would use objects not yet constructed. The role is set
  // in the constructor body, after the engine is made but before a test runs it.
  explicit Scripted(SessionRole role, EmsiConfig cfg) : port(&clock, 10), config(std::move(cfg)) {
    state.reset(role);
  }
  FakeClock clock;
  ScriptedPort port;
  EmsiConfig config;
  HandshakeState state;
  RecognizerOptions options;
  EmsiResult result;
  HandshakeReader reader{port, clock, state, options};
  EmsiEngine engine{reader, config, result};
};

TEST(EmsiEngine, CallerGivesUpOnSilenceAfterResending) {
  Scripted s(SessionRole::kCalling, caller_config());
  int64_t t0 = s.clock.now_seconds();
  EXPECT_EQ(s.engine.emsi_exchange(), SESSION_FAILED);
  int64_t took = s.clock.now_seconds() - t0;
  // The limit is 100 s of fake time, with 10 s of room. Sends at 0, 13, 26 and so on up to 91 make
  // eight, and the count below allows one either way.
  EXPECT_GE(took, 100);
  EXPECT_LE(took, 110);
  size_t sends = count(s.port.out, "**EMSI_DAT");
  EXPECT_GE(sends, 7u);  // every 13 seconds
  EXPECT_LE(sends, 9u);
}

TEST(EmsiEngine, CallerIgnoresItsOwnEchoedPacket) {
  Scripted s(SessionRole::kCalling, caller_config());
  // Each byte sent comes straight back, as on a line with echo. Our own EMSI_DAT then arrives as a
  // well-formed packet with a good CRC, so the frame check alone cannot reject it; it must be
  // neither acknowledged nor taken as the remote's.
  s.port.on_send = [&s](uint8_t b) { s.port.feed(std::string(1, static_cast<char>(b))); };
  EXPECT_EQ(s.engine.emsi_exchange(), SESSION_FAILED);
  EXPECT_EQ(s.port.out.find("**EMSI_ACK"), std::string::npos);
  EXPECT_FALSE(s.state.emsi_dat_received);
}

TEST(EmsiEngine, AnswererGoesOnWithoutAckAfterFortySeconds) {
  Scripted s(SessionRole::kAnswering, answerer_config());
  int64_t t0 = s.clock.now_seconds();
  // Called directly, without emsi_accept_dat(), so only the sending of our packet and the wait for
  // its ACK are tested. Silence ends ready after 40 s here, while the calling side on a silent
  // line fails after 100 s.
  EXPECT_EQ(s.engine.emsi_exchange(), SESSION_READY);
  EXPECT_GE(s.clock.now_seconds() - t0, 40);
  EXPECT_LE(s.clock.now_seconds() - t0, 50);
}

TEST(EmsiEngine, NakAfterTwoSecondsResends) {
  Scripted s(SessionRole::kAnswering, answerer_config());
  bool nacked = false;
  s.port.on_send = [&](uint8_t b) {
    // Acts only on a carriage return once our packet's header has gone out, so the scripted remote
    // answers at the end of a packet and not in the middle of one.
    if (b != '\r' || s.port.out.find("**EMSI_DAT") == std::string::npos) return;
    if (!nacked) {
      nacked = true;
      // Puts 2.5 s between our packet and the NAK, past the two seconds the test is about. The
      // nacked flag lets this happen once.
      s.clock.advance_ms(2500);
      s.port.feed(std::string(kEmsiNak));
    } else if (count(s.port.out, "**EMSI_DAT") == 2) {
      // The second copy is acknowledged, so the exchange ends at exactly two sends.
      s.port.feed(std::string(kEmsiAck));
    }
  };
  EXPECT_EQ(s.engine.emsi_exchange(), SESSION_READY);
  EXPECT_EQ(count(s.port.out, "**EMSI_DAT"), 2u);
}

TEST(EmsiEngine, ExternMailTextWhileCallingHandsOff) {
  Scripted s(SessionRole::kCalling, caller_config());
  // -1 tells a call that did not come from a call with index 0, the first entry of extern_mail.
  int started = -1;
  s.config.start_extern_mailer = [&started](int i) {
    started = i;
    return 0;
  };
  // Set after the reader and engine were built, like the callback above; both see later changes to
  // options and config, so a test can still adjust them before the run.
  s.options.extern_mail = {{"FrontDoor", true, true}};
  s.port.feed("Welcome to FrontDoor\r");
  EXPECT_EQ(s.engine.emsi_exchange(), SESSION_HANDED_OFF);
  EXPECT_EQ(started, 0);
}

TEST(EmsiEngine, EndlessGarbageEndsWithinTheTimeOuts) {
  struct Case {
    const char* name;
    std::function<uint8_t()> gen;
    bool naks;  // the line gives events that are answered by EMSI_NAK
  };
  uint32_t seed = 12345;
  auto rnd = [&seed] {
    // A linear congruential generator with a fixed seed, so that each run of the test sees the
    // same bytes. The upper bits are used because the low ones repeat in short cycles.
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  int k = 0;
  // k runs on across the rows, which only shifts where a pattern starts. The broken sequence
  // repeats 17 characters: its length 0010 is hex for 16, which covers "{EM**EMSI_DAT001", and the
  // four characters where the CRC belongs are "0{EM", so the frame cannot check. Lines of letters,
  // and escapes each followed by x, give nothing that is answered.
  const Case kCases[] = {
      {"random bytes", rnd, true},
      {"text lines", [&k] { return static_cast<uint8_t>(++k % 20 == 0 ? '\r' : 'a'); }, false},
      {"broken sequences", [&k] { return static_cast<uint8_t>("**EMSI_DAT0010{EM"[++k % 17]); },
       true},
      {"lone escapes", [&k] { return static_cast<uint8_t>(++k % 2 ? 0x1b : 'x'); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scripted s(SessionRole::kAnswering, answerer_config());
    s.port.generator = c.gen;
    int64_t t0 = s.clock.now_seconds();
    EXPECT_EQ(s.engine.emsi_accept_dat(), SESSION_FAILED);
    // The engine's own limit is 100 s; the recogniser's hard limit, divided by 100 to give
    // seconds, is added as room for a sequence still being read when that time ends.
    EXPECT_LE(s.clock.now_seconds() - t0, 100 + HandshakeRecognizer::kHardLimit / 100);
    EXPECT_EQ(s.port.out.find("**EMSI_NAK") != std::string::npos, c.naks);
  }
}

TEST(EmsiEngine, AnswererNaksBadCrcThenAcceptsRepeat) {
  Scripted s(SessionRole::kAnswering, answerer_config());
  Remote r;
  EmsiDatFrame f = frame_emsi_dat(r.data());
  std::string bad = f.packet;
  // Puts in a character that surely differs and keeps the length, so the CRC no longer fits. Index
  // 20 lies past the ten characters of **EMSI_DAT and the four of the length, inside the data.
  bad[20] = bad[20] == 'x' ? 'y' : 'x';
  s.port.feed("**emsi_inqc816\r" + bad + "\r");
  s.port.on_send = [&](uint8_t b) {
    // kEmsiNak includes the closing return, so this holds when the first NAK is complete, and the
    // good packet then follows as the repeat.
    if (b == '\r' && s.port.out.size() >= kEmsiNak.size() && s.port.out.ends_with(kEmsiNak) &&
        count(s.port.out, "**EMSI_NAK") == 1) {
      s.port.feed(f.packet + "\r");
    }
    // Picks the return that ends our own packet: one EMSI_DAT has gone out, an ACK was sent before
    // it, and the last bytes are not that ACK. The remote then acknowledges, which lets the run
    // end ready.
    if (b == '\r' && s.port.out.ends_with("\r") && count(s.port.out, "**EMSI_DAT") == 1 &&
        !s.port.out.ends_with(kEmsiAck) && s.port.out.rfind("**EMSI_DAT") != std::string::npos &&
        s.port.out.find(kEmsiAck) != std::string::npos) {
      s.port.feed(std::string(kEmsiAck));
    }
  };
  EXPECT_EQ(s.engine.emsi_accept_dat(), SESSION_READY);
  EXPECT_EQ(s.result.remote.address, kCaller);
  // The accepted packet is answered by the ACK sequence more than once, so at least two are
  // expected for the one good packet.
  EXPECT_GE(count(s.port.out, "**EMSI_ACK"), 2u);
}

}  // namespace
}  // namespace korvex
