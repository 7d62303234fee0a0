// The schedule through real korvex processes on virtual modems (loopback
// TCP). The local clock of each process is set by the test through its time
// zone: TZ is chosen so that the process starts a few seconds before the
// minute its events name, and the test waits for that minute instead of
// for a real one. An EXIT event ends the mailer with its errorlevel at its
// minute; a POLL event puts a poll in the outbound at its minute and the
// queue calls the node; the events map written at exit remembers both.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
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

std::string address_of(int node) { return "2:5020/" + std::to_string(node); }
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

// A POSIX TZ value under which the local clock shows local_seconds_of_day
// (from midnight) seconds_ahead seconds from now.
std::string zone_showing(int local_seconds_of_day, int seconds_ahead) {
  const int64_t utc = static_cast<int64_t>(std::time(nullptr)) + seconds_ahead;
  const int utc_of_day = static_cast<int>(utc % 86400);
  // local = utc - offset, POSIX counts the offset westwards.
  int offset = ((utc_of_day - local_seconds_of_day) % 86400 + 86400) % 86400;
  if (offset > 43200) offset -= 86400;
  const char sign = offset < 0 ? '-' : '+';
  const int a = offset < 0 ? -offset : offset;
  char tz[32];
  std::snprintf(tz, sizeof tz, "KVX%c%02d:%02d:%02d", sign, a / 3600, a / 60 % 60, a % 60);
  return tz;
}

// "hh:mm:ss" of the first log line containing part, "" when none.
std::string stamp_of(const std::string& log, const std::string& part) {
  const size_t at = log.find(part);
  if (at == std::string::npos) return "";
  const size_t line = log.rfind('\n', at);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  return log.substr(start + 6, 8);  // after "dd/mm "
}

class Node {
 public:
  Node(const std::string& root, const std::string& name, int node)
      : dir(root + "/" + name + "/"), node(node) {
    make_dir(dir);
    for (const char* d : {"packets", "inbound", "flags", "outbound"}) make_dir(dir + d);
  }

  // Answers on the virtual modem at port; peers' numbers in the
  // substitution list.
  void configure(int port, const std::string& subst, const std::string& events,
                 const std::string& more = "") {
    std::string ctl = "address " + address_of(node) + "\nsysop Sysop\n" + more;
    ctl += "PACKETS " + dir + "packets/\nFILES " + dir + "inbound/\nFlag_Dir " + dir + "flags/\n";
    ctl += "Bink_Outbound " + dir + "outbound/\nSUBSTLIST " + dir + "subst.lst\n";
    ctl += "ANSWER 0:00-23:59\nAnswer_Ring 1\nBAUD 38400\nCIRCLE 2\n";
    ctl += "PORT tcp:127.0.0.1:" + std::to_string(port) + "\n";
    write_text(dir + "KORVEX.CTL", ctl);
    write_text(dir + "subst.lst", subst);
    write_text(dir + "EVENTS.CTL", events);
    const std::string lng = read_text(std::string(KORVEX_BIN_DIR) + "/KORVEX.LNG");
    ASSERT_FALSE(lng.empty());
    write_text(dir + "KORVEX.LNG", lng);
  }
  bool start(const std::string& tz) {
    return child.start_headless({std::string(KORVEX_BIN_DIR) + "/korvex", "-DM"},
                                {"PATH=/usr/bin:/bin", "TZ=" + tz, "KORVEX=" + dir},
                                dir + "console.out");
  }
  std::string log() const { return read_text(dir + "KORVEX.LOG"); }
  // A file with exactly these bytes in the inbound or the work directory.
  bool received(const std::string& data) const {
    for (const std::string& d :
         {dir + "inbound", dir + "packets/K-$$-1", dir + "packets/K-$$-1/BAD"}) {
      if (DIR* listing = opendir(d.c_str())) {
        bool found = false;
        while (dirent* e = readdir(listing)) {
          if (read_text(d + "/" + e->d_name) == data) found = true;
        }
        closedir(listing);
        if (found) return true;
      }
    }
    return false;
  }
  bool wait_log(const std::string& part, int timeout_ms) const {
    const int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      if (log().find(part) != std::string::npos) return true;
      pause_ms(50);
    }
    return false;
  }

  std::string dir;
  int node;
  ChildProcess child;
};

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::make_temp_dir("events");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("kept for inspection: %s\n", root_.c_str());
    } else {
      testing::remove_tree(root_);
    }
  }
  std::string root_;
};

