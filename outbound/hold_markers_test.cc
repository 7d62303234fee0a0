/*
 * Checks the life and naming of markers in a temporary flag directory. The current time is a fixed
 * number passed in, so an hour passes by arithmetic and not by waiting.
 */
#include "outbound/hold_markers.h"

#include <gtest/gtest.h>

#include "outbound/outbound_key.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

TEST(HoldMarkers, HoldForAnHourThenExpire) {
  TempTree t;
  OutboundDirs d;
  d.flag_dir = t.path("flags/");
  t.mkdir("flags");
  const Address node{1, 2, 3, 0};
  const int64_t now = 1700000000;
  EXPECT_EQ(hold_marker_path(d, node, HoldMarker::kAfterFailure), t.path("flags/B029E994.HAT"));
  ASSERT_TRUE(set_hold_marker(d, node, HoldMarker::kAfterFailure, now).ok());
  EXPECT_TRUE(hold_marker_active(d, node, HoldMarker::kAfterFailure, now + kHoldMarkerLifetime));
  EXPECT_FALSE(hold_marker_active(d, node, HoldMarker::kFreq, now));
  // One second past the limit. This has to follow the check at exactly 3600, because it deletes
  // the file.
  EXPECT_FALSE(
      hold_marker_active(d, node, HoldMarker::kAfterFailure, now + kHoldMarkerLifetime + 1));
  EXPECT_FALSE(t.exists("flags/B029E994.HAT"));  // a stale marker is deleted when found

  t.write("flags/b029e994.hxt", "");  // lower case, left by another tool
  // The set must reuse the lower-case file and not put a second name beside it.
  ASSERT_TRUE(set_hold_marker(d, node, HoldMarker::kUntilEvent, now).ok());
  EXPECT_EQ(t.files(), std::vector<std::string>{"flags/b029e994.hxt"});
  EXPECT_TRUE(hold_marker_active(d, node, HoldMarker::kUntilEvent, now + 10));
  clear_hold_marker(d, node, HoldMarker::kUntilEvent);
  EXPECT_TRUE(t.files().empty());
}

TEST(HoldMarkers, PurgeRemovesOnlyStaleMarkers) {
  TempTree t;
  OutboundDirs d;
  d.flag_dir = t.path("flags/");
  t.mkdir("flags");
  const int64_t now = 1700000000;
  // The three ages are 4000, 100 and 3601 against a limit of 3600, so the first and third go,
  // which gives the 2 below.
  ASSERT_TRUE(set_hold_marker(d, {1, 2, 3, 0}, HoldMarker::kFreq, now - 4000).ok());
  ASSERT_TRUE(set_hold_marker(d, {1, 2, 4, 0}, HoldMarker::kAfterFailure, now - 100).ok());
  ASSERT_TRUE(set_hold_marker(d, {1, 2, 5, 0}, HoldMarker::kUntilEvent, now - 3601).ok());
  // The sweep lists only the three marker extensions, so this file stays whatever its age.
  t.write("flags/B029E994.BSY", "");
  EXPECT_EQ(purge_stale_hold_markers(d, now), 2);
  std::vector<std::string> want{"flags/B029E994.BSY",
                               "flags/" + outbound_key_text(Address{1, 2, 4, 0}) + ".HAT"};
  // The second name has a computed key, so its place in the order is not known here.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(t.files(), want);
}

}  // namespace
}  // namespace korvex
