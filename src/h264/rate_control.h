// The H.264 encoder's target bitrate and crisp mode.
#pragma once

#include <optional>

namespace talvo::h264 {

// Crisp mode raises the constant bitrate by this share while it is on.
inline constexpr int kCrispBoostPct = 150;

// Tracks the target bitrate and crisp mode of one encoder and says which
// rate to write into the library encoder. Quality mode has no crisp mode.
class RateControl {
 public:
  RateControl(bool quality, int kbps) : quality_(quality), kbps_(kbps) {}

  // The rate in kbit/s to write: the target, raised by kCrispBoostPct while
  // crisp mode is on in CBR mode.
  int Rate() const { return crisp_ && !quality_ ? kbps_ * kCrispBoostPct / 100 : kbps_; }

  // Each returns the rate to write now, or nothing when nothing is written.
  int SetBitrate(int kbps) {
    kbps_ = kbps;
    return Rate();
  }
  // A positive kbps becomes the target; in quality mode nothing more happens.
  std::optional<int> SetCrisp(bool on, int kbps) {
    if (kbps > 0) kbps_ = kbps;
    if (quality_) return std::nullopt;
    crisp_ = on;
    return Rate();
  }
  // Refinement only changes the target bitrate.
  int SetRefine(int kbps) { return SetBitrate(kbps); }

  // CBR mode makes the last refinement pass a keyframe.
  bool RefineNeedsKey() const { return !quality_; }
  bool Quality() const { return quality_; }
  bool Crisp() const { return crisp_; }
  int Kbps() const { return kbps_; }

 private:
  bool quality_;
  int kbps_;
  bool crisp_ = false;
};

}  // namespace talvo::h264
