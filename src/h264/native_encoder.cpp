/*
 * Encodes planar pictures with the first FFmpeg encoder from a list of names that opens. For each
 * candidate openCodec chooses the profiles, and tryOpen fills a fresh context, sets the private
 * options and opens it, so one failed attempt leaves no settings behind for the next. Encode lends
 * the caller's planes to a single reused frame, sends it and fetches at most one packet. The
 * quality mode fixed at opening also decides which rates SetBitrate writes later.
 */
#include "h264/native_encoder.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <new>

#include "base/format.h"
#include "h264/av_owners.h"

namespace talvo::h264 {

namespace {

// At 30 pictures a second this is one regular keyframe every 20 seconds; others come from
// forceKey.
constexpr int kGopSize = 600;
constexpr int kQMin = 2;
constexpr int kQMax = 30;
constexpr int kSlices = 4;
// The library reports quality in lambda units, 118 per quantiser step.
constexpr int kLambdaPerQ = 118;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

int QualityRC(std::string_view encoderName, bool forceCBR) {
  if (forceCBR) return 0;
  return contains(encoderName, "nvenc") ? 1 : 0;
}

std::vector<PrivateOption> LowLatencyOptions(std::string_view encoderName, int quality, int cq,
                                             std::string_view nvencPreset, int nvencAQ) {
  std::vector<PrivateOption> o;
  if (contains(encoderName, "nvenc")) {
    o.push_back({"preset", std::string(nvencPreset)});
    o.push_back({"tune", "ull"});
    o.push_back({"delay", "0"});
    o.push_back({"rc", quality ? "vbr" : "cbr"});
    if (quality) o.push_back({"cq", base::Sprintf("%f", static_cast<double>(cq))});
    o.push_back({"zerolatency", "1"});
    o.push_back({"multipass", "qres"});
    o.push_back({"spatial-aq", "1"});
    o.push_back({"aq-strength", base::Sprintf("%d", nvencAQ)});
    o.push_back({"forced-idr", "1"});
  } else if (contains(encoderName, "amf")) {
    o.push_back({"usage", "ultralowlatency"});
    o.push_back({"quality", "speed"});
    o.push_back({"rc", "cbr"});
    o.push_back({"forced_idr", "1"});
  }
  // Media Foundation ("_mf") and any other encoder run with their own defaults.
  return o;
}

struct NativeEncoder::State {
  av::Context ctx;
  av::Frame frame;
  av::Packet pkt;
  int w = 0;
  int h = 0;
  int pts = 0;
  int quality = 0;
  int lastQ = 0;
  bool chroma444 = false;
};

namespace {

// Opens `codec` with one profile; on failure nothing stays allocated.
bool tryOpen(const AVCodec* codec, const OpenParams& p, int profile, av::Context* out,
             int* quality) {
  av::Context c(avcodec_alloc_context3(codec));
  if (!c) return false;
  const int q = QualityRC(codec->name, p.forceCBR);
  const int64_t rate = static_cast<int64_t>(p.kbps) * 1000;
  c->width = p.w;
  c->height = p.h;
  c->pix_fmt = p.chroma444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  // One tick is a millisecond, which lets Encode add durMs to the timestamp directly.
  c->time_base = AVRational{1, 1000};
  c->framerate = AVRational{p.fps > 0 ? p.fps : 30, 1};
  c->gop_size = kGopSize;
  // B-frames refer to later pictures, so the encoder would have to hold output back.
  c->max_b_frames = 0;
  c->has_b_frames = 0;
  // Quality mode sets no average rate, only the cap below; SetBitrate keeps to the same split.
  c->bit_rate = q ? 0 : rate;
  c->rc_max_rate = rate;
  // The buffer holds one second at the maximum rate: 2000 kbps gives 2,000,000 bits.
  c->rc_buffer_size = static_cast<int>(rate);
  c->qmin = kQMin;
  c->qmax = kQMax;
  c->slices = kSlices;
  c->profile = profile;
  // The results are not checked: an option an encoder lacks has no effect.
  for (const PrivateOption& o : LowLatencyOptions(codec->name, q, p.cq, p.nvencPreset, p.nvencAQ))
    av_opt_set(c->priv_data, o.key.c_str(), o.value.c_str(), 0);
  // These come after the defaults, so an extra option with the same key replaces the default
  // value.
  for (const PrivateOption& o : p.extraOptions)
    av_opt_set(c->priv_data, o.key.c_str(), o.value.c_str(), 0);
  // The options must be in place by now, as opening is what applies them. The outputs are written
  // only after success.
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
  *out = std::move(c);
  *quality = q;
  return true;
}

// 4:4:4 tries High 4:4:4 Predictive only; 4:2:0 tries High, then Constrained Baseline.
bool openCodec(const AVCodec* codec, const OpenParams& p, av::Context* out, int* quality) {
  if (p.chroma444) return tryOpen(codec, p, kProfileHigh444Predictive, out, quality);
  return tryOpen(codec, p, kProfileHigh, out, quality) ||
         tryOpen(codec, p, kProfileConstrainedBaseline, out, quality);
}

}  // namespace

std::unique_ptr<NativeEncoder> NativeEncoder::New(const std::vector<std::string>& names,
                                                  const OpenParams& p) {
  auto s = std::make_unique<State>();
  for (const std::string& name : names) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) continue;
    if (openCodec(codec, p, &s->ctx, &s->quality)) break;
  }
  // Also reached with an empty list, or when the library knows none of the names.
  if (!s->ctx) return nullptr;
  s->frame.reset(av_frame_alloc());
  s->pkt.reset(av_packet_alloc());
  if (!s->frame || !s->pkt) return nullptr;
  // The frame gets a format and a size but no buffers of its own; Encode supplies the planes for
  // each picture.
  s->frame->format = s->ctx->pix_fmt;
  s->frame->width = p.w;
  s->frame->height = p.h;
  s->w = p.w;
  s->h = p.h;
  s->chroma444 = p.chroma444;
  s->pts = 0;
  return std::unique_ptr<NativeEncoder>(new NativeEncoder(std::move(s)));
}

