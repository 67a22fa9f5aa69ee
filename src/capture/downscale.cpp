// Downscaling of a picture to a maximum width.
#include <cstdint>

#include "capture/capture.h"

namespace talvo::capture {
namespace {

// Box averaging for when no scaler is installed: every destination pixel is
// the truncated mean of the source pixels it covers, alpha opaque.
base::RGBAImage averageBoxes(const base::RGBAView& src, int dw, int dh, base::RGBAImage reuse) {
  const int64_t sw = src.Width(), sh = src.Height();
  base::RGBAImage dst = reuse.Bounds() == base::Rect::Sized(dw, dh) ? std::move(reuse) : base::RGBAImage::Uninitialized(dw, dh);
  for (int y = 0; y < dh; ++y) {
    // Each box starts where the one before it ended, so shrinking skips no row: from 1080 to 720
    // rows, row 0 averages source row 0 and row 1 averages source rows 1 and 2.
    int sy0 = static_cast<int>(sh * y / dh);
    int sy1 = static_cast<int>(sh * (y + 1) / dh);
    // With more destination than source rows a box can come out empty; taking one row keeps `n`
    // above zero.
    if (sy1 <= sy0) sy1 = sy0 + 1;
    uint8_t* out = dst.At(0, y);
    for (int x = 0; x < dw; ++x, out += 4) {
      int sx0 = static_cast<int>(sw * x / dw);
      int sx1 = static_cast<int>(sw * (x + 1) / dw);
      if (sx1 <= sx0) sx1 = sx0 + 1;
      uint64_t r = 0, g = 0, b = 0;
      for (int sy = sy0; sy < sy1; ++sy) {
        const uint8_t* p = src.At(src.rect.min.x + sx0, src.rect.min.y + sy);
        for (int sx = sx0; sx < sx1; ++sx, p += 4) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      const uint64_t n = static_cast<uint64_t>(sy1 - sy0) * static_cast<uint64_t>(sx1 - sx0);
      out[0] = static_cast<uint8_t>(r / n);
      out[1] = static_cast<uint8_t>(g / n);
      out[2] = static_cast<uint8_t>(b / n);
      out[3] = 255;
    }
  }
  return dst;
}

}  // namespace

Downscaled Downscale(const base::RGBAView& src, int maxWidth, base::RGBAImage reuse) {
  const int sw = src.Width(), sh = src.Height();
  Downscaled d;
  // The view then shares the source's pixels, so they must outlive the result.
  if (maxWidth <= 0 || maxWidth >= sw || sh <= 0) {
    d.view = src;
    return d;
  }
  int dw = maxWidth & ~1;
  // Both sizes are rounded down to even: 1366 x 768 at 1280 gives a height of 719, then 718. The
  // product is taken in 64 bits so that it cannot overflow.
  int dh = static_cast<int>(static_cast<int64_t>(sh) * dw / sw) & ~1;
  if (dw < 2) dw = 2;
  if (dh < 2) dh = 2;
  d.image = base::ScaleRGBA ? base::ScaleRGBA(src, dw, dh, std::move(reuse)) : averageBoxes(src, dw, dh, std::move(reuse));
  d.view = d.image.View();
  return d;
}

}  // namespace talvo::capture
