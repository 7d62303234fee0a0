// The session file host on a real temporary directory: hostile names, the
// inbound decision's edge cases, resume, the space test, write-behind files,
// the received-file step, lists, the information file, sending and limits.
#include "session/session_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/binary_io.h"
#include "platform/platform.h"
#include "outbound/bso.h"
#include "protocols/testing/dir_host.h"
#include "session/outbound_send_list.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::LogCapture;

constexpr int64_t kTime = 1710510331;  // 2024-03-15 13:45:31

// Stands in for the mailer around the session: what the host calls is recorded in vectors, and
// what it asks is answered from fields a test sets beforehand. Calls not overridden here keep the
// base class defaults, so no BREAK is due and serve_requests adds no files. A modem_hang_up also
// lands in hang_ups, as 2000, because its default goes through the virtual hang_up.
class FakeServices : public SessionServices {
 public:
  std::vector<std::string> commands;
  std::vector<std::string> imported;
  std::vector<int> hang_ups;
  std::optional<uint64_t> free_bytes;
  // Counts from 1: with 2, the second command returns kRunStop. The default -1 can't match, since
  // the size compared with it is at least 1 after the push.
  int stop_after = -1;
  std::optional<uint32_t> restore;
  std::vector<std::pair<Address, bool>> restore_asked;
  struct Poll {
    Address node;
    uint16_t attributes;
    int mode;
  };
  std::vector<Poll> polls;
  std::optional<Address> manual;
  int limit_minutes = 0;

  int run_command(const std::string& command, const std::string&) override {
    commands.push_back(command);
    return static_cast<int>(commands.size()) == stop_after ? kRunStop : 0;
  }
  void import_packets(const std::string& mask) override { imported.push_back(mask); }
  void hang_up(int ms) override { hang_ups.push_back(ms); }
  std::optional<uint64_t> disk_free(const std::string& dir) override {
    // Without a set value the real disk answers, so only a test that wants a full disk has to care
    // about space.
    return free_bytes ? free_bytes : SessionServices::disk_free(dir);
  }
  int session_limit_minutes(const Address&, bool) override { return limit_minutes; }
  std::optional<uint32_t> restore_event(const Address& node, bool out) override {
    restore_asked.push_back({node, out});
    return restore;
  }
  void create_poll(const Address& node, uint16_t attributes, int mode) override {
    polls.push_back({node, attributes, mode});
  }
  std::optional<Address> manual_call_target() override { return manual; }
};

// The host is built at the first host() call, so a test sets settings_, facts_, files and
// triggers_ first. SessionFiles keeps settings by reference but its own copy of the facts: a
// change to facts_ after that call reaches the code only through host_.reset() and a new host.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir("sfiles");
    // Stops the setup when no directory was made; with an empty root the paths below would start
    // at the file system's own root, such as "/in/".
    ASSERT_FALSE(root_.empty());
    settings_.files = root_ + "/in/";
    settings_.files_unsecured = root_ + "/unsec/";
    settings_.flag_dir = root_ + "/flags/";
    settings_.unpack = false;
    facts_.protected_session = true;
    facts_.work_dir = root_ + "/work/";
    facts_.remote_main = {2, 5020, 9, 0};
    // These addresses decide which request lists count as ours: a main address, an AKA in another
    // net and a point of the main address. The request test has one accepted name for each of
    // them.
    facts_.own_addresses = {{2, 5020, 1, 0}, {2, 5021, 7, 0}, {2, 5020, 1, 3}};
    facts_.presented_address = {2, 5020, 1, 0};
    // Only the secured inbound and the work directory are made here. The unsecured one is left
    // out, so that the inbound test can see the host create it.
    ASSERT_TRUE(make_dirs(settings_.files).ok());
    ASSERT_TRUE(make_dirs(facts_.work_dir).ok());
  }
  void TearDown() override { testing::remove_tree(root_); }

  SessionFiles& host() {
    if (!host_) {
      host_ = std::make_unique<SessionFiles>(settings_, facts_, services_, clock_, &triggers_);
      // A null send list means nothing to send. This call also cleans the work directory, so a
      // rebuilt host starts without the INBOUND.TMP and request list of the one before it; files a
      // test puts there under such names must come after this point.
      host_->prepare_transfer(nullptr);
    }
    return *host_;
  }
  std::string in(const std::string& name) { return settings_.files + name; }
  void put(const std::string& path, const std::string& data, int64_t mtime = kTime) {
    ASSERT_TRUE(write_file(path, data).ok());
    // The date has to be set after the write, because writing stamps the file with the current
    // time, and the decision about an offer compares dates.
    ASSERT_TRUE(set_file_mtime(path, mtime).ok());
  }
  std::string read(const std::string& path) {
    std::string s;
    // The marker keeps a file that is absent apart from one that is there but empty.
    return read_file(path, &s).ok() ? s : "<missing>";
  }
  // Receives `data` as `offered` through the host; the decision it took.
  IncomingDecision receive(const std::string& offered, const std::string& data,
                           int64_t mtime = kTime, size_t cut = std::string::npos) {
    IncomingDecision d = host().decide_incoming(offered, static_cast<int64_t>(data.size()), mtime);
    if (d.action != IncomingDecision::kReceive) return d;
    // An offset equal to the length means the file needs no data. For an empty file that is no
    // proof, since a new one also has offset 0 and length 0, so there d.complete decides: without
    // it the new empty file would never be opened and created.
    if (d.offset >= static_cast<int64_t>(data.size()) && (!data.empty() || d.complete)) {
      ReceiveReport r;
      r.path = d.path;
      r.already_complete = true;
      r.end = IncomingEnd::kComplete;
      host().file_received(r);
      return d;
    }
    std::unique_ptr<IncomingFile> f = host().open_incoming_file(d);
    EXPECT_TRUE(f) << offered;
    if (!f) return d;
    // The default cut is npos, so the minimum is the full size. With a cut of 1000 in 5000 bytes,
    // the loop writes 700 and then 300 bytes, and the file is closed as incomplete.
    size_t end = std::min(cut, data.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // Starts at the resume offset, not at 0: the bytes before it are already in the hidden file,
    // and writing them again would double them.
    for (size_t at = static_cast<size_t>(d.offset); at < end; at += 700) {
      EXPECT_TRUE(f->write({bytes + at, std::min<size_t>(700, end - at)}));
    }
    IncomingEnd how = end == data.size() ? IncomingEnd::kComplete : IncomingEnd::kIncomplete;
    // The close comes before file_received, since the close is what shows a complete file under
    // its visible name, and the received-file step then works on that path.
    EXPECT_TRUE(f->close(how, mtime));
    ReceiveReport r;
    r.path = d.path;
    r.name = offered;
    r.end = how;
    r.length = static_cast<int64_t>(data.size());
    r.start = d.offset;
    r.position = static_cast<int64_t>(end);
    host().file_received(r);
    return d;
  }

  std::string root_;
  Settings settings_;
  SessionFacts facts_;
  FakeServices services_;
  FakeClock clock_;
  std::vector<ProcessTrigger> triggers_;
  // Declared after the settings, services, clock and triggers it refers to, so it is destroyed
  // before them.
  std::unique_ptr<SessionFiles> host_;
  LogCapture log_;
};

