// Compiling generated nodelists: every entry found with its exact line, runs
// on disk giving the same index as runs in memory, the header CRC checked,
// and bad lines reported with file and line while the index stays whole.
#include <map>

#include "knc/knc_program.h"
#include "knc/knc_test_support.h"
#include "nodelist/index_reader.h"
#include "tools/nlgen/nodelist_gen.h"

namespace korvex {
namespace {

// Fixture that turns pairs of file name and text into a compiled index in the test's directory.
// The tests then open that index with their own IndexReader, or compare the summary and the error
// text that compile() hands back.
class KncCompile : public KncDir {
 protected:
  // Writes the lists, compiles them in-process, returns the summary.
  CompileSummary compile(const std::vector<std::pair<std::string, std::string>>& files,
                         CompileOptions options = {}, std::string* err_text = nullptr,
                         bool* ok = nullptr) {
    KncSettings settings;
    settings.own = {2, 5020, 1, 1};
    settings.nodelist_dir = dir_;
    std::vector<ResolvedList> lists;
    for (const auto& [name, text] : files) {
      put(name, text);
      // The file has to be written first, because the date and time passed on for the list are
      // taken from it. The lists keep the order of the argument, which decides the winner when an
      // address occurs twice.
      DosDateTime d = dos_date_time(file_mtime(at(name)));
      lists.push_back({name, d.date, d.time});
    }
    options.silent = true;
    Capture out, err;
    KncStreams io{stdin, out.file(), err.file()};
    CompileSummary summary;
    bool done = compile_nodelists(settings, lists, options, io, &summary);
    // A caller that passes ok judges the result itself. Without it a failed compilation fails the
    // test, so a plain compile() call also states that the lists were accepted.
    if (ok) {
      *ok = done;
    } else {
      EXPECT_TRUE(done) << err.text();
    }
    if (err_text) *err_text = err.text();
    return summary;
  }
};

// Every entry of the generated lists, the later list winning on equal
// addresses, must be found with its own line; nothing else may be.
void expect_round_trip(const std::string& dir, const std::vector<const GeneratedList*>& lists) {
  // Holds, for each address, the position of the list that should win and a pointer to its entry.
  // The pointers lead into the caller's lists, which must outlive this function.
  std::map<Address, std::pair<int, const GenEntry*>> want;
  for (size_t i = 0; i < lists.size(); ++i) {
    // Assignment replaces what an earlier list stored for the address, which gives the later list
    // the win. For this to agree with the index, the lists must come in the same order as in
    // compile().
    for (const GenEntry& e : lists[i]->entries) want[e.address] = {static_cast<int>(i), &e};
  }
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir).ok());
  // Equal counts rule out extra records in the index; the loop below would not notice them, since
  // it asks for the expected addresses.
  ASSERT_EQ(reader.record_count(), want.size());
  for (const auto& [address, where] : want) {
    const GenEntry& e = *where.second;
    std::optional<IndexRecord> r = reader.find(address);
    ASSERT_TRUE(r) << e.line;
    // The line reference carries both the list's position and the byte offset of the line, and
    // each is checked before the text is read through it.
    ASSERT_EQ(line_ref_list(r->line_ref), where.first) << e.line;
    ASSERT_EQ(line_ref_offset(r->line_ref), e.offset) << e.line;
    ASSERT_EQ(r->hub, e.hub) << e.line;
    std::optional<std::string> line = reader.read_line(r->line_ref, 1000, false);
    ASSERT_TRUE(line);
    ASSERT_EQ(*line, e.line);
    // The neighbours that no list has.
    Address missing = address;
    // Point 0 becomes 30000 and point 5 becomes 30005, with zone, net and node unchanged, so a
    // lookup that ignored the point would be caught.
    missing.point = static_cast<int16_t>(address.point + 30000);
    ASSERT_FALSE(reader.find(missing));
  }
}

