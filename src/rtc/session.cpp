// The session over libwebrtc. Everything that touches the stack lives in this
// file, so that only this translation unit is compiled with its headers.
//
// Threads: one signalling thread serves every session of the process, so a
// callback of one session may call any session without two signalling threads
// waiting on each other. Each session has its own network and worker threads
// (its packets and media do not queue behind another session's) and its own
// factory on them, so its encoder and decoder factories know their session and
// offer only its codec, and its peer connection has its own congestion
// controller. Every step that needs the peer connection runs on the
// signalling thread; callers on other threads wait for it, callers on that
// thread (the stack's callbacks) never wait.
#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/frame_transformer_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/stats/rtcstats_objects.h>
#include <api/video/encoded_image.h>
#include <api/video/video_frame.h>
#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <common_video/h264/h264_common.h>
#include <common_video/h264/sps_parser.h>
#include <media/base/adapted_video_track_source.h>
#include <modules/audio_device/include/fake_audio_device.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "rtc/session.h"

namespace talvo::rtc {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Status;

namespace {

// Host: answer the viewer's keyframe requests at most once a second.
// Sender: pace at a multiple of the target that empties a frame in a few ms.
constexpr char kFieldTrials[] =
    "WebRTC-KeyframeInterval/min_keyframe_send_interval_ms:1000/"
    "WebRTC-Video-Pacing/factor:8.0,max_delay:500ms/";

// The library closes a data channel once about 16 MiB wait in its queue; stay
// clear of that and refuse the message instead.
constexpr uint64_t kMaxBufferedBytes = 15u << 20;

constexpr auto kNegotiationTimeout = std::chrono::seconds(10);
constexpr auto kQueryTimeout = std::chrono::milliseconds(500);
constexpr auto kFrameHandOverTimeout = std::chrono::seconds(2);

// The viewer asks for a keyframe once a frame that came in complete has not
// reached the decoder this long: it waits for a frame that will never come.
constexpr auto kStallAfter = std::chrono::milliseconds(200);
// Our own loss requests (not the start-up ones, nor RequestKeyframe) go out at
// most this often.
constexpr auto kLossRequestInterval = std::chrono::seconds(1);

std::atomic<bool> gLoopback{false};
std::atomic<bool> gFrameLoss{false};

struct Runtime {
  webrtc::FakeAudioDeviceModule audio;  // sessions carry no audio
  std::unique_ptr<::rtc::Thread> signaling;
};

// The shared signalling thread lives as long as the process.
Runtime& runtime() {
  static Runtime* rt = [] {
    webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
    // The stack's own diagnostics stay out of the program's log.
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    ::rtc::InitializeSSL();
    auto* r = new Runtime;
    r->signaling = ::rtc::Thread::Create();
    r->signaling->SetName("talvo-rtc-signaling", nullptr);
    r->signaling->Start();
    return r;
  }();
  return *rt;
}

::rtc::Thread* signalingThread() { return runtime().signaling.get(); }

std::string str(absl::string_view s) { return std::string(s.data(), s.size()); }

base::Error stackError(const webrtc::RTCError& e) {
  std::string msg = e.message();
  if (msg.empty()) msg = str(webrtc::ToString(e.type()));
  return base::Error(msg);
}

std::string sendMime(const Config& cfg) { return cfg.VideoCodec.empty() ? "video/VP9" : cfg.VideoCodec; }

bool isH264(const std::string& mime) { return mime == "video/H264"; }

// Seed rates of the bandwidth estimator in bit/s, from the configured kbit/s.
struct Rates {
  int min, start, max;
};
Rates ratesFor(int kbps) {
  int64_t k = kbps;
  int64_t max = k * 5000 / 4;
  if (max <= 0 || max > INT32_MAX) max = max <= 0 ? 1'000'000 : INT32_MAX;
  int64_t min = k * 1000 / 2;
  if (min < 100'000) min = 100'000;
  if (min > max) min = max;
  return Rates{static_cast<int>(min), static_cast<int>(max), static_cast<int>(max)};
}

// ---------------------------------------------------------------------------
// What the bytes of an encoded frame say about it.

struct FrameShape {
  bool key = false;
  int width = 0;   // 0 when the frame does not say
  int height = 0;
};

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> d) : d_(d) {}
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= d_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  bool ok() const { return ok_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The uncompressed header of the first frame of a VP9 (super)frame.
FrameShape shapeVP9(std::span<const uint8_t> d) {
  FrameShape s;
  BitReader br(d);
  if (br.Read(2) != 2) return s;
  uint32_t profile = br.Read(1);
  profile |= br.Read(1) << 1;
  if (profile == 3) br.Read(1);
  if (br.Read(1)) return s;  // shows an existing frame
  s.key = br.Read(1) == 0;
  if (!s.key) return s;
  br.Read(2);  // show_frame, error_resilient_mode
  if (br.Read(24) != 0x498342) {
    s.key = false;
    return s;
  }
  if (profile >= 2) br.Read(1);
  uint32_t colorSpace = br.Read(3);
  if (colorSpace != 7) {
    br.Read(1);
    if (profile == 1 || profile == 3) br.Read(3);
  } else if (profile == 1 || profile == 3) {
    br.Read(1);
  }
  int w = static_cast<int>(br.Read(16)) + 1;
  int h = static_cast<int>(br.Read(16)) + 1;
  if (br.ok()) {
    s.width = w;
    s.height = h;
  }
  return s;
}

// An Annex B access unit: IDR slices make a keyframe, an SPS gives the size.
FrameShape shapeH264(std::span<const uint8_t> d) {
  FrameShape s;
  for (const auto& n : webrtc::H264::FindNaluIndices(d.data(), d.size())) {
    if (n.payload_size == 0) continue;
    const uint8_t* p = d.data() + n.payload_start_offset;
    auto type = webrtc::H264::ParseNaluType(p[0]);
    if (type == webrtc::H264::NaluType::kIdr) s.key = true;
    if (type == webrtc::H264::NaluType::kSps && n.payload_size > 1) {
      if (auto sps = webrtc::SpsParser::ParseSps(p + 1, n.payload_size - 1)) {
        s.width = static_cast<int>(sps->width);
        s.height = static_cast<int>(sps->height);
      }
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// State shared by the session, its video handle and its encoder and decoder,
// which the stack may keep a little longer than the session.

struct Shared {
  std::string peerID;
  std::string sendMime;

  std::mutex cbMu;
  Callbacks cb;

  // Sending side.
  std::atomic<bool> kf{true};
  std::atomic<int64_t> targetBps{0};
  std::atomic<bool> haveEstimate{false};

  // Receiving side.
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> packets{0};
  std::mutex codecMu;
  std::string lastCodec;

  // Stall check: set when a frame arrives complete after the last delivery,
  // cleared by the next delivery; stallGen tells one mark from the next.
  std::mutex stallMu;
  bool stuck = false;
  uint64_t stallGen = 0;

  // Host, tests only: delta frames still to lose on the way out.
  std::atomic<int> dropFrames{0};
  std::atomic<bool> canDrop{false};

  // A frame came in complete. Returns the mark to check later when it
  // starts one.
  std::optional<uint64_t> frameArrived() {
    std::lock_guard lock(stallMu);
    if (stuck) return std::nullopt;
    stuck = true;
    return ++stallGen;
  }
  // True (and the mark cleared) when no frame was delivered since mark gen.
  bool stillStuck(uint64_t gen) {
    std::lock_guard lock(stallMu);
    if (!stuck || stallGen != gen) return false;
    stuck = false;
    return true;
  }

  template <class F>
  F callback(F Callbacks::*member) {
    std::lock_guard lock(cbMu);
    return cb.*member;
  }

  // A frame the stack found decodable.
  void deliverFrame(const uint8_t* data, size_t size) {
    {
      std::lock_guard lock(stallMu);
      stuck = false;
    }
    if (size == 0) return;
    auto fn = callback(&Callbacks::OnVideoFrame);
    if (!fn) return;
    frames.fetch_add(1);
    fn(std::vector<uint8_t>(data, data + size));
  }

  void reportCodec(const std::string& mime) {
    {
      std::lock_guard lock(codecMu);
      if (lastCodec == mime) return;
      lastCodec = mime;
    }
    Logf("rtc[%s]: recibiendo vídeo %s", peerID, mime);
    if (auto fn = callback(&Callbacks::OnVideoCodec)) fn(mime);
  }
};

namespace {

// ---------------------------------------------------------------------------
// Sending side: encoded frames travel through the stack as native frame
// buffers and leave the pass-through encoder unchanged.

// Settles once the frame reached the encoder or was dropped on the way.
class HandOver {
 public:
  enum State { kPending, kEncoded, kDropped };
  void Settle(State s, std::string err = {}) {
    std::lock_guard lock(mu_);
    if (state_ != kPending) return;
    state_ = s;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // kPending when nothing happened within the timeout.
  State Wait(std::chrono::milliseconds timeout, std::string* err) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return state_ != kPending; });
    *err = err_;
    return state_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kPending;
  std::string err_;
};

class EncodedBuffer : public webrtc::VideoFrameBuffer {
 public:
  EncodedBuffer(std::span<const uint8_t> data, FrameShape shape, std::shared_ptr<HandOver> h)
      : data_(data.begin(), data.end()), shape_(shape), handOver_(std::move(h)) {}
  ~EncodedBuffer() override { handOver_->Settle(HandOver::kDropped); }

  Type type() const override { return Type::kNative; }
  int width() const override { return shape_.width; }
  int height() const override { return shape_.height; }
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

  const std::vector<uint8_t>& data() const { return data_; }
  bool key() const { return shape_.key; }
  HandOver& handOver() { return *handOver_; }

 private:
  std::vector<uint8_t> data_;
  FrameShape shape_;
  std::shared_ptr<HandOver> handOver_;
};

class FrameSource : public ::rtc::AdaptedVideoTrackSource {
 public:
  void Push(const webrtc::VideoFrame& f) { OnFrame(f); }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
};

class PassThroughEncoder : public webrtc::VideoEncoder {
 public:
  PassThroughEncoder(std::shared_ptr<Shared> shared, bool h264) : shared_(std::move(shared)), h264_(h264) {}

  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* cb) override {
    cb_ = cb;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    cb_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    auto buf = frame.video_frame_buffer();
    if (buf->type() != webrtc::VideoFrameBuffer::Type::kNative) return WEBRTC_VIDEO_CODEC_ERROR;
    // Only this file makes native buffers.
    auto* enc = static_cast<EncodedBuffer*>(buf.get());
    bool keyWanted = types && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kVideoFrameKey;
    if (keyWanted && !enc->key()) shared_->kf.store(true);
    if (!cb_) {
      enc->handOver().Settle(HandOver::kDropped);
      return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }

    webrtc::EncodedImage img;
    img.SetEncodedData(webrtc::EncodedImageBuffer::Create(enc->data().data(), enc->data().size()));
    img._encodedWidth = static_cast<uint32_t>(enc->width());
    img._encodedHeight = static_cast<uint32_t>(enc->height());
    img.SetTimestamp(frame.timestamp());
    img.capture_time_ms_ = frame.render_time_ms();
    img.ntp_time_ms_ = frame.ntp_time_ms();
    img._frameType = enc->key() ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    img.rotation_ = webrtc::kVideoRotation_0;
    // A remote desktop shows each frame as soon as it is complete.
    img.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);

    webrtc::CodecSpecificInfo info;
    if (h264_) {
      info.codecType = webrtc::kVideoCodecH264;
      info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
      info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
      info.codecSpecific.H264.base_layer_sync = false;
      info.codecSpecific.H264.idr_frame = enc->key();
    } else {
      info.codecType = webrtc::kVideoCodecVP9;
      auto& v = info.codecSpecific.VP9;
      v.first_frame_in_picture = true;
      v.inter_pic_predicted = !enc->key();
      v.flexible_mode = true;
      v.ss_data_available = enc->key();
      v.non_ref_for_inter_layer_pred = true;
      v.temporal_idx = webrtc::kNoTemporalIdx;
      v.temporal_up_switch = false;
      v.inter_layer_predicted = false;
      v.gof_idx = 0;
      v.num_spatial_layers = 1;
      v.first_active_layer = 0;
      v.spatial_layer_resolution_present = enc->key();
      v.width[0] = static_cast<uint16_t>(enc->width());
      v.height[0] = static_cast<uint16_t>(enc->height());
      v.num_ref_pics = enc->key() ? 0 : 1;
      v.p_diff[0] = 1;
    }
    info.end_of_picture = true;

    auto res = cb_->OnEncodedImage(img, &info);
    if (res.error != webrtc::EncodedImageCallback::Result::OK) {
      enc->handOver().Settle(HandOver::kEncoded, "el envío del frame de vídeo falló");
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    enc->handOver().Settle(HandOver::kEncoded);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& p) override {
    shared_->targetBps.store(static_cast<int64_t>(p.target_bitrate.get_sum_bps()));
    shared_->haveEstimate.store(true);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = true;
    info.has_trusted_rate_controller = true;
    info.scaling_settings = VideoEncoder::ScalingSettings::kOff;
    info.implementation_name = "talvo-passthrough";
    info.is_hardware_accelerated = false;
    return info;
  }

 private:
  std::shared_ptr<Shared> shared_;
  bool h264_;
  webrtc::EncodedImageCallback* cb_ = nullptr;
};

webrtc::SdpVideoFormat formatFor(const std::string& mime) {
  if (isH264(mime)) {
    return webrtc::SdpVideoFormat(
        "H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}});
  }
  return webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}});
}

class EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit EncoderFactory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {formatFor(shared_->sendMime)}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& f) override {
    return std::make_unique<PassThroughEncoder>(shared_, f.name == "H264");
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------
// Receiving side: the stack reassembles frames; the decoder hands them on.

class PassThroughDecoder : public webrtc::VideoDecoder {
 public:
  explicit PassThroughDecoder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Configure(const Settings&) override { return true; }
  int32_t Decode(const webrtc::EncodedImage& img, bool, int64_t) override {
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
};

class DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit DecoderFactory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {formatFor("video/VP9"), formatFor("video/H264")};
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& f) override {
    shared_->reportCodec("video/" + f.name);
    return std::make_unique<PassThroughDecoder>(shared_);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Hands every frame back unchanged; what it sees on the way is up to `seen`,
// which returns false to lose the frame. The stack registers its callbacks
// by SSRC.
class FrameTap : public webrtc::FrameTransformerInterface {
 public:
  using Seen = std::function<bool(webrtc::TransformableFrameInterface&)>;
  explicit FrameTap(Seen seen) : seen_(std::move(seen)) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    if (!seen_(*frame)) return;
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb;
    {
      std::lock_guard lock(mu_);
      auto it = sinks_.find(frame->GetSsrc());
      cb = it != sinks_.end() ? it->second : any_;
    }
    if (cb) cb->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb) override {
    std::lock_guard lock(mu_);
    any_ = std::move(cb);
  }
  void RegisterTransformedFrameSinkCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb,
                                            uint32_t ssrc) override {
    std::lock_guard lock(mu_);
    sinks_[ssrc] = std::move(cb);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mu_);
    any_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mu_);
    sinks_.erase(ssrc);
  }

