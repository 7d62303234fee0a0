// The index format, writer and reader: byte layout, name choice between a
// writer and readers, lookups and line read-back, damaged files refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/binary_io.h"
#include "nodelist/index_format.h"
#include "nodelist/index_reader.h"
#include "nodelist/index_writer.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

class IndexDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("index");
    // Checked before the slash goes on: an empty name would otherwise become "/", and TearDown
    // would hand that to remove_tree.
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
  }
  void TearDown() override { testing::remove_tree(dir_); }
  std::string at(std::string_view name) const { return dir_ + std::string(name); }
  void put(std::string_view name, std::string_view data) {
    ASSERT_TRUE(write_file(at(name), data).ok()) << name;
  }
  // Writes an index of the records (sorted by the caller) over the lists.
  std::string write_index(const IndexHeader& header, const std::vector<IndexRecord>& records) {
    // EXPECT_ is used since a function that returns a value cannot use ASSERT_. The writer is gone
    // on return, after finish has closed its file, so nothing it holds can affect the next
    // writer's choice of name.
    IndexWriter w;
    EXPECT_TRUE(w.begin(dir_, header).ok());
    for (const IndexRecord& r : records) EXPECT_TRUE(w.add(r).ok());
    std::string published;
    EXPECT_TRUE(w.finish(header, &published).ok());
    return published;
  }
  // Sorted because directory_iterator gives no fixed order. Bytes compare, so "L" comes before the
  // index names and k-0 before k-m.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// Date and time stay 0, which the reader is expected to take as not recorded: is_current still
// passes on a freshly written list.
IndexHeader one_list(std::string name, std::string domain = "") {
  IndexHeader h;
  h.lists.push_back({std::move(name), std::move(domain), 0, 0});
  return h;
}

TEST(IndexFormatTest, RecordBytesAreLittleEndianAndSigned) {
  // Offset 0x01123456 is wider than the 24 bits a reference keeps for it; the top byte is dropped
  // so that it cannot spill into the list number, and 0x123456 comes back.
  IndexRecord r{{2, 5020, -1, 7}, 100, make_line_ref(3, 0x01123456)};
  uint8_t bytes[kIndexRecordSize];
  encode_index_record(r, bytes);
  // Fourteen bytes: four address words, the hub word, then the 32-bit line reference. Net 5020 is
  // 0x139C and is stored as 9C 13, node -1 is FF FF, hub 100 is 64 00, and list 3 with offset
  // 0x123456 ends the record as 56 34 12 03.
  const uint8_t expected[kIndexRecordSize] = {0x02, 0x00, 0x9C, 0x13, 0xFF, 0xFF, 0x07,
                                              0x00, 0x64, 0x00, 0x56, 0x34, 0x12, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 14), std::vector<uint8_t>(expected, expected + 14));
  IndexRecord back = decode_index_record(bytes);
  EXPECT_EQ(back, (IndexRecord{{2, 5020, -1, 7}, 100, make_line_ref(3, 0x123456)}));
  EXPECT_EQ(line_ref_list(back.line_ref), 3);
  EXPECT_EQ(line_ref_offset(back.line_ref), 0x123456u);
}

