/*
 * Checks the recogniser and its reader against scripted bytes and a fake clock, so that waits of
 * many seconds are exact and cost no real time. Most tests feed a Line and compare the single
 * event that one read returns; those about several sequences read again and again from the same
 * line, because what one event leaves unread belongs to the next. The test of lone ESCs drives
 * HandshakeRecognizer directly with hand-made times.
 */
#include "session/handshake_recognizer.h"

#include <gtest/gtest.h>

#include "common/crc.h"
#include "session/emsi_frame.h"
#include "testing/log_capture.h"
#include "testing/loopback_port.h"
#include "testing/scripted_port.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::ScriptedPort;

// Builds an EMSI_DAT whose length digits are given apart from the data, so a test can claim a
// length that is false or unreadable. The CRC is correct for the text as built: word, digits and
// data, without the asterisks and the final CR.
std::string dat_with_length(std::string_view len_digits, std::string_view data) {
  std::string body = "EMSI_DAT" + std::string(len_digits) + std::string(data);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", crc16_xmodem(text_bytes(body)));
  return "**" + body + crc + "\r";
}

// One reader over a scripted line with a fake clock.
struct Line {
  // The reader keeps references to the other members, so it is declared last, and a test may still
  // change options or state between construction and the first read.
  explicit Line(SessionRole role, int ms_per_byte = 10) : port(&clock, ms_per_byte) {
    state.reset(role);
  }
  char read(std::string_view bytes) {
    port.feed(bytes);
    return reader.read_handshake_event();
  }
  FakeClock clock;
  ScriptedPort port;
  HandshakeState state;
  RecognizerOptions options;
  HandshakeReader reader{port, clock, state, options};
};

