// The korvex process on a binkp line against Debian's binkd over loopback:
// binkd calls korvex, korvex calls binkd from its queue (the substitution
// list's PHONE names the host and port), four binkd nodes call at once, and
// bad-input connections from a small client (a data frame before the
// password, a hostile M_FILE, an M_NUL flood, silent connections) end
// cleanly while a real session still completes. Files are compared byte for
// byte; the password never reaches korvex's log. Fails when binkd is missing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/line_support.h"

namespace korvex {
namespace {

using testing::ChildProcess;
using testing::now_ms;

constexpr const char* kBinkd = "/usr/sbin/binkd";
// Several tests search korvex's whole log for this text, so it has to be a string that no ordinary
// log line could contain.
constexpr const char* kPassword = "Binkp7Secret";

std::string address_of(int node) { return "2:5020/" + std::to_string(node); }
// File name stem of a node in the outbound directories: net and node as four hex digits each. The
// net is fixed, 5020 = 0x139c, so node 100 gives 139c0064 and node 200 gives 139c00c8.
std::string bso_name(int node) {
  char name[16];
  std::snprintf(name, sizeof name, "139c%04x", node);
  return name;
}
void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A file that cannot be opened reads as "", the same as an empty one. The polling in wait_log
// leans on this while korvex has not yet created its log.
std::string read_text(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}
// The ASSERT macros need a void function and return from this helper only: a failed write marks
// the test as failed, but the caller runs on unless it checks. An existing file is replaced.
void write_text(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
// The result is ignored, so an existing directory is fine. Parents are not made: the caller
// creates them first.
void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// A file directly in dir (or one level below) holding exactly data: its path, or "".
std::string holding(const std::string& dir, const std::string& data, int depth = 1) {
  // Matches by content and not by name, because a receiver may store a file under another name. A
  // directory that does not exist gives "", and depth counts the levels still allowed below dir: 0
  // looks at its own files only.
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // The programs under test may move or delete an entry between readdir and stat, so one that
    // has gone is skipped.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && read_text(path) == data) found = path;
    if (S_ISDIR(st.st_mode) && depth > 0 && found.empty()) found = holding(path, data, depth - 1);
    if (!found.empty()) break;
  }
  closedir(d);
  return found;
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Listens only to learn a port number, then closes the socket so that korvex or binkd can bind
// that port itself. Nothing reserves the number in between.
int free_port() {
  int port = 0;
  const int fd = testing::listen_loopback(&port);
  testing::close_fd(fd);
  return port;
}

// A type 2+ packet header from one node of net 5020 to another, then a body.
std::string packet(int from_node, int to_node, size_t body, uint32_t seed) {
  // The header is 58 bytes and everything not set below stays zero. With the body and the two
  // closing zero bytes, packet(200, 100, 3000, 7) is 58 + 3000 + 2 = 3060 bytes long.
  std::string h(58, '\0');
  // Fields are little-endian whatever the host's byte order: 5020 = 0x139C is stored as 9C 13.
  auto put16 = [&](size_t at, int v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  put16(0, from_node);
  put16(2, to_node);
  put16(4, 2026);
  put16(18, 2);
  put16(20, 5020);
  put16(22, 5020);
  // The zone is written twice, at 34/36 and again at 46/48, since the type 2+ layout has two
  // places for the pair.
  put16(34, 2);
  put16(36, 2);
  put16(46, 2);
  put16(48, 2);
  return h + testing::pattern(body, seed) + std::string(2, '\0');
}

// A binkp frame: command (id >= 0) or data (id < 0).
std::string frame(int id, const std::string& args) {
  std::string out;
  // The length counts the id byte of a command. frame(0, "SYS bad client") has 14 + 1 = 15 bytes,
  // so it starts 80 0F 00; frame(-1, "0123456789") starts 00 0A and the data follows directly.
  const size_t n = args.size() + (id >= 0 ? 1 : 0);
  // The top bit marks a command and the other 15 bits are the length, so args must keep n at or
  // below 32767 or the length would run into the flag.
  out.push_back(static_cast<char>((id >= 0 ? 0x80 : 0) | (n >> 8)));
  out.push_back(static_cast<char>(n & 0xFF));
  if (id >= 0) out.push_back(static_cast<char>(id));
  return out + args;
}

// Connects, sends bytes, and reads until korvex closes (true) or timeout_ms.
bool send_and_wait_close(int port, const std::string& bytes, int timeout_ms, std::string* got) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return false;
  if (!bytes.empty() &&
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    testing::close_fd(fd);
    return false;
  }
  const int64_t end = now_ms() + timeout_ms;
  bool closed = false;
  while (now_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 50 ms brings the loop back to the deadline check even when korvex sends
    // nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file and a read error both count as closed: when korvex closes with some of our bytes
    // unread, the connection may end in a reset instead of a plain end of file.
    if (n <= 0) {
      closed = true;
      break;
    }
    if (got) got->append(buf, static_cast<size_t>(n));
  }
  testing::close_fd(fd);
  return closed;
}

// The caller's handshake of 2:5020/101 with the plain password.
std::string login_101() {
  // M_NUL, M_ADR and M_PWD in the order a caller sends them. The login succeeds only in a test
  // that lists 101 among configure()'s peers, since that is what puts its password into
  // security.lst.
  return frame(0, "SYS bad client") + frame(1, "2:5020/101@fidonet") + frame(2, kPassword);
}

// korvex 2:5020/200 on a binkp line.
struct Korvex {
  // dir ends in a slash, so the code here appends file names to it directly. root must exist
  // already, and the subdirectories are made here so that a test can queue files before korvex
  // runs.
  explicit Korvex(const std::string& root) : dir(root + "/korvex/") {
    make_dir(dir);
    for (const char* d : {"packets", "inbound", "flags", "outbound", "files"}) make_dir(dir + d);
  }
  // Writes all that korvex reads from its directory, so it belongs before start(). Every peer gets
  // the same password; extra is appended to the control file as whole lines, each with its own
  // newline.
  void configure(int port, const std::vector<int>& peers, const std::string& subst = "",
                 const std::string& extra = "") {
    std::string ctl = "address 2:5020/200\nsysop Sysop of 2:5020/200\nPACKETS " + dir +
                      "packets\nFILES " + dir + "inbound\nFlag_Dir " + dir + "flags\n" +
                      "Bink_Outbound " + dir + "outbound\nSecurity " + dir + "security.lst\n" +
                      "SUBSTLIST " + dir + "subst.lst\nANSWER 0:00-23:59\n" +
                      "PORT binkp:127.0.0.1:" + std::to_string(port) + "\n" + extra;
    write_text(dir + "KORVEX.CTL", ctl);
    std::string security;
    for (int p : peers) security += address_of(p) + " " + kPassword + "\n";
    write_text(dir + "security.lst", security);
    write_text(dir + "subst.lst", subst);
    const std::string lng = read_text(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG");
    // read_text gives "" for a missing file, so this catches a build directory without the
    // language file before korvex is started.
    ASSERT_FALSE(lng.empty());
    write_text(dir + "KORVEX.LNG", lng);
  }
  bool start() {
    return child.start_headless({std::string(KORVEX_BIN_DIR) + "/korvex", "-DM"},
                                {"PATH=/usr/bin:/bin", "TZ=UTC", "KORVEX=" + dir},
                                dir + "console.out");
  }
  std::string log() const { return read_text(dir + "KORVEX.LOG"); }
  // Counts hits from the start of the log, not from the time of the call. To wait for a new copy
  // of a line that may be there already, take count_of first and ask for one more.
  bool wait_log(const std::string& part, int timeout_ms, size_t times = 1) const {
    const int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      if (count_of(log(), part) >= times) return true;
      pause_ms(50);
    }
    return false;
  }
  // What arrived: the inbound, or the work directory for packets.
  std::string received(const std::string& data) const {
    // Packets are searched two levels down, because they may lie in a task's work directory or in
    // BAD/ inside it, as in packets/K-$$-1/BAD.
    std::string p = holding(dir + "inbound", data);
    return p.empty() ? holding(dir + "packets", data, 2) : p;
  }
  std::string outbound(int peer, const char* ext) const {
    return dir + "outbound/" + bso_name(peer) + ext;
  }
  std::string dir;
  ChildProcess child;
};

// One binkd node 2:5020/<node> with its own directory.
struct Binkd {
  Binkd(const std::string& root, int node)
      : dir(root + "/binkd" + std::to_string(node) + "/"), node(node) {
    make_dir(dir);
    for (const char* d : {"out", "in", "tmp", "files"}) make_dir(dir + d);
  }
  void configure(int own_port, int korvex_port, const std::string& password) {
    // Both inbound settings name the same directory, so received() finds a file whether or not
    // binkd took the session as a secure one.
    const std::string c =
        "domain fidonet " + dir + "out 2\naddress " + address_of(node) + "@fidonet\n" +
        "sysname \"binkd " + std::to_string(node) + "\"\nsysop \"Bink Sysop\"\n" +
        "location \"Loopback\"\nnodeinfo 115200,TCP,BINKP\niport " + std::to_string(own_port) +
        "\nlisten 127.0.0.1\ncall-delay 1\nrescan-delay 1\ntry 1\nhold 0\ntimeout 60\n" +
        "inbound " + dir + "in\ninbound-nonsecure " + dir + "in\ntemp-inbound " + dir + "tmp\n" +
        "log " + dir + "binkd.log\nloglevel 6\nconlog 0\npid-file " + dir + "binkd.pid\n" +
        "node 2:5020/200@fidonet 127.0.0.1:" + std::to_string(korvex_port) + " " + password + "\n";
    write_text(dir + "binkd.conf", c);
    port = own_port;
  }
  // A packet and a kill-sent file waiting for korvex.
  void queue_for_korvex(const std::string& pkt, const std::string& file_data) {
    // 139c00c8 is bso_name(200), korvex's own node: a queue file is named after the node it is
    // meant for.
    write_text(dir + "out/139c00c8.out", pkt);
    // A name that fits 8.3: the inbound shortens longer ones, and files of
    // one name, size and date count as one file there.
    write_text(dir + "files/bk" + std::to_string(node) + ".bin", file_data);
    // The leading ^ asks binkd to delete the file once it is sent, which the first test checks
    // afterwards.
    write_text(dir + "out/139c00c8.flo", "^" + dir + "files/bk" + std::to_string(node) + ".bin\n");
  }
  bool poll_korvex() {
    // With -p binkd makes its calls and then exits, so a test can wait for the process and take
    // exit code 0 as a sign that binkd has finished.
    return child.start_headless({kBinkd, "-p", "-P", "2:5020/200", dir + "binkd.conf"},
                                {"PATH=/usr/bin:/bin", "TZ=UTC"}, dir + "console.out");
  }
  bool serve() {
    // With -s binkd only answers and does not end by itself, so the test has to stop it.
    return child.start_headless({kBinkd, "-s", dir + "binkd.conf"},
                                {"PATH=/usr/bin:/bin", "TZ=UTC"}, dir + "console.out");
  }
  std::string received(const std::string& data) const { return holding(dir + "in", data); }
  std::string log() const { return read_text(dir + "binkd.log"); }
  std::string dir;
  int node;
  int port = 0;
  ChildProcess child;
};

// Tests write the configuration and the queues first, then start korvex, then wait for its
// "listening on" line before anything connects. A binkd started earlier could find the port
// refused.
class BinkpE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(kBinkd)) GTEST_FAIL() << "binkd is not installed (Debian package binkd)";
    // mkdtemp fills in the X's in place, so this has to be a writable array. The resulting path
    // has dashes in it and is handed to korvex in the environment, not as an argument, where
    // korvex could read a dash as an option.
    char tmpl[] = "/tmp/kvx-binkp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    korvex_ = std::make_unique<Korvex>(root_);
    // Chosen before korvex is configured, because binkd's configuration needs the number too.
    korvex_port_ = free_port();
  }
  void TearDown() override {
    // korvex_ is null when SetUp stopped early. The process is ended first, so that it does not
    // write into the tree while it is being removed.
    if (korvex_ && korvex_->child.running()) korvex_->child.stop();
    std::string cmd = "rm -rf " + root_;
    // A failed test keeps its directory, with the logs and queues in it. This also covers a SetUp
    // that failed before root_ was set.
    if (!HasFailure()) (void)std::system(cmd.c_str());
  }
  // korvex's packet and kill-sent attach for a peer.
  std::pair<std::string, std::string> queue_at_korvex(int peer, uint32_t seed) {
    const std::string pkt = packet(200, peer, 3000, seed);
    write_text(korvex_->outbound(peer, ".out"), pkt);
    // Both size and content depend on the seed, so each peer's file is unlike the others and
    // holding() cannot mistake one for another: seed 101 gives 250101 bytes, seed 102 gives
    // 250102.
    const std::string data = testing::pattern(250000 + seed, seed + 1);
    const std::string path = korvex_->dir + "files/tobk" + std::to_string(peer) + ".bin";
    write_text(path, data);
    write_text(korvex_->outbound(peer, ".flo"), "^" + path + "\r\n");
    return {pkt, data};
  }

