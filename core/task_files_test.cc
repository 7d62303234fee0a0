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

TEST_F(TaskFilesTest, SavedQueueRoundTripAndLayout) {
  QueueRecord a{}, b{};
  a[0] = 1;
  b[73] = 0xEE;
  ASSERT_TRUE(write_saved_queue(dir_, {a, b}, {7, 0, 9}));
  EXPECT_EQ(file_size(dir_ + "QUEUE.$$$"), 2 + 2 * 74);
  EXPECT_EQ(file_size(dir_ + "MAILMAP.$$$"), 12);
  std::string raw;
  ASSERT_TRUE(read_file(dir_ + "QUEUE.$$$", &raw).ok());
  EXPECT_EQ(raw[0], 0x12);
  EXPECT_EQ(raw[1], 0);

  auto saved = read_saved_queue(dir_, 3);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->queue.size(), 2u);
  EXPECT_EQ(saved->queue[1][73], 0xEE);
  EXPECT_EQ(saved->mail_map, (std::vector<uint32_t>{7, 0, 9}));
  // Both files are consumed by the restore.
  EXPECT_FALSE(file_exists(dir_ + "QUEUE.$$$"));
  EXPECT_FALSE(file_exists(dir_ + "MAILMAP.$$$"));
}

TEST_F(TaskFilesTest, DamagedSavedQueueMeansRescan) {
  EXPECT_FALSE(read_saved_queue(dir_, 3).has_value());  // no map
  ASSERT_TRUE(write_saved_queue(dir_, {}, {1, 2}));
  EXPECT_FALSE(read_saved_queue(dir_, 3).has_value());  // map too short
  ASSERT_TRUE(write_saved_queue(dir_, {}, {1, 2, 3}));
  ASSERT_TRUE(write_file(dir_ + "QUEUE.$$$", std::string("\x13\x00", 2)).ok());
  EXPECT_FALSE(read_saved_queue(dir_, 3).has_value());  // wrong first word
}

TEST_F(TaskFilesTest, QueueFlagsSkipEmptyRecordsAndStopAtShortOne) {
  QueueFlagsRecord used{}, empty{};
  used[0] = 2;
  std::string path = queue_flags_path(dir_, 2);
  EXPECT_EQ(path, dir_ + "QFLAGS.$02");
  ASSERT_TRUE(write_queue_flags_file(path, {used, empty, used}));
  std::string raw;
  ASSERT_TRUE(read_file(path, &raw).ok());
  raw += "short";
  ASSERT_TRUE(write_file(path, raw).ok());
  EXPECT_EQ(read_queue_flags_file(path).size(), 2u);
  ASSERT_TRUE(write_file(path, std::string("\xEC\x00", 2) + std::string(34, '\1')).ok());
  EXPECT_TRUE(read_queue_flags_file(path).empty());
}

}  // namespace
}  // namespace korvex
