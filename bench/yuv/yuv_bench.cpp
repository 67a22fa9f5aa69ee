// Per-frame cost of the colour conversions, the scaler and the sharpening
// filter at 1920x1080, each beside the bare libyuv call it wraps (the bare
// calls write into buffers of the same kind: reused for RGBA to YUV, a new
// picture per frame for YUV to RGBA and scaling).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <functional>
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

// Runs ours and the bare call alternately (each goes first every other
// iteration, so neither profits more from warm caches) and reports the
// per-frame time of both and our overhead in percent.
void paired(benchmark::State& st, const std::function<void()>& ours, const std::function<void()>& bare) {
  using clock = std::chrono::steady_clock;
  ours();  // first use allocates the reused buffers
  bare();
  clock::duration tOurs{}, tBare{};
  bool oursFirst = true;
  for (auto _ : st) {
    for (int k = 0; k < 2; ++k) {
      const bool runOurs = (k == 0) == oursFirst;
      const auto t0 = clock::now();
      runOurs ? ours() : bare();
      (runOurs ? tOurs : tBare) += clock::now() - t0;
    }
    oursFirst = !oursFirst;
  }
  const double n = static_cast<double>(st.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(tOurs).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(tBare).count() / n;
  st.counters["ours_ms"] = ours_ms;
  st.counters["bare_ms"] = bare_ms;
  st.counters["overhead_pct"] = (ours_ms / bare_ms - 1) * 100;
}

using Into = std::vector<uint8_t> (*)(const base::RGBAView&, std::vector<uint8_t>);
using ToPlanar = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);

// RGBA to 4:2:0: our buffer is reused from frame to frame, as the host does.
void BM_RGBAToI420(benchmark::State& st, Into into, ToPlanar bareCall) {
  std::vector<uint8_t> ours, bare(kW * kH + 2 * kCW * kCH);
  const base::RGBAImage& img = screen();
  paired(
      st,
      [&] {
        ours = into(img, std::move(ours));
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        uint8_t* p = bare.data();
        bareCall(img.Pix(), img.Stride(), p, kW, p + kW * kH, kCW, p + kW * kH + kCW * kCH, kCW, kW, kH);
        benchmark::DoNotOptimize(p);
      });
}
BENCHMARK_CAPTURE(BM_RGBAToI420, I420_vs_ABGRToI420, RGBAToI420Into, libyuv::ABGRToI420)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RGBAToI420, I420Full_vs_ABGRToJ420, RGBAToI420FullInto, libyuv::ABGRToJ420)
    ->Unit(benchmark::kMillisecond);

void BM_RGBAToI444(benchmark::State& st) {
  std::vector<uint8_t> ours, bare(3 * kW * kH), argb(4 * kW * kH);
  const base::RGBAImage& img = screen();
  paired(
      st,
      [&] {
        ours = RGBAToI444Into(img, std::move(ours));
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        uint8_t* p = bare.data();
        libyuv::ABGRToARGB(img.Pix(), img.Stride(), argb.data(), 4 * kW, kW, kH);
        libyuv::ARGBToI444(argb.data(), 4 * kW, p, kW, p + kW * kH, kW, p + 2 * kW * kH, kW, kW, kH);
        benchmark::DoNotOptimize(p);
      });
}
BENCHMARK(BM_RGBAToI444)->Name("BM_RGBAToI444/I444_vs_ABGRToARGB+ARGBToI444")->Unit(benchmark::kMillisecond);

// Debian's libyuv has no ARGBToJ444, so the full-range 4:4:4 form has no bare
// call to compare with.
void BM_RGBAToI444Full(benchmark::State& st) {
  std::vector<uint8_t> buf;
  for (auto _ : st) {
    buf = RGBAToI444FullInto(screen(), std::move(buf));
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_RGBAToI444Full)->Unit(benchmark::kMillisecond);

using ToRGBA = base::RGBAImage (*)(std::span<const uint8_t>, int, int);
using ToPacked = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);

// YUV to RGBA: a new picture per frame, as the viewer needs, on both sides.
void BM_YUVToRGBA(benchmark::State& st, ToRGBA f, ToPacked bareCall, bool is444) {
  const std::vector<uint8_t>& src = is444 ? i444() : i420();
  const int cw = is444 ? kW : kCW, cs = is444 ? kW * kH : kCW * kCH;
  paired(
      st,
      [&] {
        base::RGBAImage img = f(src, kW, kH);
        benchmark::DoNotOptimize(img.Pix());
      },
      [&] {
        auto dst = std::make_unique_for_overwrite<uint8_t[]>(4 * kW * kH);
        const uint8_t* p = src.data();
        bareCall(p, kW, p + kW * kH, cw, p + kW * kH + cs, cw, dst.get(), 4 * kW, kW, kH);
        benchmark::DoNotOptimize(dst.get());
      });
}
BENCHMARK_CAPTURE(BM_YUVToRGBA, I420_vs_I420ToABGR, I420ToRGBA, libyuv::I420ToABGR, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YUVToRGBA, I420Full_vs_J420ToABGR, I420FullToRGBA, libyuv::J420ToABGR, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YUVToRGBA, I444_vs_I444ToABGR, I444ToRGBA, libyuv::I444ToABGR, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YUVToRGBA, I444Full_vs_J444ToABGR, I444FullToRGBA, libyuv::J444ToABGR, true)
    ->Unit(benchmark::kMillisecond);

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

void BM_BoxScale(benchmark::State& st) {
  const base::RGBAImage& src = large();
  paired(
      st,
      [&] {
        base::RGBAImage img = BoxScaleRGBA(src, kW, kH);
        benchmark::DoNotOptimize(img.Pix());
      },
      [&] {
        auto dst = std::make_unique_for_overwrite<uint8_t[]>(4 * kW * kH);
        libyuv::ARGBScale(src.Pix(), src.Stride(), src.Width(), src.Height(), dst.get(), 4 * kW, kW, kH,
                          libyuv::kFilterBox);
        benchmark::DoNotOptimize(dst.get());
      });
}
BENCHMARK(BM_BoxScale)->Name("BM_BoxScale/2560x1440_to_1920x1080_vs_ARGBScale")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo::yuv
