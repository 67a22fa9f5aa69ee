// A recording stand-in for the application around the video pipeline.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/video/pipeline.h"
#include "app/video/watchdog.h"
#include "base/clock.h"

namespace talvo::app::video::testing {

using namespace std::chrono_literals;

// Answers the pipeline's and the watchdog's questions from plain fields and records what they ask
// for, so a test can set one side and read the other. The decode task and the test thread both
// call in, so each method holds mu_ and the getters hand out copies. ViewPeer, SetFrame and
// RequestKeyframe also wake cv_, on which WaitViewPeerCalls sleeps.
class FakeHost : public Host, public WatchdogHost {
 public:
  explicit FakeHost(base::Clock& clock) : clock_(clock) {}

  // Host
  std::string ViewPeer() override {
    std::lock_guard lock(mu_);
    // Tests use this count as a progress mark: frames are handled in order, so once a marker
    // queued last has been looked up, those before it are done.
    ++viewPeerCalls_;
    cv_.notify_all();
    return peer_;
  }
  void SetFrame(base::RGBAImage img) override {
    std::lock_guard lock(mu_);
    // Keeps the fake time of each picture rather than its pixels, so tests can check the spacing,
    // such as 50, 250, 450 ms.
    frames_.push_back(clock_.Now());
    lastW_ = img.Width();
    lastH_ = img.Height();
    cv_.notify_all();
  }
  bool RequestKeyframe(const std::string& peer) override {
    std::lock_guard lock(mu_);
    keyframes_.push_back(peer);
    cv_.notify_all();
    return true;
  }

  // WatchdogHost
  Viewing State() override {
    std::lock_guard lock(mu_);
    return {peer_, lastInput_, scene_};
  }
  int64_t FramesCount() override {
    std::lock_guard lock(mu_);
    // Paint() moves this sum without a decoded picture, which is enough to end a stall.
    return static_cast<int64_t>(frames_.size()) + extraPaint_;
  }
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override {
    std::lock_guard lock(mu_);
    // Both halves carry the same count; the watchdog reads only the second.
    return {rx_, rx_};
  }
  bool VideoAlive(const std::string&) override {
    std::lock_guard lock(mu_);
    return alive_;
  }
  void RestartICE(const std::string& peer) override {
    std::lock_guard lock(mu_);
    restarts_.push_back(peer);
  }
  void GiveUp(const std::string& peer) override {
    std::lock_guard lock(mu_);
    givenUp_.push_back(peer);
  }

  void SetPeer(std::string p) {
    std::lock_guard lock(mu_);
    peer_ = std::move(p);
  }
  void SetScene(int s) {
    std::lock_guard lock(mu_);
    scene_ = s;
  }
  void Touch() {
    std::lock_guard lock(mu_);
    lastInput_ = clock_.Now();
  }
  void AddRx(int64_t n = 1) {
    std::lock_guard lock(mu_);
    rx_ += n;
  }
  void Paint() {
    std::lock_guard lock(mu_);
    ++extraPaint_;
  }
  void SetAlive(bool a) {
    std::lock_guard lock(mu_);
    alive_ = a;
  }

  int ViewPeerCalls() {
    std::lock_guard lock(mu_);
    return viewPeerCalls_;
  }
  bool WaitViewPeerCalls(int n) {
    std::unique_lock lock(mu_);
    // The 10 s are real time, not the fake clock's, and running out of them returns false.
    return cv_.wait_for(lock, 10s, [&] { return viewPeerCalls_ >= n; });
  }
  std::vector<base::Clock::TimePoint> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> Keyframes() {
    std::lock_guard lock(mu_);
    return keyframes_;
  }
  std::vector<std::string> Restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::vector<std::string> GivenUp() {
    std::lock_guard lock(mu_);
    return givenUp_;
  }
  std::pair<int, int> LastSize() {
    std::lock_guard lock(mu_);
    return {lastW_, lastH_};
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string peer_;
  // Equals Watchdog::kViewerScene, so setting a peer is enough to be viewing.
  int scene_ = 1;
  base::Clock::TimePoint lastInput_{};
  int64_t rx_ = 0;
  int64_t extraPaint_ = 0;
  bool alive_ = true;
  int viewPeerCalls_ = 0;
  int lastW_ = 0, lastH_ = 0;
  std::vector<base::Clock::TimePoint> frames_;
  std::vector<std::string> keyframes_, restarts_, givenUp_;
};

}  // namespace talvo::app::video::testing
