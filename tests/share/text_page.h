// A 1080p page of text as a screen shows it, for the engine's tests and
// benchmarks over a fake screen: the picture, and its luma as the encoder
// takes it (full range).
#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"
#include "codec/codec.h"
#include "tests/vp9/screen_content.h"
#include "yuv/yuv.h"

namespace talvo::share::test {

struct TextPage {
  static constexpr int kW = 1920, kH = 1080;

  explicit TextPage(const talvo::testing::ScreenState& state = {}) {
    const talvo::testing::ScreenContent content(kW, kH, codec::Chroma420);
    picture = yuv::I420FullToRGBA(content.Render(state), kW, kH);
    luma = yuv::RGBAToI420FullInto(picture.View(), {});
    luma.resize(static_cast<size_t>(kW) * kH);
  }
  // The luma PSNR in dB of a decoded picture of the page (planar, kW x kH).
  double LumaPSNR(const std::vector<uint8_t>& decoded) const {
    if (decoded.size() < luma.size()) return 0;
    return talvo::testing::PlanePSNR(codec::LayoutOf(kW, kH, codec::Chroma420), decoded.data(), luma.data(), 0);
  }

  base::RGBAImage picture;
  std::vector<uint8_t> luma;
};

}  // namespace talvo::share::test
