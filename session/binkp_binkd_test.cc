// binkp sessions against Debian's binkd over loopback: binkd calls us and
// we call binkd, with CRAM-MD5 and with plain passwords; packets and files
// go both ways and are compared byte for byte, flow files are handled after
// sending on both sides; a wrong password is refused with nothing sent; a
// file cut off mid-way resumes from where it stopped. Fails when binkd is
// not installed (Debian package binkd).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/tcp_socket.h"
#include "protocols/testing/dir_host.h"
#include "session/binkp_session.h"
#include "session/testing/mail_system.h"
#include "testing/child_process.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

using testing::LogCapture;
using testing::MailSystem;
using testing::read_file_bytes;
using testing::ThreadLog;

constexpr const char* kBinkd = "/usr/sbin/binkd";
const Address kPeer{2, 5020, 100, 0};  // binkd
const Address kUs{2, 5020, 200, 0};
constexpr const char* kPassword = "Sesame42pw";

int free_port() {
  int port = 0;
  const int fd = testing::listen_loopback(&port);
  testing::close_fd(fd);
  return port;
}

// binkd's directories and configuration inside a MailSystem's root.
struct BinkdSide {
  explicit BinkdSide(const std::string& root) : dir(root + "/binkd/") {
    for (const char* d : {"out", "in", "tmp", "files"}) (void)make_dirs(dir + d);
  }
  // Writes binkd.conf: it listens on own_port, reaches us at our_port with
  // password (or "-"), node_flags such as "-nr".
  std::string write_config(int own_port, int our_port, const std::string& password,
                           const std::string& node_flags = "") const {
    const std::string c =
        "domain fidonet " + dir + "out 2\naddress 2:5020/100@fidonet\nsysname \"binkd peer\"\n" +
        "sysop \"Bink Sysop\"\nlocation \"Loopback\"\nnodeinfo 115200,TCP,BINKP\n" + "iport " +
        std::to_string(own_port) + "\nlisten 127.0.0.1\ncall-delay 1\n" +
        "rescan-delay 1\ntry 1\nhold 0\ntimeout 60\ninbound " + dir + "in\ninbound-nonsecure " +
        dir + "in\ntemp-inbound " + dir + "tmp\nlog " + dir + "binkd.log\nloglevel 8\n" +
        "conlog 0\npid-file " + dir + "binkd.pid\nnode 2:5020/200@fidonet " + node_flags +
        " 127.0.0.1:" + std::to_string(our_port) + " " + password + "\n";
    (void)testing::write_file_bytes(dir + "binkd.conf", c);
    return dir + "binkd.conf";
  }
  void queue_for_us(const std::string& packet, const std::string& file_data) {
    (void)testing::write_file_bytes(dir + "out/139c00c8.out", packet);
    (void)testing::write_file_bytes(dir + "files/fromb.bin", file_data);
    (void)testing::write_file_bytes(dir + "out/139c00c8.flo", "^" + dir + "files/fromb.bin\n");
  }
  std::string received(const std::string& data) const {
    std::vector<DirEntry> entries;
    if (!list_dir(dir + "in", "*", &entries).ok()) return "";
    for (const DirEntry& e : entries) {
      if (!e.is_dir && read_file_bytes(dir + "in/" + e.real_name) == data) return e.real_name;
    }
    return "";
  }
  std::string log() const {
    return file_exists(dir + "binkd.log") ? read_file_bytes(dir + "binkd.log") : std::string();
  }
  std::string dir;
};

// A relay between two sockets that cuts both after `limit` bytes went the
// counted way (b to a, or a to b with a_to_b): a connection dropped mid-file.
void relay_until(int a, int b, int64_t limit, bool a_to_b) {
  int64_t moved = 0;
  uint8_t buf[4096];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 5000) <= 0) break;
    bool cut = false;
    for (int side = 0; side < 2 && !cut; ++side) {
      if (!p[side].revents) continue;
      const int from = side == 0 ? a : b, to = side == 0 ? b : a;
      const bool counted = (side == 0) == a_to_b;
      const size_t want =
          counted ? static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - moved)) : sizeof buf;
      const ssize_t n = ::recv(from, buf, want, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) cut = true;
      if (counted && n > 0) moved += n;
      if (counted && moved >= limit) cut = true;
    }
    if (cut) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

