// XModem blocks and the FTS-0001 batch receiver against a scripted sender
// on a settable clock: Telink headers and MODEM7 names, checksum and CRC
// blocks, and bad input (wrong numbers, complements, checksums, CRCs, a
// sender that stops) that must end in NAKs, a clean end and a log line,
// never a file reported whole that is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc.h"
#include "platform/platform.h"
#include "protocols/testing/dir_host.h"
#include "protocols/xmodem_block.h"
#include "protocols/xmodem_engine.h"
#include "testing/log_capture.h"
#include "testing/scripted_port.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::DirHost;
using namespace xmodem;

std::string data_block(uint8_t start, uint8_t number, std::string_view data, bool crc) {
  std::string b;
  b.push_back(static_cast<char>(start));
  b.push_back(static_cast<char>(number));
  b.push_back(static_cast<char>(255 - number));
  std::string d(data.substr(0, kDataSize));
  d.resize(kDataSize, '\x1a');
  b += d;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  if (crc) {
    uint16_t c = crc16_xmodem(bytes);
    b.push_back(static_cast<char>(c >> 8));
    b.push_back(static_cast<char>(c & 0xFF));
  } else {
    b.push_back(static_cast<char>(xmodem_checksum(bytes)));
  }
  return b;
}

std::string telink_header(uint32_t length, std::string_view name, std::string_view program) {
  std::string h(kDataSize, '\0');
  for (int k = 0; k < 4; ++k) h[static_cast<size_t>(k)] = static_cast<char>(length >> (8 * k));
  h[4] = 0x20;  // 04:01:00
  h[5] = 0x20;
  h[6] = 0x21;  // 1 January 1990
  h[7] = 0x14;
  h.replace(8, name.size(), name);
  h.replace(25, program.size(), program);
  return data_block(SYN, 0, h, true);
}

// The whole file as blocks 1, 2, ... (numbers wrap at 256).
std::string file_blocks(const std::string& data, bool crc) {
  std::string out;
  for (size_t at = 0, n = 1; at < data.size() || at == 0; at += kDataSize, ++n) {
    out += data_block(SOH, static_cast<uint8_t>(n), std::string_view(data).substr(at), crc);
    if (at + kDataSize >= data.size()) break;
  }
  return out;
}

