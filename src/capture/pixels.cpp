/*
 * Turns screen pixels into opaque RGBA with the widest routine the processor supports, picked once
 * at the first call. Both vector routines convert whole blocks and leave the remaining pixels to
 * the plain loop.
 */
#include "capture/pixels.h"

#include <immintrin.h>

namespace talvo::capture {
namespace {

__attribute__((target("avx2"))) void bgrxToRGBAAVX2(const uint8_t* src, uint8_t* dst, size_t n) {
  // The shuffle works inside each 128-bit half, hence the pattern given twice. An index of -1
  // yields a zero byte, so OR-ing in `alpha` gives 255 whatever the fourth source byte held.
  const __m256i shuf = _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1,  //
                                        2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4 + 32));
    a = _mm256_or_si256(_mm256_shuffle_epi8(a, shuf), alpha);
    b = _mm256_or_si256(_mm256_shuffle_epi8(b, shuf), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4 + 32), b);
  }
  // For `n` = 37 the loop stops at `i` = 32 and this converts the last 5; for a multiple of 16 it
  // gets 0 pixels.
  BGRXToRGBAPlain(src + i * 4, dst + i * 4, n - i);
}

__attribute__((target("ssse3"))) void bgrxToRGBASSSE3(const uint8_t* src, uint8_t* dst, size_t n) {
  const __m128i shuf = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(_mm_shuffle_epi8(a, shuf), alpha));
  }
  BGRXToRGBAPlain(src + i * 4, dst + i * 4, n - i);
}

using convertFunc = void (*)(const uint8_t*, uint8_t*, size_t);

convertFunc pickConvert() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return bgrxToRGBAAVX2;
  if (__builtin_cpu_supports("ssse3")) return bgrxToRGBASSSE3;
  return BGRXToRGBAPlain;
}

}  // namespace

void BGRXToRGBAPlain(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
    // All three bytes are read before any is written, which a call with `src` equal to `dst`
    // depends on.
    const uint8_t b = src[0], g = src[1], r = src[2];
    dst[0] = r;
    dst[1] = g;
    dst[2] = b;
    dst[3] = 255;
  }
}

void BGRXToRGBA(const uint8_t* src, uint8_t* dst, size_t n) {
  static const convertFunc convert = pickConvert();
  convert(src, dst, n);
}

}  // namespace talvo::capture
