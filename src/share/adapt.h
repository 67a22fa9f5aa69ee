// Quality and bitrate adaptation of a display stream: the encoder bitrate
// within a band below the configured maximum, six quality levels (a smaller
// width each, and a lower frame rate for the lower three), and the viewers'
// combined bandwidth estimate and quality cap. Integer arithmetic truncates
// toward zero throughout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace talvo::share {

struct subscriber;

// Number of quality levels: 0 (best) to kLevels - 1.
inline constexpr int kLevels = 6;

// Width limit of each level; 0 means none.
inline constexpr std::array<int, kLevels> kLevelWidth = {0, 1600, 1280, 1024, 800, 640};
// Frame-rate cap of each level; 0 means the configured rate.
inline constexpr std::array<int, kLevels> kLevelFps = {0, 0, 0, 15, 12, 8};
// For levels 0 to 4: the lowest estimate, in percent of the configured
// bitrate, for which that level is wanted.
inline constexpr std::array<int, kLevels - 1> levelFloor = {70, 55, 42, 30, 20};

int clampInt(int v, int lo, int hi);

// The bitrate to give the encoder for an estimate: the estimate kept between
// max(maximum / 2, 500) (but never above the maximum) and the maximum; the
// maximum when there is no estimate (0 or less).
int encBitrate(int estimate, int maximum);

// |a - b| in percent of b; 100 when b is 0.
int pctDiff(int a, int b);

// The best level whose floor the estimate reaches (in percent of the
// maximum); a level better than the current one needs 8 points more. 0 when
// the maximum is 0 or less; the last level when none qualifies.
int desiredLevel(int estimate, int maximum, int current);

// The width limit (0: none) for a host width limit (0: none), a level and
// the viewers' combined cap (< 0 native, 0 automatic, > 0 a width).
int qualityWidth(int baseWidth, int level, int manualCap);

// The frame rate of a level, never above the base rate, at least 1.
int fpsForLevel(int baseFps, int level);

struct quality {
  int est = 0;  // smallest positive bandwidth estimate of the viewers, kbit/s; 0 none
  int mc = 0;   // combined cap: -1 when every viewer asks native, else the smallest positive cap, else 0
  bool operator==(const quality&) const = default;
};

// The combined estimate and cap of a display's viewers.
quality effectiveQuality(const std::vector<std::shared_ptr<subscriber>>& subs);

// The combined cap as the stream follows it. A change takes effect at once
// when the last one is at least a second old, else as soon as it is; the
// latest value always ends up applied. A new cap means a new picture size,
// hence a new encoder, so one viewer changing its cap over and over rebuilds
// the encoder that the display's other viewers share at most once a second.
class capLimiter {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  // The cap to use now, given the combined cap of the viewers at `now`.
  int apply(int mc, base::Clock::TimePoint now);

 private:
  bool set_ = false;
  int applied_ = 0;
  std::optional<base::Clock::TimePoint> changed_;
};

}  // namespace talvo::share