TEST(IndexFormatTest, HeaderTablesAtTheirOffsetsDomainsOnlyOnSecondWrite) {
  // The offsets follow from 32 slots a table: names of 20 bytes from 0, domains of 20 bytes from
  // 640, dates of 2 bytes from 1280 and times of 2 bytes from 1344, so the tables end at 1408.
  IndexHeader h;
  h.lists.push_back({"NODELIST.123", "fidonet", 0x5A31, 0x6C21});
  h.lists.push_back({"A_VERY_LONG_LIST_NAME.TXT", "", 1, 2});
  auto first = encode_index_header(h, false);
  auto second = encode_index_header(h, true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data())), "NODELIST.123");
  // Cut to 19 characters, NUL-terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data() + 20)), "A_VERY_LONG_LIST_NA");
  EXPECT_EQ(first[40], 0);
  EXPECT_EQ(first[640], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data() + 640)), "fidonet");
  EXPECT_EQ(get_le16(first.data() + 1280), 0x5A31);
  EXPECT_EQ(get_le16(first.data() + 1282), 1);
  EXPECT_EQ(get_le16(first.data() + 1344), 0x6C21);
  for (size_t i = 1408; i < kIndexHeaderSize; ++i) EXPECT_EQ(second[i], 0) << i;

  IndexHeader back;
  std::string why;
  ASSERT_TRUE(decode_index_header(second, &back, &why)) << why;
  ASSERT_EQ(back.lists.size(), 2u);
  EXPECT_EQ(back.lists[0].domain, "fidonet");
  EXPECT_EQ(back.lists[1].name, "A_VERY_LONG_LIST_NA");
  EXPECT_EQ(back.lists[1].time, 2);
}

TEST(IndexFormatTest, NamesAndDosDates) {
  // Position 0 is suffix m and positions 1 to 9 are suffixes 0 to 8, so suffix 9 has no position
  // and gives -1. Recognition ignores case, while the names produced are lower case.
  EXPECT_EQ(index_file_name(0), "ndxlist.k-m");
  EXPECT_EQ(index_file_name(1), "ndxlist.k-0");
  EXPECT_EQ(index_file_name(9), "ndxlist.k-8");
  EXPECT_EQ(index_name_position("NDXLIST.K-M"), 0);
  EXPECT_EQ(index_name_position("NDXLIST.K-8"), 9);
  EXPECT_EQ(index_name_position("ndxlist.k-9"), -1);
  // 2026-12-16 13:45:58 UTC.
  DosDateTime d = dos_date_time(1797428758);
  // The year counts from 1980: 46, month 12 and day 16 pack to 23952. The time below keeps seconds
  // in steps of two, so 58 is stored as 29.
  EXPECT_EQ(d.date, ((2026 - 1980) << 9) | (12 << 5) | 16);
  EXPECT_EQ(d.time, (13 << 11) | (45 << 5) | 29);
  EXPECT_EQ(dos_date_time(0), DosDateTime{});  // before 1980: not recorded
}

using IndexRoundTrip = IndexDir;

