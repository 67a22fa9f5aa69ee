// The production sessions: rtc::Session behind the Link's session interface.
#include "link/link.h"

namespace talvo::link {
namespace {

// Forwards every call to the one rtc::Session it holds and adds no state, locking or checks of its
// own, so results and errors reach the caller exactly as the session gives them.
class RtcSession : public PeerSession {
 public:
  explicit RtcSession(std::shared_ptr<rtc::Session> s) : s_(std::move(s)) {}
  void SetCallbacks(rtc::Callbacks cb) override { s_->SetCallbacks(std::move(cb)); }
  base::Status Offer(std::vector<std::string> labels) override { return s_->Offer(std::move(labels)); }
  base::Status Restart() override { return s_->Restart(); }
  base::Status HandleSignal(const protocol::Signal& sig) override { return s_->HandleSignal(sig); }
  base::Status SendData(const std::string& label, std::span<const uint8_t> data) override {
    return s_->SendData(label, data);
  }
  uint64_t BufferedAmount(const std::string& label) override { return s_->BufferedAmount(label); }
  base::Status Close() override { return s_->Close(); }
  bool RequestKeyframe() override { return s_->RequestKeyframe(); }
  std::pair<int64_t, int64_t> VideoRxStats() override { return s_->VideoRxStats(); }
  bool VideoAlive() override { return s_->VideoAlive(); }
  double RTTms() override { return s_->RTTms(); }

 private:
  // Never null when built by RealSessions, and the methods rely on that: none of them checks it
  // before use. Shared ownership keeps the session alive at least as long as this wrapper.
  std::shared_ptr<rtc::Session> s_;
};

}  // namespace

SessionFactory RealSessions() {
  return [](rtc::Config cfg, std::string peer, rtc::SendFunc send) -> base::Result<std::shared_ptr<PeerSession>> {
    auto s = rtc::Session::New(std::move(cfg), std::move(peer), std::move(send));
    // Returning the error before the wrapper is built keeps a session-less RtcSession from ever
    // reaching the link.
    if (!s) return std::unexpected(s.error());
    return std::make_shared<RtcSession>(std::move(*s));
  };
}

}  // namespace talvo::link
