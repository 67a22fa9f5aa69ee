// Checks the cross-built WebRTC library: a factory, two peers on loopback, one
// data-channel message each way and a few video frames from the first to the
// second. Exit code 0 on success; every failure prints what did not happen.
#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <modules/audio_device/include/fake_audio_device.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Runs a whole WebRTC session inside one process and checks its results step by step. Peer a makes
// the offer and owns the data channel and the video track; peer b answers, echoes nothing by
// itself, and gets its reply sent by main. Offer, answer and ICE candidates pass directly between
// the two objects instead of through a server. Library callbacks store what arrived in the globals
// below under mu and signal cv, while main waits on them with time limits. Teardown runs in a
// fixed order, since observers, connections and threads refer to one another.
std::mutex mu;
std::condition_variable cv;
// Filled by a Receiver, at the end that was handed the channel; replied is filled by Sender, at
// the end that created it.
std::string received;
std::string replied;
// Never reset, so a channel that opens before main starts waiting is still noticed.
bool opened = false;
int frames = 0;

// Hands the finished description to fn_, which also takes over its ownership. On failure fn_ is
// not called, so the negotiation stops there and main ends with the data channel timeout.
class DescObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit DescObserver(std::function<void(webrtc::SessionDescriptionInterface*)> fn) : fn_(std::move(fn)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override { fn_(d); }
  void OnFailure(webrtc::RTCError e) override { std::fprintf(stderr, "description failed: %s\n", e.message()); }

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> fn_;
};

// Keeps no state, so one instance serves all four set calls. A failure is only printed here; the
// exit code changes when a later wait runs out.
class SetObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override {}
  void OnFailure(webrtc::RTCError e) override { std::fprintf(stderr, "set description failed: %s\n", e.message()); }
};

class Receiver : public webrtc::DataChannelObserver {
 public:
  // The parameter hides the member and has been moved from by the time the body runs, hence
  // this->dc.
  explicit Receiver(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) : dc(std::move(dc)) { this->dc->RegisterObserver(this); }
  ~Receiver() override { dc->UnregisterObserver(); }
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& b) override {
    std::lock_guard l(mu);
    // A payload is bytes with a length and no terminator, so the size has to be passed along.
    received.assign(reinterpret_cast<const char*>(b.data.data()), b.data.size());
    cv.notify_all();
  }
  rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
};

// Observer for the channel's creating end. Only the change to kOpen matters to main; other states
// pass without a signal.
class Sender : public webrtc::DataChannelObserver {
 public:
  void OnStateChange() override {
    if (dc && dc->state() == webrtc::DataChannelInterface::kOpen) {
      std::lock_guard l(mu);
      opened = true;
      cv.notify_all();
    }
  }
  void OnMessage(const webrtc::DataBuffer& b) override {
    std::lock_guard l(mu);
    replied.assign(reinterpret_cast<const char*>(b.data.data()), b.data.size());
    cv.notify_all();
  }
  rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
};

// OnFrame is protected in the base class; Push opens it to main, which plays the camera.
class FrameSource : public rtc::AdaptedVideoTrackSource {
 public:
  void Push(const webrtc::VideoFrame& f) { OnFrame(f); }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
};

class FrameCounter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override {
    std::lock_guard l(mu);
    ++frames;
    cv.notify_all();
  }
};

class Peer : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    std::lock_guard l(mu);
    receiver = std::make_unique<Receiver>(dc);
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) override {
    auto track = t->receiver()->track();
    // The cast below is valid only for a video track, so the kind is checked first.
    if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      // Keeping a reference lets main detach the sink later, before counter goes away.
      video = rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get()));
      video->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
    }
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    std::string s;
    c->ToString(&s);
    // The candidate is only lent for the call, so it goes through its text form, as it would over
    // signalling, into a copy for the other peer.
    std::unique_ptr<webrtc::IceCandidateInterface> copy(webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), s, nullptr));
    other->pc->AddIceCandidate(copy.get());
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  Peer* other = nullptr;
  std::unique_ptr<Receiver> receiver;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video;
  FrameCounter counter;
};

}  // namespace

