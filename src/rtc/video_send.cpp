// The outgoing video: encoded frames travel through the stack as native
// frame buffers and leave the pass-through encoder unchanged.
#include <api/video/encoded_image.h>
#include <api/video/video_frame.h>
#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/video_encoder.h>
#include <common_video/h264/h264_common.h>
#include <common_video/h264/sps_parser.h>
#include <media/base/adapted_video_track_source.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/time_utils.h>

#include <condition_variable>
#include <optional>

#include "base/clock.h"
#include "rtc/session_impl.h"

namespace talvo::rtc {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Status;

namespace {

// Send blocks its caller for up to this long per attempt, waiting for the stack to encode or
// release the frame; after that the frame counts as lost.
constexpr auto kFrameHandOverTimeout = std::chrono::seconds(2);
// How long, and how often, a keyframe dropped before the stack's encoder
// first ran is offered again.
constexpr auto kStartUpRetryFor = std::chrono::seconds(1);
constexpr auto kStartUpRetryEvery = std::chrono::milliseconds(5);

// Read once, when the video track is created: switching it later does not change a track that
// already exists.
std::atomic<bool> gFrameLoss{false};

// ---------------------------------------------------------------------------
// What the bytes of an encoded frame say about it.

struct FrameShape {
  // Stays false when the bytes cannot be read as a keyframe, so a damaged or truncated frame is
  // treated as a delta frame.
  bool key = false;
  int width = 0;   // 0 when the frame does not say
  int height = 0;
};

// Reads bits from the most significant down. Reading past the end gives 0 and clears ok() for
// good, so a parser may read a whole header and check once at the end. For the byte 0x82 (1000
// 0010), Read(2) gives 2 and the next Read(1) gives 0.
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
  // A VP9 frame starts with the bits 10. The byte 0x82 then gives profile 0, no existing frame
  // shown and frame type 0, a keyframe; 0x86 has the frame type bit set, a delta frame, and the
  // parse ends there without a size.
  if (br.Read(2) != 2) return s;
  uint32_t profile = br.Read(1);
  profile |= br.Read(1) << 1;
  if (profile == 3) br.Read(1);
  if (br.Read(1)) return s;  // shows an existing frame
  s.key = br.Read(1) == 0;
  if (!s.key) return s;
  br.Read(2);  // show_frame, error_resilient_mode
  // The sync code confirms the keyframe. It also catches a truncated header: the missing bits read
  // as 0, which looks like frame type 0, but then the code does not match and key goes back to
  // false.
  if (br.Read(24) != 0x498342) {
    s.key = false;
    return s;
  }
  if (profile >= 2) br.Read(1);
  uint32_t colorSpace = br.Read(3);
  // Colour space 7 is RGB, which carries no range bit or subsampling bits. The number of bits
  // skipped here must match the profile exactly, or the size below is read from the wrong
  // position.
  if (colorSpace != 7) {
    br.Read(1);
    if (profile == 1 || profile == 3) br.Read(3);
  } else if (profile == 1 || profile == 3) {
    br.Read(1);
  }
  // The header stores each dimension minus one: 1919 means a width of 1920. If the data ends
  // within these fields the frame stays a keyframe, but its size stays 0 and Send keeps the last
  // known one.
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
    // The type is in the first payload byte, so an empty unit must be skipped before p[0] is read.
    if (n.payload_size == 0) continue;
    const uint8_t* p = d.data() + n.payload_start_offset;
    auto type = webrtc::H264::ParseNaluType(p[0]);
    if (type == webrtc::H264::NaluType::kIdr) s.key = true;
    if (type == webrtc::H264::NaluType::kSps && n.payload_size > 1) {
      // The parser wants the bytes after the one-byte unit header. If it cannot read the SPS, the
      // size is left as it was.
      if (auto sps = webrtc::SpsParser::ParseSps(p + 1, n.payload_size - 1)) {
        s.width = static_cast<int>(sps->width);
        s.height = static_cast<int>(sps->height);
      }
    }
  }
  return s;
}

