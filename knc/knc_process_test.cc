// The real knc program on the hand-written fixture lists: what lands in the
// index, test mode, up-to-date runs, zones left out, reduced lists, region
// files, flags and semaphores, and bad input.
#include <thread>

#include "knc/knc_test_support.h"
#include "nodelist/index_reader.h"

namespace korvex {
namespace {

constexpr const char* kControl =
    "address 2:5020/16.1\n"
    "NODELIST edge.lst\n"
    "POINTLIST boss.pts\n"
    "POINTLIST node.pts\n";

class KncProcess : public KncDir {
 protected:
  void SetUp() override {
    KncDir::SetUp();
    for (const char* f : {"edge.lst", "boss.pts", "node.pts"}) copy_fixture(f);
  }
  std::vector<std::string> index_names() const {
    std::vector<std::string> out;
    for (const IndexFileChoice& c : index_files_newest_first(dir_)) out.push_back(path_file(c.path));
    return out;
  }
};

TEST_F(KncProcess, FixtureListsGiveExactlyTheseRecords) {
  put("knc.ctl", kControl);
  KncRun r = knc("-F -S");
  ASSERT_EQ(r.status, 0) << r.err;
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  struct Want {
    Address address;
    int16_t hub;
    int list;
    const char* line_start;
  } const kWant[] = {
      // Before any Zone line: the zone of knc's own address.
      {{2, 2, 0, 0}, 0, 2, "Zone,2,Zone_Two_Points"},  // the later list wins
      {{2, 50, 0, 0}, 0, 0, "Region,50,"},
      {{2, 50, 7, 0}, 0, 0, ",7,Independent"},
      {{2, 5020, 0, 0}, 0, 2, "Host,5020,Moscow_Points"},
      {{2, 5020, 15, 0}, 0, 2, ",15,Fifteen_Again"},
      {{2, 5020, 15, 1}, 100, 0, "Point,1,Point_One"},
      {{2, 5020, 15, 2}, 0, 2, "Point,2,Point_Two"},
      {{2, 5020, 16, 0}, 100, 0, ",16,Sixteen"},  // the node after a point line
      {{2, 5020, 16, 7}, 0, 1, ",7,Point_C"},      // Boss with net/node: own zone
      {{2, 5020, 17, 0}, 100, 0, "Pvt,17,"},
      {{2, 5020, 18, 0}, 100, 0, "Hold,18,"},
      {{2, 5020, 19, 0}, 100, 0, "Down,19,"},
      {{2, 5020, 22, 0}, 100, 0, ",22,Listed_Twice"},  // the later line of one list
      {{2, 5020, 100, 0}, 100, 0, "Hub,100,"},
      {{2, 5020, 100, 1}, 0, 1, ",1,Point_A"},
      {{2, 5020, 100, 2}, 0, 1, ",2,Point_B"},
      {{2, 5021, 0, 0}, 0, 0, "Host,5021,"},
      {{2, 5021, 1, 0}, 0, 0, ",1,After_Host"},  // the Host line ended the hub
      {{2, 5030, 0, 0}, 0, 0, "Host,5030,No_Zone_Yet"},
      {{2, 5030, 1, 0}, 0, 0, ",1,First"},
      {{1, 1, 0, 0}, 0, 0, "Zone,1,"},
      {{1, 100, 0, 0}, 0, 0, "Host,100,"},
      {{1, 100, 1, 0}, 0, 0, ",1,Dallas_Node"},
  };
  ASSERT_EQ(reader.record_count(), std::size(kWant));
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.line_start);
    std::optional<IndexRecord> rec = reader.find(w.address);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->hub, w.hub);
    EXPECT_EQ(line_ref_list(rec->line_ref), w.list);
    std::optional<std::string> line = reader.read_line(rec->line_ref, 200, false);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(w.line_start, 0), 0u) << *line;
  }
  // No record for the Boss lines, the line with three commas or the number
  // that is not a number.
  EXPECT_FALSE(reader.find({2, 5020, 20, 0}));
  EXPECT_FALSE(reader.find({2, 5020, 21, 0}));
  ASSERT_EQ(reader.header().lists.size(), 3u);
  EXPECT_EQ(reader.header().lists[0].name, "edge.lst");
  EXPECT_EQ(reader.header().lists[0].domain, "fidonet");
  EXPECT_EQ(reader.header().lists[1].domain, "");
  EXPECT_TRUE(reader.is_current());

  // The faults of the list are reported with file and line.
  EXPECT_NE(r.err.find("edge.lst:18: fewer than five fields; no entry for 2:5020/20.0"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("edge.lst:19: the number field does not begin with a digit; skipped"),
            std::string::npos);
  EXPECT_NE(r.err.find("edge.lst:20: 2:5020/22.0 is listed again at edge.lst:21; the later entry "
                       "is used"),
            std::string::npos);
}

