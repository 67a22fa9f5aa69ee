/*
 * Sharpens the inner pixels of a picture in place, reading each value from a pooled copy taken
 * before the first write, so that finished rows do not feed into later ones. For each row, sharpen
 * starts with the widest vector routine that the build, the processor and the strength allow. A
 * vector routine returns the first column it left undone, AVX2 handing its remainder to SSE2
 * first, and the scalar routine finishes the row. They all give the same bytes, so it does not
 * show where one took over.
 */
#include "yuv/sharpen.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "yuv/pool.h"

#if defined(__SSE2__)
#include <immintrin.h>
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
      // The same channel of the left and right pixels is 4 bytes away, so x needs a neighbour on
      // both sides. The sum is never negative, so the shift is a division rounded down: 1 + 1 + 1
      // + 2 = 5 gives 1.
      const int avg = (up[i] + dn[i] + c[i - 4] + c[i + 4]) >> 2;
      // 64 bits, because a large strength times a difference of up to 255 overflows an int.
      // Division truncates toward zero where a shift would not: p 100, avg 120 and strength 76
      // give -1520 / 256 = -5, so 95; a shift by 8 would give -6.
      const int64_t v = p + strength * static_cast<int64_t>(p - avg) / 256;
      // Limiting to -1..256 first keeps the narrowing to int from wrapping; both ends still lie
      // outside a byte, so clamp8 turns them into 0 and 255.
      out[i] = clamp8(static_cast<int>(std::clamp<int64_t>(v, -1, 256)));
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
  // The load of the right neighbours covers pixels x + 1 to x + 4, so with x1 = w - 1 this bound
  // also keeps it inside the row.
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
      // The larger of diff and -diff is its magnitude; the unsigned shift below needs it
      // non-negative.
      const __m128i mag = _mm_max_epi16(diff, _mm_sub_epi16(zero, diff));
      const __m128i q = _mm_srli_epi16(_mm_mullo_epi16(mag, s), 8);
      const __m128i neg = _mm_cmplt_epi16(diff, zero);
      // Where neg is all ones, xor and subtraction negate q, elsewhere they leave it: diff -20 at
      // strength 76 gives q = 1520 >> 8 = 5, then -5.
      half[k] = _mm_add_epi16(p, _mm_sub_epi16(_mm_xor_si128(q, neg), neg));
    }
    // Packing saturates to 0..255, which does the work of clamp8 for sums between -255 and 510.
    const __m128i v = _mm_packus_epi16(half[0], half[1]);
    // The alpha bytes went through the filter too, so the original ones are put back from pc.
    const __m128i res = _mm_or_si128(_mm_andnot_si128(alpha, v), _mm_and_si128(alpha, pc));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), res);
  }
  return x;
}

#if defined(__GNUC__)
#define TALVO_SHARPEN_AVX2 1
// One half of 16 channel values in 16-bit lanes: the sharpened values.
__attribute__((target("avx2"))) inline __m256i sharpenLanesAVX2(__m256i p, __m256i u, __m256i d, __m256i l,
                                                               __m256i r, __m256i s) {
  const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(u, d), _mm256_add_epi16(l, r));
  const __m256i diff = _mm256_sub_epi16(p, _mm256_srli_epi16(sum, 2));
  const __m256i q = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_abs_epi16(diff), s), 8);
  // The sign step negates q where diff is negative; where diff is 0, q is 0 already.
  return _mm256_add_epi16(p, _mm256_sign_epi16(q, diff));
}

// The same steps as sharpenRowSSE2, 8 pixels at a time (unpacking and packing
// both work within 128-bit halves, so the byte order comes out unchanged).
__attribute__((target("avx2"))) int sharpenRowAVX2(const uint8_t* up, const uint8_t* c, const uint8_t* dn,
                                                   uint8_t* out, int x0, int x1, int strength) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i s = _mm256_set1_epi16(static_cast<short>(strength));
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    const size_t i = 4 * static_cast<size_t>(x);
    const __m256i pc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
    const __m256i pl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i - 4));
    const __m256i pr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 4));
    const __m256i pu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i));
    const __m256i pd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dn + i));
    const __m256i lo = sharpenLanesAVX2(_mm256_unpacklo_epi8(pc, zero), _mm256_unpacklo_epi8(pu, zero),
                                        _mm256_unpacklo_epi8(pd, zero), _mm256_unpacklo_epi8(pl, zero),
                                        _mm256_unpacklo_epi8(pr, zero), s);
    const __m256i hi = sharpenLanesAVX2(_mm256_unpackhi_epi8(pc, zero), _mm256_unpackhi_epi8(pu, zero),
                                        _mm256_unpackhi_epi8(pd, zero), _mm256_unpackhi_epi8(pl, zero),
                                        _mm256_unpackhi_epi8(pr, zero), s);
    const __m256i v = _mm256_packus_epi16(lo, hi);
    const __m256i res = _mm256_or_si256(_mm256_andnot_si256(alpha, v), _mm256_and_si256(alpha, pc));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), res);
  }
  // With w = 16 the columns 1 to 14 split into 1 to 8 here, 9 to 12 in SSE2, and 13 and 14 for the
  // scalar routine.
  return sharpenRowSSE2(up, c, dn, out, x, x1, strength);
}

// The processor is asked once; initialising a local static is thread-safe, so concurrent first
// calls are fine.
bool haveAVX2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif
#endif

}  // namespace

void sharpen(base::RGBAImage& img, int strength) {
  const int w = img.Width(), h = img.Height();
  if (w < 3 || h < 3 || strength == 0) return;  // strength 0 changes nothing
  const size_t stride = static_cast<size_t>(img.Stride());
  const size_t size = stride * static_cast<size_t>(h);

  // The list may be larger than size and hold old bytes, so only the part filled here is read. It
  // goes back to the pool when this function returns, and src must not outlive that.
  auto copy = sharpenPool.Take(size);
  std::memcpy(copy.data(), img.Pix(), size);
  const uint8_t* src = copy.data();
  uint8_t* dst = img.Pix();
  // The vector rows need 0 < strength <= 256 (see sharpenRowSSE2).
  [[maybe_unused]] const bool vector = strength > 0 && strength <= 256;
#if defined(TALVO_SHARPEN_AVX2)
  const bool avx2 = haveAVX2();
#endif

  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* c = src + static_cast<size_t>(y) * stride;
    uint8_t* out = dst + static_cast<size_t>(y) * stride;
    int x = 1;
#if defined(TALVO_SHARPEN_AVX2)
    // The else runs on into the SSE2 branch below, which is skipped here because the AVX2 routine
    // has already called SSE2 for its tail.
    if (vector && avx2) x = sharpenRowAVX2(c - stride, c, c + stride, out, 1, w - 1, strength);
    else
#endif
#if defined(__SSE2__)
    if (vector) x = sharpenRowSSE2(c - stride, c, c + stride, out, 1, w - 1, strength);
#endif
    // Without a vector routine x is still 1 and this filters the whole row; if none is left, it
    // does nothing.
    sharpenRowScalar(c - stride, c, c + stride, out, x, w - 1, strength);
  }
}

}  // namespace talvo::yuv
