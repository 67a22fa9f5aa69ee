// Where a received RTP media stream stands, in sequence order rather than in
// arrival order: whether its newest packet left a frame open, and how many
// packets are missing before it. A retransmission or a late packet fills a
// gap; it never moves the stream's end, so a frame repaired after its last
// packet came is not taken for a frame still arriving. Nor is a frame already
// built that more packets of its own follow (forward error correction, sent
// after the frame's last packet without the marker bit).
#pragma once

#include <cstdint>

namespace talvo::rtc {

class StreamEnd {
 public:
  // A packet of the media stream (not a retransmission, not padding).
  // Returns how many packets it skipped past the stream's end.
  int64_t Media(uint16_t seq, uint32_t timestamp, bool marker) {
    int64_t skipped = 0;
    if (have_) {
      const auto ahead = static_cast<uint16_t>(seq - high_);
      if (ahead == 0 || ahead >= 0x8000) return 0;  // a duplicate or a late one
      skipped = ahead - 1;
      missing_ += skipped;
    }
    have_ = true;
    high_ = seq;
    timestamp_ = timestamp;
    open_ = !marker && !(built_ && timestamp == builtTs_);
    return skipped;
  }
  // The frame with this RTP timestamp came in complete, perhaps through
  // retransmissions of its last packets: it no longer holds the end open.
  void FrameDone(uint32_t timestamp) {
    built_ = true;
    builtTs_ = timestamp;
    if (have_ && timestamp == timestamp_) open_ = false;
  }
  // True when the newest packet did not end its frame; false before any.
  bool Open() const { return open_; }
  // Packets skipped by the stream's end since the last call.
  int64_t TakeMissing() {
    const int64_t n = missing_;
    missing_ = 0;
    return n;
  }
  // Another stream (a new SSRC) starts: no packet seen yet.
  void Restart() {
    have_ = built_ = false;
    open_ = false;
  }

 private:
  bool have_ = false;
  uint16_t high_ = 0;
  uint32_t timestamp_ = 0;
  bool open_ = false;
  bool built_ = false;
  uint32_t builtTs_ = 0;  // the last frame built
  int64_t missing_ = 0;
};

}  // namespace talvo::rtc
