// The incoming video: the stack reassembles frames, the pass-through decoder
// hands them on; keyframe requests at start-up, for frames held too long and
// on demand.
#include <api/video/encoded_image.h>
#include <api/video_codecs/video_decoder.h>
#include <modules/video_coding/include/video_error_codes.h>

#include "rtc/session_impl.h"

namespace talvo::rtc {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Status;

namespace {

// The viewer asks for a keyframe once a frame that came in complete has not
// reached the decoder this long: it waits for a frame that will never come.
constexpr auto kStallAfter = std::chrono::milliseconds(200);
// Our own loss requests (not the start-up ones, nor RequestKeyframe) go out at
// most this often.
constexpr auto kLossRequestInterval = std::chrono::seconds(1);
// How long a complete frame may be held after a gap that followed a silence
// before a keyframe is asked for: a frame interval or two, time enough for
// the stack to deliver what it can decode.
constexpr auto kHeldAfterGap = std::chrono::milliseconds(100);
// A request of RequestKeyframe that brings no packet within the time an answer
// takes is asked again, this many times. The answer takes a round trip, the
// host's turn (up to a frame interval) and the encode of a keyframe of the
// whole screen (60 to 100 ms at 1080p on two cores): the wait is the round
// trip and 200 ms, or 300 ms while no round trip is measured. A repeat that
// comes before the answer costs a second keyframe.
constexpr int kRequestRepeats = 2;
constexpr auto kRepeatAfterRTT = std::chrono::milliseconds(200);
constexpr auto kRepeatMin = std::chrono::milliseconds(200);
constexpr auto kRepeatMax = std::chrono::milliseconds(1000);
constexpr auto kRepeatUnmeasured = std::chrono::milliseconds(300);

// The stack may create decoders for codecs that never arrive (the first of
// the offer, before the first packet), so the codec is reported by the
// decoder that gets the first frame.
class PassThroughDecoder : public webrtc::VideoDecoder {
 public:
  PassThroughDecoder(std::shared_ptr<Shared> shared, std::string mime)
      : shared_(std::move(shared)), mime_(std::move(mime)) {}
  bool Configure(const Settings&) override { return true; }
  int32_t Decode(const webrtc::EncodedImage& img, bool, int64_t) override {
    base::StackCallbackScope inStack;
    shared_->reportCodec(mime_);
    shared_->deliverFrame(img.data(), img.size());
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  DecoderInfo GetDecoderInfo() const override {
    DecoderInfo info;
    info.implementation_name = "talvo-passthrough";
    return info;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string mime_;
};

class DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit DecoderFactory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {formatFor("video/VP9"), formatFor("video/H264")};
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& f) override {
    return std::make_unique<PassThroughDecoder>(shared_, "video/" + f.name);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<webrtc::VideoDecoderFactory> NewDecoderFactory(std::shared_ptr<Shared> shared) {
  return std::make_unique<DecoderFactory>(std::move(shared));
}

void Shared::deliverFrame(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(stallMu);
    stuck = false;
  }
  {
    std::lock_guard lock(rxMu);
    rxGap = false;
  }
  if (size == 0) return;
  auto fn = callback(&Callbacks::OnVideoFrame);
  if (!fn) return;
  frames.fetch_add(1);
  fn(std::vector<uint8_t>(data, data + size));
}

void Shared::newTrack() {
  std::lock_guard lock(codecMu);
  lastCodec.clear();
}

void Shared::reportCodec(const std::string& mime) {
  {
    std::lock_guard lock(codecMu);
    if (lastCodec == mime) return;
    lastCodec = mime;
  }
  Logf("rtc[%s]: recibiendo vídeo %s", peerID, mime);
  if (auto fn = callback(&Callbacks::OnVideoCodec)) fn(mime);
}

void Session::Impl::TrackWatch::OnChanged() {
  auto impl = owner.lock();
  if (!impl || ended || track->state() != webrtc::MediaStreamTrackInterface::kEnded) return;
  ended = true;
  impl->trackEnded = true;
  impl->videoEnded("el track remoto se cerró (EOF)", true);
}

bool Session::Impl::videoEnded(const std::string& why, bool eof) {
  if (!haveTrack.load() || vidDown.exchange(true)) return false;
  if (eof)
    Logf("rtc[%s]: fin de vídeo: %s", peer(), why);
  else
    Logf("rtc[%s]: fin de vídeo: %v", peer(), base::Error(why));
  return true;
}

void Session::Impl::watchRevival(uint64_t media) {
  constexpr auto kCheckEvery = std::chrono::milliseconds(50);
  if (closed || trackEnded || !vidDown.load()) return;
  if (shared->rxState().media > media) {
    vidDown.store(false);
    Logf("rtc[%s]: el vídeo vuelve a llegar", peer());
    stallSerial.reset();
    watchPackets(++rxGen);
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  signalingThread()->PostDelayedTask(
      [weak, media] {
        if (auto self = weak.lock()) self->watchRevival(media);
      },
      webrtc::TimeDelta::Millis(kCheckEvery.count()));
}

void Session::Impl::OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) {
  if (closed) return;
  auto track = t->receiver()->track();
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
  auto video = ::rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get()));
  auto watch = std::make_unique<TrackWatch>();
  watch->owner = weak_from_this();
  watch->track = video;
  video->RegisterObserver(watch.get());
  {
    std::lock_guard lock(mu);
    vidTrack = video;
  }
  watches.push_back(std::move(watch));
  // The stack holds a frame that came in complete until what it refers to
  // is there; watch for frames that stay held.
  std::weak_ptr<Impl> weak = weak_from_this();
  t->receiver()->SetDepacketizerToDecoderFrameTransformer(
      ::rtc::make_ref_counted<FrameTap>([weak](webrtc::TransformableFrameInterface& f) {
        if (auto self = weak.lock()) {
          self->shared->frameBuilt(f.GetSsrc(), f.GetTimestamp());
          self->frameArrived();
        }
        return true;
      }));
  vidDown.store(false);
  trackEnded = false;
  haveTrack.store(true);
  shared->newTrack();
  shared->rxStart();
  stallSerial.reset();
  watchPackets(++rxGen);
  scheduleStartupKeyframes(0);
}

void Session::Impl::sendPLI() {
  ::rtc::scoped_refptr<webrtc::VideoTrackInterface> t;
  {
    std::lock_guard lock(mu);
    t = vidTrack;
  }
  if (t) t->GetSource()->GenerateKeyFrame();
}

// A keyframe request for loss or a stall, at most one a second.
void Session::Impl::requestPLI(const std::string& reason) {
  auto now = std::chrono::steady_clock::now();
  if (lastPLI && now - *lastPLI < kLossRequestInterval) return;
  lastPLI = now;
  Logf("rtc[%s]: %s, pidiendo keyframe (PLI)", peer(), reason);
  sendPLI();
}

// Called on the stack's receive thread for every frame that came in
// complete: when it starts a stall mark, checks the mark on the signalling
// thread once the stall time has passed.
void Session::Impl::frameArrived() {
  auto gen = shared->frameArrived();
  if (!gen) return;
  checkHeld(*gen, shared->gapAfterSilence() ? kHeldAfterGap
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(kStallAfter));
}

// A complete frame that the stack still holds waits for packets lost on the
// way. While retransmissions keep coming (a large keyframe repaired at a
// round trip a pass) what it waits for may be among them: the check waits
// until the stall time has passed without one. Not after a gap that followed
// a silence (a short cut): the frames sent during it are lost or come back
// one round trip at a time, so the picture would stay frozen for as long as
// the cut lasted; a keyframe is asked for at once instead, also when the
// requests sent during the cut (which never arrived) would hold it back.
void Session::Impl::checkHeld(uint64_t gen, std::chrono::milliseconds after) {
  std::weak_ptr<Impl> weak = weak_from_this();
  signalingThread()->PostDelayedTask(
      [weak, gen] {
        auto self = weak.lock();
        if (!self || self->closed || self->vidDown.load()) return;
        const bool gap = self->shared->gapAfterSilence();
        const auto sinceRepair = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - self->shared->lastRepair());
        if (!gap && sinceRepair < kStallAfter && self->shared->stuckAt(gen)) {
          self->checkHeld(gen, std::max<std::chrono::milliseconds>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kStallAfter) - sinceRepair,
                                   std::chrono::milliseconds(1)));
          return;
        }
        if (!self->shared->stillStuck(gen)) return;
        const int64_t lost = self->shared->takeLost();
        if (self->shared->gapAfterSilence(true)) {
          self->keyframeAfterOutage(base::Sprintf("vídeo perdido en un corte (%d paquetes)", lost));
          return;
        }
        self->requestPLI(base::Sprintf("%d paquetes de vídeo descartados", lost));
      },
      webrtc::TimeDelta::Millis(after.count()));
}