TEST_F(KncProcess, TestModeFindsNodesPointsAndBareNumbers) {
  put("knc.ctl", kControl);
  ASSERT_EQ(knc("-C -S").status, 0);
  KncRun r = knc("-T", "2:5020/15.1\n2:5020/100.2\n7\n/100\n2:5020/99\n1:100/1\nEND\n2:5020/15\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Address->Hub: 100 Point,1,Point_One,Moscow,Petr,-Unpublished-,300\n"
            "Address->Hub: 0 ,2,Point_B,Moscow,Yuri,-Unpublished-,300\n"
            "Address->Hub: 0 ,7,Point_C,Moscow,Lev,-Unpublished-,300\n"
            "Address->Hub: 100 Hub,100,Hub_One,Moscow,Hub_Sysop,7-095-222-2222,33600,CM,V34\n"
            "Address->Not found\n"
            "Address->Hub: 0 ,1,Dallas_Node,Dallas,Tom,1-800-555-0102,9600,CM,IBN:dallas.example.net\n"
            "Address->");
  // A line is cut to 82 characters in test mode.
  put("long.lst", "Zone,3,Z," + std::string(100, 'x') + ",s,1-1,300\r\n");
  put("knc.ctl", std::string(kControl) + "LIST long.lst\n");
  ASSERT_EQ(knc("-C -S").status, 0);
  r = knc("-T", "3:3/0\n");
  EXPECT_EQ(r.out, "Address->Hub: 0 Zone,3,Z," + std::string(82 - 9, 'x') + "\nAddress->");
  // Without an index every address is not found, with the reason.
  for (const std::string& n : index_names()) std::filesystem::remove(at(n));
  r = knc("-T", "2:5020/15\n");
  EXPECT_EQ(r.out, "Address->Not found\nAddress->");
  EXPECT_NE(r.err.find("Error opening index list ./ndxlist.k-m"), std::string::npos) << r.err;
}

TEST_F(KncProcess, SecondCompileIsUpToDateForceCompilesAgainRegionsAloneWriteNothing) {
  put("knc.ctl", kControl);
  KncRun first = knc("-C");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Compiling edge.lst"), std::string::npos);
  EXPECT_NE(first.err.find("Total nodes: 27\n"), std::string::npos) << first.err;
  EXPECT_EQ(index_names(), (std::vector<std::string>{"ndxlist.k-m"}));

  KncRun second = knc("-C");
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("Nodelist is up-to-date. Use KNC -f to force compile.\n"),
            std::string::npos);
  EXPECT_EQ(second.err.find("Compiling"), std::string::npos);

  KncRun forced = knc("-C -F");
  EXPECT_EQ(forced.status, 0);
  EXPECT_NE(forced.err.find("Compiling edge.lst"), std::string::npos);

  // A changed list makes the index out of date.
  ASSERT_TRUE(set_file_mtime(at("boss.pts"), file_mtime(at("boss.pts")) - 7200).ok());
  EXPECT_NE(knc("-C").err.find("Compiling boss.pts"), std::string::npos);
  // So does a list dropped from the control file.
  put("knc.ctl", "address 2:5020/16.1\nNODELIST edge.lst\nPOINTLIST boss.pts\n");
  EXPECT_NE(knc("-C").err.find("Compiling edge.lst"), std::string::npos);

  // -R alone neither compiles nor writes region files.
  for (const std::string& n : index_names()) std::filesystem::remove(at(n));
  KncRun regions_only = knc("-R");
  EXPECT_EQ(regions_only.status, 0);
  EXPECT_EQ(regions_only.err, "");
  EXPECT_TRUE(index_names().empty());
  EXPECT_FALSE(std::filesystem::exists(at("R50.net")));

  // Without arguments: the switch list.
  KncRun help = knc("");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err,
            "Switches are: \n-S - Silence mode \n-C - Compile Nodelist(s) \n-R - Create .Net "
            "files \n-F - Force compile \n");
}

TEST_F(KncProcess, IncludedZoneLeavesOtherZonesOutOfIndexAndReducedList) {
  put("knc.ctl", std::string(kControl) + "ZONE 2\nReducedList Zone 2\n");
  KncRun r = knc("-F -S");
  ASSERT_EQ(r.status, 0) << r.err;
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_FALSE(reader.find({1, 1, 0, 0}));
  EXPECT_FALSE(reader.find({1, 100, 1, 0}));
  EXPECT_TRUE(reader.find({2, 5020, 15, 0}));
  std::string red = get("edge.red");
  EXPECT_EQ(red.find("Zone,1"), std::string::npos);
  EXPECT_EQ(red.find("Dallas"), std::string::npos);
  EXPECT_EQ(red.rfind(";S\r\n;S\r\n;S             This Nodelist subset for Zones: 2 \r\n"
                      ";S              was generated by Korvex nodelist compiler.\r\n"
                      ";S                       Nodelist used: edge.lst\r\n;S\r\n",
                      0),
            0u)
      << red;
  EXPECT_NE(red.find("\r\nZone,2,Zone_Two,"), std::string::npos);
  EXPECT_NE(red.find("\r\n,15,Fifteen,"), std::string::npos);
}

TEST_F(KncProcess, ExcludedZoneIsCopiedButNotIndexed) {
  put("knc.ctl", std::string(kControl) + "NOZONE 1\nReducedList Zone 1\n");
  ASSERT_EQ(knc("-F -S").status, 0);
  IndexReader reader;
  ASSERT_TRUE(reader.open_current(dir_).ok());
  EXPECT_FALSE(reader.find({1, 1, 0, 0}));
  EXPECT_FALSE(reader.find({1, 100, 1, 0}));
  EXPECT_TRUE(reader.find({2, 5020, 15, 0}));
  std::string red = get("edge.red");
  // Zone and Region lines always; the selected zone 1 whole; zone 2's nodes not.
  const std::string body =
      ";A Hand-written nodelist: one line for each case the compiler must get right\r\n"
      ";S The net below comes before any Zone line: it takes the zone of knc's address\r\n"
      "Zone,2,Zone_Two,Europe,Coordinator,7-095-000-0000,9600,CM\r\n"
      "Region,50,Region_50,Russia,Regional_Sysop,7-095-000-0050,9600,CM\r\n"
      ";\r\n"  // a lone ';' where nothing is selected
      "Zone,1,Zone_One,North_America,Coordinator,1-800-555-0100,9600\r\n"
      "Host,100,Net_100,Dallas,Host_Sysop,1-800-555-0101,9600\r\n"
      ",1,Dallas_Node,Dallas,Tom,1-800-555-0102,9600,CM,IBN:dallas.example.net\r\n";
  EXPECT_EQ(red.substr(red.find(";A Hand")), body);
  // The pointlists have reduced copies too, with their own names.
  EXPECT_TRUE(std::filesystem::exists(at("boss.red")));
  EXPECT_TRUE(std::filesystem::exists(at("node.red")));
}

TEST_F(KncProcess, RegionFilesListTheNetsOfEachRegion) {
  put("knc.ctl", std::string(kControl));
  put("r99.net", "stale");
  KncRun r = knc("-F -S -R");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Creating .NET lists for regions.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(at("r99.net")));
  EXPECT_EQ(get("R50.net"),
            ";\n;  Region 50:\n;   Region_50,Russia,Regional_Sysop,7-095-000-0050,9600,CM\n;\n"
            "2:50/*\n2:5020/*\n2:5021/*\n;\n");
  // Region files are removed by every compilation, also without -R.
  ASSERT_EQ(knc("-F -S").status, 0);
  EXPECT_FALSE(std::filesystem::exists(at("R50.net")));
}

TEST_F(KncProcess, FlagFilesAndSemaphoresTellWaitingPrograms) {
  std::string sem_name = "KNC_TEST_" + std::to_string(process_id());
  put("knc.ctl", std::string(kControl) + "Flag " + at("nodelist.new") + "\nFlag \\SEM\\" +
                     sem_name + "\n");
  put("nodelist.new", "old content");
  (void)semaphore_unlink(sem_name);
  // A waiting program: takes the two counts knc posts, then knc ends.
  std::thread taker([&] {
    NamedSemaphore sem;
    for (int i = 0; i < 200 && !sem.open(sem_name, false).ok(); ++i) sleep_ms(50);
    int taken = 0;
    for (int i = 0; i < 400 && taken < 2; ++i) {
      if (sem.try_wait()) {
        ++taken;
      } else {
        sleep_ms(25);
      }
    }
  });
  auto start = std::chrono::steady_clock::now();
  KncRun r = knc("-F -S");
  taker.join();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(seconds, 30) << "knc waited for its semaphore after the counts were taken";
  EXPECT_EQ(get("nodelist.new"), "");
  EXPECT_EQ(std::filesystem::status(at("nodelist.new")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  (void)semaphore_unlink(sem_name);
}

TEST_F(KncProcess, MissingControlFileAndUnreadableList) {
  KncRun r = knc("-C");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Reading setup from " + at("knc.ctl") + "\nError: Can't open file KNC.CTL\n");

  // Every list missing: nothing is compiled and the old index stays.
  put("knc.ctl", kControl);
  ASSERT_EQ(knc("-C -S").status, 0);
  std::string before = get("ndxlist.k-m");
  put("knc.ctl", "NODELIST gone.lst\nPOINTLIST gone.999\n");
  r = knc("-F -S");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(at("knc.ctl") + ":1: no list matches \"gone.lst\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(at("knc.ctl") + ":2: no list matches \"gone.999\""), std::string::npos);
  EXPECT_EQ(get("ndxlist.k-m"), before);
  // One list missing among others: reported and left out.
  put("knc.ctl", std::string(kControl) + "LIST gone.lst\n");
  r = knc("-F -S");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(":5: no list matches \"gone.lst\""), std::string::npos);
}

}  // namespace
}  // namespace korvex
