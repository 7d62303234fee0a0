/*
 * Turns byte counts into short texts by integer division, so a fraction is cut off and not
 * rounded; both formatters end in whole_and_unit when no tenth is shown.
 */
#include "core/size_format.h"

#include <cinttypes>
#include <cstdio>

namespace korvex {
namespace {

std::string whole_and_unit(int64_t whole, char unit) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64 "%c", whole, unit);
  return text;
}

std::string with_tenth(int64_t whole, int64_t tenth, char unit) {
  if (whole >= 10 || tenth == 0) return whole_and_unit(whole, unit);
  char text[40];
  snprintf(text, sizeof text, "%" PRId64 ".%" PRId64 "%c", whole, tenth, unit);
  return text;
}

}  // namespace

std::string short_size(int64_t bytes) {
  if (bytes <= 1024) return whole_and_unit(bytes, ' ');
  if (bytes <= 10238976) return whole_and_unit(bytes / 1024, 'k');
  return whole_and_unit(bytes / 1048576, 'M');
}

std::string precise_size(int64_t bytes) {
  if (bytes < 1000) return whole_and_unit(bytes, ' ');
  if (bytes < 1024000) {
    const int64_t whole = bytes >> 10;
    // Both divisors are a tenth of the unit rounded up, so the largest rest gives 9, not 10: 1023
    // / 103 = 9.
    return with_tenth(whole, (bytes - whole * 1024) / 103, 'k');
  }
  const int64_t whole = bytes >> 20;
  return with_tenth(whole, (bytes - whole * 1048576) / 104858, 'M');
}

}  // namespace korvex
