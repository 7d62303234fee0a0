/*
 * Derives the carrier state from the reply lines among the received bytes. feed() gathers a line
 * across calls, end_line() judges it by its first word or words, and reset() sets the state and
 * drops a half-read line.
 */
#include "serial/reply_carrier.h"

namespace korvex {
namespace {
// Longer lines are session data, not modem replies.
constexpr size_t kMaxReply = 100;
}  // namespace

bool ReplyCarrier::feed(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\r' || c == '\n') {
      end_line();
    } else if (line_.size() < kMaxReply) {
      line_.push_back(c);
    } else {
      // Remembered so that end_line() skips the line even when its first 100 characters begin with
      // "CONNECT".
      overlong_ = true;
    }
  }
  return carrier_;
}

void ReplyCarrier::end_line() {
  if (!overlong_) {
    if (line_.rfind("NO CARRIER", 0) == 0) {
      carrier_ = false;
    } else if (!carrier_ && line_.rfind("CONNECT", 0) == 0) {
      carrier_ = true;
    }
  }
  line_.clear();
  overlong_ = false;
}

void ReplyCarrier::reset(bool carrier) {
  carrier_ = carrier;
  line_.clear();
  overlong_ = false;
}

}  // namespace korvex
