// The call queue through real korvex processes on virtual modems (loopback
// TCP): a node calls by itself the nodes it has mail for, crash before
// normal, never for hold mail; a node that cannot be reached is marked
// undialable and left alone; a master and a slave task on one outbound call
// each node once; the queue saved at exit comes back at the next start, and
// a damaged saved queue is replaced by a scan. Files are compared byte for
// byte; the queues are read from the QUEUE.$$$ each process writes at exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/line_support.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::ChildProcess;

using testing::now_ms;

void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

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

void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string address_of(int node) { return "2:5020/" + std::to_string(node); }
// The BSO base name of 2:5020/node (net 5020 is 0x139c).
std::string bso_name(int node) {
  char name[16];
  std::snprintf(name, sizeof name, "139c%04x", node);
  return name;
}

int free_tcp_port() {
  int port = 0;
  int fd = testing::listen_loopback(&port);
  testing::close_fd(fd);
  return port;
}

// A type 2+ packet header from one node of net 5020 to another, a body.
std::string packet(int from, int to, size_t body, uint32_t seed) {
  std::string h(58, '\0');
  auto put16 = [&](size_t at, int v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  put16(0, from);
  put16(2, to);
  put16(4, 2026);
  put16(18, 2);
  put16(20, 5020);
  put16(22, 5020);
  put16(34, 2);
  put16(36, 2);
  put16(46, 2);
  put16(48, 2);
  return h + testing::pattern(body, seed) + std::string(2, '\0');
}

// The addresses of the entries of a saved queue file ("QUEUE.$$$"), each
// with its 74-byte record; empty when the file is not a saved queue.
std::map<std::string, std::string> saved_queue(const std::string& path) {
  std::map<std::string, std::string> out;
  const std::string data = read_text(path);
  if (data.size() < 2 || data[0] != 18 || data[1] != 0) return out;
  for (size_t at = 2; at + 74 <= data.size(); at += 74) {
    auto field = [&](size_t off) {
      return static_cast<int16_t>(static_cast<uint8_t>(data[at + off]) |
                                  (static_cast<uint8_t>(data[at + off + 1]) << 8));
    };
    std::string a = std::to_string(field(8)) + ":" + std::to_string(field(10)) + "/" +
                    std::to_string(field(12));
    if (field(14) != 0) a += "." + std::to_string(field(14));
    out[a] = data.substr(at, 74);
  }
  return out;
}

// The parts of a record that a scan fixes: addresses and sizes (bytes 8..15
// and 18..61), not the marks' times, the state or the change signatures.
std::string record_sizes(const std::string& record) {
  return record.substr(8, 8) + record.substr(18, 44);
}

// A korvex node in a directory of its own, run headless. Outbound, packets
// and flags may be shared with another task (a master and a slave).
class Node {
 public:
  Node(const std::string& root, std::string name, int node)
      : dir(root + "/" + name + "/"), node(node) {
    make_dir(dir);
    for (const char* d : {"packets", "inbound", "flags", "outbound", "files"}) make_dir(dir + d);
    packets = dir + "packets/";
    outbound = dir + "outbound/";
    flags = dir + "flags/";
  }

  // KORVEX.CTL: answering on the virtual modem at port (0: any free one),
  // the password "Secret" for every peer, peers with their numbers in the
  // substitution list.
  void configure(int port, const std::map<int, std::string>& phones, const std::string& extra = "") {
    std::string ctl = "address " + address_of(node) + "\n";
    ctl += "sysop Sysop of " + address_of(node) + "\n";
    ctl += "PACKETS " + packets + "\nFILES " + dir + "inbound\nFlag_Dir " + flags + "\n";
    ctl += "Bink_Outbound " + outbound + "\nSecurity " + dir + "security.lst\n";
    ctl += "SUBSTLIST " + dir + "subst.lst\n";
    ctl += "ANSWER 0:00-23:59\nAnswer_Ring 1\nBAUD 38400\nCIRCLE 2\n";
    ctl += "PORT tcp:127.0.0.1:" + std::to_string(port) + "\n" + extra;
    write_text(dir + "KORVEX.CTL", ctl);
    std::string security, subst;
    for (int peer : {100, 101, 102, 103, 104, 105, 200, 201, 202}) {
      security += address_of(peer) + " Secret\n";
    }
    for (const auto& [peer, phone] : phones) {
      subst += address_of(peer) + " PHONE " + phone + " CM\n";
    }
    write_text(dir + "security.lst", security);
    write_text(dir + "subst.lst", subst);
    const std::string lng = read_text(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG");
    ASSERT_FALSE(lng.empty());
    write_text(dir + "KORVEX.LNG", lng);
  }

  bool start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {std::string(KORVEX_BIN_DIR) + "/korvex", "-DM"};
    argv.insert(argv.end(), args.begin(), args.end());
    return child.start_headless(argv, {"PATH=/usr/bin:/bin", "TZ=UTC", "KORVEX=" + dir},
                                dir + "console.out");
  }
  int stop() { return child.stop(); }

  std::string log() const { return read_text(dir + "KORVEX.LOG"); }
  bool wait_log(const std::string& part, int timeout_ms, int times = 1) const {
    const int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      if (count_of(log(), part) >= times) return true;
      pause_ms(50);
    }
    return false;
  }
  bool wait_ready() const { return wait_log("Modem: OK", 20000); }
  // Where a received file with exactly these bytes is: inbound or packets.
  bool received(const std::string& data) const {
    for (const std::string& d : {dir + "inbound", packets + "K-$$-1", packets + "K-$$-2",
                                 packets + "K-$$-1/BAD", packets + "K-$$-2/BAD"}) {
      std::string cmd = "ls '" + d + "' 2>/dev/null";
      FILE* p = popen(cmd.c_str(), "r");
      if (p == nullptr) continue;
      char name[512];
      bool found = false;
      while (!found && std::fgets(name, sizeof name, p) != nullptr) {
        std::string n(name);
        while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
        found = read_text(d + "/" + n) == data;
      }
      pclose(p);
      if (found) return true;
    }
    return false;
  }
  std::map<std::string, std::string> saved() const { return saved_queue(packets + "QUEUE.$$$"); }

  std::string dir, packets, outbound, flags;
  int node;
  ChildProcess child;
};

