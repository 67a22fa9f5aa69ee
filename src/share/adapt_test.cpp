/*
 * Tables of cases check the adaptation functions, with rows chosen at floors, clamps and zero
 * inputs where results switch. Each loop streams the inputs into the failure message, so a failing
 * row can be told from the others. The last test builds real subscribers, since effectiveQuality
 * reads its inputs from them.
 */
#include "share/adapt.h"

#include <gtest/gtest.h>

#include "share/pipeline.h"
#include "tests/share/fakes.h"

namespace talvo::share {
namespace {

TEST(EncBitrate, KeepsTheEstimateInsideTheBand) {
  struct Case {
    int est, max, want;
  };
  // The floor is 6000 for a maximum of 12000, but 500 for 800, whose half is only 400. For 400
  // floor and maximum meet, so each estimate gives 400.
  const Case kCases[] = {
      {0, 12000, 12000},     {-5, 12000, 12000},  {3000, 12000, 6000}, {9000, 12000, 9000},
      {20000, 12000, 12000}, {100, 400, 400},     {0, 400, 400},       {9000, 400, 400},
      {300, 800, 500},       {700, 800, 700},     {1, 1000, 500},      {6000, 12000, 6000},
  };
  for (const auto& c : kCases) EXPECT_EQ(encBitrate(c.est, c.max), c.want) << c.est << " of " << c.max;
}

TEST(PctDiff, RelativeToTheSecond) {
  struct Case {
    int a, b, want;
  };
  const Case kCases[] = {{10, 0, 100}, {109, 100, 9}, {110, 100, 10}, {90, 100, 10}, {100, 100, 0}, {0, 50, 100}};
  for (const auto& c : kCases) EXPECT_EQ(pctDiff(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DesiredLevel, FloorsWithHysteresisUpwards) {
  struct Case {
    int est, max, current, want;
  };
  // Percentages truncate: 8399 * 100 / 12000 is 69, one short of level 0's floor of 70. The last
  // two rows return before the division by the maximum.
  const Case kCases[] = {
      {9000, 12000, 0, 0},  // 75 %
      {7000, 12000, 0, 1},  // 58 %
      {2000, 12000, 0, 5},  // 16 %
      {8400, 12000, 0, 0},  // exactly 70 %
      {8399, 12000, 0, 1},
      // Better levels than the current one need 8 points more.
      {9359, 12000, 2, 1},  // 77 %
      {9360, 12000, 2, 0},  // 78 %
      {7560, 12000, 2, 1},  // 63 %
      {7559, 12000, 2, 2},  // 62 %
      {5040, 12000, 2, 2},  // 42 %, the current level needs no extra
      {3600, 12000, 5, 4},  // 30 % from level 5: 38 % needed for level 3
      {100, 0, 3, 0},
      {100, -1, 3, 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(desiredLevel(c.est, c.max, c.current), c.want) << c.est << "/" << c.max << " at " << c.current;
}

TEST(QualityWidth, LadderHostLimitAndCaps) {
  struct Case {
    int base, level, cap, want;
  };
  // Level 1's 1600 must not widen a host limit of 1024. Levels 9 and -3 are clamped to 5 and 0. A
  // negative cap returns the host limit whatever the level, while cap 1280 narrows level 1's 1600
  // but leaves level 4's 800.
  const Case kCases[] = {
      {1920, 2, 0, 1280}, {1024, 1, 0, 1024}, {0, 0, 854, 854},   {0, 0, 0, 0},       {0, 3, 0, 1024},
      {1920, 0, 0, 1920}, {0, 5, 0, 640},     {0, 9, 0, 640},     {0, -3, 0, 0},      {1920, 2, -1, 1920},
      {0, 4, -1, 0},      {1920, 1, 1280, 1280}, {1920, 4, 1280, 800}, {700, 4, 0, 700}, {0, 2, 1920, 1280},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(qualityWidth(c.base, c.level, c.cap), c.want) << c.base << " level " << c.level << " cap " << c.cap;
}

TEST(FpsForLevel, CapsAndFloor) {
  struct Case {
    int base, level, want;
  };
  // A base of 10 stays below level 3's cap of 15, and bases 0 and -4 are raised to 1.
  const Case kCases[] = {{30, 4, 12}, {10, 3, 10}, {30, 0, 30}, {30, 2, 30}, {30, 3, 15},
                         {30, 5, 8},  {60, 9, 8},  {0, 0, 1},   {-4, 5, 1},  {30, -1, 30}};
  for (const auto& c : kCases) EXPECT_EQ(fpsForLevel(c.base, c.level), c.want) << c.base << " level " << c.level;
}

TEST(EffectiveQuality, SlowestEstimateAndCombinedCap) {
  struct Viewer {
    int est, cap;
  };
  struct Case {
    std::vector<Viewer> viewers;
    quality want;
  };
  // An estimate of 0 is skipped instead of becoming the minimum, so {5000, 0} combines to 5000; a
  // native viewer beside a cap of 1280 does not lift that cap.
  const Case kCases[] = {
      {{{0, 0}}, {0, 0}},
      {{{5000, 0}, {3000, 0}, {0, 0}}, {3000, 0}},
      {{{5000, 1280}, {0, -1}}, {5000, 1280}},
      {{{0, -1}, {0, -1}}, {0, -1}},
      {{{0, -1}, {0, 0}}, {0, 0}},  // one automatic viewer cancels native
      {{{0, 1920}, {0, 854}, {0, -1}}, {0, 854}},
  };
  for (const auto& c : kCases) {
    subList subs;
    for (const auto& v : c.viewers) {
      auto s = std::make_shared<subscriber>();
      auto out = std::make_shared<test::FakeVideoOut>();
      out->estimate = v.est;
      s->out = out;
      s->qualCap = v.cap;
      subs.push_back(s);
    }
    EXPECT_EQ(effectiveQuality(subs), c.want) << c.viewers.size() << " viewers";
  }
}

}  // namespace
}  // namespace talvo::share
