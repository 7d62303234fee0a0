#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/temp_tree.h"

namespace korvex {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("lock");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/FILE.ZIP";
    ASSERT_TRUE(write_file(path_, "data").ok());
  }
  void TearDown() override { testing::remove_tree(dir_); }
  std::string dir_;
  std::string path_;
};

// Two open files of one process exclude each other as two tasks do; a
// shared lock admits other readers but no writer; closing gives it back.
TEST_F(FileLockTest, LocksBelongToTheOpenFile) {
  File a, b, c;
  ASSERT_TRUE(a.open(path_, File::Mode::kReadWrite).ok());
  ASSERT_TRUE(b.open(path_, File::Mode::kReadWrite).ok());
  ASSERT_TRUE(c.open(path_, File::Mode::kRead).ok());
  EXPECT_FALSE(locked_elsewhere(path_));
  ASSERT_TRUE(lock_file(a, LockKind::kExclusive).ok());
  EXPECT_EQ(lock_file(b, LockKind::kExclusive).code, StatusCode::kExists);
  EXPECT_EQ(lock_file(c, LockKind::kShared).code, StatusCode::kExists);
  EXPECT_TRUE(locked_elsewhere(path_));
  EXPECT_TRUE(locked_elsewhere(path_, LockKind::kShared));
  ASSERT_TRUE(a.close().ok());
  EXPECT_FALSE(locked_elsewhere(path_));
  ASSERT_TRUE(lock_file(b, LockKind::kShared).ok());
  EXPECT_TRUE(lock_file(c, LockKind::kShared).ok()) << "readers share";
  EXPECT_TRUE(locked_elsewhere(path_, LockKind::kExclusive));
  EXPECT_FALSE(locked_elsewhere(path_, LockKind::kShared));
  ASSERT_TRUE(unlock_file(b).ok());
  ASSERT_TRUE(unlock_file(c).ok());
  EXPECT_FALSE(locked_elsewhere(path_));
  EXPECT_FALSE(locked_elsewhere(dir_ + "/MISSING"));
}

// A task killed while it holds a lock leaves nothing behind.
TEST_F(FileLockTest, KilledHolderLeavesNoLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    File f;
    if (f.open(path_, File::Mode::kReadWrite).ok() && lock_file(f, LockKind::kExclusive).ok()) {
      (void)!write(ready[1], "x", 1);
    }
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_TRUE(locked_elsewhere(path_));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(locked_elsewhere(path_));
  File f;
  ASSERT_TRUE(f.open(path_, File::Mode::kReadWrite).ok());
  EXPECT_TRUE(lock_file(f, LockKind::kExclusive).ok());
  close(ready[0]);
  close(ready[1]);
}

// A file deleted or replaced after it was opened is no longer the one its
// path names.
TEST_F(FileLockTest, StillAtPathSeesReplacement) {
  File f;
  ASSERT_TRUE(f.open(path_, File::Mode::kReadWrite).ok());
  EXPECT_TRUE(still_at_path(f, path_));
  ASSERT_TRUE(remove_file(path_).ok());
  EXPECT_FALSE(still_at_path(f, path_));
  ASSERT_TRUE(write_file(path_, "other").ok());
  EXPECT_FALSE(still_at_path(f, path_));
}

}  // namespace
}  // namespace korvex
