/*
 * Checks in a fresh temporary directory that the marker's name ends in the task number in hex, and
 * that create_crash_marker reports the marker until remove_crash_marker deletes it.
 */
#include "core/task_files.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

class TaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("taskfiles");
    ASSERT_FALSE(dir_.empty());
    // crash_marker_path joins directory and name without a separator, so the slash has to come
    // from here.
    dir_ += "/";
  }
  void TearDown() override { testing::remove_tree(dir_); }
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