TEST_F(KncCompile, EveryNodeAndPointOfAGeneratedListIsFoundWithItsLine) {
  GenOptions o;
  GeneratedList nodes = generate_nodelist(o);
  GeneratedList points = generate_pointlist(o, nodes, 20000, PointLayout::kBoss);
  // A lower bound suffices here: with exactly 20,000 points, the total of 60,000 records below
  // fixes the node count at 40,000.
  ASSERT_GE(nodes.entries.size(), 40000u);
  ASSERT_EQ(points.entries.size(), 20000u);
  std::string err;
  CompileSummary s = compile({{"NODELIST.184", nodes.text}, {"POINTS.184", points.text}}, {}, &err);
  EXPECT_EQ(s.records, 60000u);
  // As many records written as read means that no address was dropped as a duplicate. In this
  // layout the boss lines of the pointlist add no records of their own.
  EXPECT_EQ(s.written, 60000u);
  EXPECT_EQ(s.problems, 0) << err;
  EXPECT_EQ(err.find("CRC"), std::string::npos) << err;
  expect_round_trip(dir_, {&nodes, &points});
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  // One address in a zone and one in a net that the index should not hold, so the search has to
  // fail at those levels and not just at the point.
  EXPECT_FALSE(reader.find({5, 1, 1, 0}));
  EXPECT_FALSE(reader.find({1, 32767, 1, 0}));
}

TEST_F(KncCompile, PointLayoutPointlistOverridesTheBossLines) {
  GenOptions o;
  o.nodes = 3000;
  o.seed = 5;
  GeneratedList nodes = generate_nodelist(o);
  GeneratedList points = generate_pointlist(o, nodes, 1500, PointLayout::kPoint);
  CompileSummary s = compile({{"NODELIST.184", nodes.text}, {"POINTS.184", points.text}});
  // Unlike the test above, this layout produces repeated addresses, so the round trip now depends
  // on the pointlist, passed second, replacing the nodelist's entries.
  EXPECT_GT(s.duplicates, 0u);  // the boss nodes, their nets and zones
  EXPECT_EQ(s.problems, 0);
  expect_round_trip(dir_, {&nodes, &points});
}

TEST_F(KncCompile, RunsOnDiskGiveTheSameIndexAsRunsInMemory) {
  GenOptions o;
  o.nodes = 12000;
  GeneratedList nodes = generate_nodelist(o);
  GeneratedList points = generate_pointlist(o, nodes, 9000, PointLayout::kPoint);
  std::vector<std::pair<std::string, std::string>> files = {{"NODELIST.184", nodes.text},
                                                            {"POINTS.184", points.text}};
  CompileSummary mem = compile(files);
  EXPECT_EQ(mem.runs_on_disk, 0u);
  // Read before the second compilation, which works in the same directory and may replace this
  // index.
  std::string in_memory = get(path_file(mem.index_path));

  CompileOptions disk;
  // With no runs allowed in memory, each one has to go to disk, as the equal counts below confirm.
  disk.memory_runs = 0;
  CompileSummary on_disk = compile(files, disk);
  // More than four runs make sure that the merge has several files to combine.
  EXPECT_GT(on_disk.runs, 4u);
  EXPECT_EQ(on_disk.runs_on_disk, on_disk.runs);
  // The records agree byte for byte (the header's file times may not: the
  // lists were written again).
  std::string from_disk = get(path_file(on_disk.index_path));
  ASSERT_EQ(from_disk.size(), in_memory.size());
  // Compares from the end of the header to the end of the file. The sizes were asserted equal
  // first, so a shorter file is reported as such.
  EXPECT_TRUE(from_disk.compare(kIndexHeaderSize, std::string::npos, in_memory, kIndexHeaderSize,
                                std::string::npos) == 0);
  // The run files are gone afterwards.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find("$$$index"), std::string::npos);
  }
}