// Packets that stop in the middle of a frame (or never start) for the stall
// time: the rest of the frame is not coming. Asked for once per stall; the
// next packet starts a new watch.
void Session::Impl::watchPackets(int gen) {
  constexpr auto kCheckMin = std::chrono::milliseconds(8);
  constexpr auto kCheckMax = std::chrono::milliseconds(50);
  if (closed || vidDown.load() || gen != rxGen) return;
  const auto st = shared->rxState();
  const auto idle = std::chrono::steady_clock::now() - st.last;
  auto next = std::chrono::duration_cast<std::chrono::milliseconds>(kStallAfter - idle);
  if (st.midFrame && stallSerial != st.serial && idle >= kStallAfter) {
    stallSerial = st.serial;
    requestPLI("frame incompleto atascado");
  }
  if (shared->takePathBack()) keyframeAfterOutage("conexión recuperada tras un corte");
  next = std::clamp<std::chrono::milliseconds>(next, kCheckMin, kCheckMax);
  std::weak_ptr<Impl> weak = weak_from_this();
  signalingThread()->PostDelayedTask(
      [weak, gen] {
        if (auto self = weak.lock()) self->watchPackets(gen);
      },
      webrtc::TimeDelta::Millis(next.count()));
}

// Keyframe requests 300, 900 and 2100 ms after the track arrived, while no
// frame has been delivered.
void Session::Impl::scheduleStartupKeyframes(int step) {
  static constexpr int kDelaysMs[] = {300, 600, 1200};
  if (step >= 3) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  signalingThread()->PostDelayedTask(
      [weak, step] {
        auto self = weak.lock();
        if (!self || self->closed || self->shared->frames.load() > 0 || self->vidDown.load()) return;
        self->sendPLI();
        self->scheduleStartupKeyframes(step + 1);
      },
      webrtc::TimeDelta::Millis(kDelaysMs[step]));
}

