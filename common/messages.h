// Language messages by number. The mailer core loads the language file and
// installs it as the provider; until then (and in unit tests) message(n)
// answers a short built-in stand-in so that callers never see a null text.
// Thread rules: install once at start-up; reads are safe from any thread.
#pragma once

namespace korvex {

inline constexpr int kMessageCount = 597;

// Text of language message n (1..599); never null.
const char* message(int n);

using MessageProvider = const char* (*)(int n);
MessageProvider set_message_provider(MessageProvider provider);

}  // namespace korvex
