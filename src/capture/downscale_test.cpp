#include <gtest/gtest.h>

#include "capture/capture.h"

namespace talvo::capture {
namespace {

// Restores the process-wide scaler when a test that installs one ends.
class ScalerGuard {
 public:
  explicit ScalerGuard(base::ScaleFunc f) : saved_(base::ScaleRGBA) { base::ScaleRGBA = f; }
  ~ScalerGuard() { base::ScaleRGBA = saved_; }

 private:
  base::ScaleFunc saved_;
};

TEST(Downscale, Sizes) {
  struct Case {
    int sw, sh, maxWidth;
    int dw, dh;
    bool scaled;
  };
  const Case kCases[] = {
      {1920, 1080, 1280, 1280, 720, true},
      {1366, 768, 1001, 1000, 562, true},
      {3840, 2160, 854, 854, 480, true},
      {1920, 1080, 1, 2, 2, true},
      {1920, 1080, 1920, 1920, 1080, false},
      {1920, 1080, 4000, 1920, 1080, false},
      {1920, 1080, 0, 1920, 1080, false},
      {1920, 1080, -1, 1920, 1080, false},
      {1000, 2, 10, 10, 2, true},  // a height that rounds to 0 becomes 2
  };
  ScalerGuard none(nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.maxWidth);
    base::RGBAImage src(c.sw, c.sh);
    Downscaled d = Downscale(src, c.maxWidth);
    EXPECT_EQ(d.Scaled(), c.scaled);
    EXPECT_EQ(d.view.Width(), c.dw);
    EXPECT_EQ(d.view.Height(), c.dh);
    if (!c.scaled) {
      EXPECT_EQ(d.view.pix, src.Pix());  // the picture itself
    }
  }
}

TEST(Downscale, NoRowsIsThePictureItself) {
  base::RGBAView empty;
  Downscaled d = Downscale(empty, 10);
  EXPECT_FALSE(d.Scaled());
  EXPECT_EQ(d.view.Height(), 0);
}

void fill(base::RGBAImage& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = img.At(x, y);
  p[0] = r, p[1] = g, p[2] = b, p[3] = 7;
}

// A 4 x 2 sub-picture of an 8 x 4 picture (stride 32 bytes): the means come
// from the sub-picture's own pixels, alpha opaque.
TEST(Downscale, AveragesBoxesOfASubPicture) {
  ScalerGuard none(nullptr);
  base::RGBAImage big(8, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) fill(big, x, y, 250, 250, 250);  // outside: must not count
  // Left box (2,1)-(4,3), right box (4,1)-(6,3).
  fill(big, 2, 1, 10, 0, 1);
  fill(big, 3, 1, 20, 0, 2);
  fill(big, 2, 2, 30, 100, 3);
  fill(big, 3, 2, 41, 100, 4);
  fill(big, 4, 1, 200, 1, 0);
  fill(big, 5, 1, 200, 1, 0);
  fill(big, 4, 2, 200, 2, 0);
  fill(big, 5, 2, 200, 3, 9);
  base::RGBAView sub = big.SubImage(base::Rect{{2, 1}, {6, 3}});
  ASSERT_EQ(sub.stride, 32);

  Downscaled d = Downscale(sub, 2);
  ASSERT_TRUE(d.Scaled());
  ASSERT_EQ(d.view.Width(), 2);
  ASSERT_EQ(d.view.Height(), 2);
  // dh = 2 * 2 / 4 = 1 -> 2: each destination row covers one source row.
  struct Px {
    int x, y;
    uint8_t r, g, b;
  };
  const Px kWant[] = {
      {0, 0, 15, 0, 1},   // (10+20)/2, (1+2)/2 truncated
      {1, 0, 200, 1, 0},
      {0, 1, 35, 100, 3},  // (30+41)/2 truncated, (3+4)/2 truncated
      {1, 1, 200, 2, 4},   // (2+3)/2, (0+9)/2 truncated
  };
  for (const Px& w : kWant) {
    const uint8_t* p = d.view.At(w.x, w.y);
    SCOPED_TRACE(testing::Message() << w.x << "," << w.y);
    EXPECT_EQ(p[0], w.r);
    EXPECT_EQ(p[1], w.g);
    EXPECT_EQ(p[2], w.b);
    EXPECT_EQ(p[3], 255);
  }
}

base::RGBAView lastScaled;
int lastW, lastH;
const uint8_t* lastInto;
base::RGBAImage recordingScaler(const base::RGBAView& src, int dw, int dh, base::RGBAImage dst) {
  lastScaled = src;
  lastW = dw;
  lastH = dh;
  lastInto = dst.Pix();
  return dst.Empty() ? base::RGBAImage(dw, dh) : std::move(dst);
}

TEST(Downscale, UsesTheInstalledScaler) {
  ScalerGuard rec(recordingScaler);
  base::RGBAImage src(1366, 768);
  Downscaled d = Downscale(src, 1001);
  EXPECT_EQ(lastScaled.pix, src.Pix());
  EXPECT_EQ(lastW, 1000);
  EXPECT_EQ(lastH, 562);
  EXPECT_EQ(d.view.Width(), 1000);
  // The last picture given back is handed to the scaler to scale into.
  const uint8_t* pix = d.image.Pix();
  Downscaled again = Downscale(src, 1001, std::move(d.image));
  EXPECT_EQ(lastInto, pix);
  EXPECT_EQ(again.view.pix, pix);
}

// Without a scaler, the box average writes into a picture of the scaled size
// and makes a new one for any other.
TEST(Downscale, AveragesIntoAPictureOfTheScaledSize) {
  ScalerGuard none(nullptr);
  base::RGBAImage src(8, 4);
  for (base::RGBAImage reuse : {base::RGBAImage(4, 2), base::RGBAImage(6, 2), base::RGBAImage()}) {
    const bool fits = reuse.Width() == 4;
    const uint8_t* pix = reuse.Pix();
    Downscaled d = Downscale(src, 4, std::move(reuse));
    ASSERT_EQ(d.view.Width(), 4);
    EXPECT_EQ(d.view.Height(), 2);
    EXPECT_EQ(d.view.pix == pix, fits);
  }
}

}  // namespace
}  // namespace talvo::capture