TEST_F(IndexRoundTrip, FindsEveryRecordAndReadsItsLineBack) {
  // CR LF ends: the offset of every line after the first points at its LF.
  std::string list =
      ";A header\r\n"
      "Zone,2,Zone_Two,Europe,Sysop,7-095-000-0000,9600,CM\r\n"
      "Host,5020,Moscow,Moscow,Host,7-095-111-1111,9600,XA\r\n"
      "Hub,100,Hub;One,Moscow,Hub_Sysop,7-095-222-2222,33600,CM,V34\r\n"
      ",15,Fifteen,Moscow,Ivan,7-095-333-3333,9600,V32B\r\n";
  put("NODELIST.001", list);
  // Found as the LF that ends the line before, so the stored offset is one short of the line's
  // first character and read_line has to step over it.
  size_t zone_at = list.find("\nZone");
  size_t hub_at = list.find("\nHub");
  size_t n15_at = list.find("\n,15");
  std::vector<IndexRecord> records = {
      {{2, 2, 0, 0}, 0, make_line_ref(0, static_cast<uint32_t>(zone_at))},
      {{2, 5020, 100, 0}, 100, make_line_ref(0, static_cast<uint32_t>(hub_at))},
      {{2, 5020, 15, 0}, 100, make_line_ref(0, static_cast<uint32_t>(n15_at))},
  };
  // Node 100 stands before node 15 above, an order the writer would refuse, so the records are
  // sorted first.
  std::sort(records.begin(), records.end(), index_order_less);
  EXPECT_EQ(write_index(one_list("NODELIST.001"), records), at("ndxlist.k-m"));

  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_EQ(reader.record_count(), 3u);
  auto hub = reader.find({2, 5020, 100, 0});
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->hub, 100);
  // The limit of 200 is longer than the line, so this shows that CR LF is stripped and that the
  // semicolon is kept when the last argument is false.
  EXPECT_EQ(*reader.read_line(hub->line_ref, 200, false),
            "Hub,100,Hub;One,Moscow,Hub_Sysop,7-095-222-2222,33600,CM,V34");
  EXPECT_EQ(*reader.read_line(hub->line_ref, kMailerLineMax, true), "Hub,100,Hub");
  auto n15 = reader.find({2, 5020, 15, 0});
  ASSERT_TRUE(n15);
  EXPECT_EQ(*reader.read_line(n15->line_ref, 10, false), ",15,Fiftee");
  EXPECT_EQ(reader.read_line(n15->line_ref, 10, false)->size(), 10u);
  EXPECT_EQ(reader.hub_of({2, 5020, 15, 0}), 100);
  EXPECT_EQ(reader.hub_of({2, 5020, 16, 0}), 16);  // not listed: its own node
  // Three kinds of miss: a point not listed under a listed node, a key before the first record and
  // a key after the last.
  EXPECT_FALSE(reader.find({2, 5020, 15, 1}));
  EXPECT_FALSE(reader.find({1, 5020, 15, 0}));
  EXPECT_FALSE(reader.find({3, 0, 0, 0}));
  EXPECT_TRUE(reader.find({2, 2, 0, 0}));
  EXPECT_TRUE(reader.is_current());

  // A list that cannot be read gives no line, but the lookup stands.
  reader.close();
  // Opening the index does not need the lists it names, so a removed list shows up when a line is
  // read or is_current is asked. n15 is a copy of the record and stays usable after the close.
  std::filesystem::remove(at("NODELIST.001"));
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_TRUE(reader.find({2, 5020, 15, 0}));
  EXPECT_FALSE(reader.read_line(n15->line_ref, 200, false));
  std::string why;
  EXPECT_FALSE(reader.is_current(&why));
  EXPECT_EQ(why, "NODELIST.001 is missing");
}

TEST_F(IndexRoundTrip, ExactlyOneRecordAndEmptyIndex) {
  put("P", ",1,x,y,z,1-1,300\n,2,x,y,z,1-1,300\n");
  // Offset 0 is the first line, which has no LF before it, so here the reference points straight
  // at the text.
  write_index(one_list("P"), {{{1, 1, 1, 1}, 0, make_line_ref(0, 0)}});
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  ASSERT_TRUE(reader.find({1, 1, 1, 1}));
  EXPECT_EQ(*reader.read_line(reader.find({1, 1, 1, 1})->line_ref, 200, false), ",1,x,y,z,1-1,300");
  EXPECT_FALSE(reader.find({1, 1, 1, 0}));
  EXPECT_FALSE(reader.find({1, 1, 1, 2}));
  reader.close();

  // The reader was closed first, so the old file is free and its name is used again. An index
  // without records is just a header and still opens.
  write_index(one_list("P"), {});
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_EQ(reader.record_count(), 0u);
  EXPECT_FALSE(reader.find({1, 1, 1, 1}));
}

TEST_F(IndexRoundTrip, LargeIndexBinarySearchAgreesWithEveryKey) {
  put("L", "x\n");
  std::vector<IndexRecord> records;
  // Negative zones and nets check that comparison is signed. In this nesting the keys already
  // ascend, and they come to 4 x 14 x 9 x 3 = 1512 records.
  for (int16_t zone : {-5, 1, 2, 300})
    for (int16_t net = -2; net < 40; net += 3)
      for (int16_t node = 0; node < 60; node += 7)
        for (int16_t point = 0; point < 3; ++point)
          records.push_back({{zone, net, node, point}, node, make_line_ref(0, 0)});
  write_index(one_list("L"), records);
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  ASSERT_EQ(reader.record_count(), records.size());
  for (const IndexRecord& r : records) {
    ASSERT_TRUE(reader.find(r.address)) << r.address.zone << ":" << r.address.net;
    Address missing = r.address;
    // Points run from 0 to 2, so point 5 is absent for each node, and its place falls between two
    // records or past the last.
    missing.point = 5;
    ASSERT_FALSE(reader.find(missing));
  }
}