TEST_F(KncCompile, HeaderCrcAndDayNumberAreChecked) {
  GenOptions o;
  o.nodes = 500;
  GeneratedList nodes = generate_nodelist(o);
  std::string err;
  compile({{"NODELIST.184", nodes.text}}, {}, &err);
  EXPECT_EQ(err.find("CRC"), std::string::npos);
  // check_nodelist_header returns an empty optional when the header agrees with the list, and
  // otherwise the text of the complaint.
  EXPECT_FALSE(check_nodelist_header(nodes.text, "NODELIST.184"));

  // One sysop name edited by hand.
  std::string edited = nodes.text;
  size_t at = edited.find("_BBS,");
  ASSERT_NE(at, std::string::npos);
  // Changes one letter and leaves the length alone, so the line structure stays intact and the
  // checksum is what differs.
  edited[at + 1] = 'b';
  std::optional<std::string> bad = check_nodelist_header(edited, "NODELIST.184");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("CRC"), std::string::npos);
  compile({{"NODELIST.184", edited}}, {}, &err);
  EXPECT_NE(err.find("NODELIST.184:1: the header gives CRC "), std::string::npos) << err;

  // The same list with bare LF line ends checks as if it had CR LF.
  std::string lf;
  for (char c : nodes.text) {
    if (c != '\r') lf.push_back(c);
  }
  EXPECT_FALSE(check_nodelist_header(lf, "NODELIST.184"));
  // The day number must match a numbered file's extension.
  bad = check_nodelist_header(nodes.text, "NODELIST.191");
  ASSERT_TRUE(bad);
  // The text and its CRC are unchanged, so the extension 191 against day 184 is the one thing left
  // to complain about.
  EXPECT_EQ(*bad, "the header gives day number 184 but the file is NODELIST.191");
  // FTS-5000's example header is read as day 184, CRC 15943.
  bad = check_nodelist_header(";A FidoNet Nodelist for Friday, July 3, 1987 -- Day number 184 : 15943\r\n", "X");
  ASSERT_TRUE(bad);
  // No list text follows the header line, so the computed CRC is 0. The file name "X" has no
  // number to compare with the day.
  EXPECT_NE(bad->find("CRC 15943 but the list has 0;"), std::string::npos) << *bad;
}

TEST_F(KncCompile, BadLinesAreReportedWithFileAndLineAndSkipped) {
  std::string list =
      ";A A list with faults\r\n"                                          // 1
      "Zone,2,Z,Europe,Coordinator,7-095-000-0000,9600\r\n"                // 2
      "Host,5020,Moscow,Moscow,Host,7-095-111-1111,9600\r\n"               // 3
      ",1,Long_Flags,Moscow,Sysop,7-095-1,9600," + std::string(300, 'X') + ",CM\r\n"  // 4
      ",2,Bin\x01\x02" "ary,Moscow,Sysop,7-095-2,9600\r\n"                 // 5
      ",3,Good,Moscow,Sysop,7-095-3,9600\r\n"                              // 6
      ",4,Missing,Fields\r\n"                                              // 7
      "No commas at all\r\n"                                               // 8
      ",5,Twice,Moscow,Sysop,7-095-5,9600\r\n"                             // 9
      "Zone,2,Again,Europe,Coordinator,7-095-000-0000,9600\r\n"            // 10
      "Host,5020,Moscow,Moscow,Host,7-095-111-1111,9600\r\n"               // 11
      ",5,Twice_Again,Moscow,Sysop,7-095-5,9600\r\n"                       // 12
      ",99999,Too_Big,Moscow,Sysop,7-095-6,9600\r\n"                       // 13
      "Boss,2:x/1\r\n"                                                      // 14
      ",6,Cut_Short,Moscow,Sysop,7-095";                                   // 15
  std::string err;
  CompileSummary s = compile({{"BAD.LST", list}}, {}, &err);
  const char* const kReports[] = {
      "BAD.LST:4: line longer than 181 characters; the rest of it is ignored",
      "BAD.LST:5: binary data in the line; skipped",
      "BAD.LST:7: fewer than five fields; no entry for 2:5020/4.0",
      "BAD.LST:8: not a nodelist line (no comma); skipped",
      "BAD.LST:10: zone 2 again (it began at line 2)",
      "BAD.LST:13: number 99999 is out of range; skipped",
      "BAD.LST:14: \"2:x/1\" is not a boss address; skipped",
      "BAD.LST:15: the last line is cut short (no line end); skipped",
      "BAD.LST:9: 2:5020/5.0 is listed again at BAD.LST:12; the later entry is used",
      // The zone given twice lists its Zone and Host lines twice as well.
      "BAD.LST:2: 2:2/0.0 is listed again at BAD.LST:10; the later entry is used",
      "BAD.LST:3: 2:5020/0.0 is listed again at BAD.LST:11; the later entry is used",
  };
  // Each report is searched for on its own, so their order in the output does not matter. Repeated
  // addresses are named by the earlier line and point to the later one.
  for (const char* r : kReports) EXPECT_NE(err.find(r), std::string::npos) << r << "\n" << err;
  // The count must equal the 11 expected reports, so an additional complaint, for example about
  // the header without a CRC, would fail here.
  EXPECT_EQ(s.problems, static_cast<int>(std::size(kReports)));

  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  // The node with long flags is kept, cut; the rest of its line makes no entry.
  ASSERT_TRUE(reader.find({2, 5020, 1, 0}));
  EXPECT_FALSE(reader.find({2, 5020, 2, 0}));
  EXPECT_TRUE(reader.find({2, 5020, 3, 0}));
  EXPECT_FALSE(reader.find({2, 5020, 4, 0}));
  EXPECT_FALSE(reader.find({2, 5020, 6, 0}));
  std::optional<IndexRecord> twice = reader.find({2, 5020, 5, 0});
  ASSERT_TRUE(twice);
  EXPECT_EQ(reader.read_line(twice->line_ref, 200, false)->substr(0, 15), ",5,Twice_Again,");
  EXPECT_EQ(reader.record_count(), 5u);  // 2:2/0, 2:5020/0, nodes 1, 3 and 5, no more
}

