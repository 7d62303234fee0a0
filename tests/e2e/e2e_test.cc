// Whole mail sessions between real processes: ifcico calling the korvex
// process over the virtual modem (loopback TCP) and through the line
// simulator's two Hayes modems on pseudo-terminals; korvex_dial (the mailer's
// main loop, dialogue and session on a korvex configuration) calling ifcico
// over TCP and through a modem on a pseudo-terminal, and calling another
// korvex; a refused password; hostile file names. Files are compared byte for
// byte on both sides. Fails when ifcico, socat or python3 is missing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "netmail/stored_message.h"
#include "platform/platform.h"
#include "testing/child_process.h"
#include "testing/line_support.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::ChildProcess;

using testing::now_ms;

constexpr const char* kIfcico = "/usr/lib/ifmail/ifcico";

// korvex is 2:5020/200, ifcico 2:5020/100; a second korvex 2:5020/300.
constexpr int kKorvexNode = 200;
constexpr int kIfcicoNode = 100;
constexpr int kOtherKorvexNode = 300;

// The BSO base name of 2:5020/node (net 5020 is 0x139c).
std::string bso_name(int node) {
  char name[16];
  std::snprintf(name, sizeof name, "139c%04x", node);
  return name;
}
std::string address_of(int node) { return "2:5020/" + std::to_string(node); }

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

// Plain files directly in dir.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  return names;
}

// The name of the file in dir holding exactly data, or "".
std::string holding(const std::string& dir, const std::string& data) {
  for (const std::string& name : files_in(dir)) {
    if (read_text(dir + "/" + name) == data) return name;
  }
  return "";
}

// Configuration lines, each ended by a line feed.
template <size_t N>
std::string joined(const std::string (&lines)[N]) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int free_tcp_port() {
  int port = 0;
  int fd = testing::listen_loopback(&port);
  testing::close_fd(fd);
  return port;
}

// True once something listens on 127.0.0.1:port (from /proc/net/tcp).
bool listening(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  const std::string table = read_text("/proc/net/tcp");
  for (size_t at = table.find(want); at != std::string::npos; at = table.find(want, at + 1)) {
    // local address, remote address, state (0A: LISTEN)
    if (table.compare(at + 27, 3, " 0A") == 0) return true;
  }
  return false;
}

bool wait_listening(int port, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (listening(port)) return true;
    pause_ms(20);
  }
  return false;
}

