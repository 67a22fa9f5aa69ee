/*
 * Produces repeatable test video and a synthetic desktop picture. The VP9 makers share encodeVP9
 * and differ only in the picture and keyframe rules they pass in; the H.264 maker drives libx264
 * through libavcodec. Both encoders are fed by fillPicture, which depends only on the frame number
 * and size. MakeDesktop paints through Canvas from back to front, so later shapes cover earlier
 * ones, and takes its irregular details from the mix hash instead of a random generator, so equal
 * sizes give equal pictures.
 */
#include "tests/rtc/frames.h"

#include <algorithm>
#include <cmath>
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
  // Rows advance by the stride, which can be larger than the width. The sum wraps at 256; for r =
  // 1, c = 16, i = 1 it is 40 ^ 2 = 42.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * ys + c] = static_cast<uint8_t>((r * 3 + c * 2 + i * 5) ^ (c / 16 + i));
  // I420 chroma has half the resolution in both directions. The values stay between 96 and 159,
  // and the two planes drift in different directions and at different speeds.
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
  // One tick is 1/30 s, so the frame number serves as the timestamp with a duration of 1, and the
  // rate control sees 30 frames a second.
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = kbps;
  cfg.rc_end_usage = VPX_CBR;
  // Without lookahead the encoder holds no frames back, which is why the loop below needs no flush
  // at the end.
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 0;
  // The encoder places no periodic keyframes of its own; `key` decides where they are forced.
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
      // The encoder can also return packets that are not frames, such as statistics.
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* p = static_cast<const uint8_t*>(pkt->data.frame.buf);
      // The packet's memory belongs to the encoder and is only valid until the next encode call,
      // so the bytes are copied.
      out.push_back({std::vector<uint8_t>(p, p + pkt->data.frame.sz), (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
    }
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&ctx);
  return out;
}

}  // namespace

std::vector<EncodedFrame> MakeVP9Frames(int n, int width, int height, int kbps, int keyEvery) {
  // Frame 0 is always a keyframe. With keyEvery = 4 and n = 10 the keyframes are 0, 4 and 8; with
  // 0 or less there is just the first.
  return encodeVP9(
      n, width, height, kbps, [](int i) { return i; },
      [keyEvery](int i) { return i == 0 || (keyEvery > 0 && i % keyEvery == 0); });
}

std::vector<EncodedFrame> MakeVP9StillFrames(int n, int width, int height, int kbps) {
  // Each picture is encoded twice, first as a keyframe and then as a frame that may refer to it.
  // For n = 3 the result has 6 frames showing 0, 0, 1, 1, 2, 2, with keyframes at 0, 2 and 4.
  return encodeVP9(
      2 * n, width, height, kbps, [](int i) { return i / 2; }, [](int i) { return i % 2 == 0; });
}

namespace {

// A hash of two numbers on wrapping unsigned arithmetic. The shifts fold high bits into the low
// ones, which callers pick out with % and &.
uint32_t mix(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

struct Rgb {
  uint8_t r, g, b;
};

// Drawing on an RGBA picture, everything clipped to it.
class Canvas {
 public:
  // Keeps a reference, so the image must outlive the canvas.
  explicit Canvas(base::RGBAImage& img) : img_(img) {}

  void Put(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= img_.Width() || y >= img_.Height()) return;
    uint8_t* p = img_.At(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
  }
  // The right and bottom edges are exclusive. Limits are clipped before looping, so a rectangle
  // that is empty, reversed or wholly outside draws nothing.
  void Fill(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = std::max(y0, 0); y < std::min(y1, img_.Height()); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, img_.Width()); ++x) Put(x, y, c);
  }
  // The one-pixel border lies inside the rectangle: its last row is y1 - 1 and its last column x1
  // - 1.
  void Frame(int x0, int y0, int x1, int y1, Rgb c) {
    Fill(x0, y0, x1, y0 + 1, c);
    Fill(x0, y1 - 1, x1, y1, c);
    Fill(x0, y0, x0 + 1, y1, c);
    Fill(x1 - 1, y0, x1, y1, c);
  }
  // A line of made-up glyphs in 8x16 cells from (x, y), `chars` long, with
  // a lighter edge right of each stroke, as smoothed text has.
  void Text(int x, int y, int chars, uint32_t seed, Rgb ink, Rgb paper) {
    const Rgb edge{static_cast<uint8_t>((ink.r + paper.r) / 2), static_cast<uint8_t>((ink.g + paper.g) / 2),
                   static_cast<uint8_t>((ink.b + paper.b) / 2)};
    for (int c = 0; c < chars; ++c) {
      // The glyph depends on the seed and its position in the line, so a line redrawn with the
      // same seed looks the same.
      const uint32_t g = mix(seed, c);
      if (g % 6 == 0) continue;  // a space
      for (int gy = 0; gy < 9; ++gy)
        for (int gx = 0; gx < 5; ++gx) {
          // A pixel is inked for about a quarter of the hash values, along one upright stem per
          // glyph, and along the bottom row for glyphs with g % 3 == 0.
          const bool on = (mix(g, gy * 5 + gx) & 3) == 0 || gx == static_cast<int>(g % 5) || (gy == 8 && g % 3 == 0);
          if (!on) continue;
          Put(x + c * 8 + 1 + gx, y + 4 + gy, ink);
          // Columns run left to right, so when the next pixel is inked too, it overwrites this
          // edge; the lighter tone remains only to the right of a run.
          Put(x + c * 8 + 2 + gx, y + 4 + gy, edge);
        }
    }
  }
  // A window: frame, title bar with its title and three buttons, and the
  // client area's rectangle returned through the last arguments.
  void Window(int x0, int y0, int x1, int y1, uint32_t seed, int& cx0, int& cy0) {
    Fill(x0, y0, x1, y1, {250, 250, 250});
    Fill(x0, y0, x1, y0 + 30, {222, 226, 232});
    Text(x0 + 36, y0 + 7, 24, seed, {20, 20, 20}, {222, 226, 232});
    Fill(x0 + 10, y0 + 8, x0 + 26, y0 + 24, {70, 120, 200});
    for (int b = 0; b < 3; ++b) {
      // Buttons are laid out from the right edge inwards: b = 0, the red one, covers x1 - 46 to
      // x1.
      const int bx = x1 - 46 * (b + 1);
      Fill(bx, y0, bx + 46, y0 + 30, b == 0 ? Rgb{232, 17, 35} : Rgb{222, 226, 232});
      Fill(bx + 17, y0 + 14, bx + 29, y0 + 16, {40, 40, 40});
    }
    // Drawn last, since the title bar and the buttons have painted over the window's edges.
    Frame(x0, y0, x1, y1, {110, 110, 120});
    // Only the top left corner is returned. Callers stop at x1 - 1 and y1 - 1 themselves to spare
    // the frame.
    cx0 = x0 + 1;
    cy0 = y0 + 30;
  }

