// Per-frame cost of the colour conversions, the scaler and the sharpening
// filter at 1920x1080, each beside the bare libyuv call it wraps (the bare
// calls write into buffers of the same kind: reused for RGBA to YUV, a new
// picture per frame for YUV to RGBA and scaling).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <memory>
#include <random>
#include <vector>

#include "base/image.h"
#include "yuv/sharpen.h"
#include "yuv/yuv.h"

namespace talvo::yuv {
namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kCW = (kW + 1) / 2, kCH = (kH + 1) / 2;

// A desktop-like picture: a gradient background with dark text-like strokes.
const base::RGBAImage& screen() {
  static const base::RGBAImage img = [] {
    base::RGBAImage p(kW, kH);
    std::mt19937 rng(1);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t* px = p.At(x, y);
        const bool ink = (y % 20) < 12 && (x % 9) < 2 && (rng() % 4) != 0;
        px[0] = ink ? 20 : static_cast<uint8_t>(x * 255 / kW);
        px[1] = ink ? 20 : static_cast<uint8_t>(y * 255 / kH);
        px[2] = ink ? 30 : 200;
        px[3] = 255;
      }
    return p;
  }();
  return img;
}

const std::vector<uint8_t>& i420() {
  static const std::vector<uint8_t> b = RGBAToI420Into(screen(), {});
  return b;
}
const std::vector<uint8_t>& i444() {
  static const std::vector<uint8_t> b = RGBAToI444Into(screen(), {});
  return b;
}

using Into = std::vector<uint8_t> (*)(const base::RGBAView&, std::vector<uint8_t>);

void BM_Ours_RGBAToYUV(benchmark::State& st, Into into) {
  std::vector<uint8_t> buf;
  for (auto _ : st) {
    buf = into(screen(), std::move(buf));
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK_CAPTURE(BM_Ours_RGBAToYUV, I420, RGBAToI420Into)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_RGBAToYUV, I420Full, RGBAToI420FullInto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_RGBAToYUV, I444, RGBAToI444Into)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_RGBAToYUV, I444Full, RGBAToI444FullInto)->Unit(benchmark::kMillisecond);

using ToPlanar = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);

void BM_Bare_RGBAToI420(benchmark::State& st, ToPlanar f) {
  std::vector<uint8_t> buf(kW * kH + 2 * kCW * kCH);
  const base::RGBAImage& img = screen();
  for (auto _ : st) {
    uint8_t* p = buf.data();
    f(img.Pix(), img.Stride(), p, kW, p + kW * kH, kCW, p + kW * kH + kCW * kCH, kCW, kW, kH);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK_CAPTURE(BM_Bare_RGBAToI420, ABGRToI420, libyuv::ABGRToI420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare_RGBAToI420, ABGRToJ420, libyuv::ABGRToJ420)->Unit(benchmark::kMillisecond);

void BM_Bare_RGBAToI444(benchmark::State& st) {
  std::vector<uint8_t> buf(3 * kW * kH), argb(4 * kW * kH);
  const base::RGBAImage& img = screen();
  for (auto _ : st) {
    uint8_t* p = buf.data();
    libyuv::ABGRToARGB(img.Pix(), img.Stride(), argb.data(), 4 * kW, kW, kH);
    libyuv::ARGBToI444(argb.data(), 4 * kW, p, kW, p + kW * kH, kW, p + 2 * kW * kH, kW, kW, kH);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Bare_RGBAToI444)->Name("BM_Bare_RGBAToI444/ABGRToARGB+ARGBToI444")->Unit(benchmark::kMillisecond);

using ToRGBA = base::RGBAImage (*)(std::span<const uint8_t>, int, int);
using ToPacked = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);

void BM_Ours_YUVToRGBA(benchmark::State& st, ToRGBA f, bool full444) {
  const std::vector<uint8_t>& src = full444 ? i444() : i420();
  for (auto _ : st) {
    base::RGBAImage img = f(src, kW, kH);
    benchmark::DoNotOptimize(img.Pix());
  }
}
BENCHMARK_CAPTURE(BM_Ours_YUVToRGBA, I420, I420ToRGBA, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_YUVToRGBA, I420Full, I420FullToRGBA, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_YUVToRGBA, I444, I444ToRGBA, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_YUVToRGBA, I444Full, I444FullToRGBA, true)->Unit(benchmark::kMillisecond);

// A new picture per frame, as the viewer needs, allocated the same way.
void BM_Bare_YUVToRGBA(benchmark::State& st, ToPacked f, bool is444) {
  const std::vector<uint8_t>& src = is444 ? i444() : i420();
  const int cw = is444 ? kW : kCW, cs = is444 ? kW * kH : kCW * kCH;
  for (auto _ : st) {
    auto dst = std::make_unique_for_overwrite<uint8_t[]>(4 * kW * kH);
    const uint8_t* p = src.data();
    f(p, kW, p + kW * kH, cw, p + kW * kH + cs, cw, dst.get(), 4 * kW, kW, kH);
    benchmark::DoNotOptimize(dst.get());
  }
}
BENCHMARK_CAPTURE(BM_Bare_YUVToRGBA, I420ToABGR, libyuv::I420ToABGR, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare_YUVToRGBA, J420ToABGR, libyuv::J420ToABGR, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare_YUVToRGBA, I444ToABGR, libyuv::I444ToABGR, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare_YUVToRGBA, J444ToABGR, libyuv::J444ToABGR, true)->Unit(benchmark::kMillisecond);

// The filter alone, on a fresh copy of the picture each frame (the copy is
// timed out).
void BM_Sharpen(benchmark::State& st) {
  base::RGBAImage img = screen();
  for (auto _ : st) {
    st.PauseTiming();
    std::memcpy(img.Pix(), screen().Pix(), img.Size());
    st.ResumeTiming();
    sharpen(img, static_cast<int>(st.range(0)));
    benchmark::DoNotOptimize(img.Pix());
  }
}
BENCHMARK(BM_Sharpen)->Arg(76)->Arg(256)->Unit(benchmark::kMillisecond);

// What the viewer runs per decoded frame at the default 30 % setting.
void BM_I420ToRGBASharpened(benchmark::State& st) {
  for (auto _ : st) {
    base::RGBAImage img = I420ToRGBASharpenedN(i420(), kW, kH, 76);
    benchmark::DoNotOptimize(img.Pix());
  }
}
BENCHMARK(BM_I420ToRGBASharpened)->Unit(benchmark::kMillisecond);

const base::RGBAImage& large() {
  static const base::RGBAImage img = BoxScaleRGBA(screen(), 2560, 1440);
  return img;
}

void BM_Ours_BoxScale(benchmark::State& st) {
  for (auto _ : st) {
    base::RGBAImage img = BoxScaleRGBA(large(), kW, kH);
    benchmark::DoNotOptimize(img.Pix());
  }
}
BENCHMARK(BM_Ours_BoxScale)->Name("BM_Ours_BoxScale/2560x1440->1920x1080")->Unit(benchmark::kMillisecond);

void BM_Bare_ARGBScale(benchmark::State& st) {
  const base::RGBAImage& src = large();
  for (auto _ : st) {
    auto dst = std::make_unique_for_overwrite<uint8_t[]>(4 * kW * kH);
    libyuv::ARGBScale(src.Pix(), src.Stride(), src.Width(), src.Height(), dst.get(), 4 * kW, kW, kH,
                      libyuv::kFilterBox);
    benchmark::DoNotOptimize(dst.get());
  }
}
BENCHMARK(BM_Bare_ARGBScale)->Name("BM_Bare_ARGBScale/2560x1440->1920x1080")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo::yuv
