// Two engines of a bidirectional protocol, each sending and receiving at
// once, joined through the line simulator (tools/linesim) over loopback
// TCP: the fixture of the line tests of Hydra and Janus. Engine is run by
// its session call kSession; Options needs `calling` and `wait_percent`.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "protocols/testing/dir_host.h"
#include "testing/fd_port.h"
#include "testing/line_support.h"
#include "testing/log_capture.h"

namespace korvex::testing {

template <typename Engine, typename Options, int (Engine::*kSession)()>
class LinePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = korvex::testing::make_temp_dir("line");
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"/a_out", "/b_out"}) ASSERT_EQ(0, mkdir((dir_ + d).c_str(), 0755));
    fresh_inbounds();
  }
  void TearDown() override { korvex::testing::remove_tree(dir_); }

  void fresh_inbounds() {
    ++inbounds_;
    a_in_ = dir_ + "/a_in" + std::to_string(inbounds_);
    b_in_ = dir_ + "/b_in" + std::to_string(inbounds_);
    ASSERT_EQ(0, mkdir(a_in_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(b_in_.c_str(), 0755));
  }

  std::string make_file(const char* side, const std::string& name, size_t size, uint32_t seed) {
    std::string path = dir_ + "/" + side + "_out/" + name;
    EXPECT_TRUE(korvex::testing::write_file_bytes(path, korvex::testing::random_bytes(size, seed)));
    return path;
  }
  // The file sent from side `from` is in the other side's inbound whole.
  bool same(const char* from, const std::string& name) const {
    std::string a = korvex::testing::read_file_bytes(dir_ + "/" + from + "_out/" + name);
    std::string in = from[0] == 'a' ? b_in_ : a_in_;
    return a != "<missing>" && a == korvex::testing::read_file_bytes(in + "/" + name);
  }

  struct Run {
    bool line_ok = false;
    int a = -2, b = -2;
    long carried = -1;
    bool cut = false;
  };

  // One session, a calling b, through a fresh line simulator.
  Run session(korvex::testing::DirHost& a_host, korvex::testing::DirHost& b_host,
              const std::vector<std::string>& line_args) {
    Run run;
    std::string sim_dir = dir_ + "/sim" + std::to_string(++sims_);
    if (mkdir(sim_dir.c_str(), 0755) != 0) return run;
    std::vector<std::string> args = {"--a", "tcp-listen:0", "--b", "tcp-listen:0"};
    args.insert(args.end(), line_args.begin(), line_args.end());
    korvex::testing::LineSim sim(args, sim_dir);
    if (!sim.ok()) return run;
    std::string ready = sim.ready_text();
    int fd_a = korvex::testing::connect_loopback(
        static_cast<int>(korvex::testing::json_number(ready, "a_port")));
    int fd_b = korvex::testing::connect_loopback(
        static_cast<int>(korvex::testing::json_number(ready, "b_port")));
    if (fd_a < 0 || fd_b < 0) {
      korvex::testing::close_fd(fd_a);
      korvex::testing::close_fd(fd_b);
      return run;
    }
    run.line_ok = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    korvex::testing::FdPort a(fd_a), b(fd_b);
    Options options;
    options.wait_percent = 20;
    Options b_options = options;
    b_options.calling = false;
    std::thread answering([&] {
      Engine engine(b, system_clock(), b_host, b_options);
      run.b = (engine.*kSession)();
      // The last packets of the end may still be on the line.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      b.hang_up();
    });
    {
      Engine engine(a, system_clock(), a_host, options);
      run.a = (engine.*kSession)();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      a.hang_up();
    }
    answering.join();
    (void)sim.wait_exit(10000);
    std::string stats = sim.stop();
    long a_to_b = korvex::testing::json_number(stats, "a_to_b");
    long b_to_a = korvex::testing::json_number(stats, "b_to_a");
    if (a_to_b >= 0 && b_to_a >= 0) run.carried = a_to_b + b_to_a;
    run.cut = korvex::testing::json_number(stats, "cut") == 1;
    return run;
  }

  std::string dir_, a_in_, b_in_;
  int inbounds_ = 0;
  int sims_ = 0;
  korvex::testing::LogCapture log_;
};

}  // namespace korvex::testing
