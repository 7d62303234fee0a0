#include "core/sound.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(Sound, TuneGroupsRepeatsAndShortTones) {
  // Two passes of three rising tones.
  std::vector<Tone> t = parse_tune("2 440 100 50 3");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].frequency, 440);
  EXPECT_EQ(t[2].frequency, 640);
  EXPECT_EQ(t[3].frequency, 440);
  EXPECT_EQ(t[0].duration_ms, 50);
  // Commas count as blanks; a duration under 5 ms is stretched five-fold.
  t = parse_tune("1,1000,10,2,10");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].duration_ms, 10);
  EXPECT_EQ(t[1].frequency, 1050);
  // The repeat count is capped at 30; a lone number is an empty tune.
  EXPECT_EQ(parse_tune("99 500 0 5 1").size(), 30u);
  EXPECT_TRUE(parse_tune("3").empty());
  // A group with fewer than three numbers ends the pass.
  EXPECT_EQ(parse_tune("1 500 0 5 1 600 0").size(), 1u);
}

}  // namespace
}  // namespace korvex
