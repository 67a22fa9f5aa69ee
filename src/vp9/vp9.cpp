#include "vp9/vp9.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpus.h"
#include "base/format.h"

namespace talvo::vp9 {
namespace {

// libvpx's worker threads: the CPUs this process may use now, at most 8.
int workerThreads() { return std::clamp(base::UsableCPUs(), 1, 8); }

// Quantiser limits of normal operation and of refinement.
constexpr int kMinQ = 4;
constexpr int kRefineMinQ = 0;
constexpr int kRefineMaxQ = 12;
// The keyframe cap of normal operation, in per cent of the frame budget, and
// the quantiser limit of a keyframe with a cap of its own. A 1080p page full
// of text keeps about 24 dB of luma PSNR at 56 and falls to 18 at 63; a
// desktop's keyframe is about half its normal size by 56.
constexpr unsigned kIntraCapPct = 900;
constexpr int kCappedKeyMaxQ = 56;

}  // namespace

namespace internal {

int adaptiveCPUUsed(int w, int h) {
  const int64_t px = int64_t{w} * h;
  if (px <= 2'100'000) return 5;
  if (px <= 3'800'000) return 6;
  if (px <= 6'000'000) return 7;
  return 8;
}

int chooseSpeed(int cpuUsed, int w, int h) {
  if (cpuUsed == 5 || cpuUsed == 7 || cpuUsed == 8 || cpuUsed == 9) return cpuUsed;
  return adaptiveCPUUsed(w, h);
}

int adaptiveMaxQ(int w, int h, int kbps, int fps) {
  const int64_t px = int64_t{w} * h;
  if (px <= 0 || kbps <= 0) return 44;
  const int64_t f = fps > 0 ? fps : 30;
  const int64_t bppMil = int64_t{kbps} * 1'000'000 / (px * f);
  if (bppMil > 300) return 32;
  if (bppMil > 150) return 36;
  return 44;
}

int tileColumnsLog2(int threads, int w) {
  const int cap = w >= 2560 ? 4 : 3;
  int k = 0;
  for (int t = threads; t > 1 && k < cap; t /= 2) ++k;
  return k;
}

}  // namespace internal

// The open libvpx encoder with the configuration it was last given.
class Encoder::Native {
 public:
  // vp9enc_new: nullptr when libvpx refuses the configuration.
  static std::unique_ptr<Native> Open(int w, int h, int kbps, int cpuUsed, int threads,
                                      bool chroma444, int maxQ) {
    auto n = std::make_unique<Native>();
    if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &n->cfg_, 0) != VPX_CODEC_OK)
      return nullptr;
    if (threads <= 0) threads = 1;
    cpuUsed = std::clamp(cpuUsed, 5, 9);

    vpx_codec_enc_cfg_t& c = n->cfg_;
    c.g_w = static_cast<unsigned>(w);
    c.g_h = static_cast<unsigned>(h);
    c.g_threads = static_cast<unsigned>(threads);
    if (chroma444) c.g_profile = 1;
    c.g_timebase = {1, 1000};
    c.g_error_resilient = 0;
    c.g_lag_in_frames = 0;
    c.rc_end_usage = VPX_CBR;
    c.rc_target_bitrate = static_cast<unsigned>(std::max(kbps, 0));
    c.rc_dropframe_thresh = 0;
    c.rc_min_quantizer = kMinQ;
    c.rc_max_quantizer = static_cast<unsigned>(maxQ);
    c.rc_buf_initial_sz = 500;
    c.rc_buf_optimal_sz = 800;
    c.rc_buf_sz = 1500;
    c.kf_mode = VPX_KF_AUTO;
    c.kf_max_dist = 300;
    n->chroma444_ = chroma444;

    if (vpx_codec_enc_init(&n->codec_, vpx_codec_vp9_cx(), &n->cfg_, 0) != VPX_CODEC_OK)
      return nullptr;
    n->open_ = true;

    vpx_codec_ctx_t* ctx = &n->codec_;
    vpx_codec_control(ctx, VP8E_SET_CPUUSED, cpuUsed);
    vpx_codec_control(ctx, VP9E_SET_TILE_COLUMNS, internal::tileColumnsLog2(threads, w));
    vpx_codec_control(ctx, VP9E_SET_ROW_MT, 1u);
    vpx_codec_control(ctx, VP9E_SET_FRAME_PARALLEL_DECODING, 0u);
    vpx_codec_control(ctx, VP9E_SET_AQ_MODE, 3u);
    vpx_codec_control(ctx, VP9E_SET_TUNE_CONTENT, 1);
    vpx_codec_control(ctx, VP9E_SET_COLOR_RANGE, 1);
    vpx_codec_control(ctx, VP8E_SET_STATIC_THRESHOLD, 1u);
    vpx_codec_control(ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, kIntraCapPct);