// The mailer starts at 11:59:45 on its clock with "EXIT 100 12:00" (and a
// bad line, reported with its file and line): it runs until 12:00 and then
// ends with errorlevel 100; the map it saves keeps the exit as done.
TEST_F(EventsE2E, ExitEventEndsTheMailerWithItsErrorlevelAtItsMinute) {
  Node a(root_, "a", 100);
  a.configure(0, "", "EXIT 100 12:00\nEXIT 12:61\n");
  ASSERT_TRUE(a.start(zone_showing(12 * 3600, 15)));
  EXPECT_EQ(a.child.wait(40000), 100) << a.log();
  const std::string log = a.log();
  EXPECT_EQ(stamp_of(log, "Error in line 2 in " + a.dir + "EVENTS.CTL").substr(0, 5), "11:59")
      << log;
  EXPECT_EQ(stamp_of(log, "Modem: OK").substr(0, 5), "11:59") << log;
  EXPECT_EQ(stamp_of(log, "Exit with errorlevel 100").substr(0, 5), "12:00") << log;
  const std::string map = read_text(a.dir + "EVENTS.$01");
  ASSERT_EQ(map.size(), 29u);
  EXPECT_EQ(map[0], 9);                                // the exit
  EXPECT_NE(map.substr(15, 4), std::string(4, '\0'));  // its next time is set

  // Started again within the minute it stays: the map says the exit ran.
  ASSERT_TRUE(a.start(zone_showing(12 * 3600 + 20, 0)));
  const int64_t end = now_ms() + 30000;
  auto ready_twice = [&] {
    const std::string text = a.log();
    const size_t first = text.find("Modem: OK");
    return first != std::string::npos && text.find("Modem: OK", first + 1) != std::string::npos;
  };
  while (now_ms() < end && !ready_twice() && a.child.wait(0) == -1) pause_ms(50);
  EXPECT_TRUE(ready_twice()) << a.log();  // past the start passes
  EXPECT_EQ(a.child.wait(2000), -1) << a.log();
  EXPECT_EQ(a.child.stop(), 10);
}

// Node 100 polls 200 at 12:00 by its clock: before then nothing is called;
// at 12:00 the poll appears and the queue calls 200, which hands over the
// packet it had waiting for 100.
TEST_F(EventsE2E, PollEventMakesTheQueueCallTheNodeAtItsMinute) {
  const int port_b = free_tcp_port();
  Node b(root_, "b", 200);
  b.configure(port_b, "", "");
  const std::string back = packet(200, 100, 700, 5);
  write_text(b.dir + "outbound/" + bso_name(100) + ".hut", back);  // waits for a call
  ASSERT_TRUE(b.start("UTC"));
  ASSERT_TRUE(b.wait_log("Modem: OK", 20000)) << b.log();

  Node a(root_, "a", 100);
  a.configure(0, address_of(200) + " PHONE 127.0.0.1:" + std::to_string(port_b) + " CM\n",
              "POLL 2:5020/200 12:00\n");
  ASSERT_TRUE(a.start(zone_showing(12 * 3600, 15)));
  ASSERT_TRUE(b.wait_log("Incoming call: CONNECT", 40000)) << a.log();
  // The packet 200 kept for us arrives in the session of that call.
  const int64_t end = now_ms() + 30000;
  while (now_ms() < end && !a.received(back)) pause_ms(100);
  EXPECT_TRUE(a.received(back)) << a.log() << b.log();
  EXPECT_EQ(a.child.stop(), 10);
  EXPECT_EQ(b.child.stop(), 10);

  const std::string log = a.log();
  EXPECT_EQ(stamp_of(log, "Modem: OK").substr(0, 5), "11:59") << log;
  EXPECT_EQ(stamp_of(log, "Poll " + address_of(200)).substr(0, 5), "12:00") << log;
  const std::string calling = stamp_of(log, "Calling");
  EXPECT_GE(calling, "12:00:00") << log;  // never before the poll
  EXPECT_LT(calling, "12:05:00") << log;
  EXPECT_FALSE(exists(b.dir + "outbound/" + bso_name(100) + ".hut")) << b.log();
  const std::string map = read_text(a.dir + "EVENTS.$01");
  ASSERT_EQ(map.size(), 29u);
  EXPECT_EQ(map[0], 2);
}