// Reads from fd until `want` arrived (returned with what came before), the
// peer closed (*closed) or timeout_ms passed.
std::string read_fd_until(int fd, const std::string& want, int timeout_ms, bool* closed) {
  std::string got;
  *closed = false;
  const int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end && got.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// How often part occurs in text.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool have_ifcico() { return exists(kIfcico); }
bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

// A type 2+ packet header from one node of net 5020 to another, then a body.
std::string packet(int from_node, int to_node, size_t body, uint32_t seed) {
  std::string h(58, '\0');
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
  put16(34, 2);
  put16(36, 2);
  put16(46, 2);
  put16(48, 2);
  return h + testing::pattern(body, seed) + std::string(2, '\0');
}

std::vector<std::string> base_env() { return {"PATH=/usr/bin:/bin", "TZ=UTC"}; }

// A korvex node in its own directory, run headless: the mailer answering, or
// korvex_dial placing one call.
class KorvexNode {
 public:
  // name: the directory of this task (default "korvex<node>").
  KorvexNode(const std::string& root, int node, int peer, const std::string& name = "")
      : dir(root + "/" + (name.empty() ? "korvex" + std::to_string(node) : name) + "/"),
        node(node),
        peer(peer) {
    make_dir(dir);
    for (const char* d : {"packets", "inbound", "flags", "outbound", "files"}) make_dir(dir + d);
    inbound = dir + "inbound";
    flags = dir + "flags";
  }

  // Writes KORVEX.CTL and the security list (the password for the peer).
  void configure(const std::string& port, const std::string& password,
                 const std::string& extra = "") {
    const std::string lines[] = {
        "address " + address_of(node),
        "sysop Sysop of " + address_of(node),
        "PACKETS " + dir + "packets",
        "FILES " + inbound,
        "Flag_Dir " + flags,
        "Bink_Outbound " + dir + "outbound",
        "Security " + dir + "security.lst",
        "ANSWER 0:00-23:59",
        "Answer_Ring 1",
        "BAUD 38400",
        "PORT " + port,
    };
    write_text(dir + "KORVEX.CTL", joined(lines) + extra);
    write_text(dir + "security.lst", address_of(peer) + " " + password + "\n");
    std::string lng = read_text(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG");
    ASSERT_FALSE(lng.empty());
    write_text(dir + "KORVEX.LNG", lng);
  }

  // A packet in the BSO outbound and a kill-sent (^) attach for the peer.
  void queue_for_peer(const std::string& packet_data, const std::string& name,
                      const std::string& file_data) {
    write_text(outbound(".out"), packet_data);
    attach = dir + "files/" + name;
    write_text(attach, file_data);
    write_text(outbound(".flo"), "^" + attach + "\r\n");
  }
  // The mailer's environment: KORVEX names the system directory.
  std::vector<std::string> korvex_env() const {
    std::vector<std::string> env = base_env();
    env.push_back("KORVEX=" + dir);
    return env;
  }
  std::string outbound(const char* ext) const { return dir + "outbound/" + bso_name(peer) + ext; }

  bool start(const std::string& task_switch = "") {
    std::vector<std::string> args = {std::string(KORVEX_BIN_DIR) + "/korvex", "-DM"};
    if (!task_switch.empty()) args.push_back(task_switch);
    return child.start_headless(args, korvex_env(), dir + "console.out");
  }
  // korvex_dial calls the peer at phone; its errorlevel (0: a session ran).
  int dial(const std::string& phone, const std::vector<std::string>& options = {}) {
    ChildProcess dialer;
    if (!start_dial(dialer, phone, options, "dial.out")) return -2;
    return dialer.wait(50000);
  }
  // Starts korvex_dial with extra options (-N task, -K keys, -R pacing).
  bool start_dial(ChildProcess& dialer, const std::string& phone,
                  const std::vector<std::string>& options, const std::string& out) {
    std::vector<std::string> args = {std::string(KORVEX_BIN_DIR) + "/korvex_dial", address_of(peer),
                                     phone};
    args.insert(args.end(), options.begin(), options.end());
    return dialer.start_headless(args, korvex_env(), dir + out);
  }
  // Asked to end as the operator's Alt-X: errorlevel 10.
  int stop() {
    child.signal(SIGTERM);
    return child.wait(20000);
  }

  std::string log() const { return read_text(dir + "KORVEX.LOG"); }
  bool wait_log(const std::string& part, int timeout_ms) const {
    const int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      if (log().find(part) != std::string::npos) return true;
      pause_ms(50);
    }
    return false;
  }
  // The modem answered its initialisation: ready for calls.
  bool wait_ready() const { return wait_log("Modem: OK", 20000); }
  // Hung up and initialised again after the last call: ATZ answered (a
  // caller that rings before that is turned away by the modem's reset).
  bool wait_after_call() const {
    const int64_t end = now_ms() + 20000;
    while (now_ms() < end) {
      const std::string text = log();
      const size_t connect = text.rfind("Incoming call: CONNECT");
      const size_t init = connect == std::string::npos ? connect : text.find("Modem: ATZ", connect);
      if (init != std::string::npos && text.find("Modem: OK", init) != std::string::npos) {
        return true;
      }
      pause_ms(50);
    }
    return false;
  }

  // Where a received file holding data landed: the inbound, or for packets
  // the task's work directory where they wait for the netmail import, or
  // its BAD folder where the import set them aside (the test packets carry
  // a pattern, not messages).
  std::string received(const std::string& data) const {
    for (const char* d : {"inbound", "packets/K-$$-1", "packets/K-$$-1/BAD"}) {
      const std::string name = holding(dir + d, data);
      if (!name.empty()) return std::string(d) + "/" + name;
    }
    return "";
  }
  // Files received at all (inbound and packets in the work directory).
  std::vector<std::string> received_names() const {
    std::vector<std::string> names = files_in(dir + "inbound");
    for (const char* d : {"packets/K-$$-1", "packets/K-$$-1/BAD"}) {
      for (const std::string& n : files_in(dir + d)) {
        if (lower(n).size() > 4 && lower(n).substr(lower(n).size() - 4) == ".pkt") {
          names.push_back(n);
        }
      }
    }
    return names;
  }

  std::string dir;
  int node;
  int peer;
  std::string inbound;  // FILES (shared by the tasks of one system)
  std::string flags;    // Flag_Dir (likewise)
  std::string attach;
  ChildProcess child;
};

// ifcico 2:5020/100 with its BSO outbound and one inbound.
class IfcicoNode {
 public:
  explicit IfcicoNode(const std::string& root, int node = kIfcicoNode)
      : dir(root + (node == kIfcicoNode ? "/ifcico/" : "/ifcico" + std::to_string(node) + "/")),
        node(node) {
    make_dir(dir);
    for (const char* d : {"inb", "outb", "nl", "files"}) make_dir(dir + d);
  }

  // modem: extra lines for dialling through a Hayes modem.
  std::string write_config(const std::string& password, const std::string& modem = "") {
    const std::string lines[] = {
        "logfile " + dir + "iflog",
        "debugfile " + dir + "ifdebug",
        "verbose 0",
        "address " + address_of(node),
        "password 2:5020/200 " + password,
        "inbound " + dir + "inb",
        "listinbound " + dir + "inb",
        "protinbound " + dir + "inb",
        "outbound " + dir + "outb",
        "nodelist " + dir + "nl/nodelist",
        "database " + dir + "ifdbm",
        "sequencer " + dir + "seq",
        "Name Ifcico Test Node",
        "Location Nowhere",
        "SysOp Ivan Ifcico",
        "Phone -Unpublished-",
        "Speed 33600",
        "Flags XA",
    };
    write_text(dir + "config", joined(lines) + modem);
    return dir + "config";
  }

  // A packet and a kill-sent attach waiting for korvex.
  void queue_for_korvex(const std::string& packet_data, const std::string& name,
                        const std::string& file_data) {
    write_text(dir + "outb/" + bso_name(kKorvexNode) + ".out", packet_data);
    write_text(dir + "files/" + name, file_data);
    write_text(dir + "outb/" + bso_name(kKorvexNode) + ".flo", "^" + dir + "files/" + name + "\n");
  }

  std::string received(const std::string& data) const { return holding(dir + "inb", data); }
  std::vector<std::string> received_names() const { return files_in(dir + "inb"); }
  std::string log() const { return read_text(dir + "iflog"); }

  std::string dir;
  int node;
  ChildProcess child;
};

class KorvexIfcico : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ifcico()) GTEST_FAIL() << "ifcico is not installed (Debian package ifcico; make test installs it)";
    root_ = testing::make_temp_dir("e2e");
    ASSERT_FALSE(root_.empty());
    korvex_ = std::make_unique<KorvexNode>(root_, kKorvexNode, kIfcicoNode);
    ifcico_ = std::make_unique<IfcicoNode>(root_);
  }
  void TearDown() override {
    korvex_.reset();
    ifcico_.reset();
    if (!root_.empty()) {
      if (HasFailure()) {
        std::printf("kept for inspection: %s\n", root_.c_str());
      } else {
        testing::remove_tree(root_);
      }
    }
  }

  // Mail both ways: a packet and a ^-attached file on each side.
  void queue_mail_both_ways() {
    our_packet_ = packet(kKorvexNode, kIfcicoNode, 4000, 41);
    our_file_ = testing::pattern(150000, 42);
    korvex_->queue_for_peer(our_packet_, "toif.bin", our_file_);
    their_packet_ = packet(kIfcicoNode, kKorvexNode, 1500, 43);
    their_file_ = testing::pattern(90000, 44);
    ifcico_->queue_for_korvex(their_packet_, "fromif.bin", their_file_);
  }

  std::string both_logs() const {
    return "--- korvex:\n" + korvex_->log() + "--- ifcico:\n" + ifcico_->log();
  }

  // Both sides hold the other's packet and file; korvex's outbound is clean
  // and its log names the caller and the protocol.
  // ifcico answers and calls with RH1 and HYD: xHydra, whose first batch
  // carries the caller's requests only.
  void expect_mail_went_both_ways(const std::string& protocol = "xHydra") {
    const std::string logs = both_logs();
    EXPECT_NE(ifcico_->received(our_packet_), "") << logs;
    EXPECT_EQ(ifcico_->received(our_file_), "toif.bin") << logs;
    EXPECT_EQ(korvex_->received(their_file_), "inbound/FROMIF.BIN") << logs;
    EXPECT_NE(korvex_->received(their_packet_), "") << logs;
    EXPECT_FALSE(exists(korvex_->attach)) << "the ^ file is deleted once sent";
    EXPECT_FALSE(exists(korvex_->outbound(".flo")));
    EXPECT_FALSE(exists(korvex_->outbound(".out")));
    const std::string log = korvex_->log();
    EXPECT_NE(log.find("2:5020/100"), std::string::npos) << log;
    EXPECT_NE(log.find("protocol " + protocol), std::string::npos) << log;
    if (protocol == "Hydra" || protocol == "xHydra") {
      // Both logs tell the same transfer: what one side sent, the other got.
      const std::string iflog = ifcico_->log();
      EXPECT_NE(iflog.find("Hydra receive: \"toif.bin\" (150000 bytes)"), std::string::npos)
          << iflog;
      EXPECT_NE(iflog.find("sent 90000 bytes"), std::string::npos) << iflog;
      EXPECT_NE(log.find("HR-32 fromif.bin 90000 OK"), std::string::npos) << log;
      EXPECT_NE(log.find("HS-32 toif.bin 150000 OK"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("sesspw"), std::string::npos) << "a password in the log";
  }

  // ifcico calls 2:5020/200 at 127.0.0.1:port (its own TCP transport).
  int ifcico_calls_over_tcp(int port) {
    EXPECT_TRUE(
        ifcico_->child.start_headless({"timeout", "50", kIfcico, "-I", ifcico_->dir + "config",
                                       "-a", "127.0.0.1:" + std::to_string(port), "f200.n5020.z2"},
                                      base_env(), ifcico_->dir + "console.out"));
    return ifcico_->child.wait(55000);
  }

  // korvex_dial calls an answering ifcico (socat runs it on the accepted
  // connection); mail goes both ways with the given protocol.
  void korvex_calls_ifcico(const std::string& extra, const std::string& protocol) {
    const int port = free_tcp_port();
    korvex_->configure("tcp:127.0.0.1:0", "sesspw", extra);
    ifcico_->write_config("sesspw");
    queue_mail_both_ways();
    ASSERT_TRUE(ifcico_->child.start_headless(
        {"timeout", "50", "socat",
         "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
         "EXEC:" + std::string(kIfcico) + " -I " + ifcico_->dir + "config"},
        base_env(), ifcico_->dir + "console.out"));
    ASSERT_TRUE(wait_listening(port, 10000));
    EXPECT_EQ(korvex_->dial("127.0.0.1:" + std::to_string(port)), 0) << both_logs();
    EXPECT_EQ(ifcico_->child.wait(20000), 0) << both_logs();
    expect_mail_went_both_ways(protocol);
    const std::string log = korvex_->log();
    EXPECT_NE(log.find("ATDP127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("Outgoing call connected"), std::string::npos) << log;
    const std::string iflog = ifcico_->log();
    EXPECT_NE(iflog.find("start inbound EMSI session"), std::string::npos) << iflog;
    EXPECT_NE(iflog.find("remote gave correct password"), std::string::npos) << iflog;
  }

  std::string root_;
  std::unique_ptr<KorvexNode> korvex_;
  std::unique_ptr<IfcicoNode> ifcico_;
  std::string our_packet_, our_file_, their_packet_, their_file_;
};

// ifcico dials korvex's virtual modem over loopback TCP; korvex answers at
// the first ring and both sides hand over their mail. A second call finds
// korvex waiting again.
TEST_F(KorvexIfcico, IfcicoCallsKorvexOverTheVirtualModem) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw");
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  expect_mail_went_both_ways();
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Incoming call: CONNECT 33600"), std::string::npos) << log;
  EXPECT_NE(log.find("Password protected session"), std::string::npos) << log;
  EXPECT_NE(ifcico_->log().find("call to 2:5020/200 successful"), std::string::npos)
      << ifcico_->log();

  // A second call brings another file of the same name: korvex answers
  // again and keeps both, the older one moved out of the way.
  const std::string second = testing::pattern(33333, 45);
  write_text(ifcico_->dir + "files/fromif.bin", second);
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".flo",
             "^" + ifcico_->dir + "files/fromif.bin\n");
  (void)std::remove((ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".sts").c_str());
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  EXPECT_EQ(korvex_->received(second), "inbound/FROMIF.BIN") << korvex_->log();
  EXPECT_EQ(korvex_->received(their_file_), "inbound/FROMIF.BIO") << korvex_->log();
  EXPECT_NE(korvex_->log().find("? FROMIF.BIN renamed to FROMIF.BIO"), std::string::npos)
      << korvex_->log();
  EXPECT_EQ(korvex_->stop(), 10);
}

// An answer script greets the caller and hands over to a second script
// through the command runner's "Script " (the first one ends there); then
// the handshake follows and the mail goes both ways.
TEST_F(KorvexIfcico, AnswerScriptRunsBeforeTheHandshakeAndScriptCommandChainsAnother) {
  const int port = free_tcp_port();
  const std::string scripts = korvex_->dir + "scripts/";
  make_dir(scripts);
  write_text(scripts + "banner.scr",
             "XMITLN Welcome to the korvex test system\nEXEC Script second.scr %1\nXMITLN never\n");
  write_text(scripts + "second.scr", "XMITLN second script for %1\nEXIT\n");
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "Script_Dir " + scripts + "\nAnswer_Script banner.scr callers\n");
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  EXPECT_EQ(korvex_->stop(), 10);
  expect_mail_went_both_ways();
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Script banner.scr loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("Script second.scr loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("Script: sending second script for callers"), std::string::npos) << log;
  EXPECT_EQ(log.find("Script: sending never"), std::string::npos) << log;
}

// Stored netmail end to end: a *.MSG in korvex's netmail folder for ifcico's
// node is packed into the own outbound, sent when ifcico calls, and the
// packet in ifcico's inbound is tossed by crashmail into the same message;
// the sent message is marked Sent.
TEST_F(KorvexIfcico, NetmailMessageIsPackedSentAndTossedByCrashmail) {
  ASSERT_TRUE(exists("/usr/bin/crashmail"))
      << "crashmail is not installed (Debian package crashmail)";
  const int port = free_tcp_port();
  const std::string mail = korvex_->dir + "mail/";
  make_dir(mail);
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "\nmail_out " + mail + "\n");
  ifcico_->write_config("sesspw");
  MessageHeader h;
  h.from = "Sysop of 2:5020/200";
  h.to = "Ivan Ifcico";
  h.subject = "Netmail through a session";
  h.date = "18 Dec 26  12:00:00";
  h.orig_zone = h.dest_zone = 2;
  h.orig_net = h.dest_net = 5020;
  h.orig_node = kKorvexNode;
  h.dest_node = kIfcicoNode;
  h.attributes = kAttrLocal | kAttrPrivate;
  const std::string body =
      "\x01INTL 2:5020/100 2:5020/200\r\x01MSGID: 2:5020/200 11223344\rHello ifcico.\r"
      "This went through a real session.\r";
  ASSERT_TRUE(write_stored_message(mail + "1.MSG", h, body + '\0').ok());
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  // The packer runs in the outbound scan: the packet and its index appear.
  const int64_t end = now_ms() + 20000;
  std::vector<DirEntry> packets;
  while (now_ms() < end) {
    packets.clear();
    (void)list_dir(korvex_->dir + "packets", "*.PKT", &packets);
    if (!packets.empty()) break;
    pause_ms(50);
  }
  ASSERT_EQ(packets.size(), 1u) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  // Sent: the message is marked once the session is over.
  StoredMessage sent;
  const int64_t marked_by = now_ms() + 20000;
  while (now_ms() < marked_by) {
    if (read_stored_message(mail + "1.MSG", &sent).ok() && (sent.header.attributes & kAttrSent)) {
      break;
    }
    pause_ms(50);
  }
  EXPECT_EQ(korvex_->stop(), 10);
  EXPECT_NE(sent.header.attributes & kAttrSent, 0) << korvex_->log();
  std::vector<DirEntry> left;
  (void)list_dir(korvex_->dir + "packets", "*.PK?", &left);
  EXPECT_TRUE(left.empty()) << korvex_->log();

  // crashmail, as 2:5020/100, tosses what ifcico received.
  const std::string cm = ifcico_->dir + "cm/";
  for (const char* d : {"", "tmp", "pk", "out", "netmail", "bad"}) make_dir(cm + d);
  const std::string prefs = "SYSOP \"Ivan Ifcico\"\nLOGFILE \"" + cm + "cm.log\"\nLOGLEVEL 6\n" +
                            "DUPEFILE \"" + cm + "dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\n" +
                            "INBOUND \"" + ifcico_->dir + "inb\"\nOUTBOUND \"" + cm + "out\"\n" +
                            "TEMPDIR \"" + cm + "tmp\"\nCREATEPKTDIR \"" + cm + "tmp\"\n" +
                            "PACKETDIR \"" + cm + "pk\"\nSTATSFILE \"" + cm + "stats\"\n" +
                            "AKA 2:5020/100.0\nDOMAIN \"FidoNet\"\nNODE 2:5020/200.0 \"\" \"\"\n" +
                            "NETMAIL \"NETMAIL\" 2:5020/100.0 MSG \"" + cm + "netmail\"\n" +
                            "AREA \"BAD\" 2:5020/100.0 MSG \"" + cm + "bad\"\n";
  write_text(cm + "crashmail.prefs", prefs);
  // crashmail takes lower-case *.pkt names only.
  for (const std::string& n : ifcico_->received_names()) {
    std::string lower_name = lower(n);
    if (lower_name != n)
      (void)std::rename((ifcico_->dir + "inb/" + n).c_str(),
                        (ifcico_->dir + "inb/" + lower_name).c_str());
  }
  ASSERT_EQ(std::system(("/usr/bin/crashmail SETTINGS " + cm + "crashmail.prefs TOSS >" + cm +
                         "toss.out 2>&1")
                            .c_str()),
            0);
  bool found = false;
  std::vector<DirEntry> tossed;
  (void)list_dir(cm + "netmail", "*.msg", &tossed);
  for (const DirEntry& e : tossed) {
    StoredMessage m;
    if (!read_stored_message(cm + "netmail/" + e.real_name, &m).ok()) continue;
    if (m.header.subject != h.subject) continue;
    found = true;
    EXPECT_EQ(m.header.from, h.from);
    EXPECT_EQ(m.header.to, h.to);
    EXPECT_NE(m.text.find("Hello ifcico.\rThis went through a real session.\r"), std::string::npos);
    EXPECT_NE(m.text.find("\x01MSGID: 2:5020/200 11223344\r"), std::string::npos);
    EXPECT_NE(m.text.find("\x01Via 2:5020/200 @"), std::string::npos);
  }
  EXPECT_TRUE(found) << both_logs() << read_text(cm + "toss.out") << read_text(cm + "cm.log");
}

