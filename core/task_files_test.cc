#include "core/task_files.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace korvex {
namespace {

class TaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "taskfiles_" + std::to_string(process_id()) + "/";
    ASSERT_TRUE(make_dirs(dir_).ok());
  }
  void TearDown() override {
    std::vector<DirEntry> entries;
    list_dir(dir_, "*", &entries, true);
    for (const DirEntry& e : entries) remove_file(dir_ + e.real_name);
    remove_dir(dir_);
  }
  std::string dir_;
};

TEST_F(TaskFilesTest, CrashMarkerReportsTheRunBefore) {
  EXPECT_EQ(crash_marker_path(dir_, 1), dir_ + "K-CRASH$.$01");
  EXPECT_EQ(crash_marker_path(dir_, 26), dir_ + "K-CRASH$.$1A");
  EXPECT_FALSE(create_crash_marker(dir_, 1));  // first run: none before
  EXPECT_TRUE(file_exists(dir_ + "K-CRASH$.$01"));
  EXPECT_FALSE(file_exists(dir_ + "$$TEMP$$.001"));
  EXPECT_TRUE(create_crash_marker(dir_, 1));   // not ended normally
  remove_crash_marker(dir_, 1);
  EXPECT_FALSE(create_crash_marker(dir_, 1));
}

}  // namespace
}  // namespace korvex