class QueueE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir("queue");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    nodes_.clear();
    if (HasFailure()) {
      std::printf("kept for inspection: %s\n", root_.c_str());
    } else {
      testing::remove_tree(root_);
    }
  }
  Node& node(const std::string& name, int number) {
    nodes_.push_back(std::make_unique<Node>(root_, name, number));
    return *nodes_.back();
  }
  // An answering korvex for node number at a free port; returns the port.
  int answering(const std::string& name, int number, Node** out = nullptr,
                const std::string& extra = "", const std::string& subst = "") {
    const int port = free_tcp_port();
    Node& n = node(name, number);
    n.configure(port, {}, extra);
    if (!subst.empty()) write_text(n.dir + "subst.lst", subst);
    EXPECT_TRUE(n.start());
    EXPECT_TRUE(n.wait_ready()) << n.log();
    if (out != nullptr) *out = &n;
    return port;
  }
  static std::string phone(int port) { return "127.0.0.1:" + std::to_string(port); }

  std::string root_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Node 100 has mail of every flavour for 200 and crash mail for 201, hold
// mail only for 202. It calls 201 first, then 200, never 202; each session
// carries the mail byte for byte; at the end its queue holds only 202, and
// 200's queue no longer holds the mail it had for 100.
TEST_F(QueueE2E, NodeCallsItsQueueCrashFirstAndNeverForHoldMail) {
  Node* b = nullptr;
  Node* c = nullptr;
  const int port_b = answering("b", 200, &b);
  const int port_c = answering("c", 201, &c);
  const int port_hold = free_tcp_port();  // nobody answers there

  Node& a = node("a", 100);
  a.configure(0, {{200, phone(port_b)}, {201, phone(port_c)}, {202, phone(port_hold)}});
  std::map<std::string, std::string> for_b;
  const char* kFlavours[] = {".out", ".dut", ".hut"};
  uint32_t seed = 1;
  for (const char* ext : kFlavours) {
    for_b[ext] = packet(100, 200, 500 + 100 * seed, seed);
    write_text(a.outbound + bso_name(200) + ext, for_b[ext]);
    ++seed;
  }
  // Netmail the packer left in the own outbound, with its message index.
  const std::string own_b = packet(100, 200, 450, 20);
  write_text(a.packets + "6090E162.PKT", own_b);
  write_text(a.packets + "6090E162.MDX", std::string("\x01\x00\x01\x00", 4));
  const std::string file_b = testing::pattern(20000, 77);
  write_text(a.dir + "files/tob.bin", file_b);
  write_text(a.outbound + bso_name(200) + ".flo", "^" + a.dir + "files/tob.bin\r\n");
  const std::string crash_c = packet(100, 201, 800, 9);
  write_text(a.outbound + bso_name(201) + ".cut", crash_c);
  write_text(a.outbound + bso_name(202) + ".hut", packet(100, 202, 300, 10));
  // 200 has mail for 100 too: it goes in the session 100 starts.
  const std::string back = packet(200, 100, 900, 11);
  write_text(b->outbound + bso_name(100) + ".out", back);

  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b->wait_log("Incoming call: CONNECT", 30000)) << a.log();
  ASSERT_TRUE(c->wait_log("Incoming call: CONNECT", 30000)) << a.log();
  // Both sessions over: 100 resets its modem after each call; then two
  // CIRCLEs more, in which the hold node stays uncalled.
  ASSERT_TRUE(a.wait_log("Modem: ATZ", 40000, 3)) << a.log();
  pause_ms(4500);
  EXPECT_EQ(a.stop(), 10);
  EXPECT_EQ(b->stop(), 10);
  EXPECT_EQ(c->stop(), 10);

  const std::string log = a.log();
  const size_t call_c = log.find(address_of(201) + ",");
  const size_t call_b = log.find(address_of(200) + ",");
  ASSERT_NE(call_c, std::string::npos) << log;
  ASSERT_NE(call_b, std::string::npos) << log;
  EXPECT_LT(call_c, call_b) << "crash mail first:\n" << log;
  EXPECT_EQ(log.find(address_of(202) + ","), std::string::npos) << log;
  for (const char* ext : {".out", ".dut"}) EXPECT_TRUE(b->received(for_b[ext])) << ext;
  EXPECT_TRUE(b->received(file_b));
  EXPECT_TRUE(b->received(own_b));
  EXPECT_FALSE(exists(a.packets + "6090E162.PKT"));
  EXPECT_TRUE(c->received(crash_c));
  EXPECT_TRUE(a.received(back));
  EXPECT_FALSE(exists(a.outbound + bso_name(201) + ".cut"));
  EXPECT_FALSE(exists(b->outbound + bso_name(100) + ".out"));

  // What each queue held when its process ended.
  std::map<std::string, std::string> left = a.saved();
  EXPECT_EQ(left.count(address_of(201)), 0u);
  EXPECT_EQ(left.count(address_of(202)), 1u);
  EXPECT_EQ(b->saved().count(address_of(100)), 0u);
}