struct AuthCase {
  bool cram;
  const char* name;
};

class BinkdSessionTest : public ::testing::TestWithParam<AuthCase> {
 protected:
  void SetUp() override {
    if (!file_exists(kBinkd)) GTEST_FAIL() << "binkd is not installed (Debian package binkd)";
    us_.settings.security_list = {{kPeer, kPassword}};
    us_.settings.bbsname = "Korvex binkp Station";
    our_packet_ = us_.queue_packet(kPeer, 4000, 51);
    our_file_ = testing::random_bytes(300000, 52);
    our_attach_ = us_.attach(kPeer, "tobink.bin", our_file_, '^');
    their_packet_ =
        testing::packet_header(kPeer, kUs) + testing::random_bytes(1500, 53) + std::string(2, '\0');
    their_file_ = testing::random_bytes(200000, 54);
    peer_.queue_for_us(their_packet_, their_file_);
  }

  std::vector<std::string> binkd_args(const std::string& conf,
                                      const std::vector<std::string>& more) {
    std::vector<std::string> args{kBinkd};
    if (!GetParam().cram) args.push_back("-m");
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(conf);
    return args;
  }

  // Runs our side on a connected socket.
  int run_ours(int fd, bool calling) {
    BinkpCall call;
    call.calling = calling;
    call.called = {kPeer, "fidonet"};
    call.peer = "127.0.0.1";
    call.offer_cram = GetParam().cram;
    call.timeout_seconds = 30;
    ThreadLog::attach(&log_);
    const int outcome =
        run_binkp_session(fd, call, system_clock(), us_.settings, us_.config(), hooks_, &result_);
    ThreadLog::attach(nullptr);
    tcp_close(fd);
    return outcome;
  }

  // binkd calls us once; our outcome.
  int binkd_calls_us(const std::string& password, const std::string& flags = "") {
    std::string error;
    const int listener = tcp_listen("127.0.0.1", 0, &error);
    EXPECT_GE(listener, 0) << error;
    const std::string conf =
        peer_.write_config(free_port(), tcp_local_port(listener), password, flags);
    testing::ChildProcess binkd;
    EXPECT_TRUE(binkd.start_headless(binkd_args(conf, {"-p", "-P", "2:5020/200"}),
                                     {"PATH=/usr/bin:/bin", "TZ=UTC"}, peer_.dir + "console.out"));
    int fd = -1;
    for (int i = 0; i < 300 && fd < 0; ++i) {
      if (tcp_wait(listener, true, false, 100) & 1) fd = tcp_accept(listener, nullptr);
    }
    tcp_close(listener);
    const int outcome = fd >= 0 ? run_ours(fd, false) : -100;
    binkd.wait_or_kill(30000);
    return outcome;
  }

  // We call binkd once; our outcome. cut_after > 0: the connection drops
  // after that many bytes came from binkd.
  int we_call_binkd(const std::string& password, const std::string& flags = "",
                    int64_t cut_after = 0, bool cut_ours = false) {
    const int port = free_port();
    const std::string conf = peer_.write_config(port, free_port(), password, flags);
    testing::ChildProcess binkd;
    EXPECT_TRUE(binkd.start_headless(binkd_args(conf, {"-s"}), {"PATH=/usr/bin:/bin", "TZ=UTC"},
                                     peer_.dir + "console.out"));
    int fd = -1;
    std::string error;
    for (int i = 0; i < 100 && fd < 0; ++i) {
      fd = tcp_connect("127.0.0.1", port, 2000, &error);
      if (fd < 0) usleep(50000);
    }
    std::thread relay;
    if (fd >= 0 && cut_after > 0) {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      const int to_binkd = fd;
      relay = std::thread([=] {
        relay_until(pair[1], to_binkd, cut_after, cut_ours);
        ::close(pair[1]);
        ::close(to_binkd);
      });
      fd = pair[0];
    }
    const int outcome = fd >= 0 ? run_ours(fd, true) : -100;
    if (relay.joinable()) relay.join();
    usleep(300000);  // binkd finishes its log and moves the files
    binkd.stop();
    return outcome;
  }