  std::string root_;
  std::unique_ptr<Korvex> korvex_;
  int korvex_port_ = 0;
};

TEST_F(BinkpE2eTest, BinkdCallsKorvexAndFilesGoBothWays) {
  korvex_->configure(korvex_port_, {100});
  auto [our_pkt, our_file] = queue_at_korvex(100, 7);
  Binkd bk(root_, 100);
  bk.configure(free_port(), korvex_port_, kPassword);
  const std::string their_pkt = packet(100, 200, 2000, 9);
  const std::string their_file = testing::pattern(180000, 10);
  bk.queue_for_korvex(their_pkt, their_file);
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on", 20000)) << korvex_->log();
  ASSERT_TRUE(bk.poll_korvex());
  // binkd's exit says nothing about korvex's end of the session, so korvex's own "complete" line
  // is awaited as well before any file is looked at.
  EXPECT_EQ(bk.child.wait_or_kill(60000), 0) << bk.log();
  ASSERT_TRUE(korvex_->wait_log("session with 2:5020/100 complete", 20000))
      << korvex_->log() << "\n--- binkd:\n"
      << bk.log();
  EXPECT_NE(bk.received(our_pkt), "") << bk.log();
  EXPECT_NE(bk.received(our_file), "") << bk.log();
  EXPECT_NE(korvex_->received(their_pkt), "") << korvex_->log();
  EXPECT_NE(korvex_->received(their_file), "") << korvex_->log();
  EXPECT_FALSE(exists(korvex_->dir + "files/tobk100.bin")) << "kill-sent attach left";
  EXPECT_FALSE(exists(korvex_->outbound(100, ".flo")));
  EXPECT_FALSE(exists(bk.dir + "out/139c00c8.out"));
  EXPECT_FALSE(exists(bk.dir + "files/bk100.bin"));
  korvex_->child.stop();
  // Read after the stop, so that lines written while korvex shuts down are searched for the
  // password too.
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("password accepted (CRAM-MD5)"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password reached the log";
}

TEST_F(BinkpE2eTest, KorvexCallsBinkdFromItsQueue) {
  Binkd bk(root_, 100);
  const int binkd_port = free_port();
  bk.configure(binkd_port, korvex_port_, kPassword);
  const std::string their_pkt = packet(100, 200, 2000, 19);
  const std::string their_file = testing::pattern(120000, 20);
  bk.queue_for_korvex(their_pkt, their_file);
  // binkd is started before korvex, which calls as soon as it finds the queue.
  ASSERT_TRUE(bk.serve());
  korvex_->configure(korvex_port_, {100},
                     "2:5020/100 PHONE 127.0.0.1:" + std::to_string(binkd_port) + " CM\n");
  auto [our_pkt, our_file] = queue_at_korvex(100, 17);
  // Crash flavour: called at once.
  ASSERT_EQ(
      std::rename(korvex_->outbound(100, ".out").c_str(), korvex_->outbound(100, ".cut").c_str()),
      0);
  // The attach list needs the same flavour as the packet. Both renames come before korvex starts,
  // so it never sees the ordinary names.
  ASSERT_EQ(
      std::rename(korvex_->outbound(100, ".flo").c_str(), korvex_->outbound(100, ".clo").c_str()),
      0);
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("session with 2:5020/100 complete", 60000))
      << korvex_->log() << "\n--- binkd:\n"
      << bk.log();
  // korvex logs its end of the session while binkd may still be moving the last file into its
  // inbound, and a serving binkd does not exit, so there is no exit to wait for.
  pause_ms(500);
  EXPECT_NE(bk.received(our_pkt), "") << bk.log();
  EXPECT_NE(bk.received(our_file), "") << bk.log();
  EXPECT_NE(korvex_->received(their_pkt), "") << korvex_->log();
  EXPECT_NE(korvex_->received(their_file), "") << korvex_->log();
  EXPECT_FALSE(exists(korvex_->dir + "files/tobk100.bin"));
  EXPECT_FALSE(exists(korvex_->outbound(100, ".clo")));
  EXPECT_FALSE(exists(korvex_->outbound(100, ".cut")));
  korvex_->child.stop();
  bk.child.stop();
  EXPECT_EQ(korvex_->log().find(kPassword), std::string::npos);
}

