/*
 * Checks the control sequences, the frame, the escaping rules and the parser, mostly with tables
 * whose rows are named in the failure output. Two helpers supply input: one frames data under
 * freely chosen length digits, the other fills in a rich set of packet values. Some tests go full
 * circle, from values to packet and back, while others feed handwritten packets to the parser
 * alone. The tests share no state and can run in any order.
 */
#include "session/emsi_frame.h"

#include <gtest/gtest.h>

#include "common/crc.h"

namespace korvex {
namespace {

TEST(EmsiFrame, ControlSequencesCarryTheirCrc) {
  struct Case {
    const char* word;
    std::string_view sent;
  };
  // The expected sequences are literals with their CRC digits written out, so the CRC is compared
  // with fixed values and not with a second result of the same code.
  const Case kCases[] = {
      {"EMSI_INQ", kEmsiInq}, {"EMSI_REQ", kEmsiReq}, {"EMSI_ACK", kEmsiAck},
      {"EMSI_NAK", kEmsiNak}, {"EMSI_HBT", kEmsiHbt}, {"EMSI_CLI", kEmsiCli},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(emsi_control_sequence(c.word), c.sent);
  }
}

TEST(EmsiFrame, FrameAndCheckRoundTrip) {
  // The data is 6 + 10 + 2 = 18 bytes long, hence the length digits 0012 in hexadecimal.
  EmsiDatFrame f = frame_emsi_dat("{EMSI}{2:5020/1}{}");
  EXPECT_EQ(f.packet.substr(0, 14), "**EMSI_DAT0012");
  EXPECT_EQ(f.length, 0x12);
  EXPECT_EQ(f.crc, crc16_xmodem(text_bytes("EMSI_DAT0012{EMSI}{2:5020/1}{}")));
  std::string_view data;
  // The framer leaves the CR out; adding it here shows that the check tolerates it and keeps it
  // out of the data.
  std::string line = f.packet + "\r";
  ASSERT_EQ(check_emsi_dat_frame(line, &data), EmsiFrameResult::kOk);
  EXPECT_EQ(data, "{EMSI}{2:5020/1}{}");
}

// The length digits are taken as given and not compared with the data, while the CRC is right for
// the result. A refusal of such a frame therefore comes from the length rule and not from the CRC.
// frame_emsi_dat cannot serve here, as it would cut the data to the limit.
std::string frame_with_length(std::string_view len_digits, std::string_view data) {
  std::string body = "EMSI_DAT" + std::string(len_digits) + std::string(data);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", crc16_xmodem(text_bytes(body)));
  return "**" + body + crc;
}

TEST(EmsiFrame, CheckRefusesBadFrames) {
  std::string good = frame_emsi_dat("{EMSI}{1:2/3}").packet;
  std::string bad_crc = good;
  // Picks a digit that surely differs from the present one.
  bad_crc.back() = bad_crc.back() == '0' ? '1' : '0';
  std::string lower_hex = good;
  // Just the four CRC digits are lowered. They lie outside the bytes the CRC covers; lowering the
  // length digits 000D as well would change the CRC itself.
  for (size_t k = lower_hex.size() - 4; k < lower_hex.size(); ++k) {
    lower_hex[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_hex[k])));
  }
  struct Case {
    const char* name;
    std::string bytes;
    EmsiFrameResult want;
  };
  // The rows are sized to reach the check they aim at. The ACK is padded to 23 bytes, above the 18
  // of the framing, and the shortened packet keeps 25 of its 31 bytes. The lengths 0FF9 and 0FFA
  // sit on either side of the limit.
  const Case kCases[] = {
      {"good", good, EmsiFrameResult::kOk},
      {"hex digits in lower case", lower_hex, EmsiFrameResult::kOk},
      {"wrong crc", bad_crc, EmsiFrameResult::kBadCrc},
      {"too short", "**EMSI_DAT00", EmsiFrameResult::kTooShort},
      {"not a data packet", "**EMSI_ACKA490xxxxxxxxx", EmsiFrameResult::kNotEmsiDat},
      {"length 0FFA", frame_with_length("0FFA", std::string(0xFFA, 'x')),
       EmsiFrameResult::kBadLength},
      {"length FFFF with few bytes", "**EMSI_DATFFFF{EMSI}0000", EmsiFrameResult::kBadLength},
      {"length not hex", "**EMSI_DAT0G12{EMSI}0000xx", EmsiFrameResult::kBadLength},
      {"length 0FF9", frame_with_length("0FF9", std::string(0xFF9, 'x')), EmsiFrameResult::kOk},
      {"cut short", good.substr(0, good.size() - 6), EmsiFrameResult::kTruncated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_emsi_dat_frame(c.bytes, nullptr), c.want);
  }
}

