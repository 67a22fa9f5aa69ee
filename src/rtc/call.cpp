// The call of each session: the stack's own, told only of the sent packets
// that its congestion controller accounts for.
//
// The transport reports every packet it sends to the call, which posts each
// report to its congestion controller's task queue. A packet without a
// transport-wide sequence number that is not counted in the allocation (the
// SCTP packets of the data channels, the ICE checks) changes nothing there,
// but its post wakes that thread once per packet: on a bulk transfer a
// quarter of the process's processor time went into waking it. The filter
// drops those reports on the network thread; every other call goes to the
// stack's call unchanged.
#include <api/call/call_factory_interface.h>
#include <call/call.h>

#include <memory>

#include "rtc/session_impl.h"

namespace talvo::rtc {

namespace {

// What the congestion controller's transport feedback looks at: a packet
// with a transport-wide sequence number, or one counted in the allocation.
bool countsForCongestionControl(const ::rtc::SentPacket& p) {
  return p.packet_id != -1 || p.info.included_in_feedback || p.info.included_in_allocation;
}

class SentPacketFilter : public webrtc::Call {
 public:
  explicit SentPacketFilter(std::unique_ptr<webrtc::Call> call) : call_(std::move(call)) {}

  void OnSentPacket(const ::rtc::SentPacket& p) override {
    if (countsForCongestionControl(p)) call_->OnSentPacket(p);
  }

  webrtc::AudioSendStream* CreateAudioSendStream(const webrtc::AudioSendStream::Config& c) override {
    return call_->CreateAudioSendStream(c);
  }
  void DestroyAudioSendStream(webrtc::AudioSendStream* s) override { call_->DestroyAudioSendStream(s); }
  webrtc::AudioReceiveStreamInterface* CreateAudioReceiveStream(
      const webrtc::AudioReceiveStreamInterface::Config& c) override {
    return call_->CreateAudioReceiveStream(c);
  }
  void DestroyAudioReceiveStream(webrtc::AudioReceiveStreamInterface* s) override {
    call_->DestroyAudioReceiveStream(s);
  }
  webrtc::VideoSendStream* CreateVideoSendStream(webrtc::VideoSendStream::Config c,
                                                 webrtc::VideoEncoderConfig e) override {
    return call_->CreateVideoSendStream(std::move(c), std::move(e));
  }
  webrtc::VideoSendStream* CreateVideoSendStream(webrtc::VideoSendStream::Config c, webrtc::VideoEncoderConfig e,
                                                 std::unique_ptr<webrtc::FecController> fec) override {
    return call_->CreateVideoSendStream(std::move(c), std::move(e), std::move(fec));
  }
  void DestroyVideoSendStream(webrtc::VideoSendStream* s) override { call_->DestroyVideoSendStream(s); }
  webrtc::VideoReceiveStreamInterface* CreateVideoReceiveStream(
      webrtc::VideoReceiveStreamInterface::Config c) override {
    return call_->CreateVideoReceiveStream(std::move(c));
  }
  void DestroyVideoReceiveStream(webrtc::VideoReceiveStreamInterface* s) override {
    call_->DestroyVideoReceiveStream(s);
  }
  webrtc::FlexfecReceiveStream* CreateFlexfecReceiveStream(const webrtc::FlexfecReceiveStream::Config c) override {
    return call_->CreateFlexfecReceiveStream(c);
  }
  void DestroyFlexfecReceiveStream(webrtc::FlexfecReceiveStream* s) override {
    call_->DestroyFlexfecReceiveStream(s);
  }
  void AddAdaptationResource(::rtc::scoped_refptr<webrtc::Resource> r) override {
    call_->AddAdaptationResource(std::move(r));
  }
  webrtc::PacketReceiver* Receiver() override { return call_->Receiver(); }
  webrtc::RtpTransportControllerSendInterface* GetTransportControllerSend() override {
    return call_->GetTransportControllerSend();
  }
  Stats GetStats() const override { return call_->GetStats(); }
  void SignalChannelNetworkState(webrtc::MediaType m, webrtc::NetworkState s) override {
    call_->SignalChannelNetworkState(m, s);
  }
  void OnAudioTransportOverheadChanged(int overhead) override { call_->OnAudioTransportOverheadChanged(overhead); }
  void OnLocalSsrcUpdated(webrtc::AudioReceiveStreamInterface& s, uint32_t ssrc) override {
    call_->OnLocalSsrcUpdated(s, ssrc);
  }
  void OnLocalSsrcUpdated(webrtc::VideoReceiveStreamInterface& s, uint32_t ssrc) override {
    call_->OnLocalSsrcUpdated(s, ssrc);
  }
  void OnLocalSsrcUpdated(webrtc::FlexfecReceiveStream& s, uint32_t ssrc) override {
    call_->OnLocalSsrcUpdated(s, ssrc);
  }
  void OnUpdateSyncGroup(webrtc::AudioReceiveStreamInterface& s, absl::string_view group) override {
    call_->OnUpdateSyncGroup(s, group);
  }
  void SetClientBitratePreferences(const webrtc::BitrateSettings& p) override {
    call_->SetClientBitratePreferences(p);
  }
  const webrtc::FieldTrialsView& trials() const override { return call_->trials(); }
  webrtc::TaskQueueBase* network_thread() const override { return call_->network_thread(); }
  webrtc::TaskQueueBase* worker_thread() const override { return call_->worker_thread(); }

 private:
  std::unique_ptr<webrtc::Call> call_;
};

class CallFactory : public webrtc::CallFactoryInterface {
 public:
  webrtc::Call* CreateCall(const webrtc::CallConfig& config) override {
    std::unique_ptr<webrtc::Call> call(base_->CreateCall(config));
    if (!call) return nullptr;
    // The stack takes ownership of what it is given.
    return std::make_unique<SentPacketFilter>(std::move(call)).release();
  }

 private:
  std::unique_ptr<webrtc::CallFactoryInterface> base_ = webrtc::CreateCallFactory();
};

}  // namespace

std::unique_ptr<webrtc::CallFactoryInterface> NewCallFactory() { return std::make_unique<CallFactory>(); }

}  // namespace talvo::rtc