TEST_F(SessionFilesTest, HostileNamesLandInsideTheInboundAndTheLogSaysSo) {
  struct Case {
    const char* offered;
    const char* stored;
  };
  // The last path component is kept, in upper case; a name with nothing usable left becomes
  // NONAME, and a leading dot goes. In the fourth case the control characters 01 and 1B turn into
  // underscores, and the twelve characters before the dot are cut to eight: CTL__]0; plus .TXT.
  const Case kCases[] = {
      {"../x", "X"},           {"/etc/passwd", "PASSWD"},
      {"a/b/../../c", "C"},    {"ctl\x01\x1b]0;pwn\x07.txt", "CTL__]0;.TXT"},
      {"..", "NONAME"},        {"../../..", "NONAME"},
      {".profile", "PROFILE"},
  };
  int64_t mtime = kTime;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offered);
    // Two offers end as NONAME. With equal dates and sizes the second could pass for the first,
    // already complete, and the move aside checked below would not happen.
    mtime += 3600;  // each one a different file
    IncomingDecision d = receive(c.offered, "data of " + std::string(c.stored), mtime);
    ASSERT_EQ(d.action, IncomingDecision::kReceive);
    EXPECT_EQ(path_dir(d.path), settings_.files);
    EXPECT_EQ(read(in(c.stored)), "data of " + std::string(c.stored));
    EXPECT_TRUE(LogCapture::has({"Received name", "changed", c.stored}));
  }
  // Nothing was written beside or above the inbound.
  std::vector<DirEntry> top;
  ASSERT_TRUE(list_dir(root_, "*", &top, true).ok());
  // The tree's root should hold directories only, so a plain file found here was written outside
  // the inbound.
  for (const DirEntry& e : top) EXPECT_TRUE(e.is_dir) << e.name;
  EXPECT_FALSE(file_exists(root_ + "/x"));
  // The second ".." offer found NONAME there and moved it aside: no loss.
  std::vector<DirEntry> inbound;
  ASSERT_TRUE(list_dir(settings_.files, "NONAM*", &inbound, true).ok());
  // Both NONAME offers carry the same text, so the contents can't show which is which; the count
  // of two is what proves that neither replaced the other.
  EXPECT_EQ(inbound.size(), 2u);
  // A name without an extension is stepped at its own last character, E to F.
  EXPECT_EQ(read(in("NONAMF")), "data of NONAME");
  // Control characters never reach the log.
  for (const std::string& line : LogCapture::lines()) {
    // The cast matters where plain char is signed: a byte of 0x80 or more would be negative there
    // and fail the comparison though it is no control character.
    for (char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
  }
}

TEST_F(SessionFilesTest, PacketWithDirectoryIsStoredByItsNameAfterTheChangeLine) {
  // The fixture has unpack off, so the packet ends in the inbound and not in the work directory.
  receive("MAIL/0000FFFF.PKT", "packet");
  EXPECT_EQ(read(in("0000FFFF.PKT")), "packet");
  EXPECT_TRUE(LogCapture::has({"Received name MAIL/0000FFFF.PKT changed"}));
}

TEST_F(SessionFilesTest, PacketsAndRequestsGoToTheWorkDirectoryWithUnpack) {
  settings_.unpack = true;
  settings_.unpack_size = 100;
  IncomingDecision d = receive("0000ffff.pkt", "small");
  EXPECT_EQ(d.path, facts_.work_dir + "0000FFFF.PKT");
  // The import is asked for with the packet's stored name as the mask, right after the packet is
  // received.
  EXPECT_EQ(services_.imported, std::vector<std::string>{"0000FFFF.PKT"});
  // An incomplete packet is dropped: the sender still has it.
  receive("00001111.PKT", std::string(5000, 'p'), kTime, 1000);
  EXPECT_FALSE(file_exists(facts_.work_dir + "00001111.PKT"));
  // An ordinary cut file stays hidden in the inbound for a resume; a cut packet in the work
  // directory must leave nothing behind in either form.
  EXPECT_FALSE(is_hidden(facts_.work_dir + "00001111.PKT"));
}

TEST_F(SessionFilesTest, LongNameWithoutLongNameSupportBecomes83) {
  // The base name keeps its first eight characters but the extension its last three:
  // "verylongname" gives VERYLONG and "text" gives EXT, not TEX.
  receive("verylongname.text", "x");
  EXPECT_EQ(read(in("VERYLONG.EXT")), "x");
  settings_.inbound_long_names = true;
  host_.reset();
  receive("verylongname.text", "y");
  EXPECT_EQ(read(in("VERYLONGNAME.TEXT")), "y");
}

