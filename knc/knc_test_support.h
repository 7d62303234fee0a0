// Shared by knc's tests: a scratch nodelist directory, captured streams, and
// a way to run the real knc program in it.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {

// Captures what a FILE* stream gets.
class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

struct KncRun {
  int status = -1;
  std::string out;
  std::string err;
};

class KncDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("knc");
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
  }
  void TearDown() override { testing::remove_tree(dir_); }

  std::string at(std::string_view name) const { return dir_ + std::string(name); }
  void put(std::string_view name, std::string_view data) {
    ASSERT_TRUE(write_file(at(name), data).ok()) << name;
  }
  std::string get(std::string_view name) const {
    std::string data;
    EXPECT_TRUE(read_file(at(name), &data).ok()) << name;
    return data;
  }
  void copy_fixture(std::string_view name) {
    std::string data;
    ASSERT_TRUE(read_file(std::string(KORVEX_SOURCE_DIR "/knc/testdata/") + std::string(name), &data).ok())
        << name;
    put(name, data);
  }

  // Runs the real knc with the scratch directory as its program directory
  // (knc.ctl there) and as the current directory.
  KncRun knc(const std::string& args, const std::string& input = "") {
    put(".in", input);
    std::string cmd = "cd '" + dir_ + "' && KORVEX='" + dir_ + "' '" KORVEX_BIN_DIR "/knc' " +
                      args + " < .in > .out 2> .err";
    KncRun r;
    r.status = run_command(cmd);
    r.out = get(".out");
    r.err = get(".err");
    std::filesystem::remove(at(".in"));
    std::filesystem::remove(at(".out"));
    std::filesystem::remove(at(".err"));
    return r;
  }

  std::string dir_;
};

}  // namespace korvex
