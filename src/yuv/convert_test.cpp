/*
 * Checks the YUV conversions, the box scaler and the picture views they read from. The table
 * kPairs joins each forward conversion to its inverse, and several tests loop over it, so a new
 * format needs one more row there. Expected values come from four sources: hand-computed samples,
 * measured error limits, libyuv's own output, and a second path through the code that must agree
 * byte for byte. Pictures are synthetic and random ones use fixed seeds, so each run sees the same
 * pixels.
 */
#include <libyuv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "base/image.h"
#include "codec/codec.h"
#include "yuv/j444.h"
#include "yuv/yuv.h"

namespace talvo::yuv {
namespace {

using base::RGBAImage;
using base::RGBAView;
using Bytes = std::vector<uint8_t>;

using ToYUV = Bytes (*)(const RGBAView&, Bytes);
using ToRGBA = RGBAImage (*)(std::span<const uint8_t>, int, int);

// Each conversion with its inverse, and the largest channel error of a round
// trip (measured, plus one for other SIMD paths of libyuv): `smooth` on
// gradients, `sharp` on random pixels (4:4:4 only; 4:2:0 cannot keep
// per-pixel colour).
struct Pair {
  const char* name;
  ToYUV to;
  ToRGBA back;
  int chroma;
  // Selects the full-range or the limited-range expectations in RangeAndChannelOrder.
  bool full;
  // Limits are inclusive. A negative `sharp` skips the random-pixel round trip.
  int smooth, sharp;
};
const Pair kPairs[] = {
    {"I420", RGBAToI420Into, I420ToRGBA, codec::Chroma420, false, 7, -1},
    {"I420Full", RGBAToI420FullInto, I420FullToRGBA, codec::Chroma420, true, 7, -1},
    {"I444", RGBAToI444Into, I444ToRGBA, codec::Chroma444, false, 6, 6},
    {"I444Full", RGBAToI444FullInto, I444FullToRGBA, codec::Chroma444, true, 5, 5},
};

RGBAImage fill(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RGBAImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  return img;
}

// Smooth colour gradients, as on a photo or a desktop background.
RGBAImage gradient(int w, int h) {
  RGBAImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      // Dividing by w - 1 makes the last column exactly 255, so w and h must be at least 2. At the
      // width of 256 used below, red equals x.
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>(255 - (x + y) * 255 / (w + h - 2));
      p[3] = 255;
    }
  return img;
}

// Random pixels: hard colour edges everywhere, like coloured text.
RGBAImage noise(int w, int h, unsigned seed) {
  RGBAImage img(w, h);
  std::mt19937 rng(seed);
  // Alpha is random too, so comparisons against a converted picture must leave it out. The cast
  // keeps the low byte of each 32-bit draw.
  for (size_t i = 0; i < img.Size(); ++i) img.Pix()[i] = static_cast<uint8_t>(rng());
  return img;
}

// Walks the size of `a` and reads `b` at the same coordinates, so both need equal bounds; callers
// that are unsure assert that first. Alpha is not compared, since YUV does not carry it.
int maxDiffRGB(const RGBAImage& a, const RGBAImage& b) {
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.At(x, y)[c] - b.At(x, y)[c]));
  return worst;
}

// The planes hold no alpha, so a conversion back has to fill in 255 itself.
bool alphaOpaque(const RGBAImage& img) {
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (img.At(x, y)[3] != 255) return false;
  return true;
}

TEST(ConvertTest, RoundTripStaysClose) {
  const RGBAImage smooth = gradient(256, 192);
  const RGBAImage sharp = noise(64, 48, 7);
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.name);
    RGBAImage back = p.back(p.to(smooth, {}), 256, 192);
    ASSERT_EQ(back.Bounds(), smooth.Bounds());
    EXPECT_LE(maxDiffRGB(smooth, back), p.smooth);
    EXPECT_TRUE(alphaOpaque(back));
    if (p.sharp >= 0) {
      back = p.back(p.to(sharp, {}), 64, 48);
      EXPECT_LE(maxDiffRGB(sharp, back), p.sharp);
    }
  }
}

