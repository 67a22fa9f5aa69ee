/*
 * Plain integer functions turn a bandwidth estimate and a cap into encoder settings.
 * effectiveQuality folds the viewers into one estimate and cap; desiredLevel picks a level from an
 * estimate, which qualityWidth and fpsForLevel turn into limits. Only capLimiter keeps state
 * between calls.
 */
#include "share/adapt.h"

#include <algorithm>
#include <cstdlib>

#include "share/pipeline.h"

namespace talvo::share {

int clampInt(int v, int lo, int hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

int encBitrate(int estimate, int maximum) {
  int floor = maximum / 2;
  if (floor < 500) floor = 500;
  // A maximum under 500 shrinks the band to one value: for 400 the floor goes from 500 to 400, so
  // clampInt gets no lo above hi.
  if (maximum < floor) floor = maximum;
  if (estimate <= 0) return maximum;
  return clampInt(estimate, floor, maximum);
}

int pctDiff(int a, int b) {
  if (b == 0) return 100;
  return static_cast<int>(std::llabs(static_cast<int64_t>(a) - b) * 100 / b);
}

int desiredLevel(int estimate, int maximum, int current) {
  if (maximum <= 0) return 0;
  const int64_t r = static_cast<int64_t>(estimate) * 100 / maximum;
  for (int level = 0; level < kLevels - 1; ++level) {
    int floor = levelFloor[level];
    // From level 2, 62 % stays put because level 1 asks 55 + 8 = 63; this stops flapping around a
    // floor.
    if (level < current) floor += 8;
    if (r >= floor) return level;
  }
  return kLevels - 1;
}

int qualityWidth(int baseWidth, int level, int manualCap) {
  if (manualCap < 0) return baseWidth;
  level = clampInt(level, 0, kLevels - 1);
  int w = baseWidth;
  if (level > 0) {
    const int ladder = kLevelWidth[level];
    if (baseWidth == 0 || ladder < baseWidth) w = ladder;
  }
  if (manualCap > 0 && (w == 0 || w > manualCap)) w = manualCap;
  return w;
}

int fpsForLevel(int baseFps, int level) {
  level = clampInt(level, 0, kLevels - 1);
  int fps = kLevelFps[level] > 0 ? kLevelFps[level] : baseFps;
  if (fps > baseFps) fps = baseFps;
  return std::max(fps, 1);
}

quality effectiveQuality(const std::vector<std::shared_ptr<subscriber>>& subs) {
  quality q;
  bool allNative = !subs.empty();
  int minCap = 0;
  for (const auto& s : subs) {
    const int est = s->out ? s->out->TargetBitrateKbps() : 0;
    if (est > 0 && (q.est == 0 || est < q.est)) q.est = est;
    const int cap = s->qualCap.load();
    if (cap >= 0) allNative = false;
    if (cap > 0 && (minCap == 0 || cap < minCap)) minCap = cap;
  }
  q.mc = allNative ? -1 : minCap;
  return q;
}

int capLimiter::apply(int mc, base::Clock::TimePoint now) {
  if (!set_) {
    // The first value leaves changed_ empty, so the first real change need not wait for kInterval.
    set_ = true;
    applied_ = mc;
  } else if (mc != applied_ && (!changed_ || now - *changed_ >= kInterval)) {
    applied_ = mc;
    changed_ = now;
  }
  return applied_;
}

}  // namespace talvo::share