    n->w_ = w;
    n->h_ = h;
    n->pts_ = 0;
    return n;
  }

  Native() = default;
  ~Native() {
    if (open_) vpx_codec_destroy(&codec_);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  // vp9enc_set_bitrate, vp9enc_set_rc, vp9enc_set_q: the whole configuration is
  // applied again; on failure the kept configuration stays what libvpx has.
  vpx_codec_err_t setBitrate(int kbps) {
    vpx_codec_enc_cfg_t c = cfg_;
    c.rc_target_bitrate = static_cast<unsigned>(std::max(kbps, 0));
    return apply(c);
  }
  vpx_codec_err_t setRc(int kbps, int minQ, int maxQ) {
    vpx_codec_enc_cfg_t c = cfg_;
    c.rc_target_bitrate = static_cast<unsigned>(std::max(kbps, 0));
    c.rc_min_quantizer = static_cast<unsigned>(minQ);
    c.rc_max_quantizer = static_cast<unsigned>(maxQ);
    return apply(c);
  }
  vpx_codec_err_t setQ(int minQ, int maxQ) {
    vpx_codec_enc_cfg_t c = cfg_;
    c.rc_min_quantizer = static_cast<unsigned>(minQ);
    c.rc_max_quantizer = static_cast<unsigned>(maxQ);
    return apply(c);
  }

  // vp9enc_last_q: libvpx's 0..63 scale, -1 when the control fails.
  int lastQ() {
    int q = -1;
    if (vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER_64, &q) != VPX_CODEC_OK) return -1;
    return q;
  }

  // vp9enc_encode: the frame packets of this picture, concatenated. The
  // caller's buffer is read in place and must hold the tight planar layout.
  // A keyframe with capPct > 0 is aimed at that share of the frame budget,
  // with any quantiser; the limits before it are restored after it.
  base::Result<codec::EncodedFrame> encode(const uint8_t* yuv, bool forceKey, int durMs, unsigned capPct) {
    const int chroma = chroma444_ ? codec::Chroma444 : codec::Chroma420;
    vpx_image_t img;
    uint8_t* data = const_cast<uint8_t*>(yuv);  // libvpx only reads the picture
    if (!vpx_img_wrap(&img, chroma444_ ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420,
                      static_cast<unsigned>(w_), static_cast<unsigned>(h_), 1, data))
      return encodeError("vpx_img_wrap");
    // For odd sizes libvpx's wrapped layout rounds the chroma width down and
    // misplaces V; point the planes at the tight layout, which is exact at any size.
    const codec::PlanarLayout l = codec::LayoutOf(w_, h_, chroma);
    img.planes[VPX_PLANE_Y] = data;
    img.planes[VPX_PLANE_U] = data + l.UOffset();
    img.planes[VPX_PLANE_V] = data + l.VOffset();
    img.stride[VPX_PLANE_Y] = l.w;
    img.stride[VPX_PLANE_U] = l.cw;
    img.stride[VPX_PLANE_V] = l.cw;
    img.range = VPX_CR_FULL_RANGE;

    applyActiveMap(forceKey);
    const bool capped = forceKey && capPct > 0 && capKeyframe(capPct);
    const vpx_enc_frame_flags_t flags = forceKey ? VPX_EFLAG_FORCE_KF : 0;
    const unsigned long dur = static_cast<unsigned long>(std::max(durMs, 0));
    const bool ok = vpx_codec_encode(&codec_, &img, pts_, dur, flags, VPX_DL_REALTIME) == VPX_CODEC_OK;
    // The error text is read before the restore, which may replace it.
    std::string failure;
    if (!ok) {
      const char* detail = vpx_codec_error_detail(&codec_);
      failure = detail ? detail : vpx_codec_error(&codec_);
    }
    if (capped) uncapKeyframe();
    if (!ok) return encodeError(failure.c_str());
    pts_ += durMs;

    codec::EncodedFrame out;
    try {
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
        out.data.insert(out.data.end(), bytes, bytes + pkt->data.frame.sz);
        if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) out.isKey = true;
      }
    } catch (const std::bad_alloc&) {
      return encodeError("sin memoria");
    }
    return out;
  }

  // Keeps the changed 64x64 blocks for the next encode, spread over libvpx's
  // active map, whose cells are 16x16 (it takes them down to its 8x8 blocks
  // itself). A map of the wrong size leaves the next picture all active.
  void setActiveBlocks(std::span<const uint8_t> changed) {
    const codec::BlockGrid g = codec::BlocksOf(w_, h_);
    mapPending_ = !changed.empty() && changed.size() == g.Count();
    if (!mapPending_) return;
    constexpr int kPer = codec::ActiveBlockSize / 16;
    const int cols = (w_ + 15) / 16, rows = (h_ + 15) / 16;
    map_.resize(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const uint8_t* blocks = changed.data() + static_cast<size_t>(r / kPer) * g.cols;
      uint8_t* out = map_.data() + static_cast<size_t>(r) * cols;
      for (int c = 0; c < cols; ++c) out[c] = blocks[c / kPer] ? 1 : 0;
    }
  }

  // Whether libvpx skipped blocks in the last picture.
  bool activeMapApplied() const { return mapOn_; }

  int threads() const { return static_cast<int>(cfg_.g_threads); }
  RateControl applied() const {
    return {static_cast<int>(cfg_.rc_target_bitrate), static_cast<int>(cfg_.rc_min_quantizer),
            static_cast<int>(cfg_.rc_max_quantizer), configSets_};
  }

 private:
  vpx_codec_err_t apply(const vpx_codec_enc_cfg_t& c) {
    const vpx_codec_err_t err = vpx_codec_enc_config_set(&codec_, &c);
    if (err == VPX_CODEC_OK) {
      cfg_ = c;
      ++configSets_;
    }
    return err;
  }

  // The keyframe cap and quantiser limit of a capped keyframe; false when
  // libvpx takes neither, which leaves the keyframe uncapped.
  bool capKeyframe(unsigned pct) {
    if (vpx_codec_control(&codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT, pct) != VPX_CODEC_OK) return false;
    keptMaxQ_ = cfg_.rc_max_quantizer;
    vpx_codec_enc_cfg_t c = cfg_;
    c.rc_max_quantizer = kCappedKeyMaxQ;
    if (vpx_codec_enc_config_set(&codec_, &c) == VPX_CODEC_OK) {
      cfg_ = c;  // not counted in configSets_: it is undone after the frame
      return true;
    }
    (void)vpx_codec_control(&codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kIntraCapPct);
    return false;
  }
  void uncapKeyframe() {
    (void)vpx_codec_control(&codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kIntraCapPct);
    vpx_codec_enc_cfg_t c = cfg_;
    c.rc_max_quantizer = keptMaxQ_;
    if (vpx_codec_enc_config_set(&codec_, &c) == VPX_CODEC_OK) cfg_ = c;
  }

  // Hands libvpx the pending map, or turns a map it has off: a keyframe and a
  // picture without a map encode every block. libvpx itself ignores the map
  // on the keyframes it makes on its own.
  void applyActiveMap(bool forceKey) {
    const bool use = mapPending_ && !forceKey;
    mapPending_ = false;
    if (!use && !mapOn_) return;
    vpx_active_map_t m{};
    m.rows = static_cast<unsigned>((h_ + 15) / 16);
    m.cols = static_cast<unsigned>((w_ + 15) / 16);
    m.active_map = use ? map_.data() : nullptr;
    const bool ok = vpx_codec_control(&codec_, VP8E_SET_ACTIVEMAP, &m) == VPX_CODEC_OK;
    mapOn_ = use && ok;
  }

  static std::unexpected<base::Error> encodeError(const char* text) {
    return base::Fail(base::Errorf("vp9: error codificando: %s", text));
  }

  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t cfg_{};
  bool open_ = false;
  int w_ = 0;
  int h_ = 0;
  bool chroma444_ = false;
  int64_t pts_ = 0;  // ms; 64 bits so that a long-running pipeline never wraps
  int configSets_ = 0;
  unsigned keptMaxQ_ = 0;     // the quantiser limit a capped keyframe replaced
  std::vector<uint8_t> map_;  // libvpx's active map, one byte per 16x16 cell
  bool mapPending_ = false;   // map_ is for the next encode
  bool mapOn_ = false;        // libvpx holds an active map
};