TEST_F(BinkpE2eTest, FourBinkdNodesCallAtOnceAndAllSessionsComplete) {
  korvex_->configure(korvex_port_, {101, 102, 103, 104});
  std::vector<std::unique_ptr<Binkd>> peers;
  std::vector<std::pair<std::string, std::string>> ours, theirs;
  for (int n = 101; n <= 104; ++n) {
    ours.push_back(queue_at_korvex(n, static_cast<uint32_t>(n)));
    auto bk = std::make_unique<Binkd>(root_, n);
    bk->configure(free_port(), korvex_port_, kPassword);
    theirs.emplace_back(packet(n, 200, 1500, static_cast<uint32_t>(n + 50)),
                        testing::pattern(400000 + n, static_cast<uint32_t>(n + 60)));
    bk->queue_for_korvex(theirs.back().first, theirs.back().second);
    peers.push_back(std::move(bk));
  }
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on", 20000)) << korvex_->log();
  // All four are started before the first is waited for; waiting inside this loop would run the
  // sessions one after another.
  for (auto& bk : peers) ASSERT_TRUE(bk->poll_korvex());
  for (auto& bk : peers) EXPECT_EQ(bk->child.wait_or_kill(90000), 0) << bk->log();
  for (size_t i = 0; i < peers.size(); ++i) {
    const int n = peers[i]->node;
    SCOPED_TRACE(n);
    EXPECT_TRUE(korvex_->wait_log("session with " + address_of(n) + " complete", 20000))
        << korvex_->log();
    EXPECT_NE(peers[i]->received(ours[i].first), "") << peers[i]->log();
    EXPECT_NE(peers[i]->received(ours[i].second), "") << peers[i]->log();
    // Each session has its own work directory; its packets join the task's
    // afterwards, under names of their own when binkd's names meet.
    // (The netmail import sets the test packets, which carry no real
    // messages, aside whole in BAD/ beside them.)
    const std::string work = korvex_->dir + "packets/K-$$-1";
    // Depth 0 accepts the packet only in the task's own directory or its BAD/, so a packet left
    // behind in a session's work directory fails here, where received() would still find it.
    EXPECT_TRUE(holding(work, theirs[i].first, 0) != "" ||
                holding(work + "/BAD", theirs[i].first, 0) != "")
        << korvex_->log();
    EXPECT_NE(korvex_->received(theirs[i].second), "");
  }
}

