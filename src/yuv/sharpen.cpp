#include "yuv/sharpen.h"

#include <cstddef>
#include <cstring>

#include "yuv/pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvo::yuv {
namespace {

// Pixels [x0, x1) of one row: `up`, `c` and `dn` are the rows above, at and
// below in the copy, `out` the same row in the picture.
void sharpenRowScalar(const uint8_t* up, const uint8_t* c, const uint8_t* dn, uint8_t* out, int x0,
                      int x1, int strength) {
  for (int x = x0; x < x1; ++x) {
    for (int ch = 0; ch < 3; ++ch) {
      const int i = 4 * x + ch;
      const int p = c[i];
      const int avg = (up[i] + dn[i] + c[i - 4] + c[i + 4]) >> 2;
      const int64_t diff = p - avg;
      out[i] = clamp8(p + static_cast<int>(strength * diff / 256));
    }
  }
}

#if defined(__SSE2__)
// For 0 < strength <= 256, 4 pixels at a time in 16-bit lanes. |diff| <= 255,
// so strength * |diff| fits an unsigned 16-bit lane, and truncating toward
// zero is the shifted magnitude given the sign of diff back.
int sharpenRowSSE2(const uint8_t* up, const uint8_t* c, const uint8_t* dn, uint8_t* out, int x0, int x1,
                   int strength) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i s = _mm_set1_epi16(static_cast<short>(strength));
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const size_t i = 4 * static_cast<size_t>(x);
    const __m128i pc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i pl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i - 4));
    const __m128i pr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 4));
    const __m128i pu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
    const __m128i pd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dn + i));
    __m128i half[2];
    for (int k = 0; k < 2; ++k) {
      const auto widen = [&](__m128i v) { return k == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero); };
      const __m128i p = widen(pc);
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(widen(pu), widen(pd)), _mm_add_epi16(widen(pl), widen(pr)));
      const __m128i diff = _mm_sub_epi16(p, _mm_srli_epi16(sum, 2));
      const __m128i mag = _mm_max_epi16(diff, _mm_sub_epi16(zero, diff));
      const __m128i q = _mm_srli_epi16(_mm_mullo_epi16(mag, s), 8);
      const __m128i neg = _mm_cmplt_epi16(diff, zero);
      half[k] = _mm_add_epi16(p, _mm_sub_epi16(_mm_xor_si128(q, neg), neg));
    }
    const __m128i v = _mm_packus_epi16(half[0], half[1]);
    const __m128i res = _mm_or_si128(_mm_andnot_si128(alpha, v), _mm_and_si128(alpha, pc));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), res);
  }
  return x;
}
#endif

}  // namespace

void sharpen(base::RGBAImage& img, int strength) {
  const int w = img.Width(), h = img.Height();
  if (w < 3 || h < 3 || strength == 0) return;  // strength 0 changes nothing
  const size_t stride = static_cast<size_t>(img.Stride());
  const size_t size = stride * static_cast<size_t>(h);

  auto copy = sharpenPool.Take(size);
  std::memcpy(copy.data(), img.Pix(), size);
  const uint8_t* src = copy.data();
  uint8_t* dst = img.Pix();

  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* c = src + static_cast<size_t>(y) * stride;
    uint8_t* out = dst + static_cast<size_t>(y) * stride;
    int x = 1;
#if defined(__SSE2__)
    if (strength > 0 && strength <= 256) x = sharpenRowSSE2(c - stride, c, c + stride, out, 1, w - 1, strength);
#endif
    sharpenRowScalar(c - stride, c, c + stride, out, x, w - 1, strength);
  }
}

}  // namespace talvo::yuv