// ---------------------------------------------------------------------------

// buffers and leave the pass-through encoder unchanged.

// Settles once the frame reached the encoder or was dropped on the way.
class HandOver {
 public:
  // kEncoded means the frame got as far as the encoder's callback, even when that callback failed;
  // the error text tells the two apart. kDropped means it was released or refused before that.
  enum State { kPending, kEncoded, kDropped };
  void Settle(State s, std::string err = {}) {
    std::lock_guard lock(mu_);
    // The first result stands. The buffer's destructor reports kDropped for a frame that was
    // encoded too, and that late report must not replace kEncoded.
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

// Carries one encoded frame through the stack disguised as a raw picture. It owns a copy of the
// bytes, so the caller's span need not outlive Send, even if Send stops waiting while the stack
// still holds the buffer.
class EncodedBuffer : public webrtc::VideoFrameBuffer {
 public:
  EncodedBuffer(std::span<const uint8_t> data, FrameShape shape, std::shared_ptr<HandOver> h)
      : data_(data.begin(), data.end()), shape_(shape), handOver_(std::move(h)) {}
  // The stack does not announce a frame it discards, it just lets go of it. Losing the last
  // reference without an earlier Settle is therefore how a drop is noticed.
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
  // Shared with the waiting Send, because either side may finish first: Send can time out while
  // the buffer lives on.
  std::shared_ptr<HandOver> handOver_;
};

class FrameSource : public ::rtc::AdaptedVideoTrackSource {
 public:
  // OnFrame is protected in the base class; this opens it to VideoOutImpl.
  void Push(const webrtc::VideoFrame& f) { OnFrame(f); }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
};

// Stands where the stack expects a real encoder: it takes the bytes out of the EncodedBuffer,
// wraps them as an encoded image with the codec details the packetizer needs, and settles the
// HandOver that Send waits on. It cannot produce a keyframe itself, so such requests are passed on
// through Shared.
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
    base::StackCallbackScope inStack;
    auto buf = frame.video_frame_buffer();
    if (buf->type() != webrtc::VideoFrameBuffer::Type::kNative) return WEBRTC_VIDEO_CODEC_ERROR;
    // Only this file makes native buffers.
    auto* enc = static_cast<EncodedBuffer*>(buf.get());
    bool keyWanted = types && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kVideoFrameKey;
    // The frame still goes out as it is; the request is for a later one. A frame that is already a
    // keyframe answers it, so nothing is passed on.
    if (keyWanted && !enc->key()) shared_->keyframeWanted();
    if (!cb_) {
      // After Release, or before a callback is registered, there is nowhere to send the frame.
      // Settling here wakes Send without waiting for the stack to release the buffer.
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
      // In flexible mode the references are stated per frame: a keyframe has none, a delta frame
      // has one, the picture just before it (p_diff 1). The stream handed to Send has to be
      // encoded that way for this to hold.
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
      // Settled as kEncoded so that Send returns this error instead of offering the frame again.
      enc->handOver().Settle(HandOver::kEncoded, "el envío del frame de vídeo falló");
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    enc->handOver().Settle(HandOver::kEncoded);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& p) override {
    // The rate is stored before the flag, so a reader that sees haveEstimate set also finds a
    // rate.
    shared_->targetBps.store(static_cast<int64_t>(p.target_bitrate.get_sum_bps()));
    shared_->haveEstimate.store(true);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    // Without this the stack would convert the frame through ToI420, which returns null here.
    info.supports_native_handle = true;
    info.has_trusted_rate_controller = true;
    // The bytes are already encoded, so the stack has no picture to scale down when quality drops.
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

class EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit EncoderFactory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Offers just the codec this session sends, so negotiation cannot settle on one whose bytes Send
  // does not get.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {formatFor(shared_->sendMime)}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& f) override {
    return std::make_unique<PassThroughEncoder>(shared_, f.name == "H264");
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

webrtc::SdpVideoFormat formatFor(const std::string& mime) {
  if (isH264(mime)) {
    // Packetization mode 1 goes with the NonInterleaved mode that the encoder sets on its H.264
    // frames. A mime that is not H.264 gets VP9 profile 0.
    return webrtc::SdpVideoFormat(
        "H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}});
  }
  return webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}});
}

std::unique_ptr<webrtc::VideoEncoderFactory> NewEncoderFactory(std::shared_ptr<Shared> shared) {
  return std::make_unique<EncoderFactory>(std::move(shared));
}

// ---------------------------------------------------------------------------

class VideoOutImpl : public VideoOut {
 public:
  VideoOutImpl(std::shared_ptr<Shared> shared, ::rtc::scoped_refptr<FrameSource> source)
      : shared_(std::move(shared)), source_(std::move(source)) {}

