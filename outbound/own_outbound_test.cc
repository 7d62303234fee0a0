/*
 * Compares names, record bytes and request lines with literal values, so a changed disk format
 * fails here even if encoder and decoder still agree with each other. Damage is built by hand in
 * memory, and LogCapture shows whether the parser reported it. The append and bundle tests use
 * real files in a TempTree; their steps build on the files left by earlier ones, so the order
 * matters.
 */
#include "outbound/own_outbound.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// A view, not a copy: the string must outlive its use. A temporary passed within a call lasts
// until that call returns.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(OwnOutbound, PathsAreKeyPlusExtension) {
  OutboundDirs dirs;
  dirs.packets = "/spool/packets/";
  // No trailing slash here, unlike `packets` above: both spellings must give exactly one slash in
  // the path.
  dirs.flag_dir = "/spool/flags";
  EXPECT_EQ(own_outbound_path(dirs, {1, 2, 3, 0}, kExtPkt), "/spool/packets/B029E994.PKT");
  EXPECT_EQ(flag_path(dirs, {1, 2, 3, 0}, ".HAT"), "/spool/flags/B029E994.HAT");
  dirs.packets.clear();
  EXPECT_EQ(own_outbound_path(dirs, {1, 2, 3, 0}, kExtPkt), "");
}

TEST(OwnOutbound, MdxRecordIsFourLittleEndianBytes) {
  std::vector<uint8_t> out;
  encode_mdx_record({kMdxHoldAttach, 0x1234}, &out);
  encode_mdx_record({kMdxRequest, 7}, &out);
  // The explicit length 8 is needed because the literal contains NUL bytes. 0x1234 is stored low
  // byte first, as 34 12.
  EXPECT_EQ(text(out), std::string("\x08\x00\x34\x12\x10\x00\x07\x00", 8));
  std::vector<MdxRecord> back;
  EXPECT_EQ(parse_mdx(out, "x.MDX", &back), IndexRead::kOk);
  EXPECT_EQ(back, (std::vector<MdxRecord>{{kMdxHoldAttach, 0x1234}, {kMdxRequest, 7}}));
}

TEST(OwnOutbound, FdxRecordLayoutRoundTrips) {
  // Values with distinct bytes expose a wrong order: flags 1 | 8 = 9, and 513 is 0x0201, stored as
  // 01 02.
  FdxRecord r{kFdxDelete | kFdxFinal, 513, 0x01020304, "/files/NODELIST.Z47"};
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_fdx_record(r, &out));
  ASSERT_EQ(out.size(), kFdxRecordSize);
  EXPECT_EQ(text(out).substr(0, 8), std::string("\x09\x00\x01\x02\x04\x03\x02\x01", 8));
  EXPECT_EQ(text(out).substr(8, r.path.size()), r.path);
  // The path has 19 characters, so bytes 27 to 255 must all be zero padding.
  for (size_t i = 8 + r.path.size(); i < kFdxRecordSize; ++i) ASSERT_EQ(out[i], 0) << i;
  std::vector<FdxRecord> back;
  EXPECT_EQ(parse_fdx(out, "x.FDX", &back), IndexRead::kOk);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], r);
}

TEST(OwnOutbound, FdxRefusesPathThatWouldBeCut) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_fdx_record({0, 0, 0, std::string(247, 'a')}, &out));
  EXPECT_FALSE(encode_fdx_record({0, 0, 0, std::string(248, 'a')}, &out));
  EXPECT_FALSE(encode_fdx_record({0, 0, 0, std::string("a\0b", 3)}, &out));
  // One record after three calls: the two refused ones appended nothing.
  EXPECT_EQ(out.size(), kFdxRecordSize);
}

TEST(OwnOutbound, DamagedIndexesKeepTheirGoodRecords) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(encode_fdx_record({kFdxDelete, 1, 10, "/a"}, &good));
  // Filled with 'x' throughout, so the path field has no NUL anywhere.
  std::vector<uint8_t> unterminated(kFdxRecordSize, 'x');
  std::vector<uint8_t> empty_path;
  ASSERT_TRUE(encode_fdx_record({0, 2, 0, "/b"}, &empty_path));
  // Offset 8 is the first path byte; a NUL there makes the path empty although "b" still follows
  // it.
  empty_path[8] = 0;
  std::vector<uint8_t> control;
  // The encoder accepts control bytes; it is the parser that rejects them.
  ASSERT_TRUE(encode_fdx_record({0, 3, 0, "/c\x01"}, &control));
  std::vector<uint8_t> good2;
  ASSERT_TRUE(encode_fdx_record({kFdxHold, 4, 20, "/d"}, &good2));

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t records;
    const char* log;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // The damage sits at the end, in the middle or at the start, and both good records must survive
  // it in order. 255 bytes are one short of a record, so nothing is kept.
  const Case kCases[] = {
      {"partial last record", cat({good, good2, std::vector<uint8_t>(100, 0)}), 2, "not a multiple"},
      {"unterminated path", cat({good, unterminated, good2}), 2, "not terminated"},
      {"empty path", cat({empty_path, good, good2}), 2, "empty path"},
      {"control bytes", cat({good, control, good2}), 2, "control"},
      {"shorter than one record", std::vector<uint8_t>(255, 1), 0, "not a multiple"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<FdxRecord> out;
    EXPECT_EQ(parse_fdx(c.data, "N.FDX", &out), IndexRead::kDamaged);
    EXPECT_EQ(out.size(), c.records);
    if (c.records == 2) {
      EXPECT_EQ(out[0].path, "/a");
      EXPECT_EQ(out[1].path, "/d");
    }
    EXPECT_TRUE(log.contains("N.FDX")) << log.all();
    EXPECT_TRUE(log.contains(c.log)) << log.all();
  }

  LogCapture log;
  std::vector<MdxRecord> mdx;
  // Four bytes form the record {1, 5}; the remaining three are too few for another.
  EXPECT_EQ(parse_mdx(bytes(std::string("\x01\x00\x05\x00\x02\x00\x06", 7)), "N.MDX", &mdx),
            IndexRead::kDamaged);
  EXPECT_EQ(mdx, (std::vector<MdxRecord>{{1, 5}}));
  EXPECT_TRUE(log.contains("N.MDX"));
}