// Received netmail end to end: crashmail's own writer packs netmail for
// korvex's node (from a point of ifcico's node: FMPT, INTL, MSGID) and an
// echomail packet; ifcico delivers them with a packet cut short in one
// session. After the session korvex has imported the netmail into a *.MSG
// of mail_in with the header fields and the text, kludges included, that
// crashmail's own toss of the same packet gives; the echomail packet lies
// byte for byte in the inbound for the tosser, and the cut packet is set
// aside whole in the work directory's BAD folder.
TEST_F(KorvexIfcico, CrashmailNetmailIsImportedAsCrashmailTossesItEchomailIsLeftAlone) {
  ASSERT_TRUE(exists("/usr/bin/crashwrite") && exists("/usr/bin/crashmail"))
      << "crashmail is not installed (Debian package crashmail)";
  const int port = free_tcp_port();
  const std::string mail_in = korvex_->dir + "mailin/";
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "\nmail_in " + mail_in + "\n");
  ifcico_->write_config("sesspw");
  const std::string cw = root_ + "/cw/";
  for (const char* d : {"", "net", "echo"}) make_dir(cw + d);
  write_text(cw + "body.txt", "Hello korvex.\r\nA second line.\r\n");
  const std::string write =
      "/usr/bin/crashwrite FROMNAME \"Ivan Ifcico\" TONAME \"Sysop\" "
      "TOADDR 2:5020/200 TEXT " +
      cw + "body.txt ";
  ASSERT_EQ(std::system((write + "DIR " + cw +
                         "net FROMADDR 2:5020/100.7 SUBJECT \"Netmail by "
                         "crashwrite\" >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((write + "DIR " + cw +
                         "echo FROMADDR 2:5020/100 AREA R50.SYSOP "
                         "SUBJECT \"Echo\" >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(files_in(cw + "net").size(), 1u);
  ASSERT_EQ(files_in(cw + "echo").size(), 1u);
  const std::string net = read_text(cw + "net/" + files_in(cw + "net")[0]);
  const std::string echo = read_text(cw + "echo/" + files_in(cw + "echo")[0]);
  const std::string cut = net.substr(0, net.size() - 12);
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".out", net);
  write_text(ifcico_->dir + "files/echo0001.pkt", echo);
  write_text(ifcico_->dir + "files/cut00001.pkt", cut);
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".flo",
             "^" + ifcico_->dir + "files/echo0001.pkt\n^" + ifcico_->dir + "files/cut00001.pkt\n");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_log("Sysop,2:5020/200", 20000)) << korvex_->log();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  EXPECT_EQ(korvex_->stop(), 10);

  std::vector<DirEntry> ours;
  ASSERT_TRUE(list_dir(mail_in, "*.MSG", &ours).ok()) << korvex_->log();
  ASSERT_EQ(ours.size(), 1u) << korvex_->log();
  StoredMessage got;
  ASSERT_TRUE(read_stored_message(mail_in + ours[0].real_name, &got).ok());

  // crashmail, as 2:5020/200, tosses the same packet.
  const std::string cm = root_ + "/cm200/";
  for (const char* d : {"", "in", "tmp", "pk", "out", "netmail", "bad"}) make_dir(cm + d);
  write_text(cm + "crashmail.prefs",
             "SYSOP \"Sysop\"\nLOGFILE \"" + cm + "cm.log\"\nLOGLEVEL 6\nDUPEFILE \"" + cm +
                 "dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + cm +
                 "in\"\nOUTBOUND \"" + cm + "out\"\nTEMPDIR \"" + cm + "tmp\"\nCREATEPKTDIR \"" +
                 cm + "tmp\"\nPACKETDIR \"" + cm + "pk\"\nSTATSFILE \"" + cm +
                 "stats\"\nAKA 2:5020/200.0\nDOMAIN \"FidoNet\"\nNODE 2:5020/100.0 \"\" \"\"\n"
                 "NETMAIL \"NETMAIL\" 2:5020/200.0 MSG \"" +
                 cm +
                 "netmail\"\n"
                 "AREA \"BAD\" 2:5020/200.0 MSG \"" +
                 cm + "bad\"\n");
  write_text(cm + "in/0000beef.pkt", net);
  ASSERT_EQ(std::system(("/usr/bin/crashmail SETTINGS " + cm + "crashmail.prefs TOSS >" + cm +
                         "toss.out 2>&1")
                            .c_str()),
            0);
  std::vector<DirEntry> theirs;
  (void)list_dir(cm + "netmail", "*.msg", &theirs);
  StoredMessage want;
  bool found = false;
  for (const DirEntry& e : theirs) {
    if (read_stored_message(cm + "netmail/" + e.real_name, &want).ok() &&
        want.header.subject == "Netmail by crashwrite") {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << read_text(cm + "toss.out") << read_text(cm + "cm.log");
  const MessageHeader& a = got.header;
  const MessageHeader& b = want.header;
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.subject, b.subject);
  EXPECT_EQ(a.date, b.date);
  EXPECT_EQ((Address{a.orig_zone, a.orig_net, a.orig_node, a.orig_point}),
            (Address{b.orig_zone, b.orig_net, b.orig_node, b.orig_point}));
  EXPECT_EQ((Address{a.orig_zone, a.orig_net, a.orig_node, a.orig_point}),
            (Address{2, 5020, 100, 7}));
  EXPECT_EQ((Address{a.dest_zone, a.dest_net, a.dest_node, a.dest_point}),
            (Address{b.dest_zone, b.dest_net, b.dest_node, b.dest_point}));
  EXPECT_EQ(a.attributes & kAttrTransmitted, b.attributes & kAttrTransmitted);
  EXPECT_EQ(got.text, want.text);
  EXPECT_NE(got.text.find("\x01"
                          "FMPT 7\r"),
            std::string::npos)
      << got.text;
  EXPECT_NE(got.text.find("\x01MSGID: 2:5020/100.7 "), std::string::npos) << got.text;
  EXPECT_NE(got.text.find("Hello korvex.\rA second line.\r"), std::string::npos) << got.text;

  // The echomail packet for the tosser, untouched; the cut packet aside.
  EXPECT_NE(holding(korvex_->dir + "inbound", echo), "") << korvex_->log();
  EXPECT_NE(holding(korvex_->dir + "packets/K-$$-1/BAD", cut), "") << korvex_->log();
  std::vector<DirEntry> left;
  (void)list_dir(korvex_->dir + "packets/K-$$-1", "*.PKT", &left);
  EXPECT_TRUE(left.empty()) << korvex_->log();
  EXPECT_NE(korvex_->log().find("set aside as BAD/"), std::string::npos) << korvex_->log();
}

// Robot commands through a real session: ifcico (2:5020/100, password
// protected) delivers crashwrite packets with EXEC commands to "Korvex".
// With the k-password from the session's remote, the configured command
// runs once with the message's lines as data (shell metacharacters and all,
// never run) and the report goes back as a robot message; without the
// password the message is stored and the refusal logged; from a point of
// the remote (not the session's address) it is refused.
TEST_F(KorvexIfcico, RobotExecRunsOnlyTheConfiguredCommandForTheProtectedRemote) {
  ASSERT_TRUE(exists("/usr/bin/crashwrite"))
      << "crashmail is not installed (Debian package crashmail)";
  const int port = free_tcp_port();
  const std::string mail_in = korvex_->dir + "mailin/";
  const std::string mail_out = korvex_->dir + "mail/";
  const std::string ran = korvex_->dir + "ran.txt";
  const std::string pwned = korvex_->dir + "pwned";
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "\nmail_in " + mail_in + "\nmail_out " + mail_out +
                         "\nk-password RobotPw\nRemote_Exec 2:5020/100\n"
                         "Remote_Exec_Command cat *F >> " +
                         ran + "\n");
  ifcico_->write_config("sesspw");
  const std::string cw = root_ + "/cw/";
  make_dir(cw);
  write_text(cw + "evil.txt", "echo hi; touch " + pwned + "\r\n$(touch " + pwned + ")\r\n");
  struct Packet {
    const char* from;
    const char* to;
  } packets[] = {{"2:5020/100", "Korvex|robotpw"},
                 {"2:5020/100", "Korvex"},
                 {"2:5020/100.3", "Korvex|RobotPw"}};
  std::string flo;
  for (size_t i = 0; i < 3; ++i) {
    const std::string dir = cw + std::to_string(i);
    make_dir(dir);
    ASSERT_EQ(
        std::system(("/usr/bin/crashwrite DIR " + dir + " FROMNAME \"Ivan Ifcico\" FROMADDR " +
                     packets[i].from + " TONAME \"" + packets[i].to +
                     "\" TOADDR 2:5020/200 SUBJECT EXEC TEXT " + cw + "evil.txt >/dev/null 2>&1")
                        .c_str()),
        0);
    ASSERT_EQ(files_in(dir).size(), 1u);
    const std::string name = "robot00" + std::to_string(i) + ".pkt";
    write_text(ifcico_->dir + "files/" + name, read_text(dir + "/" + files_in(dir)[0]));
    flo += "^" + ifcico_->dir + "files/" + name + "\n";
  }
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".flo", flo);
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_log("Remote execution for 2:5020/100.3 refused", 20000))
      << korvex_->log();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  EXPECT_EQ(korvex_->stop(), 10);
  const std::string log = korvex_->log();
  EXPECT_EQ(read_text(ran), "echo hi; touch " + pwned + "\n$(touch " + pwned + ")\n") << log;
  EXPECT_FALSE(exists(pwned));
  EXPECT_EQ(count_of(log, "Remote execution for 2:5020/100.0: cat"), 1u) << log;
  EXPECT_NE(log.find("Robot command from 2:5020/100.0 refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("obotPw"), std::string::npos) << "a password in the log";
  EXPECT_EQ(log.find("obotpw"), std::string::npos) << "a password in the log";
  // The report went back to the requester as a robot message, packed for it.
  bool report = false;
  std::vector<DirEntry> made;
  (void)list_dir(mail_out, "*.MSG", &made);
  for (const DirEntry& e : made) {
    StoredMessage m;
    if (read_stored_message(mail_out + e.real_name, &m).ok() &&
        m.header.subject == "K-Server report" && m.header.dest_node == kIfcicoNode) {
      report = m.text.find("Exit code 0") != std::string::npos;
    }
  }
  EXPECT_TRUE(report || log.find("K-Server report") != std::string::npos) << log;
  // The refused ones are stored; the command that ran used its message up.
  std::vector<DirEntry> stored;
  (void)list_dir(mail_in, "*.MSG", &stored);
  EXPECT_EQ(stored.size(), 1u) << log;
}

// attach puts files in korvex's way for ifcico's node, reading korvex's own
// configuration: one as a file-attach message (erase after sending), one
// as a flow-file line. The next session sends both; the erased file and its
// message are gone afterwards.
TEST_F(KorvexIfcico, AttachedFilesGoInTheNextSession) {
  const int port = free_tcp_port();
  const std::string mail = korvex_->dir + "mail/";
  make_dir(mail);
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "\nmail_out " + mail + "\n");
  ifcico_->write_config("sesspw");
  const std::string by_message = testing::pattern(70000, 51);
  const std::string by_flow = testing::pattern(30000, 52);
  write_text(korvex_->dir + "files/bymsg.bin", by_message);
  write_text(korvex_->dir + "files/byflow.bin", by_flow);
  auto attach = [&](const std::string& args) {
    const std::string cmd =
        "cd " + korvex_->dir + "files && env -i PATH=/usr/bin:/bin KORVEX=" + korvex_->dir +
        " " KORVEX_BIN_DIR "/attach " + args + " >>" + korvex_->dir + "attach.out 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(attach("-K bymsg.bin 2:5020/100"), 0) << read_text(korvex_->dir + "attach.out");
  ASSERT_EQ(attach("-L byflow.bin 2:5020/100"), 0) << read_text(korvex_->dir + "attach.out");
  EXPECT_EQ(read_text(korvex_->dir + "outbound/139C0064.FLO"),
            korvex_->dir + "files/byflow.bin\r\n");
  ASSERT_TRUE(exists(mail + "1.MSG"));

  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  const int64_t end = now_ms() + 20000;
  std::vector<DirEntry> index;
  while (now_ms() < end) {
    index.clear();
    (void)list_dir(korvex_->dir + "packets", "*.FDX", &index);
    if (!index.empty()) break;
    pause_ms(50);
  }
  ASSERT_EQ(index.size(), 1u) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  // The message goes (KillSent) once its file was sent.
  const int64_t gone_by = now_ms() + 20000;
  while (now_ms() < gone_by && exists(mail + "1.MSG")) pause_ms(50);
  EXPECT_EQ(korvex_->stop(), 10);
  EXPECT_EQ(ifcico_->received(by_message), "bymsg.bin") << both_logs();
  EXPECT_EQ(ifcico_->received(by_flow), "byflow.bin") << both_logs();
  EXPECT_FALSE(exists(korvex_->dir + "files/bymsg.bin")) << korvex_->log();
  EXPECT_TRUE(exists(korvex_->dir + "files/byflow.bin"));
  EXPECT_FALSE(exists(mail + "1.MSG")) << korvex_->log();  // KillSent
}

// With ZedZap first ("ProtocolOrder Z1") the same call moves the same mail
// with ZedZap instead of Hydra.
TEST_F(KorvexIfcico, IfcicoCallsKorvexWithZedZap) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw", "\nProtocolOrder Z1\n");
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  expect_mail_went_both_ways("ZedZap");
  EXPECT_EQ(korvex_->stop(), 10);
}