TEST_F(IndexRoundTrip, WriterRefusesRecordsOutOfOrderOrInZoneZero) {
  IndexWriter w;
  ASSERT_TRUE(w.begin(dir_, one_list("L")).ok());
  EXPECT_TRUE(w.add({{1, 2, 3, 0}, 0, 0}).ok());
  // An equal key is refused as well as a lower one, because the reader rejects an index with
  // duplicates.
  EXPECT_FALSE(w.add({{1, 2, 3, 0}, 0, 0}).ok());
  EXPECT_FALSE(w.add({{1, 2, 2, 0}, 0, 0}).ok());
  EXPECT_FALSE(w.add({{0, 2, 9, 0}, 0, 0}).ok());
  EXPECT_EQ(w.written(), 1u);
}

using IndexNames = IndexDir;

TEST_F(IndexNames, WriterTakesTheNextNameWhileAReaderHoldsTheCurrent) {
  put("L", "x\n");
  EXPECT_EQ(write_index(one_list("L"), {{{1, 1, 1, 0}, 0, 0}}), at("ndxlist.k-m"));
  // Holder and writer live in one process here, so the reader's lock must conflict with the
  // writer's even then; locks owned by the process as a whole would let the writer delete the held
  // file.
  IndexReader holder;
  ASSERT_TRUE(holder.open_current(dir_).ok());
  EXPECT_EQ(holder.path(), at("ndxlist.k-m"));

  // Same second as the held file: the later name wins the tie.
  EXPECT_EQ(write_index(one_list("L"), {{{1, 1, 2, 0}, 0, 0}}), at("ndxlist.k-0"));
  EXPECT_EQ(names(), (std::vector<std::string>{"L", "ndxlist.k-0", "ndxlist.k-m"}));
  IndexReader again;
  ASSERT_TRUE(again.open_current(dir_).ok());
  EXPECT_EQ(again.path(), at("ndxlist.k-0"));
  EXPECT_TRUE(again.find({1, 1, 2, 0}));
  // The holder still reads its own file.
  EXPECT_TRUE(holder.find({1, 1, 1, 0}));

  // Once both are let go, the next index deletes them and is m again.
  holder.close();
  again.close();
  EXPECT_EQ(write_index(one_list("L"), {{{1, 1, 3, 0}, 0, 0}}), at("ndxlist.k-m"));
  EXPECT_EQ(names(), (std::vector<std::string>{"L", "ndxlist.k-m"}));
}

