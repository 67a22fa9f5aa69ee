/*
 * Checks both Base64 directions against fixed pairs with no, one and two pads, and checks that
 * malformed text is refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace talvo::base {
namespace {

TEST(Base64, RoundTripAndPadding) {
  struct Case {
    std::string raw, enc;
  };
  // The explicit length of 3 keeps the zero byte, where a plain literal would end.
  const Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    auto d = Base64Decode(c.enc);
    ASSERT_TRUE(d.has_value()) << c.enc;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.raw);
  }
}

TEST(Base64, RejectsMalformed) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zh==", "Zg==Zg==", "Zm 9"})
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace talvo::base
