// The video watchdog: once a second it checks whether the viewed peer's
// picture still changes while it should (frames keep arriving, or the user
// keeps working), and climbs a ladder of repairs in rounds of 40 s: a
// keyframe at 4 s, a new decoder at 10 s (software from the second round),
// an ICE restart at 20 s; after the third round the session is given up.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "app/video/pipeline.h"
#include "base/clock.h"

namespace talvo::app::video {

// What the watchdog reads and asks of the rest of the application.
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  struct Viewing {
    std::string peer;                     // viewPeer, "" when none
    base::Clock::TimePoint lastInput{};   // last local mouse or keyboard activity
    int scene = 0;                        // current screen
  };
  // Copied under the application lock.
  virtual Viewing State() = 0;
  // Pictures the viewer scene was handed since its last reset.
  virtual int64_t FramesCount() = 0;
  // The peer-link manager's view of the peer's received video.
  virtual std::pair<int64_t, int64_t> VideoRxStats(const std::string& peer) = 0;
  virtual bool VideoAlive(const std::string& peer) = 0;
  virtual void RestartICE(const std::string& peer) = 0;
  // Ends the session whose video could not be recovered.
  virtual void GiveUp(const std::string& peer) = 0;
};

class Watchdog {
 public:
  static constexpr int kViewerScene = 1;
  static constexpr std::chrono::seconds kPeriod{1};
  static constexpr std::chrono::seconds kIdleAfter{4};
  static constexpr int kRounds = 3;

  Watchdog(WatchdogHost& host, Pipeline& pipeline, base::Clock& clock);

  // Ticks every second until `st` is stopped.
  void Run(std::stop_token st);
  // One check.
  void Tick();

  int cycle() const { return cycle_; }

 private:
  void reset(const std::string& peer, int64_t paint, int64_t rx);
  std::string diagnostic(const std::string& peer, int64_t stalled, int64_t rx, bool arriving, bool vivo,
                         int64_t paint);

  WatchdogHost& host_;
  Pipeline& pipe_;
  base::Clock& clock_;

  std::string curPeer_;
  int64_t lastPaint_ = 0;
  int64_t lastRx_ = 0;
  base::Clock::TimePoint stallSince_{};
  int cycle_ = 0;
  bool didKF_ = false, didDec_ = false, didICE_ = false;
};

}  // namespace talvo::app::video
