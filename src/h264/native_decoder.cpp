/*
 * Decodes H.264 packets through FFmpeg and hands out the newest picture as tightly packed planes.
 * New prepares the context, with a hardware device if one is allowed and found, and only then
 * opens it. Decode sends one packet, drains the pictures that are ready into the shared State and
 * brings a hardware picture into system memory. The copy methods read State::out, which Decode
 * clears on entry and sets again only on success, so a picture must be copied before the next
 * Decode.
 */
#include "h264/native_decoder.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "h264/av_owners.h"
#include "h264/picture_ops.h"

namespace talvo::h264 {

namespace {

constexpr int kThreads = 4;
// The midpoint of the 8-bit range means no colour, so a picture without chroma comes out grey.
constexpr uint8_t kNeutralChroma = 128;

struct HwType {
  AVHWDeviceType type;
  AVPixelFormat surface;
};
constexpr HwType kTypes[] = {
    {AV_HWDEVICE_TYPE_D3D11VA, AV_PIX_FMT_D3D11},
    {AV_HWDEVICE_TYPE_DXVA2, AV_PIX_FMT_DXVA2_VLD},
};

}  // namespace

int DrainNewest(AVFrame* frame, AVFrame* rx, bool* got, int (*receive)(void*, AVFrame*),
                void* source) {
  for (;;) {
    const int r = receive(source, rx);
    if (r < 0) return r;
    // av_frame_move_ref overwrites its destination without releasing it, so the older picture must
    // be dropped first or its buffers would leak. The move leaves rx blank for the next receive.
    av_frame_unref(frame);
    av_frame_move_ref(frame, rx);
    *got = true;
  }
}

struct NativeDecoder::State {
  av::Context ctx;
  av::Frame frame;  // the newest decoded picture
  av::Frame rx;     // receives pictures before they move into frame
  av::Frame sw;     // system-memory copy of a hardware picture
  // Borrowed: points at frame or sw, and is null while there is no picture to copy.
  const AVFrame* out = nullptr;
  av::Packet pkt;
  av::Buffer hw;
  // The surface format getFormat looks for; -1 without a device.
  int hwPixFmt = -1;
};

namespace {

// FFmpeg calls this with the formats it can deliver, ended by AV_PIX_FMT_NONE. The attached
// device's surface format wins if it is on the list; otherwise the first entry is taken.
AVPixelFormat getFormat(AVCodecContext* c, const AVPixelFormat* offered) {
  const auto* s = static_cast<const NativeDecoder::State*>(c->opaque);
  const int want = s ? s->hwPixFmt : -1;
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f)
    if (want != -1 && *f == want) return *f;
  return offered[0];
}

// Attaches the first hardware device that can be created; -1 when none.
int tryHw(NativeDecoder::State* s) {
  const HwType* found = nullptr;
  for (const HwType& t : kTypes) {
    AVBufferRef* ref = nullptr;
    if (av_hwdevice_ctx_create(&ref, t.type, nullptr, nullptr, 0) >= 0 && ref) {
      s->hw.reset(ref);
      found = &t;
      break;
    }
    av_buffer_unref(&ref);
  }
  if (!found) return -1;
  s->hwPixFmt = found->surface;
  // The context gets a reference of its own, released with the context, while hw keeps one for
  // HwName.
  s->ctx->hw_device_ctx = av_buffer_ref(s->hw.get());
  s->ctx->get_format = getFormat;
  return 0;
}

int receiveFrame(void* ctx, AVFrame* rx) {
  return avcodec_receive_frame(static_cast<AVCodecContext*>(ctx), rx);
}

int drain(NativeDecoder::State* s, bool* got) {
  return DrainNewest(s->frame.get(), s->rx.get(), got, receiveFrame, s->ctx.get());
}

// Whether an Annex B packet holds the slice of a picture (NAL types 1 to 5).
// A packet without start codes counts as one that does.
bool hasPictureSlice(std::span<const uint8_t> d) {
  bool anyNal = false;
  // The bound keeps the byte after the start code in range. A four-byte start code matches as
  // well, one position later, because it ends in 0 0 1.
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    anyNal = true;
    // The low five bits hold the NAL type: 0x65 gives 5, a slice, and ends the search, while 0x67
    // gives 7, a parameter set, and the scan goes on.
    const int type = d[i + 3] & 0x1f;
    if (type >= 1 && type <= 5) return true;
    // With the loop's own increment this resumes at the NAL header byte.
    i += 2;
  }
  return !anyNal;
}