TEST(OwnOutbound, AppendRealignsAfterPartialRecord) {
  TempTree t;
  std::string path = t.path("K.FDX");
  ASSERT_TRUE(append_fdx_record(path, {0, 1, 5, "/one"}).ok());
  // The file is now 256 + 17 = 273 bytes long. The next append must cut it to 256 and end at 512.
  t.write("K.FDX", t.read("K.FDX") + std::string(17, 'z'));  // interrupted append
  LogCapture log;
  ASSERT_TRUE(append_fdx_record(path, {0, 2, 6, "/two"}).ok());
  EXPECT_TRUE(log.contains("partial record"));
  std::vector<FdxRecord> out;
  // kOk, not kDamaged, proves that the second record starts on a record boundary.
  EXPECT_EQ(read_fdx(path, &out), IndexRead::kOk);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].path, "/two");

  // The first call creates the file, the second extends it.
  ASSERT_TRUE(append_mdx_record(t.path("K.MDX"), {1, 9}).ok());
  ASSERT_TRUE(append_mdx_record(t.path("K.MDX"), {16, 10}).ok());
  std::vector<MdxRecord> mdx;
  EXPECT_EQ(read_mdx(t.path("K.MDX"), &mdx), IndexRead::kOk);
  EXPECT_EQ(mdx, (std::vector<MdxRecord>{{1, 9}, {16, 10}}));
  EXPECT_EQ(read_mdx(t.path("NONE.MDX"), &mdx), IndexRead::kNotFound);
}

TEST(OwnOutbound, RequestLines) {
  struct Case {
    RequestLine line;
    const char* text;
  };
  // Each row is checked both ways, formatted and then parsed back. No row has both a password and
  // a time, because formatting would drop the password.
  const Case kCases[] = {
      {{"FILES", "", false, 0}, "FILES\r\n"},
      {{"NODELIST.*", "!secret", false, 0}, "NODELIST.* !secret\r\n"},
      {{"NEWS.ZIP", "", true, 1700000000}, "NEWS.ZIP +1700000000\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_request_line(c.line), c.text);
    RequestLine back;
    ASSERT_TRUE(parse_request_line(c.text, &back));
    EXPECT_EQ(back, c.line);
  }
  RequestLine r;
  // Only blanks and the line end: after trimming no name is left.
  EXPECT_FALSE(parse_request_line("   \r\n", &r));
  // 5020 is 0x139C and 99 is 0x63; zone 2 and point 5 leave no trace in the name.
  EXPECT_EQ(request_send_name({2, 5020, 99, 5}), "139C0063.REQ");
}

TEST(OwnOutbound, BundleNames) {
  EXPECT_EQ(own_bundle_send_name({1, 2, 3, 0}, false, 1), "B029E994.MO0");
  EXPECT_EQ(own_bundle_send_name({1, 2, 3, 0}, true, 0), "B029E994.SU1");
  EXPECT_EQ(day_extension(6, '0'), ".SA0");
  TempTree t;
  std::string packet = t.path("00010002.OUT");
  // No bundle exists yet, so the first candidate, ending in 0, is free.
  EXPECT_EQ(free_bso_bundle_path(packet, 3), t.path("00010002.WE0"));
  // Three bundles of the day exist (one written by another program in lower
  // case): the fourth ends in 3.
  t.write("00010002.WE0", "x");
  t.write("00010002.we1", "x");
  t.write("00010002.WE2", "x");
  EXPECT_EQ(free_bso_bundle_path(packet, 3), t.path("00010002.WE3"));
  // Together with 0, 1 and 2 from above, all ten digits are now taken and the search moves on to
  // letters.
  for (char c : std::string("3456789")) t.write(std::string("00010002.WE") + c, "x");
  EXPECT_EQ(free_bso_bundle_path(packet, 3), t.path("00010002.WEA"));  // the eleventh
  // 26 letters on top of the ten digits use up all 36 names.
  for (char c = 'A'; c <= 'Z'; ++c) t.write(std::string("00010002.WE") + c, "x");
  EXPECT_EQ(free_bso_bundle_path(packet, 3), "");  // every name taken
}

}  // namespace
}  // namespace korvex