TEST(ConvertTest, RangeAndChannelOrder) {
  // BT.601 values of plain colours; red and blue swapped would show as U and
  // V swapped, a wrong range as the luma of black and white.
  struct Case {
    uint8_t r, g, b;
    // Red, for example, has luma 0.299 * 255 = 76 in full range and 16 + 0.299 * 219, about 82, in
    // limited range.
    int y, u, v;        // limited range
    int yf, uf, vf;     // full range
  };
  const Case kCases[] = {
      {0, 0, 0, 16, 128, 128, 0, 128, 128},
      {255, 255, 255, 235, 128, 128, 255, 128, 128},
      {255, 0, 0, 82, 90, 240, 76, 85, 255},
      {0, 255, 0, 145, 54, 34, 150, 44, 21},
      {0, 0, 255, 41, 240, 110, 29, 255, 107},
  };
  for (const Pair& p : kPairs) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << p.name << " rgb " << int(c.r) << "," << int(c.g) << "," << int(c.b));
      // With one colour throughout, chroma averaging changes nothing, so the first sample of each
      // plane stands for the whole plane.
      const Bytes buf = p.to(fill(4, 4, c.r, c.g, c.b), {});
      const codec::PlanarLayout l = codec::LayoutOf(4, 4, p.chroma);
      ASSERT_EQ(buf.size(), l.Size());
      EXPECT_NEAR(buf[0], p.full ? c.yf : c.y, 2);
      EXPECT_NEAR(buf[l.UOffset()], p.full ? c.uf : c.u, 2);
      EXPECT_NEAR(buf[l.VOffset()], p.full ? c.vf : c.v, 2);
    }
  }
}

TEST(ConvertTest, BufferSizesFollowTheLayout) {
  struct Case {
    int w, h;
    size_t i420, i444;
  };
  // Odd sides round up when chroma is halved: 3 x 3 gives 9 + 2 * 4 = 17 bytes, and 1919 x 1079
  // has chroma planes of 960 x 540. In 4:4:4 the size is simply three times the pixel count.
  const Case kCases[] = {
      {1, 1, 3, 3},
      {3, 3, 17, 27},
      {5, 3, 27, 45},
      {1919, 1079, 1919 * 1079 + 2 * 960 * 540, 3 * 1919 * 1079},
      {1920, 1080, 3110400, 6220800},
  };
  for (const Case& c : kCases) {
    const RGBAImage img = fill(c.w, c.h, 40, 90, 200);
    for (const Pair& p : kPairs) {
      SCOPED_TRACE(testing::Message() << p.name << " " << c.w << "x" << c.h);
      const Bytes buf = p.to(img, {});
      EXPECT_EQ(buf.size(), p.chroma == codec::Chroma444 ? c.i444 : c.i420);
      const RGBAImage back = p.back(buf, c.w, c.h);
      EXPECT_EQ(back.Width(), c.w);
      EXPECT_EQ(back.Height(), c.h);
      // Rows must follow each other without padding.
      EXPECT_EQ(back.Stride(), 4 * c.w);
      EXPECT_EQ(back.Size(), 4u * c.w * c.h);
    }
  }
}

TEST(ConvertTest, PlanesArePackedInOrder) {
  // 5 x 3 in 4:2:0: Y is bytes 0-14, U 15-20, V 21-26.
  const Bytes buf = RGBAToI420Into(fill(5, 3, 255, 0, 0), {});
  ASSERT_EQ(buf.size(), 27u);
  for (size_t i = 0; i < buf.size(); ++i) {
    // In a one-colour picture each plane holds a single value, so a chroma row written with the
    // wrong stride shows up as a foreign byte. Red is used because its Y, U and V all differ,
    // which the last two checks confirm.
    const int want = i < 15 ? buf[0] : i < 21 ? buf[15] : buf[21];
    EXPECT_EQ(buf[i], want) << "byte " << i;
  }
  EXPECT_NE(buf[0], buf[15]);
  EXPECT_NE(buf[15], buf[21]);
}