 private:
  Seen seen_;
  std::mutex mu_;
  ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> any_;
  std::map<uint32_t, ::rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

// ---------------------------------------------------------------------------

class VideoOutImpl : public VideoOut {
 public:
  VideoOutImpl(std::shared_ptr<Shared> shared, ::rtc::scoped_refptr<FrameSource> source)
      : shared_(std::move(shared)), source_(std::move(source)) {}

  Status Send(std::span<const uint8_t> frame, int durMs) override {
    if (frame.empty()) return Fail("frame de vídeo vacío");
    FrameShape shape = isH264(shared_->sendMime) ? shapeH264(frame) : shapeVP9(frame);
    int64_t tsUs;
    {
      std::lock_guard lock(mu_);
      if (shape.width > 0) {
        width_ = shape.width;
        height_ = shape.height;
      }
      shape.width = width_;
      shape.height = height_;
      // The stack drops frames whose capture time does not advance.
      if (nextUs_ == 0) nextUs_ = ::rtc::TimeMicros();
      tsUs = nextUs_;
      nextUs_ += static_cast<int64_t>(std::max(durMs, 1)) * 1000;
    }
    auto handOver = std::make_shared<HandOver>();
    {
      auto buf = ::rtc::make_ref_counted<EncodedBuffer>(frame, shape, handOver);
      auto vf = webrtc::VideoFrame::Builder()
                    .set_video_frame_buffer(buf)
                    .set_timestamp_us(tsUs)
                    .set_rotation(webrtc::kVideoRotation_0)
                    .build();
      buf = nullptr;
      source_->Push(vf);
    }
    std::string err;
    switch (handOver->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFrameHandOverTimeout), &err)) {
      case HandOver::kEncoded:
        if (!err.empty()) return Fail(err);
        return {};
      case HandOver::kDropped:
      case HandOver::kPending:
        // Lost before it left (closed connection, network paused): the
        // frames after it cannot be decoded without a new keyframe.
        shared_->kf.store(true);
        return {};
    }
    return {};
  }

  bool KeyframeRequested() override { return shared_->kf.exchange(false); }

  Shared& shared() { return *shared_; }

  int TargetBitrateKbps() override {
    if (!shared_->haveEstimate.load()) return 0;
    return static_cast<int>(shared_->targetBps.load() / 1000);
  }

 private:
  std::shared_ptr<Shared> shared_;
  ::rtc::scoped_refptr<FrameSource> source_;
  std::mutex mu_;
  int width_ = 640;
  int height_ = 480;
  int64_t nextUs_ = 0;
};

