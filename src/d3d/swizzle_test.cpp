#include "d3d/swizzle.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo::d3d {
namespace {

// 20 bytes: with SSSE3 one 16-byte step and one pixel in the tail. Every
// length around the step is checked against the plain swap and the expected
// bytes.
TEST(BGRA, SwapsBytesZeroAndTwo) {
  const size_t kLengths[] = {0, 4, 12, 16, 20, 32, 36, 64 + 12};
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> want = in;
    for (size_t i = 0; i + 4 <= n; i += 4) std::swap(want[i], want[i + 2]);
    std::vector<uint8_t> fast = in, plain = in;
    ASSERT_TRUE(BGRA(fast));
    ASSERT_TRUE(BGRAPlain(plain));
    EXPECT_EQ(fast, want);
    EXPECT_EQ(plain, want);
  }
}

TEST(BGRA, TwentyBytes) {
  std::vector<uint8_t> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_TRUE(BGRA(b));
  const std::vector<uint8_t> want = {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16, 19, 18, 17, 20};
  EXPECT_EQ(b, want);
}

// A length that is not a whole number of pixels is refused before any byte
// moves, on both paths (17 and 35 bytes would reach the 16-byte step first).
TEST(BGRA, RefusesPartialPixel) {
  const size_t kLengths[] = {1, 2, 3, 5, 17, 35};
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i + 1);
    for (auto fn : {&BGRA, &BGRAPlain}) {
      std::vector<uint8_t> b = in;
      auto st = fn(b);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "input slice length is not a multiple of 4");
      EXPECT_EQ(b, in);
    }
  }
}

}  // namespace
}  // namespace talvo::d3d