// With only plain ZModem allowed ("ProtocolOrder 1") the same call moves the
// same mail in 1 KB blocks.
TEST_F(KorvexIfcico, IfcicoCallsKorvexWithPlainZModem) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw", "\nProtocolOrder 1\n");
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  expect_mail_went_both_ways("Zmodem");
  EXPECT_EQ(korvex_->stop(), 10);
}

// ifcico without EMSI ("options NoEMSI") calls with WaZOO YooHoo: korvex
// answers the YOOHOO, both hello packets carry the session password, and the
// mail goes both ways with ZedZap.
TEST_F(KorvexIfcico, IfcicoCallsKorvexWithYooHoo) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw", "\nProtocolOrder Z1\n");
  ifcico_->write_config("sesspw", "options NoEMSI\n");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  expect_mail_went_both_ways("ZedZap");
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Handshake YooHoo"), std::string::npos) << log;
  EXPECT_NE(log.find("Password protected session"), std::string::npos) << log;
  EXPECT_NE(ifcico_->log().find("start outbound WaZOO session"), std::string::npos)
      << ifcico_->log();
  EXPECT_EQ(korvex_->stop(), 10);
}

// korvex_dial calls an ifcico that speaks YooHoo only.
TEST_F(KorvexIfcico, KorvexCallsIfcicoWithYooHoo) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:0", "sesspw", "\nProtocolOrder Z1\n");
  ifcico_->write_config("sesspw", "options NoEMSI\n");
  queue_mail_both_ways();
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
       "EXEC:" + std::string(kIfcico) + " -I " + ifcico_->dir + "config"},
      base_env(), ifcico_->dir + "console.out"));
  ASSERT_TRUE(wait_listening(port, 10000));
  EXPECT_EQ(korvex_->dial("127.0.0.1:" + std::to_string(port)), 0) << both_logs();
  EXPECT_EQ(ifcico_->child.wait(30000), 0) << both_logs();
  expect_mail_went_both_ways("ZedZap");
  EXPECT_NE(korvex_->log().find("Handshake YooHoo"), std::string::npos) << korvex_->log();
  EXPECT_NE(ifcico_->log().find("start inbound WaZOO session"), std::string::npos)
      << ifcico_->log();
}

// ifcico with neither EMSI nor WaZOO calls with an FTS-0001 session:
// korvex ("FTS1_Enable") takes its packet and its file and sends nothing.
// ifcico sends one TSYNC after each four quiet seconds, and our EMSI_REQ
// lines keep the line busy: the second TSYNC can take longer than the
// default Wait_mailer.
TEST_F(KorvexIfcico, IfcicoCallsKorvexWithFts0001) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "\nFTS1_Enable Yes\nWait_mailer 30\n");
  ifcico_->write_config("sesspw", "options NoEMSI NoWaZOO\n");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  // ifcico then waits for our TSYNC to pick up mail; we send nothing in an
  // FTS-0001 session and hang up, which ifcico counts as a failed call.
  EXPECT_EQ(ifcico_calls_over_tcp(port), 11) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  const std::string logs = both_logs();
  EXPECT_NE(ifcico_->log().find("sent 90000 bytes"), std::string::npos) << logs;
  EXPECT_EQ(korvex_->received(their_file_), "inbound/FROMIF.BIN") << logs;
  EXPECT_NE(korvex_->received(their_packet_), "") << logs;
  EXPECT_NE(korvex_->log().find("XR FROMIF.BIN 90000 OK"), std::string::npos) << logs;
  // Nothing went back: our mail still waits.
  EXPECT_TRUE(exists(korvex_->outbound(".flo")));
  EXPECT_EQ(korvex_->stop(), 10);
}

// The same over serial lines: korvex on one pseudo-terminal, ifcico on
// another, the line simulator playing the Hayes modem at each end. ifcico
// dials with ATDT, korvex hears RING and answers with ATA.
TEST_F(KorvexIfcico, IfcicoDialsKorvexThroughTwoModemsOnPseudoTerminals) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_FAIL() << "python3 is not installed (Debian package python3; make test installs it)";
  testing::TempTree sim_dir;
  const std::string korvex_tty = sim_dir.root() + "/korvex-modem";
  // ifcico locks the line as /var/lock/LCK..<name>: a name of this run.
  const std::string ifcico_tty = sim_dir.root() + "/ifcico-modem-" + std::to_string(getpid());
  testing::LineSim sim({"--a", "pty:" + korvex_tty, "--b", "pty:" + ifcico_tty, "--modem", "both",
                        "--connect-speed", "28800"},
                       sim_dir.root());
  ASSERT_TRUE(sim.ok());
  korvex_->configure(korvex_tty, "sesspw", "Hardware_Flow No\n");
  // ifcico's modem: reset, dial with the number in place of \\T, the replies.
  const std::string modem[] = {
      "modemport " + ifcico_tty + ":38400",
      "modemreset ATZ\\r",
      "modemdial ATDT\\T\\r",
      "modemhangup ATH0\\r",
      "modemok OK",
      "modemconnect CONNECT",
      "modemerror BUSY",
      "modemerror NO\\sCARRIER",
      "timeoutreset 5",
      "timeoutconnect 30",
  };
  ifcico_->write_config("sesspw", joined(modem));
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", kIfcico, "-I", ifcico_->dir + "config", "-n", "5551234", "f200.n5020.z2"},
      base_env(), ifcico_->dir + "console.out"));
  EXPECT_EQ(ifcico_->child.wait(55000), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  expect_mail_went_both_ways();
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Modem: RING"), std::string::npos) << log;
  EXPECT_NE(log.find("Modem: ATA"), std::string::npos) << log;
  EXPECT_NE(log.find("Incoming call: CONNECT 28800"), std::string::npos) << log;
  EXPECT_NE(ifcico_->log().find("chat got \"CONNECT\""), std::string::npos) << ifcico_->log();
  EXPECT_EQ(korvex_->stop(), 10);
  const std::string stats = sim.stop();
  EXPECT_GT(testing::json_number(stats, "a_to_b"), 150000) << stats;
  EXPECT_GT(testing::json_number(stats, "b_to_a"), 90000) << stats;
}

// ifcico offers the wrong session password: korvex refuses the session,
// logs the mismatch without either password, and nothing moves either way.
TEST_F(KorvexIfcico, WrongPasswordIsRefusedAndNothingMoves) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "RightWord");
  ifcico_->write_config("WrongWord");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  (void)ifcico_calls_over_tcp(port);
  ASSERT_TRUE(korvex_->wait_log("Incoming handshake failed", 20000)) << both_logs();
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Password mismatch for 2:5020/100"), std::string::npos) << log;
  for (const char* secret : {"rightword", "wrongword"}) {
    EXPECT_EQ(lower(log).find(secret), std::string::npos) << secret << " in\n" << log;
  }
  EXPECT_EQ(log.find("ZR-"), std::string::npos) << log;
  EXPECT_EQ(log.find("ZS-"), std::string::npos) << log;
  EXPECT_TRUE(korvex_->received_names().empty()) << log;
  EXPECT_TRUE(ifcico_->received_names().empty()) << ifcico_->log();
  // Everything still waits where it was.
  EXPECT_EQ(read_text(korvex_->outbound(".out")), our_packet_);
  EXPECT_EQ(read_text(korvex_->attach), our_file_);
  EXPECT_TRUE(exists(korvex_->outbound(".flo")));
  EXPECT_EQ(read_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".out"), their_packet_);
  // ifcico was told: korvex's answer carries the password error.
  const std::string iflog = ifcico_->log();
  EXPECT_NE(iflog.find("Bad password"), std::string::npos) << iflog;
  EXPECT_NE(iflog.find("Password Error"), std::string::npos) << iflog;
  EXPECT_EQ(iflog.find("start ZedZap"), std::string::npos) << iflog;
  EXPECT_EQ(korvex_->stop(), 10);
}

// ifcico sends files under names that are legal on Unix but climb out of a
// DOS path or mean nothing there: korvex keeps each inside its inbound under
// a clean name and says so in the log.
TEST_F(KorvexIfcico, HostileNamesStayInTheInbound) {
  struct Case {
    const char* sent;      // the name ifcico offers
    const char* received;  // the name in korvex's inbound
  };
  const Case kCases[] = {
      {"..\\..\\evil1.bin", "EVIL1.BIN"},
      {"C:\\windows\\evil2.bin", "EVIL2.BIN"},
      {"...", "NONAME"},
      {".evil3", "EVIL3"},
  };
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw");
  ifcico_->write_config("sesspw");
  std::string flow;
  std::vector<std::string> data;
  for (const Case& c : kCases) {
    data.push_back(testing::pattern(7000 + 100 * data.size(), 51 + data.size()));
    write_text(ifcico_->dir + "files/" + c.sent, data.back());
    flow += "^" + ifcico_->dir + "files/" + c.sent + "\n";
  }
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".flo", flow);
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  const std::string log = korvex_->log();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].sent);
    EXPECT_NE(ifcico_->log().find("as \"" + std::string(kCases[i].sent) + "\""), std::string::npos)
        << ifcico_->log();
    EXPECT_EQ(korvex_->received(data[i]), "inbound/" + std::string(kCases[i].received)) << log;
    // Hydra offers the short name in lower case.
    EXPECT_NE(lower(log).find(lower("Received name " + std::string(kCases[i].sent) +
                                    " changed: " + kCases[i].received)),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(korvex_->received_names().size(), std::size(kCases)) << log;
  // Nothing landed beside or above the inbound.
  for (const std::string& d :
       {korvex_->dir, korvex_->dir + "packets", root_, std::string("/tmp")}) {
    for (const std::string& name : files_in(d)) {
      EXPECT_EQ(lower(name).find("evil"), std::string::npos) << d << "/" << name;
    }
  }
  EXPECT_EQ(korvex_->stop(), 10);
}

