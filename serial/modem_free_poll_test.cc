#include "serial/modem_free_poll.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

class FreePollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("free-poll");
    ASSERT_FALSE(dir_.empty());
    flag_dir_ = dir_ + "/";
  }
  void TearDown() override { testing::remove_tree(dir_); }

  std::string dir_;
  std::string flag_dir_;
};

TEST_F(FreePollTest, MarkerNameIsTheCrcOfTheMask) {
  // CRC-32 of "123456789" is 0xCBF43926.
  EXPECT_EQ(free_poll_marker("/f/", "123456789"), "/f/CBF43926.TRX");
}

TEST_F(FreePollTest, MatchNeedsTheMaskAndLittleWaitingTraffic) {
  std::vector<FreePollEntry> entries = {
      {"5550001", 1000, 60, "2:5020/1"},
      {"555", 1000, 60, "2:5020/2"},
  };
  auto traffic = [](std::string_view condition) -> int64_t {
    return condition == "2:5020/1" ? 5000 : 10;
  };
  const int64_t now = file_mtime(flag_dir_) + 1000;
  // The first entry's mask occurs but its node has too much waiting.
  EXPECT_EQ(free_poll_match("CID 5550001", entries, flag_dir_, now, traffic), 1);
  EXPECT_EQ(free_poll_match("no match here", entries, flag_dir_, now, traffic), -1);
  EXPECT_TRUE(file_exists(free_poll_marker(flag_dir_, "555")));
}

TEST_F(FreePollTest, AFreshMarkerRefusesOnceAndIsDeleted) {
  std::vector<FreePollEntry> entries = {{"ABC", 100, 60, "*"}};
  const std::string marker = free_poll_marker(flag_dir_, "ABC");
  ASSERT_TRUE(write_file(marker, "").ok());
  const int64_t made = file_mtime(marker);
  EXPECT_EQ(free_poll_match("xabcx", entries, flag_dir_, made + 10, nullptr), -1);
  EXPECT_FALSE(file_exists(marker));
  // No marker now: the entry matches and the marker is made again.
  EXPECT_EQ(free_poll_match("xabcx", entries, flag_dir_, made + 10, nullptr), 0);
  EXPECT_TRUE(file_exists(marker));
  // An old marker does not refuse.
  EXPECT_EQ(free_poll_match("ABC", entries, flag_dir_, file_mtime(marker) + 61, nullptr), 0);
}

}  // namespace
}  // namespace korvex
