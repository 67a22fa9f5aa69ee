#include "d3d/duplication.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"

namespace talvo::d3d {
namespace {

// Under Wine the device and outputs work but duplication is not offered;
// on a real desktop it is. Either way set-up ends in a picture or in one of
// the named errors, and an output index beyond the adapter's outputs fails
// at EnumOutputs with DXGI_ERROR_NOT_FOUND.
TEST(Duplication, SetUpReportsTheFailingStep) {
  auto dev = NewD3D11Device();
  if (!dev) GTEST_SKIP() << "no Direct3D 11 device: " << dev.error().text();

  auto beyond = NewIDXGIOutputDuplication(**dev, 64);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "failed at dxgiAdapter.EnumOutputs. DXGI_ERROR_NOT_FOUND (0x887a0002)");

  auto dup = NewIDXGIOutputDuplication(**dev, 0);
  if (!dup) {
    const std::string t = dup.error().text();
    std::printf("duplication set-up: %s\n", t.c_str());
    const bool named = t.starts_with("failed at dxgiOutput.QueryInterface. ") ||
                       t.starts_with("failed at dxgiOutput1.DuplicateOutput. ") ||
                       t.starts_with("failed at dxgiAdapter.EnumOutputs. ");
    EXPECT_TRUE(named) << t;
    return;
  }
  auto b = (*dup)->GetBounds();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->Empty());
  base::RGBAImage img(b->Dx(), b->Dy());
  auto st = (*dup)->GetImage(img, 500);
  if (!st) {
    EXPECT_TRUE(IsNoImageYet(st.error())) << st.error().text();
  }
  (*dup)->Release();
  (*dup)->Release();  // a second release does nothing more
}

TEST(Duplication, NoImageYetIsToldAlsoWhenWrapped) {
  EXPECT_TRUE(IsNoImageYet(ErrNoImageYet()));
  EXPECT_TRUE(IsNoImageYet(base::Errorf("frame: %w", ErrNoImageYet())));
  EXPECT_FALSE(IsNoImageYet(base::Error("failed to AcquireNextFrame. DXGI_ERROR_ACCESS_LOST (0x887a0026)")));
  EXPECT_EQ(ErrNoImageYet().text(), "no image yet");
}

TEST(Dpi, PerMonitorV2IsAskedForOnlyWhereValid) {
  // Wine rejects per-monitor v2 and accepts the older contexts.
  const bool v2 = IsValidDpiAwarenessContext(kDpiAwarenessPerMonitorAwareV2);
  if (v2) {
    EXPECT_TRUE(SetThreadDpiAwarenessContext(kDpiAwarenessPerMonitorAwareV2));
  }
  if (IsValidDpiAwarenessContext(-3)) {
    auto prev = SetThreadDpiAwarenessContext(-3);
    ASSERT_TRUE(prev) << prev.error().text();
    EXPECT_NE(*prev, 0);
  }
  EXPECT_FALSE(IsValidDpiAwarenessContext(12345));
}

}  // namespace
}  // namespace talvo::d3d