TEST(XModemBlockParser, TakesChecksumAndCrcBlocksAndRefusesDamagedOnes) {
  const std::string data = testing::random_bytes(kDataSize, 7);
  struct Case {
    const char* what;
    std::string bytes;  // after the start byte
    XModemBlockParser::State want;
    int number;
  };
  std::string good_crc = data_block(SOH, 9, data, true).substr(1);
  std::string good_sum = data_block(SOH, 200, data, false).substr(1);
  std::string bad_complement = good_crc;
  bad_complement[1] = 0;
  std::string bad_crc = good_crc;
  bad_crc.back() ^= 1;
  std::string bad_data = good_sum;
  bad_data[10] ^= 0x40;
  bad_data.push_back('\0');  // the sum fails: the byte is a CRC's high byte, one more decides
  const Case cases[] = {
      {"CRC block", good_crc, XModemBlockParser::State::kGood, 9},
      {"checksum block", good_sum, XModemBlockParser::State::kGood, 200},
      {"wrong complement", bad_complement, XModemBlockParser::State::kBad, -1},
      {"wrong CRC", bad_crc, XModemBlockParser::State::kBad, -1},
      {"flipped data bit", bad_data, XModemBlockParser::State::kBad, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XModemBlockParser p;
    p.reset();
    XModemBlockParser::State s = XModemBlockParser::State::kMore;
    size_t used = 0;
    for (char ch : c.bytes) {
      s = p.feed(static_cast<uint8_t>(ch));
      ++used;
      if (s != XModemBlockParser::State::kMore) break;
    }
    EXPECT_EQ(s, c.want);
    if (c.want == XModemBlockParser::State::kGood) {
      EXPECT_EQ(p.number(), c.number);
      EXPECT_EQ(used, c.bytes.size());
      EXPECT_EQ(std::string(p.data().begin(), p.data().end()), data);
    }
  }
}

TEST(XModemBlock, ReadsTelinkHeadersAndModem7Names) {
  std::string block = telink_header(1000, "FILENAME.TXT", "ifcico");
  TelinkHeader h = parse_telink_header(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()) + 3, kDataSize));
  EXPECT_EQ(h.length, 1000);
  EXPECT_EQ(h.name, "FILENAME.TXT");
  EXPECT_EQ(h.program, "ifcico");
  EXPECT_EQ(dos_to_unix(h.dos_date, h.dos_time), 631166460);  // 1990-01-01 04:01:00

  // Fields without their NUL stop at the field's end.
  std::vector<uint8_t> full(kDataSize, 'A');
  h = parse_telink_header(full);
  EXPECT_EQ(h.name.size(), 16u);
  EXPECT_EQ(h.program.size(), 15u);

  EXPECT_EQ(modem7_file_name("ABC     TXT"), "ABC.TXT");
  EXPECT_EQ(modem7_file_name("ABCDEFGHPKT"), "ABCDEFGH.PKT");
  EXPECT_EQ(modem7_file_name("README"), "README");
  EXPECT_EQ(modem7_checksum("AB"), static_cast<uint8_t>('A' + 'B' + SUB));
  EXPECT_EQ(dos_to_unix(0, 0x2020), 0);
  EXPECT_EQ(dos_to_unix(0x1421, 0xFFFF), 0);  // minute 63
}

class XModemReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { port_.purge_keeps_script = true; }
  int run_batch() {
    XModemOptions o;
    o.wait_percent = 100;
    XModemReceiver r(port_, clock_, host_, o);
    int rc = r.receive_batch();
    files_ = r.files_received();
    return rc;
  }
  // The sender's pieces, one every three seconds (a receiver that purges the
  // line after a damaged block waits for a quiet second).
  void send_pieces(const std::vector<std::string>& pieces) {
    int at = 0;
    for (const std::string& p : pieces) {
      port_.push(p, at);
      at += 3000;
    }
  }
  int count_out(uint8_t b) const {
    int n = 0;
    for (char c : port_.out) n += static_cast<uint8_t>(c) == b;
    return n;
  }
  std::string inbound(const std::string& name) { return testing::read_file_bytes(dir_.path(name)); }

  testing::LogCapture log_{testing::LogCapture::kNumberedMessages};
  FakeClock clock_;
  testing::ScriptedPort port_{&clock_};
  testing::TempTree dir_;
  DirHost host_{dir_.root()};
  int files_ = 0;
};

TEST_F(XModemReceiverTest, TelinkHeaderLengthCutsThePaddingOfTheLastBlock) {
  const std::string data = testing::random_bytes(1000, 1);
  std::vector<std::string> pieces = {telink_header(1000, "DATA.BIN", "sender")};
  for (size_t at = 0; at < data.size(); at += 128) {
    pieces.push_back(data_block(SOH, static_cast<uint8_t>(at / 128 + 1), data.substr(at), true));
  }
  pieces.push_back("\x04");
  pieces.push_back("\x04");
  send_pieces(pieces);
  EXPECT_EQ(run_batch(), 0);
  EXPECT_EQ(files_, 1);
  EXPECT_EQ(inbound("DATA.BIN"), data);
  EXPECT_TRUE(testing::LogCapture::has({"XR DATA.BIN 1000 OK"})) << testing::LogCapture::all();
  EXPECT_TRUE(testing::LogCapture::has({"#594"}));
  EXPECT_TRUE(testing::LogCapture::has({"#26"}));
}