TEST(ConvertTest, ReusesDestinationWithRoom) {
  const RGBAImage img = gradient(5, 3);
  struct Case {
    const char* name;
    size_t capacity;
    bool reused;
  };
  // The 5 x 3 picture needs 27 bytes, so 27 and 26 sit on either side of the limit.
  const Case kCases[] = {
      {"exact", 27, true},
      {"larger", 100, true},
      {"one byte short", 26, false},
      {"empty", 0, false},
  };
  const Bytes want = RGBAToI420Into(img, {});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes dst;
    dst.reserve(c.capacity);
    // Leaves a few old bytes in the vector without exceeding the reserved capacity. The comparison
    // with `want` then shows that none of them survive.
    dst.assign(c.capacity > 3 ? 3 : c.capacity, 0xEE);
    // Taken before the move, since moving a vector hands over its heap block and the address is
    // what proves reuse.
    const uint8_t* before = dst.data();
    const Bytes out = RGBAToI420Into(img, std::move(dst));
    EXPECT_EQ(out.size(), 27u);
    EXPECT_EQ(out.data() == before, c.reused);
    EXPECT_EQ(out, want);
  }
}

// The RGBA conversions write into a picture of the right size instead of a
// new one, with the same result; a picture of another size is not used.
TEST(ConvertTest, RGBAIntoReusesAPictureOfTheSameSize) {
  const RGBAImage src = gradient(6, 4);
  const Bytes i420 = RGBAToI420Into(src, {});
  const Bytes i444 = RGBAToI444Into(src, {});
  struct Case {
    const char* name;
    int dw, dh;
    bool reused;
  };
  // 4 x 6 has the same number of bytes as 6 x 4, so this case fails if reuse is ever decided by
  // byte count instead of by bounds.
  const Case kCases[] = {{"same size", 6, 4, true}, {"other size", 4, 6, false}, {"none", 0, 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Strength 0 skips the sharpening step and 128 runs it, so the pointer checks also show that
    // sharpening keeps the picture's pixel buffer.
    for (int strength : {0, 128}) {
      const RGBAImage want420 = I420ToRGBASharpenedN(i420, 6, 4, strength);
      // The planes are limited range but read as full range. That is harmless, because only the
      // two decoding paths are compared with each other, not with the source.
      const RGBAImage want444 = I444FullToRGBASharpenedN(i444, 6, 4, strength);
      RGBAImage d1(c.dw, c.dh), d2(c.dw, c.dh);
      const uint8_t* p1 = d1.Pix();
      const uint8_t* p2 = d2.Pix();
      const RGBAImage got420 = I420ToRGBASharpenedInto(i420, 6, 4, strength, std::move(d1));
      const RGBAImage got444 = I444FullToRGBASharpenedInto(i444, 6, 4, strength, std::move(d2));
      ASSERT_EQ(got420.Bounds(), base::Rect::Sized(6, 4));
      EXPECT_EQ(got420.Pix() == p1, c.reused);
      EXPECT_EQ(got444.Pix() == p2, c.reused);
      EXPECT_EQ(std::memcmp(got420.Pix(), want420.Pix(), want420.Size()), 0);
      EXPECT_EQ(std::memcmp(got444.Pix(), want444.Pix(), want444.Size()), 0);
    }
  }
  // Planes too short still give nothing, whatever picture was offered.
  EXPECT_TRUE(I420ToRGBASharpenedInto(std::span(i420).first(10), 6, 4, 0, RGBAImage(6, 4)).Empty());
}

TEST(ConvertTest, SubPictureConvertsLikeACopy) {
  const RGBAImage big = noise(64, 48, 3);
  // The second corner is exclusive: 31 - 10 = 21 and 33 - 20 = 13.
  const base::Rect r{{10, 20}, {31, 33}};  // 21 x 13, odd on both sides
  const RGBAView sub = big.SubImage(r);
  ASSERT_EQ(sub.Width(), 21);
  // The view keeps the parent's stride of 256 bytes although its own rows are only 84 bytes long.
  // A conversion that assumed tightly packed rows would read the wrong pixels.
  ASSERT_EQ(sub.stride, big.Stride());
  RGBAImage copy(21, 13);
  for (int y = 0; y < 13; ++y) std::copy_n(big.At(10, 20 + y), 4 * 21, copy.At(0, y));
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.to(sub, {}), p.to(copy, {}));
  }
  EXPECT_EQ(maxDiffRGB(BoxScaleRGBA(sub, 7, 5), BoxScaleRGBA(copy, 7, 5)), 0);
}

