// What the session sees of the packets its connection receives: the stack
// hands every RTP packet that reached a stream, and every RTCP packet, to the
// connection's event log, on its worker thread. Ours keeps nothing: on the
// host it turns each picture-loss indication or full intra request into a
// keyframe request at once, not when the next frame reaches the encoder; on
// the viewer it notes when the last packet came and whether it ended a frame.
#include <api/rtc_event_log/rtc_event_log.h>
#include <api/rtc_event_log/rtc_event_log_factory_interface.h>
#include <logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h>
#include <logging/rtc_event_log/events/rtc_event_ice_candidate_pair.h>
#include <logging/rtc_event_log/events/rtc_event_rtp_packet_incoming.h>

#include "rtc/session_impl.h"

namespace talvo::rtc {

bool HasKeyframeRequest(std::span<const uint8_t> rtcp) {
  constexpr uint8_t kPayloadFeedback = 206;
  constexpr uint8_t kPLI = 1, kFIR = 4;
  size_t off = 0;
  while (off + 4 <= rtcp.size()) {
    const uint8_t* h = rtcp.data() + off;
    if (h[0] >> 6 != 2) return false;
    const size_t len = (static_cast<size_t>(h[2]) << 8 | h[3]) * 4 + 4;
    if (off + len > rtcp.size()) return false;
    const uint8_t fmt = h[0] & 0x1f;
    if (h[1] == kPayloadFeedback && (fmt == kPLI || fmt == kFIR)) return true;
    off += len;
  }
  return false;
}

void Shared::rtpArrived(uint32_t ssrc, uint16_t seq, uint32_t timestamp, bool marker, size_t payload) {
  if (payload == 0) return;  // padding that probes the path
  std::lock_guard lock(rxMu);
  rxLast = std::chrono::steady_clock::now();
  ++rxSerial;
  if (!mediaSsrc) {  // no frame built yet: every packet counts
    rxMidFrame = !marker;
    ++rxMedia;
    return;
  }
  if (ssrc != *mediaSsrc) {
    ++rxRepaired;  // a retransmission
    rxRepairAt = rxLast;
    return;
  }
  // The packet watch's stall time: a stream still that long while it was
  // sending was cut off, not paused.
  constexpr auto kSilence = std::chrono::milliseconds(200);
  const bool afterSilence = rxMediaAt != std::chrono::steady_clock::time_point{} && rxLast - rxMediaAt >= kSilence;
  rxMediaAt = rxLast;
  ++rxMedia;
  if (rxEnd.Media(seq, timestamp, marker) > 0 && afterSilence) rxGap = true;
  rxMidFrame = rxEnd.Open();
}

void Shared::iceCheck(uint32_t pair, bool sent) {
  // Far longer than a round trip: a check unanswered this long was lost.
  constexpr auto kUnanswered = std::chrono::seconds(1);
  // Candidate pairs of one connection are few; more are never watched.
  constexpr size_t kMaxPairs = 32;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(rxMu);
    auto it = unanswered.find(pair);
    if (sent) {
      if (it == unanswered.end() && unanswered.size() < kMaxPairs) unanswered.emplace(pair, now);
      return;
    }
    if (it == unanswered.end()) return;
    const bool back = now - it->second >= kUnanswered;
    unanswered.erase(it);
    if (!back) return;
    pathBack = true;
  }
  // What this side sent while the path was down is lost too: its video, if it
  // sends any, goes on from a keyframe (outside rxMu: the hook wakes the
  // sender's pipeline). The viewer's own request, sent once its checks are
  // answered, may come up to a check interval later.
  keyframeWanted();
}

bool Shared::takePathBack() {
  std::lock_guard lock(rxMu);
  return std::exchange(pathBack, false);
}

bool Shared::gapAfterSilence(bool take) {
  std::lock_guard lock(rxMu);
  return take ? std::exchange(rxGap, false) : rxGap;
}

void Shared::rxStart() {
  std::lock_guard lock(rxMu);
  rxLast = std::chrono::steady_clock::now();
  rxMediaAt = {};
  rxGap = false;
  rxMidFrame = true;
  ++rxSerial;
}

Shared::RxState Shared::rxState() {
  std::lock_guard lock(rxMu);
  return {rxLast, rxMidFrame, rxSerial, rxMedia};
}

void Shared::frameBuilt(uint32_t ssrc, uint32_t timestamp) {
  std::lock_guard lock(rxMu);
  if (mediaSsrc != ssrc) {
    mediaSsrc = ssrc;
    rxEnd.Restart();
  }
  rxEnd.FrameDone(timestamp);
  rxMidFrame = rxEnd.Open();
}

std::chrono::steady_clock::time_point Shared::lastRepair() {
  std::lock_guard lock(rxMu);
  return rxRepairAt;
}

int64_t Shared::takeLost() {
  std::lock_guard lock(rxMu);
  const int64_t n = rxEnd.TakeMissing() - rxRepaired;
  rxRepaired = 0;
  return std::max<int64_t>(n, 1);
}

namespace {

class PacketTap : public webrtc::RtcEventLog {
 public:
  explicit PacketTap(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  void Log(std::unique_ptr<webrtc::RtcEvent> event) override {
    if (!event) return;
    base::StackCallbackScope inStack;
    switch (event->GetType()) {
      case webrtc::RtcEvent::Type::RtcpPacketIncoming: {
        const auto& p = static_cast<const webrtc::RtcEventRtcpPacketIncoming&>(*event).packet();
        if (!HasKeyframeRequest({p.data(), p.size()})) return;
        if (auto sh = shared_.lock()) sh->keyframeWanted();
        return;
      }
      case webrtc::RtcEvent::Type::RtpPacketIncoming: {
        const auto& p = static_cast<const webrtc::RtcEventRtpPacketIncoming&>(*event);
        if (auto sh = shared_.lock())
          sh->rtpArrived(p.Ssrc(), p.SequenceNumber(), p.Timestamp(), p.Marker(), p.payload_length());
        return;
      }
      case webrtc::RtcEvent::Type::IceCandidatePairEvent: {
        const auto& e = static_cast<const webrtc::RtcEventIceCandidatePair&>(*event);
        if (e.type() != webrtc::IceCandidatePairEventType::kCheckSent &&
            e.type() != webrtc::IceCandidatePairEventType::kCheckResponseReceived)
          return;
        if (auto sh = shared_.lock())
          sh->iceCheck(e.candidate_pair_id(), e.type() == webrtc::IceCandidatePairEventType::kCheckSent);
        return;
      }
      default:
        return;
    }
  }

 private:
  std::weak_ptr<Shared> shared_;
};

class PacketTapFactory : public webrtc::RtcEventLogFactoryInterface {
 public:
  explicit PacketTapFactory(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::unique_ptr<webrtc::RtcEventLog> Create(webrtc::RtcEventLog::EncodingType) const override {
    return std::make_unique<PacketTap>(shared_);
  }
  std::unique_ptr<webrtc::RtcEventLog> CreateRtcEventLog(webrtc::RtcEventLog::EncodingType t) override {
    return Create(t);
  }

 private:
  std::weak_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<webrtc::RtcEventLogFactoryInterface> NewPacketTap(std::shared_ptr<Shared> shared) {
  return std::make_unique<PacketTapFactory>(shared);
}

}  // namespace talvo::rtc
