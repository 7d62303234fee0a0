// Damaged outbound files: each one is reported, left out, and left on disk,
// while the good entries beside it are still offered.
#include <gtest/gtest.h>

#include <functional>

#include "outbound/bso.h"
#include "outbound/flow_file.h"
#include "outbound/node_outbound.h"
#include "outbound/own_outbound.h"
#include "outbound/testing/english_messages.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// A packet made of a 58-byte header of filler, the messages and two closing zero bytes, so "good"
// gives 58 + 4 + 2 = 64 bytes. The 30-byte file in the table ends inside the header.
std::string packet(char h, std::string_view messages) {
  return std::string(58, h) + std::string(messages) + std::string(2, '\0');
}

// Encodes the records one after another into a single buffer; a record that cannot be encoded
// fails the test here.
std::string fdx(std::initializer_list<FdxRecord> records) {
  std::vector<uint8_t> out;
  for (const FdxRecord& r : records) EXPECT_TRUE(encode_fdx_record(r, &out));
  return std::string(out.begin(), out.end());
}

// The paths a reader offers for sending.
using Reader = std::function<std::vector<std::string>(const TempTree&, const OutboundDirs&)>;

std::vector<std::string> flow_reader(const TempTree& t, const OutboundDirs& d) {
  std::vector<std::string> out;
  // Address 2:1/2 becomes 00010002, net and node in hex. The search ignores case, as one row
  // writes ".flo" in lower case.
  std::optional<std::string> flo = bso_find(d, {2, 1, 2, 0}, ".FLO");
  if (!flo) return out;
  std::vector<FlowLine> lines;
  // Damaged lines do not make the read fail: the status stays ok, and a missing file shows only in
  // the line's exists.
  EXPECT_TRUE(read_flow_file(*flo, &lines, true).ok());
  for (const FlowLine& l : flow_files_of(lines)) {
    if (l.exists) out.push_back(l.file);
  }
  return out;
}

std::vector<std::string> fdx_reader(const TempTree& t, const OutboundDirs& d) {
  std::vector<std::string> out;
  // The status is dropped on purpose, because a bad length may be an error while the whole records
  // before the tail are still wanted. A row using this reader has to write the file, as the result
  // of the search is dereferenced directly.
  std::vector<FdxRecord> records;
  (void)read_fdx(*own_outbound_find(d, {2, 1, 2, 0}, kExtFdx), &records);
  for (const FdxRecord& r : records) out.push_back(r.path);
  return out;
}

std::vector<std::string> mdx_reader(const TempTree& t, const OutboundDirs& d) {
  std::vector<std::string> out;
  std::vector<MdxRecord> records;
  (void)read_mdx(*own_outbound_find(d, {2, 1, 2, 0}, kExtMdx), &records);
  for (const MdxRecord& r : records) out.push_back(std::to_string(r.message));
  return out;
}

// Joining packets into one flavour: what reaches the target goes out.
std::vector<std::string> packet_reader(const TempTree& t, const OutboundDirs& d) {
  std::vector<std::string> out;
  // The result is -1 because one packet is damaged, yet the good one must have been joined into
  // the .CUT all the same.
  EXPECT_EQ(change_flavour(d, {2, 1, 2, 0}, Flavour::kCrash, kChangeMail, true, nullptr), -1);
  std::string joined = t.read("out/00010002.CUT");
  if (joined.find("good") != std::string::npos) out.push_back("good");
  return out;
}

TEST(BadInput, ReportedSkippedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> make;
    Reader read;
    std::vector<std::string> offered;  // relative to the tree, or record values
    const char* log;
  };
  const Case kCases[] = {
      {"flow file with an overlong line",
       [](const TempTree& t) {
         t.write("f/good", "g");
         t.write("out/00010002.flo",
                 "^" + t.path("f/") + std::string(300, 'L') + "\r\n^" + t.path("f/good") + "\r\n");
       },
       flow_reader, {"f/good"}, "too long"},
      {"flow file with binary junk",
       [](const TempTree& t) {
         t.write("f/good", "g");
         // The length is given because the bytes begin with a zero, which would otherwise end the
         // string at once.
         t.write("out/00010002.FLO", std::string("\x00\x01\x02\xff\r\n", 6) + "#" +
                                         t.path("f/good") + "\r\n" + std::string(64, '\x07'));
       },
       flow_reader, {"f/good"}, "not text"},
      {"flow file naming a missing file",
       [](const TempTree& t) {
         t.write("f/good", "g");
         t.write("out/00010002.FLO", "^" + t.path("f/gone") + "\r\n" + t.path("f/good") + "\r\n");
       },
       flow_reader, {"f/good"}, "f/gone"},
      {"packet shorter than its header",
       [](const TempTree& t) {
         t.write("out/00010002.OUT", std::string(30, 'p'));
         t.write("out/00010002.IUT", packet('I', "good"));
       },
       packet_reader, {"good"}, "shorter than its header"},
      {".FDX of a bad length",
       [](const TempTree& t) {
         // Two records of 256 bytes and 77 more make 589, so both paths come out and the tail is
         // reported.
         t.write("packets/82C81D8B.FDX",
                 fdx({{kFdxDelete, 1, 1, "/f/one"}, {0, 2, 2, "/f/two"}}) + std::string(77, 'z'));
       },
       fdx_reader, {"/f/one", "/f/two"}, "not a multiple of 256"},
      {".MDX of a bad length",
       [](const TempTree& t) {
         // Nine bytes are two records of four and one left over. The message number is the second
         // half of a record, low byte first, which gives 7 and 8.
         t.write("packets/82c81d8b.mdx", std::string("\x01\x00\x07\x00\x01\x00\x08\x00\x02", 9));
       },
       mdx_reader, {"7", "8"}, "not a multiple of 4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.mkdir("out");
    t.mkdir("packets");
    OutboundDirs d;
    d.bink_outbound = t.path("out/");
    d.packets = t.path("packets/");
    d.main_zone = 2;
    // The files must be made before the listing is taken, and the log capture must be in place
    // before the reader runs.
    c.make(t);
    std::vector<std::string> before = t.files();
    testing::EnglishMessages english;
    LogCapture log;
    std::vector<std::string> offered = c.read(t, d);
    std::vector<std::string> want;
    for (const std::string& o : c.offered) {
      // Only entries that start with "f/" are paths in the tree; "/f/one" from a record and a
      // message number such as "7" are compared as they stand.
      want.push_back(o.rfind("f/", 0) == 0 ? t.path(o) : o);
    }
    EXPECT_EQ(offered, want);
    EXPECT_TRUE(log.contains(c.log)) << log.all();
    // Nothing was deleted except packets whose messages moved into another.
    for (const std::string& f : before) {
      // The good packet's messages now live in the .CUT, so it may be gone; the damaged .OUT
      // beside it has to pass the check.
      if (f == "out/00010002.IUT") continue;
      EXPECT_TRUE(t.exists(f)) << f;
    }
  }
}

}  // namespace
}  // namespace korvex