TEST_F(XModemReceiverTest, Modem7NameAndChecksumBlocksWithoutALength) {
  const std::string data = testing::random_bytes(256, 2);
  std::string name = "ABC     TXT";
  std::string script = "\x06";
  for (char c : name) script.push_back(c);
  script += "\x1a\x06";  // SUB, then the sender's ACK of our checksum
  port_.feed(script + file_blocks(data, false) + "\x04\x04");
  EXPECT_EQ(run_batch(), 0);
  EXPECT_EQ(inbound("ABC.TXT"), data);
  // Each name character was acknowledged, then the checksum went out.
  EXPECT_NE(port_.out.find(std::string(1, static_cast<char>(modem7_checksum(name)))),
            std::string::npos);
}

// ifcico sends a MODEM7 name and then the Telink header as block 0 with SOH:
// its length cuts the padding.
TEST_F(XModemReceiverTest, Modem7NameFollowedByABlockZeroHeader) {
  const std::string data = testing::random_bytes(300, 5);
  std::string script = "\x06";
  for (char c : std::string("6B253BA0PKT")) script.push_back(c);
  script += "\x1a\x06";
  std::string header = telink_header(300, "6b253ba0.pkt", "ifcico");
  header[0] = static_cast<char>(SOH);
  port_.feed(script + header + file_blocks(data, true) + "\x04\x04");
  EXPECT_EQ(run_batch(), 0);
  EXPECT_EQ(inbound("6B253BA0.PKT"), data) << testing::LogCapture::all();
}

TEST_F(XModemReceiverTest, DamagedAndRepeatedBlocksAreRetriedAndWrittenOnce) {
  const std::string data = testing::random_bytes(3 * 128, 3);
  std::string b1 = data_block(SOH, 1, data.substr(0, 128), true);
  std::string b2 = data_block(SOH, 2, data.substr(128, 128), true);
  std::string b3 = data_block(SOH, 3, data.substr(256), false);
  std::string bad_crc = b2;
  bad_crc.back() ^= 0x10;
  std::string bad_sum = b3;
  bad_sum[50] ^= 1;
  std::string bad_complement = b2;
  bad_complement[2] = 7;
  std::string wrong_number = data_block(SOH, 9, data.substr(128, 128), true);
  send_pieces({telink_header(0, "R.BIN", "s"), b1, b1 /* repeat */, bad_crc, bad_complement,
               wrong_number, b2, bad_sum, b3, "\x04", "\x04"});
  EXPECT_EQ(run_batch(), 0);
  EXPECT_EQ(inbound("R.BIN"), data);
  EXPECT_GE(count_out(NAK), 4 + 2);  // one per damaged block, besides the batch NAKs
}

TEST_F(XModemReceiverTest, ASenderThatStopsLosesThePartialFileAndEndsTheBatch) {
  const std::string data = testing::random_bytes(1000, 4);
  send_pieces({telink_header(1000, "STOP.BIN", "s"), data_block(SOH, 1, data, true),
               data_block(SOH, 2, data.substr(128), true), "\x04" /* early EOT: not the end */});
  EXPECT_EQ(run_batch(), -1);
  EXPECT_EQ(files_, 0);
  EXPECT_FALSE(file_exists(dir_.path("STOP.BIN")));
  EXPECT_TRUE(testing::LogCapture::has({"#591"})) << testing::LogCapture::all();
  EXPECT_TRUE(testing::LogCapture::has({"#25"}));  // no next file
  // Ten reads without a new block, then the file was given up.
  EXPECT_GE(count_out(NAK), 10);
}

TEST_F(XModemReceiverTest, CarrierLossEndsTheBatchAtOnce) {
  port_.carrier_on = false;
  EXPECT_EQ(run_batch(), 0);  // no carrier at the start: nothing to do
  port_.carrier_on = true;
  port_.push("", 3000, 0);  // the carrier goes after 3 s of silence
  EXPECT_EQ(run_batch(), -1);
}

}  // namespace
}  // namespace korvex