  // Wraps the frame in a native buffer, pushes it into the track's source and blocks until the
  // HandOver settles or times out. An empty frame or a failed send returns an error; a frame lost
  // on the way returns success and asks for a keyframe instead, since the caller can go on with
  // the next one.
  Status Send(std::span<const uint8_t> frame, int durMs) override {
    if (frame.empty()) return Fail("frame de vídeo vacío");
    FrameShape shape = isH264(shared_->sendMime) ? shapeH264(frame) : shapeVP9(frame);
    int64_t tsUs;
    {
      std::lock_guard lock(mu_);
      // Delta frames usually do not state a size, so they take that of the last frame that did;
      // before one has, it is 640x480.
      if (shape.width > 0) {
        width_ = shape.width;
        height_ = shape.height;
      }
      shape.width = width_;
      shape.height = height_;
      // The stack drops frames whose capture time does not advance.
      if (nextUs_ == 0) nextUs_ = ::rtc::TimeMicros();
      tsUs = nextUs_;
      // Times run on from the first frame by the given durations, not by the clock: 16 ms adds
      // 16000 µs, and 0 or less counts as 1 ms so that the time still advances.
      nextUs_ += static_cast<int64_t>(std::max(durMs, 1)) * 1000;
    }
    // Until the stack has its first bitrate (right after "connected", before
    // the route is up) its encoder is paused and drops every frame that
    // reaches it, so the one the viewer must start from, a keyframe, is sent
    // again a little later instead of being lost.
    base::Clock& clock = base::SystemClock();
    // Set once, at the first Send, so the second for retries is shared by all frames sent until
    // one gets through.
    if (!started_.load() && !startBy_) startBy_ = clock.Now() + kStartUpRetryFor;
    while (true) {
      // A settled HandOver cannot be reused, so a retry needs a new one, and a new buffer with it.
      auto handOver = std::make_shared<HandOver>();
      {
        auto buf = ::rtc::make_ref_counted<EncodedBuffer>(frame, shape, handOver);
        auto vf = webrtc::VideoFrame::Builder()
                      .set_video_frame_buffer(buf)
                      .set_timestamp_us(tsUs)
                      .set_rotation(webrtc::kVideoRotation_0)
                      .build();
        // No reference may be left here once this block ends (vf goes with it). One kept during
        // the wait would hold off the buffer's destructor, and a dropped frame would look like a
        // timeout.
        buf = nullptr;
        source_->Push(vf);
      }
      std::string err;
      const auto state =
          handOver->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFrameHandOverTimeout), &err);
      if (state == HandOver::kEncoded) {
        started_.store(true);
        if (!err.empty()) return Fail(err);
        return {};
      }
      // A delta frame is not retried: without the keyframe before it the viewer could not decode
      // it. startBy_ holds a value here, because started_ does not go back to false and was false
      // when this call began.
      if (state == HandOver::kDropped && !started_.load() && shape.key &&
          clock.Now() + kStartUpRetryEvery < *startBy_) {
        clock.SleepFor(std::stop_token{}, kStartUpRetryEvery);
        std::lock_guard lock(mu_);
        tsUs += std::chrono::duration_cast<std::chrono::microseconds>(kStartUpRetryEvery).count();
        // The retry needs a later capture time, and the next frame must come after it. With a 16
        // ms frame at T, one retry moves it to T+5 ms and the next frame from T+16 to T+21 ms.
        nextUs_ = std::max(nextUs_, tsUs + static_cast<int64_t>(std::max(durMs, 1)) * 1000);
        continue;
      }
      // Lost before it left (closed connection, network paused): the
      // frames after it cannot be decoded without a new keyframe.
      shared_->keyframeWanted();
      return {};
    }
  }

  // Reading clears the request, so it is reported once however often it was made in between.
  bool KeyframeRequested() override { return shared_->kf.exchange(false); }

  void OnKeyframeRequest(std::function<void()> f) override {
    std::shared_ptr<const std::function<void()>> hook;
    // An empty function leaves the pointer null, which removes the current hook.
    if (f) hook = std::make_shared<const std::function<void()>>(std::move(f));
    std::lock_guard lock(shared_->kfHookMu);
    shared_->kfHook.swap(hook);  // the old one goes after the lock
  }

  Shared& shared() { return *shared_; }

  int TargetBitrateKbps() override {
    // 0 means that the stack has not given a bitrate yet, or that the rate is below 1 kbps.
    if (!shared_->haveEstimate.load()) return 0;
    return static_cast<int>(shared_->targetBps.load() / 1000);
  }

 private:
  std::shared_ptr<Shared> shared_;
  ::rtc::scoped_refptr<FrameSource> source_;
  std::mutex mu_;
  std::atomic<bool> started_{false};  // a frame reached the encoder
  std::optional<base::Clock::TimePoint> startBy_;  // Send's task only
  int width_ = 640;
  int height_ = 480;
  int64_t nextUs_ = 0;
};

