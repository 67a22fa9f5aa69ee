/*
 * Converts a raw pointer shape to RGBA and copies it onto a picture. ConvertPointerShape has to
 * run first, because it sets the size and image that DrawPointer reads; the position is left to
 * the caller.
 */
#include "d3d/pointer.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "d3d/names.h"

namespace talvo::d3d {

base::Status ConvertPointerShape(PointerInfo& p, const PointerShapeInfo& info) {
  // Each side is capped at 16384, which keeps the casts to int in range and bounds the image
  // allocated below.
  const int w = static_cast<int>(std::min<uint32_t>(info.width, 1 << 14));
  const int h = static_cast<int>(std::min<uint32_t>(info.height, 1 << 14));
  const std::vector<uint8_t>& in = p.shapeInBuffer;
  auto byteAt = [&in](size_t off) -> uint8_t { return off < in.size() ? in[off] : 0; };
  p.shapeOutBuffer = base::RGBAImage(w, h);
  switch (info.type) {
    case kPointerShapeMonochrome: {
      // An AND mask, then the XOR mask, each of h/2 rows of one bit per pixel.
      const int rows = h / 2;
      const size_t stride = (static_cast<size_t>(w) + 7) / 8;
      const size_t xorAt = static_cast<size_t>(rows) * info.pitch;
      p.size = {w, rows};
      for (int j = 0; j < rows; ++j)
        for (int i = 0; i < w; ++i) {
          const uint8_t bits = byteAt(xorAt + static_cast<size_t>(j) * stride + static_cast<size_t>(i) / 8);
          // The highest bit of a byte is the leftmost pixel: pixel 9 is tested with 0x80 >> 1 =
          // 0x40.
          if (bits & (0x80 >> (i % 8))) std::memset(p.shapeOutBuffer.At(i, j), 255, 4);
        }
      return {};
    }
    case kPointerShapeColor:
    case kPointerShapeMaskedColor: {
      p.size = {w, h};
      // Rows land at the image's own stride, whatever the shape's pitch.
      const size_t row = std::min<size_t>(info.pitch, static_cast<size_t>(p.shapeOutBuffer.Stride()));
      for (int j = 0; j < h; ++j) {
        const size_t from = static_cast<size_t>(j) * info.pitch;
        // Rows that start past the end of the data are left as the new image has them; this also
        // keeps the subtraction below from wrapping.
        if (from >= in.size()) break;
        uint8_t* out = p.shapeOutBuffer.At(0, j);
        // Rounded down to whole 4-byte pixels, so 10 remaining bytes give 8 and the loop never
        // reads part of a pixel.
        const size_t n = std::min(row, in.size() - from) & ~size_t{3};
        for (size_t k = 0; k < n; k += 4) {  // B, G, R, A
          out[k] = in[from + k + 2];
          out[k + 1] = in[from + k + 1];
          out[k + 2] = in[from + k];
          out[k + 3] = in[from + k + 3];
        }
      }
      return {};
    }
    default:
      // With an empty size, DrawPointer draws nothing after a failed conversion.
      p.size = {0, 0};
      return base::Fail("unsupported type " + PointerShapeTypeName(info.type));
  }
}

void DrawPointer(const PointerInfo& p, base::RGBAImage& img) {
  // The smaller of the two sizes keeps reads inside the shape image even if size was changed
  // separately.
  const int w = std::min(p.size.x, p.shapeOutBuffer.Width());
  const int h = std::min(p.size.y, p.shapeOutBuffer.Height());
  for (int j = 0; j < h; ++j) {
    const int y = p.pos.y + j;
    // Skips the row instead of stopping, since rows below a negative y may still be in the
    // picture.
    if (y < 0 || y >= img.Height()) continue;
    for (int i = 0; i < w; ++i) {
      const int x = p.pos.x + i;
      if (x < 0 || x >= img.Width()) continue;
      const uint8_t* s = p.shapeOutBuffer.At(i, j);
      if (s[3] == 0) continue;
      std::memcpy(img.At(x, y), s, 4);
    }
  }
}

}  // namespace talvo::d3d