// Node 100 posts a message to 200 at 12:00 by its clock, and its event file
// routes mail for 200 through 300: the robot message is written at 12:00
// and packed into a packet for 300 in the BSO, which carries it for 200.
TEST_F(EventsE2E, PostEventPacksItsMessageByTheRouteLinesAtItsMinute) {
  Node a(root_, "a", 100);
  make_dir(a.dir + "mail");
  a.configure(0, "",
              "POST 2:5020/200 Hello from the schedule 12:00\n"
              "MAIL-FOR 2:5020/200 2:5020/300\n",
              "mail_out " + a.dir + "mail/\nBinkstyle_Pack_For 2:*/*.*\n");
  ASSERT_TRUE(a.start(zone_showing(12 * 3600, 15)));
  const std::string out = a.dir + "outbound/139C012C.OUT";  // 2:5020/300
  // Packed into the BSO, the message is marked sent and, with KillSent, goes.
  auto messages = [&] {
    int n = 0;
    if (DIR* mail = opendir((a.dir + "mail").c_str())) {
      while (dirent* e = readdir(mail)) n += e->d_name[0] != '.';
      closedir(mail);
    }
    return n;
  };
  const int64_t end = now_ms() + 40000;
  while (now_ms() < end && a.child.wait(0) == -1) {
    if (exists(out) && messages() == 0) break;
    pause_ms(50);
  }
  ASSERT_TRUE(exists(out)) << a.log();
  EXPECT_EQ(messages(), 0);
  EXPECT_EQ(a.child.stop(), 10);

  const std::string log = a.log();
  EXPECT_EQ(stamp_of(log, "Modem: OK").substr(0, 5), "11:59") << log;
  EXPECT_EQ(stamp_of(log, "Robot message -> 2:5020/200").substr(0, 5), "12:00") << log;
  const std::string pkt = read_text(out);
  ASSERT_GT(pkt.size(), 60u);
  EXPECT_EQ(static_cast<uint8_t>(pkt[2]) | (static_cast<uint8_t>(pkt[3]) << 8), 300);  // for 300
  const size_t text = pkt.find("Hello from the schedule\r--- Korvex");
  EXPECT_NE(text, std::string::npos);
  EXPECT_NE(pkt.find("Korvex robot"), std::string::npos);
  EXPECT_NE(pkt.find("\x01INTL 2:5020/200 2:5020/100\r"), std::string::npos);
  EXPECT_EQ(pkt.substr(pkt.size() - 3), std::string(3, '\0'));  // message NUL, terminator
  EXPECT_FALSE(exists(a.dir + "outbound/139C00C8.OUT"));        // nothing for 200 itself
  const std::string map = read_text(a.dir + "EVENTS.$01");
  ASSERT_EQ(map.size(), 29u);
  EXPECT_EQ(map[0], 17);
}

}  // namespace
}  // namespace korvex