// ---------------------------------------------------------------------------
// Small adapters from the stack's observer interfaces to functions.

class CreateDescObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Fn = std::function<void(webrtc::RTCErrorOr<std::unique_ptr<webrtc::SessionDescriptionInterface>>)>;
  explicit CreateDescObserver(Fn fn) : fn_(std::move(fn)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    fn_(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError e) override { fn_(std::move(e)); }

 private:
  Fn fn_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::function<void(webrtc::RTCError)> fn) : fn_(std::move(fn)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { fn_(std::move(e)); }

 private:
  std::function<void(webrtc::RTCError)> fn_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::function<void(webrtc::RTCError)> fn) : fn_(std::move(fn)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { fn_(std::move(e)); }

 private:
  std::function<void(webrtc::RTCError)> fn_;
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  using Fn = std::function<void(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>&)>;
  explicit StatsObserver(Fn fn) : fn_(std::move(fn)) {}
  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override { fn_(r); }

 private:
  Fn fn_;
};

using Done = std::function<void(Status)>;

}  // namespace

// ---------------------------------------------------------------------------

struct Session::Impl : public webrtc::PeerConnectionObserver, public std::enable_shared_from_this<Session::Impl> {
  struct Channel : public webrtc::DataChannelObserver {
    std::weak_ptr<Impl> owner;
    std::string label;
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;