TEST_F(SessionFilesTest, ExistingFileOfAnotherDateIsMovedUpTheLadder) {
  struct Case {
    std::vector<const char*> existing;
    const char* moved_to;
  };
  // The last character of the existing file's name is stepped until a free name is found. P goes
  // to Q; with ZIQ and ZIR taken as well, two more steps end at ZIS.
  const Case kCases[] = {
      {{"FILE.ZIP"}, "FILE.ZIQ"},
      {{"FILE.ZIP", "FILE.ZIQ", "FILE.ZIR"}, "FILE.ZIS"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.moved_to);
    // The first case leaves a FILE.ZIQ behind, which would be one more taken name in the second.
    testing::remove_tree(settings_.files);
    ASSERT_TRUE(make_dirs(settings_.files).ok());
    // Each old file's text is its own name, so the check below shows that FILE.ZIP itself was
    // moved and that no other file was shifted. The day's difference keeps the old FILE.ZIP from
    // passing for the file offered.
    for (const char* name : c.existing) put(in(name), std::string("old ") + name, kTime - 86400);
    IncomingDecision d = receive("file.zip", "new", kTime);
    ASSERT_EQ(d.action, IncomingDecision::kReceive);
    EXPECT_EQ(read(in("FILE.ZIP")), "new");
    EXPECT_EQ(read(in(c.moved_to)), "old FILE.ZIP");
    EXPECT_TRUE(LogCapture::has({"? FILE.ZIP renamed to ", c.moved_to}));
  }
  // 9 steps to A, Z steps to 0.
  testing::remove_tree(settings_.files);
  ASSERT_TRUE(make_dirs(settings_.files).ok());
  put(in("FILE.ZI9"), "nine", kTime - 86400);
  put(in("FILE.ZIZ"), "zed", kTime - 86400);
  receive("FILE.ZI9", "new nine");
  receive("FILE.ZIZ", "new zed");
  EXPECT_EQ(read(in("FILE.ZIA")), "nine");
  EXPECT_EQ(read(in("FILE.ZI0")), "zed");
}

TEST_F(SessionFilesTest, NoFreeNameRefusesAndKeepsEveryFile) {
  put(in("FILE.ZIP"), "old", kTime - 86400);
  // Occupies the whole ladder. It runs through 36 characters, A to Z and 0 to 9, so 35 steps from
  // P reach each of the others once: step 1 is Q, 10 is Z, 11 is 0, 20 is 9, 21 is A and 35 is O.
  // Step 36 would be P again.
  for (int n = 1; n <= 35; ++n) {
    std::string name = "FILE.ZI";
    char c = 'P';
    for (int i = 0; i < n; ++i) c = c == '9' ? 'A' : c == 'Z' ? '0' : static_cast<char>(c + 1);
    put(in(name + c), "x", kTime - 86400);
  }
  // The length equals that of the old file, but the date is a day off, so the offer can't be taken
  // as complete; it needs a free name, and there is none.
  IncomingDecision d = host().decide_incoming("FILE.ZIP", 3, kTime);
  EXPECT_EQ(d.action, IncomingDecision::kRefuse);
  EXPECT_TRUE(LogCapture::has({"No free name for FILE.ZI?"}));
  EXPECT_EQ(read(in("FILE.ZIP")), "old");
}

TEST_F(SessionFilesTest, HiddenPartialResumesAt10000AndCompletes) {
  std::string data = testing::random_bytes(25000, 5);
  // The hidden copy's date is one second off the offered one and still counts as the same file,
  // whereas a copy a day older is dropped, as a later test shows.
  put(hidden_path(in("FILE.ZIP")), data.substr(0, 10000), kTime);
  IncomingDecision d = host().decide_incoming("FILE.ZIP", 25000, kTime + 1);
  ASSERT_EQ(d.action, IncomingDecision::kReceive);
  EXPECT_EQ(d.offset, 10000);
  // The decision leaves the host with this file pending and its hidden twin open and locked.
  // Dropping the host lets go of it, so the second decision meets the file as a new session would.
  host_.reset();
  receive("FILE.ZIP", data, kTime + 1);
  EXPECT_EQ(read(in("FILE.ZIP")), data);
  EXPECT_FALSE(is_hidden(in("FILE.ZIP")));
  // The finished file carries the date of the offer, not the one the partial had.
  EXPECT_EQ(file_mtime(in("FILE.ZIP")), kTime + 1);
}

TEST_F(SessionFilesTest, CutTransferStaysHiddenAndTheNextSessionResumesIt) {
  std::string data = testing::random_bytes(300000, 9);
  receive("BIG.BIN", data, kTime, 123456);
  EXPECT_FALSE(file_exists(in("BIG.BIN")));
  // The close has to write out what is still buffered even when the transfer was cut: the size on
  // disk is exactly the 123456 bytes handed over, and the next session asks for the rest from
  // there.
  EXPECT_EQ(file_size(hidden_path(in("BIG.BIN"))), 123456);
  host_.reset();
  IncomingDecision d = receive("BIG.BIN", data, kTime);
  EXPECT_EQ(d.offset, 123456);
  EXPECT_EQ(read(in("BIG.BIN")), data);
  EXPECT_FALSE(file_exists(hidden_path(in("BIG.BIN"))));
}

TEST_F(SessionFilesTest, HiddenPartialOfAnotherDateIsDropped) {
  // This leftover is a day older and, with 10000 bytes, also longer than the 5 offered. Going on
  // from it would mix two files, so the receive must start at 0.
  put(hidden_path(in("FILE.ZIP")), std::string(10000, 'o'), kTime - 86400);
  IncomingDecision d = receive("FILE.ZIP", "fresh", kTime);
  EXPECT_EQ(d.offset, 0);
  EXPECT_EQ(read(in("FILE.ZIP")), "fresh");
  EXPECT_FALSE(file_exists(hidden_path(in("FILE.ZIP"))));
}

TEST_F(SessionFilesTest, SameFileCompleteAlreadyIsSkippedAndListed) {
  put(in("FILE.ZIP"), "whole", kTime);
  IncomingDecision d = receive("FILE.ZIP", "whole", kTime);
  // Offset 5 of 5 bytes tells the sender that nothing is missing. No data flows, yet the
  // received-file step still enters the file in INBOUND.TMP.
  EXPECT_EQ(d.offset, 5);
  EXPECT_EQ(read(facts_.work_dir + "INBOUND.TMP"), in("FILE.ZIP") + "\r\n");
}

// Two different files whose long names shorten to the same 8.3 name, with
// the same size and date: the second is not taken for the first (its sender
// would delete it as delivered); both are kept.
TEST_F(SessionFilesTest, DifferentFilesShortenedToOneNameAreBothKept) {
  settings_.inbound_long_names = false;
  // Cut to eight characters, both names become FROMBK10.BIN. The texts are both 10 bytes long and
  // the dates equal, so stored name, size and date can't tell the two files apart.
  const IncomingDecision first = receive("frombk101.bin", "first-data", kTime);
  const IncomingDecision second = receive("frombk102.bin", "secnd-data", kTime);
  EXPECT_EQ(second.offset, 0) << "not resumed nor skipped as complete";
  std::vector<DirEntry> all;
  ASSERT_TRUE(list_dir(settings_.files, "*", &all).ok());
  std::vector<std::string> contents;
  for (const DirEntry& e : all) contents.push_back(read(in(e.real_name)));
  // Sorted because the test doesn't settle which of the two keeps the plain name.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first-data", "secnd-data"}));
  (void)first;
}

