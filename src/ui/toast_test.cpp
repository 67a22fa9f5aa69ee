/*
 * Exercises the toast list through its public methods: pushes fill it, snapshot() reads back what
 * was kept, update() prunes by age, and draw() writes into a RecordingSurface whose operations are
 * then measured. Where age matters a FakeClock is used, declared ahead of the manager because the
 * manager keeps a reference to it. A drawn toast counts as two operations, a box and its text. The
 * scale test changes settings that outlive it, so it puts them back at its end.
 */
#include "ui/toast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "ui/recording_surface.h"
#include "ui/theme.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSurface;

TEST(Toasts, SixPushesKeepTheFiveNewest) {
  base::FakeClock clk;
  toastManager m(clk);
  // The pushes are t0 to t5; the sixth exceeds kMax, so t0 is dropped from the front and t1
  // becomes the oldest.
  for (int i = 0; i < 6; i++) m.Info("t" + std::to_string(i));
  auto l = m.snapshot();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l.front().msg, "t1");
  EXPECT_EQ(l.back().msg, "t5");
}

TEST(Toasts, PruneKeepsOnlyTheYoungerThanTheirLife) {
  struct Case {
    std::vector<std::chrono::milliseconds> ages;  // at the prune, in push order (oldest first)
    std::vector<std::string> kept;
  };
  // A life of 4 s ends at exactly 4000 ms: 3999 ms is kept, 4000 ms is removed. The names kept are
  // push indexes, so they also show that the survivors stay in order.
  const Case cases[] = {
      {{}, {}},
      {{3999ms}, {"0"}},
      {{4000ms}, {}},
      {{5000ms, 3000ms, 100ms}, {"1", "2"}},
      {{4100ms, 4000ms, 3999ms, 0ms}, {"2", "3"}},
  };
  for (const auto& c : cases) {
    base::FakeClock clk;
    toastManager m(clk);
    auto now = 0ms;
    for (size_t i = 0; i < c.ages.size(); i++) {
      // Turns ages into push times counted from the first push: for ages 5000, 3000 and 100 the
      // pushes come at 0, 2000 and 4900 ms, and a last advance of 100 ms reaches the prune. Ages
      // must not increase along the list, or the clock would have to go back.
      auto at = c.ages[0] - c.ages[i];
      clk.Advance(at - now);
      now = at;
      m.push(std::to_string(i), Info);
    }
    if (!c.ages.empty()) clk.Advance(c.ages[0] - now);
    m.update();
    std::vector<std::string> got;
    for (const auto& x : m.snapshot()) got.push_back(x.msg);
    EXPECT_EQ(got, c.kept);
  }
}

TEST(Toasts, OpacityHoldsThreeSecondsThenFades) {
  struct Case {
    std::chrono::milliseconds age;
    int want;
  };
  // The fade takes the last second of a 4 s life: at 3500 ms half is left, 232 / 2 = 116; at 3750
  // ms a quarter, 58; at 3999 ms 0.232, which comes to 0. Past the life the value stays at 0
  // instead of turning negative.
  const Case cases[] = {{0ms, 232}, {2000ms, 232}, {3000ms, 232}, {3500ms, 116}, {3750ms, 58}, {3999ms, 0}, {4000ms, 0}, {6000ms, 0}};
  for (const auto& c : cases) EXPECT_EQ(toastManager::opacity(c.age, 4s), c.want) << c.age.count();
}

// Box and text at one scale: at 100 % the boxes of 320 x 40 stand 12 from
// the corner and 46 apart; at 150 % all of it one and a half times; every
// text whole inside its box (a longer one widens it), its line centred.
TEST(Toasts, DrawStacksNewestLowestAtTheUIScale) {
  struct Case {
    double scale;
    int surfaceW;
    int margin, boxW, boxH, step;
  };
  const Case cases[] = {{1, 960, 12, 320, 40, 46}, {1.5, 1440, 18, 480, 60, 69}, {1.5, 1280, 18, 480, 60, 69}};
  const std::string msgs[] = {"Datos de este equipo guardados", "Nueva versión disponible: 9.0.0", "Ajustes guardados",
                              "Instalando la actualización, la aplicación se cerrará…", "Equipo activado. Conectando…"};
  const toastLevel levels[] = {Info, Success, Warn, Error, Info};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    setMonitorScaleSource([&] { return c.scale; });
    initUIScale(true);
    base::FakeClock clk;
    toastManager m(clk);
    for (int i = 0; i < 5; i++) {
      m.push(msgs[i], levels[i]);
      // After five pushes the oldest toast is 500 ms old, well before the fade, so the boxes and
      // texts below are expected at the full 232.
      clk.Advance(100ms);
    }
    const Face face(FontStyle::Regular, scf(16));
    RecordingSurface s(c.surfaceW, 800);
    m.draw(s, face);
    std::vector<RecordingSurface::Op> rects, texts;
    for (const auto& o : s.ops) (o.kind == "rect" ? rects : texts).push_back(o);
    ASSERT_EQ(rects.size(), 5u);
    ASSERT_EQ(texts.size(), 5u);
    for (int k = 0; k < 5; k++) {
      // k = 0 is the newest.
      const RectF& box = rects[k].r;
      const RecordingSurface::Op& t = texts[k];
      EXPECT_EQ(box.x + box.w, c.surfaceW - c.margin) << k;
      EXPECT_EQ(box.y, 800 - c.margin - c.boxH - c.step * k) << k;
      EXPECT_EQ(box.h, c.boxH) << k;
      EXPECT_GE(box.w, c.boxW) << k;
      EXPECT_EQ(t.text, msgs[4 - k]) << "cut";
      const float w = face.Measure(t.text).w, line = face.LineHeight();
      EXPECT_GE(t.r.x, box.x) << k;
      EXPECT_LE(t.r.x + w, box.x + box.w) << t.text;
      const float above = t.r.y - box.y, below = box.y + box.h - (t.r.y + line);
      EXPECT_GE(above, 0) << k;
      EXPECT_GE(below, 0) << k;
      EXPECT_LE(std::abs(above - below), 1.0f) << "not centred: " << above << " above, " << below << " below";
      EXPECT_EQ(rects[k].c.r, toastColor(levels[4 - k]).r);
      EXPECT_EQ(rects[k].c.a, 232);
      EXPECT_EQ(t.c, (Color{255, 255, 255, 232}));
    }
    if (c.scale == 1) {
      // The oldest box, spelled out: 12 + 40 + 4 * 46 = 236 above the bottom edge.
      EXPECT_EQ(rects[4].r.y, 800 - 236);
    }
  }
  initUIScale(false);
  // The source is a lambda that refers to the loop's case, so it must not stay set once the test
  // returns.
  setMonitorScaleSource({});
}

