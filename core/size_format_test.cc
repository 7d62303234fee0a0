/*
 * Runs both formatters over tables of byte counts, many of them on either side of a switch.
 */
#include "core/size_format.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct Case {
  int64_t bytes;
  const char* expected;
};

TEST(ShortSize, SwitchesUnitsExactlyAtTheLimits) {
  // 10238976 is 9999 * 1024; one more byte switches to megabytes, where about 9.76 is cut to 9.
  const Case kCases[] = {
      {0, "0 "},          {1, "1 "},          {1023, "1023 "},     {1024, "1024 "},
      {1025, "1k"},       {2047, "1k"},       {2048, "2k"},        {10238976, "9999k"},
      {10238977, "9M"},   {10485760, "10M"},  {1073741824, "1024M"},
      {int64_t{5} << 32, "20480M"},
  };
  for (const Case& c : kCases) {
    // Names the byte count in a failure, since the rows share one check.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(short_size(c.bytes), c.expected);
  }
}

TEST(PreciseSize, AddsANonZeroTenthBelowTenUnits) {
  // 1126 leaves 102 above 1024, less than the divisor 103, so no tenth; 1127 leaves 103 and gives
  // 1.1k.
  const Case kCases[] = {
      {0, "0 "},          {999, "999 "},      {1000, "0.9k"},     {1023, "0.9k"},
      {1024, "1k"},       {1126, "1k"},       {1127, "1.1k"},     {1500, "1.4k"},
      {9216, "9k"},       {10239, "9.9k"},    {10240, "10k"},     {10751, "10k"},
      {1023999, "999k"},  {1024000, "0.9M"},  {1048576, "1M"},    {1153433, "1M"},
      {1153434, "1.1M"},  {1572864, "1.4M"},  {10485759, "9.9M"}, {10485760, "10M"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(precise_size(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace korvex
