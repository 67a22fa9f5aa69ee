// Synthetic screen-like pictures for codec tests and benchmarks: a title bar
// and a side bar (flat areas), a page of text-like glyphs (sharp edges) that
// can be typed into and scrolled, and a coloured block that moves. Pictures
// are full-range planar YUV in the codec module's layout.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/codec.h"

namespace talvo::testing {

struct ScreenState {
  long typed = 1L << 30;  // characters of the page shown (reading order), cursor after them
  int scroll = 0;         // pixels the page has moved up
  int block = 0;          // position step of the moving block; negative hides it
};

class ScreenContent {
 public:
  static constexpr int kTitle = 32, kSide = 160, kCellW = 8, kCellH = 16, kBlock = 48;

  ScreenContent(int w, int h, int chroma) : layout_(codec::LayoutOf(w, h, chroma)) {}

  const codec::PlanarLayout& layout() const { return layout_; }
  int Columns() const { return (layout_.w - kSide) / kCellW; }

  std::vector<uint8_t> Render(const ScreenState& s) const {
    std::vector<uint8_t> out(layout_.Size());
    RenderInto(s, out.data());
    return out;
  }

  void RenderInto(const ScreenState& s, uint8_t* out) const {
    const codec::PlanarLayout& l = layout_;
    for (int y = 0; y < l.h; ++y)
      for (int x = 0; x < l.w; ++x) out[static_cast<size_t>(y) * l.w + x] = Pixel(s, x, y).y;
    const int sx = l.cw == l.w ? 1 : 2, sy = l.ch == l.h ? 1 : 2;
    uint8_t* u = out + l.UOffset();
    uint8_t* v = out + l.VOffset();
    for (int y = 0; y < l.ch; ++y)
      for (int x = 0; x < l.cw; ++x) {
        const Yuv p = Pixel(s, x * sx, y * sy);
        u[static_cast<size_t>(y) * l.cw + x] = p.u;
        v[static_cast<size_t>(y) * l.cw + x] = p.v;
      }
  }

 private:
  struct Yuv {
    uint8_t y, u, v;
  };

  static uint32_t Hash(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
  }

  // A 5x9 glyph inside an 8x16 cell; about one cell in seven is a space and
  // lines end at varying lengths.
  bool Ink(int line, int col, int rx, int ry) const {
    if (col >= 20 + static_cast<int>(Hash(line, 7777) % (Columns() > 20 ? Columns() - 20 : 1))) return false;
    const uint32_t g = Hash(line, col);
    if (g % 7 == 0) return false;
    const int gx = rx - 1, gy = ry - 4;
    if (gx < 0 || gx >= 5 || gy < 0 || gy >= 9) return false;
    return (Hash(g, gy * 5 + gx) & 3) == 0 || gx == static_cast<int>(g % 5);
  }

  Yuv Pixel(const ScreenState& s, int x, int y) const {
    const codec::PlanarLayout& l = layout_;
    const int span = l.w > kBlock ? l.w - kBlock : 1;
    const int bx = (s.block * 8) % span, by = l.h / 2;
    if (s.block >= 0 && x >= bx && x < bx + kBlock && y >= by && y < by + kBlock)
      return {static_cast<uint8_t>(70 + (x - bx + y - by)), 200, 70};
    if (y < kTitle) return {60, 150, 110};
    if (x < kSide) return {200, 140, 120};
    const int py = y - kTitle + s.scroll, px = x - kSide;
    const int line = py / kCellH, col = px / kCellW;
    const long index = static_cast<long>(line) * Columns() + col;
    if (col < Columns() && index == s.typed && px % kCellW < 2) return {25, 128, 128};
    if (col < Columns() && index < s.typed && Ink(line, col, px % kCellW, py % kCellH))
      return {25, 128, 128};
    return {245, 128, 128};
  }

  codec::PlanarLayout layout_;
};

// PSNR in dB of one plane (0 = Y, 1 = U, 2 = V) of two buffers of `l`.
inline double PlanePSNR(const codec::PlanarLayout& l, const uint8_t* a, const uint8_t* b, int plane) {
  const size_t off = plane == 0 ? 0 : plane == 1 ? l.UOffset() : l.VOffset();
  const size_t n = plane == 0 ? l.YSize() : l.ChromaSize();
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[off + i]) - double(b[off + i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace talvo::testing