// On a surface narrower than a toast's line the box takes the width less
// the margins and the text goes on up to three lines inside it; what does
// not fit on them is cut.
TEST(Toasts, ALineWiderThanTheSurfaceWrapsInsideItsBox) {
  const std::string error = "Actualización fallida: descarga: la conexión con el panel se cerró antes de terminar";
  struct Case {
    std::string msg;
    int lines;
    bool cut;
  };
  // The message once fits on three lines; twice in a row it needs more, so its third line must end
  // in "…".
  const Case cases[] = {{error, 3, false}, {error + " " + error, 3, true}};
  const Face face(FontStyle::Regular, 16);
  for (const auto& c : cases) {
    base::FakeClock clk;
    toastManager m(clk);
    m.Error(c.msg);
    RecordingSurface s(300, 400);
    m.draw(s, face);
    ASSERT_EQ(s.ops.size(), 2u);
    const RectF box = s.ops[0].r;
    const std::string& text = s.ops[1].text;
    EXPECT_EQ(box.x, 12);
    EXPECT_EQ(box.w, 300 - 24);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, c.lines) << text;
    EXPECT_EQ(text.ends_with("…"), c.cut) << text;
    EXPECT_LE(s.ops[1].r.x + face.Measure(text).w, box.x + box.w) << text;
    EXPECT_GE(s.ops[1].r.y, box.y);
    EXPECT_LE(s.ops[1].r.y + face.Measure(text).h, box.y + box.h);
    EXPECT_EQ(box.y + box.h, 400 - 12);
  }
}

TEST(Toasts, ExpiredBetweenPruneAndDrawIsFullyTransparent) {
  base::FakeClock clk;
  toastManager m(clk);
  m.Error("x");
  clk.Advance(3999ms);
  m.update();
  // The toast passed the prune at 3999 ms and is 4004 ms old when drawn. draw() is still expected
  // to issue both operations, with an opacity of 0.
  clk.Advance(5ms);
  RecordingSurface s(400, 300);
  m.draw(s, Face());
  ASSERT_EQ(s.ops.size(), 2u);
  EXPECT_EQ(s.ops[0].c.a, 0);
  EXPECT_EQ(s.ops[1].c.a, 0);
}

TEST(Toasts, EmptyListDrawsNothing) {
  toastManager m;
  m.update();
  RecordingSurface s(400, 300);
  m.draw(s, Face());
  EXPECT_TRUE(s.ops.empty());
}

TEST(Toasts, LevelColours) {
  EXPECT_EQ(toastColor(Info), (Color{30, 111, 217, 255}));
  EXPECT_EQ(toastColor(Success), (Color{40, 167, 69, 255}));
  EXPECT_EQ(toastColor(Warn), (Color{253, 126, 20, 255}));
  EXPECT_EQ(toastColor(Error), (Color{220, 53, 69, 255}));
}

// Five toasts of 16,000 characters: each is cut to its box once, not in
// every frame (a cut of that length took about 0.2 s).
TEST(Toasts, LongTextsAreCutToTheBoxOnce) {
  toastManager m;
  const Face face(FontStyle::Regular, 16);
  std::string text;
  while (text.size() < 16000) text += "Oficina del segundo piso, año ";
  // The number in front makes the five texts differ, so each needs its own layout.
  for (int i = 0; i < 5; i++) m.Info(std::to_string(i) + text);
  const auto t0 = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 10; frame++) {
    RecordingSurface s(960, 640);
    m.draw(s, face);
    for (const auto& o : s.ops)
      if (o.kind == "text") {
        EXPECT_TRUE(o.text.ends_with("…")) << o.text.substr(0, 40);
        // The widest box: the surface less its margins of 12, less the
        // box's own of 10; three lines at most.
        EXPECT_LE(face.Measure(o.text).w, 960 - 2 * 12 - 2 * 10);
        EXPECT_LE(std::count(o.text.begin(), o.text.end(), '\n'), 2);
      }
  }
  // Cutting in every frame would mean 5 * 10 = 50 cuts, about 10 s at 0.2 s each, far over this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "ten frames";
}

TEST(Toasts, PushesFromOtherTasksWhileDrawing) {
  toastManager m;
  std::atomic<bool> stop{false};
  std::jthread pusher([&] {
    for (int i = 0; i < 2000; i++) m.Warn("p" + std::to_string(i));
    stop = true;
  });
  while (!stop) {
    RecordingSurface s(800, 600);
    m.draw(s, Face());
    m.update();
    // Five toasts of two operations each: a draw that falls in the middle of a push must not see a
    // sixth.
    EXPECT_LE(s.ops.size(), 10u);
  }
  pusher.join();
  auto l = m.snapshot();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l.back().msg, "p1999");
}

}  // namespace
}  // namespace talvo::ui
