#include "d3d/pointer.h"

#include <gtest/gtest.h>

#include "d3d/names.h"

namespace talvo::d3d {
namespace {

bool opaqueWhite(const base::RGBAImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}
bool clear(const base::RGBAImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return !p[0] && !p[1] && !p[2] && !p[3];
}

// A 10 x 4 monochrome shape: 2 rows of AND mask, then 2 rows of XOR mask,
// each row (10 + 7) / 8 = 2 bytes, pitch 2.
TEST(PointerShape, Monochrome) {
  PointerInfo p;
  p.shapeInBuffer = {
      0xff, 0xff, 0xff, 0xff,  // AND mask: not consulted
      0x81, 0x40,              // XOR row 0: pixels 0, 7 and 9
      0x00, 0x80,              // XOR row 1: pixel 8
  };
  ASSERT_TRUE(ConvertPointerShape(p, {kPointerShapeMonochrome, 10, 4, 2, {0, 0}}));
  EXPECT_EQ(p.size, (base::Point{10, 2}));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool set = (y == 0 && (x == 0 || x == 7 || x == 9)) || (y == 1 && x == 8);
      EXPECT_EQ(opaqueWhite(p.shapeOutBuffer, x, y), set) << x << "," << y;
      EXPECT_EQ(clear(p.shapeOutBuffer, x, y), !set) << x << "," << y;
    }
}

TEST(PointerShape, MonochromeShortBufferReadsNothingBeyond) {
  PointerInfo p;
  p.shapeInBuffer = {0, 0};  // the XOR mask is missing
  ASSERT_TRUE(ConvertPointerShape(p, {kPointerShapeMonochrome, 32, 32, 4, {0, 0}}));
  EXPECT_EQ(p.size, (base::Point{32, 16}));
  EXPECT_TRUE(clear(p.shapeOutBuffer, 31, 15));
}

// Colour rows come as B, G, R, A with a pitch that may exceed the row.
TEST(PointerShape, ColourRowsAtAnyPitch) {
  for (uint32_t type : {kPointerShapeColor, kPointerShapeMaskedColor}) {
    SCOPED_TRACE(PointerShapeTypeName(type));
    PointerInfo p;
    p.shapeInBuffer = {
        10, 20, 30, 255, 11, 21, 31, 0,   99, 99, 99, 99,  // row 0, then 4 bytes of padding
        12, 22, 32, 128, 13, 23, 33, 255, 99, 99, 99, 99,  // row 1
    };
    ASSERT_TRUE(ConvertPointerShape(p, {type, 2, 2, 12, {0, 0}}));
    EXPECT_EQ(p.size, (base::Point{2, 2}));
    const uint8_t want[2][2][4] = {{{30, 20, 10, 255}, {31, 21, 11, 0}}, {{32, 22, 12, 128}, {33, 23, 13, 255}}};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(p.shapeOutBuffer.At(x, y)[k], want[y][x][k]) << x << "," << y;
  }
}

TEST(PointerShape, UnsupportedType) {
  PointerInfo p;
  p.size = {5, 5};
  auto st = ConvertPointerShape(p, {3, 4, 4, 16, {0, 0}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsupported type DXGI_OUTDUPL_POINTER_SHAPE_TYPE(3)");
  EXPECT_EQ(p.size, (base::Point{0, 0}));
}

// Opaque shape pixels replace the picture's; transparent ones and positions
// outside the picture are skipped.
TEST(PointerShape, DrawClipsAndSkipsTransparentPixels) {
  PointerInfo p;
  p.shapeInBuffer = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 10, 0, 0, 0, 0};
  ASSERT_TRUE(ConvertPointerShape(p, {kPointerShapeColor, 2, 2, 8, {0, 0}}));
  struct Case {
    base::Point pos;
    int drawn;  // pixels of the 3 x 3 picture that changed
  };
  const Case kCases[] = {{{0, 0}, 2}, {{2, 2}, 1}, {{-1, -1}, 0}, {{-1, 0}, 0}, {{0, -1}, 1}, {{3, 0}, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.pos.x << "," << c.pos.y);
    base::RGBAImage img(3, 3);
    p.pos = c.pos;
    DrawPointer(p, img);
    int drawn = 0;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) drawn += !clear(img, x, y);
    EXPECT_EQ(drawn, c.drawn);
  }
  base::RGBAImage img(3, 3);
  p.pos = {1, 1};
  DrawPointer(p, img);
  EXPECT_EQ(img.At(1, 1)[0], 3);   // from B, G, R, A to R, G, B, A
  EXPECT_EQ(img.At(1, 2)[3], 10);  // written as it is, not blended
  EXPECT_TRUE(clear(img, 2, 1));
}

}  // namespace
}  // namespace talvo::d3d
