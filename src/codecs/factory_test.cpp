/*
 * Exercises the factories with real codecs: which name leads to which concrete class, which
 * optional capabilities each one offers, and how errors come through. The expectations for H.264
 * encoders hold only where none can open, so these tests depend on the machine, while the H.264
 * decoder is expected to open.
 */
#include "codecs/factory.h"

#include <gtest/gtest.h>

#include <string>

#include "h264/decoder.h"
#include "vp9/vp9.h"

namespace talvo::codecs {
namespace {

using namespace talvo::codec;

// "H264" and "av1" end in VP9 with ok true, whereas exact "h264" ends in the same codec with ok
// false.
TEST(CodecResolve, OnlyExactH264IsTested) {
  struct Case {
    std::string in;
    std::string name;
    bool ok;
  };
  // No H.264 encoder opens on this machine (no NVENC, AMF or Media
  // Foundation), so "h264" falls back.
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

TEST(CodecFactory, AnyNameButH264MakesVP9) {
  for (const char* name : {"vp9", "H264", "", "vp8"}) {
    SCOPED_TRACE(name);
    // Asks for 4:4:4 so that the InputChroma check below shows the last argument reaching the
    // encoder, since 4:2:0 is the other possible answer.
    auto e = NewEncoder(name, 320, 240, 500, 15, 6, true);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_NE(dynamic_cast<vp9::Encoder*>(e->get()), nullptr);
    EXPECT_EQ((*e)->InputChroma(), Chroma444);
    EXPECT_EQ((*e)->Size(), (FrameSize{320, 240}));
    ASSERT_NE(Query<FullRanger>(**e), nullptr);
    EXPECT_NE(Query<Refiner>(**e), nullptr);
    EXPECT_NE(Query<Crisper>(**e), nullptr);
    EXPECT_NE(Query<QReporter>(**e), nullptr);
    // Query gives nullptr for a capability the class does not implement, so these two lines fix
    // what VP9 does not offer.
    EXPECT_EQ(Query<EncoderNamer>(**e), nullptr);
    EXPECT_EQ(Query<RefineKeyframer>(**e), nullptr);

    // The software variant must behave the same for VP9, where forceSW has no effect.
    for (auto make : {NewDecoder, NewDecoderSW}) {
      auto d = make(name);
      ASSERT_TRUE(d.has_value()) << d.error().text();
      EXPECT_NE(dynamic_cast<vp9::Decoder*>(d->get()), nullptr);
      EXPECT_NE(Query<RangeReporter>(**d), nullptr);
      EXPECT_EQ(Query<HardwareNamer>(**d), nullptr);
    }
  }
}

TEST(CodecFactory, H264ReachesItsModuleAndErrorsPassThroughUnchanged) {
  auto h = NewEncoder("h264", 640, 480, 1000, 30, 6, false);
  ASSERT_FALSE(h.has_value());
  // The 640x480 in the text shows that the size reached the H.264 module and its message came back
  // untouched.
  EXPECT_EQ(h.error().text(), "h264: no se pudo abrir ningún encoder 640x480");

  // "h264" never falls back to a VP9 decoder.
  for (auto make : {NewDecoder, NewDecoderSW}) {
    auto d = make("h264");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_NE(dynamic_cast<h264::Decoder*>(d->get()), nullptr);
    EXPECT_NE(Query<HardwareNamer>(**d), nullptr);
  }

  // A zero width makes the VP9 encoder fail, which tests error passing on the other branch.
  auto v = NewEncoder("vp9", 0, 480, 1000, 30, 6, false);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "vp9: no se pudo crear el encoder 0x480");
}

}  // namespace
}  // namespace talvo::codecs
