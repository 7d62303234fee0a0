/*
 * Looks up message texts through one shared atomic function pointer, and formats them with printf
 * rules through that same lookup.
 */
#include "common/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace korvex {
namespace {
std::atomic<MessageProvider> g_provider{nullptr};
}  // namespace

MessageProvider set_message_provider(MessageProvider provider) {
  return g_provider.exchange(provider);
}

const char* message(int n) {
  // Loaded once, so the null test and the call use the same pointer even if it is swapped
  // meanwhile.
  MessageProvider provider = g_provider.load();
  if (provider != nullptr) {
    const char* text = provider(n);
    if (text != nullptr) return text;
  }
  return "";
}

std::string format_message(int number, ...) {
  char buffer[400];
  va_list args;
  va_start(args, number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Without a provider the format is "", so the arguments go unread.
  std::vsnprintf(buffer, sizeof buffer, message(number), args);
#pragma GCC diagnostic pop
  va_end(args);
  return buffer;
}

}  // namespace korvex
