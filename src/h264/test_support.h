// Synthetic pictures, picture comparison and environment overrides for the
// H.264 tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace talvo::h264::testing {

// A planar picture of a moving scene: gradients, a bright square that moves
// with `t` and chroma that varies across the picture.
inline std::vector<uint8_t> Scene(int w, int h, int chroma, int t) {
  const codec::PlanarLayout l = codec::LayoutOf(w, h, chroma);
  std::vector<uint8_t> p(l.Size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 16 + (x * 3 + y * 2 + t * 4) % 200;
      const int sx = (t * 7) % (w > 32 ? w - 32 : 1);
      if (x >= sx && x < sx + 32 && y >= h / 3 && y < h / 3 + 32) v = 230;
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
    }
  for (int y = 0; y < l.ch; ++y)
    for (int x = 0; x < l.cw; ++x) {
      p[l.UOffset() + static_cast<size_t>(y) * l.cw + x] =
          static_cast<uint8_t>(64 + (x * 128) / (l.cw ? l.cw : 1));
      p[l.VOffset() + static_cast<size_t>(y) * l.cw + x] =
          static_cast<uint8_t>(64 + (y * 128) / (l.ch ? l.ch : 1));
    }
  return p;
}

// A flat picture of one luma value with neutral chroma.
inline std::vector<uint8_t> Flat(int w, int h, int chroma, uint8_t luma) {
  const codec::PlanarLayout l = codec::LayoutOf(w, h, chroma);
  std::vector<uint8_t> p(l.Size(), 128);
  std::fill(p.begin(), p.begin() + static_cast<long>(l.YSize()), luma);
  return p;
}

// Peak signal-to-noise ratio in dB over `n` bytes from the start of both.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

inline double Mean(const uint8_t* a, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i];
  return n ? s / static_cast<double>(n) : 0;
}

// Sets (or with nullptr unsets) one environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");  // an empty value removes it
#else
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace talvo::h264::testing
