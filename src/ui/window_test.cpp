#include <gtest/gtest.h>

#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"
#include "ui/theme.h"
#include "ui/toast.h"

namespace talvo::ui {
namespace {

using testing::near;
using testing::pixel;
using testsupport::Xvfb;

TEST(Window, DrawsAndCaptures) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  testing::ScriptGame g;
  base::RGBAImage shot;
  g.draw = [](Surface& s) {
    s.FillRect(0, 0, static_cast<float>(s.Width()), static_cast<float>(s.Height()), Color{10, 20, 30, 255});
    s.FillRect(100, 100, 50, 40, Color{200, 0, 0, 255});
  };
  g.tick = [&](long long t, const Input&) {
    if (t == 10) CaptureNextFrame();
    if (t == 40) {
      shot = ReadScreen();
      return false;
    }
    return true;
  };
  auto r = RunGame(g, WindowOptions{.title = "prueba", .width = 320, .height = 240});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(shot.Width(), 320);
  EXPECT_TRUE(near(pixel(shot, 5, 5), {10, 20, 30, 255}));
  EXPECT_TRUE(near(pixel(shot, 120, 120), {200, 0, 0, 255}));
  EXPECT_TRUE(near(pixel(shot, 99, 120), {10, 20, 30, 255}));
}

}  // namespace
}  // namespace talvo::ui
