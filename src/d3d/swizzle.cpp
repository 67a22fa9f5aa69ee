/*
 * Swaps the red and blue bytes of pixels in place. The length is checked before a byte moves; then
 * 16-byte shuffles run where the processor has them, and a byte-wise loop does the rest, or the
 * whole span in the plain variant.
 */
#include "d3d/swizzle.h"

#include <cpuid.h>
#include <tmmintrin.h>

namespace talvo::d3d {
namespace {

bool testSSSE3() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 9)) != 0;
}

const bool kSSSE3 = testSSSE3();

constexpr const char* kNotMultipleOf4 = "input slice length is not a multiple of 4";

// Returns the bytes done, the largest multiple of 16 within n: of 36 it does 32 and leaves one
// pixel to swap4. Must run only where SSSE3 was found.
__attribute__((target("ssse3"))) size_t swap16(uint8_t* p, size_t n) {
  const __m128i shuf = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_shuffle_epi8(v, shuf));
  }
  return i;
}

void swap4(uint8_t* p, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint8_t t = p[i];
    p[i] = p[i + 2];
    p[i + 2] = t;
  }
}

}  // namespace

bool HasSSSE3() { return kSSSE3; }

base::Status BGRA(std::span<uint8_t> pix) {
  if (pix.size() % 4 != 0) return base::Fail(kNotMultipleOf4);
  size_t done = kSSSE3 ? swap16(pix.data(), pix.size()) : 0;
  swap4(pix.data() + done, pix.size() - done);
  return {};
}

base::Status BGRAPlain(std::span<uint8_t> pix) {
  if (pix.size() % 4 != 0) return base::Fail(kNotMultipleOf4);
  swap4(pix.data(), pix.size());
  return {};
}

}  // namespace talvo::d3d
