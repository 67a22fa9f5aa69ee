/*
 * Checks the arithmetic that fits the window and its UI scale to a display's work area, by tables
 * of cases with the expected numbers. The first three tests call FitScale, OpenPlace and KeepPlace
 * directly. The last goes through initUIScale, whose monitor scale and work area come from
 * replaceable sources; these and the resulting scale outlive a test, so it resets them at its end.
 */
#include "ui/fit.h"

#include <gtest/gtest.h>

#include "ui/theme.h"

namespace talvo::ui {
namespace {

base::Rect R(int x, int y, int w, int h) { return {{x, y}, {x + w, y + h}}; }

// A layout of 780 x 560 at scale 1 on the usual screens: the monitor's
// scale where it fits, else the largest that does, never below 1.
TEST(Fit, TheUIScaleFitsTheLayoutOnTheWorkArea) {
  struct Case {
    const char* name;
    double monitor;
    WorkArea wa;
    double want;
  };
  const FrameSize win{31, 8, 8, 8};  // a title bar and thin borders
  // Height is the limit in the lowered cases. On 1280 x 800, 800 / 560 = 1.428 is cut to 1.42;
  // with the taskbar and frame, 760 - 31 - 8 = 721 and 721 / 560 = 1.2875 gives 1.28.
  const Case cases[] = {
      {"large screen at 150 %", 1.5, {R(0, 0, 1920, 1080), {}}, 1.5},
      {"laptop at 150 %", 1.5, {R(0, 0, 1280, 800), {}}, 1.42},
      {"laptop at 150 %, taskbar and frame", 1.5, {R(0, 0, 1280, 760), win}, 1.28},
      {"1366 x 768 at 125 %", 1.25, {R(0, 0, 1366, 728), win}, 1.23},
      {"1920 x 1080 at 175 %", 1.75, {R(0, 0, 1920, 1040), win}, 1.75},
      {"1920 x 1080 at 200 %", 2, {R(0, 0, 1920, 1040), win}, 1.78},
      {"a second monitor's area", 1.5, {R(1920, 0, 1280, 800), {}}, 1.42},
      {"too small even at 1", 1.5, {R(0, 0, 800, 500), {}}, 1},
      {"100 %", 1, {R(0, 0, 640, 480), {}}, 1},
      {"no monitor", 0, {R(0, 0, 640, 480), {}}, 0},
      {"below 100 %", 0.8, {R(0, 0, 640, 480), {}}, 0.8},
  };
  for (const auto& c : cases) {
    const double s = FitScale(c.monitor, {780, 560}, c.wa);
    EXPECT_DOUBLE_EQ(s, c.want) << c.name;
    // Results of 1 are left out, since there the layout may not fit at all.
    if (s > 1 && s < c.monitor) {
      // The largest: a hundredth more would not fit.
      const double more = s + 0.01;
      const int room = c.wa.area.Dy() - c.wa.frame.top - c.wa.frame.bottom;
      const int roomW = c.wa.area.Dx() - c.wa.frame.left - c.wa.frame.right;
      // Rounded as FitScale rounds: at 1.43 the height is 560 * 1.43 = 800.8, so 801 pixels, one
      // more than 800.
      EXPECT_TRUE(static_cast<int>(560 * more + 0.5) > room || static_cast<int>(780 * more + 0.5) > roomW) << c.name;
    }
  }
}

TEST(Fit, TheWindowOpensCentredOnTheWorkAreaAndWithinIt) {
  struct Case {
    const char* name;
    base::Point want, min;
    WorkArea wa;
    WindowPlace place;
  };
  // In the framed case the room is 1280 - 16 = 1264 by 760 - 38 = 722, starting at (8, 30). A
  // minimum larger than the area is itself cut down and does not enlarge the window.
  const Case cases[] = {
      {"fits", {960, 640}, {780, 560}, {R(0, 0, 1920, 1080), {}}, {R(480, 220, 960, 640), {780, 560}}},
      {"1440 x 960 on 1280 x 800", {1440, 960}, {1108, 795}, {R(0, 0, 1280, 800), {}},
       {R(0, 0, 1280, 800), {1108, 795}}},
      {"with a frame and a taskbar", {1440, 960}, {1000, 700}, {R(0, 0, 1280, 760), {30, 8, 8, 8}},
       {R(8, 30, 1264, 722), {1000, 700}}},
      {"a minimum larger than the area", {960, 640}, {1300, 900}, {R(0, 0, 1280, 800), {}},
       {R(160, 80, 960, 640), {1280, 800}}},
      {"on a second monitor", {960, 640}, {780, 560}, {R(1920, 100, 1280, 800), {}},
       {R(2080, 180, 960, 640), {780, 560}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenPlace(c.want, c.min, c.wa), c.place) << c.name;
  }
}

TEST(Fit, AWindowComeToAnotherDisplayKeepsToItsWorkArea) {
  struct Case {
    const char* name;
    base::Rect client;
    WorkArea wa;
    base::Rect want;
  };
  // Past the edges, x becomes 1280 - 960 = 320 and y 800 - 640 = 160. In the title bar case only y
  // moves, to the frame's top of 30: x = 1930 is already right of 1920 + 8.
  const Case cases[] = {
      {"inside stays", R(100, 100, 960, 640), {R(0, 0, 1920, 1080), {}}, R(100, 100, 960, 640)},
      {"past the right and bottom edges", R(1000, 600, 960, 640), {R(0, 0, 1280, 800), {}}, R(320, 160, 960, 640)},
      {"larger than the area", R(-80, -80, 1440, 960), {R(0, 0, 1280, 800), {}}, R(0, 0, 1280, 800)},
      {"the title bar kept on the area", R(1930, -20, 800, 600), {R(1920, 0, 1280, 800), {30, 8, 8, 8}},
       R(1930, 30, 800, 600)},
      {"onto a display on the left", R(-300, 50, 960, 640), {R(-1280, 0, 1280, 800), {}}, R(-960, 50, 960, 640)},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepPlace(c.client, {780, 560}, c.wa).client, c.want) << c.name;
}

TEST(Fit, InitUIScaleLowersTheScaleWhereTheLayoutDoesNotFit) {
  struct Case {
    bool hidpi;
    double monitor;
    std::optional<WorkArea> wa;
    double ui, geom;
  };
  const Case cases[] = {
      {true, 1.5, WorkArea{R(0, 0, 1280, 800), {}}, 1.42, 1.5},
      {true, 1.5, WorkArea{R(0, 0, 1920, 1080), {}}, 1.5, 1.5},
      {true, 1.5, std::nullopt, 1.5, 1.5},
      {false, 1.5, WorkArea{R(0, 0, 1280, 800), {}}, 1, 1},
  };
  for (const auto& c : cases) {
    // Both lambdas refer to this pass's case, so they must be in place before initUIScale and
    // replaced after the pass.
    setMonitorScaleSource([&] { return c.monitor; });
    setWorkAreaSource([&] { return c.wa; });
    initUIScale(c.hidpi, {780, 560});
    EXPECT_DOUBLE_EQ(uiScale(), c.ui);
    // The drawing surface keeps the monitor's pixels.
    EXPECT_DOUBLE_EQ(geomScale(), c.geom);
  }
  setWorkAreaSource(nullptr);
  setMonitorScaleSource(nullptr);
  initUIScale(false);
}

}  // namespace
}  // namespace talvo::ui
