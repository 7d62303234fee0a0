/*
 * Tests the format check alone on a table of text pairs, then through log_message with a message
 * provider whose text does not fit the arguments.
 */
#include "protocols/transfer_log.h"

#include <gtest/gtest.h>

#include "common/messages.h"
#include "testing/log_capture.h"

namespace korvex {
namespace {

TEST(TransferLog, LanguageTextUsedOnlyWhenItsConversionsFit) {
  struct Case {
    const char* text;
    const char* reference;
    bool fits;
  };
  const Case kCases[] = {
      {"ZS-%s %s %ld skipped", "ZS-%s %s %ld x", true},
      {"%s skipped", "ZS-%s %s %ld x", true},      // fewer arguments used: safe
      {"%s %s %s", "ZS-%s %s %ld x", false},       // a number read as text
      {"%s %s %ld %ld", "ZS-%s %s %ld x", false},  // more than given
      {"100%% %s", "%s", true},
      {"%n", "%d", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.fits, format_compatible(c.text, c.reference));
  }
}

const char* provider(int n) { return n == 443 ? "%s %s %s broken" : n == 506 ? "from" : ""; }

TEST(TransferLog, DamagedLanguageTextFallsBackToBuiltIn) {
  testing::LogCapture log;
  MessageProvider old = set_message_provider(&provider);
  // Message 443 has the kinds "sss" against the built-in "ssl", so the built-in format prints the
  // long 100.
  log_message(0, 443, "ZS-%s %s %ld skipped by remote", "32,Zap,8k", "A.PKT", 100L);
  // The old provider is put back so that later tests do not get this one's texts.
  set_message_provider(old);
  EXPECT_TRUE(testing::LogCapture::has({"ZS-32,Zap,8k A.PKT 100 skipped by remote"}));
}

}  // namespace
}  // namespace korvex
