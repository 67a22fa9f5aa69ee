#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "codec/factory.h"
#include "codec/names.h"
#include "vp9/vp9.h"

namespace talvo::codec {
namespace {

TEST(CodecNames, NamesAndMimeTypes) {
  struct Case {
    std::string in;
    std::string normalized, mime, fromMime;
  };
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

TEST(CodecResolve, OnlyExactH264IsTested) {
  struct Case {
    std::string in;
    std::string name;
    bool ok;
  };
  // This build has no H.264 encoder, so "h264" falls back.
  const Case kCases[] = {
      {"vp9", "vp9", true}, {"", "vp9", true}, {"H264", "vp9", true},
      {"av1", "vp9", true}, {"h264", "vp9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Resolution r = Resolve(c.in);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.ok, c.ok);
  }
  EXPECT_TRUE(Usable("vp9"));
  EXPECT_FALSE(Usable("h264"));
}

TEST(CodecLayout, BufferSizesAndPlaneOffsets) {
  struct Case {
    int w, h, chroma;
    size_t size, uOffset, vOffset;
    int cw, ch;
  };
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

TEST(CodecFactory, AnyNameButH264MakesVP9) {
  for (const char* name : {"vp9", "H264", "", "vp8"}) {
    SCOPED_TRACE(name);
    auto e = NewEncoder(name, 320, 240, 500, 15, 6, true);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_NE(dynamic_cast<vp9::Encoder*>(e->get()), nullptr);
    EXPECT_EQ((*e)->InputChroma(), Chroma444);
    EXPECT_EQ((*e)->Size(), (FrameSize{320, 240}));
    ASSERT_NE(Query<FullRanger>(**e), nullptr);
    EXPECT_NE(Query<Refiner>(**e), nullptr);
    EXPECT_NE(Query<Crisper>(**e), nullptr);
    EXPECT_NE(Query<QReporter>(**e), nullptr);
    EXPECT_EQ(Query<EncoderNamer>(**e), nullptr);
    EXPECT_EQ(Query<RefineKeyframer>(**e), nullptr);

    for (auto make : {NewDecoder, NewDecoderSW}) {
      auto d = make(name);
      ASSERT_TRUE(d.has_value()) << d.error().text();
      EXPECT_NE(Query<RangeReporter>(**d), nullptr);
      EXPECT_EQ(Query<HardwareNamer>(**d), nullptr);
    }
  }
}

TEST(CodecFactory, ErrorsPassThroughUnchanged) {
  // No H.264 encoder opens on this machine, with or without the H.264 module.
  auto h = NewEncoder("h264", 640, 480, 1000, 30, 6, false);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "h264: no se pudo abrir ningún encoder 640x480");

  // "h264" never falls back to a VP9 decoder.
  for (auto make : {NewDecoder, NewDecoderSW}) {
    auto d = make("h264");
    if (d.has_value()) {
      EXPECT_EQ(dynamic_cast<vp9::Decoder*>(d->get()), nullptr);
    } else {
      EXPECT_EQ(d.error().text(), "h264: no se pudo crear el decoder");
    }
  }

  auto v = NewEncoder("vp9", 0, 480, 1000, 30, 6, false);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "vp9: no se pudo crear el encoder 0x480");
}

}  // namespace
}  // namespace talvo::codec
