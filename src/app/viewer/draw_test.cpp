// The scene as drawn into a real window under Xvfb, checked at the pixels
// that matter.
#include "app/viewer/draw.h"

#include <gtest/gtest.h>

#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"

namespace talvo::app::viewer {
namespace {

using ui::Color;
using ui::testing::near;
using ui::testing::pixel;

// Three rows more than the 240-row test frames: min(320/320, 243/240) gives scale 1, with 1.5 rows
// left above and below.
constexpr int kW = 320, kH = 243;

// A frame whose columns alternate between two colours, with a solid band.
base::RGBAImage Stripes(int w, int h, Color a, Color b) {
  base::RGBAImage img(w, h);
  for (int y = 0; y < h; ++y) {
    // The pointer is fetched anew for each row, so the loop does not depend on rows lying back to
    // back.
    uint8_t* p = const_cast<uint8_t*>(img.At(0, y));
    for (int x = 0; x < w; ++x, p += 4) {
      const Color c = x % 2 ? b : a;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  }
  return img;
}

// One stage of a running story: the steps share a scene and a drawer, so each starts from the
// state its predecessors left and their order matters.
struct Step {
  const char* name;
  std::function<void(ViewerScene&)> setup;
  std::function<void(const base::RGBAImage& shot, SceneDrawer& d)> check;
};

TEST(SceneDrawTest, PictureCursorToolbarAndText) {
  // Declared first, so the display is up before anything draws and is torn down last.
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Ok());
  ViewerScene scene;
  SceneDrawer drawer(scene);
  const Color red{220, 30, 30, 255}, blue{30, 30, 220, 255}, black{0, 0, 0, 255};
  int64_t uploadsBefore = 0;
  const std::vector<Step> steps = {
      {"status text before the first frame",
       [&](ViewerScene& s) { s.reset("100000002"); },
       [&](const base::RGBAImage& shot, SceneDrawer&) {
         int lit = 0;  // text pixels around the centre line
         for (int yy = kH / 2; yy < kH / 2 + 20; ++yy)
           for (int xx = 0; xx < kW; ++xx)
             if (near(pixel(shot, xx, yy), {200, 208, 218, 255}, 40)) ++lit;
         EXPECT_GT(lit, 20);
         EXPECT_TRUE(near(pixel(shot, kW / 2, 20), black));  // no toolbar yet
       }},
      {"native size lands on whole pixels with nearest sampling",
       [&](ViewerScene& s) { s.setFrame(Stripes(kW, 240, red, blue)); },
       [&](const base::RGBAImage& shot, SceneDrawer& d) {
         EXPECT_EQ(d.lastFilter(), 0);
         // 1.5 rounded away from zero: the picture starts at row 2.
         EXPECT_TRUE(near(pixel(shot, 3, 1), black));
         // Columns one pixel wide would blend under linear filtering or a fractional offset, so
         // clean colours at the top edge and in the middle show an exact copy.
         for (int xx = 0; xx < 6; ++xx) {
           EXPECT_TRUE(near(pixel(shot, xx, 2), xx % 2 ? blue : red)) << xx;
           EXPECT_TRUE(near(pixel(shot, xx, 120), xx % 2 ? blue : red)) << xx;
         }
         // The picture covers rows 2 to 241, which leaves this last row bare.
         EXPECT_TRUE(near(pixel(shot, 3, 242), black));
         // The toolbar exists now, its background over the picture's top.
         ASSERT_FALSE(scene.toolbar().empty());
         const auto r = scene.toolbarRect();
         EXPECT_FALSE(near(pixel(shot, r.x0 + 1, r.y0 + 1), red, 30));
       }},
      {"only the newest of several frames is uploaded",
       [&](ViewerScene& s) {
         // Read during setup, before the new frames can be drawn, so the check sees only what this
         // step uploads.
         uploadsBefore = drawer.uploads();
         s.setFrame(Stripes(kW, 240, blue, blue));
         // Replaces the blue frame in the pending slot before a draw can take it, hence one upload
         // for two frames.
         s.setFrame(Stripes(kW, 240, red, red));
       },
       [&](const base::RGBAImage& shot, SceneDrawer& d) {
         EXPECT_EQ(d.uploads(), uploadsBefore + 1);
         EXPECT_TRUE(near(pixel(shot, 10, 120), red));
       }},
      {"presentation mode hides the toolbar",
       [&](ViewerScene& s) { s.togglePresentation(); },
       [&](const base::RGBAImage& shot, SceneDrawer&) {
         // Presentation skips buildToolbar, so this is still the rectangle from the earlier steps;
         // the tested point lies inside the picture, where the bar was.
         const auto r = scene.toolbarRect();
         EXPECT_TRUE(near(pixel(shot, r.x0 + 1, r.y0 + 6), red));
       }},
      {"the remote cursor: an arrow in white with a black outline",
       [&](ViewerScene& s) {
         s.togglePresentation();
         s.setFrame(Stripes(kW, 240, blue, blue));
         s.setCursor(100, 100, true);
         s.setCursorShape("");
       },
       [&](const base::RGBAImage& shot, SceneDrawer&) {
         // Hot spot (100, 100) of the frame is (100, 102) on the surface.
         EXPECT_TRUE(near(pixel(shot, 102, 110), {255, 255, 255, 255}, 30));
         // Twenty columns right of the tip, past the arrow's width of 12, so the frame shows
         // through.
         EXPECT_TRUE(near(pixel(shot, 120, 110), blue));
       }},
      {"a smaller frame is upscaled",
       [&](ViewerScene& s) {
         s.setCursor(0, 0, false);
         // min(320/160, 243/120) gives scale 2, well away from the range that snaps to 1.
         s.setFrame(Stripes(160, 120, red, red));
       },
       [&](const base::RGBAImage& shot, SceneDrawer& d) {
         EXPECT_NE(d.lastFilter(), 0);
         // Either is accepted, because the shader may fail to compile on the display used and Draw
         // then falls back to linear.
         EXPECT_TRUE(d.lastFilter() == 2 || d.lastFilter() == 1);
         // The bicubic weights add up to 1, so a flat colour has to come through nearly unchanged.
         EXPECT_TRUE(near(pixel(shot, 160, 120), red, 4));
       }},
      {"a new session drops the picture and shows the status text",
       [&](ViewerScene& s) { s.reset("100000003"); },
       [&](const base::RGBAImage& shot, SceneDrawer&) {
         // This point was inside the picture one step earlier and lies above the status text, so
         // black means that the texture is gone.
         EXPECT_TRUE(near(pixel(shot, 160, 60), black));
         EXPECT_TRUE(near(pixel(shot, 5, 120), black));
       }},
  };
  ui::testing::ScriptGame g;
  size_t step = 0;
  base::RGBAImage shot;
  g.draw = [&](ui::Surface& s) { drawer.Draw(s); };
  // Each step: set up at tick 0 of its slot, capture at 10, check at 40.
  g.tick = [&](long long t, const ui::Input&) {
    // Slots last 40 ticks. The check runs on the last one, 39, and moves step on, so the next tick
    // is 0 of the following slot.
    const long long at = t % 40;
    if (step >= steps.size()) return false;
    if (at == 0) steps[step].setup(scene);
    if (at == 10) ui::CaptureNextFrame();
    // The window draws only on request, so asking every tick ensures that a frame follows the
    // capture call.
    ui::RequestRedraw();
    if (at == 39) {
      SCOPED_TRACE(steps[step].name);
      shot = ui::ReadScreen();
      EXPECT_EQ(shot.Width(), kW);
      steps[step].check(shot, drawer);
      ++step;
    }
    return true;
  };
  auto r = ui::RunGame(g, ui::WindowOptions{.title = "escena", .width = kW, .height = kH, .resizable = false});
  ASSERT_TRUE(r || ui::IsTermination(r.error()));
  // A window that closed early would also end RunGame, so this makes sure that no step was left
  // out.
  EXPECT_EQ(step, steps.size());
}

}  // namespace
}  // namespace talvo::app::viewer