base::Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int kbps, int fps, int cpuUsed,
                                                  bool chroma444) {
  const int speed = internal::chooseSpeed(cpuUsed, w, h);
  const int maxQ = internal::adaptiveMaxQ(w, h, kbps, fps);
  std::unique_ptr<Encoder::Native> e;
  if (w > 0 && h > 0) e = Encoder::Native::Open(w, h, kbps, speed, workerThreads(), chroma444, maxQ);
  if (!e) return base::Fail(base::Errorf("vp9: no se pudo crear el encoder %dx%d", w, h));
  return std::unique_ptr<Encoder>(new Encoder(std::move(e), w, h, fps, chroma444, maxQ));
}

Encoder::Encoder(std::unique_ptr<Native> e, int w, int h, int fps, bool chroma444, int maxQ)
    : e_(std::move(e)),
      w_(w),
      h_(h),
      fps_(fps > 0 ? fps : 30),
      chroma444_(chroma444),
      baseMaxQ_(maxQ),
      curMaxQ_(maxQ),
      appliedMaxQ_(maxQ) {}

Encoder::~Encoder() = default;

void Encoder::Close() { e_.reset(); }

namespace {
std::unexpected<base::Error> closedEncoder() { return base::Fail("vp9: encoder cerrado"); }
}  // namespace