// Bad input from a small client while 100 silent connections are open: each
// bad connection ends with a clear log line, nothing lands outside the
// inbound, the silent ones are dropped after Binkp_Timeout, and a real binkd
// session in the middle of it completes.
TEST_F(BinkpE2eTest, BadConnectionsEndCleanlyAndARealSessionStillCompletes) {
  // The limit of 120 leaves room for the 100 silent connections, the binkd session and one bad
  // client at a time, so that none of them is turned away as busy.
  korvex_->configure(korvex_port_, {100, 101}, "", "Binkp_Sessions 120\nBinkp_Timeout 4\n");
  Binkd bk(root_, 100);
  bk.configure(free_port(), korvex_port_, kPassword);
  const std::string their_file = testing::pattern(150000, 31);
  bk.queue_for_korvex(packet(100, 200, 500, 30), their_file);
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on", 20000)) << korvex_->log();
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(testing::connect_loopback(korvex_port_));
  ASSERT_TRUE(bk.poll_korvex());

  struct Case {
    const char* what;
    std::string bytes;
    const char* log_line;
  };
  // Byte strings with a zero in them are given an explicit length, or they would end at it. FF FF
  // 00 announces a command of 32767 bytes while only 101 follow, so the refusal cannot wait for
  // the whole frame. In the path case the text \x2f is binkp's escape for a slash, so the name
  // decodes to ../../evil.txt.
  const Case cases[] = {
      {"data before the password", frame(-1, "0123456789"), "data frame before authentication"},
      {"empty command frame", std::string("\x80\x00", 2), "empty command frame"},
      {"overlong command frame", std::string("\xFF\xFF\x00", 3) + std::string(100, 'x'),
       "overlong command frame"},
      {"M_NUL flood",
       [] {
         std::string f;
         for (int i = 0; i < 400; ++i) f += frame(0, "TIME now");
         return f;
       }(),
       "M_NUL flood"},
      {"M_FILE with a path",
       login_101() + frame(3, "..\\x2f..\\x2fevil.txt 5 0 0") + frame(-1, "EVIL!"), "bad M_FILE"},
      {"M_FILE with a missing argument", login_101() + frame(3, "a.txt 5"), "bad M_FILE"},
      {"M_FILE with an overlong name", login_101() + frame(3, std::string(600, 'n') + " 5 0 0"),
       "bad M_FILE"},
      {"M_FILE with a negative size", login_101() + frame(3, "a.txt -5 0 0"), "bad M_FILE"},
      {"more data than the file's length",
       login_101() + frame(3, "big.txt 4 0 0") + frame(-1, "0123456789"), "more data than"},
      {"a wrong password", frame(1, "2:5020/101") + frame(2, "Wrong99"), "password error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four cases expect the same "bad M_FILE" text, so each must add a line of its own: when the
    // second of them starts, the count is 1 and the wait is for 2.
    const size_t before = count_of(korvex_->log(), c.log_line);
    // A close alone would not prove the point, since an idle connection is also dropped after
    // Binkp_Timeout; the log line checked next tells the reason.
    EXPECT_TRUE(send_and_wait_close(korvex_port_, c.bytes, 15000, nullptr)) << "not closed";
    EXPECT_TRUE(korvex_->wait_log(c.log_line, 10000, before + 1)) << korvex_->log();
  }
  EXPECT_EQ(bk.child.wait_or_kill(60000), 0) << bk.log();
  EXPECT_TRUE(korvex_->wait_log("session with 2:5020/100 complete", 20000)) << korvex_->log();
  EXPECT_NE(korvex_->received(their_file), "");
  // The silent ones are dropped after the time-out.
  EXPECT_TRUE(korvex_->wait_log("time-out, nothing from", 20000, 100)) << korvex_->log();
  // Closed only after the wait above: closing them earlier would end those sessions by a hang-up
  // and not by the time-out.
  for (int fd : silent) testing::close_fd(fd);
  // Nothing outside the inbound: no "evil" anywhere under the tree.
  EXPECT_EQ(std::system(("test -z \"$(find " + root_ + " -iname 'evil*')\"").c_str()), 0);
  EXPECT_TRUE(korvex_->child.running()) << "korvex ended";
  korvex_->child.stop();
  EXPECT_EQ(korvex_->log().find(kPassword), std::string::npos);
}

// Beyond Binkp_Sessions a caller is told M_BSY at once and the connection closes.
TEST_F(BinkpE2eTest, ConnectionsBeyondTheLimitAreToldBusy) {
  // The time-out of 30 seconds outlasts the pause and the 10 second wait below, so the two silent
  // callers still hold both places when the third one connects.
  korvex_->configure(korvex_port_, {101}, "", "Binkp_Sessions 2\nBinkp_Timeout 30\n");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on", 20000)) << korvex_->log();
  const int a = testing::connect_loopback(korvex_port_);
  const int b = testing::connect_loopback(korvex_port_);
  // Gives korvex time to accept both callers and count them as sessions.
  pause_ms(1500);
  std::string got;
  // Nothing is sent, so the refusal must come without any input from the caller. The text that
  // arrives before the close is collected for the next check.
  EXPECT_TRUE(send_and_wait_close(korvex_port_, "", 10000, &got));
  EXPECT_NE(got.find("Too many sessions"), std::string::npos) << got;
  EXPECT_TRUE(korvex_->wait_log("2 sessions running", 5000)) << korvex_->log();
  testing::close_fd(a);
  testing::close_fd(b);
}

// A listener on the IPv6 loopback: binkd calls korvex at [::1].
TEST_F(BinkpE2eTest, BinkdCallsKorvexOverIpv6) {
  korvex_->configure(korvex_port_, {100});
  std::string ctl = read_text(korvex_->dir + "KORVEX.CTL");
  const std::string v4 = "PORT binkp:127.0.0.1:";
  // The port number follows the replaced text and stays as it is. The text must be present:
  // replace() throws when find() returns npos.
  ctl.replace(ctl.find(v4), v4.size(), "PORT binkp:[::1]:");
  write_text(korvex_->dir + "KORVEX.CTL", ctl);
  Binkd bk(root_, 100);
  bk.configure(free_port(), korvex_port_, kPassword);
  std::string conf = read_text(bk.dir + "binkd.conf");
  const std::string node = "127.0.0.1:" + std::to_string(korvex_port_);
  conf.replace(conf.find(node), node.size(), "[::1]:" + std::to_string(korvex_port_));
  write_text(bk.dir + "binkd.conf", conf);
  const std::string their_file = testing::pattern(70000, 41);
  bk.queue_for_korvex(packet(100, 200, 500, 40), their_file);
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on ::1:", 20000)) << korvex_->log();
  ASSERT_TRUE(bk.poll_korvex());
  EXPECT_EQ(bk.child.wait_or_kill(60000), 0) << bk.log();
  ASSERT_TRUE(korvex_->wait_log("session with 2:5020/100 complete", 20000))
      << korvex_->log() << "\n--- binkd:\n"
      << bk.log();
  EXPECT_NE(korvex_->log().find("incoming from [::1]:"), std::string::npos) << korvex_->log();
  EXPECT_NE(korvex_->received(their_file), "");
}

// binkd calls korvex with a request list: the files found in korvex's
// request directory go back in the same session, byte for byte.
TEST_F(BinkpE2eTest, BinkdRequestsFilesFromKorvex) {
  const std::string files = korvex_->dir + "public/";
  make_dir(files);
  const std::string one = testing::pattern(70000, 61), two = testing::pattern(1234, 62);
  write_text(files + "ONE.BIN", one);
  write_text(files + "TWO.BIN", two);
  write_text(korvex_->dir + "freqdirs.lst", files + "\n");
  korvex_->configure(korvex_port_, {100}, "",
                     "FREQ_DIR " + korvex_->dir + "freqdirs.lst\nFREQ_Nodes All\nFREQ_Number 5\n");
  Binkd bk(root_, 100);
  bk.configure(free_port(), korvex_port_, kPassword);
  // A request list is named after the node it goes to, here 5020/200, and holds one file name per
  // line.
  write_text(bk.dir + "out/139c00c8.req", "ONE.BIN\r\nTWO.BIN\r\n");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on", 20000)) << korvex_->log();
  ASSERT_TRUE(bk.poll_korvex());
  EXPECT_EQ(bk.child.wait_or_kill(60000), 0) << bk.log();
  ASSERT_TRUE(korvex_->wait_log("session with 2:5020/100 complete", 20000))
      << korvex_->log() << "\n--- binkd:\n"
      << bk.log();
  EXPECT_NE(bk.received(one), "") << korvex_->log() << "\n--- binkd:\n" << bk.log();
  EXPECT_NE(bk.received(two), "") << bk.log();
  // Unlike a kill-sent attach, a requested file must still be there, unchanged, after it was sent.
  EXPECT_EQ(read_text(files + "ONE.BIN"), one) << "a served file stays";
}

// Asked to end while a caller says nothing: the session stops at once and
// the task ends with the operator's errorlevel, not after Binkp_Timeout.
TEST_F(BinkpE2eTest, TaskEndStopsARunningSession) {
  // With 300 seconds of allowed silence, an end within the 10 seconds checked below cannot come
  // from the time-out.
  korvex_->configure(korvex_port_, {101}, "", "Binkp_Timeout 300\n");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_log("binkp: listening on", 20000)) << korvex_->log();
  const int fd = testing::connect_loopback(korvex_port_);
  // The stop must meet a session that is already running; without this wait korvex might be asked
  // to end while it is still idle.
  ASSERT_TRUE(korvex_->wait_log("binkp: incoming from", 10000)) << korvex_->log();
  const int64_t start = now_ms();
  EXPECT_EQ(korvex_->child.stop(), 10) << korvex_->log();
  EXPECT_LT(now_ms() - start, 10000);
  EXPECT_NE(korvex_->log().find("the task ends, session stopped"), std::string::npos)
      << korvex_->log();
  // The connection stays open until every check is done, so the session cannot have ended because
  // the caller left.
  testing::close_fd(fd);
}

}  // namespace
}  // namespace korvex