// A file of the same name, date and time is there already in some form:
// it is taken as complete (or resumed) and never doubled, renamed aside or
// turned into a failed close.
TEST_F(SessionFilesTest, SameFileAlreadyHereIsNeverDoubledOrRenamedAside) {
  struct Case {
    const char* what;
    const char* visible;  // nullptr: none
    const char* hidden;   // nullptr: none
    int64_t mtime;        // of the existing copies and of the offer
    const char* offered;  // the data offered
    int64_t offset;       // the decided resume position
    bool complete;        // taken as here whole already
  };
  // The offset is where the sender should go on: 5 of 5 when the whole file is here, 2 when only
  // "wh" is. In the empty row 0 is both start and end, so only the complete flag says that the
  // file is here. A date of 0 is compared like any other date.
  const Case kCases[] = {
      {"empty file, same date", "", nullptr, kTime, "", 0, true},
      {"complete hidden copy beside the identical visible one", "whole", "whole", kTime, "whole", 5,
       true},
      {"partial hidden copy beside the complete visible one", "whole", "wh", kTime, "whole", 5,
       true},
      {"sender time 0, identical re-send", "whole", nullptr, 0, "whole", 5, true},
      {"sender time 0, partial resumed", nullptr, "wh", 0, "whole", 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::remove_tree(settings_.files);
    ASSERT_TRUE(make_dirs(settings_.files).ok());
    // The next host cleans the work directory, so the INBOUND.TMP entry checked at the end of a
    // round was made in that round.
    host_.reset();
    if (c.visible) put(in("FILE.ZIP"), c.visible, c.mtime);
    if (c.hidden) put(hidden_path(in("FILE.ZIP")), c.hidden, c.mtime);
    IncomingDecision d = receive("FILE.ZIP", c.offered, c.mtime);
    ASSERT_EQ(d.action, IncomingDecision::kReceive);
    EXPECT_EQ(d.offset, c.offset);
    EXPECT_EQ(d.complete, c.complete);
    EXPECT_EQ(read(in("FILE.ZIP")), c.offered);
    EXPECT_FALSE(file_exists(hidden_path(in("FILE.ZIP"))));
    std::vector<DirEntry> all;
    ASSERT_TRUE(list_dir(settings_.files, "*", &all, true).ok());
    // Counts hidden leftovers and files moved aside too: a second copy in any form fails here.
    EXPECT_EQ(all.size(), 1u) << "one copy, nothing renamed aside";
    EXPECT_EQ(file_mtime(in("FILE.ZIP")), c.mtime);
    EXPECT_NE(read(facts_.work_dir + "INBOUND.TMP").find(in("FILE.ZIP")), std::string::npos);
  }
}

// Two tasks on one inbound, each with its own session host: a hidden file
// that another task is writing is locked, so it is neither deleted, nor
// resumed, nor shown by anyone else; the second file of the name comes in
// under the next name, and both end whole.
TEST_F(SessionFilesTest, FileBeingReceivedByAnotherTaskIsLeftAlone) {
  const std::string a_data = testing::random_bytes(30000, 21);
  const std::string b_data = testing::random_bytes(20000, 22);
  FakeServices other_services;
  // The same date is the harder round: a partial of 10000 bytes would then look like the start of
  // the 20000 offered, and only the lock held by the first host shows that it isn't free to
  // resume.
  for (int64_t b_time : {kTime + 7200, kTime}) {  // another date, and the same date
    SCOPED_TRACE(b_time);
    testing::remove_tree(settings_.files);
    ASSERT_TRUE(make_dirs(settings_.files).ok());
    host_.reset();
    IncomingDecision a = host().decide_incoming("FILE.ZIP", 30000, kTime);
    ASSERT_EQ(a.action, IncomingDecision::kReceive);
    std::unique_ptr<IncomingFile> a_file = host().open_incoming_file(a);
    ASSERT_TRUE(a_file);
    // The file stays open past this write, so its hidden form remains locked while the second host
    // decides.
    ASSERT_TRUE(a_file->write({reinterpret_cast<const uint8_t*>(a_data.data()), 10000}));

    SessionFiles other(settings_, facts_, other_services, clock_);
    other.prepare_transfer(nullptr);
    IncomingDecision b = other.decide_incoming("FILE.ZIP", 20000, b_time);
    ASSERT_EQ(b.action, IncomingDecision::kReceive);
    EXPECT_EQ(b.path, in("FILE.ZIQ"));
    EXPECT_EQ(b.offset, 0);
    EXPECT_TRUE(LogCapture::has({"FILE.ZIP is being received by another task"}));
    EXPECT_TRUE(LogCapture::has({"FILE.ZIP received as FILE.ZIQ"}));
    std::unique_ptr<IncomingFile> b_file = other.open_incoming_file(b);
    ASSERT_TRUE(b_file);
    ASSERT_TRUE(b_file->write({reinterpret_cast<const uint8_t*>(b_data.data()), b_data.size()}));
    ASSERT_TRUE(b_file->close(IncomingEnd::kComplete, b_time));

    // The first file is finished after the second was closed and shown, so its data and its
    // visible name must have survived the other session.
    ASSERT_TRUE(a_file->write(
        {reinterpret_cast<const uint8_t*>(a_data.data()) + 10000, a_data.size() - 10000}));
    ASSERT_TRUE(a_file->close(IncomingEnd::kComplete, kTime));
    EXPECT_EQ(read(in("FILE.ZIP")), a_data);
    EXPECT_EQ(read(in("FILE.ZIQ")), b_data);
    EXPECT_FALSE(is_hidden(in("FILE.ZIP")));
    EXPECT_FALSE(is_hidden(in("FILE.ZIQ")));
  }
}

// A file of the name that appears while ours comes in (another program,
// another task) is kept; ours is shown beside it and reported there.
TEST_F(SessionFilesTest, NameTakenDuringTheReceiveKeepsBothFiles) {
  IncomingDecision d = host().decide_incoming("FILE.ZIP", 4, kTime);
  std::unique_ptr<IncomingFile> f = host().open_incoming_file(d);
  ASSERT_TRUE(f);
  // Planted after the decision, when FILE.ZIP was still free, so the clash can only be noticed at
  // the close.
  put(in("FILE.ZIP"), "theirs", kTime);
  ASSERT_TRUE(f->write({reinterpret_cast<const uint8_t*>("ours"), 4}));
  ASSERT_TRUE(f->close(IncomingEnd::kComplete, kTime));
  // After the close, stored_path can differ from the path of the decision; code that reports or
  // lists the file needs this one.
  EXPECT_EQ(f->stored_path(), in("FILE.ZIQ"));
  EXPECT_EQ(read(in("FILE.ZIP")), "theirs");
  EXPECT_EQ(read(in("FILE.ZIQ")), "ours");
  EXPECT_TRUE(LogCapture::has({"FILE.ZIP exists, received file stored as FILE.ZIQ"}));
}

TEST_F(SessionFilesTest, NotEnoughSpaceRefusesAndAsksForErrorlevel3) {
  // Room for 1000 bytes against 5000 needed. In the second half the same 1000 are enough, since
  // 5000 less the 4500 already here leaves 500.
  services_.free_bytes = 1000;
  IncomingDecision d = host().decide_incoming("BIG.ZIP", 5000, kTime);
  EXPECT_EQ(d.action, IncomingDecision::kRefuse);
  EXPECT_EQ(host().pending_exit_code(), 3);
  EXPECT_TRUE(LogCapture::has({"Not enough disk space on", "5000 bytes needed"}));
  // What is already there counts: a resume of 4500 needs only 500 more.
  put(hidden_path(in("BIG.ZIP")), std::string(4500, 'b'), kTime);
  // The exit code is kept by the host, so a new one is needed to see it at 0 again.
  host_.reset();
  d = host().decide_incoming("BIG.ZIP", 5000, kTime);
  EXPECT_EQ(d.action, IncomingDecision::kReceive);
  EXPECT_EQ(d.offset, 4500);
  EXPECT_EQ(host().pending_exit_code(), 0);
}

TEST_F(SessionFilesTest, SkipOverwriteAndRefuseLists) {
  settings_.rx_skip_file = {"*.EXE"};
  settings_.rx_overwrite = {"NODELIST.*"};
  settings_.rx_refuse_file = {"*.MP3"};
  IncomingDecision d = receive("game.exe", "binary");
  // A skipped file is answered with its full length, 6 for "binary", so the sender takes it as
  // delivered although nothing is stored, and it must not be listed as received.
  EXPECT_EQ(d.offset, 6);
  EXPECT_FALSE(file_exists(in("GAME.EXE")));
  EXPECT_TRUE(LogCapture::has({"Skipping GAME.EXE."}));
  EXPECT_FALSE(file_exists(facts_.work_dir + "INBOUND.TMP"));

  put(in("NODELIST.123"), "old list", kTime - 86400);
  // The old file has the same 8 bytes of length, but its date differs, so the offer is a real
  // replacement and not a file already here.
  d = host().decide_incoming("NODELIST.123", 8, kTime);
  std::unique_ptr<IncomingFile> f = host().open_incoming_file(d);
  ASSERT_TRUE(f);
  // The old file stays until the new one is complete.
  EXPECT_EQ(read(in("NODELIST.123")), "old list");
  ASSERT_TRUE(f->write({reinterpret_cast<const uint8_t*>("new list"), 8}));
  ASSERT_TRUE(f->close(IncomingEnd::kComplete, kTime));
  EXPECT_EQ(read(in("NODELIST.123")), "new list");
  EXPECT_TRUE(LogCapture::has({"Overwriting NODELIST.123"}));
  EXPECT_FALSE(file_exists(in("NODELIST.12Q")));

  // Only Hydra can refuse.
  EXPECT_EQ(host().decide_incoming("song.mp3", 10, kTime).action, IncomingDecision::kReceive);
  facts_.protocol = kProtocolHydra;
  // The protocol is part of the facts, which the host copied when it was built; without a new host
  // it would go on receiving.
  host_.reset();
  EXPECT_EQ(host().decide_incoming("song.mp3", 10, kTime).action, IncomingDecision::kRefuse);
  EXPECT_TRUE(LogCapture::has({"Refusing SONG.MP3."}));
}

TEST_F(SessionFilesTest, BadSenderTimeFallsBackTo1971) {
  receive("A.TXT", "a", INT64_MAX);
  EXPECT_TRUE(LogCapture::has({"Bad file time (unix)0x7FFFFFFFFFFFFFFF"}));
  // 31536100 seconds are 365 days and 100 seconds after the start of 1970, which is 00:01:40 UTC
  // on 1 January 1971.
  EXPECT_EQ(file_mtime(in("A.TXT")), 31536100);
}

TEST_F(SessionFilesTest, CorruptedFileIsNeverShownComplete) {
  IncomingDecision d = host().decide_incoming("SHORT.ZIP", 100, kTime);
  std::unique_ptr<IncomingFile> f = host().open_incoming_file(d);
  ASSERT_TRUE(f);
  ASSERT_TRUE(
      f->write({reinterpret_cast<const uint8_t*>("only forty bytes of a hundred......."), 36}));
  // The caller's word that the file is complete isn't enough: the close compares the 36 bytes
  // present with the 100 announced and fails. The file then stays hidden, where a later session
  // can find it.
  EXPECT_FALSE(f->close(IncomingEnd::kComplete, kTime));
  EXPECT_FALSE(file_exists(in("SHORT.ZIP")));
  EXPECT_EQ(file_size(hidden_path(in("SHORT.ZIP"))), 36);
  EXPECT_TRUE(LogCapture::has({"File size mismatch at close:  real: 36 exp  100"}));
}

TEST_F(SessionFilesTest, WriteBehindKeepsBytesInOrderAcrossBufferSizes) {
  // Larger than the 2 MB buffer, written in pieces of mixed sizes.
  std::string data = testing::random_bytes(2 * 1024 * 1024 + 70000, 3);
  IncomingDecision d = host().decide_incoming("HUGE.BIN", static_cast<int64_t>(data.size()), kTime);
  std::unique_ptr<IncomingFile> f = host().open_incoming_file(d);
  ASSERT_TRUE(f);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  // The first two pieces leave 8193 bytes behind them. The third is limited to what remains,
  // 2158959 bytes, so a single write larger than the buffer arrives while older bytes may still
  // wait in it, and those must reach the disk first.
  const size_t kPieces[] = {1, 8192, 3 * 1024 * 1024, 100, 40000};
  for (size_t i = 0; at < data.size(); ++i) {
    size_t n = std::min(kPieces[i % 5], data.size() - at);
    ASSERT_TRUE(f->write({bytes + at, n}));
    at += n;
  }
  ASSERT_TRUE(f->close(IncomingEnd::kComplete, kTime));
  // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of over 2 MB.
  EXPECT_TRUE(read(in("HUGE.BIN")) == data);
}

TEST_F(SessionFilesTest, RequestsAreAcceptedOnlyForOurAddresses) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // The name holds net and node as four hex digits each: 139C is 5020 and 0001 is node 1. When the
  // net is 0, the second half is a point number of ours instead.
  const Case kCases[] = {
      {"139C0001.REQ", true},   // 5020/1, our main address
      {"139D0007.REQ", true},   // 5021/7, an AKA
      {"00000003.REQ", true},   // net 0: our point 3
      {"00000009.REQ", false},  // no point 9 here
      {"00010002.REQ", false},  // 1/2 is not ours
      {"FILES.REQ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.reset();
    // Removes the list an accepted earlier case left, so its presence after the receive speaks for
    // this case alone. That there was none to remove is fine too.
    ASSERT_TRUE(remove_file(facts_.work_dir + "139C0001.RQ").ok() ||
                !file_exists(facts_.work_dir + "139C0001.RQ"));
    receive(c.name, "FILE.ZIP\r\n");
    // The .REQ file goes in both cases: an accepted one is added to the list named after our main
    // address, whichever of our addresses it was for, and a refused one is deleted.
    EXPECT_FALSE(file_exists(facts_.work_dir + c.name));
    EXPECT_EQ(file_exists(facts_.work_dir + "139C0001.RQ"), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(LogCapture::has({"Request file", c.name, "is not for us, deleted"}));
    }
  }
  // Net 1 node 2 becomes ours through the presented address; two requests
  // in one session make one list.
  facts_.presented_address = {1, 1, 2, 0};
  host_.reset();
  receive("00010002.REQ", "A.ZIP\r\n");
  receive("139C0001.REQ", "B.ZIP\r\n");
  // The new host's cleaning removed the earlier list, so only these two requests are in it, in the
  // order they came.
  EXPECT_EQ(read(facts_.work_dir + "139C0001.RQ"), "A.ZIP\r\nB.ZIP\r\n");
}

TEST_F(SessionFilesTest, ReceivedFilesMarkProcessStatementsAndRunImm) {
  // The run mark is a bit within kind itself, so the checks below mask it out rather than compare
  // the whole value.
  auto trigger = [](uint8_t kind, uint8_t mode, std::string mask, std::string cmd) {
    ProcessTrigger t;
    t.kind = kind;
    t.mode = mode;
    t.mask = std::move(mask);
    t.commands.push_back({std::move(cmd), 0});
    return t;
  };
  // The modes cover three moments: Imm runs as soon as the file is received, Online waits for
  // run_marked, and 0 is left marked for after the session.
  triggers_.push_back(trigger(kTriggerArcmail, kTriggerImm, "Arcmail", "toss"));
  triggers_.push_back(trigger(kTriggerTic, kTriggerOnline, "Tic", "tick"));
  triggers_.push_back(trigger(kTriggerFiles, 0, "", "files"));
  triggers_.push_back(trigger(0, kTriggerOnline, "*.ZIP", "zip"));

  receive("0A1B2C3D.SA1", "arc");  // an archive: toss runs at once
  EXPECT_EQ(services_.commands, std::vector<std::string>{"toss"});
  // Running a statement clears its mark, so the same file can't start it a second time, and its
  // byte counter stands at 0 again.
  EXPECT_EQ(triggers_[0].kind & kTriggerRunMark, 0);
  EXPECT_EQ(triggers_[0].counter, 0u);

  receive("THING.ZIP", "12345");  // a mask and Files
  EXPECT_NE(triggers_[3].kind & kTriggerRunMark, 0);
  EXPECT_NE(triggers_[2].kind & kTriggerRunMark, 0);
  // Exactly the 5 bytes of THING.ZIP: the 3 bytes of the mail archive received before it don't
  // count as Files.
  EXPECT_EQ(triggers_[2].counter, 5u);

  receive("FILE0001.TIC", "tic");
  EXPECT_NE(triggers_[1].kind & kTriggerRunMark, 0);
  EXPECT_EQ(triggers_[2].counter, 5u);  // a control file is not one of the Files

  host().run_marked(kTriggerOnline);
  // The order is that of the statements, not of arrival: THING.ZIP came before the TIC file, but
  // the Tic statement stands earlier in the list.
  EXPECT_EQ(services_.commands, (std::vector<std::string>{"toss", "tick", "zip"}));
  EXPECT_EQ(triggers_[1].kind & kTriggerRunMark, 0);
  // The plain statement waits for the end of the session.
  EXPECT_NE(triggers_[2].kind & kTriggerRunMark, 0);
  EXPECT_EQ(read(facts_.work_dir + "INBOUND.TMP"),
            in("0A1B2C3D.SA1") + "\r\n" + in("THING.ZIP") + "\r\n" + in("FILE0001.TIC") + "\r\n");
}

TEST_F(SessionFilesTest, PrepareCleansTheWorkDirectoryAndChoosesTheInbound) {
  const char* kGone[] = {"FAILED.TXT", "PENDED.TXT",  "X.PKH",        "0001.REQ",
                         "0001.RQ",    "INBOUND.TMP", "K-SERVER.TXT", "K-SERV01.LOG"};
  for (const char* n : kGone) put(facts_.work_dir + n, "x");
  put(facts_.work_dir + "KEEP.PKT", "x");
  // An unprotected session must end up in the unsecured inbound. The files above are put in place
  // before host() is called, because preparing the transfer is what cleans the directory.
  facts_.protected_session = false;
  SessionFiles& h = host();
  for (const char* n : kGone) EXPECT_FALSE(file_exists(facts_.work_dir + n)) << n;
  EXPECT_TRUE(file_exists(facts_.work_dir + "KEEP.PKT"));
  EXPECT_EQ(h.inbound(), settings_.files_unsecured);
  EXPECT_TRUE(dir_exists(settings_.files_unsecured));
}

TEST_F(SessionFilesTest, SessionInformationFile) {
  settings_.flag_session = "SESSION.INF";
  settings_.freq_max_time = 0;
  facts_.calling = true;
  // The doubled address appears once in the output, while the main address gets an AKA line in
  // addition to its System line.
  facts_.remote_akas = {{2, 5020, 9, 0}, {2, 5020, 10, 0}, {2, 5020, 10, 0}};
  facts_.remote_sysop = "Ivan Petrov";
  facts_.remote_listed = true;
  facts_.connect_speed = 33600;
  // With freq_max_time at 0 the file says Time -1. The two list paths name files in the work
  // directory, the request list after our main address.
  ASSERT_TRUE(host().write_session_info());
  std::string w = facts_.work_dir;
  EXPECT_EQ(read(settings_.flag_dir + "SESSION.INF"),
            "System 2:5020/9\nMode Calling\nAKA 2:5020/9\nAKA 2:5020/10\n"
            "SysOp Ivan Petrov\nBaud 33600\nSystemStatus LISTED\nRemoteStatus PROTECTED\n"
            "Time -1\nRequestList " +
                w + "139C0001.RQ\nResponseList " + w + "RESPONSE.FRQ\n");
  host().remove_session_info();
  EXPECT_FALSE(file_exists(settings_.flag_dir + "SESSION.INF"));
}

TEST_F(SessionFilesTest, SendWalkPassesOverDropsAndReadsSizes) {
  std::string pkt(100, '\0');
  put(root_ + "/out.pkt", pkt);
  put(root_ + "/empty.pkt", std::string(60, '\0'));
  put(root_ + "/file.zip", "zipdata");
  // The seven offered items make three files to send and four reports. The disabled and the
  // vanished entry leave no report, the packet without messages is reported but not handed out,
  // and the entry under later comes after the rest of the list is done.
  VectorSendList list;
  list.add({0, kSendItemDisabled, 7, root_ + "/file.zip", "", 1});             // duplicate
  list.add({kSendMustExistFlow, 0, 50, root_ + "/gone.zip", "", 2});       // vanished
  list.add({kSendNetmailPacket | 1, 0, 60, root_ + "/empty.pkt", "", 3});  // no messages
  list.add({kSendNetmailPacket | 1, 0, 100, root_ + "/out.pkt", "1234ABCD.PKT", 4});
  list.add({kSendMustExistFlow, 0, kSendSizeUnknown, root_ + "/file.zip", "", 5});
  list.later.push_back({0, 0, 7, root_ + "/file.zip", "LATE.ZIP", 6});
  // Built apart from host(), which always prepares with no send list.
  SessionFiles h(settings_, facts_, services_, clock_);
  h.prepare_transfer(&list);
  std::vector<std::string> walked;
  OutgoingEntry e;
  while (h.next_file_to_send(&e)) {
    walked.push_back(e.path + (e.send_as.empty() ? "" : ":" + e.send_as));
    SendReport r;
    r.result = kSendDelivered;
    h.file_sent(e, r);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{root_ + "/out.pkt:1234ABCD.PKT", root_ + "/file.zip",
                                              root_ + "/file.zip:LATE.ZIP"}));
  ASSERT_EQ(list.reports.size(), 4u);
  EXPECT_EQ(list.reports[0].entry.id, 3);     // the empty packet counts as sent
  EXPECT_EQ(list.reports[2].entry.size, 7u);  // 777 became the real size
  // The list holds the paths on disk, not the names sent, so file.zip is there twice; the empty
  // packet was never transferred and is missing.
  EXPECT_EQ(read(facts_.work_dir + "OUTBOUND.TMP"),
            root_ + "/out.pkt\r\n" + root_ + "/file.zip\r\n" + root_ + "/file.zip\r\n");
}