base::Result<codec::EncodedFrame> Encoder::Encode(std::span<const uint8_t> yuv, bool forceKey,
                                                  int durMs) {
  const int cap = std::exchange(keyCap_, 0);
  if (!e_) return closedEncoder();
  const size_t needed = codec::PlanarSize(w_, h_, InputChroma());
  if (yuv.size() < needed)
    return base::Fail(base::Errorf("vp9: buffer YUV corto (%d < %d)", yuv.size(), needed));
  // The cap as a share of the frame budget; none when it is not below the
  // cap of normal operation.
  unsigned capPct = 0;
  if (cap > 0) {
    const int64_t budget = std::max<int64_t>(int64_t{e_->applied().kbps} * 1000 / 8 / fps_, 1);
    const int64_t pct = std::max<int64_t>(int64_t{cap} * 100 / budget, 1);
    if (pct < kIntraCapPct) capPct = static_cast<unsigned>(pct);
  }
  return e_->encode(yuv.data(), forceKey, durMs, capPct);
}

void Encoder::CapNextKeyframe(int bytes) { keyCap_ = std::max(bytes, 0); }

base::Status Encoder::SetBitrate(int kbps) {
  if (!e_) return closedEncoder();
  if (e_->setBitrate(kbps) != VPX_CODEC_OK)
    return base::Fail(base::Errorf("vp9: error fijando bitrate %d", kbps));
  return {};
}

base::Status Encoder::SetRefine(bool on, int kbps) {
  if (!e_) return closedEncoder();
  const int minQ = on ? kRefineMinQ : kMinQ;
  const int maxQ = on ? kRefineMaxQ : curMaxQ_;
  if (e_->setRc(kbps, minQ, maxQ) != VPX_CODEC_OK)
    return base::Fail(base::Errorf("vp9: error reconfigurando rc (refine=%v, %d kbps)", on, kbps));
  appliedMaxQ_ = maxQ;
  return {};
}

base::Status Encoder::SetCrisp(bool on, int /*kbps*/) { return SetMaxQ(on ? crispMaxQ : baseMaxQ_); }

base::Status Encoder::SetMaxQ(int maxQ) {
  if (!e_) return closedEncoder();
  int q = std::min(baseMaxQ_, maxQ);
  if (q <= 0) q = 1;
  if (q == appliedMaxQ_) {
    curMaxQ_ = q;
    return {};
  }
  // libvpx refuses a minimum above the maximum, so a maximum below 4 takes
  // the minimum down with it.
  if (e_->setQ(std::min(kMinQ, q), q) != VPX_CODEC_OK)
    return base::Fail(base::Errorf("vp9: error fijando qmax %d", q));
  curMaxQ_ = appliedMaxQ_ = q;
  return {};
}

void Encoder::SetActiveBlocks(std::span<const uint8_t> changed) {
  if (e_) e_->setActiveBlocks(changed);
}

bool Encoder::ActiveMapApplied() const { return e_ && e_->activeMapApplied(); }

int Encoder::LastQ() const { return e_ ? e_->lastQ() : -1; }

RateControl Encoder::LastApplied() const { return e_ ? e_->applied() : RateControl{}; }

int Encoder::Threads() const { return e_ ? e_->threads() : 0; }

