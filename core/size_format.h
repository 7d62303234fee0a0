// The two byte-count formatters of log and screen texts: a short form
// ("1024 ", "9999k", "9M") and a precise one with a tenth below ten units
// ("0.9k", "1.4M"). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvex {

// The count and a blank up to 1024; whole kilobytes and "k" up to 10238976;
// else whole megabytes and "M".
[[nodiscard]] std::string short_size(int64_t bytes);

// The count and a blank below 1000; kilobytes (bytes >> 10) and "k" below
// 1024000; else megabytes (bytes >> 20) and "M". Below ten units a non-zero
// tenth is added: (rest of the kilobyte) / 103, (rest of the megabyte) / 104858.
[[nodiscard]] std::string precise_size(int64_t bytes);

}  // namespace korvex