    void OnStateChange() override {
      auto impl = owner.lock();
      if (!impl || dc->state() != webrtc::DataChannelInterface::kOpen) return;
      Logf("rtc[%s]: DataChannel %q abierto", impl->shared->peerID, label);
      if (auto fn = impl->shared->callback(&Callbacks::OnOpen)) fn(label);
    }
    void OnMessage(const webrtc::DataBuffer& buf) override {
      auto impl = owner.lock();
      if (!impl) return;
      if (auto fn = impl->shared->callback(&Callbacks::OnData))
        fn(label, std::vector<uint8_t>(buf.data.cdata(), buf.data.cdata() + buf.data.size()));
    }
    void OnBufferedAmountChange(uint64_t) override {}
  };

  // Watches the remote video track for its end.
  struct TrackWatch : public webrtc::ObserverInterface {
    std::weak_ptr<Impl> owner;
    ::rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    bool ended = false;
    void OnChanged() override {
      auto impl = owner.lock();
      if (!impl || ended || track->state() != webrtc::MediaStreamTrackInterface::kEnded) return;
      ended = true;
      impl->vidDown.store(true);
      Logf("rtc[%s]: fin de vídeo: el track remoto se cerró (EOF)", impl->shared->peerID);
    }
  };

  Config cfg;
  SendFunc send;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  std::unique_ptr<::rtc::Thread> network;
  std::unique_ptr<::rtc::Thread> worker;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::vector<std::shared_ptr<Channel>> allChannels;  // every channel ever seen, for its observer
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending;
  bool hasRemote = false;
  bool descSent = false;
  std::vector<std::string> outCands;
  bool offerer = false;
  std::shared_ptr<VideoOutImpl> videoOut;
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;  // signalling thread
  bool videoFired = false;

  // Receiving side; the track itself is touched only on the signalling thread.
  std::atomic<bool> haveTrack{false};
  std::atomic<bool> vidDown{false};
  ::rtc::scoped_refptr<webrtc::VideoTrackInterface> vidTrack;  // guarded by mu
  std::vector<std::unique_ptr<TrackWatch>> watches;
  std::atomic<double> lastRTT{0};
  std::optional<std::chrono::steady_clock::time_point> lastPLI;  // signalling thread

  // Signalling thread only.
  bool closed = false;
  bool closedReported = false;

  ~Impl() override = default;

  const std::string& peer() const { return shared->peerID; }

  // --- negotiation, all on the signalling thread --------------------------

  void sendDescription(bool offer, bool iceRestart, Done done) {
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
    opts.ice_restart = iceRestart;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto obs = ::rtc::make_ref_counted<CreateDescObserver>(
        [weak, offer, done](webrtc::RTCErrorOr<std::unique_ptr<webrtc::SessionDescriptionInterface>> r) {
          auto self = weak.lock();
          if (!self || self->closed) return done(Fail("sesión cerrada"));
          if (!r.ok()) return done(Fail(stackError(r.error())));
          auto desc = r.MoveValue();
          std::string sdp;
          desc->ToString(&sdp);
          auto setObs = ::rtc::make_ref_counted<SetLocalObserver>([weak, offer, sdp, done](webrtc::RTCError e) {
            auto self = weak.lock();
            if (!self) return done(Fail("sesión cerrada"));
            if (!e.ok()) return done(Fail(stackError(e)));
            if (!offer) {
              if (auto st = self->applySendLimits(); !st) Logf("rtc[%s]: límites de vídeo: %v", self->peer(), st.error());
            }
            protocol::Signal sig;
            sig.kind = offer ? protocol::kind::kOffer : protocol::kind::kAnswer;
            sig.sdp = sdp;
            if (self->send) self->send(sig);
            self->releaseCandidates();
            done({});
          });
          self->pc->SetLocalDescription(std::move(desc), setObs);
        });
    if (offer)
      pc->CreateOffer(obs.get(), opts);
    else
      pc->CreateAnswer(obs.get(), opts);
  }

