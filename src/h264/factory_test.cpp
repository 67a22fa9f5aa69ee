// The H.264 module as the codec factories see it.
#include "codec/factory.h"

#include <gtest/gtest.h>

#include "h264/decoder.h"
#include "h264/encoder.h"

namespace talvo::h264 {
namespace {

// Both halves of the fallback are pinned: the name changes to vp9 while ok stays false, so a
// substitute can be told from the codec asked for.
TEST(H264FactoryTest, ResolveFallsBackToVp9WithoutAHardwareEncoder) {
  EXPECT_FALSE(codec::Usable("h264"));
  const codec::Resolution r = codec::Resolve("h264");
  EXPECT_EQ(r.name, "vp9");
  EXPECT_FALSE(r.ok);
}

TEST(H264FactoryTest, FactoriesReachThisModule) {
  auto e = codec::NewEncoder("h264", 640, 480, 2000, 30, 6, false);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "h264: no se pudo abrir ningún encoder 640x480");
  for (auto make : {codec::NewDecoder, codec::NewDecoderSW}) {
    auto d = make("h264");
    // A failed assertion ends the test here, so the dereference below never touches an empty
    // result.
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_NE(dynamic_cast<Decoder*>(d->get()), nullptr);
  }
}

}  // namespace
}  // namespace talvo::h264