// Node 103 cannot be reached: after two failed dials it is marked
// undialable, logged once, and dialled no more.
TEST_F(QueueE2E, UnreachableNodeIsMarkedUndialableAndLeftAlone) {
  const int closed = free_tcp_port();
  Node& a = node("a", 100);
  a.configure(0, {{103, phone(closed)}},
              "AttemptOn NO CARRIER\nUndial_On_CallTries 2\nCIRCLE 1\n");
  write_text(a.outbound + bso_name(103) + ".out", packet(100, 103, 100, 1));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.wait_log("marked undialable", 60000)) << a.log();
  pause_ms(4000);  // several CIRCLEs more
  EXPECT_EQ(a.stop(), 10);
  const std::string log = a.log();
  EXPECT_EQ(count_of(log, "2 call attempts reached, " + address_of(103) + " marked undialable"), 1)
      << log;
  const size_t marked = log.find("marked undialable");
  EXPECT_EQ(log.find(address_of(103) + ",", marked), std::string::npos)
      << "dialled after the mark:\n" << log;
  // The mark outlives the run in the queue flags file; the mail waits.
  EXPECT_TRUE(exists(a.dir + "QFLAGS.$01"));
  EXPECT_EQ(a.saved().count(address_of(103)), 1u);
}

// A master and a slave task share one outbound and one flag directory and
// have mail for three nodes: each node is called once, by one of them.
TEST_F(QueueE2E, MasterAndSlaveCallEachNodeOnce) {
  std::map<int, std::string> phones;
  std::vector<Node*> peers;
  for (int n : {200, 201, 202}) {
    Node* p = nullptr;
    phones[n] = phone(answering("peer" + std::to_string(n), n, &p));
    peers.push_back(p);
  }
  Node& master = node("master", 100);
  Node& slave = node("slave", 100);
  // The slave works on the master's outbound, packets and flags.
  slave.packets = master.packets;
  slave.outbound = master.outbound;
  slave.flags = master.flags;
  master.configure(0, phones, "TASK_Mode MASTER\n");
  slave.configure(0, phones, "TASK_Mode SLAVE\n");
  std::map<int, std::string> mail;
  for (int n : {200, 201, 202}) {
    mail[n] = packet(100, n, 700 + n, static_cast<uint32_t>(n));
    write_text(master.outbound + bso_name(n) + ".out", mail[n]);
  }
  ASSERT_TRUE(master.start({"-N1"}));
  ASSERT_TRUE(master.wait_ready());
  ASSERT_TRUE(slave.start({"-N2"}));
  for (Node* p : peers) {
    ASSERT_TRUE(p->wait_log("Incoming call: CONNECT", 60000))
        << "master:\n" << master.log() << "slave:\n" << slave.log();
  }
  // Everything sent: the outbound is empty; then some CIRCLEs more.
  const int64_t end = now_ms() + 30000;
  while (now_ms() < end && (exists(master.outbound + bso_name(200) + ".out") ||
                            exists(master.outbound + bso_name(201) + ".out") ||
                            exists(master.outbound + bso_name(202) + ".out"))) {
    pause_ms(100);
  }
  pause_ms(5000);
  EXPECT_EQ(slave.stop(), 10);
  EXPECT_EQ(master.stop(), 10);
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(address_of(peers[i]->node));
    EXPECT_EQ(peers[i]->stop(), 10);
    EXPECT_EQ(count_of(peers[i]->log(), "Incoming call: CONNECT"), 1) << peers[i]->log();
    EXPECT_TRUE(peers[i]->received(mail[peers[i]->node]));
  }
  const int by_master = count_of(master.log(), "Outgoing call connected");
  const int by_slave = count_of(slave.log(), "Outgoing call connected");
  EXPECT_EQ(by_master + by_slave, 3) << master.log() << slave.log();
  EXPECT_TRUE(master.saved().empty());
}

