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
  EmsiDatFrame f = frame_emsi_dat("{EMSI}{2:5020/1}{}");
  EXPECT_EQ(f.packet.substr(0, 14), "**EMSI_DAT0012");
  EXPECT_EQ(f.length, 0x12);
  EXPECT_EQ(f.crc, crc16_xmodem(text_bytes("EMSI_DAT0012{EMSI}{2:5020/1}{}")));
  std::string_view data;
  std::string line = f.packet + "\r";
  ASSERT_EQ(check_emsi_dat_frame(line, &data), EmsiFrameResult::kOk);
  EXPECT_EQ(data, "{EMSI}{2:5020/1}{}");
}

std::string frame_with_length(std::string_view len_digits, std::string_view data) {
  std::string body = "EMSI_DAT" + std::string(len_digits) + std::string(data);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", crc16_xmodem(text_bytes(body)));
  return "**" + body + crc;
}

TEST(EmsiFrame, CheckRefusesBadFrames) {
  std::string good = frame_emsi_dat("{EMSI}{1:2/3}").packet;
  std::string bad_crc = good;
  bad_crc.back() = bad_crc.back() == '0' ? '1' : '0';
  std::string lower_hex = good;
  for (size_t k = lower_hex.size() - 4; k < lower_hex.size(); ++k) {
    lower_hex[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_hex[k])));
  }
  struct Case {
    const char* name;
    std::string bytes;
    EmsiFrameResult want;
  };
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
  in.traffic_mail = 0x1A;
  in.traffic_files = 0x2B;
  in.with_ohfr = true;
  in.online_hours = "00:00-24:00";
  in.request_hours = "01:00-02:00";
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
  ASSERT_EQ(parse_emsi_dat(frame_emsi_dat(data).packet.substr(14, data.size()), &p),
            EmsiParseResult::kOk);
  EXPECT_EQ(p.addresses, in.addresses);
  EXPECT_EQ(p.password, "secret");
  EXPECT_TRUE(p.has_code("RH1"));
  EXPECT_TRUE(p.has_code("ZMO"));
  EXPECT_FALSE(p.has_code("ZM"));
  EXPECT_EQ(p.mailer_name, "Korvex");
  EXPECT_EQ(p.mailer_version, "0001");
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
  for (int k = 0; k < 200; ++k) in.addresses.push_back("32000:32000/32000.32000@fidonetdomain");
  std::string data = build_emsi_dat_data(in);
  EXPECT_LT(data.size(), kEmsiMaxDataLength);
  EmsiPacket p;
  ASSERT_EQ(parse_emsi_dat(data, &p), EmsiParseResult::kOk);
  EXPECT_GT(p.addresses.size(), 50u);
  EXPECT_LT(p.addresses.size(), 200u);
}

TEST(EmsiFrame, ParseRefusesBadData) {
  const char* ident = "{IDENT}{[s][c][o][p][9600][f]}";
  struct Case {
    const char* name;
    std::string data;
    EmsiParseResult want;
  };
  const std::string fixed = "{EMSI}{2:5020/1}{}{8N1}{ZAP}{D7}{M}{1}{s}";
  const Case kCases[] = {
      {"good", fixed + ident, EmsiParseResult::kOk},
      {"fields on several lines",
       "{EMSI}{2:5020/1}{}{8N1}{ZAP}{D7}{M}\r\n{1}{s}" + std::string(ident), EmsiParseResult::kOk},
      {"no IDENT", fixed + "{TRX#}{[00000001]}", EmsiParseResult::kNoIdent},
      {"IDENT tag without data", fixed + "{IDENT}", EmsiParseResult::kNoIdent},
      {"IDENT not in brackets", fixed + "{IDENT}{abc}", EmsiParseResult::kBadIdent},
      {"missing closing brace", fixed + "{IDENT}{[a]", EmsiParseResult::kMissingBrace},
      {"text outside braces", fixed + "x" + ident, EmsiParseResult::kMissingBrace},
      {"no fingerprint", "{EMSX}{2:5020/1}{}{8N1}{ZAP}{D7}{M}{1}{s}" + std::string(ident),
       EmsiParseResult::kNoFingerprint},
      {"too few fields", "{EMSI}{2:5020/1}{}{8N1}", EmsiParseResult::kMissingFields},
      {"empty", "", EmsiParseResult::kNoFingerprint},
      {"non-ASCII byte", fixed + "{IDENT}{[\xe9][c][o][p][9600][f]}", EmsiParseResult::kNonAscii},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EmsiPacket p;
    EXPECT_EQ(parse_emsi_dat(c.data, &p), c.want);
  }
}

TEST(EmsiFrame, LiteralClosingBracesAndNul) {
  EmsiPacket p;
  std::string data =
      "{EMSI}{2:5020/1}{pa}}ss}{8N1}{ZAP}{D7}{M}{1}{s}{IDENT}{[s][c][o][p][9600][f]}";
  ASSERT_EQ(parse_emsi_dat(data, &p), EmsiParseResult::kOk);
  EXPECT_EQ(p.password, "pa}ss");
  std::string with_nul = data + std::string(1, '\0') + "junk";
  ASSERT_EQ(parse_emsi_dat(with_nul, &p), EmsiParseResult::kOk);
  EXPECT_TRUE(p.had_nul);
}

TEST(EmsiFrame, LogCopyLeavesThePasswordOut) {
  std::string packet = frame_emsi_dat("{EMSI}{2:5020/1}{TopSecret}{8N1}{ZAP}").packet;
  std::string logged = emsi_without_password(packet);
  EXPECT_EQ(logged.find("TopSecret"), std::string::npos);
  EXPECT_NE(logged.find("{2:5020/1}{}{8N1}"), std::string::npos);
}

}  // namespace
}  // namespace korvex