// The open libvpx decoder and the picture of its last successful decode.
class Decoder::Native {
 public:
  // vp9dec_new: nullptr when libvpx cannot open a decoder.
  static std::unique_ptr<Native> Open(int threads) {
    auto n = std::make_unique<Native>();
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = static_cast<unsigned>(std::max(threads, 1));
    cfg.w = 0;
    cfg.h = 0;
    if (vpx_codec_dec_init(&n->codec_, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) return nullptr;
    n->open_ = true;
    // The loop filter runs on the workers row by row behind the tiles' decode
    // instead of over the whole picture after it: the same pixels, sooner
    // (a 1080p keyframe about 10 % faster on 4 threads).
    vpx_codec_control(&n->codec_, VP9D_SET_LOOP_FILTER_OPT, 1);
    return n;
  }

  Native() = default;
  ~Native() {
    if (open_) vpx_codec_destroy(&codec_);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  enum class Outcome { kPicture, kNoPicture, kError };

  // vp9dec_decode: on a picture, `last_` holds it until the next call.
  Outcome decode(std::span<const uint8_t> data) {
    last_ = nullptr;
    if (vpx_codec_decode(&codec_, data.data(), static_cast<unsigned>(data.size()), nullptr, 0) !=
        VPX_CODEC_OK)
      return Outcome::kError;
    vpx_codec_iter_t iter = nullptr;
    last_ = vpx_codec_get_frame(&codec_, &iter);
    return last_ ? Outcome::kPicture : Outcome::kNoPicture;
  }

  const vpx_image_t* last() const { return last_; }

  // vp9dec_copy: the last picture's planes, row by row at their own strides,
  // written tightly into `dst` (which holds l.Size() bytes).
  void copy(const codec::PlanarLayout& l, uint8_t* dst) const {
    if (!last_) return;
    auto plane = [&](int p, int w, int h) {
      const uint8_t* src = last_->planes[p];
      for (int y = 0; y < h; ++y, dst += w, src += last_->stride[p])
        std::memcpy(dst, src, static_cast<size_t>(w));
    };
    plane(VPX_PLANE_Y, l.w, l.h);
    plane(VPX_PLANE_U, l.cw, l.ch);
    plane(VPX_PLANE_V, l.cw, l.ch);
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
  vpx_image_t* last_ = nullptr;  // owned by libvpx
};

base::Result<std::unique_ptr<Decoder>> NewDecoder() {
  auto d = Decoder::Native::Open(workerThreads());
  if (!d) return base::Fail("vp9: no se pudo crear el decoder");
  return std::unique_ptr<Decoder>(new Decoder(std::move(d)));
}

Decoder::Decoder(std::unique_ptr<Native> d) : d_(std::move(d)) {}

Decoder::~Decoder() = default;

void Decoder::Close() { d_.reset(); }

base::Result<codec::DecodedFrame> Decoder::Decode(std::span<const uint8_t> data) {
  if (data.empty()) return codec::DecodedFrame{};
  if (!d_) return base::Fail("vp9: decoder cerrado");
  if (data.size() > UINT32_MAX) return base::Fail("vp9: error decodificando");
  switch (d_->decode(data)) {
    case Native::Outcome::kError:
      return base::Fail("vp9: error decodificando");
    case Native::Outcome::kNoPicture:
      return codec::DecodedFrame{};
    case Native::Outcome::kPicture:
      break;
  }
  const vpx_image_t* img = d_->last();
  fullRange_ = img->range == VPX_CR_FULL_RANGE;
  const bool is444 = img->x_chroma_shift == 0 && img->y_chroma_shift == 0;

  // Chroma planes as libvpx sizes them, so that streams of other subsamplings
  // than 4:2:0 and 4:4:4 still stay within both buffers.
  codec::PlanarLayout l;
  l.w = static_cast<int>(img->d_w);
  l.h = static_cast<int>(img->d_h);
  l.cw = (l.w + (1 << img->x_chroma_shift) - 1) >> img->x_chroma_shift;
  l.ch = (l.h + (1 << img->y_chroma_shift) - 1) >> img->y_chroma_shift;

  codec::DecodedFrame f;
  f.frame = std::move(spare_);
  try {
    f.frame.resize(l.Size());
  } catch (const std::bad_alloc&) {
    return base::Fail("vp9: error decodificando");
  }
  d_->copy(l, f.frame.data());
  f.w = l.w;
  f.h = l.h;
  f.cs = is444 ? codec::Chroma444 : codec::Chroma420;
  return f;
}

}  // namespace talvo::vp9