TEST(ConvertTest, BadInputGivesEmptyResults) {
  const Bytes i420 = RGBAToI420Into(gradient(8, 8), {});
  const Bytes i444 = RGBAToI444Into(gradient(8, 8), {});
  struct Case {
    const char* name;
    ToRGBA back;
    // Spans do not own their bytes, so the two vectors above must outlive the table.
    std::span<const uint8_t> buf;
    int w, h;
  };
  // An 8 x 8 picture takes 96 bytes in 4:2:0 and 192 in 4:4:4. The first two cases therefore offer
  // 95 of 96 and 192 of 216 bytes.
  const Case kCases[] = {
      {"4:2:0 one byte short", I420ToRGBA, std::span(i420).first(i420.size() - 1), 8, 8},
      {"4:4:4 read as larger", I444FullToRGBA, i444, 9, 8},
      {"4:2:0 zero width", I420FullToRGBA, i420, 0, 8},
      {"4:4:4 negative height", I444ToRGBA, i444, 8, -1},
      {"no buffer", I420ToRGBA, {}, 8, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.back(c.buf, c.w, c.h).Empty());
  }
  // The destination starts with ten bytes, so an empty result proves that the old content was
  // dropped.
  for (const Pair& p : kPairs) EXPECT_TRUE(p.to(RGBAView{}, Bytes(10)).empty()) << p.name;
  EXPECT_TRUE(BoxScaleRGBA(RGBAView{}, 4, 4).Empty());
  EXPECT_TRUE(BoxScaleRGBA(gradient(4, 4), 0, 4).Empty());
}

TEST(ConvertTest, FullRange444MatchesLibyuvFullRange) {
  // Uniform 2 x 2 blocks, so that libyuv's own 4:2:0 full-range chroma is the
  // per-pixel chroma of each block.
  const int w = 96, h = 64;
  std::vector<uint8_t> argb(4 * w * h);
  std::mt19937 rng(11);
  for (int by = 0; by < h / 2; ++by)
    for (int bx = 0; bx < w / 2; ++bx) {
      const uint8_t b = rng(), g = rng(), r = rng();
      for (int d = 0; d < 4; ++d) {
        // d runs over the block's four pixels, d / 2 giving the row and d % 2 the column. For by =
        // 1, bx = 2, d = 3 that is row 3, column 5.
        uint8_t* p = &argb[4 * ((2 * by + d / 2) * w + 2 * bx + d % 2)];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      }
    }
  std::vector<uint8_t> y(w * h), u(w * h), v(w * h), yj(w * h), uj(w * h / 4), vj(w * h / 4);
  ASSERT_EQ(argbToJ444(argb.data(), 4 * w, y.data(), w, u.data(), w, v.data(), w, w, h), 0);
  libyuv::ARGBToJ420(argb.data(), 4 * w, yj.data(), w, uj.data(), w / 2, vj.data(), w / 2, w, h);
  EXPECT_EQ(y, yj);
  int mismatches = 0;
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      // Maps a pixel to its block's sample in the half-size plane: row 3, column 5 gives 1 * 48 +
      // 2 = 50.
      const int c = (py / 2) * (w / 2) + px / 2;
      // Adds one per differing pixel, even if both U and V differ, so a failure reports one count
      // instead of thousands of lines.
      mismatches += u[py * w + px] != uj[c] || v[py * w + px] != vj[c];
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(argbToJ444(argb.data(), 4 * w, y.data(), w, u.data(), w, v.data(), w, 0, h), -1);
}