// An RTCP packet is not retransmitted: a request lost on the way would wait
// for the next one of the viewer, while the host's screen is still and it
// sends nothing. Any packet of the media stream after the request (the host
// then sends; a retransmission is no answer) ends the repeats, as does a newer
// request.
void Session::Impl::repeatRequest(int gen, uint64_t media, int left) {
  if (left <= 0) return;
  const double rtt = lastRTT.load();
  const auto wait = rtt <= 0 ? kRepeatUnmeasured
                             : std::clamp<std::chrono::milliseconds>(
                                   std::chrono::milliseconds(static_cast<int64_t>(rtt)) + kRepeatAfterRTT,
                                   kRepeatMin, kRepeatMax);
  std::weak_ptr<Impl> weak = weak_from_this();
  signalingThread()->PostDelayedTask(
      [weak, gen, media, left] {
        auto self = weak.lock();
        if (!self || self->closed || self->vidDown.load() || gen != self->askGen) return;
        if (self->shared->rxState().media != media) return;
        self->sendPLI();
        self->repeatRequest(gen, media, left - 1);
      },
      webrtc::TimeDelta::Millis(wait.count()));
}

// Asked at once and repeated like RequestKeyframe's, since the first request
// may leave before the path carries again. A track that ended at "failed"
// asks when its media comes back.
void Session::Impl::keyframeAfterOutage(const std::string& reason) {
  if (!haveTrack.load() || vidDown.load()) return;
  // The requests made while the path was down never arrived: the limit of
  // loss requests does not hold this one back; two signs of one outage
  // (the state's and the checks') ask once.
  const auto now = std::chrono::steady_clock::now();
  if (lastOutageAsk && now - *lastOutageAsk < kLossRequestInterval) return;
  lastOutageAsk = now;
  lastPLI = now;
  Logf("rtc[%s]: %s, pidiendo keyframe (PLI)", peer(), reason);
  sendPLI();
  repeatRequest(++askGen, shared->rxState().media, kRequestRepeats);
}

// Never waits: the request goes to the signalling thread as a task, so the
// frame callback and any lock holder may ask.
bool Session::RequestKeyframe() {
  if (!impl_->haveTrack.load() || impl_->vidDown.load() || impl_->closing.load()) return false;
  std::weak_ptr<Impl> weak = impl_;
  signalingThread()->PostTask([weak] {
    auto self = weak.lock();
    if (!self || self->closed || self->vidDown.load()) return;
    self->sendPLI();
    self->repeatRequest(++self->askGen, self->shared->rxState().media, kRequestRepeats);
  });
  return true;
}

bool Session::VideoAlive() { return !impl_->vidDown.load(); }

}  // namespace talvo::rtc