TEST_F(IndexNames, NewestByTimeThenLaterNameAndAllTenHeld) {
  put("L", "x\n");
  std::vector<IndexReader> holders(10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(write_index(one_list("L"), {{{1, 1, static_cast<int16_t>(i + 1), 0}, 0, 0}}),
              at(index_file_name(i)));
    ASSERT_TRUE(holders[static_cast<size_t>(i)].open_file(dir_, at(index_file_name(i))).ok());
  }
  // All ten held: the eleventh replaces suffix 8; its holder keeps the old file.
  EXPECT_EQ(write_index(one_list("L"), {{{1, 1, 99, 0}, 0, 0}}), at("ndxlist.k-8"));
  EXPECT_TRUE(holders[9].find({1, 1, 10, 0}));
  // The oldest file by time wins over a later name.
  ASSERT_TRUE(set_file_mtime(at("ndxlist.k-8"), 1'600'000'000).ok());
  // Suffix 8 would win by name, but k-3 now has the larger time, and time is compared before name.
  ASSERT_TRUE(set_file_mtime(at("ndxlist.k-3"), 1'800'000'000).ok());
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_EQ(reader.path(), at("ndxlist.k-3"));
  // Upper-case names written by another tool are found too.
  for (auto& h : holders) h.close();
  reader.close();
  for (int i = 0; i < 10; ++i) std::filesystem::remove(at(index_file_name(i)));
  write_index(one_list("L"), {{{1, 1, 5, 0}, 0, 0}});
  std::filesystem::rename(at("ndxlist.k-m"), at("NDXLIST.K-4"));
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_EQ(reader.path(), at("NDXLIST.K-4"));
  reader.close();
  EXPECT_EQ(write_index(one_list("L"), {}), at("ndxlist.k-m"));
  EXPECT_EQ(names(), (std::vector<std::string>{"L", "ndxlist.k-m"}));
}

TEST_F(IndexNames, AbandonedWriterLeavesThePreviousIndex) {
  put("L", "x\n");
  write_index(one_list("L"), {{{1, 1, 1, 0}, 0, 0}});
  {
    // The inner scope makes the destructor run before the checks. It has to remove the temporary
    // file; the published k-m is untouched because finish did not run.
    IndexWriter w;
    ASSERT_TRUE(w.begin(dir_, one_list("L")).ok());
    ASSERT_TRUE(w.add({{1, 1, 2, 0}, 0, 0}).ok());
    EXPECT_TRUE(std::filesystem::exists(w.temp_path()));
    // Destroyed unfinished, as when a compilation fails.
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"L", "ndxlist.k-m"}));
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_TRUE(reader.find({1, 1, 1, 0}));
  EXPECT_FALSE(reader.find({1, 1, 2, 0}));
  EXPECT_EQ(std::filesystem::status(at("ndxlist.k-m")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(IndexNames, NoIndexIsNotFound) {
  IndexReader reader;
  EXPECT_EQ(reader.open_current(dir_).code, StatusCode::kNotFound);
  EXPECT_FALSE(reader.is_open());
}

using DamagedIndex = IndexDir;

TEST_F(DamagedIndex, RefusedWithAClearReason) {
  auto header = [](std::string_view name) {
    IndexHeader h = one_list(std::string(name));
    auto bytes = encode_index_header(h, true);
    return std::string(bytes.begin(), bytes.end());
  };
  auto record = [](IndexRecord r) {
    uint8_t b[kIndexRecordSize];
    encode_index_record(r, b);
    return std::string(reinterpret_cast<char*>(b), kIndexRecordSize);
  };
  std::string good = header("L") + record({{1, 1, 1, 0}, 0, 0}) + record({{1, 1, 2, 0}, 0, 0});
  std::string unterminated = good;
  for (size_t i = 0; i < 20; ++i) unterminated[i] = 'A';
  // The bytes are a whole file, and reason is the text expected between the brackets of the
  // message. Records count from 0, so trouble in the second one is reported as record 1. Cutting 3
  // bytes leaves 11 of the last 14, and list 1 does not exist in a table of one.
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } const kCases[] = {
      {"short header", good.substr(0, 1000), "shorter than its header"},
      {"cut record", good.substr(0, good.size() - 3), "ends inside a record"},
      {"out of order", header("L") + record({{1, 1, 2, 0}, 0, 0}) + record({{1, 1, 1, 0}, 0, 0}),
       "record 1 out of order"},
      {"duplicate", header("L") + record({{1, 1, 2, 0}, 0, 0}) + record({{1, 1, 2, 0}, 0, 0}),
       "record 1 out of order"},
      {"zone 0", header("L") + record({{0, 1, 2, 0}, 0, 0}), "record 0 has zone 0"},
      {"list beyond table", header("L") + record({{1, 1, 2, 0}, 0, make_line_ref(1, 0)}),
       "record 0 names no list"},
      {"unterminated name", unterminated, "list name 0 is not a file name"},
      {"path in name", header("../etc/passwd") + record({{1, 1, 2, 0}, 0, 0}),
       "list name 0 is not a file name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    put("ndxlist.k-m", c.bytes);
    IndexReader reader;
    Status s = reader.open_current(dir_);
    EXPECT_EQ(s.code, StatusCode::kInvalid);
    EXPECT_EQ(s.message, at("ndxlist.k-m") + ": damaged nodelist index (" + c.reason + ")");
    EXPECT_FALSE(reader.is_open());
  }
  // The undamaged base must open; otherwise the refusals above could have another cause than the
  // damage.
  put("ndxlist.k-m", good);
  IndexReader reader;
  EXPECT_TRUE(reader.open_current(dir_).ok());
}

TEST_F(IndexRoundTrip, ChangedListMakesTheIndexOutOfDate) {
  put("NODELIST.001", ",1,a,b,c,1-1,300\r\n");
  IndexHeader h = one_list("NODELIST.001");
  // The stamp is taken from the file itself, in the DOS form the header holds, so the first check
  // finds the two equal.
  DosDateTime d = dos_date_time(file_mtime(at("NODELIST.001")));
  h.lists[0].date = d.date;
  h.lists[0].time = d.time;
  write_index(h, {});
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_TRUE(reader.is_current());
  // An hour is far more than the two-second step of the DOS time, so the stored stamp is sure to
  // differ.
  ASSERT_TRUE(set_file_mtime(at("NODELIST.001"), file_mtime(at("NODELIST.001")) - 3600).ok());
  std::string why;
  EXPECT_FALSE(reader.is_current(&why));
  EXPECT_EQ(why, "NODELIST.001 has changed");
  // A list found under another case is the same list.
  std::filesystem::rename(at("NODELIST.001"), at("nodelist.001"));
  // Adds the hour back. Renaming does not alter the modification time, so the stamp matches again
  // and the name differs only in case.
  ASSERT_TRUE(set_file_mtime(at("nodelist.001"), file_mtime(at("nodelist.001")) + 3600).ok());
  EXPECT_TRUE(reader.is_current());
}

TEST_F(IndexRoundTrip, ScanByMaskSkipsZoneAndNetEntriesAndOwnAddresses) {
  put("L", "x\n");
  write_index(one_list("L"), {{{2, 2, 0, 0}, 0, 0},
                              {{2, 5020, 0, 0}, 0, 0},
                              {{2, 5020, 15, 0}, 0, 0},
                              {{2, 5020, 15, 1}, 0, 0},
                              {{2, 5020, 99, 0}, 0, 0},
                              {{2, 5030, 1, 0}, 0, 0},
                              {{3, 5020, 1, 0}, 0, 0}});
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  // Node 99 is made the caller's own address, so the scan has to leave it out though it is listed
  // and fits the first mask.
  OwnAddresses own;
  own.main = {{2, 5020, 99, 0}, ""};
  auto scan = [&](Address mask) {
    std::vector<Address> out;
    reader.scan_begin(mask);
    while (auto a = reader.scan_next(own)) out.push_back(*a);
    return out;
  };
  EXPECT_EQ(scan({2, 5020, -1, -1}),
            (std::vector<Address>{{2, 5020, 15, 0}, {2, 5020, 15, 1}}));
  // Here -1 in zone and node lets zone 3 in, while point 0 drops 15.1 and net 5020 drops 5030. In
  // both scans the entry with node 0 stands for the net itself and is left out.
  EXPECT_EQ(scan({-1, 5020, -1, 0}),
            (std::vector<Address>{{2, 5020, 15, 0}, {3, 5020, 1, 0}}));
  // A mask without wildcards is its own result, listed or not.
  EXPECT_EQ(scan({4, 1, 1, 0}), (std::vector<Address>{{4, 1, 1, 0}}));
}

}  // namespace
}  // namespace korvex
