#include "yuv/sharpen.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "yuv/pool.h"
#include "yuv/yuv.h"

namespace talvo::yuv {
namespace {

using base::RGBAImage;

// The filter as plainly written: every read from an untouched copy.
RGBAImage reference(const RGBAImage& in, int strength) {
  RGBAImage out = in;
  const int w = in.Width(), h = in.Height();
  if (w < 3 || h < 3) return out;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x)
      for (int c = 0; c < 3; ++c) {
        const int p = in.At(x, y)[c];
        const int avg = (in.At(x, y - 1)[c] + in.At(x, y + 1)[c] + in.At(x - 1, y)[c] + in.At(x + 1, y)[c]) / 4;
        const int64_t v = p + int64_t{strength} * (p - avg) / 256;
        out.At(x, y)[c] = v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v);
      }
  return out;
}

RGBAImage noise(int w, int h, unsigned seed) {
  RGBAImage img(w, h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.Size(); ++i) img.Pix()[i] = static_cast<uint8_t>(rng());
  return img;
}

RGBAImage flat(int w, int h, uint8_t v) {
  RGBAImage img(w, h);
  for (size_t i = 0; i < img.Size(); ++i) img.Pix()[i] = (i % 4 == 3) ? 255 : v;
  return img;
}

bool same(const RGBAImage& a, const RGBAImage& b) {
  return a.Bounds() == b.Bounds() && std::equal(a.Pix(), a.Pix() + a.Size(), b.Pix());
}

TEST(SharpenTest, CentrePixelOfThreeByThree) {
  // The centre of a 3 x 3 picture is its only filtered pixel; each case sets
  // one channel of it and of its four neighbours.
  struct Case {
    const char* name;
    int strength;
    uint8_t p, up, down, left, right;
    uint8_t want;
  };
  const Case kCases[] = {
      {"brighter than neighbours", 76, 100, 80, 80, 80, 80, 105},
      {"darker than neighbours truncates toward zero", 76, 100, 120, 120, 120, 120, 95},
      {"clamped at 255", 256, 250, 100, 100, 100, 100, 255},
      {"clamped at 0", 256, 5, 200, 200, 200, 200, 0},
      {"average drops the remainder (5/4)", 256, 5, 1, 1, 1, 2, 9},
      {"average drops the remainder (7/4)", 256, 10, 2, 2, 2, 1, 19},
      {"small strength rounds to nothing", 1, 100, 80, 80, 80, 80, 100},
      {"above 256 amplifies more", 512, 100, 90, 90, 90, 90, 120},
      {"negative strength softens", -128, 100, 80, 80, 80, 80, 90},
  };
  for (const Case& c : kCases) {
    for (int ch = 0; ch < 3; ++ch) {
      SCOPED_TRACE(testing::Message() << c.name << ", channel " << ch);
      RGBAImage img = flat(3, 3, 60);
      for (size_t i = 3; i < img.Size(); i += 4) img.Pix()[i] = 7;  // alpha must stay
      img.At(1, 1)[ch] = c.p;
      img.At(1, 0)[ch] = c.up;
      img.At(1, 2)[ch] = c.down;
      img.At(0, 1)[ch] = c.left;
      img.At(2, 1)[ch] = c.right;
      RGBAImage want = img;
      want.At(1, 1)[ch] = c.want;
      sharpen(img, c.strength);
      EXPECT_TRUE(same(img, want));
    }
  }
}

TEST(SharpenTest, MatchesPlainFilter) {
  // Widths around the 4-pixel steps of the vector loop, and every strength
  // path; each result is compared byte for byte (border and alpha included).
  const int kWidths[] = {3, 4, 5, 6, 7, 8, 9, 37, 1921};
  const int kStrengths[] = {1, 76, 128, 255, 256, 257, 1000, -1, -256, 1 << 30, -(1 << 30)};
  for (int w : kWidths) {
    for (int s : kStrengths) {
      SCOPED_TRACE(testing::Message() << w << " wide, strength " << s);
      const RGBAImage in = noise(w, 5, static_cast<unsigned>(w * 31 + s));
      RGBAImage img = in;
      sharpen(img, s);
      EXPECT_TRUE(same(img, reference(in, s)));
    }
  }
}