  void expect_files_went_both_ways() {
    const std::string ours = ThreadLog::joined(log_);
    const std::string theirs = peer_.log();
    EXPECT_NE(peer_.received(our_packet_), "") << ours << "\n--- binkd:\n" << theirs;
    EXPECT_EQ(peer_.received(our_file_), "tobink.bin") << theirs;
    bool file_found = false, packet_found = false;
    for (const std::string& name : us_.inbound_names()) {
      const std::string data = read_file_bytes(us_.settings.files + name);
      file_found = file_found || data == their_file_;
      packet_found = packet_found || data == their_packet_;
    }
    EXPECT_TRUE(file_found) << ours << "\n--- binkd:\n" << theirs;
    EXPECT_TRUE(packet_found) << ours;
    // Both outbounds are clean: kill-sent attaches gone, flow files done.
    EXPECT_FALSE(file_exists(our_attach_)) << ours;
    EXPECT_FALSE(file_exists(us_.bso(kPeer, ".FLO")));
    EXPECT_FALSE(file_exists(us_.bso(kPeer, ".OUT")));
    EXPECT_FALSE(file_exists(peer_.dir + "files/fromb.bin")) << theirs;
    EXPECT_FALSE(file_exists(peer_.dir + "out/139c00c8.out")) << theirs;
    EXPECT_FALSE(file_exists(peer_.dir + "out/139c00c8.flo")) << theirs;
    EXPECT_TRUE(result_.secure);
    EXPECT_TRUE(hooks_.finished_ok);
    EXPECT_FALSE(ThreadLog::contains(log_, kPassword)) << "the password reached the log";
    const char* method = GetParam().cram ? "(CRAM-MD5)" : "(plain)";
    EXPECT_TRUE(ThreadLog::contains(log_, method)) << ours;
  }

  void expect_nothing_sent() {
    const std::string theirs = peer_.log();
    EXPECT_EQ(peer_.received(our_packet_), "") << theirs;
    EXPECT_TRUE(file_exists(our_attach_));
    EXPECT_TRUE(file_exists(us_.bso(kPeer, ".OUT")));
    EXPECT_TRUE(us_.inbound_names().empty()) << ThreadLog::joined(log_);
    EXPECT_TRUE(file_exists(peer_.dir + "out/139c00c8.out"));
    EXPECT_TRUE(result_.password_refused) << ThreadLog::joined(log_) << "\n--- binkd:\n" << theirs;
    EXPECT_FALSE(ThreadLog::contains(log_, kPassword));
    EXPECT_FALSE(ThreadLog::contains(log_, "Wrong99"));
  }

  LogCapture capture_{LogCapture::kNumberedMessages};
  ThreadLog thread_log_;
  MailSystem us_{"bkd", kUs};
  BinkdSide peer_{us_.root};
  testing::RecordingSessionHooks hooks_;
  BinkpResult result_;
  std::vector<std::string> log_;
  std::string our_packet_, our_file_, our_attach_, their_packet_, their_file_;
};

TEST_P(BinkdSessionTest, BinkdCallsUsAndFilesGoBothWays) {
  ASSERT_EQ(binkd_calls_us(kPassword), SESSION_READY) << ThreadLog::joined(log_) << "\n--- binkd:\n"
                                                      << peer_.log();
  expect_files_went_both_ways();
}

TEST_P(BinkdSessionTest, WeCallBinkdAndFilesGoBothWays) {
  ASSERT_EQ(we_call_binkd(kPassword), SESSION_READY) << ThreadLog::joined(log_) << "\n--- binkd:\n"
                                                     << peer_.log();
  expect_files_went_both_ways();
}