  void applyRemote(webrtc::SdpType type, const std::string& sdp, Done done) {
    webrtc::SdpParseError perr;
    auto desc = webrtc::CreateSessionDescription(type, sdp, &perr);
    if (!desc) {
      return done(Fail(Errorf("SDP inválido: %s (línea %q)", perr.description, perr.line)));
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto obs = ::rtc::make_ref_counted<SetRemoteObserver>([weak, done](webrtc::RTCError e) {
      auto self = weak.lock();
      if (!self) return done(Fail("sesión cerrada"));
      if (!e.ok()) return done(Fail(stackError(e)));
      self->drainRemote();
      done({});
    });
    pc->SetRemoteDescription(std::move(desc), obs);
  }

  void handleOffer(const std::string& sdp, Done done) {
    std::weak_ptr<Impl> weak = weak_from_this();
    applyRemote(webrtc::SdpType::kOffer, sdp, [weak, done](Status st) {
      auto self = weak.lock();
      if (!st) return done(st);
      if (!self) return done(Fail("sesión cerrada"));
      if (self->cfg.SendVideo) {
        if (auto v = self->ensureVideoTrack(); !v) return done(v);
      }
      self->sendDescription(false, false, done);
    });
  }

  void releaseCandidates() {
    std::vector<std::string> queued;
    {
      std::lock_guard lock(mu);
      descSent = true;
      queued.swap(outCands);
    }
    for (auto& c : queued) sendCandidate(c);
  }

  void sendCandidate(const std::string& json) {
    protocol::Signal sig;
    sig.kind = protocol::kind::kCandidate;
    sig.candidate = json;
    if (send) send(sig);
  }

  void drainRemote() {
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> queued;
    {
      std::lock_guard lock(mu);
      queued.swap(pending);
      hasRemote = true;
    }
    for (auto& c : queued) {
      if (!pc->AddIceCandidate(c.get()))
        Logf("rtc: AddICECandidate pendiente: %v", base::Error("el candidato no se pudo añadir"));
    }
  }

  Status handleCandidate(const std::string& raw) {
    std::string text, mid;
    int index = 0;
    try {
      auto j = nlohmann::json::parse(raw);
      if (!j.is_object()) return Fail("candidato ICE inválido: no es un objeto JSON");
      text = j.at("candidate").get<std::string>();
      if (j.contains("sdpMid") && !j["sdpMid"].is_null()) mid = j["sdpMid"].get<std::string>();
      if (j.contains("sdpMLineIndex") && !j["sdpMLineIndex"].is_null()) index = j["sdpMLineIndex"].get<int>();
    } catch (const std::exception& e) {
      return Fail(Errorf("candidato ICE inválido: %s", e.what()));
    }
    webrtc::SdpParseError perr;
    std::unique_ptr<webrtc::IceCandidateInterface> cand(webrtc::CreateIceCandidate(mid, index, text, &perr));
    if (!cand) return Fail(Errorf("candidato ICE inválido: %s", perr.description));
    std::lock_guard lock(mu);
    if (!hasRemote) {
      pending.push_back(std::move(cand));
      return {};
    }
    if (!pc->AddIceCandidate(cand.get())) return Fail("el candidato ICE no se pudo añadir");
    return {};
  }

  // --- data channels -----------------------------------------------------

  void registerChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
    auto ch = std::make_shared<Channel>();
    ch->owner = weak_from_this();
    ch->label = dc->label();
    ch->dc = dc;
    {
      std::lock_guard lock(mu);
      channels[ch->label] = ch;
      allChannels.push_back(ch);
    }
    dc->RegisterObserver(ch.get());
    // It may have opened before the observer was in place.
    if (dc->state() == webrtc::DataChannelInterface::kOpen) ch->OnStateChange();
  }

  // --- video -------------------------------------------------------------

  Status ensureVideoTrack() {
    std::lock_guard lock(mu);
    if (videoOut) return {};
    auto source = ::rtc::make_ref_counted<FrameSource>();
    auto track = factory->CreateVideoTrack("video", source.get());
    if (!track) return Fail("no se pudo crear el track de vídeo");
    auto added = pc->AddTrack(track, {"talvo"});
    if (!added.ok()) return Fail(stackError(added.error()));
    sender = added.MoveValue();
    if (gFrameLoss.load()) {
      std::weak_ptr<Shared> weak = shared;
      sender->SetEncoderToPacketizerFrameTransformer(
          ::rtc::make_ref_counted<FrameTap>([weak](webrtc::TransformableFrameInterface& f) {
            auto sh = weak.lock();
            if (!sh || static_cast<webrtc::TransformableVideoFrameInterface&>(f).IsKeyFrame()) return true;
            int n = sh->dropFrames.load();
            while (n > 0 && !sh->dropFrames.compare_exchange_weak(n, n - 1)) {
            }
            return n <= 0;
          }));
      shared->canDrop.store(true);
    }
    videoOut = std::make_shared<VideoOutImpl>(shared, source);
    return {};
  }

  // The stack's per-resolution ceiling would otherwise cap the stream below
  // what the estimator allows. Applying the local answer resets the sender's
  // encodings, so this runs after it.
  Status applySendLimits() {
    if (!sender) return {};
    Rates r = ratesFor(cfg.VideoBitrateKbps);
    auto params = sender->GetParameters();
    for (auto& enc : params.encodings) {
      enc.max_bitrate_bps = r.max;
      enc.min_bitrate_bps = r.min;
    }
    params.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    if (auto e = sender->SetParameters(params); !e.ok()) return Fail(stackError(e));
    return {};
  }

  void fireVideoSend() {
    std::shared_ptr<VideoOut> out;
    std::function<void(std::shared_ptr<VideoOut>)> fn;
    {
      std::lock_guard lock(mu);
      fn = shared->callback(&Callbacks::OnVideoSendReady);
      if (videoFired || !videoOut || !fn) return;
      videoFired = true;
      out = videoOut;
    }
    fn(out);
  }