TEST(ConvertTest, BoxScaleAveragesBlocks) {
  // 2 x 2 blocks of one colour each scale to one pixel of that colour; the
  // four bytes of a pixel are treated alike.
  RGBAImage img(4, 2);
  // The second colour is partly transparent, so a scaler that weighted colour by alpha or forced
  // alpha to 255 would be noticed.
  const uint8_t colours[2][4] = {{10, 200, 30, 255}, {250, 0, 128, 40}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) std::copy_n(colours[x / 2], 4, img.At(x, y));
  const RGBAImage out = BoxScaleRGBA(img, 2, 1);
  ASSERT_EQ(out.Bounds(), base::Rect::Sized(2, 1));
  for (int x = 0; x < 2; ++x)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out.At(x, 0)[c], colours[x][c]) << "pixel " << x << " byte " << c;

  // The hook is a global function pointer. It is set back to null at the end so that later tests
  // do not inherit it.
  base::ScaleRGBA = BoxScaleRGBAInto;
  const RGBAImage up = base::ScaleRGBA(img, 8, 4, {});
  EXPECT_EQ(up.Bounds(), base::Rect::Sized(8, 4));
  base::ScaleRGBA = nullptr;
}

TEST(ImageTest, SubImageClipsAndSharesPixels) {
  RGBAImage img(base::Rect{{-4, 2}, {6, 10}});  // 10 x 8, not at the origin
  // Marks the first and the last pixel. As the maximum corner is exclusive, the last one is (5,
  // 9), not (6, 10).
  img.At(-4, 2)[0] = 11;
  img.At(5, 9)[3] = 22;
  struct Case {
    base::Rect ask, got;
  };
  // Views keep the parent's coordinates and are cut to its bounds. The last request starts at x =
  // 6, just past the final column, so nothing is left and the pixel pointer is null.
  const Case kCases[] = {
      {{{-4, 2}, {6, 10}}, {{-4, 2}, {6, 10}}},
      {{{0, 5}, {3, 7}}, {{0, 5}, {3, 7}}},
      {{{-10, -10}, {-2, 4}}, {{-4, 2}, {-2, 4}}},
      {{{4, 8}, {60, 60}}, {{4, 8}, {6, 10}}},
      {{{6, 2}, {9, 10}}, {}},
  };
  for (const Case& c : kCases) {
    const RGBAView v = img.SubImage(c.ask);
    EXPECT_EQ(v.rect, c.got);
    if (c.got.Empty()) {
      EXPECT_EQ(v.pix, nullptr);
      continue;
    }
    EXPECT_EQ(v.stride, img.Stride());
    EXPECT_EQ(v.pix, img.At(c.got.min.x, c.got.min.y));
  }
  EXPECT_EQ(img.SubImage({{-4, 2}, {0, 3}}).At(-4, 2)[0], 11);
  EXPECT_EQ(img.SubImage({{4, 8}, {6, 10}}).At(5, 9)[3], 22);
  const RGBAImage copy = img;
  // Copying an image duplicates its pixels, unlike SubImage, which points into the original.
  EXPECT_NE(copy.Pix(), img.Pix());
  EXPECT_EQ(copy.At(5, 9)[3], 22);
  EXPECT_EQ(copy.Bounds(), img.Bounds());
}

}  // namespace
}  // namespace talvo::yuv