TEST_P(BinkdSessionTest, WrongPasswordOfTheCallerIsRefusedWithNothingSent) {
  EXPECT_EQ(binkd_calls_us("Wrong99"), SESSION_FAILED);
  expect_nothing_sent();
}

TEST_P(BinkdSessionTest, WrongPasswordOfOursIsRefusedByBinkdWithNothingSent) {
  EXPECT_EQ(we_call_binkd("Wrong99"), SESSION_FAILED);
  expect_nothing_sent();
}

// The connection drops while binkd sends us its 200000-byte file; the next
// session takes the rest from where it stopped (NR mode: binkd offers
// offset -1, we answer with M_GET at the length we hold) and the file is
// whole, byte for byte.
TEST_P(BinkdSessionTest, FileCutMidwayResumesInTheNextSession) {
  // Our own outbound is empty so that binkd's file is the first data.
  (void)std::remove(us_.bso(kPeer, ".OUT").c_str());
  (void)std::remove(us_.bso(kPeer, ".FLO").c_str());
  (void)std::remove((peer_.dir + "out/139c00c8.out").c_str());
  EXPECT_EQ(we_call_binkd(kPassword, "-nr", 120000), SESSION_FAILED)
      << ThreadLog::joined(log_) << "\n--- binkd:\n"
      << peer_.log();
  EXPECT_TRUE(file_exists(peer_.dir + "files/fromb.bin")) << "binkd kept the file";
  log_.clear();
  ASSERT_EQ(we_call_binkd(kPassword, "-nr"), SESSION_READY)
      << ThreadLog::joined(log_) << "\n--- binkd:\n"
      << peer_.log();
  const std::string ours = ThreadLog::joined(log_);
  EXPECT_TRUE(ThreadLog::contains(log_, "NR mode")) << ours;
  EXPECT_TRUE(ThreadLog::contains(log_, "receiving fromb.bin from ")) << ours;
  EXPECT_FALSE(ThreadLog::contains(log_, "receiving fromb.bin from 0")) << ours;
  bool whole = false;
  for (const std::string& name : us_.inbound_names())
    whole = whole || read_file_bytes(us_.settings.files + name) == their_file_;
  EXPECT_TRUE(whole) << ours;
  EXPECT_FALSE(file_exists(peer_.dir + "files/fromb.bin")) << peer_.log();
}

// The connection drops while we send our 300000-byte attach; binkd keeps
// the part and asks for the rest with M_GET in the next session; it then
// holds the file whole and our kill-sent attach is gone.
TEST_P(BinkdSessionTest, OurFileCutMidwayResumesAtBinkdInTheNextSession) {
  (void)std::remove(us_.bso(kPeer, ".OUT").c_str());
  (void)std::remove((peer_.dir + "out/139c00c8.out").c_str());
  (void)std::remove((peer_.dir + "out/139c00c8.flo").c_str());
  EXPECT_EQ(we_call_binkd(kPassword, "", 150000, true), SESSION_FAILED)
      << ThreadLog::joined(log_) << "\n--- binkd:\n"
      << peer_.log();
  EXPECT_TRUE(file_exists(our_attach_)) << "a file not acknowledged stays";
  log_.clear();
  ASSERT_EQ(we_call_binkd(kPassword), SESSION_READY) << ThreadLog::joined(log_) << "\n--- binkd:\n"
                                                     << peer_.log();
  const std::string ours = ThreadLog::joined(log_);
  EXPECT_TRUE(ThreadLog::contains(log_, "tobink.bin resumed from ")) << ours << peer_.log();
  EXPECT_EQ(peer_.received(our_file_), "tobink.bin") << peer_.log();
  EXPECT_FALSE(file_exists(our_attach_));
  EXPECT_FALSE(file_exists(us_.bso(kPeer, ".FLO")));
}

INSTANTIATE_TEST_SUITE_P(Auth, BinkdSessionTest,
                         ::testing::Values(AuthCase{true, "Cram"}, AuthCase{false, "Plain"}),
                         [](const ::testing::TestParamInfo<AuthCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvex
