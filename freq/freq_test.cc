/*
 * Checks file requests from the single request line up to a served session: line parsing,
 * directory and alias lists, the traffic file, the binary file index and the request server. The
 * lower tests call the parsers and readers directly, with traffic files and indexes built on the
 * spot. The server tests share one fixture that lays out a temporary tree, writes a request list
 * into its work directory, runs the server and reads back the send list, the log and the report
 * files. Messages come from the English language file, installed before the first test, because
 * many checks compare message texts. The fixture's SetUp is also called in mid-test to start a new
 * case on the same tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "common/messages.h"
#include "freq/request_index.h"
#include "freq/request_line.h"
#include "freq/request_lists.h"
#include "freq/request_server.h"
#include "freq/request_traffic.h"
#include "netmail/packet.h"
#include "outbound/send_list.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::TempTree;

// The English texts of the language file, so that the reports read as a
// requester gets them.
std::vector<std::string>& english_texts() {
  // Built once, on the first call. The vector is not changed afterwards, so pointers into its
  // strings stay valid for the rest of the run.
  static std::vector<std::string> texts = [] {
    // One slot more than there are messages, so that a message number is used as the index
    // directly; slot 0 stays empty.
    std::vector<std::string> t(kMessageCount + 1);
    std::string file;
    (void)read_file(std::string(KORVEX_SOURCE_DIR) + "/lang/english.txt", &file);
    size_t pos = 0;
    while (pos < file.size()) {
      size_t end = file.find('\n', pos);
      // The last line may lack its newline; it then runs to the end of the file.
      if (end == std::string::npos) end = file.size();
      const std::string line = file.substr(pos, end - pos);
      pos = end + 1;
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      size_t a = 0;
      // Three fields, each closed by a tab, stand before the text. After the loop a points behind
      // the third tab, so the text is the rest of the line and may itself hold tabs.
      for (int i = 0; i < 3; ++i) {
        const size_t tab = line.find('\t', a);
        if (tab == std::string::npos) break;
        f.push_back(line.substr(a, tab - a));
        a = tab + 1;
      }
      // A line with fewer than three tabs has no text field and is skipped.
      if (f.size() != 3) continue;
      const int n = std::atoi(f[0].c_str());
      if (n <= 0 || n > kMessageCount) continue;
      std::string text;
      const std::string raw = line.substr(a);
      // Undoes the backslash escapes: "\n" becomes a line feed, "\x41" an 'A', and an unlisted
      // letter stands for itself. A backslash at the very end of the line is kept as it is.
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
          text.push_back(raw[i]);
          continue;
        }
        const char e = raw[++i];
        if (e == 'n')
          text.push_back('\n');
        else if (e == 'r')
          text.push_back('\r');
        else if (e == 't')
          text.push_back('\t');
        else if (e == 'x' && i + 2 < raw.size()) {
          // i stands on the 'x' here. The two hex digits behind it are read, and i moves over them
          // so that the loop does not copy them as text.
          text.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else
          text.push_back(e);
      }
      // When a number occurs twice, the later line wins.
      t[static_cast<size_t>(n)] = text;
    }
    return t;
  }();
  return texts;
}
// The message provider: a pointer into the static table, or null for a number outside 1 to
// kMessageCount.
const char* english(int n) {
  return n > 0 && n <= kMessageCount ? english_texts()[static_cast<size_t>(n)].c_str() : nullptr;
}
struct EnglishMessages : ::testing::Environment {
  void SetUp() override { set_message_provider(&english); }
};
// Registered during static initialisation, before main runs the tests, so this file needs no main
// of its own. GoogleTest takes ownership of the environment object.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishMessages);

// Lines of the log that contain text.
int log_count(std::string_view text) {
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  int n = 0;
  for (const std::string& l : LogCapture::lines()) n += l.find(text) != std::string::npos;
  return n;
}

// ---------------------------------------------------------------- request lines

TEST(RequestLine, NameUpdateTimeAndPassword) {
  // The update time is kept as an exclusive bound. "+1700000000" asks for files newer than that
  // second, while "-1700000000" includes the second itself and is therefore stored as 1699999999.
  struct Case {
    const char* line;
    const char* name;
    int64_t newer_than;
    bool has_password;
    const char* password;
  } const cases[] = {
      {"FILES.ZIP", "FILES.ZIP", 0, false, ""},
      {"FILES.ZIP !SECRET", "FILES.ZIP", 0, true, "SECRET"},
      {"FILES.ZIP +1700000000", "FILES.ZIP", 1700000000, false, ""},
      {"FILES.ZIP -1700000000", "FILES.ZIP", 1699999999, false, ""},
      // The password stands before the update time; after it, it is part of the number's tail.
      {"FILES.ZIP !SECRET +1700000000", "FILES.ZIP", 1700000000, true, "SECRET"},
      {"FILES.ZIP +1700000000 !SECRET", "FILES.ZIP", 1700000000, false, ""},
      {"FILES.ZIP|SECRET", "FILES.ZIP", 0, true, "SECRET"},
      {"FILES.ZIP||SECRET", "FILES.ZIP", 0, true, "SECRET"},
      {"FILES.ZIP|!  SECRET", "FILES.ZIP", 0, true, "SECRET"},
      {"  SPACED.TXT   ", "SPACED.TXT", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RequestLine r = parse_request_line(c.line);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.newer_than, c.newer_than);
    EXPECT_EQ(r.has_password, c.has_password);
    EXPECT_EQ(r.password, c.password);
  }
  // A backslash or a drive colon makes a name a path. Two dots without a separator behind them are
  // just the start of a file name.
  EXPECT_TRUE(request_names_path("..\\X"));
  EXPECT_TRUE(request_names_path("C:X"));
  EXPECT_FALSE(request_names_path("..X"));
}

TEST(RequestLists, DirectoriesAndAliases) {
  // Each line gives a directory, an optional password after '|' and an optional node condition.
  // Backslashes turn into slashes and a missing final slash is added, so that a file name can be
  // appended directly. A leading '@' names an index file instead, which lands in index_path.
  const std::vector<RequestDir> dirs = parse_request_dirs(
      "/srv/files\n"
      "/srv/private/ |Secret 2:5020/*\n"
      "@/srv/index/FILES.IDX\n"
      "C:\\files\\nodelist 2:*\n");
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs[0].dir, "/srv/files/");
  EXPECT_EQ(dirs[1].dir, "/srv/private/");
  EXPECT_EQ(dirs[1].password, "Secret");
  EXPECT_EQ(dirs[1].condition, "2:5020/*");
  EXPECT_EQ(dirs[2].index_path, "/srv/index/FILES.IDX");
  EXPECT_EQ(dirs[3].dir, "C:/files/nodelist/");
  EXPECT_EQ(dirs[3].password, "");
  EXPECT_EQ(dirs[3].condition, "2:*");

  // A space or '=' may end the alias name, and a leading '@' is not part of it. Text behind the
  // path is the command, kept with its macros unexpanded. "noseparator" has no path and is
  // dropped, which leaves three aliases from four lines.
  const std::vector<RequestAlias> aliases = parse_request_aliases(
      "NODELIST (Newest) /srv/nl/NODELIST.999\n"
      "@FILES=/srv/lists/FILES.LST make-list *A\n"
      "BIG (Largest) /srv/big/*.ZIP\n"
      "noseparator\n");
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(aliases[0].name, "NODELIST");
  EXPECT_EQ(aliases[0].selection, kSelectNewest);
  EXPECT_EQ(aliases[0].path, "/srv/nl/NODELIST.999");
  EXPECT_EQ(aliases[1].name, "FILES");
  EXPECT_EQ(aliases[1].path, "/srv/lists/FILES.LST");
  EXPECT_EQ(aliases[1].command, "make-list *A");
  EXPECT_EQ(aliases[2].selection, kSelectBiggest);

  // The sample lists beside the sample configuration read as they say.
  RequestLists sample;
  ASSERT_TRUE(
      sample.load_request_dirs(std::string(KORVEX_SOURCE_DIR) + "/examples/freqdirs.lst", false));
  ASSERT_TRUE(
      sample.load_request_aliases(std::string(KORVEX_SOURCE_DIR) + "/examples/magic.lst", false));
  ASSERT_EQ(sample.dirs().size(), 2u);
  EXPECT_EQ(sample.dirs()[1].password, "Sesame");
  ASSERT_EQ(sample.aliases().size(), 2u);
  EXPECT_EQ(sample.aliases()[0].selection, kSelectNewest);
  // This must be the same object that loaded the file above: a new RequestLists would have nothing
  // to compare the file with and would read it.
  EXPECT_FALSE(
      sample.load_request_dirs(std::string(KORVEX_SOURCE_DIR) + "/examples/freqdirs.lst", false))
      << "an unchanged file is not read again";
}

// ---------------------------------------------------------------- traffic file

TEST(RequestTraffic, AgesAddsAndKeepsRecordsWhole) {
  TempTree t("freqlim");
  LogCapture log;
  const std::string file = t.path("FREQLIM.BIN");
  const Address a{2, 5020, 100, 0};
  const Address b{2, 5020, 101, 0};
  // An exact multiple of 86400, so day0 is the first second of a day and the offsets below move by
  // whole days.
  const int64_t day0 = 20000 * int64_t{86400};
  RequestTraffic u;
  EXPECT_EQ(read_request_traffic(file, a, day0, &u), -1) << "a missing file counts as no traffic";
  EXPECT_FALSE(file_exists(file)) << "reading never makes the file";

  ASSERT_EQ(add_request_traffic(file, a, 100, day0), 0);
  ASSERT_EQ(add_request_traffic(file, b, 7, day0), 0);
  ASSERT_EQ(add_request_traffic(file, a, 20, day0 + 86400 * 2), 0);  // two days on
  // One record of 72 bytes for each address: the third add went into the existing record of a
  // instead of appending another.
  EXPECT_EQ(file_size(file), 2 * 72);
  ASSERT_EQ(read_request_traffic(file, a, day0 + 86400 * 2, &u), 0);
  EXPECT_EQ(u.day, 20);
  EXPECT_EQ(u.week, 120);
  EXPECT_EQ(u.month, 120);
  // On day 8 the 100 kB of day 0 have left the week, but the 20 kB of day 2 are 6 days old and
  // still count. Both are still inside the month.
  ASSERT_EQ(read_request_traffic(file, a, day0 + 86400 * 8, &u), 0);
  EXPECT_EQ(u.day, 0);
  EXPECT_EQ(u.week, 20) << "the 100 kB of day 0 are 8 days old";
  EXPECT_EQ(u.month, 120);
  // By day 39 the two amounts are 39 and 37 days old, so the month is empty too.
  ASSERT_EQ(read_request_traffic(file, a, day0 + 86400 * 39, &u), 0);
  EXPECT_EQ(u.month, 0) << "a stamp 31 days old starts with nothing";
  // The record of b still holds its own 7 kB, untouched by the later add and the reads for a.
  ASSERT_EQ(read_request_traffic(file, b, day0, &u, true), 0);
  EXPECT_EQ(u.day, 7);
  EXPECT_TRUE(log.contains("Current FREQ statistics for 2:5020/101 is: 7kB/7kB/7kB"));

  // A torn tail: the next new record is written over it.
  std::string bytes;
  ASSERT_TRUE(read_file(file, &bytes).ok());
  ASSERT_TRUE(write_file(file, bytes + std::string(30, '\x55')).ok());
  // The file is 144 + 30 = 174 bytes long here. The new record starts at 144, the last whole
  // record boundary, which gives 216 bytes; appending at the end would give 246 and misalign the
  // records that follow.
  ASSERT_EQ(add_request_traffic(file, {2, 5020, 102, 0}, 1, day0), 0);
  EXPECT_EQ(file_size(file), 3 * 72);
  EXPECT_EQ(read_request_traffic(file, {2, 5020, 102, 0}, day0, &u), 0);
  EXPECT_EQ(u.day, 1);
}

// ---------------------------------------------------------------- request index

// Writes an index as the indexing tools do: names front-coded, every
// hundredth whole, a prefix table, records sorted by name.
struct IndexRecord {
  // Position of the file's directory in the dirs list given to make_index, counted from 0.
  uint16_t dir;
  std::string name;
  uint32_t size;
};
// Layout: a 256-byte header, the directory block, the prefix table, the records and an empty
// closing record. Records must come sorted by name, because equal two-letter prefixes are
// recognised only when they are adjacent. With break_checksum the stored sum is one too high while
// everything else stays well formed.
std::string make_index(const std::vector<std::string>& dirs,
                       const std::vector<IndexRecord>& records, bool break_checksum = false) {
  std::string block;
  std::string prev;
  for (size_t i = 0; i < dirs.size(); ++i) {
    size_t shared = 0;
    // Front coding: one byte tells how many leading characters are shared with the previous name,
    // then come the rest and a NUL. After "C:\FILES\AREA0" the name "C:\FILES\AREA1" is stored as
    // 13, "1", NUL. Entries 0, 100 and so on share nothing, so decoding can start there. The cap
    // of 255 keeps the count within its byte.
    if (i % 100 != 0) {
      while (shared < prev.size() && shared < dirs[i].size() && prev[shared] == dirs[i][shared] &&
             shared < 255)
        ++shared;
    }
    block.push_back(static_cast<char>(shared));
    block += dirs[i].substr(shared);
    block.push_back('\0');
    prev = dirs[i];
  }
  std::vector<std::pair<std::string, uint32_t>> prefixes;
  std::string body;
  const uint32_t prefix_offset = static_cast<uint32_t>(256 + block.size());
  size_t prefix_count = 0;
  // The first pass only counts the prefixes. The offset of the records depends on the size of the
  // table before them, 6 bytes for each prefix, so it must be known before any record offset can
  // be filled in.
  for (const IndexRecord& r : records) {
    const std::string p = r.name.substr(0, 2);
    if (prefixes.empty() || prefixes.back().first != p) {
      prefixes.emplace_back(p, 0);
      ++prefix_count;
    }
  }
  const uint32_t records_offset = prefix_offset + static_cast<uint32_t>(prefix_count * 6);
  size_t pi = 0;
  std::string last;
  for (const IndexRecord& r : records) {
    const std::string p = r.name.substr(0, 2);
    // The first record of a prefix gives the table its offset, counted from the start of the file.
    // It is taken before the record is appended to body, so it points at the record's first byte.
    // pi stays in step because both passes walk the same records.
    if (p != last) {
      prefixes[pi++].second = records_offset + static_cast<uint32_t>(body.size());
      last = p;
    }
    uint8_t fixed[10];
    put_le16(fixed, r.dir);
    // Date and time are packed in the DOS way: 46 years after 1980, month 6, day 15, and below it
    // 12:30:00.
    put_le16(fixed + 2, (46 << 9) | (6 << 5) | 15);  // 15 Jun 2026
    put_le16(fixed + 4, (12 << 11) | (30 << 5));
    put_le32(fixed + 6, r.size);
    body.append(reinterpret_cast<char*>(fixed), 10);
    std::string name = r.name;
    // The name field is 16 bytes, or 256 when the name would leave no room for its closing NUL in
    // 16. A short record is thus 26 bytes long and a long one 266.
    name.resize(r.name.size() >= 16 ? 256 : 16, '\0');
    body += name;
  }
  // Ten zero bytes and an empty 16-byte name: a record without a name closes the list.
  body.append(26, '\0');
  std::string header(256, '\0');
  uint32_t sum = 0;
  // The checksum is the plain sum of the directory block's bytes; the prefix table and the records
  // are not covered by it.
  for (unsigned char c : block) sum += c;
  if (break_checksum) ++sum;
  put_le32(reinterpret_cast<uint8_t*>(header.data()) + 4, static_cast<uint32_t>(dirs.size()));
  put_le32(reinterpret_cast<uint8_t*>(header.data()) + 8, static_cast<uint32_t>(block.size()));
  put_le32(reinterpret_cast<uint8_t*>(header.data()) + 16, static_cast<uint32_t>(prefix_count));
  put_le32(reinterpret_cast<uint8_t*>(header.data()) + 24, prefix_offset);
  put_le32(reinterpret_cast<uint8_t*>(header.data()) + 28, sum);
  std::string table;
  // Six bytes for each prefix: its two letters, then the little-endian offset of its first record.
  for (const auto& [p, off] : prefixes) {
    table += p;
    uint8_t o[4];
    put_le32(o, off);
    table.append(reinterpret_cast<char*>(o), 4);
  }
  return header + block + table + body;
}

std::vector<std::string> index_matches(const std::string& index, std::string_view name,
                                       IndexSearch* result = nullptr) {
  std::vector<std::string> out;
  // The callback returns true to let the search go on, so out collects every match in index order
  // rather than just the first.
  const IndexSearch r = search_request_index_bytes(
      std::span(reinterpret_cast<const uint8_t*>(index.data()), index.size()), name,
      [&](const IndexedFile& f) {
        out.push_back(f.path);
        return true;
      });
  if (result) *result = r;
  return out;
}

TEST(RequestIndex, PrefixesWildcardsAndDamage) {
  std::vector<std::string> dirs;
  // More than 100 directories, so that the names for records 120 and 149 are decoded from the
  // second whole entry on.
  for (int i = 0; i < 150; ++i) dirs.push_back("C:\\FILES\\AREA" + std::to_string(i));
  const std::string long_name = "AVERYLONGFILENAMEOFMORETHANSIXTEEN.ZIP";
  // The names are in sorted order, as make_index needs. The long name has 38 characters and takes
  // a 256-byte field, so BETA.ZIP behind it is found only if the reader steps over the wider
  // record correctly.
  const std::string index = make_index(dirs, {{0, "ALPHA.ZIP", 10},
                                              {149, "AMBER.TXT", 20},
                                              {5, long_name, 30},
                                              {7, "BETA.ZIP", 40},
                                              {120, "BETTER.ZIP", 50},
                                              {3, "ZULU.ARJ", 60}});
  // Matching ignores case, and '%' stands for one character: "be%a.zip" finds BETA.ZIP but not
  // BETTER.ZIP. A request that finds nothing still counts as a completed search, not as damage.
  struct Case {
    const char* request;
    std::vector<std::string> want;
  } const cases[] = {
      {"ALPHA.ZIP", {"C:/FILES/AREA0/ALPHA.ZIP"}},
      // One letter and an extension: every record of that letter is read.
      {"A.ZIP", {}},
      {"A*.*",
       {"C:/FILES/AREA0/ALPHA.ZIP", "C:/FILES/AREA149/AMBER.TXT", "C:/FILES/AREA5/" + long_name}},
      {"be%a.zip", {"C:/FILES/AREA7/BETA.ZIP"}},
      // A name without a dot matches names without an extension only.
      {"Z*", {}},
      {"*.ZIP",
       {"C:/FILES/AREA0/ALPHA.ZIP", "C:/FILES/AREA5/" + long_name, "C:/FILES/AREA7/BETA.ZIP",
        "C:/FILES/AREA120/BETTER.ZIP"}},
      {"Z*.*", {"C:/FILES/AREA3/ZULU.ARJ"}},
      {"QQQ.ZIP", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    IndexSearch r;
    EXPECT_EQ(index_matches(index, c.request, &r), c.want);
    EXPECT_EQ(r, IndexSearch::kSearched);
  }
  // Two kinds of damage: a checksum that is off by one, and a file of 100 bytes, shorter than the
  // header alone. Both must give no match at all.
  IndexSearch r;
  EXPECT_TRUE(
      index_matches(make_index(dirs, {{0, "ALPHA.ZIP", 1}}, true), "ALPHA.ZIP", &r).empty());
  EXPECT_EQ(r, IndexSearch::kDamaged);
  EXPECT_TRUE(index_matches(index.substr(0, 100), "ALPHA.ZIP", &r).empty());
  EXPECT_EQ(r, IndexSearch::kDamaged);
  // Records cut in the middle: the whole records before the cut are still
  // found, the cut one is not made up.
  const std::string cut = index.substr(0, index.size() - 40);
  // The 40 bytes cut off are the 26 of the closing record and the last 14 of ZULU.ARJ. That leaves
  // its ten fixed bytes and "ZU", which must not be reported as a name.
  const std::vector<std::string> before_cut = index_matches(cut, "*.*", &r);
  EXPECT_EQ(r, IndexSearch::kSearched);
  const std::vector<std::string> all = index_matches(index, "*.*");
  // The assertion also protects the next line: std::equal reads as many elements of all as
  // before_cut has, so before_cut must not be the longer one.
  ASSERT_LT(before_cut.size(), all.size());
  EXPECT_TRUE(std::equal(before_cut.begin(), before_cut.end(), all.begin()));
}

// ---------------------------------------------------------------- the server

class NoHooks : public SendListHooks {};

// Node conditions as address masks, the requester always on line.
class MaskHooks : public RequestHooks {
 public:
  // An empty condition fits any node. Otherwise the mask is matched with the help of own, which
  // serve() fills from the session before the server runs.
  int match_node_condition(std::string_view condition, const Address& a) override {
    if (condition.empty()) return 1;
    return match_address_mask(own, condition, a) ? 1 : 0;
  }
  OwnAddresses own;
};

// Fixture for the server tests. SetUp may be called again within a test: it resets settings,
// session, lists, the work directory and the send list, but not the log, and it leaves other files
// and links in the tree. A test that checks the log case by case therefore clears it itself.
class ServerTree : public ::testing::Test {
 public:
  void SetUp() override {
    // Removes request lists and report files of an earlier case, which would otherwise be taken
    // for results of the next one.
    testing::remove_tree(t.path("work"));
    settings = Settings{};
    session = RequestSession{};
    lists = RequestLists{};
    settings.sys_path = t.path("sys/");
    make("sys/");
    make("work/");
    make("files/");
    make("private/");
    make("outside/");
    settings.freq_nodes = "2:*/*.*";
    settings.freq_number = 10;
    settings.k_password = "SYSOPKEY";
    // Zero sets no size limit here, unlike freq_number, where zero is a real limit.
    settings.freq_size = 0;
    session.remote = {2, 5020, 100, 0};
    session.remote_sysop = "Ivan Ifcico";
    session.work_dir = t.path("work/");
    session.speed = 33600;
    session.own.main = {{2, 5020, 200, 0}, ""};
    t.write("files/NODELIST.ZIP", std::string(3000, 'n'));
    t.write("files/README.TXT", "readme");
    t.write("files/BIG.BIN", std::string(5000, 'b'));
    t.write("private/SECRET.ZIP", "secret");
    t.write("outside/KORVEX.CTL", "address 2:5020/200");
    t.write("KORVEX.CTL", "address 2:5020/200");
    // files/ is open to the requester; private/ needs the password PW.
    lists.set_dirs(parse_request_dirs(t.path("files") + "\n" + t.path("private") + " |PW\n"));
    dirs.packets = t.path("out/");
    options.work_dir = session.work_dir;
    (void)list.build_send_list(session.remote, {});
  }
  void make(const std::string& rel) { ASSERT_TRUE(make_dirs(t.path(rel)).ok()); }
  // Serves a request list; returns the paths that joined the send list.
  std::vector<std::string> serve(const std::string& list_text) {
    // The list is written under the same name on each call. The loop below reads the whole send
    // list, so answers of an earlier call would show up again; a test that has served something
    // calls SetUp before it serves more.
    t.write("work/00C800C8.RQ", list_text);
    MaskHooks hooks;
    hooks.own = session.own;
    RequestServer server(settings, lists, session, hooks, list, clock);
    result = server.serve_requests();
    std::vector<std::string> out;
    for (const SendEntry& e : list.entries()) {
      // Report packets in the list carry no answer flag and are left out. The cut removes the
      // temporary root but keeps its last slash, so results read like "/files/README.TXT".
      if (e.flags_b & kSendFreqAnswer) out.push_back(e.path.substr(t.path().size() - 1));
    }
    return out;
  }
  // The text of the message in a report packet of the work directory.
  std::string report(const char* name) {
    std::string bytes;
    // A missing packet gives an empty text, which tests use to check that no report was made yet.
    if (!read_file(t.path(std::string("work/") + name), &bytes).ok()) return "";
    PacketContents c;
    std::string why;
    if (read_packet(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &c,
                    &why) != PacketRead::kOk)
      return "bad packet: " + why;
    std::string text;
    // The subject comes first, closed by a newline of its own; tests search for it together with
    // that newline.
    for (const PackedMessage& m : c.messages) text += m.subject + "\n" + m.text;
    return text;
  }

  TempTree t{"freqsrv"};
  LogCapture log;
  FakeClock clock;
  Settings settings;
  RequestLists lists;
  RequestSession session;
  OutboundDirs dirs;
  SendListOptions options;
  NoHooks hooks_;
  // Must stay declared below dirs, options, hooks_ and clock: members are constructed in order of
  // declaration, and the list is built from these four.
  SendList list{dirs, options, hooks_, clock};
  // A value no test expects, so that a check made without a call of serve() fails.
  int result = -9;
};

TEST_F(ServerTree, FilesFoundJoinTheListWithTheirMarksAndAReportIsDue) {
  // "read*.*" finds README.TXT because case does not matter, and the line starting with ';' is not
  // taken as a request.
  const std::vector<std::string> got = serve("NODELIST.ZIP\r\nread*.*\r\n; a comment\r\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"/files/NODELIST.ZIP", "/files/README.TXT"}));
  ASSERT_EQ(list.entries().size(), 2u);
  // The first answer carries the mark for the start and the last one the mark that makes the
  // report due. With two answers the marks fall on different entries.
  EXPECT_EQ(list.entries()[0].flags_b, kSendFreqAnswer | kSendFreqFirst);
  EXPECT_EQ(list.entries()[1].flags_b, kSendFreqAnswer | kSendFreqReport);
  EXPECT_EQ(list.entries()[0].flags_a & kSendDelete, 0) << "a served file is never deleted";
  // The request list is removed once it is handled. No request failed, so there is no FAILED.TXT;
  // the answered ones wait in PENDED.TXT until the report is written.
  EXPECT_FALSE(file_exists(t.path("work/00C800C8.RQ")));
  EXPECT_FALSE(file_exists(t.path("work/FAILED.TXT")));
  std::string pended;
  ASSERT_TRUE(read_file(t.path("work/PENDED.TXT"), &pended).ok());
  EXPECT_NE(pended.find(" NODELIST.ZIP                 3000  "), std::string::npos) << pended;

  // The report after the last answer was sent: FREQ.PKH only with Freq_Confirm.
  settings.freq_confirm = true;
  RequestHooks hooks;
  RequestServer server(settings, lists, session, hooks, list, clock);
  ASSERT_EQ(server.write_request_report(3), 0);
  const std::string text = report("FREQ.PKH");
  EXPECT_NE(text.find("File request report\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NODELIST.ZIP"), std::string::npos) << text;
  EXPECT_NE(text.find(" Today      unlimited          3kB      unlimited"), std::string::npos)
      << text;
  // The offset 20 is the length of "File request report" plus the newline that report() adds, so
  // the search covers the message text alone.
  EXPECT_EQ(text.find('\n', text.find("File request report\n") + 20), std::string::npos)
      << "message lines end with CR";
  EXPECT_FALSE(file_exists(t.path("work/PENDED.TXT")));
}

TEST_F(ServerTree, AccessRulesStopThePhase) {
  struct Case {
    const char* what;
    std::function<void(ServerTree&)> set;
    const char* message;
  } const cases[] = {
      {"FREQ_Nodes empty", [](ServerTree& s) { s.settings.freq_nodes.clear(); },
       "Your system may not request files here"},
      {"remote holds our files", [](ServerTree& s) { s.session.send_restricted = true; },
       "File requests are not served now"},
      {"slow line",
       [](ServerTree& s) {
         s.session.speed = 2400;
         s.settings.freq_min_baud = 9600;
       },
       "Connection speed too low for file requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp has to come before c.set, since it resets the settings and the session fields that the
    // case changes.
    SetUp();
    c.set(*this);
    EXPECT_TRUE(serve("NODELIST.ZIP\nREADME.TXT\n").empty());
    EXPECT_TRUE(log.contains(c.message));
    // Two files are asked for but one request is logged: the refusal ends the phase at the first
    // line.
    EXPECT_EQ(log_count("File request: "), 1) << "nothing more is read";
    const std::string text = report("FAILED.PKH");
    EXPECT_NE(text.find("Failed file request\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // No answer is on its way, so the failure report is packed at once and becomes the last entry
    // of the send list, marked for deletion.
    ASSERT_FALSE(list.entries().empty());
    EXPECT_EQ(list.entries().back().flags_a, kSendDelete | kSendPacket) << "the report goes out";
    log.clear();
    (void)remove_file(t.path("work/FAILED.PKH"));
  }
}

TEST_F(ServerTree, LimitsStopTheFileThatWouldPassThemAndTheReportSaysWhy) {
  // files/ holds three files, and BIG.BIN and NODELIST.ZIP use up the limit of two. README.TXT is
  // the one refused and noted in FAILED.TXT.
  settings.freq_number = 2;
  EXPECT_EQ(serve("*.*\n").size(), 2u);
  const std::string text = report("FAILED.PKH");
  EXPECT_EQ(text, "") << "the failure report waits for the answers to go out";
  std::string failed;
  ASSERT_TRUE(read_file(t.path("work/FAILED.TXT"), &failed).ok());
  EXPECT_NE(failed.find("README.TXT              Too many files requested"), std::string::npos)
      << failed;

  // Size, day and time limits, each with its message.
  struct Case {
    // Limits count in kB. With a session size of 6, BIG.BIN (5000 bytes) fits, but NODELIST.ZIP
    // would bring the sum to 8000. With a day or week limit of 3, BIG.BIN alone is already too
    // much.
    const char* what;
    std::function<void(Settings&)> set;
    const char* request;
    size_t served;
    const char* message;
  } const cases[] = {
      {"session size", [](Settings& s) { s.freq_size = 6; }, "BIG.BIN\nNODELIST.ZIP\n", 1,
       "Session size limit exceeded"},
      {"day limit", [](Settings& s) { s.freq_day_lim = 3; }, "BIG.BIN\n", 0,
       "Daily traffic limit exceeded"},
      {"week limit", [](Settings& s) { s.freq_week_lim = 3; }, "BIG.BIN\n", 0,
       "Weekly traffic limit exceeded"},
      {"transfer time", [](Settings& s) { s.freq_max_time = 1; }, "BIG.BIN\n", 0,
       "Transfer time limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // At 300 bps the 5000 bytes take about 167 seconds at ten bits a byte; at the fixture's 33600
    // they take under two. The line has to follow SetUp, which sets the speed back.
    if (std::string(c.what) == "transfer time") session.speed = 300;
    c.set(settings);
    EXPECT_EQ(serve(c.request).size(), c.served);
    EXPECT_TRUE(log.contains(c.message)) << log.all();
    log.clear();
  }
}

TEST_F(ServerTree, NumberZeroStillAnswersAFirstAlias) {
  settings.freq_number = 0;
  lists.set_aliases(parse_request_aliases("NODELIST " + t.path("files/NODELIST.ZIP") + "\n"));
  // The alias comes first and is answered despite the limit of zero; README.TXT after it is
  // refused.
  EXPECT_EQ(serve("NODELIST\nREADME.TXT\n"), (std::vector<std::string>{"/files/NODELIST.ZIP"}));
  EXPECT_TRUE(log.contains("Too many files requested"));
}

TEST_F(ServerTree, PasswordProtectedDirectoryOnlyWithItsPassword) {
  EXPECT_TRUE(serve("SECRET.ZIP\n").empty());
  // Without the password the answer is the same as for a file that does not exist, so the
  // requester does not learn that it is there.
  EXPECT_TRUE(log.contains("File not found"));
  EXPECT_TRUE(serve("SECRET.ZIP !WRONG\n").empty());
  // "pw" opens a directory whose password is written PW: case does not count.
  EXPECT_EQ(serve("SECRET.ZIP !pw\n"), (std::vector<std::string>{"/private/SECRET.ZIP"}));
  EXPECT_FALSE(log.contains("PW")) << "the password is never logged";
  EXPECT_TRUE(log.contains("File request: SECRET.ZIP (with password)"));
}

TEST_F(ServerTree, NothingOutsideTheRequestDirectoriesIsEverServed) {
  // The links are made once, before the loop. SetUp leaves them in place, and making them again
  // would throw because they exist.
  std::filesystem::create_symlink(t.path("outside/KORVEX.CTL"), t.path("files/LINK.CTL"));
  std::filesystem::create_symlink(t.path("outside"), t.path("files/OUTDIR"));
  std::filesystem::create_symlink(t.path("files/README.TXT"), t.path("private/INSIDE.TXT"));
  const std::string lines[] = {
      "../KORVEX.CTL",
      "/etc/passwd",
      "..\\KORVEX.CTL",
      "OUTSIDE/KORVEX.CTL",
      "C:KORVEX.CTL",
      "LINK.CTL",
      "OUTDIR",
      "..",
      ".",
      std::string(10000, 'A'),
      "*.CTL",
      "../*",
      "*/KORVEX.CTL",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    SetUp();
    EXPECT_TRUE(serve(line + "\n").empty());
    // Each line must leave a trace in the log, so an empty result cannot come from a list that was
    // not read.
    EXPECT_TRUE(log.contains("File request: ") || log.contains("more than")) << log.all();
    log.clear();
  }
  // Served once more outside the loop to check the reason: the link is found by name and then
  // refused because of where it leads.
  EXPECT_TRUE(serve("LINK.CTL\n").empty());
  EXPECT_TRUE(log.contains("leads outside the request directories")) << log.all();
  // A link from one request directory into another is fine.
  EXPECT_EQ(serve("INSIDE.TXT !PW\n"), (std::vector<std::string>{"/private/INSIDE.TXT"}));
  // Paths are the sysop's privilege only: dropped without a report for anyone else.
  SetUp();
  EXPECT_TRUE(serve(t.path("outside/KORVEX.CTL") + "\n").empty());
  EXPECT_TRUE(log.contains("refused (no privilege)"));
  EXPECT_FALSE(file_exists(t.path("work/FAILED.TXT")));
  // The sysop password, accepted here in lower case, is the one way to fetch a file by its full
  // path from outside the request directories.
  EXPECT_EQ(serve(t.path("outside/KORVEX.CTL") + " !sysopkey\n"),
            (std::vector<std::string>{"/outside/KORVEX.CTL"}));
}

TEST_F(ServerTree, UpdateTimesAndNumberedSeries) {
  const int64_t t0 = 1'750'000'000;
  ASSERT_TRUE(set_file_mtime(t.path("files/NODELIST.ZIP"), t0).ok());
  const std::string n = std::to_string(t0);
  // The file's time equals the requested one. '+' keeps the bound at t0, and t0 is not newer than
  // t0; '-' lowers the bound to t0 - 1, so the file passes.
  EXPECT_TRUE(serve("NODELIST.ZIP +" + n + "\n").empty());
  EXPECT_TRUE(log.contains("File is not newer than requested"));
  EXPECT_EQ(serve("NODELIST.ZIP -" + n + "\n").size(), 1u) << "'-' takes the time itself";

  SetUp();
  make("nl/");
  for (const char* ext : {"998", "999", "000", "TXT"})
    t.write(std::string("nl/NODELIST.") + ext, ext);
  // The alias names .999, which exists, yet .000 is answered: the numbers run on from 999 to 000.
  // NODELIST.TXT was written last but has no number and does not take part.
  lists.set_aliases(parse_request_aliases("NODELIST " + t.path("nl/NODELIST.999") + "\n"));
  EXPECT_EQ(serve("NODELIST\n"), (std::vector<std::string>{"/nl/NODELIST.000"}));
}

TEST_F(ServerTree, HostileListsAreBoundedAndTheSessionGoesOn) {
  std::string junk;
  // 37 is odd, so each run of 256 steps produces every byte value once, NUL, CR and LF included,
  // and the junk is the same in each run.
  for (int i = 0; i < 4000; ++i) junk.push_back(static_cast<char>((i * 37) & 0xFF));
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "NOSUCH" + std::to_string(i) + ".ZIP\r\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"binary junk", junk},
      {"CR-only lines", "README.TXT\rNODELIST.ZIP\r"},
      {"100000 lines", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Cleared for each case, so the count below covers one list. What remains after the loop is
    // the log of the last case, and the check for "more than 500 requests" needs that to be the
    // 100000 lines.
    log.clear();
    (void)serve(c.text);
    EXPECT_EQ(result, 1);
    EXPECT_LE(log_count("File request: "), kMaxRequestLines);
  }
  EXPECT_TRUE(log.contains("more than 500 requests, the rest is not answered"));
  SetUp();
  EXPECT_EQ(serve("README.TXT\rNODELIST.ZIP\r").size(), 2u) << "CR alone ends a line";

  // A damaged index: logged, no match, the next entry still searched.
  SetUp();
  // 300 bytes are more than a header, so the index is refused for its contents and not for being
  // too short. It stands first in the list, so README.TXT is found only if the search goes on to
  // the next entry.
  t.write("files.idx", std::string(300, '\x7f'));
  lists.set_dirs(parse_request_dirs("@" + t.path("files.idx") + "\n" + t.path("files") + "\n"));
  EXPECT_EQ(serve("README.TXT\n"), (std::vector<std::string>{"/files/README.TXT"}));
  EXPECT_TRUE(log.contains("Request index")) << log.all();
}

TEST_F(ServerTree, AnIndexServesTheFilesItLists) {
  make("area/");
  t.write("area/ALPHA.ZIP", "alpha");
  // AMISSING.ZIP is listed in the index but was not written to area/. Only files that are really
  // there may be answered, so "A*.*" gives ALPHA.ZIP alone.
  const std::string index =
      make_index({t.path("area")}, {{0, "ALPHA.ZIP", 5}, {0, "AMISSING.ZIP", 9}});
  t.write("files.idx", index);
  lists.set_dirs(parse_request_dirs("@" + t.path("files.idx") + "\n"));
  EXPECT_EQ(serve("A*.*\n"), (std::vector<std::string>{"/area/ALPHA.ZIP"}));
}

}  // namespace
}  // namespace korvex