// Does nothing once the track exists. videoOut is set last, so after a failure it is still null
// and fireVideoSend has nothing to hand out.
Status Session::Impl::ensureVideoTrack() {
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
          // Takes one from the count without letting it fall below 0, even if a test adds to it
          // meanwhile. With a count of 2, the next two delta frames get false and the third gets
          // true; keyframes do not use up the count.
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
Status Session::Impl::applySendLimits() {
  if (!sender) return {};
  Rates r = ratesFor(cfg.VideoBitrateKbps);
  // SetParameters accepts only parameters that come from a preceding GetParameters on the same
  // sender, so they are read, changed and written back.
  auto params = sender->GetParameters();
  for (auto& enc : params.encodings) {
    enc.max_bitrate_bps = r.max;
    enc.min_bitrate_bps = r.min;
  }
  // Frames arrive already encoded at a fixed size, so lowering the resolution is not open to the
  // stack.
  params.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  if (auto e = sender->SetParameters(params); !e.ok()) return Fail(stackError(e));
  return {};
}

// Hands the VideoOut to the callback once. While the track or the callback is absent it returns
// without setting videoFired, so a later call can still deliver it.
void Session::Impl::fireVideoSend() {
  std::shared_ptr<VideoOut> out;
  std::function<void(std::shared_ptr<VideoOut>)> fn;
  {
    std::lock_guard lock(mu);
    fn = shared->callback(&Callbacks::OnVideoSendReady);
    if (videoFired || !videoOut || !fn) return;
    videoFired = true;
    out = videoOut;
  }
  // Called after mu is released, so the callback may use methods that take mu.
  fn(out);
}

void SetFrameLossForTesting(bool on) { gFrameLoss.store(on); }

// Returns false for another kind of VideoOut, or when the track was created without the frame loss
// hook. Repeated calls add up.
bool DropVideoFramesForTesting(VideoOut& out, int n) {
  auto* impl = dynamic_cast<VideoOutImpl*>(&out);
  if (!impl || !impl->shared().canDrop.load()) return false;
  impl->shared().dropFrames.fetch_add(n);
  return true;
}

}  // namespace talvo::rtc