  void reportPath() {
    std::weak_ptr<Impl> weak = weak_from_this();
    pc->GetStats(::rtc::make_ref_counted<StatsObserver>([weak](const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) {
      auto self = weak.lock();
      if (!self || !r) return;
      std::string local, remote;
      for (const auto* t : r->GetStatsOfType<webrtc::RTCTransportStats>()) {
        if (!t->selected_candidate_pair_id.is_defined()) continue;
        const auto* pair = r->GetAs<webrtc::RTCIceCandidatePairStats>(*t->selected_candidate_pair_id);
        if (!pair || !pair->local_candidate_id.is_defined() || !pair->remote_candidate_id.is_defined()) continue;
        const auto* lc = r->GetAs<webrtc::RTCLocalIceCandidateStats>(*pair->local_candidate_id);
        const auto* rc = r->GetAs<webrtc::RTCRemoteIceCandidateStats>(*pair->remote_candidate_id);
        if (!lc || !rc || !lc->candidate_type.is_defined() || !rc->candidate_type.is_defined()) continue;
        local = *lc->candidate_type;
        remote = *rc->candidate_type;
        break;
      }
      if (local.empty() || remote.empty()) return;
      std::string detail = local + "/" + remote;
      bool relayed = local == "relay" || remote == "relay";
      if (relayed)
        Logf("rtc[%s]: ruta = vía relay TURN [%s]", self->peer(), detail);
      else
        Logf("rtc[%s]: ruta = directa P2P [%s]", self->peer(), detail);
      if (auto fn = self->shared->callback(&Callbacks::OnPath)) fn(relayed, detail);
    }).get());
  }

  void sendPLI() {
    ::rtc::scoped_refptr<webrtc::VideoTrackInterface> t;
    {
      std::lock_guard lock(mu);
      t = vidTrack;
    }
    if (t) t->GetSource()->GenerateKeyFrame();
  }

  // A keyframe request for loss or a stall, at most one a second.
  void requestPLI(const std::string& reason) {
    auto now = std::chrono::steady_clock::now();
    if (lastPLI && now - *lastPLI < kLossRequestInterval) return;
    lastPLI = now;
    Logf("rtc[%s]: %s, pidiendo keyframe (PLI)", peer(), reason);
    sendPLI();
  }

  // Called on the stack's receive thread for every frame that came in
  // complete: when it starts a stall mark, checks the mark on the signalling
  // thread once the stall time has passed.
  void frameArrived() {
    auto gen = shared->frameArrived();
    if (!gen) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    signalingThread()->PostDelayedTask(
        [weak, g = *gen] {
          auto self = weak.lock();
          if (!self || self->closed || self->vidDown.load()) return;
          if (self->shared->stillStuck(g)) self->requestPLI("frame incompleto atascado");
        },
        webrtc::TimeDelta::Millis(std::chrono::duration_cast<std::chrono::milliseconds>(kStallAfter).count()));
  }

  // Keyframe requests 300, 900 and 2100 ms after the track arrived, while no
  // frame has been delivered.
  void scheduleStartupKeyframes(int step) {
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

  // --- PeerConnectionObserver (signalling thread) -----------------------

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnRenegotiationNeeded() override {}

  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    if (!closed) registerChannel(dc);
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    if (!c || closed) return;
    std::string line;
    if (!c->ToString(&line)) {
      Logf("rtc: marshal candidato: %v", base::Error("el candidato no se pudo escribir"));
      return;
    }
    nlohmann::ordered_json j;
    j["candidate"] = line;
    j["sdpMid"] = c->sdp_mid();
    j["sdpMLineIndex"] = c->sdp_mline_index();
    const std::string& ufrag = c->candidate().username();
    if (ufrag.empty())
      j["usernameFragment"] = nullptr;
    else
      j["usernameFragment"] = ufrag;
    std::string json;
    try {
      json = j.dump();
    } catch (const std::exception& e) {
      Logf("rtc: marshal candidato: %v", base::Error(e.what()));
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!descSent) {
        outCands.push_back(std::move(json));
        return;
      }
    }
    sendCandidate(json);
  }

  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState s) override {
    Logf("rtc[%s]: estado ICE = %s", peer(), str(webrtc::PeerConnectionInterface::AsString(s)));
  }

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    std::string name = str(webrtc::PeerConnectionInterface::AsString(s));
    reportState(name);
  }

  void reportState(const std::string& name) {
    if (name == "closed") {
      if (closedReported) return;
      closedReported = true;
    }
    Logf("rtc[%s]: estado conexión = %s", peer(), name);
    if (name == "connected") {
      fireVideoSend();
      reportPath();
    }
    if (auto fn = shared->callback(&Callbacks::OnState)) fn(name);
  }

  void OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) override {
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
        ::rtc::make_ref_counted<FrameTap>([weak](webrtc::TransformableFrameInterface&) {
          if (auto self = weak.lock()) self->frameArrived();
          return true;
        }));
    vidDown.store(false);
    haveTrack.store(true);
    for (const auto& c : t->receiver()->GetParameters().codecs) {
      if (c.kind == cricket::MEDIA_TYPE_VIDEO && (c.name == "VP9" || c.name == "H264")) {
        shared->reportCodec("video/" + c.name);
        break;
      }
    }
    scheduleStartupKeyframes(0);
  }

  // --- shutdown ------------------------------------------------------------

  void closeNow() {
    if (closed) return;
    closed = true;
    pc->Close();
    reportState("closed");
  }

  void shutdown() {
    closeNow();
    for (auto& w : watches) w->track->UnregisterObserver(w.get());
    watches.clear();
    std::vector<std::shared_ptr<Channel>> all;
    {
      std::lock_guard lock(mu);
      all.swap(allChannels);
      channels.clear();
      vidTrack = nullptr;
    }
    for (auto& ch : all) ch->dc->UnregisterObserver();
    pc = nullptr;
    factory = nullptr;
    worker = nullptr;
    network = nullptr;
  }
};

