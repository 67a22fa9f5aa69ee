/*
 * Tables of cases drive both passes over the block flags, which are listed row by row. Each damage
 * case takes one damageTiles through its whole cycle: Reset, Clear, Add and MarkBlocks, then
 * AddAll and Clear again. The comparison cases alter one sample in a copy of a picture and check
 * which flags survive.
 */
#include "share/changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::share {
namespace {

using Blocks = std::vector<uint8_t>;

TEST(DamageTiles, MarksTheBlocksTheDamageReaches) {
  struct Case {
    std::string name;
    int srcW, srcH, dstW, dstH;
    std::vector<base::Rect> damage;
    Blocks want;
    int cropped = 0;  // columns and rows of the capture left out of srcW x srcH
  };
  // 256x128: 4 x 2 blocks of 64.
  const Case kCases[] = {
      {"inside one block", 256, 128, 256, 128, {{{70, 10}, {80, 20}}}, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"across a corner", 256, 128, 256, 128, {{{60, 60}, {70, 70}}}, {1, 1, 0, 0, 1, 1, 0, 0}},
      {"the last pixel", 256, 128, 256, 128, {{{255, 127}, {256, 128}}}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"two rectangles", 256, 128, 256, 128, {{{0, 0}, {1, 1}}, {{200, 100}, {210, 110}}}, {1, 0, 0, 0, 0, 0, 0, 1}},
      {"outside the picture", 256, 128, 256, 128, {{{300, 0}, {320, 10}}, {{-20, -20}, {-1, -1}}}, Blocks(8, 0)},
      {"nothing", 256, 128, 256, 128, {}, Blocks(8, 0)},
      // Half the size: a pixel beyond each side of the scaled span.
      {"scaled", 512, 256, 256, 128, {{{280, 20}, {300, 40}}}, {0, 0, 1, 0, 0, 0, 0, 0}},
      {"scaled next to an edge", 512, 256, 256, 128, {{{258, 20}, {260, 40}}}, {0, 1, 1, 0, 0, 0, 0, 0}},
      // Cropped by one column: the damage keeps its coordinates.
      {"cropped", 256, 128, 256, 128, {{{64, 64}, {65, 65}}, {{256, 0}, {257, 129}}}, {0, 0, 0, 0, 0, 1, 0, 0}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    damageTiles d;
    // The capture may be larger than the part that is encoded. In the cropped case the rectangle
    // at x 256 lies wholly in the extra column and must flag nothing.
    d.Reset(c.srcW + c.cropped, c.srcH + c.cropped);
    EXPECT_TRUE(d.All()) << "a new picture size: unknown";
    // Reset leaves everything damaged; without this call every block would be flagged and the
    // rectangles would not matter.
    d.Clear();
    for (const base::Rect& r : c.damage) d.Add(r);
    EXPECT_FALSE(d.All());
    // The count must match the grid, because MarkBlocks returns without writing otherwise.
    Blocks got(codec::BlocksOf(c.dstW, c.dstH).Count(), 0);
    d.MarkBlocks(c.srcW, c.srcH, c.dstW, c.dstH, got);
    EXPECT_EQ(got, c.want);

    // Unknown damage reaches every block; after Clear nothing is damaged.
    d.AddAll();
    d.MarkBlocks(c.srcW, c.srcH, c.dstW, c.dstH, got);
    EXPECT_EQ(got, Blocks(got.size(), 1));
    d.Clear();
    // MarkBlocks only sets flags, so the ones from the previous call have to be wiped first.
    got.assign(got.size(), 0);
    d.MarkBlocks(c.srcW, c.srcH, c.dstW, c.dstH, got);
    EXPECT_EQ(got, Blocks(got.size(), 0));
  }
}

TEST(KeepChangedBlocks, ComparesTheFlaggedBlocksInAllPlanes) {
  struct Case {
    std::string name;
    int chroma;
    int plane;  // 0 Y, 1 U, 2 V
    // At 4:2:0 a 64-pixel block covers 32 chroma samples, so U at x 33 belongs to block column 1.
    // At 4:4:4, x 129 belongs to column 2.
    int x, y;   // in that plane
    Blocks flagged, want;
  };
  // 130x70: 3 x 2 blocks, the right and bottom ones partial.
  const Case kCases[] = {
      {"luma in a partial block", codec::Chroma420, 0, 129, 69, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1}},
      {"chroma U only", codec::Chroma420, 1, 33, 2, {1, 1, 1, 1, 1, 1}, {0, 1, 0, 0, 0, 0}},
      {"chroma V, last sample", codec::Chroma420, 2, 64, 34, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1}},
      {"4:4:4 chroma at full size", codec::Chroma444, 1, 129, 0, {1, 1, 1, 1, 1, 1}, {0, 0, 1, 0, 0, 0}},
      {"an unflagged block is not read", codec::Chroma420, 0, 10, 10, {0, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const codec::PlanarLayout l = codec::LayoutOf(130, 70, c.chroma);
    std::vector<uint8_t> a(l.Size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> b = a;
    const size_t off = c.plane == 0 ? 0 : c.plane == 1 ? l.UOffset() : l.VOffset();
    // Rows of U and V are l.cw apart, not l.w; the wrong stride would alter a sample in another
    // place.
    const int stride = c.plane == 0 ? l.w : l.cw;
    // Flipping the lowest bit changes the sample whatever its value, so exactly one block differs.
    b[off + static_cast<size_t>(c.y) * stride + c.x] ^= 1;
    Blocks got = c.flagged;
    keepChangedBlocks(l, a.data(), b.data(), got);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace talvo::share