TEST(EmsiFrame, UnescapeTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An escape takes exactly two digits, so in the first row the last "b" is text. An escaped
  // backslash, 5c, comes back as a backslash, whereas two backslashes in a row give a slash. The
  // NUL is written as an escape, so the row contains no real NUL that would end the C string.
  const Case kCases[] = {
      {"a\\7bb", "a<b"},           {"a\\7Db", "a>b"},   {"\\5b\\5d", "()"}, {"x\\5cy", "x\\y"},
      {"x\\\\y", "x/y"},           {"x\\zzy", "x/zzy"}, {"x\\7", "x/7"},    {"\\00\\07", "  "},
      {"a\\0db", "a b"},           {"a\r\nb", "a  b"},  {"[a]]", "[a]"},    {"\\e0", "\xe0"},
      {"trailing\\", "trailing/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(emsi_unescape(c.in), c.out);
  }
}

TEST(EmsiFrame, EscapeIdentKeepsStructureAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The inner brackets of "[a [x] b]" are text, because an item is already open and the inner "]"
  // is followed by a blank. Braces inside an item are escaped too, whatever stands next to them.
  const Case kCases[] = {
      {"{IDENT}{[a][b]}", "{IDENT}{[a][b]}"},
      {"{IDENT}{[a [x] b][c]}", "{IDENT}{[a \\5bx\\5d b][c]}"},
      {"{IDENT}{[x]][c]}", "{IDENT}{[x\\5d][c]}"},
      {"{IDENT}{[C:\\dir][\xe0]}", "{IDENT}{[C:\\5cdir][\\e0]}"},
      {"{OHFR}{a}b}{IDENT}{[z]}", "{OHFR}{a\\7db}{IDENT}{[z]}"},
      {"{IDENT}{[{x}]}", "{IDENT}{[\\7bx\\7d]}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(emsi_escape_ident(c.in), c.out);
  }
}

EmsiDatInputs sample_inputs() {
  EmsiDatInputs in;
  in.addresses = {"2:5020/1", "2:5020/1.1@fidonet"};
  in.password = "secret";
  in.link_codes = "8N1,PUA,RH1";
  in.compat_codes = "HYD,JAN,CHT,ZAP,ZMO,NRQ";
  in.mailer_version = "0001";
  in.mailer_serial = "lnx";
  in.with_traffic = true;
  // Both counts contain a hexadecimal letter, so a decimal printout would not pass.
  in.traffic_mail = 0x1A;
  in.traffic_files = 0x2B;
  in.with_ohfr = true;
  in.online_hours = "00:00-24:00";
  in.request_hours = "01:00-02:00";
  // The brackets here and the high byte in the sysop name need escaping, so the round trip covers
  // that as well.
  in.system_name = "Station [one]";
  in.city = "Moscow";
  in.sysop = "Ivan \x88";
  in.phone = "7-095-000";
  in.speed = 33600;
  in.flags = "CM,XA";
  in.trx_time = 0x5F5E1000;
  return in;
}

TEST(EmsiFrame, BuiltPacketParsesBack) {
  EmsiDatInputs in = sample_inputs();
  std::string data = build_emsi_dat_data(in);
  EXPECT_NE(data.find("{TRAF}{1A 2B}"), std::string::npos);
  EXPECT_NE(data.find("{TRX#}{[5F5E1000]}"), std::string::npos);
  EXPECT_EQ(data.find('\x88'), std::string::npos);
  EmsiPacket p;
  // Offset 14 skips the tag and the length digits, and the size leaves the CRC digits out; what
  // remains is the data part as a receiver would see it.
  ASSERT_EQ(parse_emsi_dat(frame_emsi_dat(data).packet.substr(14, data.size()), &p),
            EmsiParseResult::kOk);
  EXPECT_EQ(p.addresses, in.addresses);
  EXPECT_EQ(p.password, "secret");
  EXPECT_TRUE(p.has_code("RH1"));
  EXPECT_TRUE(p.has_code("ZMO"));
  // A prefix of a listed code must not be found.
  EXPECT_FALSE(p.has_code("ZM"));
  EXPECT_EQ(p.mailer_name, "Korvex");
  EXPECT_EQ(p.mailer_version, "0001");
  // Not the text that went in: escaped brackets are deliberately read back as parentheses, while
  // the high byte of the sysop name below returns unchanged.
  EXPECT_EQ(p.ident[0], "Station (one)");
  EXPECT_EQ(p.ident[2], "Ivan \x88");
  EXPECT_EQ(p.ident[4], "33600");
  EXPECT_EQ(p.ident[5], "CM,XA");
  ASSERT_TRUE(p.trx_time.has_value());
  EXPECT_EQ(*p.trx_time, 0x5F5E1000);
  EXPECT_TRUE(p.has_traffic);
  EXPECT_EQ(p.traffic_files, 0x2Bu);
  EXPECT_EQ(p.online_hours, "00:00-24:00");
  EXPECT_EQ(p.request_hours, "01:00-02:00");
}

TEST(EmsiFrame, OverlongAkaListIsCutToOnePacket) {
  EmsiDatInputs in = sample_inputs();
  in.addresses.clear();
  // 200 addresses of 37 characters with their blanks come to about 7,600 bytes, well past the
  // limit of 4,090.
  for (int k = 0; k < 200; ++k) in.addresses.push_back("32000:32000/32000.32000@fidonetdomain");
  std::string data = build_emsi_dat_data(in);
  EXPECT_LT(data.size(), kEmsiMaxDataLength);
  EmsiPacket p;
  // IDENT stands behind the addresses, so a good parse shows that the list was shortened and not
  // the end of the packet.
  ASSERT_EQ(parse_emsi_dat(data, &p), EmsiParseResult::kOk);
  EXPECT_GT(p.addresses.size(), 50u);
  EXPECT_LT(p.addresses.size(), 200u);
}

// Only a text that is not an EMSI packet at all, or has no IDENT, is
// refused; the shapes peers really send are read as far as they go.
TEST(EmsiFrame, ParseRefusesOnlyWhatIsNoPacket) {
  const char* ident = "{IDENT}{[s][c][o][p][9600][f]}";
  struct Case {
    const char* name;
    std::string data;
    EmsiParseResult want;
  };
  const std::string fixed = "{EMSI}{2:5020/1}{}{8N1}{ZAP}{D7}{M}{1}{s}";
  // A bare "{IDENT}" with no value counts as missing, but "{IDENT}{abc}" is accepted although it
  // yields no items. In the row with too few fields the tag turns up where the fourth fixed field
  // would be and ends them. Just the verdict is compared here, not the content.
  const Case kCases[] = {
      {"good", fixed + ident, EmsiParseResult::kOk},
      {"no IDENT", fixed + "{TRX#}{[00000001]}", EmsiParseResult::kNoIdent},
      {"IDENT tag without data", fixed + "{IDENT}", EmsiParseResult::kNoIdent},
      {"no fingerprint", "{EMSX}{2:5020/1}{}{8N1}{ZAP}{D7}{M}{1}{s}" + std::string(ident),
       EmsiParseResult::kNoFingerprint},
      {"empty", "", EmsiParseResult::kNoFingerprint},
      {"IDENT not in brackets", fixed + "{IDENT}{abc}", EmsiParseResult::kOk},
      {"IDENT never closed", fixed + "{IDENT}{[a]", EmsiParseResult::kOk},
      {"text outside braces", fixed + "x" + ident, EmsiParseResult::kOk},
      {"too few fields", "{EMSI}{2:5020/1}{}{8N1}" + std::string(ident), EmsiParseResult::kOk},
      {"non-ASCII byte", fixed + "{IDENT}{[\xe9][c][o][p][9600][f]}", EmsiParseResult::kOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EmsiPacket p;
    EXPECT_EQ(parse_emsi_dat(c.data, &p), c.want);
  }
}

// EMSI_DAT data as independent mailers send it: the example of FSC-0056
// (fields over several lines), and the variants seen in the field. Each is
// read, with what matters where the judge looks for it.
TEST(EmsiFrame, PacketsOfOtherMailersAreRead) {
  struct Case {
    const char* name;
    std::string data;
    const char* address;
    const char* password;
    const char* code;  // a code has_code finds
    const char* system;
    const char* flags;
    int64_t trx;       // -1: none
  };
  // The first row has line breaks between fields and between items. Where version and serial are
  // missing, IDENT must not be taken for one of them. The unknown XYZ# field is passed over, since
  // extra fields are looked up by tag and not by order. The lower-case row is asked for its code
  // in upper case.
  const Case kCases[] = {
      {"FSC-0056 example",
       "{EMSI}{2:270/17}{}{8N1,PUA}{ZAP,ZMO,ARC,XMA}{44}{AirMail}{0.10}\r\n"
       "{Beta-2}{IDENT}{[Advanced Engineering S.A.R.L.][Luxembourg]\r\n"
       "[Joaquim Homrighausen][-Unpublished-][9600][MO,XA,HST,V32B,V42B]}",
       "2:270/17", "", "ZMO", "Advanced Engineering S.A.R.L.", "MO,XA,HST,V32B,V42B", -1},
      {"ifcico style with TRAF, OHFR and TRX#",
       "{EMSI}{2:5020/100@fidonet}{pw}{8N1,PUA}{ZAP,ZMO,NRQ,ARC,XMA,FNC}{0}{ifcico}"
       "{3.0.cm}{linux}{IDENT}{[Ifcico Node][Nowhere][Ivan][-Unpublished-][33600][XA]}"
       "{TRAF}{1A2 0}{OHFR}{00:00-24:00 00:00-24:00}{TRX#}{[5F5E1000]}",
       "2:5020/100@fidonet", "pw", "NRQ", "Ifcico Node", "XA", 0x5F5E1000},
      {"lower-case codes and tags",
       "{emsi}{2:5020/7}{Pw}{8n1,pua}{hyd,zap}{fe}{m}{1}{s}{ident}{[lc][c][o][p][9600][f]}"
       "{trx#}{[00000010]}",
       "2:5020/7", "Pw", "ZAP", "lc", "f", 0x10},
      {"missing serial and version", "{EMSI}{2:5020/8}{}{8N1}{ZMO}{fe}{Tiny}{IDENT}{[t][c][o][p][300][]}",
       "2:5020/8", "", "ZMO", "t", "", -1},
      {"extra unknown fields and blanks between",
       "{EMSI} {2:5020/9 2:5020/99} {}{8N1,PUA}{ZAP}{fe}{m}{1}{s}{XYZ#}{[stuff]}"
       "{MOH#}{[1000]} {IDENT}{[x][c][o][p][9600][CM]}",
       "2:5020/9", "", "ZAP", "x", "CM", -1},
      {"unescaped braces and brackets inside IDENT",
       "{EMSI}{2:5020/10}{}{8N1}{ZAP}{fe}{m}{1}{s}{IDENT}{[Sys}tem][Ci{ty][o][p][9600][f]}",
       "2:5020/10", "", "ZAP", "Sys}tem", "f", -1},
      {"stray character between fields",
       "{EMSI}{2:5020/11}{}x{8N1}{ZAP}{fe}{m}{1}{s}{IDENT}{[y][c][o][p][9600][f]}",
       "2:5020/11", "", "ZAP", "y", "f", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EmsiPacket p;
    ASSERT_EQ(parse_emsi_dat(c.data, &p), EmsiParseResult::kOk);
    ASSERT_FALSE(p.addresses.empty());
    EXPECT_EQ(p.addresses[0], c.address);
    EXPECT_EQ(p.password, c.password);
    EXPECT_TRUE(p.has_code(c.code));
    EXPECT_EQ(p.ident[0], c.system);
    EXPECT_EQ(p.ident[5], c.flags);
    // A time that was read comes from at most 32 unsigned bits, so it cannot be negative and -1 is
    // free to mean none.
    EXPECT_EQ(p.trx_time.has_value(), c.trx >= 0);
    if (p.trx_time) {
      EXPECT_EQ(*p.trx_time, c.trx);
    }
  }
  // The ifcico packet's other extra fields.
  EmsiPacket p;
  // Rows are picked by index here and below, so a row inserted earlier in the table would shift
  // them.
  ASSERT_EQ(parse_emsi_dat(kCases[1].data, &p), EmsiParseResult::kOk);
  EXPECT_TRUE(p.has_traffic);
  EXPECT_EQ(p.traffic_mail, 0x1A2u);
  EXPECT_EQ(p.online_hours, "00:00-24:00");
  EXPECT_EQ(p.request_hours, "00:00-24:00");
  // p is used again without clearing: the parser resets it first, otherwise the address of the
  // packet before would be counted too.
  ASSERT_EQ(parse_emsi_dat(kCases[4].data, &p), EmsiParseResult::kOk);
  EXPECT_EQ(p.addresses.size(), 2u);
  ASSERT_TRUE(p.moh_files.has_value());
  // The count "1000" is read as hexadecimal, so it means 4096 files.
  EXPECT_EQ(*p.moh_files, 0x1000u);
}

TEST(EmsiFrame, LiteralClosingBracesAndNul) {
  EmsiPacket p;
  std::string data =
      "{EMSI}{2:5020/1}{pa}}ss}{8N1}{ZAP}{D7}{M}{1}{s}{IDENT}{[s][c][o][p][9600][f]}";
  ASSERT_EQ(parse_emsi_dat(data, &p), EmsiParseResult::kOk);
  EXPECT_EQ(p.password, "pa}ss");
  // The NUL is added as a string of length 1, because a plain literal would end at it. The text
  // behind it must not disturb the result.
  std::string with_nul = data + std::string(1, '\0') + "junk";
  ASSERT_EQ(parse_emsi_dat(with_nul, &p), EmsiParseResult::kOk);
  EXPECT_TRUE(p.had_nul);
}

TEST(EmsiFrame, LogCopyLeavesThePasswordOut) {
  std::string packet = frame_emsi_dat("{EMSI}{2:5020/1}{TopSecret}{8N1}{ZAP}").packet;
  std::string logged = emsi_without_password(packet);
  EXPECT_EQ(logged.find("TopSecret"), std::string::npos);
  // The neighbouring fields must survive, and the empty braces must stay in place between them.
  EXPECT_NE(logged.find("{2:5020/1}{}{8N1}"), std::string::npos);
}

}  // namespace
}  // namespace korvex