// A netmail packet (or any file) that was gone when its turn came, or that
// changed while it went out, is never reported sent: its messages stay
// unsent and the file where it is.
TEST_F(SessionFilesTest, FileGoneOrChangedIsNeverReportedSent) {
  put(root_ + "/changed.zip", "zipdata");
  VectorSendList list;
  // Without kSendMustExistFlow a vanished file is still handed out, unlike gone.zip in the test
  // before, so here it is the engine's report that tells the host about it.
  list.add({kSendNetmailPacket | 1, 0, 100, root_ + "/gone.pkt", "1234ABCD.PKT", 1});
  list.add({1, 0, 7, root_ + "/changed.zip", "", 2});
  SessionFiles h(settings_, facts_, services_, clock_);
  h.prepare_transfer(&list);
  OutgoingEntry e;
  ASSERT_TRUE(h.next_file_to_send(&e));
  SendReport gone;
  // The result alone says delivered in both reports; the missing and changed marks must outweigh
  // it, or the entry would be treated as sent.
  gone.result = kSendDelivered;  // what the engine reports for a missing file
  gone.missing = true;
  h.file_sent(e, gone);
  ASSERT_TRUE(h.next_file_to_send(&e));
  SendReport changed;
  changed.result = kSendDelivered;
  changed.changed = true;
  h.file_sent(e, changed);
  ASSERT_EQ(list.reports.size(), 2u);
  for (const auto& r : list.reports) EXPECT_EQ(r.result, kSendItemRefused) << r.entry.path;
  EXPECT_EQ(read(facts_.work_dir + "OUTBOUND.TMP"), "<missing>");
}

