// The running task's schedule: its event file read again when it changes,
// with what already ran kept through the events map; the map written where
// the task's files live.
#include "core/mailer_events.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "config/configuration.h"
#include "platform/platform.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

class MailerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    saved_task_ = config_state().task_number;
    settings().sys_path = tree_.path();
    settings().event_list = tree_.path("EVENTS.CTL");
    config_state().task_number = 0x1F;
  }
  void TearDown() override {
    settings() = saved_;
    config_state().task_number = saved_task_;
  }
  testing::TempTree tree_{"events"};
  Settings saved_;
  int16_t saved_task_ = -1;
  FakeClock clock_;
};

TEST_F(MailerEventsTest, ChangedFileIsReadAgainAndWhatRanStaysDone) {
  tree_.write("EVENTS.CTL", "REPACK 2:5020/1 0:00-24:00\n");
  ASSERT_TRUE(set_file_mtime(tree_.path("EVENTS.CTL"), 1'700'000'000).ok());
  MailerEvents events(clock_);
  events.reload(false);
  EXPECT_EQ(events.map_path(), tree_.path("EVENTS.$1F"));
  EXPECT_EQ(events.run_pass(), kEventsRan);
  EXPECT_EQ(file_size(events.map_path()), 29);
  EXPECT_EQ(events.run_pass(), 0);

  // Unchanged: not read again. Changed: a new event joins, the old one
  // keeps its next time from the map.
  events.reload(false);
  EXPECT_EQ(events.engine().events().size(), 1u);
  tree_.write("EVENTS.CTL", "REPACK 2:5020/2 0:00-24:00\nREPACK 2:5020/1 0:00-24:00\n");
  ASSERT_TRUE(set_file_mtime(tree_.path("EVENTS.CTL"), 1'700'000'100).ok());
  events.reload(false);
  ASSERT_EQ(events.engine().events().size(), 2u);
  EXPECT_EQ(events.engine().events()[0].next_allowed, 0u);
  EXPECT_NE(events.engine().events()[1].next_allowed, 0u);
  EXPECT_EQ(events.run_pass(), kEventsRan);
  EXPECT_EQ(events.run_pass(), 0);
  EXPECT_EQ(file_size(events.map_path()), 2 * 29);
}

}  // namespace
}  // namespace korvex