// Copies `rows` rows of `width` bytes of one plane, filling what the plane
// lacks with `fill`, so that odd layouts never read past their buffers.
void copyPlane(const AVFrame* f, int plane, int planeRows, int width, int rows, uint8_t fill,
               uint8_t* dst) {
  const uint8_t* src = f->data[plane];
  const int stride = f->linesize[plane];
  // A missing plane or a stride that is not positive yields no usable rows, so the whole
  // destination is filled. With width 5 and stride 4, each row gets 4 copied bytes and 1 filled.
  const int have = src && stride > 0 ? std::min(rows, planeRows) : 0;
  const int n = src && stride > 0 ? std::min(width, stride) : 0;
  for (int y = 0; y < rows; ++y) {
    uint8_t* d = dst + static_cast<size_t>(y) * width;
    if (y < have) {
      std::memcpy(d, src + static_cast<size_t>(y) * stride, n);
      if (n < width) std::memset(d + n, fill, width - n);
    } else {
      std::memset(d, fill, width);
    }
  }
}

// Rows a plane of the frame's pixel format holds.
int planeRows(const AVFrame* f, int plane) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (plane == 0 || !d) return f->height;
  // Negating twice rounds the shift up: for height 5 and shift 1, -5 >> 1 is -3, which gives 3
  // rows, where 5 >> 1 would lose the last one.
  return -((-f->height) >> d->log2_chroma_h);
}

}  // namespace

std::unique_ptr<NativeDecoder> NativeDecoder::New(bool allowHW) {
  auto s = std::make_unique<State>();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  s->ctx.reset(avcodec_alloc_context3(codec));
  if (!s->ctx) return nullptr;
  s->hwPixFmt = -1;
  // getFormat reads this pointer. The State stays at the same heap address when its ownership
  // moves into the NativeDecoder, so the pointer remains valid.
  s->ctx->opaque = s.get();
  s->ctx->thread_count = kThreads;
  // Slice threads share the work within one picture; frame threads would hold pictures back and
  // add delay.
  s->ctx->thread_type = FF_THREAD_SLICE;
  s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  s->ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  if (allowHW) tryHw(s.get());  // no device: the decoder runs in software
  if (avcodec_open2(s->ctx.get(), codec, nullptr) < 0) return nullptr;
  s->frame.reset(av_frame_alloc());
  s->rx.reset(av_frame_alloc());
  s->sw.reset(av_frame_alloc());
  s->pkt.reset(av_packet_alloc());
  if (!s->frame || !s->rx || !s->sw || !s->pkt) return nullptr;
  return std::unique_ptr<NativeDecoder>(new NativeDecoder(std::move(s)));
}

NativeDecoder::NativeDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}

NativeDecoder::~NativeDecoder() {
  // The context goes before the device it references.
  s_->ctx.reset();
}

std::string NativeDecoder::HwName() const {
  if (!s_->hw) return "";
  const auto* dev = reinterpret_cast<const AVHWDeviceContext*>(s_->hw->data);
  const char* n = av_hwdevice_get_type_name(dev->type);
  return n ? n : "";
}