namespace {

using Impl = Session::Impl;

// Runs op on the signalling thread. From another thread, waits for its result;
// on the signalling thread itself it cannot wait, so failures are logged.
Status runNegotiation(const std::shared_ptr<Impl>& impl, const char* what,
                      std::function<void(const std::shared_ptr<Impl>&, Done)> op) {
  ::rtc::Thread* sig = signalingThread();
  if (sig->IsCurrent()) {
    std::string peer = impl->peer();
    std::string step = what;
    op(impl, [peer, step](Status st) {
      if (!st) Logf("rtc[%s]: %s: %v", peer, step, st.error());
    });
    return {};
  }
  auto prom = std::make_shared<std::promise<Status>>();
  auto fut = prom->get_future();
  auto once = std::make_shared<std::once_flag>();
  Done done = [prom, once](Status st) { std::call_once(*once, [&] { prom->set_value(std::move(st)); }); };
  std::weak_ptr<Impl> weak = impl;
  sig->PostTask([weak, op, done] {
    auto self = weak.lock();
    if (!self || self->closed) return done(Fail("sesión cerrada"));
    op(self, done);
  });
  if (fut.wait_for(kNegotiationTimeout) != std::future_status::ready)
    return Fail(Errorf("rtc: %s no terminó en %v", what, kNegotiationTimeout));
  return fut.get();
}

// Runs fn on the signalling thread and returns its result.
template <class F>
auto onSignaling(F&& fn) {
  ::rtc::Thread* sig = signalingThread();
  if (sig->IsCurrent()) return fn();
  return sig->BlockingCall(std::forward<F>(fn));
}

}  // namespace

// ---------------------------------------------------------------------------

void SetLoopbackCandidatesForTesting(bool on) { gLoopback.store(on); }

void SetFrameLossForTesting(bool on) { gFrameLoss.store(on); }

bool DropVideoFramesForTesting(VideoOut& out, int n) {
  auto* impl = dynamic_cast<VideoOutImpl*>(&out);
  if (!impl || !impl->shared().canDrop.load()) return false;
  impl->shared().dropFrames.fetch_add(n);
  return true;
}

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->shared->cbMu);
    impl_->shared->cb = Callbacks{};
  }
  ::rtc::Thread* sig = signalingThread();
  if (sig->IsCurrent()) {
    // Possibly inside one of the connection's own callbacks: finish later.
    sig->PostTask([impl = std::move(impl_)] { impl->shutdown(); });
    return;
  }
  sig->BlockingCall([&] {
    impl_->shutdown();
    impl_.reset();
  });
}

base::Result<std::shared_ptr<Session>> Session::New(Config cfg, std::string peerID, SendFunc send) {
  Runtime& rt = runtime();
  auto impl = std::make_shared<Impl>();
  impl->shared->peerID = std::move(peerID);
  impl->shared->sendMime = sendMime(cfg);
  if (impl->shared->sendMime != "video/VP9" && impl->shared->sendMime != "video/H264")
    return Fail(Errorf("códec de vídeo no soportado: %s", impl->shared->sendMime));
  impl->send = std::move(send);
  impl->cfg = std::move(cfg);

  impl->network = ::rtc::Thread::CreateWithSocketServer();
  impl->network->SetName("talvo-rtc-network", nullptr);
  impl->worker = ::rtc::Thread::Create();
  impl->worker->SetName("talvo-rtc-worker", nullptr);
  if (!impl->network->Start() || !impl->worker->Start()) return Fail("no se pudieron iniciar los hilos WebRTC");

  auto status = onSignaling([&]() -> Status {
    impl->factory = webrtc::CreatePeerConnectionFactory(
        impl->network.get(), impl->worker.get(), rt.signaling.get(), ::rtc::scoped_refptr<webrtc::AudioDeviceModule>(&rt.audio),
        webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
        std::make_unique<EncoderFactory>(impl->shared), std::make_unique<DecoderFactory>(impl->shared), nullptr,
        nullptr);
    if (!impl->factory) return Fail("no se pudo crear la fábrica WebRTC");
    webrtc::PeerConnectionFactoryInterface::Options opts;
    if (gLoopback.load()) opts.network_ignore_mask = 0;
    impl->factory->SetOptions(opts);

    webrtc::PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : impl->cfg.ICEServers) {
      webrtc::PeerConnectionInterface::IceServer is;
      is.urls = s.urls;
      is.username = s.username;
      is.password = s.credential;
      rc.servers.push_back(std::move(is));
    }
    rc.type = impl->cfg.ForceRelay ? webrtc::PeerConnectionInterface::kRelay : webrtc::PeerConnectionInterface::kAll;
    rc.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;

    webrtc::PeerConnectionDependencies deps(impl.get());
    auto pc = impl->factory->CreatePeerConnectionOrError(rc, std::move(deps));
    if (!pc.ok()) return Fail(stackError(pc.error()));
    impl->pc = pc.MoveValue();

    Rates r = ratesFor(impl->cfg.VideoBitrateKbps);
    webrtc::BitrateSettings bs;
    bs.min_bitrate_bps = r.min;
    bs.start_bitrate_bps = r.start;
    bs.max_bitrate_bps = r.max;
    if (auto e = impl->pc->SetBitrate(bs); !e.ok()) return Fail(stackError(e));
    return {};
  });
  if (!status) {
    onSignaling([&] {
      impl->pc = nullptr;
      impl->factory = nullptr;
      impl->worker = nullptr;
      impl->network = nullptr;
    });
    return Fail(status.error());
  }
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

void Session::SetCallbacks(Callbacks cb) {
  std::lock_guard lock(impl_->shared->cbMu);
  impl_->shared->cb = std::move(cb);
}

const std::string& Session::peerID() const { return impl_->peer(); }