// After a session that brought mail, the lists configured for it run once
// each, in order, with the caller's address in their macros: PROCESS Session,
// then the triggers a received file marked (a mail bundle, a packet by mask,
// a plain file). A file kind that did not arrive runs nothing.
TEST_F(KorvexIfcico, ReceivedMailRunsItsListsOnceAfterTheSession) {
  const int port = free_tcp_port();
  const std::string ran = korvex_->dir + "ran.txt";
  const std::string lines[] = {
      "PROCESS Session echo session *A *N *T >> " + ran,
      "PROCESS Arcmail echo arcmail *A >> " + ran,
      "PROCESS Tic echo tic *A >> " + ran,
      "PROCESS *.PKT echo packet *A >> " + ran,
      "PROCESS Files echo files *A >> " + ran,
  };
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw", joined(lines));
  ifcico_->write_config("sesspw");
  const std::string bundle = testing::pattern(20000, 61);
  const std::string other = testing::pattern(30000, 62);
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".out",
             packet(kIfcicoNode, kKorvexNode, 1500, 63));
  write_text(ifcico_->dir + "files/0000abcd.mo0", bundle);
  write_text(ifcico_->dir + "files/report.txt", other);
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".flo",
             "^" + ifcico_->dir + "files/0000abcd.mo0\n^" + ifcico_->dir + "files/report.txt\n");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  ASSERT_EQ(korvex_->received(bundle), "inbound/0000ABCD.MO0") << korvex_->log();
  // Time for the loop to come round again: nothing runs twice.
  pause_ms(3000);
  EXPECT_EQ(read_text(ran),
            "session 2:5020/100.0 0 1\n"
            "arcmail 2:5020/100.0\n"
            "packet 2:5020/100.0\n"
            "files 2:5020/100.0\n")
      << korvex_->log();
  EXPECT_EQ(korvex_->stop(), 10);
}

// korvex calls ifcico: korvex_dial runs the mailer's main loop, modem
// dialogue and session on korvex's configuration and dials the virtual modem
// to socat, which hands the connection to an answering ifcico.
TEST_F(KorvexIfcico, KorvexCallsIfcico) {
  if (!have_socat()) GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  korvex_calls_ifcico("", "xHydra");
}

// Without R in the order, the same call runs plain Hydra.
TEST_F(KorvexIfcico, KorvexCallsIfcicoWithPlainHydra) {
  if (!have_socat())
    GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  korvex_calls_ifcico("\nProtocolOrder HZ1\n", "Hydra");
}

// Offering ZedZap before Hydra, the call moves the same mail with ZedZap.
TEST_F(KorvexIfcico, KorvexCallsIfcicoWithZedZap) {
  if (!have_socat()) GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  korvex_calls_ifcico("\nProtocolOrder Z1\n", "ZedZap");
}

// Offering only plain ZModem, the call moves the same mail in 1 KB blocks.
TEST_F(KorvexIfcico, KorvexCallsIfcicoWithPlainZModem) {
  if (!have_socat())
    GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  korvex_calls_ifcico("\nProtocolOrder 1\n", "Zmodem");
}

// korvex calls ifcico with a kill-sent attach that another program keeps
// appending to while it goes out: ifcico never gets it as a whole file,
// and korvex keeps the file and its flow-file line for the next call.
TEST_F(KorvexIfcico, FileGrowingWhileSentIsKeptAndNeverArrivesAsWhole) {
  ASSERT_TRUE(have_socat()) << "socat is missing (Debian package socat)";
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:0", "sesspw");
  ifcico_->write_config("sesspw");
  const std::string start = testing::pattern(16 * 1024 * 1024, 81);
  korvex_->queue_for_peer(packet(kKorvexNode, kIfcicoNode, 1000, 82), "grow.log", start);
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
       "EXEC:" + std::string(kIfcico) + " -I " + ifcico_->dir + "config"},
      base_env(), ifcico_->dir + "console.out"));
  ASSERT_TRUE(wait_listening(port, 10000));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A log that grows by a line every few milliseconds.
    while (!done) {
      if (FILE* f = std::fopen(korvex_->attach.c_str(), "ab")) {
        std::fputs("one more line\r\n", f);
        std::fclose(f);
      }
      pause_ms(5);
    }
  });
  (void)korvex_->dial("127.0.0.1:" + std::to_string(port));
  done = true;
  writer.join();
  (void)ifcico_->child.wait(20000);
  const std::string logs = both_logs();
  // Kept in full at korvex, still named in the flow file.
  const std::string now = read_text(korvex_->attach);
  EXPECT_GT(now.size(), start.size()) << logs;
  EXPECT_EQ(now.compare(0, start.size(), start), 0);
  EXPECT_NE(read_text(korvex_->outbound(".flo")).find("grow.log"), std::string::npos) << logs;
  EXPECT_NE(korvex_->log().find("changed while it was sent"), std::string::npos) << logs;
  EXPECT_EQ(korvex_->log().find("grow.log " + std::to_string(start.size()) + " OK"),
            std::string::npos)
      << logs;
  // Nothing at ifcico holds the file as it is now.
  EXPECT_EQ(ifcico_->received(now), "") << logs;
}

// korvex dials through a Hayes modem on a serial line: korvex_dial on a
// pseudo-terminal where the line simulator plays the modem; its ATDP call
// connects to socat and an answering ifcico.
TEST_F(KorvexIfcico, KorvexDialsIfcicoThroughAModemOnAPseudoTerminal) {
  if (!have_socat()) GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_FAIL() << "python3 is not installed (Debian package python3; make test installs it)";
  const int port = free_tcp_port();
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
       "EXEC:" + std::string(kIfcico) + " -I " + ifcico_->dir + "config"},
      base_env(), ifcico_->dir + "console.out"));
  ASSERT_TRUE(wait_listening(port, 10000));
  testing::TempTree sim_dir;
  const std::string korvex_tty = sim_dir.root() + "/korvex-modem";
  testing::LineSim sim(
      {"--a", "pty:" + korvex_tty, "--b", "tcp-connect:127.0.0.1:" + std::to_string(port),
       "--modem", "a", "--connect-speed", "31200"},
      sim_dir.root());
  ASSERT_TRUE(sim.ok());
  korvex_->configure(korvex_tty, "sesspw", "Hardware_Flow No\n");
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  EXPECT_EQ(korvex_->dial("5551234"), 0) << both_logs();
  EXPECT_EQ(ifcico_->child.wait(20000), 0) << both_logs();
  expect_mail_went_both_ways();
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("ATDP5551234, CONNECT 31200"), std::string::npos) << log;
  EXPECT_NE(log.find("Outgoing call connected: CONNECT 31200"), std::string::npos) << log;
  EXPECT_NE(ifcico_->log().find("start inbound EMSI session"), std::string::npos) << ifcico_->log();
  const std::string stats = sim.stop();
  EXPECT_GT(testing::json_number(stats, "a_to_b"), 150000) << stats;
  EXPECT_GT(testing::json_number(stats, "b_to_a"), 90000) << stats;
}

// ifcico calls korvex with a request list: the files found in korvex's
// request directories arrive intact, the file past FREQ_Number and a file
// of a password-protected directory asked for without its password do not,
// and the failure report packet that comes back says why for each. The
// same with the two protocol families.
TEST_F(KorvexIfcico, IfcicoRequestsFilesFromKorvex) {
  const struct {
    const char* order;
    const char* protocol;
  } cases[] = {{"", "xHydra"}, {"ProtocolOrder Z1\n", "ZedZap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    TearDown();
    SetUp();
    const int port = free_tcp_port();
    const std::string files = korvex_->dir + "public/";
    const std::string secret = korvex_->dir + "secret/";
    make_dir(files);
    make_dir(secret);
    const std::string one = testing::pattern(70000, 51), two = testing::pattern(1234, 52),
                      three = testing::pattern(999, 53), hidden = testing::pattern(4567, 54);
    write_text(files + "ONE.BIN", one);
    write_text(files + "two.bin", two);
    write_text(files + "THREE.BIN", three);
    write_text(secret + "HIDDEN.BIN", hidden);
    write_text(secret + "OTHER.BIN", "other");
    write_text(korvex_->dir + "freqdirs.lst", files + "\n" + secret + " |Sesame\n");
    korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                       std::string("FREQ_DIR ") + korvex_->dir + "freqdirs.lst\nFREQ_Nodes All\n" +
                           "FREQ_Number 3\n" + c.order);
    ifcico_->write_config("sesspw");
    write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".req",
               "ONE.BIN\r\nTWO.BIN\r\nHIDDEN.BIN !sesame\r\nOTHER.BIN\r\nTHREE.BIN\r\n");
    ASSERT_TRUE(korvex_->start());
    ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
    EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
    ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
    const std::string logs = both_logs();
    EXPECT_EQ(lower(ifcico_->received(one)), "one.bin") << logs;  // Hydra names arrive lowered
    EXPECT_EQ(ifcico_->received(two), "two.bin") << logs;
    EXPECT_EQ(lower(ifcico_->received(hidden)), "hidden.bin") << logs;
    EXPECT_EQ(ifcico_->received(three), "") << "the fourth file passes FREQ_Number\n" << logs;
    EXPECT_EQ(ifcico_->received("other"), "") << logs;
    // The served files stay where they are.
    EXPECT_EQ(read_text(files + "ONE.BIN"), one);
    // The report: a packet for ifcico from the robot.
    std::string report;
    for (const std::string& n : ifcico_->received_names()) {
      const std::string data = read_text(ifcico_->dir + "inb/" + n);
      if (data.find("Failed file request") != std::string::npos) report = data;
    }
    ASSERT_NE(report, "") << logs;
    EXPECT_NE(report.find("Korvex robot"), std::string::npos);
    EXPECT_NE(report.find("Ivan Ifcico"), std::string::npos) << "to the remote's sysop";
    EXPECT_NE(report.find("THREE.BIN               Too many files requested"), std::string::npos)
        << report;
    EXPECT_NE(report.find("OTHER.BIN               File not found"), std::string::npos) << report;
    const std::string log = korvex_->log();
    EXPECT_NE(log.find("File request: HIDDEN.BIN (with password)"), std::string::npos) << log;
    EXPECT_EQ(log.find("SESAME"), std::string::npos) << "a request password in the log";
    EXPECT_NE(log.find("protocol " + std::string(c.protocol)), std::string::npos) << log;
    EXPECT_EQ(korvex_->stop(), 10);
  }
}

// With PROCESS FREQ the request list goes to the external processor as a
// file: its command line holds our own paths only, the requested names
// (shell text among them) arrive as the list's lines and as the session
// information file's RequestList, and the files its response list names
// go out in the same session.
TEST_F(KorvexIfcico, ExternalRequestProcessorGetsTheNamesAsData) {
  const int port = free_tcp_port();
  const std::string pub = korvex_->dir + "pub/";
  make_dir(pub);
  const std::string wanted = testing::pattern(8888, 71);
  write_text(pub + "WANTED.ZIP", wanted);
  const std::string marker = korvex_->dir + "pwned";
  // The processor: records its arguments, finds the response list in the
  // session information file and answers WANTED.ZIP.
  write_text(korvex_->dir + "freqproc.sh", "printf '%s\\n' \"$@\" > " + korvex_->dir +
                                               "args.log\n"
                                               "cp \"$1\" " +
                                               korvex_->dir +
                                               "list.copy\n"
                                               "resp=$(sed -n 's/^ResponseList //p' " +
                                               korvex_->dir +
                                               "flags/SRIF)\n"
                                               "grep -qi '^WANTED.ZIP' \"$1\" && echo " +
                                               pub +
                                               "WANTED.ZIP > \"$resp\"\n"
                                               "exit 0\n");
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     "FLAG_Session SRIF\nFREQ_Nodes All\nPROCESS FREQ /bin/sh " + korvex_->dir +
                         "freqproc.sh *F\n");
  ifcico_->write_config("sesspw");
  const std::string hostile = "$(touch " + marker + ")\r\n`touch " + marker + "`;touch " + marker;
  write_text(ifcico_->dir + "outb/" + bso_name(kKorvexNode) + ".req",
             "WANTED.ZIP\r\n" + hostile + "\r\n");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  EXPECT_EQ(ifcico_calls_over_tcp(port), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  EXPECT_EQ(lower(ifcico_->received(wanted)), "wanted.zip") << both_logs();
  EXPECT_FALSE(exists(marker)) << "a requested name reached a shell";
  const std::string args = read_text(korvex_->dir + "args.log");
  EXPECT_NE(args.find("139C00C8.RQ"), std::string::npos) << args;
  EXPECT_EQ(args.find("touch"), std::string::npos) << args;
  EXPECT_NE(read_text(korvex_->dir + "list.copy").find("touch " + marker), std::string::npos)
      << "the names reach the processor as the list's data";
  EXPECT_EQ(korvex_->stop(), 10);
}