TEST_F(SessionFilesTest, PacketsAreReaddressedToTheSystemReached) {
  std::string pkt(200, '\0');
  // Each byte holds its own offset, so a byte that was altered by mistake shows at once: offset 24
  // must still read 24.
  for (int i = 0; i < 200; ++i) pkt[i] = static_cast<char>(i);
  put(root_ + "/x.out", pkt);
  std::unique_ptr<OutgoingFile> f = host().open_outgoing_file(root_ + "/x.out", "0000AAAA.PKT");
  ASSERT_TRUE(f);
  uint8_t h[200];
  ASSERT_EQ(f->read_at(0, h, 200), 200);
  // The five checks are the destination fields of the packet header, filled from the remote
  // 2:5020/9: node at 2, net at 22, zone at 36 and again at 48, point at 52.
  EXPECT_EQ(get_le16(h + 2), 9);
  EXPECT_EQ(get_le16(h + 22), 5020);
  EXPECT_EQ(get_le16(h + 36), 2);
  EXPECT_EQ(get_le16(h + 48), 2);
  EXPECT_EQ(get_le16(h + 52), 0);
  EXPECT_EQ(h[0], 0);
  EXPECT_EQ(h[24], 24);  // the rest of the header is untouched
  EXPECT_EQ(h[199], 199);
  // Other files are not touched.
  put(root_ + "/y.zip", pkt);
  f = host().open_outgoing_file(root_ + "/y.zip", "");
  ASSERT_EQ(f->read_at(0, h, 200), 200);
  EXPECT_EQ(h[2], 2);
  EXPECT_FALSE(host().open_outgoing_file(root_ + "/none", ""));
  EXPECT_TRUE(LogCapture::has({"Unable to open", "/none!"}));
}