// The queue saved at exit comes back at the next start as a fresh scan would
// make it; a truncated or foreign QUEUE.$$$ is refused with a log line and
// the outbound scanned instead.
TEST_F(QueueE2E, SavedQueueComesBackAndDamagedOneIsReplacedByAScan) {
  Node& a = node("a", 100);
  // Nodes without numbers: listed in the queue, never called.
  a.configure(0, {});
  write_text(a.outbound + bso_name(200) + ".out", packet(100, 200, 1000, 1));
  write_text(a.outbound + bso_name(201) + ".hut", packet(100, 201, 600, 2));
  make_dir(a.outbound + bso_name(202) + ".pnt");
  write_text(a.outbound + bso_name(202) + ".pnt/00000005.clo", "");
  make_dir(a.dir + "outbound.003");
  write_text(a.dir + "outbound.003/00070008.req", "FILES\r\n");

  auto run_once = [&](const std::string& expect_in_log) {
    EXPECT_TRUE(a.start());
    EXPECT_TRUE(a.wait_ready());
    if (!expect_in_log.empty()) {
      EXPECT_TRUE(a.wait_log(expect_in_log, 5000)) << a.log();
    }
    pause_ms(500);
    EXPECT_EQ(a.stop(), 10);
    return a.saved();
  };
  // First run: nothing saved, the outbound is scanned.
  const std::map<std::string, std::string> first = run_once("Rescanning the whole outbound");
  ASSERT_EQ(first.size(), 4u) << a.log();
  for (const char* addr : {"2:5020/200", "2:5020/201", "2:5020/202.5", "3:7/8"}) {
    EXPECT_EQ(first.count(addr), 1u) << addr;
  }
  // Second run: restored, no scan of the whole outbound; the same queue.
  const int scans = count_of(a.log(), "Rescanning the whole outbound");
  const std::map<std::string, std::string> second = run_once("");
  EXPECT_EQ(count_of(a.log(), "Rescanning the whole outbound"), scans);
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [addr, record] : first) {
    ASSERT_EQ(second.count(addr), 1u) << addr;
    EXPECT_EQ(record_sizes(second.at(addr)), record_sizes(record)) << addr;
  }
  // Damaged saved queues: refused, logged, scanned instead, the same result.
  const std::string saved = read_text(a.packets + "QUEUE.$$$");
  const std::string map = read_text(a.packets + "MAILMAP.$$$");
  const std::string damaged[] = {saved.substr(0, saved.size() - 30),
                                 std::string("\x21\x00", 2) + saved.substr(2)};
  for (const std::string& bad : damaged) {
    write_text(a.packets + "QUEUE.$$$", bad);
    write_text(a.packets + "MAILMAP.$$$", map);
    const int refused = count_of(a.log(), "QUEUE.$$$:");
    const std::map<std::string, std::string> again = run_once("Rescanning the whole outbound");
    EXPECT_EQ(count_of(a.log(), "QUEUE.$$$:"), refused + 1) << a.log();
    ASSERT_EQ(again.size(), first.size());
    for (const auto& [addr, record] : first) {
      ASSERT_EQ(again.count(addr), 1u) << addr;
      EXPECT_EQ(record_sizes(again.at(addr)), record_sizes(record)) << addr;
    }
  }
}

