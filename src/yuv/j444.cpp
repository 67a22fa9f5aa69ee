/*
 * Produces full-range 4:4:4 planes from B,G,R,A pixels. Luma comes from libyuv; chroma is computed
 * row by row in one shared loop body, built for the baseline CPU and for AVX2, with the choice
 * made at run time.
 */
#include "yuv/j444.h"

#include <libyuv.h>

#include <cstddef>

namespace talvo::yuv {
namespace {

// One row of chroma. The coefficients of each sum add up to 0, so with the
// bias 0x8080 every sum lies in [0, 65535] and fits a 16-bit lane.
[[gnu::always_inline]] inline void chromaRowBody(const uint8_t* argb, uint8_t* u, uint8_t* v, int width) {
  for (int x = 0; x < width; ++x) {
    const uint16_t b = argb[4 * x], g = argb[4 * x + 1], r = argb[4 * x + 2];
    // Grey cancels to 0x8080 >> 8 = 128. Pure red gives U = (32896 - 43 * 255) >> 8 = 85 and V =
    // (32896 + 127 * 255) >> 8 = 255.
    u[x] = static_cast<uint8_t>(static_cast<uint16_t>(127 * b - 84 * g - 43 * r + 0x8080) >> 8);
    v[x] = static_cast<uint8_t>(static_cast<uint16_t>(127 * r - 107 * g - 20 * b + 0x8080) >> 8);
  }
}

void chromaRow(const uint8_t* argb, uint8_t* u, uint8_t* v, int width) { chromaRowBody(argb, u, v, width); }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TALVO_J444_AVX2 1
// Forced inlining puts the loop inside this function, so it is compiled for AVX2; callers must
// check haveAVX2 first.
[[gnu::target("avx2")]] void chromaRowAVX2(const uint8_t* argb, uint8_t* u, uint8_t* v, int width) {
  chromaRowBody(argb, u, v, width);
}

bool haveAVX2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

int argbToJ444(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width, int height) {
  if (!src_argb || !dst_y || !dst_u || !dst_v || width < 1 || height < 1) return -1;
  if (libyuv::ARGBToJ400(src_argb, src_stride_argb, dst_y, dst_stride_y, width, height) != 0) return -1;
  auto row = chromaRow;
#if defined(TALVO_J444_AVX2)
  if (haveAVX2()) row = chromaRowAVX2;
#endif
  for (int y = 0; y < height; ++y) {
    // Widening before the multiplication keeps large row offsets from overflowing int.
    row(src_argb + static_cast<ptrdiff_t>(y) * src_stride_argb, dst_u + static_cast<ptrdiff_t>(y) * dst_stride_u,
              dst_v + static_cast<ptrdiff_t>(y) * dst_stride_v, width);
  }
  return 0;
}

}  // namespace talvo::yuv