int NativeDecoder::Decode(std::span<const uint8_t> data, int* w, int* h, int* chroma) {
  State& s = *s_;
  s.out = nullptr;
  if (data.size() > static_cast<size_t>(INT32_MAX)) return -1;
  // The packet only describes the caller's bytes; the library copies what it keeps.
  s.pkt->data = const_cast<uint8_t*>(data.data());
  s.pkt->size = static_cast<int>(data.size());
  bool got = false;
  int r = avcodec_send_packet(s.ctx.get(), s.pkt.get());
  // EAGAIN means that output must be read before more input is accepted, so the same packet is
  // sent again after a drain. A picture found here stays in frame and still counts through got.
  if (r == AVERROR(EAGAIN)) {
    drain(&s, &got);
    r = avcodec_send_packet(s.ctx.get(), s.pkt.get());
  }
  s.pkt->data = nullptr;
  s.pkt->size = 0;
  // The library refuses a packet without picture slices (parameter sets or
  // SEI alone) although it keeps what the packet set up: no picture yet.
  if (r == AVERROR_INVALIDDATA && !hasPictureSlice(data)) return 1;
  if (r < 0) return -1;
  r = drain(&s, &got);
  // A drain normally ends because more input is needed or the stream is over. Any other code fails
  // the call, even if a picture arrived before it.
  if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) return -1;
  if (!got) return 1;

  const AVFrame* out = s.frame.get();
  if (s.frame->hw_frames_ctx) {
    // The transfer allocates buffers for an empty sw and otherwise writes into those it has, so
    // they are reused until the picture size changes.
    if (s.sw->width != s.frame->width || s.sw->height != s.frame->height)
      av_frame_unref(s.sw.get());
    if (av_hwframe_transfer_data(s.sw.get(), s.frame.get(), 0) < 0) {
      av_frame_unref(s.sw.get());
      av_frame_unref(s.frame.get());
      return -1;
    }
    out = s.sw.get();
  }
  s.out = out;
  *w = out->width;
  *h = out->height;
  switch (out->format) {
    case AV_PIX_FMT_YUV444P:
    // Same plane layout as YUV444P; only the sample range differs.
    case AV_PIX_FMT_YUVJ444P:
      *chroma = kPlanar444;
      break;
    case AV_PIX_FMT_NV12:
      *chroma = kNV12;
      break;
    default:
      *chroma = kPlanar420;
  }
  return 0;
}

void CopyI444(const AVFrame* f, uint8_t* dst) {
  const size_t plane = static_cast<size_t>(f->width) * f->height;
  for (int p = 0; p < 3; ++p)
    copyPlane(f, p, planeRows(f, p), f->width, f->height, p ? kNeutralChroma : 0, dst + p * plane);
}

void CopyI420(const AVFrame* f, uint8_t* dst) {
  const int w = f->width;
  const int h = f->height;
  copyPlane(f, 0, h, w, h, 0, dst);
  // Rounding up keeps the chroma of an odd edge: a 5x3 picture has 3x2 chroma planes, so u starts
  // at byte 15, v at 21, and the total is 27.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  uint8_t* u = dst + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  if (f->format == AV_PIX_FMT_NV12) {
    const uint8_t* src = f->data[1];
    const int stride = f->linesize[1];
    // An interleaved row needs two bytes per chroma sample. If the stride is shorter, both planes
    // are filled rather than read.
    const bool ok = src && stride >= 2 * cw;
    for (int y = 0; y < ch; ++y) {
      const uint8_t* row = ok ? src + static_cast<size_t>(y) * stride : nullptr;
      for (int x = 0; x < cw; ++x) {
        u[static_cast<size_t>(y) * cw + x] = row ? row[2 * x] : kNeutralChroma;
        v[static_cast<size_t>(y) * cw + x] = row ? row[2 * x + 1] : kNeutralChroma;
      }
    }
    return;
  }
  copyPlane(f, 1, planeRows(f, 1), cw, ch, kNeutralChroma, u);
  copyPlane(f, 2, planeRows(f, 2), cw, ch, kNeutralChroma, v);
}

// Without a picture dst is left untouched. The qualified name selects the free function, since the
// member would hide it.
void NativeDecoder::CopyI444(uint8_t* dst) const {
  if (s_->out) h264::CopyI444(s_->out, dst);
}

void NativeDecoder::CopyI420(uint8_t* dst) const {
  if (s_->out) h264::CopyI420(s_->out, dst);
}

}  // namespace talvo::h264
