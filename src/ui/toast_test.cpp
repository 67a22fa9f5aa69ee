#include "ui/toast.h"

#include <gtest/gtest.h>

#include <thread>

#include "ui/recording_surface.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSurface;

TEST(Toasts, SixPushesKeepTheFiveNewest) {
  base::FakeClock clk;
  toastManager m(clk);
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
  const Case cases[] = {{0ms, 232}, {2000ms, 232}, {3000ms, 232}, {3500ms, 116}, {3750ms, 58}, {3999ms, 0}, {4000ms, 0}, {6000ms, 0}};
  for (const auto& c : cases) EXPECT_EQ(toastManager::opacity(c.age, 4s), c.want) << c.age.count();
}

TEST(Toasts, DrawStacksNewestLowestInUnscaledPixels) {
  base::FakeClock clk;
  toastManager m(clk);
  const toastLevel levels[] = {Info, Success, Warn, Error, Info};
  for (int i = 0; i < 5; i++) {
    m.push("m" + std::to_string(i), levels[i]);
    clk.Advance(100ms);
  }
  RecordingSurface s(960, 640);
  m.draw(s, Face());
  std::vector<RecordingSurface::Op> rects, texts;
  for (const auto& o : s.ops) (o.kind == "rect" ? rects : texts).push_back(o);
  ASSERT_EQ(rects.size(), 5u);
  ASSERT_EQ(texts.size(), 5u);
  for (int k = 0; k < 5; k++) {
    // k = 0 is the newest ("m4").
    EXPECT_EQ(rects[k].r, (RectF{960 - 332, 640 - 52 - 46.f * k, 320, 40})) << k;
    EXPECT_EQ(texts[k].text, "m" + std::to_string(4 - k));
    EXPECT_EQ(texts[k].r.x, 960 - 322);
    EXPECT_EQ(texts[k].r.y, 640 - 52 - 46.f * k + 10);
    Color want = toastColor(levels[4 - k]);
    EXPECT_EQ(rects[k].c.r, want.r);
    EXPECT_EQ(rects[k].c.a, 232);
    EXPECT_EQ(texts[k].c, (Color{255, 255, 255, 232}));
  }
  EXPECT_EQ(rects[4].r.y, 640 - 236);
}

TEST(Toasts, ExpiredBetweenPruneAndDrawIsFullyTransparent) {
  base::FakeClock clk;
  toastManager m(clk);
  m.Error("x");
  clk.Advance(3999ms);
  m.update();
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
  for (int i = 0; i < 5; i++) m.Info(std::to_string(i) + text);
  const auto t0 = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 10; frame++) {
    RecordingSurface s(960, 640);
    m.draw(s, face);
    for (const auto& o : s.ops)
      if (o.kind == "text") {
        EXPECT_TRUE(o.text.ends_with("…")) << o.text.substr(0, 40);
        EXPECT_LE(face.Measure(o.text).w, 300);
      }
  }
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
    EXPECT_LE(s.ops.size(), 10u);
  }
  pusher.join();
  auto l = m.snapshot();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l.back().msg, "p1999");
}

}  // namespace
}  // namespace talvo::ui
