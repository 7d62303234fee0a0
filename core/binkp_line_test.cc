/*
 * Tables of texts drive the two address parsers: a row holds a text, whether the parser must
 * accept it, and the host and port it must then deliver. For a refused row the return value alone
 * is checked, so the tests leave open what the outputs hold after a refusal.
 */
#include "core/binkp_line.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct AddressCase {
  const char* text;
  bool ok;
  const char* host;
  int port;
};

// After the prefix, matched in either case, a lone number is a port with an empty host and a lone
// name is a host on port 24554; '*' gives the empty host too.
TEST(BinkpLine, ListenAddressesOfThePort) {
  const AddressCase cases[] = {
      {"binkp:127.0.0.1:24555", true, "127.0.0.1", 24555},
      {"BINKP:127.0.0.1:24555", true, "127.0.0.1", 24555},
      {"binkp:*:24554", true, "", 24554},
      {"binkp:24556", true, "", 24556},
      {"binkp:[::1]:24557", true, "::1", 24557},
      {"binkp:[::1]", true, "::1", 24554},
      {"binkp:localhost", true, "localhost", 24554},
      {"binkp:127.0.0.1:99999", false, "", 0},
      {"binkp:127.0.0.1:", false, "", 0},
      {"binkp:[::1", false, "", 0},
      {"tcp:127.0.0.1:24554", false, "", 0},
      {"/dev/ttyS0", false, "", 0},
  };
  for (const AddressCase& c : cases) {
    std::string host;
    int port = 0;
    // ASSERT ends the test at the first wrong verdict, so later rows are not tried; a wrong host
    // or port lets the loop go on.
    ASSERT_EQ(binkp_listen_address(c.text, &host, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(BinkpLine, DiallingDataThatNamesAHostAndNotATelephone) {
  const AddressCase cases[] = {
      {"binkp.example.org", true, "binkp.example.org", 24554},
      {"binkp.example.org:24555", true, "binkp.example.org", 24555},
      {"127.0.0.1:60000", true, "127.0.0.1", 60000},
      {"[2001:db8::1]:24554", true, "2001:db8::1", 24554},
      {"7-095-555-1234", false, "", 0},  // a telephone number: the modem's
      {"5551234", false, "", 0},
      {"", false, "", 0},
      {"host;rm -rf /", false, "", 0},  // nothing a shell or resolver would misread
      {"host name", false, "", 0},
      {"host:0", false, "", 0},
  };
  for (const AddressCase& c : cases) {
    std::string host;
    int port = 0;
    ASSERT_EQ(internet_address(c.text, &host, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace korvex