TEST_F(SessionFilesTest, SlowTransferBelowMinimumSpeedEndsTheSession) {
  // At 50 bytes a second the transfer runs at half this minimum from the start, so only the
  // waiting time keeps it alive in the first loop.
  facts_.min_cps_in = 100;
  SessionFiles& h = host();
  IncomingDecision d = h.decide_incoming("SLOW.BIN", 1000000, kTime);
  std::unique_ptr<IncomingFile> f = h.open_incoming_file(d);
  ASSERT_TRUE(f);
  // 50 bytes a second: nothing is judged in the first 80 seconds.
  for (int s = 1; s <= 80; ++s) {
    clock_.advance_ms(1000);
    h.progress(false, s * 50, 1000000);
  }
  EXPECT_FALSE(h.abort_requested());
  // The limits are looked at no more than once in 10 seconds, so the end may come some seconds
  // after the 80th; 95 leaves room for at least one check.
  for (int s = 81; s <= 95 && !h.abort_requested(); ++s) {
    clock_.advance_ms(1000);
    h.progress(false, s * 50, 1000000);
  }
  EXPECT_TRUE(h.abort_requested());
  EXPECT_TRUE(LogCapture::has({"50 cps is below the minimum of 100."}));
  EXPECT_EQ(services_.hang_ups, std::vector<int>{2000});
}