 private:
  base::RGBAImage& img_;
};

}  // namespace

// Large areas scale with the picture while icons, bars and text keep fixed pixel sizes; what does
// not fit is clipped by Canvas. The painting order is the stacking order.
base::RGBAImage MakeDesktop(int w, int h) {
  base::RGBAImage img(w, h);
  Canvas cv(img);
  // Wallpaper: a smooth gradient.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      cv.Put(x, y, {static_cast<uint8_t>(20 + 40 * y / h), static_cast<uint8_t>(60 + 50 * x / w),
                    static_cast<uint8_t>(120 + 60 * (x + y) / (w + h))});
  // Desktop icons with their labels.
  for (int i = 0; i < 5; ++i) {
    const int y = 20 + i * 96;
    cv.Fill(24, y, 72, y + 48, {static_cast<uint8_t>(80 + 35 * i), 170, static_cast<uint8_t>(230 - 30 * i)});
    cv.Frame(24, y, 72, y + 48, {30, 30, 40});
    cv.Text(12, y + 54, 9, 900 + i, {250, 250, 250}, {40, 80, 150});
  }
  // Taskbar with buttons and a clock.
  const int tb = h - 40;
  cv.Fill(0, tb, w, h, {32, 32, 38});
  for (int i = 0; i < 8; ++i) {
    cv.Fill(8 + 48 * i, tb + 6, 40 + 48 * i, tb + 34, {static_cast<uint8_t>(60 + 20 * i), 110, 190});
    // Only the first two buttons get the bright underline.
    if (i < 2) cv.Fill(8 + 48 * i, tb + 36, 40 + 48 * i, tb + 38, {120, 180, 255});
  }
  cv.Text(w - 90, tb + 2, 5, 77, {230, 230, 230}, {32, 32, 38});
  cv.Text(w - 90, tb + 18, 10, 78, {230, 230, 230}, {32, 32, 38});

  // An editor: menu, toolbar, lines of text with a gutter, a scroll bar.
  int ex = 0, ey = 0;
  // At 1920x1080 the taskbar starts at 1040 and the editor spans 120 to 1190 across and 60 to 963
  // down.
  const int ex1 = w * 62 / 100, ey1 = tb - h / 14;
  cv.Window(w / 16, h / 18, ex1, ey1, 1, ex, ey);
  cv.Fill(ex, ey, ex1 - 1, ey + 22, {240, 240, 240});
  for (int m = 0; m < 7; ++m) cv.Text(ex + 8 + m * 64, ey + 3, 5, 300 + m, {30, 30, 30}, {240, 240, 240});
  const int toolY = ey + 22;
  cv.Fill(ex, toolY, ex1 - 1, toolY + 36, {232, 234, 238});
  for (int t = 0; t < 16; ++t) {
    // Every fourth icon is followed by an extra 12 pixels: t = 3 starts 102 pixels from the left
    // edge and t = 4 starts at 156, instead of 136.
    const int tx = ex + 8 + t * 34 + (t / 4) * 12;
    const uint32_t c = mix(t, 55);
    cv.Fill(tx, toolY + 6, tx + 24, toolY + 30,
            {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)});
    cv.Fill(tx + 6, toolY + 12, tx + 18, toolY + 24, {250, 250, 250});
    cv.Frame(tx, toolY + 6, tx + 24, toolY + 30, {90, 90, 100});
  }
  const int textY = toolY + 37, gutter = 48;
  cv.Fill(ex, textY, ex + gutter, ey1 - 1, {244, 244, 246});
  cv.Fill(ex1 - 17, textY, ex1 - 1, ey1 - 1, {236, 236, 236});
  cv.Fill(ex1 - 14, textY + 40, ex1 - 4, textY + 160, {180, 180, 185});
  // The width left for text, in 8-pixel cells, after the scroll bar, the gutter and 16 pixels of
  // padding. At 1920 wide this is (1190 - 17 - 121 - 48 - 16) / 8 = 123.
  const int cols = (ex1 - 17 - ex - gutter - 16) / 8;
  // A line is drawn only if its whole 16-pixel cell ends above the window's frame.
  for (int line = 0, y = textY + 4; y + 16 < ey1 - 1; ++line, y += 18) {
    cv.Text(ex + 8, y, 4, 5000 + line, {140, 140, 150}, {244, 244, 246});
    const int indent = 4 * static_cast<int>(mix(line, 3) % 4);
    // The length is at least 0 and stays below cols - indent, so text ends before the scroll bar.
    // The max keeps the divisor from reaching 0 in a narrow picture.
    const int len = static_cast<int>(mix(line, 4) % static_cast<uint32_t>(std::max(cols - indent, 1)));
    const bool comment = mix(line, 5) % 5 == 0;
    cv.Text(ex + gutter + 8 + indent * 8, y, len, 7000 + line, comment ? Rgb{0, 128, 0} : Rgb{20, 20, 30},
            {250, 250, 250});
  }

  // A photo viewer over the editor's right edge.
  int px = 0, py = 0;
  // At 1920x1080 the viewer spans 960 to 1840, so it hides the editor from 960 to 1190.
  const int px1 = w - w / 24, py1 = h * 3 / 4;
  cv.Window(w / 2, h / 5, px1, py1, 2, px, py);
  const int cap = 28;
  for (int y = py; y < py1 - 1 - cap; ++y)
    for (int x = px; x < px1 - 1; ++x) {
      const double fx = x - px, fy = y - py;
      const double sky = fy / (py1 - py);
      // Two sine waves of different length shift the horizon by at most 52 pixels up or down.
      const double hills = std::sin(fx / 61.0) * 40 + std::sin(fx / 23.0 + 1) * 12;
      const bool ground = fy > (py1 - py) * 0.55 + hills;
      // Per-pixel noise from -12 to 12, which keeps the photo from being a smooth surface that
      // compresses too easily.
      const int n = static_cast<int>(mix(x, y) % 25) - 12;
      const double t = std::sin(fx / 9.0) * std::cos(fy / 7.0) * 18;
      // Converting a double outside 0 to 255 to a byte is undefined, hence the clamps. The green
      // term grows with fy / 8 and can pass 255 once the photo is more than 840 rows high.
      Rgb c = ground ? Rgb{static_cast<uint8_t>(std::clamp(70 + t + n, 0.0, 255.0)),
                           static_cast<uint8_t>(std::clamp(120 + t + n + fy / 8, 0.0, 255.0)),
                           static_cast<uint8_t>(std::clamp(40.0 + n, 0.0, 255.0))}
                     : Rgb{static_cast<uint8_t>(std::clamp(120 + 100 * sky + n / 2, 0.0, 255.0)),
                           static_cast<uint8_t>(std::clamp(170 + 60 * sky + n / 2, 0.0, 255.0)),
                           static_cast<uint8_t>(std::clamp(235 - 20 * sky + n / 2, 0.0, 255.0))};
      cv.Put(x, y, c);
    }
  // Fills the strip of `cap` rows that the photo loop left out.
  cv.Fill(px, py1 - 1 - cap, px1 - 1, py1 - 1, {245, 245, 245});
  cv.Text(px + 10, py1 - 1 - cap + 6, 40, 4242, {60, 60, 60}, {245, 245, 245});
  return img;
}

// Lets a caller check for the encoder first, as MakeH264Frames throws without it.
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
  // This is the longest distance between keyframes; the large value leaves short clips with just
  // the first one.
  c->gop_size = keyEvery > 0 ? keyEvery : 100000;
  // Without B-frames the packets come out in the order the pictures went in.
  c->max_b_frames = 0;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("libx264 open");
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  // Allocates the planes from the format and size set above, so those must come first.
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<EncodedFrame> out;
  auto drain = [&] {
    // Ends on any nonzero result, whether the encoder wants more input or has been flushed. Bytes
    // are copied before the unref, which lets one packet serve every frame.
    while (avcodec_receive_packet(c, pkt) == 0) {
      out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < n; ++i) {
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // buffer of its own before it is drawn over.
    av_frame_make_writable(f);
    fillPicture(i, width, height, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2]);
    f->pts = i;
    f->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(c, f) < 0) throw std::runtime_error("libx264 encode");
    drain();
  }
  // A null frame starts the flush, and the last drain collects whatever the encoder still held.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

}  // namespace talvo::rtc::testing