// korvex calls ifcico with a request in its outbound: ifcico's public
// directory answers it in the same session, the file lands in korvex's
// inbound byte for byte and the request leaves the outbound.
TEST_F(KorvexIfcico, KorvexRequestsFilesFromIfcico) {
  if (!have_socat())
    GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:0", "sesspw");
  ifcico_->write_config("sesspw", "public " + ifcico_->dir + "pub\n");
  make_dir(ifcico_->dir + "pub");
  const std::string wanted = testing::pattern(54321, 61);
  write_text(ifcico_->dir + "pub/wanted.zip", wanted);
  const std::string req = korvex_->outbound(".req");
  write_text(req, "wanted.zip\r\n");
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
       "EXEC:" + std::string(kIfcico) + " -I " + ifcico_->dir + "config"},
      base_env(), ifcico_->dir + "console.out"));
  ASSERT_TRUE(wait_listening(port, 10000));
  EXPECT_EQ(korvex_->dial("127.0.0.1:" + std::to_string(port)), 0) << both_logs();
  EXPECT_EQ(ifcico_->child.wait(20000), 0) << both_logs();
  EXPECT_EQ(korvex_->received(wanted), "inbound/WANTED.ZIP") << both_logs();
  EXPECT_FALSE(exists(req)) << "a request that went out leaves the outbound";
}

// The far side is a gate in front of ifcico, reached through the line
// simulator's Hayes modem: after the modem's CONNECT it asks for a login and
// a password and only then says CONNECT and hands the line to ifcico. The
// real korvex calls 2:5020/100 from its queue; the node's own statement in
// the substitution list names the call script that passes the gate; then
// the mail session runs with ifcico. With a wrong password the gate shuts,
// the script hangs up and nothing moves.
class KorvexScriptGate : public KorvexIfcico {
 protected:
  // Starts the gate, the line simulator and korvex, which calls at once.
  void call_through_gate(const std::string& password) {
    if (!have_socat())
      GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
      GTEST_FAIL() << "python3 is not installed (Debian package python3; make test installs it)";
    const std::string gate = ifcico_->dir + "gate.sh";
    write_text(gate,
               "#!/bin/sh\n"
               "printf 'Welcome to the gate\\r\\nlogin: '\n"
               "read user\n"
               "printf 'Password: '\n"
               "read pw\n"
               "user=$(printf %s \"$user\" | tr -d '\\r')\n"
               "pw=$(printf %s \"$pw\" | tr -d '\\r')\n"
               "echo \"$user/$pw\" > " +
                   ifcico_->dir +
                   "gate.seen\n"
                   "if [ \"$user\" != fido ] || [ \"$pw\" != gatepw ]; then\n"
                   "  printf '\\r\\nLogin incorrect\\r\\n'; sleep 1; exit 1\n"
                   "fi\n"
                   "printf '\\r\\nCONNECT 33600/ARQ\\r\\n'\n"
                   "exec " +
                   std::string(kIfcico) + " -I " + ifcico_->dir + "config\n");
    const int port = free_tcp_port();
    ASSERT_TRUE(ifcico_->child.start_headless(
        {"timeout", "60", "socat",
         "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "EXEC:sh " + gate},
        base_env(), ifcico_->dir + "console.out"));
    ASSERT_TRUE(wait_listening(port, 10000));
    sim_ = std::make_unique<testing::LineSim>(
        std::vector<std::string>{"--a", "pty:" + sim_dir_.root() + "/korvex-modem", "--b",
                                 "tcp-connect:127.0.0.1:" + std::to_string(port), "--modem", "a",
                                 "--connect-speed", "31200"},
        sim_dir_.root());
    ASSERT_TRUE(sim_->ok());
    const std::string scripts = korvex_->dir + "scripts/";
    make_dir(scripts);
    // The password stays in a file of its own, included by the script.
    write_text(scripts + "gate.pw", "Define GATEPW = " + password + "\n");
    write_text(scripts + "gate.scr",
               "; pass the gate before the mail handshake\n"
               "WATCHCARRIER lost\n"
               "WAIT 20 login:\n"
               "GOTO answered silent\n"
               ":answered\n"
               "XMITLN fido\n"
               "WAIT 10 Password:\n"
               "Include gate.pw\n"
               "-XMITLN GATEPW\n"
               "MULTIWAIT 10 incorrect : refused\n"
               "MULTIWAIT CONNECT : through\n"
               ":silent\n"
               ":refused\n"
               "DISCONNECT\n"
               "EXIT\n"
               ":through\n"
               "EXIT\n"
               ":lost\n");
    write_text(korvex_->dir + "subst.lst",
               address_of(kIfcicoNode) + " PHONE 5551234 CM SET Call_Script=gate.scr\n");
    korvex_->configure(sim_dir_.root() + "/korvex-modem", "sesspw",
                       "Hardware_Flow No\nSUBSTLIST " + korvex_->dir + "subst.lst\nScript_Dir " +
                           scripts + "\nCall_Script nothing.scr\nCIRCLE 2\n");
    ifcico_->write_config("sesspw");
    queue_mail_both_ways();
    ASSERT_TRUE(korvex_->start());
  }

  // The modem was reset after the call (the first reset is at start-up).
  bool wait_reset_after_call() const {
    const int64_t end = now_ms() + 30000;
    while (now_ms() < end) {
      if (count_of(korvex_->log(), "Modem: ATZ") >= 2) return true;
      pause_ms(100);
    }
    return false;
  }

  testing::TempTree sim_dir_{"gate"};
  std::unique_ptr<testing::LineSim> sim_;
};

TEST_F(KorvexScriptGate, KorvexPassesALoginGateWithItsCallScriptThenRunsTheSession) {
  call_through_gate("gatepw");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ifcico_->child.wait(60000), 0) << both_logs();
  ASSERT_TRUE(wait_reset_after_call()) << both_logs();
  EXPECT_EQ(korvex_->stop(), 10);
  expect_mail_went_both_ways();
  EXPECT_EQ(read_text(ifcico_->dir + "gate.seen"), "fido/gatepw\n");
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Script gate.scr loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("Script: got 'CONNECT"), std::string::npos) << log;
  EXPECT_NE(log.find("Script: exit"), std::string::npos) << log;
  EXPECT_EQ(log.find("gatepw"), std::string::npos) << "the quiet XMITLN keeps the password out";
  EXPECT_LT(log.find("Script: exit"), log.find("protocol xHydra")) << log;
}

TEST_F(KorvexScriptGate, WrongPasswordShutsTheGateAndNothingMoves) {
  call_through_gate("wrong");
  ASSERT_FALSE(HasFatalFailure());
  ifcico_->child.wait(30000);
  ASSERT_TRUE(korvex_->wait_log("Script: disconnect", 30000)) << both_logs();
  ASSERT_TRUE(wait_reset_after_call()) << both_logs();
  EXPECT_EQ(korvex_->stop(), 10);
  EXPECT_EQ(read_text(ifcico_->dir + "gate.seen"), "fido/wrong\n");
  EXPECT_TRUE(ifcico_->received_names().empty());
  EXPECT_TRUE(exists(korvex_->outbound(".out")));
  EXPECT_TRUE(exists(korvex_->attach));
}

// One system on two lines: two korvex tasks (-N1, -N2) share the inbound
// and the flag directory, each answering on its own virtual modem. Two
// ifcico systems call at the same moment and each sends a different file
// named FROMIF.BIN. The task that comes second finds the other's file being
// received (locked) and takes the next name: both files arrive whole, under
// two names, and nothing is shown complete that is not.
TEST(KorvexTasks, TwoCallsAtOnceIntoOneInboundKeepBothFiles) {
  ASSERT_TRUE(have_ifcico()) << kIfcico << " is missing (Debian package ifcico)";
  const std::string root = testing::make_temp_dir("e2e");
  ASSERT_FALSE(root.empty());
  {
    KorvexNode task1(root, kKorvexNode, kIfcicoNode, "task1");
    KorvexNode task2(root, kKorvexNode, kIfcicoNode + 1, "task2");
    task2.inbound = task1.inbound;
    task2.flags = task1.flags;
    const int port1 = free_tcp_port(), port2 = free_tcp_port();
    task1.configure("tcp:127.0.0.1:" + std::to_string(port1), "sesspw");
    task2.configure("tcp:127.0.0.1:" + std::to_string(port2), "sesspw");
    IfcicoNode caller1(root, kIfcicoNode), caller2(root, kIfcicoNode + 1);
    // Big enough that the two transfers overlap, small enough to pass
    // within the time-outs on a loaded machine under the sanitizers.
    const std::string data1 = testing::pattern(8 * 1024 * 1024, 71);
    const std::string data2 = testing::pattern(8 * 1024 * 1024 + 4321, 72);
    caller1.write_config("sesspw");
    caller2.write_config("sesspw");
    for (IfcicoNode* c : {&caller1, &caller2}) {
      const std::string& data = c == &caller1 ? data1 : data2;
      write_text(c->dir + "files/fromif.bin", data);
      write_text(c->dir + "outb/" + bso_name(kKorvexNode) + ".flo",
                 "^" + c->dir + "files/fromif.bin\n");
    }
    ASSERT_TRUE(task1.start("-N1"));
    ASSERT_TRUE(task2.start("-N2"));
    ASSERT_TRUE(task1.wait_ready()) << task1.log();
    ASSERT_TRUE(task2.wait_ready()) << task2.log();
    for (IfcicoNode* c : {&caller1, &caller2}) {
      const int port = c == &caller1 ? port1 : port2;
      ASSERT_TRUE(c->child.start_headless({"timeout", "240", kIfcico, "-I", c->dir + "config", "-a",
                                           "127.0.0.1:" + std::to_string(port), "f200.n5020.z2"},
                                          base_env(), c->dir + "console.out"));
    }
    const std::string logs_hint = "see " + root;
    EXPECT_EQ(caller1.child.wait(245000), 0) << caller1.log();
    EXPECT_EQ(caller2.child.wait(245000), 0) << caller2.log();
    ASSERT_TRUE(task1.wait_after_call()) << task1.log();
    ASSERT_TRUE(task2.wait_after_call()) << task2.log();
    const std::string logs = "--- task 1:\n" + task1.log() + "--- task 2:\n" + task2.log();
    // Both files whole, each under its own name; nothing else, nothing hidden.
    const std::string name1 = holding(task1.inbound, data1);
    const std::string name2 = holding(task1.inbound, data2);
    EXPECT_NE(name1, "") << logs;
    EXPECT_NE(name2, "") << logs;
    EXPECT_NE(name1, name2);
    EXPECT_EQ(files_in(task1.inbound).size(), 2u) << logs;
    std::vector<DirEntry> all;
    ASSERT_TRUE(list_dir(task1.inbound, "*", &all, true).ok());
    EXPECT_EQ(all.size(), 2u) << "no hidden file left";
    // The calls overlapped: one task met the other's file being received.
    EXPECT_NE(logs.find("FROMIF.BIN is being received by another task"), std::string::npos)
        << logs;
    for (KorvexNode* t : {&task1, &task2}) {
      EXPECT_EQ(t->log().find("size mismatch"), std::string::npos) << logs;
      EXPECT_EQ(t->log().find("incomplete"), std::string::npos) << logs;
    }
    EXPECT_EQ(task1.stop(), 10);
    EXPECT_EQ(task2.stop(), 10);
    if (::testing::Test::HasFailure()) {
      std::printf("kept for inspection: %s\n", root.c_str());
      return;
    }
  }
  testing::remove_tree(root);
}