TEST_F(SessionFilesTest, SessionLengthLimit) {
  services_.limit_minutes = 2;
  SessionFiles& h = host();
  // 119 seconds are just below the 2 minutes. The next step of 11 seconds brings the total to 130
  // and is also longer than the 10 seconds between checks, so that the second progress call really
  // looks.
  clock_.advance_ms(119000);
  h.progress(true, 1, 10);
  EXPECT_FALSE(h.abort_requested());
  clock_.advance_ms(11000);
  h.progress(true, 2, 10);
  EXPECT_TRUE(h.abort_requested());
  EXPECT_TRUE(LogCapture::has({"Session time limit of 2 min. reached"}));
}

TEST_F(SessionFilesTest, RestorePollOnlyWhenAnEventAsks) {
  host().restore_poll();
  EXPECT_TRUE(services_.polls.empty());
  ASSERT_EQ(services_.restore_asked.size(), 1u);
  EXPECT_FALSE(services_.restore_asked[0].second);  // answering: RESTOREIN
  services_.restore = 0x8000 | 0x002;
  // With a manual call target set, the poll goes to that node instead of the session's remote, and
  // the event asked for is the outgoing one although facts_.calling is still false.
  services_.manual = Address{2, 5020, 77, 0};
  host().restore_poll();
  ASSERT_EQ(services_.polls.size(), 1u);
  EXPECT_EQ(services_.polls[0].node, (Address{2, 5020, 77, 0}));
  EXPECT_EQ(services_.polls[0].attributes, 0x183);
  EXPECT_EQ(services_.polls[0].mode, 9);
  EXPECT_TRUE(services_.restore_asked[1].second);  // a manual call: RESTOREOUT
}

// Janus reports its request lists at the session's end, after the walk
// emptied the list and answers took the freed places: the late report
// reaches no other entry (a kill-sent answer stays), and the request still
// leaves the outbound.
TEST(OutboundSendListTest, LateReportOfARequestListTouchesNoOtherEntry) {
  testing::TempTree t("latereq");
  LogCapture log;
  FakeClock clock;
  OutboundDirs dirs;
  dirs.bink_outbound = t.path("outbound/");
  dirs.main_zone = 2;
  const Address remote{2, 5020, 100, 0};
  // The request list is a real file in the outbound of the remote; its path is cut back to the
  // part below the tree's root because the tree's write adds the root itself.
  const std::string req = bso_path_for_write(dirs, remote, ".REQ");
  ASSERT_TRUE(make_dirs(path_dir(req)).ok());
  t.write(req.substr(t.path().size()), "FILES.ZIP\r\n");
  t.write("answer.bin", "answer");
  SendListOptions options;
  SendListHooks hooks;
  OutboundSendList list(dirs, options, hooks, clock);
  ASSERT_EQ(list.build(remote, {}), 0);
  SendItem request;
  ASSERT_TRUE(list.next_request(&request));
  SendItem item;
  // Walks the list to its end, so that the request's place is free when the answer is added.
  while (list.next(&item)) {
  }
  SendEntry answer;
  // Delete after sending makes a misdirected report visible: if the late report were matched by
  // place, answer.bin would be removed without having been sent.
  answer.flags_a = kSendDelete;
  answer.path = t.path("answer.bin");
  ASSERT_EQ(list.list().add_entry(answer), 0) << "the answer takes the request's old place";
  // The report carries the item as it was handed out earlier, which has to be enough to recognise
  // the request although its place now belongs to the answer.
  list.after_send(request, kSendItemSent);
  EXPECT_TRUE(file_exists(t.path("answer.bin")));
  list.list().session_end_outbound();
  EXPECT_FALSE(file_exists(req)) << "the request went, it leaves the outbound";
}

}  // namespace
}  // namespace korvex
