#include "capture/pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo::capture {
namespace {

// Every length around the vector widths, so that the wide steps and the
// pixel-by-pixel tail both run; in a separate and in the same buffer.
TEST(BGRXToRGBA, SwapsRedAndBlueAndMakesAlphaOpaque) {
  const size_t kLengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 1921};
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> src(n * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> want(n * 4);
    for (size_t p = 0; p < n; ++p) {
      want[p * 4 + 0] = src[p * 4 + 2];
      want[p * 4 + 1] = src[p * 4 + 1];
      want[p * 4 + 2] = src[p * 4 + 0];
      want[p * 4 + 3] = 255;
    }
    std::vector<uint8_t> fast(n * 4, 0xee), plain(n * 4, 0xee);
    BGRXToRGBA(src.data(), fast.data(), n);
    BGRXToRGBAPlain(src.data(), plain.data(), n);
    EXPECT_EQ(fast, want);
    EXPECT_EQ(plain, want);
    std::vector<uint8_t> inPlace = src;
    BGRXToRGBA(inPlace.data(), inPlace.data(), n);
    EXPECT_EQ(inPlace, want);
  }
}

TEST(BGRXToRGBA, LeavesBytesAfterTheLastPixelAlone) {
  std::vector<uint8_t> src(40, 1), dst(44, 0xee);
  BGRXToRGBA(src.data(), dst.data(), 10);
  for (size_t i = 40; i < 44; ++i) EXPECT_EQ(dst[i], 0xee);
}

}  // namespace
}  // namespace talvo::capture