// Two korvex nodes: the mailer process answers on its virtual modem and
// korvex_dial, on the other node's configuration, calls it.
TEST(KorvexToKorvex, OneNodeCallsTheOther) {
  const std::string root = testing::make_temp_dir("e2e");
  ASSERT_FALSE(root.empty());
  {
    KorvexNode answering(root, kKorvexNode, kOtherKorvexNode);
    KorvexNode calling(root, kOtherKorvexNode, kKorvexNode);
    const int port = free_tcp_port();
    answering.configure("tcp:127.0.0.1:" + std::to_string(port), "Same1");
    calling.configure("tcp:127.0.0.1:0", "Same1");
    const std::string to_caller_packet = packet(kKorvexNode, kOtherKorvexNode, 3000, 61);
    const std::string to_caller_file = testing::pattern(200000, 62);
    const std::string to_answerer_packet = packet(kOtherKorvexNode, kKorvexNode, 2500, 63);
    const std::string to_answerer_file = testing::pattern(123457, 64);
    answering.queue_for_peer(to_caller_packet, "answ.bin", to_caller_file);
    calling.queue_for_peer(to_answerer_packet, "call.bin", to_answerer_file);
    ASSERT_TRUE(answering.start());
    ASSERT_TRUE(answering.wait_ready()) << answering.log();
    EXPECT_EQ(calling.dial("127.0.0.1:" + std::to_string(port)), 0) << calling.log();
    ASSERT_TRUE(answering.wait_after_call()) << answering.log();
    const std::string logs =
        "--- answering:\n" + answering.log() + "--- calling:\n" + calling.log();
    EXPECT_EQ(answering.received(to_answerer_file), "inbound/CALL.BIN") << logs;
    EXPECT_NE(answering.received(to_answerer_packet), "") << logs;
    EXPECT_EQ(calling.received(to_caller_file), "inbound/ANSW.BIN") << logs;
    EXPECT_NE(calling.received(to_caller_packet), "") << logs;
    for (KorvexNode* n : {&answering, &calling}) {
      EXPECT_FALSE(exists(n->attach)) << n->dir;
      EXPECT_FALSE(exists(n->outbound(".flo"))) << n->dir;
      EXPECT_FALSE(exists(n->outbound(".out"))) << n->dir;
      EXPECT_NE(n->log().find("Password protected session"), std::string::npos) << logs;
      EXPECT_EQ(n->log().find("Same1"), std::string::npos) << logs;
      // Two of us number the files and mark the packets against echoes.
      EXPECT_NE(n->log().find(",NFI,ECP"), std::string::npos) << logs;
    }
    EXPECT_NE(answering.log().find(address_of(kOtherKorvexNode)), std::string::npos) << logs;
    EXPECT_NE(calling.log().find(address_of(kKorvexNode)), std::string::npos) << logs;
    EXPECT_EQ(answering.stop(), 10);
    if (::testing::Test::HasFailure()) {
      std::printf("kept for inspection: %s\n", root.c_str());
      return;
    }
  }
  testing::remove_tree(root);
}

// ifcico calls korvex, which has a packet and a file waiting for it: our
// EMSI_DAT states both sizes (ifcico's debug log shows the packet it read),
// and outside FREQ_Time it says that no requests are served.
TEST_F(KorvexIfcico, OurEmsiDatCarriesTheTrafficWaiting) {
  const int port = free_tcp_port();
  const int hour = static_cast<int>((time(nullptr) / 3600 + 2) % 24);
  char freq_time[64];
  std::snprintf(freq_time, sizeof freq_time, "FREQ_Time %02d:00-%02d:30\n", hour, hour);
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                     std::string("FREQ_Nodes All\n") + freq_time);
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", kIfcico, "-x32", "-I", ifcico_->dir + "config", "-a",
       "127.0.0.1:" + std::to_string(port), "f200.n5020.z2"},
      base_env(), ifcico_->dir + "console.out"));
  EXPECT_EQ(ifcico_->child.wait(55000), 0) << both_logs();
  ASSERT_TRUE(korvex_->wait_after_call()) << korvex_->log();
  char traf[64];
  std::snprintf(traf, sizeof traf, "{TRAF}{%zX %zX}", our_packet_.size(), our_file_.size());
  const std::string debug = read_text(ifcico_->dir + "ifdebug");
  EXPECT_NE(debug.find(traf), std::string::npos) << traf << "\n" << debug.substr(0, 20000);
  EXPECT_NE(debug.find(",HRQ,RH1}{HYD,"), std::string::npos) << debug.substr(0, 20000);
  expect_mail_went_both_ways();
  EXPECT_EQ(korvex_->stop(), 10);
}

// A MAILONLY event of the schedule holds for ifcico while it calls: our
// EMSI_DAT tells it with HXT, only the packet goes out, the attached file
// and its flow file stay for a later call; what ifcico sends still arrives.
TEST_F(KorvexIfcico, MailOnlyEventKeepsFilesBackAndOurEmsiSaysHxt) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw");
  write_text(korvex_->dir + "EVENTS.CTL", "MAILONLY 2:5020/100\n");
  ifcico_->write_config("sesspw");
  queue_mail_both_ways();
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", kIfcico, "-x32", "-I", ifcico_->dir + "config", "-a",
       "127.0.0.1:" + std::to_string(port), "f200.n5020.z2"},
      base_env(), ifcico_->dir + "console.out"));
  EXPECT_EQ(ifcico_->child.wait(55000), 0) << both_logs();
  // The session is over once korvex resets its modem after the call (the
  // reset's answer may be the caller's NO CARRIER: not waited for).
  const int64_t end = now_ms() + 20000;
  auto reset_after_call = [&] {
    const std::string text = korvex_->log();
    const size_t connect = text.find("Incoming call: CONNECT");
    return connect != std::string::npos && text.find("Modem: ATZ", connect) != std::string::npos;
  };
  while (now_ms() < end && !reset_after_call()) pause_ms(50);
  ASSERT_TRUE(reset_after_call()) << korvex_->log();
  const std::string debug = read_text(ifcico_->dir + "ifdebug");
  EXPECT_NE(debug.find("{8N1,HXT"), std::string::npos) << debug.substr(0, 20000);
  const std::string logs = both_logs();
  EXPECT_NE(ifcico_->received(our_packet_), "") << logs;
  EXPECT_EQ(ifcico_->received(our_file_), "") << logs;
  EXPECT_TRUE(exists(korvex_->attach)) << logs;
  EXPECT_EQ(read_text(korvex_->outbound(".flo")), "^" + korvex_->attach + "\r\n");
  EXPECT_FALSE(exists(korvex_->outbound(".out")));
  EXPECT_EQ(korvex_->received(their_file_), "inbound/FROMIF.BIN") << logs;
  EXPECT_NE(korvex_->received(their_packet_), "") << logs;
  EXPECT_EQ(korvex_->stop(), 10);
}

// A SENDONLY event for the caller: our EMSI_DAT holds its traffic (HAT).
TEST_F(KorvexIfcico, SendOnlyEventMakesOurEmsiSayHat) {
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw");
  write_text(korvex_->dir + "EVENTS.CTL", "SENDONLY 2:5020/100\n");
  ifcico_->write_config("sesspw");
  ASSERT_TRUE(korvex_->start());
  ASSERT_TRUE(korvex_->wait_ready()) << korvex_->log();
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "50", kIfcico, "-x32", "-I", ifcico_->dir + "config", "-a",
       "127.0.0.1:" + std::to_string(port), "f200.n5020.z2"},
      base_env(), ifcico_->dir + "console.out"));
  EXPECT_EQ(ifcico_->child.wait(55000), 0) << both_logs();
  const std::string debug = read_text(ifcico_->dir + "ifdebug");
  EXPECT_NE(debug.find("{8N1,HAT"), std::string::npos) << debug.substr(0, 20000);
  EXPECT_EQ(korvex_->stop(), 10);
}

// korvex calls ifcico with a long transfer on a line paced to 33600 bps;
// the operator's Alt-H (a key macro stuffed while no terminal is attached)
// hangs up: the transfer ends at once and cleanly, and the file that did not
// get through stays in the outbound for the next call.
TEST_F(KorvexIfcico, AltHEndsARunningTransfer) {
  if (!have_socat()) GTEST_FAIL() << "socat is not installed (Debian package socat; make test installs it)";
  const int port = free_tcp_port();
  korvex_->configure("tcp:127.0.0.1:0", "sesspw");
  ifcico_->write_config("sesspw");
  const std::string big = testing::pattern(400000, 71);
  korvex_->queue_for_peer(packet(kKorvexNode, kIfcicoNode, 100, 70), "big.bin", big);
  ASSERT_TRUE(ifcico_->child.start_headless(
      {"timeout", "60", "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
       "EXEC:" + std::string(kIfcico) + " -I " + ifcico_->dir + "config"},
      base_env(), ifcico_->dir + "console.out"));
  ASSERT_TRUE(wait_listening(port, 10000));
  const int64_t start = now_ms();
  // The key comes 12 s after the dial: well inside the big file, with room
  // for a slow start of the call on a loaded machine.
  EXPECT_GE(korvex_->dial("127.0.0.1:" + std::to_string(port), {"-R", "-K12:<Alt-H>"}), 0)
      << both_logs();
  // 400 KB at 3360 bytes a second would take two minutes.
  EXPECT_LT(now_ms() - start, 40000) << both_logs();
  const std::string log = korvex_->log();
  EXPECT_NE(log.find("Operator hang-up (Alt-H)"), std::string::npos) << log;
  EXPECT_NE(log.find("HS-32 big.bin 400000 failed at"), std::string::npos)
      << "the transfer had started\n" << log;
  EXPECT_EQ(read_text(korvex_->attach), big) << "the file stays for the next call";
  EXPECT_TRUE(exists(korvex_->outbound(".flo")));
  EXPECT_EQ(ifcico_->received(big), "") << ifcico_->log();
}

// Two tasks share one outbound and flag directory: while task 1 is in a call
// with 2:5020/100, task 2 does not dial that node at all.
TEST(KorvexTasks, SecondTaskDoesNotCallANodeTheFirstIsCalling) {
  testing::TempTree root;
  KorvexNode node(root.root(), kKorvexNode, kIfcicoNode);
  node.configure("tcp:127.0.0.1:0", "sesspw");
  int lport = 0;
  const int lfd = testing::listen_loopback(&lport);
  ASSERT_GE(lfd, 0);
  const std::string phone = "127.0.0.1:" + std::to_string(lport);
  ChildProcess first;
  ASSERT_TRUE(node.start_dial(first, phone, {"-N1"}, "dial1.out"));
  // The answerer takes the call and stays silent: task 1 is in its handshake.
  const int held = testing::accept_one(lfd, 20000);
  ASSERT_GE(held, 0) << node.log();
  ChildProcess second;
  ASSERT_TRUE(node.start_dial(second, phone, {"-N2"}, "dial2.out"));
  EXPECT_EQ(second.wait(30000), 1) << node.log();
  EXPECT_LT(testing::accept_one(lfd, 1000), 0) << "task 2 dialled as well";
  const std::string log = node.log();
  EXPECT_NE(log.find("Address 2:5020/100 is in a session with another task"), std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "ATDP" + phone), 1u) << log;
  testing::close_fd(held);
  testing::close_fd(lfd);
  EXPECT_NE(first.wait(60000), -1) << "task 1 ends once its call is over\n" << node.log();
}

