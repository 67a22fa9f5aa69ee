// Kept in its own executable: the software fallback is logged once per process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "h264/decoder.h"
#include "h264/test_support.h"

namespace talvo::h264 {
namespace {

TEST(DecoderLogTest, SoftwareFallbackIsLoggedOnce) {
  testing::ScopedEnv env("TALVO_NO_HWDEC", nullptr);
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // Decoders that never try hardware say nothing about it.
  ASSERT_TRUE(NewDecoderSW().has_value());
  {
    testing::ScopedEnv off("TALVO_NO_HWDEC", "1");
    ASSERT_TRUE(NewDecoder().has_value());
  }
  EXPECT_TRUE(lines.empty());
  for (int i = 0; i < 3; ++i) {
    auto d = NewDecoder();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->HardwareName(), "");
  }
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("h264: no hay dispositivo de decodificación por hardware (d3d11va, dxva2); "
                    "se decodifica por software"),
      std::string::npos);
}

}  // namespace
}  // namespace talvo::h264