TEST(SharpenTest, LeavesSmallAndFlatPicturesAlone) {
  struct Case {
    int w, h;
    bool random;
  };
  const Case kCases[] = {{2, 2, true}, {2, 50, true}, {50, 2, true}, {1, 1, true}, {64, 48, false}};
  for (const Case& c : kCases) {
    for (int s : {76, 256, 1000}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " strength " << s);
      const RGBAImage in = c.random ? noise(c.w, c.h, 5) : flat(c.w, c.h, 137);
      RGBAImage img = in;
      sharpen(img, s);
      EXPECT_TRUE(same(img, in));
    }
  }
}

TEST(SharpenTest, SharpenedConversionRaisesEdgeContrast) {
  // A vertical edge from 60 to 180 in 4:4:4 full range; the viewer's settings
  // -1 (off), 30 % and 100 % give strengths 0, 76 and 256.
  const int w = 16, h = 8;
  std::vector<uint8_t> yuv(3 * w * h, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) yuv[y * w + x] = x < w / 2 ? 60 : 180;
  const RGBAImage plain = I444FullToRGBA(yuv, w, h);
  struct Case {
    int percent;
    int strength256;
    bool changes;
  };
  const Case kCases[] = {{-1, 0, false}, {30, 76, true}, {100, 256, true}};
  int lastSpread = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %");
    const RGBAImage img = I444FullToRGBASharpenedN(yuv, w, h, c.strength256);
    const int dark = img.At(w / 2 - 1, h / 2)[1], bright = img.At(w / 2, h / 2)[1];
    const int spread = bright - dark;
    if (!c.changes) {
      EXPECT_TRUE(same(img, plain));
    } else {
      EXPECT_LT(dark, plain.At(w / 2 - 1, h / 2)[1]);
      EXPECT_GT(bright, plain.At(w / 2, h / 2)[1]);
      EXPECT_GT(spread, lastSpread);
      // Away from the edge and on the border nothing moves, and alpha stays 255.
      EXPECT_EQ(img.At(2, h / 2)[1], plain.At(2, h / 2)[1]);
      EXPECT_EQ(img.At(w / 2, 0)[1], plain.At(w / 2, 0)[1]);
      for (size_t i = 3; i < img.Size(); i += 4) ASSERT_EQ(img.Pix()[i], 255);
    }
    lastSpread = spread;
  }
}

TEST(SharpenTest, ConcurrentCallsKeepTheirOwnCopies) {
  // Each task needs its own pooled copy; a copy handed to two tasks at once
  // would mix their pictures.
  constexpr int kTasks = 4;
  std::vector<RGBAImage> in, out;
  for (int t = 0; t < kTasks; ++t) in.push_back(noise(200, 120, 100 + t));
  out = in;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          RGBAImage img = in[t];
          sharpen(img, 76);
          if (round == 0) out[t] = std::move(img);
        }
      });
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_TRUE(same(out[t], reference(in[t], 76))) << "task " << t;
  EXPECT_LE(sharpenPool.Idle(), static_cast<size_t>(kTasks));
}

TEST(PoolTest, ReusesListsWithRoom) {
  bytePool pool;
  uint8_t* first;
  {
    auto l = pool.Take(100);
    EXPECT_EQ(l.capacity(), 100u);
    first = l.data();
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    auto l = pool.Take(60);  // fits: the same list comes back
    EXPECT_EQ(l.data(), first);
    EXPECT_EQ(pool.Idle(), 0u);
    auto m = pool.Take(10);  // empty pool: a new list
    EXPECT_NE(m.data(), first);
  }
  EXPECT_EQ(pool.Idle(), 2u);
  auto a = pool.Take(500), b = pool.Take(500);  // too small: replaced
  EXPECT_EQ(a.capacity(), 500u);
  EXPECT_EQ(b.capacity(), 500u);
}

}  // namespace
}  // namespace talvo::yuv