// A node answering TCP callers all day: ten callers in a row, each ringing
// one second after the previous call was hung up (inside the modem's
// hang-up and reset), are each answered at their first try.
TEST(KorvexAnswering, TenCallersInARowAreEachAnsweredAtTheFirstTry) {
  testing::TempTree root;
  KorvexNode node(root.root(), kKorvexNode, kIfcicoNode);
  const int port = free_tcp_port();
  // A silent caller is hung up after a second without a mailer handshake.
  node.configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw", "Wait_mailer 1\n");
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.wait_ready()) << node.log();
  for (int call = 1; call <= 10; ++call) {
    SCOPED_TRACE(call);
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    bool closed = false;
    const std::string greeting = read_fd_until(fd, "**EMSI_REQ", 20000, &closed);
    EXPECT_NE(greeting.find("**EMSI_REQ"), std::string::npos)
        << (closed ? "reset before it was answered" : "not answered") << "\n"
        << node.log();
    // korvex hangs up when no mailer speaks.
    (void)read_fd_until(fd, "\x01never", 30000, &closed);
    EXPECT_TRUE(closed);
    testing::close_fd(fd);
    pause_ms(1000);
  }
  const std::string log = node.log();
  EXPECT_EQ(count_of(log, "Incoming call: CONNECT"), 10u) << log;
  EXPECT_EQ(log.find("turned away"), std::string::npos) << log;
  EXPECT_EQ(node.stop(), 10);
}

// The programs of the handshake run as configured: an ExternMail entry when
// its banner text comes from the caller, and PROCESS Handshake_Timeout when
// no mailer speaks within Wait_mailer.
TEST(KorvexAnswering, ExternMailAndHandshakeTimeoutProgramsRun) {
  testing::TempTree root;
  KorvexNode node(root.root(), kKorvexNode, kIfcicoNode);
  const int port = free_tcp_port();
  const std::string extern_ran = node.dir + "extern.ran";
  const std::string timeout_ran = node.dir + "timeout.ran";
  node.configure("tcp:127.0.0.1:" + std::to_string(port), "sesspw",
                 "Wait_mailer 2\n"
                 "ExternMail FD_BANNER_TEST echo extern *N > " + extern_ran + "\n"
                 "PROCESS Handshake_Timeout echo timeout *N > " + timeout_ran + "\n");
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.wait_ready()) << node.log();
  {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    bool closed = false;
    ASSERT_NE(read_fd_until(fd, "**EMSI_REQ", 20000, &closed).find("**EMSI_REQ"),
              std::string::npos)
        << node.log();
    ASSERT_TRUE(testing::write_all(fd, "FD_BANNER_TEST\r"));
    (void)read_fd_until(fd, "\x01never", 30000, &closed);
    testing::close_fd(fd);
  }
  ASSERT_TRUE(node.wait_after_call()) << node.log();
  EXPECT_EQ(read_text(extern_ran), "extern 1\n") << node.log();
  {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    bool closed = false;
    (void)read_fd_until(fd, "\x01never", 30000, &closed);
    EXPECT_TRUE(closed);
    testing::close_fd(fd);
  }
  const int64_t end = now_ms() + 20000;
  while (now_ms() < end && !exists(timeout_ran)) pause_ms(100);
  EXPECT_EQ(read_text(timeout_ran), "timeout 0\n") << node.log();
  EXPECT_NE(node.log().find("FD_BANNER_TEST"), std::string::npos) << node.log();
  EXPECT_EQ(node.stop(), 10);
}

// Two korvex nodes agreeing on Janus ("ProtocolOrder JZ1" on both), the call
// going through the line simulator at 33600 bps: the answering mailer's
// virtual modem takes the simulator's connection, korvex_dial calls the
// simulator's other end. The simulator's small receive buffers keep what the
// line has not taken in each sender's own output queue, as a modem would.
class KorvexJanus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
      GTEST_FAIL() << "python3 is not installed (Debian package python3; make test installs it)";
    root_ = testing::make_temp_dir("e2e");
    ASSERT_FALSE(root_.empty());
    answering_ = std::make_unique<KorvexNode>(root_, kKorvexNode, kOtherKorvexNode);
    calling_ = std::make_unique<KorvexNode>(root_, kOtherKorvexNode, kKorvexNode);
    port_ = free_tcp_port();
    answering_->configure("tcp:127.0.0.1:" + std::to_string(port_), "Same1",
                          "\nProtocolOrder JZ1\n");
    calling_->configure("tcp:127.0.0.1:0", "Same1", "\nProtocolOrder JZ1\n");
  }
  void TearDown() override {
    if (answering_) (void)answering_->stop();
    answering_.reset();
    calling_.reset();
    if (HasFailure()) {
      std::printf("kept for inspection: %s\n", root_.c_str());
    } else if (!root_.empty()) {
      testing::remove_tree(root_);
    }
  }
  std::string logs() const {
    return "--- answering:\n" + answering_->log() + "--- calling:\n" + calling_->log();
  }
  // One call through a fresh simulator with the extra arguments; the
  // simulator's stats.
  std::string call(const std::vector<std::string>& line_args) {
    const std::string sim_dir = root_ + "/sim" + std::to_string(++sims_);
    make_dir(sim_dir);
    std::vector<std::string> args = {
        "--a",    "tcp-listen:0", "--b",      "tcp-connect:127.0.0.1:" + std::to_string(port_),
        "--rate", "33600",        "--rcvbuf", "4096"};
    args.insert(args.end(), line_args.begin(), line_args.end());
    testing::LineSim sim(args, sim_dir);
    if (!sim.ok()) {
      ADD_FAILURE() << "the line simulator did not start";
      return "";
    }
    const long a_port = testing::json_number(sim.ready_text(), "a_port");
    ChildProcess dialer;
    if (calling_->start_dial(dialer, "127.0.0.1:" + std::to_string(a_port), {}, "dial.out")) {
      (void)dialer.wait(150000);
    }
    (void)sim.wait_exit(20000);
    return sim.stop();
  }

  std::string root_;
  std::unique_ptr<KorvexNode> answering_, calling_;
  int port_ = 0;
  int sims_ = 0;
};

TEST_F(KorvexJanus, FilesGoBothWaysAtOnceIdenticalThroughBitErrors) {
  const std::string to_caller_packet = packet(kKorvexNode, kOtherKorvexNode, 3000, 81);
  const std::string to_caller_file = testing::pattern(60000, 82);
  const std::string to_answerer_packet = packet(kOtherKorvexNode, kKorvexNode, 2500, 83);
  const std::string to_answerer_file = testing::pattern(70001, 84);
  answering_->queue_for_peer(to_caller_packet, "answ.bin", to_caller_file);
  calling_->queue_for_peer(to_answerer_packet, "call.bin", to_answerer_file);
  ASSERT_TRUE(answering_->start());
  ASSERT_TRUE(answering_->wait_ready()) << answering_->log();
  (void)call({"--ber", "1e-5", "--seed", "7"});
  ASSERT_TRUE(answering_->wait_after_call()) << logs();
  EXPECT_EQ(answering_->received(to_answerer_file), "inbound/CALL.BIN") << logs();
  EXPECT_NE(answering_->received(to_answerer_packet), "") << logs();
  EXPECT_EQ(calling_->received(to_caller_file), "inbound/ANSW.BIN") << logs();
  EXPECT_NE(calling_->received(to_caller_packet), "") << logs();
  for (KorvexNode* n : {answering_.get(), calling_.get()}) {
    EXPECT_NE(n->log().find("Janus"), std::string::npos) << logs();
    EXPECT_EQ(n->log().find("Janus session failed"), std::string::npos) << logs();
    EXPECT_FALSE(exists(n->attach)) << logs();
    EXPECT_FALSE(exists(n->outbound(".flo"))) << logs();
    EXPECT_FALSE(exists(n->outbound(".out"))) << logs();
  }
  EXPECT_NE(calling_->log().find("JS-32 call.bin 70001 OK:"), std::string::npos) << logs();
  EXPECT_NE(answering_->log().find("JR-32 call.bin 70001 OK:"), std::string::npos) << logs();
  EXPECT_NE(answering_->log().find("JS-32 answ.bin 60000 OK:"), std::string::npos) << logs();
  // The damage was seen and repaired by going back.
  EXPECT_NE(logs().find("Remote asks to resend from"), std::string::npos) << logs();
}

TEST_F(KorvexJanus, CutInTheMiddleOfAFileIsResumedInTheNextCall) {
  const std::string big = testing::pattern(120000, 91);
  calling_->queue_for_peer(packet(kOtherKorvexNode, kKorvexNode, 500, 90), "big.bin", big);
  ASSERT_TRUE(answering_->start());
  ASSERT_TRUE(answering_->wait_ready()) << answering_->log();
  const std::string stats = call({"--cut-bytes", "60000"});
  EXPECT_EQ(testing::json_number(stats, "cut"), 1) << stats;
  ASSERT_TRUE(answering_->wait_after_call()) << logs();
  EXPECT_EQ(answering_->received(big), "") << logs();
  EXPECT_EQ(read_text(calling_->attach), big) << "the file stays for the next call";
  EXPECT_TRUE(exists(calling_->outbound(".flo")));
  EXPECT_NE(answering_->log().find("JR-32 big.bin 120000 failed at"), std::string::npos) << logs();
  (void)call({});
  ASSERT_TRUE(answering_->wait_after_call()) << logs();
  EXPECT_EQ(answering_->received(big), "inbound/BIG.BIN") << logs();
  EXPECT_FALSE(exists(calling_->attach)) << logs();
  EXPECT_FALSE(exists(calling_->outbound(".flo"))) << logs();
  // Only the rest went in the second call.
  const std::string log = calling_->log();
  const size_t from = log.find("JS-32 big.bin 120000 (from ");
  ASSERT_NE(from, std::string::npos) << logs();
  const long resumed = std::atol(log.c_str() + from + std::strlen("JS-32 big.bin 120000 (from "));
  EXPECT_GT(resumed, 10000) << logs();
  EXPECT_NE(answering_->log().find("Resuming"), std::string::npos) << logs();
}

// Requests in Janus go one line at a time (FREQPKT): the caller's .REQ
// lines are answered by the called korvex from its request directory while
// the session runs, and the file arrives byte for byte; a name it does not
// have is answered with "no files" and the session ends well.
TEST_F(KorvexJanus, RequestLinesAreAnsweredFromTheRequestDirectories) {
  const std::string pub = answering_->dir + "pub/";
  make_dir(pub);
  const std::string wanted = testing::pattern(23456, 95);
  write_text(pub + "WANTED.ZIP", wanted);
  write_text(answering_->dir + "freqdirs.lst", pub + "\n");
  answering_->configure("tcp:127.0.0.1:" + std::to_string(port_), "Same1",
                        "\nProtocolOrder JZ1\nFREQ_DIR " + answering_->dir +
                            "freqdirs.lst\nFREQ_Nodes All\nFREQ_Number 5\n");
  write_text(calling_->outbound(".req"), "WANTED.ZIP\r\nNOSUCH.ZIP\r\n");
  ASSERT_TRUE(answering_->start());
  ASSERT_TRUE(answering_->wait_ready()) << answering_->log();
  (void)call({});
  ASSERT_TRUE(answering_->wait_after_call()) << logs();
  EXPECT_EQ(calling_->received(wanted), "inbound/WANTED.ZIP") << logs();
  EXPECT_NE(answering_->log().find("File request: WANTED.ZIP"), std::string::npos) << logs();
  EXPECT_NE(answering_->log().find("File not found"), std::string::npos) << logs();
  EXPECT_EQ(answering_->log().find("Janus session failed"), std::string::npos) << logs();
  EXPECT_FALSE(exists(calling_->outbound(".req"))) << logs();
}

}  // namespace
}  // namespace korvex
