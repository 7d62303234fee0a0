/*
 * Checks the parsing of modem strings and the timing of sending them. The sending tests run on a
 * fake clock, so pauses are measured exactly as differences in hundredths of a second, and a
 * scripted port and fake line record the bytes and the DTR changes.
 */
#include "serial/modem_strings.h"

#include <gtest/gtest.h>

#include "testing/scripted_port.h"

namespace korvex {
namespace {

using testing::FakeModemLine;
using testing::ScriptedPort;

TEST(ModemStrings, PausesDtrAndCarriageReturnsAreSteps) {
  using S = ModemStringStep;
  const S cr{ModemStep::kCarriageReturn, 0, 0};
  // The waits are written as numbers, not taken from the constants, so a changed constant fails
  // here.
  const S tilde{ModemStep::kWait, 0, 500};
  const S quote{ModemStep::kWait, 0, 100};
  auto send = [](char c) { return S{ModemStep::kSend, static_cast<uint8_t>(c), 0}; };
  EXPECT_EQ(parse_modem_string("AT|"), (std::vector<S>{send('A'), send('T'), cr}));
  EXPECT_EQ(parse_modem_string("v''^'|"),
            (std::vector<S>{S{ModemStep::kDtrDown, 0, 0}, quote, quote,
                            S{ModemStep::kDtrUp, 0, 0}, quote, cr}));
  EXPECT_EQ(parse_modem_string("~\r"), (std::vector<S>{tilde, cr}));
}

// ATH1|~~ATH0| takes the line off hook, waits a second and hangs up.
TEST(ModemStrings, OffHookWaitOnHookKeepsItsTiming) {
  FakeClock clock;
  ScriptedPort port = ScriptedPort::modem(clock);
  FakeModemLine line(port, clock);
  const int64_t start = clock.now_hundredths();
  // pause_first is false, so the modem delay of 10 ms adds nothing to the time measured below.
  ASSERT_EQ(send_modem_string(port, line, clock, "ATH1|~~ATH0|", false, 10), 0);
  EXPECT_EQ(port.out, "ATH1\rATH0\r");
  // 300 ms after each carriage return plus 2 x 500 ms.
  EXPECT_EQ(clock.now_hundredths() - start, 30 + 100 + 30);
  ASSERT_EQ(port.commands().size(), 2u);
}

// v''^' drops DTR for 200 ms.
TEST(ModemStrings, DialTerminateDropsDtrForTwoHundredMilliseconds) {
  FakeClock clock;
  ScriptedPort port = ScriptedPort::modem(clock);
  FakeModemLine line(port, clock);
  // The carrier starts on, so that the last check can show that the string ended it.
  port.carrier_on = true;
  ASSERT_EQ(send_modem_string(port, line, clock, "v''^'|", false, 10), 0);
  ASSERT_EQ(line.dtr_changes().size(), 2u);
  EXPECT_FALSE(line.dtr_changes()[0].on);
  EXPECT_TRUE(line.dtr_changes()[1].on);
  // The two quotes between "v" and "^" make 2 x 100 ms, or 20 hundredths. The third quote comes
  // after DTR is up again and does not count.
  EXPECT_EQ(line.dtr_changes()[1].at - line.dtr_changes()[0].at, 20);
  EXPECT_EQ(port.out, "\r");
  EXPECT_EQ(port.carrier(), kNoCarrier);
}

TEST(ModemStrings, PauseFirstWaitsTheModemDelay) {
  FakeClock clock;
  ScriptedPort port = ScriptedPort::modem(clock);
  FakeModemLine line(port, clock);
  const int64_t start = clock.now_hundredths();
  ASSERT_EQ(send_modem_string(port, line, clock, "AT", true, 1000), 0);
  // 1000 ms are 100 hundredths. The text has no carriage return, so no further wait is added.
  EXPECT_EQ(clock.now_hundredths() - start, 100);
  EXPECT_EQ(port.out, "AT");
}

}  // namespace
}  // namespace korvex
