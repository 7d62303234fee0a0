#include "outbound/outbound_key.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

// Reference values: the complement of zlib's crc32 of the address text.
TEST(OutboundKey, MatchesZipCrcComplementOfAddressText) {
  struct Case {
    Address address;
    const char* key;
  };
  const Case kCases[] = {
      {{1, 2, 3, 0}, "B029E994"},       // the text 1:2/3, no ".0"
      {{1, 2, 3, 4}, "E6485872"},       // a point keeps its point: 1:2/3.4
      {{2, 5020, 99, 0}, "BA47D6C0"},
      {{2, 5030, 1001, 7}, "FBC50BAE"},
      {{-1, 2, 3, 0}, "8D49C024"},      // negative fields count as 0: 0:2/3
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(outbound_key_text(c.address), c.key);
  }
  EXPECT_EQ(outbound_key(Address{1, 2, 3, 0}), 0xB029E994u);
}

TEST(OutboundKey, ParsesEightHexDigitsOfAnyCase) {
  uint32_t key = 0;
  ASSERT_TRUE(parse_outbound_key("b029e994.pkt", &key));
  EXPECT_EQ(key, 0xB029E994u);
  EXPECT_FALSE(parse_outbound_key("B029E99", &key));
  EXPECT_FALSE(parse_outbound_key("B029E99G.PKT", &key));
  EXPECT_EQ(outbound_key_text(0x0000ABCDu), "0000ABCD");
}

}  // namespace
}  // namespace korvex