TEST_F(KncCompile, AListThatVanishesFailsTheCompilationAndKeepsTheOldIndex) {
  GenOptions o;
  o.nodes = 300;
  GeneratedList nodes = generate_nodelist(o);
  compile({{"NODELIST.184", nodes.text}});
  // Keeps the bytes of a good index, to be compared after the failed compilation.
  std::string before = get("ndxlist.k-m");

  KncSettings settings;
  settings.nodelist_dir = dir_;
  // VANISHED.LST is never written. It stands second, so the failure comes with a valid list ahead
  // of it.
  std::vector<ResolvedList> lists = {{"NODELIST.184", 0, 0}, {"VANISHED.LST", 0, 0}};
  Capture out, err;
  CompileSummary summary;
  EXPECT_FALSE(compile_nodelists(settings, lists, {}, {stdin, out.file(), err.file()}, &summary));
  EXPECT_NE(err.text().find("Error opening list VANISHED.LST\n"), std::string::npos);
  EXPECT_EQ(get("ndxlist.k-m"), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The exact set of names shows that the failed compilation left no temporary files behind. The
  // names are sorted because a directory iterator gives them in no fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"NODELIST.184", "ndxlist.k-m"}));
}

TEST_F(KncCompile, UnixLineEndsAndAFileWithoutEofMark) {
  std::string list =
      "Zone,3,Z,Somewhere,Coordinator,61-2-0000,9600\n"
      "Host,712,Sydney,Sydney,Host,61-2-1111,9600\n"
      "\n"
      ",1,One,Sydney,Sysop,61-2-2222,9600\n";
  compile({{"UNIX.LST", list}});
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  std::optional<IndexRecord> r = reader.find({3, 712, 1, 0});
  ASSERT_TRUE(r);
  // The offset counts the bytes of the file as it is, with one byte for each line end and the
  // blank line included.
  EXPECT_EQ(line_ref_offset(r->line_ref), list.find(",1,One"));
  EXPECT_EQ(*reader.read_line(r->line_ref, 200, false), ",1,One,Sydney,Sysop,61-2-2222,9600");
  // A Zone line is stored as node 0 of the net with the zone's own number, hence 3:3/0.
  EXPECT_EQ(*reader.read_line(reader.find({3, 3, 0, 0})->line_ref, 200, false),
            "Zone,3,Z,Somewhere,Coordinator,61-2-0000,9600");
}

TEST_F(KncCompile, ZoneLineAmongBossPointsEndsThePoints) {
  // The same kind of line, a bare number after a comma, is a point below Boss and a node below
  // Zone. The number 1 gives 2:5020/100.1, while 5 gives 3:3/5.
  std::string list =
      "Boss,2:5020/100\r\n"
      ",1,Point_One,Moscow,Vera,-Unpublished-,300\r\n"
      "Zone,3,Z,Somewhere,Coordinator,61-2-0000,9600\r\n"
      ",5,Node_Five,Sydney,Sysop,61-2-5555,9600\r\n";
  std::string err;
  compile({{"MIXED.PTS", list}}, {}, &err);
  EXPECT_NE(err.find("MIXED.PTS:3: a Zone line among the points of a pointlist; the points end here"),
            std::string::npos)
      << err;
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_TRUE(reader.find({2, 5020, 100, 1}));
  EXPECT_TRUE(reader.find({3, 3, 5, 0}));     // a node of the new zone,
  EXPECT_FALSE(reader.find({3, 3, 0, 5}));    // not a point of its Zone line
}

}  // namespace
}  // namespace korvex