NativeEncoder::NativeEncoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
NativeEncoder::~NativeEncoder() = default;

std::string NativeEncoder::Name() const {
  if (!s_->ctx || !s_->ctx->codec) return "";
  return s_->ctx->codec->name;
}

int NativeEncoder::SetBitrate(int kbps) {
  if (!s_->ctx) return -1;
  const int64_t rate = static_cast<int64_t>(kbps) * 1000;
  if (!s_->quality) s_->ctx->bit_rate = rate;
  s_->ctx->rc_max_rate = rate;
  s_->ctx->rc_buffer_size = static_cast<int>(rate);
  return 0;
}

int NativeEncoder::Quality() const { return s_->ctx ? s_->quality : 0; }
bool NativeEncoder::Chroma444() const { return s_->chroma444; }
int NativeEncoder::LastQ() const { return s_->lastQ; }
int NativeEncoder::Pts() const { return s_->pts; }
int64_t NativeEncoder::BitRate() const { return s_->ctx->bit_rate; }
int64_t NativeEncoder::MaxRate() const { return s_->ctx->rc_max_rate; }

int NativeEncoder::Encode(const uint8_t* yuv, bool forceKey, int durMs, std::vector<uint8_t>* out,
                          bool* isKey) {
  out->clear();
  *isKey = false;
  State& s = *s_;
  // Odd sizes round up in 4:2:0: a 5x3 picture has 15 luma bytes and 3x2 chroma planes, which
  // start at bytes 15 and 21. In 4:4:4 the three planes have equal size.
  const int cw = s.chroma444 ? s.w : (s.w + 1) / 2;
  const int ch = s.chroma444 ? s.h : (s.h + 1) / 2;
  // The frame only points into the caller's buffer; the library copies what it keeps.
  uint8_t* base = const_cast<uint8_t*>(yuv);
  const size_t ySize = static_cast<size_t>(s.w) * s.h;
  const size_t cSize = static_cast<size_t>(cw) * ch;
  s.frame->data[0] = base;
  s.frame->linesize[0] = s.w;
  s.frame->data[1] = base + ySize;
  s.frame->linesize[1] = cw;
  s.frame->data[2] = base + ySize + cSize;
  s.frame->linesize[2] = cw;
  s.frame->pts = s.pts;
  // Timestamps must keep rising, so a zero or negative duration still counts as 1 ms. The step is
  // taken before sending, so a picture that fails leaves a gap instead of having its time used
  // twice.
  s.pts += durMs > 0 ? durMs : 1;
  // The frame is reused, so the type is written each time; otherwise one forced keyframe would
  // force those that follow.
  s.frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  const int sent = avcodec_send_frame(s.ctx.get(), s.frame.get());
  // The borrowed pointers are dropped before any return, because the caller's buffer may be gone
  // by the next call.
  s.frame->data[0] = s.frame->data[1] = s.frame->data[2] = nullptr;
  if (sent < 0) return -1;

  const int got = avcodec_receive_packet(s.ctx.get(), s.pkt.get());
  // No packet came, so lastQ keeps the value of the previous one.
  if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
  if (got < 0) return -1;

  *isKey = (s.pkt->flags & AV_PKT_FLAG_KEY) != 0;
  s.lastQ = -1;
  size_t sdSize = 0;
  const uint8_t* sd = av_packet_get_side_data(s.pkt.get(), AV_PKT_DATA_QUALITY_STATS, &sdSize);
  if (sd && sdSize >= 4) {
    // The statistic starts with a little-endian 32-bit lambda value. The division truncates: 2360
    // and 2400 both give quantiser 20.
    const int32_t q = static_cast<int32_t>(AV_RL32(sd));
    if (q >= 0) s.lastQ = q / kLambdaPerQ;
  }
  int rc = 0;
  // Catching the allocation failure lets the packet be released below and turns the exception into
  // the -1 that callers check.
  try {
    out->assign(s.pkt->data, s.pkt->data + s.pkt->size);
  } catch (const std::bad_alloc&) {
    out->clear();
    *isKey = false;
    rc = -1;
  }
  av_packet_unref(s.pkt.get());
  return rc;
}

}  // namespace talvo::h264
