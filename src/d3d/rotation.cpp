#include "d3d/rotation.h"

#include <algorithm>
#include <cstring>

namespace talvo::d3d {

base::Point DesktopSize(base::Point image, int rotation) {
  if (rotation == kRotate90 || rotation == kRotate270) return {image.y, image.x};
  return image;
}

void CopyToDesktop(const MappedImage& src, int rotation, base::RGBAImage& dst) {
  const int w = std::max(src.size.x, 0), h = std::max(src.size.y, 0);
  if (!src.bits || w == 0 || h == 0 || dst.Empty()) return;
  const int dw = dst.Width(), dh = dst.Height();
  uint8_t* out = dst.Pix();
  const ptrdiff_t stride = dst.Stride();
  auto srcRow = [&](int y) { return src.bits + static_cast<ptrdiff_t>(y) * src.pitch; };

  if (rotation != kRotate90 && rotation != kRotate180 && rotation != kRotate270) {
    const size_t n = static_cast<size_t>(std::min(w, dw)) * 4;
    for (int y = 0; y < std::min(h, dh); ++y) std::memcpy(out + y * stride, srcRow(y), n);
    return;
  }
  if (rotation == kRotate180) {
    // Image (x, y) is desktop (w - 1 - x, h - 1 - y).
    for (int y = 0; y < h; ++y) {
      const int ty = h - 1 - y;
      if (ty >= dh) continue;
      const uint8_t* s = srcRow(y);
      uint8_t* d = out + ty * stride;
      for (int x = std::max(0, w - dw); x < w; ++x) std::memcpy(d + static_cast<ptrdiff_t>(w - 1 - x) * 4, s + x * 4, 4);
    }
    return;
  }
  // A quarter turn moves image rows to desktop columns: in tiles, so that
  // the columns written stay in the cache. Image (x, y) is desktop
  // (h - 1 - y, x) for kRotate90 and (y, w - 1 - x) for kRotate270.
  constexpr int kTile = 32;
  const bool cw = rotation == kRotate90;
  for (int y0 = 0; y0 < h; y0 += kTile) {
    const int y1 = std::min(y0 + kTile, h);
    for (int x0 = 0; x0 < w; x0 += kTile) {
      const int x1 = std::min(x0 + kTile, w);
      for (int y = y0; y < y1; ++y) {
        const int tx = cw ? h - 1 - y : y;
        if (tx >= dw) continue;
        const uint8_t* s = srcRow(y);
        for (int x = x0; x < x1; ++x) {
          const int ty = cw ? x : w - 1 - x;
          if (ty >= dh) continue;
          std::memcpy(out + ty * stride + static_cast<ptrdiff_t>(tx) * 4, s + x * 4, 4);
        }
      }
    }
  }
}

}  // namespace talvo::d3d