Status Session::Offer(std::vector<std::string> labels) {
  if (labels.empty()) labels.push_back("control");
  {
    std::lock_guard lock(impl_->mu);
    impl_->offerer = true;
  }
  Status made = onSignaling([&]() -> Status {
    if (impl_->closed) return Fail("sesión cerrada");
    for (const auto& label : labels) {
      webrtc::DataChannelInit init;
      auto dc = impl_->pc->CreateDataChannelOrError(label, &init);
      if (!dc.ok()) return Fail(stackError(dc.error()));
      impl_->registerChannel(dc.MoveValue());
    }
    if (impl_->cfg.RecvVideo) {
      webrtc::RtpTransceiverInit init;
      init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
      auto t = impl_->pc->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
      if (!t.ok()) return Fail(stackError(t.error()));
    }
    return {};
  });
  if (!made) return made;
  return runNegotiation(impl_, "oferta", [](const std::shared_ptr<Impl>& s, Done d) {
    s->sendDescription(true, false, std::move(d));
  });
}

Status Session::Restart() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->offerer) return Fail("Restart solo válido en el oferente");
  }
  Logf("rtc[%s]: reiniciando ICE", impl_->peer());
  return runNegotiation(impl_, "reinicio ICE", [](const std::shared_ptr<Impl>& s, Done d) {
    s->sendDescription(true, true, std::move(d));
  });
}

Status Session::HandleSignal(const protocol::Signal& sig) {
  if (sig.kind == protocol::kind::kOffer) {
    std::string sdp = sig.sdp;
    return runNegotiation(impl_, "oferta remota", [sdp](const std::shared_ptr<Impl>& s, Done d) {
      s->handleOffer(sdp, std::move(d));
    });
  }
  if (sig.kind == protocol::kind::kAnswer) {
    std::string sdp = sig.sdp;
    return runNegotiation(impl_, "respuesta remota", [sdp](const std::shared_ptr<Impl>& s, Done d) {
      s->applyRemote(webrtc::SdpType::kAnswer, sdp, std::move(d));
    });
  }
  if (sig.kind == protocol::kind::kCandidate) {
    return onSignaling([&]() -> Status {
      if (impl_->closed) return Fail("sesión cerrada");
      return impl_->handleCandidate(sig.candidate);
    });
  }
  return Fail(Errorf("señal desconocida: %s", sig.kind));
}

Status Session::SendData(const std::string& label, std::span<const uint8_t> data) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it != impl_->channels.end()) dc = it->second->dc;
  }
  if (!dc) return Fail(Errorf("canal %q no disponible", label));
  // Check and send in one step on the signalling thread, so that no other
  // sender fills the queue in between.
  return onSignaling([&]() -> Status {
    if (dc->state() != webrtc::DataChannelInterface::kOpen)
      return Fail(Errorf("canal %q no está abierto (%s)", label,
                         webrtc::DataChannelInterface::DataStateString(dc->state())));
    uint64_t queued = dc->buffered_amount();
    if (queued + data.size() > kMaxBufferedBytes)
      return Fail(Errorf("canal %q saturado: %d bytes en cola", label, queued));
    if (!dc->Send(webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), true)))
      return Fail(Errorf("canal %q: el envío falló", label));
    return {};
  });
}

uint64_t Session::BufferedAmount(const std::string& label) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it != impl_->channels.end()) dc = it->second->dc;
  }
  return dc ? dc->buffered_amount() : 0;
}

Status Session::Close() {
  ::rtc::Thread* sig = signalingThread();
  if (sig->IsCurrent()) {
    // Inside a callback of the connection: close right after it returns.
    std::weak_ptr<Impl> weak = impl_;
    sig->PostTask([weak] {
      if (auto self = weak.lock()) self->closeNow();
    });
    return {};
  }
  sig->BlockingCall([&] { impl_->closeNow(); });
  return {};
}

bool Session::RequestKeyframe() {
  if (!impl_->haveTrack.load() || impl_->vidDown.load()) return false;
  return onSignaling([&] {
    if (impl_->closed) return false;
    impl_->sendPLI();
    return true;
  });
}

namespace {

// The connection's statistics; null when they do not come in time or when
// called on the signalling thread, which cannot wait for them.
::rtc::scoped_refptr<const webrtc::RTCStatsReport> stats(const std::shared_ptr<Impl>& impl) {
  ::rtc::Thread* sig = signalingThread();
  if (sig->IsCurrent()) return nullptr;
  auto prom = std::make_shared<std::promise<::rtc::scoped_refptr<const webrtc::RTCStatsReport>>>();
  auto fut = prom->get_future();
  bool started = sig->BlockingCall([&] {
    if (impl->closed || !impl->pc) return false;
    impl->pc->GetStats(::rtc::make_ref_counted<StatsObserver>(
                           [prom](const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) { prom->set_value(r); })
                           .get());
    return true;
  });
  if (!started || fut.wait_for(kQueryTimeout) != std::future_status::ready) return nullptr;
  return fut.get();
}

}  // namespace

std::pair<int64_t, int64_t> Session::VideoRxStats() {
  if (impl_->haveTrack.load()) {
    if (auto r = stats(impl_)) {
      int64_t pkts = 0;
      for (const auto* s : r->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
        if (s->kind.is_defined() && *s->kind == "video" && s->packets_received.is_defined())
          pkts += static_cast<int64_t>(*s->packets_received);
      }
      // Counters never go back, also across a later track.
      int64_t prev = impl_->shared->packets.load();
      while (pkts > prev && !impl_->shared->packets.compare_exchange_weak(prev, pkts)) {
      }
    }
  }
  return {impl_->shared->packets.load(), impl_->shared->frames.load()};
}

bool Session::VideoAlive() { return !impl_->vidDown.load(); }

double Session::RTTms() {
  auto r = stats(impl_);
  if (!r) return impl_->lastRTT.load();
  for (const auto* p : r->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    if (p->nominated.is_defined() && *p->nominated && p->current_round_trip_time.is_defined() &&
        *p->current_round_trip_time > 0) {
      double ms = *p->current_round_trip_time * 1000;
      impl_->lastRTT.store(ms);
      return ms;
    }
  }
  return 0;
}

}  // namespace talvo::rtc
