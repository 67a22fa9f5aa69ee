/*
 * Changed blocks are found in two passes. damageTiles gathers rectangles as one byte per tile, and
 * MarkBlocks projects the set tiles onto the encoder's block grid, rather flagging a block too
 * many than one too few. keepChangedBlocks then drops the flags of blocks whose samples match.
 * Reset comes first, as there are no tiles before it, and added rectangles matter only after Clear
 * has ended the state where everything counts as damaged.
 */
#include "share/changes.h"

#include <algorithm>
#include <cstring>

namespace talvo::share {

void damageTiles::Reset(int w, int h) {
  w_ = std::max(w, 0);
  h_ = std::max(h, 0);
  // Rounded up so that a partial tile at the edge counts: 257 pixels give (257 + 15) / 16 = 17
  // columns.
  cols_ = (w_ + kTile - 1) / kTile;
  rows_ = (h_ + kTile - 1) / kTile;
  tiles_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), 0);
  all_ = true;
  any_ = false;
}

void damageTiles::Add(const base::Rect& r) {
  const base::Rect c = r.Intersect(base::Rect::Sized(w_, h_));
  if (c.Empty()) return;
  // The clipping above keeps the memset inside tiles_. Maxima are exclusive, hence the - 1: x from
  // 70 to 80 ends at pixel 79, in tile 4.
  for (int ty = c.min.y / kTile; ty <= (c.max.y - 1) / kTile; ++ty)
    std::memset(tiles_.data() + static_cast<size_t>(ty) * cols_ + c.min.x / kTile, 1,
                static_cast<size_t>((c.max.x - 1) / kTile - c.min.x / kTile + 1));
  any_ = true;
}

void damageTiles::Clear() {
  // AddAll writes no tile, so without any_ the tiles are already zero and the fill can be skipped.
  if (any_) std::fill(tiles_.begin(), tiles_.end(), uint8_t{0});
  all_ = false;
  any_ = false;
}

void damageTiles::MarkBlocks(int srcW, int srcH, int dstW, int dstH, std::span<uint8_t> blocks) const {
  const codec::BlockGrid g = codec::BlocksOf(dstW, dstH);
  if (blocks.size() != g.Count() || g.Count() == 0) return;
  if (all_) {
    std::fill(blocks.begin(), blocks.end(), uint8_t{1});
    return;
  }
  // The size check also keeps the map below from dividing by zero.
  if (!any_ || srcW <= 0 || srcH <= 0) return;
  const bool scaled = srcW != dstW || srcH != dstH;
  // A source span [a, b) onto the destination's pixels, widened by one on
  // each side when scaled; empty when it lies beyond the destination.
  auto map = [scaled](int a, int b, int src, int dst, int& lo, int& hi) {
    if (!scaled) {
      lo = a;
      hi = std::min(b, dst);
    } else {
      // The start rounds down and the end up. Halving 512 to 256, tile [256, 272) becomes [127,
      // 137), which touches two 64-pixel blocks.
      lo = static_cast<int>(static_cast<int64_t>(a) * dst / src) - 1;
      hi = static_cast<int>((static_cast<int64_t>(b) * dst + src - 1) / src) + 1;
      lo = std::max(lo, 0);
      hi = std::min(hi, dst);
    }
    return lo < hi;
  };
  constexpr int B = codec::ActiveBlockSize;
  for (int ty = 0; ty < rows_; ++ty) {
    const uint8_t* row = tiles_.data() + static_cast<size_t>(ty) * cols_;
    for (int tx = 0; tx < cols_; ++tx) {
      if (!row[tx]) continue;
      int x0, x1, y0, y1;
      if (!map(tx * kTile, std::min((tx + 1) * kTile, srcW), srcW, dstW, x0, x1)) continue;
      if (!map(ty * kTile, std::min((ty + 1) * kTile, srcH), srcH, dstH, y0, y1)) continue;
      for (int by = y0 / B; by <= (y1 - 1) / B; ++by)
        for (int bx = x0 / B; bx <= (x1 - 1) / B; ++bx) blocks[static_cast<size_t>(by) * g.cols + bx] = 1;
    }
  }
}

namespace {

// Whether the w x h area at (x, y) of a plane (rows `stride` apart) is the
// same in both pictures.
bool sameArea(const uint8_t* a, const uint8_t* b, int stride, int x, int y, int w, int h) {
  const size_t off = static_cast<size_t>(y) * stride + x;
  a += off;
  b += off;
  for (int j = 0; j < h; ++j, a += stride, b += stride)
    if (std::memcmp(a, b, static_cast<size_t>(w)) != 0) return false;
  return true;
}

}  // namespace

void keepChangedBlocks(const codec::PlanarLayout& l, const uint8_t* a, const uint8_t* b, std::span<uint8_t> blocks) {
  const codec::BlockGrid g = codec::BlocksOf(l.w, l.h);
  if (blocks.size() != g.Count() || g.Count() == 0) return;
  constexpr int B = codec::ActiveBlockSize;
  // The chroma planes' share of a block: halved where they are subsampled.
  const int sx = l.cw < l.w ? 2 : 1, sy = l.ch < l.h ? 2 : 1;
  for (int by = 0; by < g.rows; ++by)
    for (int bx = 0; bx < g.cols; ++bx) {
      uint8_t& f = blocks[static_cast<size_t>(by) * g.cols + bx];
      if (!f) continue;
      const int x = bx * B, y = by * B;
      // The minimum trims partial blocks at the right and bottom edges. A luma difference settles
      // the matter, so chroma is compared only when luma matches.
      if (!sameArea(a, b, l.w, x, y, std::min(B, l.w - x), std::min(B, l.h - y))) continue;
      const int cx = x / sx, cy = y / sy;
      const int cw = std::min(B / sx, l.cw - cx), ch = std::min(B / sy, l.ch - cy);
      // A negative width would become a huge size_t in memcmp.
      if (cw > 0 && ch > 0 &&
          (!sameArea(a + l.UOffset(), b + l.UOffset(), l.cw, cx, cy, cw, ch) ||
           !sameArea(a + l.VOffset(), b + l.VOffset(), l.cw, cx, cy, cw, ch)))
        continue;
      f = 0;
    }
}

}  // namespace talvo::share
