/*
 * Forwards message numbers to a provider held in one atomic pointer.
 */
#include "common/messages.h"

#include <atomic>

namespace korvex {
namespace {
std::atomic<MessageProvider> g_provider{nullptr};
}  // namespace

MessageProvider set_message_provider(MessageProvider provider) {
  return g_provider.exchange(provider);
}

const char* message(int n) {
  // One load, so the null test and the call see the same provider.
  MessageProvider provider = g_provider.load();
  if (provider != nullptr) {
    const char* text = provider(n);
    if (text != nullptr) return text;
  }
  return "";
}

}  // namespace korvex
