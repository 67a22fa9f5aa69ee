#include "d3d/rotation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace talvo::d3d {
namespace {

// A mapped staging texture of w x h pixels whose rows are `pad` bytes longer
// than the pixels, the padding filled with 0xee; pixel (x, y) holds the
// letter `names[y * w + x]` in its red byte and x, y, 255 after it.
struct Texture {
  Texture(int w, int h, int pad, const std::string& names = {}) : w(w), h(h), pitch(w * 4 + pad) {
    bytes.assign(static_cast<size_t>(pitch) * h, 0xee);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &bytes[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4];
        const size_t i = static_cast<size_t>(y) * w + x;
        p[0] = i < names.size() ? static_cast<uint8_t>(names[i]) : static_cast<uint8_t>(i * 7);
        p[1] = static_cast<uint8_t>(x);
        p[2] = static_cast<uint8_t>(y);
        p[3] = 255;
      }
  }
  MappedImage Mapped() const { return {bytes.data(), pitch, {w, h}}; }

  int w, h, pitch;
  std::vector<uint8_t> bytes;
};

// The red bytes of a picture, row after row, rows separated by "/".
std::string letters(const base::RGBAImage& img) {
  std::string out;
  for (int y = 0; y < img.Height(); ++y) {
    if (y > 0) out += '/';
    for (int x = 0; x < img.Width(); ++x) out += static_cast<char>(img.At(x, y)[0]);
  }
  return out;
}

// A 3 x 2 texture, "ABC" over "DEF", as the desktop shows it.
TEST(Rotation, EachTurnPutsTheTextureInTheDesktopsOrientation) {
  struct Case {
    const char* name;
    int rotation;
    base::Point size;
    const char* want;
  };
  const Case kCases[] = {
      {"unspecified", kRotationUnspecified, {3, 2}, "ABC/DEF"},
      {"identity", kRotationIdentity, {3, 2}, "ABC/DEF"},
      {"90", kRotate90, {2, 3}, "DA/EB/FC"},
      {"180", kRotate180, {3, 2}, "FED/CBA"},
      {"270", kRotate270, {2, 3}, "CF/BE/AD"},
  };
  const Texture tex(3, 2, 12, "ABCDEF");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Point size = DesktopSize({3, 2}, c.rotation);
    EXPECT_EQ(size, c.size);
    base::RGBAImage img(size.x, size.y);
    CopyToDesktop(tex.Mapped(), c.rotation, img);
    EXPECT_EQ(letters(img), c.want);
    // Whole pixels, never the rows' padding.
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        const uint8_t* p = img.At(x, y);
        EXPECT_LT(p[1], 3) << x << "," << y;
        EXPECT_LT(p[2], 2) << x << "," << y;
        EXPECT_EQ(p[3], 255) << x << "," << y;
      }
  }
}

// A texture larger than the copy's tiles, with padded rows: a quarter turn
// and three more give the texture back, two half turns as well.
TEST(Rotation, TurnsOfALargeTextureComposeBack) {
  const Texture tex(70, 45, 20);
  auto turn = [](const base::RGBAImage& in, int rotation) {
    const base::Point s = DesktopSize({in.Width(), in.Height()}, rotation);
    base::RGBAImage out(s.x, s.y);
    CopyToDesktop(MappedImage{in.Pix(), in.Stride(), {in.Width(), in.Height()}}, rotation, out);
    return out;
  };
  base::RGBAImage plain(70, 45);
  CopyToDesktop(tex.Mapped(), kRotationIdentity, plain);
  for (int y = 0; y < 45; ++y)
    ASSERT_EQ(std::memcmp(plain.At(0, y), &tex.bytes[static_cast<size_t>(y) * tex.pitch], 70 * 4), 0) << y;

  base::RGBAImage q90(45, 70);
  CopyToDesktop(tex.Mapped(), kRotate90, q90);
  EXPECT_EQ(q90.At(44, 0)[1], 0) << "the texture's top-left is the desktop's top-right";
  EXPECT_EQ(q90.At(44, 0)[2], 0);
  const base::RGBAImage back = turn(turn(turn(q90, kRotate90), kRotate90), kRotate90);
  ASSERT_EQ(back.Width(), 70);
  ASSERT_EQ(back.Height(), 45);
  EXPECT_EQ(std::memcmp(back.Pix(), plain.Pix(), plain.Size()), 0);
  EXPECT_EQ(std::memcmp(turn(turn(plain, kRotate180), kRotate180).Pix(), plain.Pix(), plain.Size()), 0);
  const base::RGBAImage q270 = turn(plain, kRotate270);
  EXPECT_EQ(std::memcmp(turn(q270, kRotate90).Pix(), plain.Pix(), plain.Size()), 0);
}

// A picture smaller than the desktop gets the part that fits, nothing
// written past it; a larger one keeps its bytes where the image ends.
TEST(Rotation, APictureOfAnotherSizeGetsWhatFits) {
  const Texture tex(3, 2, 4, "ABCDEF");
  struct Case {
    int rotation;
    base::Point size;
    const char* want;
  };
  const Case kCases[] = {
      {kRotationIdentity, {2, 1}, "AB"},
      {kRotate90, {1, 2}, "D/E"},
      {kRotate180, {2, 2}, "FE/CB"},
      {kRotate270, {3, 4}, "CF\x01/BE\x01/AD\x01/\x01\x01\x01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rotation);
    base::RGBAImage img(c.size.x, c.size.y);
    std::memset(img.Pix(), 1, img.Size());
    CopyToDesktop(tex.Mapped(), c.rotation, img);
    EXPECT_EQ(letters(img), c.want);
  }
}

}  // namespace
}  // namespace talvo::d3d
