#include "tests/rtc/frames.h"

#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
}

namespace talvo::rtc::testing {

namespace {

// A picture that changes everywhere from frame to frame, so that inter
// frames are not trivially small.
void fillPicture(int i, int w, int h, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * ys + c] = static_cast<uint8_t>((r * 3 + c * 2 + i * 5) ^ (c / 16 + i));
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      u[r * us + c] = static_cast<uint8_t>(128 + ((r + i) % 64) - 32);
      v[r * vs + c] = static_cast<uint8_t>(128 + ((c + 2 * i) % 64) - 32);
    }
}

}  // namespace

namespace {

// `picture` says which test picture each frame shows and `key` whether it
// must be a keyframe.
template <class Picture, class Key>
std::vector<EncodedFrame> encodeVP9(int n, int width, int height, int kbps, Picture picture, Key key) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0)) throw std::runtime_error("vp9 config");
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = kbps;
  cfg.rc_end_usage = VPX_CBR;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 0;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.g_threads = 2;
  vpx_codec_ctx_t ctx;
  if (vpx_codec_enc_init(&ctx, vpx_codec_vp9_cx(), &cfg, 0)) throw std::runtime_error("vp9 init");
  vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 8);
  vpx_codec_control(&ctx, VP9E_SET_AQ_MODE, 0);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, width, height, 16);
  std::vector<EncodedFrame> out;
  for (int i = 0; i < n; ++i) {
    fillPicture(picture(i), width, height, img.planes[0], img.stride[0], img.planes[1], img.stride[1], img.planes[2],
                img.stride[2]);
    vpx_enc_frame_flags_t flags = key(i) ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&ctx, &img, i, 1, flags, VPX_DL_REALTIME)) throw std::runtime_error("vp9 encode");
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &it)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* p = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out.push_back({std::vector<uint8_t>(p, p + pkt->data.frame.sz), (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
    }
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&ctx);
  return out;
}

}  // namespace

std::vector<EncodedFrame> MakeVP9Frames(int n, int width, int height, int kbps, int keyEvery) {
  return encodeVP9(
      n, width, height, kbps, [](int i) { return i; },
      [keyEvery](int i) { return i == 0 || (keyEvery > 0 && i % keyEvery == 0); });
}

std::vector<EncodedFrame> MakeVP9StillFrames(int n, int width, int height, int kbps) {
  return encodeVP9(
      2 * n, width, height, kbps, [](int i) { return i / 2; }, [](int i) { return i % 2 == 0; });
}

bool CanMakeH264Frames() { return avcodec_find_encoder_by_name("libx264") != nullptr; }

std::vector<EncodedFrame> MakeH264Frames(int n, int width, int height, int kbps, int keyEvery) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("libx264 missing");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = {1, 30};
  c->framerate = {30, 1};
  c->bit_rate = static_cast<int64_t>(kbps) * 1000;
  c->gop_size = keyEvery > 0 ? keyEvery : 100000;
  c->max_b_frames = 0;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("libx264 open");
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<EncodedFrame> out;
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < n; ++i) {
    av_frame_make_writable(f);
    fillPicture(i, width, height, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2]);
    f->pts = i;
    f->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(c, f) < 0) throw std::runtime_error("libx264 encode");
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

}  // namespace talvo::rtc::testing