// The calling node finds its peers in a nodelist that the real knc
// compiled: the nodelist phone 7-095-<port> is translated by the Dial table
// to <port>, the substitution list gives the nodes the dial command
// "ATD127.0.0.1:", so the virtual modem's ATD reaches the peer's loopback
// port and the session carries the mail. 201 is listed with an online
// window that opens at the next minute: it is not called before that and is
// called once it opens. 202 is listed as unpublished and never called.
// 200's substitution entry sets a setting for its session and hides the
// caller's AKA in net 50 from it; 201 sees that AKA.
TEST_F(QueueE2E, NodelistNodesAreDialledWithTheirTranslatedPhonesInTheirWindows) {
  Node* b = nullptr;
  Node* c = nullptr;
  // Every node logs the other's AKAs in net 50 as not accepted. 200 hides
  // its own from the caller, as its substitution entry for 100 says.
  const int port_b = answering("b", 200, &b, "Accept_AKAs !2:50/*\nAKA 2:50/200\n",
                               "2:5020/100 HideAKA 2:50/*\n");
  const int port_c = answering("c", 201, &c, "Accept_AKAs !2:50/*\nAKA 2:50/201\n");

  Node& a = node("a", 100);
  const std::string nl = a.dir + "nodelist/";
  make_dir(nl);
  // 201's window: from the next whole minute (UTC; the processes run with
  // TZ=UTC), at least 20 seconds away, for half an hour.
  time_t now = time(nullptr);
  time_t opens = (now / 60 + 1) * 60;
  if (opens - now < 20) opens += 60;
  struct tm at;
  gmtime_r(&opens, &at);
  const int start = at.tm_hour * 100 + at.tm_min;
  time_t closes = opens + 30 * 60;
  gmtime_r(&closes, &at);
  const int end = at.tm_hour * 100 + at.tm_min;
  char oh[64];
  std::snprintf(oh, sizeof oh, "OH:0.%04d-0.%04d", start, end);
  write_text(nl + "knc.ctl", "address 2:5020/100\nNODELIST net.lst\n");
  write_text(nl + "net.lst",
             "Zone,2,Zone_Two,Europe,Coordinator,7-095-000-0000,9600,CM\r\n"
             "Host,5020,Moscow,Moscow,Host_Sysop,7-095-111-1111,9600,CM\r\n"
             ",200,Peer_B,Moscow,Sysop_B,7-095-" + std::to_string(port_b) + ",33600,CM,V34\r\n"
             ",201,Peer_C,Moscow,Sysop_C,7-095-" + std::to_string(port_c) + ",33600,V34," + oh + "\r\n"
             ",202,Peer_D,Moscow,Sysop_D,-Unpublished-,300,CM\r\n");
  const std::string knc = "cd '" + nl + "' && KORVEX='" + nl + "' '" KORVEX_BIN_DIR "/knc' -F > knc.out 2>&1";
  ASSERT_EQ(std::system(knc.c_str()), 0) << read_text(nl + "knc.out");

  a.configure(0, {},
              "NODELISTPath " + nl + "\nDial 7-095-=\nCountry 7\nAKA 2:50/100\n"
              "Accept_AKAs !2:50/*\n");
  write_text(a.dir + "subst.lst",
             "2:5020/* DIAL ATD127.0.0.1:\n"
             "2:5020/200 SET ZPause=3 SET No_Such_Keyword=1 SET bbsname=SetFor200 "
             "HideAKA 2:50/*\n");
  const std::string for_b = packet(100, 200, 1500, 31);
  const std::string for_c = packet(100, 201, 1700, 32);
  write_text(a.outbound + bso_name(200) + ".out", for_b);
  write_text(a.outbound + bso_name(201) + ".out", for_c);
  write_text(a.outbound + bso_name(202) + ".out", packet(100, 202, 300, 33));

  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b->wait_log("Incoming call: CONNECT", 30000)) << a.log();
  // Until its window opens 201 waits.
  while (time(nullptr) < opens - 3) {
    ASSERT_EQ(c->log().find("Incoming call"), std::string::npos)
        << "called before its window opened:\n" << a.log();
    pause_ms(500);
  }
  ASSERT_TRUE(c->wait_log("Incoming call: CONNECT", 90000)) << a.log();
  EXPECT_GE(time(nullptr), opens);
  ASSERT_TRUE(a.wait_log("Modem: ATZ", 40000, 3)) << a.log();
  pause_ms(3000);
  EXPECT_EQ(a.stop(), 10);
  EXPECT_EQ(b->stop(), 10);
  EXPECT_EQ(c->stop(), 10);

  const std::string log = a.log();
  EXPECT_NE(log.find(address_of(200) + ", ATD127.0.0.1:" + std::to_string(port_b)),
            std::string::npos) << log;
  EXPECT_NE(log.find(address_of(201) + ", ATD127.0.0.1:" + std::to_string(port_c)),
            std::string::npos) << log;
  EXPECT_EQ(log.find(address_of(202) + ","), std::string::npos) << log;
  EXPECT_TRUE(b->received(for_b));
  EXPECT_TRUE(c->received(for_c));
  EXPECT_FALSE(exists(a.outbound + bso_name(200) + ".out"));
  EXPECT_FALSE(exists(a.outbound + bso_name(201) + ".out"));
  // 200's own settings were applied for its session, a bad one refused.
  EXPECT_EQ(count_of(log, "Node setting 'ZPause'='3'"), 1) << log;
  // ... before our packet went: 200 reads the system name set for it, 201
  // the configured one.
  EXPECT_EQ(count_of(b->log(), "System: SetFor200"), 1) << b->log();
  EXPECT_EQ(count_of(c->log(), "SetFor200"), 0) << c->log();
  EXPECT_EQ(count_of(log, "SET No_Such_Keyword=1 for 2:5020/200: not a keyword"), 1) << log;
  EXPECT_EQ(count_of(b->log(), "AKA not accepted: 2:50/100"), 0) << b->log();
  EXPECT_EQ(count_of(c->log(), "AKA not accepted: 2:50/100"), 1) << c->log();
  EXPECT_EQ(count_of(log, "AKA not accepted: 2:50/200"), 0) << log;
  EXPECT_EQ(count_of(log, "AKA not accepted: 2:50/201"), 1) << log;
  // The unpublished node keeps its mail in the queue.
  EXPECT_EQ(a.saved().count(address_of(202)), 1u);
}

}  // namespace
}  // namespace korvex
