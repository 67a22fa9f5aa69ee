/*
 * Checks the two parts of the codec module that are plain computation: the mapping between codec
 * names and MIME types, and the sizes and offsets of planar buffers. Both tests walk a table and
 * wrap each row in SCOPED_TRACE, so a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "codec/names.h"

namespace talvo::codec {
namespace {

TEST(CodecNames, NamesAndMimeTypes) {
  struct Case {
    std::string in;
    std::string normalized, mime, fromMime;
  };
  // Every input goes through all three functions, whichever kind of text it is. That is why "h264"
  // gives "vp9" from FromMime, which knows only MIME types, and "video/H264" gives "vp9" from
  // Normalize.
  const Case kCases[] = {
      {"h264", "h264", "video/H264", "vp9"},
      {"vp9", "vp9", "video/VP9", "vp9"},
      {"H264", "vp9", "video/VP9", "vp9"},
      {"", "vp9", "video/VP9", "vp9"},
      {"video/H264", "vp9", "video/VP9", "h264"},
      {"video/h264", "vp9", "video/VP9", "h264"},
      {"video/VP9", "vp9", "video/VP9", "vp9"},
      {"video/VP8", "vp9", "video/VP9", "vp9"},
      {"video/H264 ", "vp9", "video/VP9", "vp9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.normalized);
    EXPECT_EQ(MimeType(c.in), c.mime);
    EXPECT_EQ(FromMime(c.in), c.fromMime);
  }
}

TEST(CodecLayout, BufferSizesAndPlaneOffsets) {
  struct Case {
    int w, h, chroma;
    size_t size, uOffset, vOffset;
    int cw, ch;
  };
  // For 3x3 in 4:2:0 the luma takes 9 bytes and each chroma plane 2x2 = 4, so U starts at 9, V at
  // 13 and the total is 17. In the -4x8 row only the width becomes 0: ch stays 8 while all the
  // sizes are 0.
  const Case kCases[] = {
      {3, 3, Chroma420, 17, 9, 13, 2, 2},
      {1920, 1080, Chroma420, 3'110'400, 2'073'600, 2'592'000, 960, 540},
      {1920, 1080, Chroma444, 6'220'800, 2'073'600, 4'147'200, 1920, 1080},
      {641, 361, Chroma420, 641 * 361 + 2 * 321 * 181, 641 * 361, 641 * 361 + 321 * 181, 321, 181},
      {1, 1, Chroma420, 3, 1, 2, 1, 1},
      {0, 0, Chroma420, 0, 0, 0, 0, 0},
      {-4, 8, Chroma444, 0, 0, 0, 0, 8},
      // 40000 x 40000 overflows 32 bits.
      {40000, 40000, Chroma444, 4'800'000'000, 1'600'000'000, 3'200'000'000, 40000, 40000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " chroma " << c.chroma);
    PlanarLayout l = LayoutOf(c.w, c.h, c.chroma);
    EXPECT_EQ(l.Size(), c.size);
    EXPECT_EQ(PlanarSize(c.w, c.h, c.chroma), c.size);
    EXPECT_EQ(l.UOffset(), c.uOffset);
    EXPECT_EQ(l.VOffset(), c.vOffset);
    EXPECT_EQ(l.cw, c.cw);
    EXPECT_EQ(l.ch, c.ch);
  }
}

}  // namespace
}  // namespace talvo::codec