TEST(HandshakeRecognizer, EventsOfTheLine) {
  struct Case {
    const char* name;
    SessionRole role;
    bool yoohoo, fts1;
    std::string bytes;
    char want;
  };
  const SessionRole kAns = SessionRole::kAnswering, kCall = SessionRole::kCalling;
  // Rows that want 'N' get it in two ways: a wrong word ends the read at once, while a lone
  // unknown byte is passed over until silence ends it. The high-bit row is "**EMSI_REQ" with 0x80
  // added to each byte, 0xAA being '*'. The ZModem literal is split because "\x18B" would be read
  // as one longer hex escape.
  const Case kCases[] = {
      {"request", kCall, false, false, "banner **EMSI_REQA77E\r", 'R'},
      {"inquiry", kAns, false, false, "**EMSI_INQC816\r", 'I'},
      {"inquiry in lower case", kAns, false, false, "**emsi_inqc816\r", 'I'},
      {"ack", kCall, false, false, "**EMSI_ACKA490\r", 'Y'},
      {"heartbeat", kCall, false, false, "**EMSI_HBTEAEE\r", 'H'},
      {"nak", kCall, false, false, "**EMSI_NAKEEC3\r", 'K'},
      {"client", kAns, false, false, "**EMSI_CLIFA8C\r", 'T'},
      {"unknown word", kAns, false, false, "**EMSI_XYZ0000\r", 'N'},
      {"not EMSI", kAns, false, false, "**EMSX_REQ", 'N'},
      {"high bits stripped", kCall, false, false, "\xaa\xaa\xc5\xcd\xd3\xc9\xdf\xd2\xc5\xd1", 'R'},
      {"esc esc", kAns, false, false, "\x1b\x1b", 'T'},
      {"text line", kAns, false, false, "hello\r", '\r'},
      {"yoohoo answering", kAns, true, false, "\xf1", 'J'},
      {"yoohoo off", kAns, false, false, "\xf1", 'N'},
      {"enq calling", kCall, true, false, "\x05", 'J'},
      {"enq answering is nothing", kAns, true, false, "\x05", 'N'},
      {"tsync twice", kAns, false, true, "\xae\xae", 'F'},
      {"tsync once", kAns, false, true, "\xae", 'N'},
      {"tsync off", kAns, false, false, "\xae\xae", 'N'},
      {"tsync calling", kCall, false, true, "\xae\xae", 'N'},
      {"zmodem header", kAns, false, false,
       "**\x18"
       "B00000000000000\r",
       'Z'},
      {"B without CAN", kAns, false, false, "B0000", 'N'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new line for each row, since early detection and the TSYNC count outlive a single read.
    Line line(c.role);
    line.options.yoohoo_enable = c.yoohoo;
    line.options.fts1_enable = c.fts1;
    EXPECT_EQ(line.read(c.bytes), c.want);
  }
}

TEST(HandshakeRecognizer, EarlyDetectionEndsAtTheFirstEmsiSequence) {
  Line line(SessionRole::kAnswering);
  line.options.yoohoo_enable = true;
  EXPECT_EQ(line.read("**EMSI_REQA77E\r"), 'R');
  EXPECT_TRUE(line.state.early_detection);  // a REQ does not end it when answering
  // Nothing new was fed: this read skips the four CRC digits left from the request and ends at its
  // CR.
  EXPECT_EQ(line.reader.read_handshake_event(), '\r');
  EXPECT_EQ(line.read("**EMSI_INQC816\r"), 'I');
  EXPECT_FALSE(line.state.early_detection);
  EXPECT_EQ(line.reader.read_handshake_event(), '\r');
  EXPECT_EQ(line.read("\xf1"), 'N');  // YooHoo is no longer looked for
}

TEST(HandshakeRecognizer, ExternMailMaskOnlyMatchesWhenCalling) {
  struct Case {
    SessionRole role;
    bool has_mask, mask_matches;
    char want;
  };
  const Case kCases[] = {
      {SessionRole::kAnswering, false, false, '1'}, {SessionRole::kAnswering, true, true, 'N'},
      {SessionRole::kCalling, true, true, '1'},     {SessionRole::kCalling, true, false, 'N'},
      {SessionRole::kCalling, false, false, '1'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << int(c.role) << c.has_mask << c.mask_matches);
    Line line(c.role);
    // The empty first entry must be skipped without shifting the numbering, so a match on the
    // second gives '1'. The mixed case shows that the search ignores case.
    line.options.extern_mail = {{"", false, false}, {"fRoNtDoOr", c.has_mask, c.mask_matches}};
    EXPECT_EQ(line.read("welcome to FrontDoor 2.0"), c.want);
  }
}

TEST(HandshakeRecognizer, SilenceEndsAfterFiveSeconds) {
  Line line(SessionRole::kAnswering);
  int64_t t0 = line.clock.now_hundredths();
  EXPECT_EQ(line.reader.read_handshake_event(), 'N');
  int64_t waited = line.clock.now_hundredths() - t0;
  EXPECT_GE(waited, 500);
  // The reader idles in steps of 50 ms, 5 hundredths each, so the end may come a little after 500.
  EXPECT_LT(waited, 520);
}

TEST(HandshakeRecognizer, LoneEscExtendsTheWaitAndIsNoEscEsc) {
  HandshakeState state;
  state.reset(SessionRole::kAnswering);
  RecognizerOptions options;
  HandshakeRecognizer r(options, state);
  r.start(0);
  // Each ESC moves the start of the wait by 200, to 200 here and to 400 after the one at 402, so
  // the wait ends at 400 + 500 = 900.
  EXPECT_EQ(r.feed(0x1b, 400), kEventPending);
  EXPECT_EQ(r.feed('x', 401), kEventPending);
  EXPECT_EQ(r.feed(0x1b, 402), kEventPending);  // not a second ESC in a row
  EXPECT_FALSE(r.expired(799));                 // two ESCs: 5 + 2 + 2 seconds
  EXPECT_TRUE(r.expired(900));
  EXPECT_EQ(r.finish(), 'N');
}

TEST(HandshakeRecognizer, EndlessEscGarbageStillEnds) {
  Line line(SessionRole::kAnswering);
  uint8_t k = 0;
  // The 'x' after each ESC prevents Esc-Esc, yet each ESC extends the wait, so only the hard limit
  // can end this read.
  line.port.generator = [&k] { return (++k % 2) ? uint8_t{0x1b} : uint8_t{'x'}; };
  int64_t t0 = line.clock.now_hundredths();
  EXPECT_EQ(line.reader.read_handshake_event(), 'N');
  EXPECT_LE(line.clock.now_hundredths() - t0, HandshakeRecognizer::kHardLimit + 10);
}

TEST(HandshakeRecognizer, DataLengthLimit) {
  struct Case {
    const char* len;
    size_t size;
    char want;
  };
  // 0xFF9 is the last length accepted. The rows with 16 bytes of data are refused on their length
  // digits alone, before the data matters.
  const Case kCases[] = {
      {"0FF9", 0xFF9, 'D'}, {"0FFA", 0xFFA, 'N'}, {"FFFF", 16, 'N'}, {"00G0", 16, 'N'}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    // No time per byte: at 10 ms each, 4089 bytes would take over 40 s and the timeout would
    // decide instead of the length.
    Line line(SessionRole::kAnswering, 0);
    EXPECT_EQ(line.read(dat_with_length(c.len, std::string(c.size, 'a'))), c.want);
    if (c.want == 'D') {
      EXPECT_EQ(line.reader.recognizer().dat_data().size(), c.size);
    }
  }
}

TEST(HandshakeRecognizer, PacketSlowerThanTwentySecondsIsCut) {
  Line line(SessionRole::kAnswering, 10);  // 2100 bytes at 10 ms: 21 s
  // The twenty seconds count from the last length digit. When they run out the packet is begun but
  // not complete, which finish reports as 'E'.
  EXPECT_EQ(line.read(dat_with_length("0834", std::string(0x834, 'a'))), 'E');
  Line ec(SessionRole::kAnswering, 10);  // error-corrected links get 30 s
  ec.state.link_error_corrected = true;
  EXPECT_EQ(ec.read(dat_with_length("0834", std::string(0x834, 'a'))), 'D');
}

TEST(HandshakeRecognizer, BadCrcAndCutPackets) {
  std::string good = dat_with_length("0006", "{EMSI}");
  std::string bad = good;
  // The last character is the CR, so this changes the final CRC digit, and always to a different
  // one.
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  Line a(SessionRole::kAnswering);
  EXPECT_EQ(a.read(bad), 'E');
  Line b(SessionRole::kAnswering);
  // Five characters follow the data, so cutting four leaves one CRC digit and the packet cannot
  // complete.
  EXPECT_EQ(b.read(good.substr(0, good.size() - 4)), 'E');  // silence before the CRC
  Line c(SessionRole::kAnswering);
  // The digits promise 0x10 = 16 characters, but the CR comes after six.
  EXPECT_EQ(c.read("**EMSI_DAT0010{EMSI}\r{x}000000"), '\r');  // a CR ends a packet
  Line d(SessionRole::kAnswering);
  EXPECT_EQ(d.read(good), 'D');
  EXPECT_EQ(d.reader.recognizer().dat_data(), "{EMSI}");
}

TEST(HandshakeRecognizer, EchoOfOurOwnPacketIsIgnoredWhenCalling) {
  EmsiDatFrame own = frame_emsi_dat("{EMSI}{2:5020/1}{}{8N1}");
  for (SessionRole role : {SessionRole::kCalling, SessionRole::kAnswering}) {
    Line line(role);
    line.state.own_dat_length = own.length;
    line.state.own_dat_crc = own.crc;
    // Length and CRC both equal our own. Only the calling side takes that for an echo; an answerer
    // must accept the packet.
    EXPECT_EQ(line.read(own.packet + "\r"), role == SessionRole::kCalling ? 'N' : 'D');
  }
}

TEST(HandshakeRecognizer, NulInsidePacketIsAcceptedAndLogged) {
  LogCapture log{LogCapture::kNumberedMessages};
  Line line(SessionRole::kAnswering);
  std::string data = "{EMSI}";
  // Appended separately, as a NUL inside the literal would end it; 6 + 1 + 1 characters make the
  // 0008 below.
  data.push_back('\0');
  data += "x";
  EXPECT_EQ(line.read(dat_with_length("0008", data)), 'D');
  EXPECT_TRUE(log.contains("#37"));
}

TEST(HandshakeRecognizer, CarrierLossEndsTheRead) {
  Line line(SessionRole::kAnswering);
  line.port.carrier_on = false;
  EXPECT_EQ(line.read("**EMSI_INQC816\r"), 'N');
  // The clock has not moved: carrier is checked before any byte is read or any wait begins.
  EXPECT_EQ(line.clock.now_hundredths(), 0);
}

TEST(HandshakeRecognizer, OperatorAbort) {
  Line line(SessionRole::kAnswering);
  line.reader.operator_abort = [] { return true; };
  // The abort is asked for before the port is read, so it wins over the bytes already waiting.
  EXPECT_EQ(line.read("**EMSI_INQC816\r"), 'A');
}

TEST(HandshakeRecognizer, NoteRecordsDataAndLogsPacketWithoutPassword) {
  Line line(SessionRole::kAnswering);
  std::vector<std::string> logged, shown;
  line.reader.emsi_log = [&](std::string_view s) { logged.emplace_back(s); };
  line.reader.show_status = [&](std::string_view s) { shown.emplace_back(s); };
  EmsiDatFrame f = frame_emsi_dat("{EMSI}{2:5020/1}{Secret}{8N1}");
  line.port.feed(f.packet + "\r**EMSI_ACKA490\r");
  EXPECT_EQ(line.reader.note_handshake_event(), 'D');
  EXPECT_TRUE(line.state.emsi_dat_received);
  // Still one entry after a packet, and the later reads add none, as only EMSI_DAT reaches the
  // log.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].find("Secret"), std::string::npos);
  // The CR behind the packet is an event of its own; it shows no status, so the last text below is
  // that of the ACK.
  EXPECT_EQ(line.reader.note_handshake_event(), '\r');
  EXPECT_EQ(line.reader.note_handshake_event(), 'Y');
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "EMSI_ACK");
}

}  // namespace
}  // namespace korvex