int main() {
  // WEBRTC_LOG=1 shows the library's own log on stderr.
  if (std::getenv("WEBRTC_LOG")) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  rtc::InitializeSSL();
  // This thread does the socket work and needs a socket server; the other two only run tasks.
  auto network = rtc::Thread::CreateWithSocketServer();
  auto worker = rtc::Thread::Create();
  auto signaling = rtc::Thread::Create();
  if (!network->Start() || !worker->Start() || !signaling->Start()) {
    std::fprintf(stderr, "threads did not start\n");
    return 1;
  }
  // A fake device needs no sound hardware. It is created on the signaling thread, and main's
  // reference is dropped there too.
  auto adm = signaling->BlockingCall([] { return rtc::scoped_refptr<webrtc::AudioDeviceModule>(new rtc::RefCountedObject<webrtc::FakeAudioDeviceModule>()); });
  auto factory = webrtc::CreatePeerConnectionFactory(
      network.get(), worker.get(), signaling.get(), adm, webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
      webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
  if (!factory) {
    std::fprintf(stderr, "no factory\n");
    return 1;
  }
  webrtc::PeerConnectionFactoryInterface::Options opts;
  // The default mask leaves out loopback adapters; zero keeps them usable for candidates.
  opts.network_ignore_mask = 0;
  factory->SetOptions(opts);

  Peer a, b;
  // Linked before any connection exists, because OnIceCandidate follows other without a null
  // check.
  a.other = &b;
  b.other = &a;
  webrtc::PeerConnectionInterface::RTCConfiguration rc;
  rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  for (Peer* p : {&a, &b}) {
    auto pc = factory->CreatePeerConnectionOrError(rc, webrtc::PeerConnectionDependencies(p));
    if (!pc.ok()) {
      std::fprintf(stderr, "no peer connection: %s\n", pc.error().message());
      return 1;
    }
    p->pc = pc.MoveValue();
  }
  Sender sender;
  webrtc::DataChannelInit init;
  // The channel and the track are both added before the offer, so a single offer and answer cover
  // them.
  auto dc = a.pc->CreateDataChannelOrError("control", &init);
  if (!dc.ok()) {
    std::fprintf(stderr, "no data channel: %s\n", dc.error().message());
    return 1;
  }
  sender.dc = dc.MoveValue();
  // Registered after sender.dc is set, since OnStateChange reads it, and before negotiation, so
  // the opening cannot be missed.
  sender.dc->RegisterObserver(&sender);
  auto source = rtc::make_ref_counted<FrameSource>();
  auto track = factory->CreateVideoTrack("video", source.get());
  if (!track || !a.pc->AddTrack(track, {"loopback"}).ok()) {
    std::fprintf(stderr, "no video track\n");
    return 1;
  }

  auto set = rtc::make_ref_counted<SetObserver>();
  // The callbacks capture main's locals by reference, so a, b and set must outlive the
  // negotiation. The connection keeps its own reference to the observer after this temporary is
  // gone.
  a.pc->CreateOffer(rtc::make_ref_counted<DescObserver>([&](webrtc::SessionDescriptionInterface* offer) {
                      std::string sdp;
                      // Copied to text first: SetLocalDescription takes ownership of offer, which
                      // must not be touched afterwards. The answer below follows the same order.
                      offer->ToString(&sdp);
                      a.pc->SetLocalDescription(set.get(), offer);
                      b.pc->SetRemoteDescription(set.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp).release());
                      b.pc->CreateAnswer(rtc::make_ref_counted<DescObserver>([&](webrtc::SessionDescriptionInterface* answer) {
                                           std::string asdp;
                                           answer->ToString(&asdp);
                                           b.pc->SetLocalDescription(set.get(), answer);
                                           a.pc->SetRemoteDescription(set.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, asdp).release());
                                         }).get(),
                                         {});
                    }).get(),
                    {});

  const std::string message = "hello over loopback";
  const std::string reply = "hello back";
  // Once this is 1 the later checks are skipped, but the teardown at the end still runs.
  int rc_exit = 0;
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [] { return opened; })) {
      std::fprintf(stderr, "data channel did not open\n");
      rc_exit = 1;
    }
  }
  if (rc_exit == 0) {
    sender.dc->Send(webrtc::DataBuffer(message));
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return received == message; })) {
      std::fprintf(stderr, "message did not arrive (got %zu bytes)\n", received.size());
      rc_exit = 1;
    }
  }
  if (rc_exit == 0) {
    std::printf("data channel message received: %s\n", received.c_str());
    rtc::scoped_refptr<webrtc::DataChannelInterface> back;
    {
      std::lock_guard l(mu);
      // A Receiver must exist by now, as it is what filled received.
      back = b.receiver->dc;
    }
    // Not under the lock: the library's callbacks take it.
    back->Send(webrtc::DataBuffer(reply));
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return replied == reply; })) {
      std::fprintf(stderr, "reply did not arrive (got %zu bytes)\n", replied.size());
      rc_exit = 1;
    } else {
      std::printf("data channel reply received: %s\n", replied.c_str());
    }
  }
  // Frames at 30 a second, each a different grey, until the second peer has
  // decoded a few.
  const int wanted = 5;
  for (int i = 0; rc_exit == 0; ++i) {
    {
      std::lock_guard l(mu);
      if (frames >= wanted) break;
    }
    // 300 frames 33 ms apart give about 10 seconds. The count is tested first, so frames decoded
    // during the last sleep still pass.
    if (i == 300) {
      std::fprintf(stderr, "video frames did not arrive (%d of %d decoded)\n", frames, wanted);
      rc_exit = 1;
      break;
    }
    auto buf = webrtc::I420Buffer::Create(320, 240);
    // Sets neutral chroma, so that changing only the luma below gives a plain grey.
    webrtc::I420Buffer::SetBlack(buf.get());
    // Luma runs from 16 to 215: i = 0 gives 16, i = 28 gives 212, i = 29 wraps to 19. Stride times
    // height covers any row padding as well.
    std::memset(buf->MutableDataY(), 16 + (i * 7) % 200, buf->StrideY() * buf->height());
    source->Push(webrtc::VideoFrame::Builder().set_video_frame_buffer(buf).set_timestamp_us(rtc::TimeMicros()).build());
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  if (rc_exit == 0) std::printf("video frames decoded: %d\n", frames);
  // Null when no video track arrived, for example after an early failure.
  if (b.video) b.video->RemoveSink(&b.counter);
  sender.dc->UnregisterObserver();
  a.pc->Close();
  b.pc->Close();
  // The destructor unregisters from the channel, which the Receiver still holds at that point.
  a.receiver.reset();
  b.receiver.reset();
  sender.dc = nullptr;
  a.pc = nullptr;
  b.pc = nullptr;
  factory = nullptr;
  // Needs the signaling thread still running; the threads stop only when their owners go out of
  // scope at the end of main.
  signaling->BlockingCall([&] { adm = nullptr; });
  rtc::CleanupSSL();
  return rc_exit;
}
