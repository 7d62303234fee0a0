// Language messages by number: kMessageCount texts numbered from 1, which
// the code names through the generated "lang/message_names.h". The mailer
// core loads the language file and installs it as the provider. Before that
// (and in unit tests without a provider), and for a number without a text,
// message(n) answers an empty text, never null.
// Thread rules: install once at start-up; reads are safe from any thread.
#pragma once

#include <string>

namespace korvex {

inline constexpr int kMessageCount = 597;

// Text of language message n (1..kMessageCount); "" for any other number.
const char* message(int n);

// Language message n used as a printf format (the language loader checks
// that each text takes the arguments its number is documented with); the
// result is cut at 399 characters.
std::string format_message(int number, ...);

// A provider answers null for a number it has no text for.
using MessageProvider = const char* (*)(int n);
MessageProvider set_message_provider(MessageProvider provider);

}  // namespace korvex
