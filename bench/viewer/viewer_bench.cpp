// The viewer's cost per 1080p VP9 frame: decode, conversion to RGBA and
// upload into the window's texture, against ffmpeg decoding the same stream
// (ffmpeg -c:v libvpx-vp9 -i stream.ivf -f null -) in the same run. The
// stream is screen content scrolling 8 pixels a frame, made by our encoder.
// The window runs under a private Xvfb (software GL), the upload goes into
// one of two textures as the viewer scene does it.
//
//   viewer_bench [frames]   (default 240)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/video/pipeline.h"
#include "codec/factory.h"
#include "share/dump.h"
#include "tests/support/xvfb.h"
#include "tests/vp9/screen_content.h"
#include "ui/game.h"
#include "ui/image.h"
#include "ui/surface.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvo::testing::ScreenContent;
using talvo::testing::ScreenState;
constexpr int kW = 1920, kH = 1080;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stat {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double mean() const {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / v.size();
  }
  double median() const {
    auto c = v;
    std::sort(c.begin(), c.end());
    return c.empty() ? 0 : c[c.size() / 2];
  }
};

// Decodes, converts and uploads one frame per drawn frame.
class Player : public talvo::ui::Game {
 public:
  explicit Player(const std::vector<std::vector<uint8_t>>& frames) : frames_(frames) {
    dec_ = std::move(*talvo::codec::NewDecoder("vp9"));
  }
  talvo::base::Status Update(const talvo::ui::Input&) override {
    if (next_ >= frames_.size()) return talvo::base::Fail(talvo::ui::Termination());
    talvo::ui::RequestRedraw();
    return {};
  }
  void Draw(talvo::ui::Surface& s) override {
    if (next_ >= frames_.size()) return;
    const auto t0 = Clock::now();
    auto pic = dec_->Decode(frames_[next_++]);
    const auto t1 = Clock::now();
    if (!pic || pic->w == 0) return;
    auto img = talvo::app::video::toRGBA(*pic, false, 0);
    const auto t2 = Clock::now();
    const int k = uploads_ % 2;
    if (!tex_[k]) tex_[k] = std::make_unique<talvo::ui::Texture>(img.Width(), img.Height());
    tex_[k]->Upload(img.View());
    s.DrawTexture(*tex_[k], {0, 0, static_cast<float>(s.Width()), static_cast<float>(s.Height())},
                  talvo::ui::Filter::Linear);
    const auto t3 = Clock::now();
    ++uploads_;
    if (uploads_ <= 5) return;  // warm-up
    decode.add(ms(t1 - t0));
    convert.add(ms(t2 - t1));
    upload.add(ms(t3 - t2));
  }
  std::pair<int, int> Layout(int w, int h) override { return {w, h}; }

  Stat decode, convert, upload;

 private:
  const std::vector<std::vector<uint8_t>>& frames_;
  std::unique_ptr<talvo::codec::Decoder> dec_;
  std::unique_ptr<talvo::ui::Texture> tex_[2];
  size_t next_ = 0;
  int uploads_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(20, std::atoi(argv[1])) : 240;
  const ScreenContent screen(kW, kH, talvo::codec::Chroma420);
  auto enc = talvo::codec::NewEncoder("vp9", kW, kH, 8000, 30, 6, false);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().text().c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> yuv(talvo::codec::PlanarSize(kW, kH, talvo::codec::Chroma420));
  for (int i = 0; i < n; ++i) {
    screen.RenderInto(ScreenState{.scroll = 8 * i, .block = -1}, yuv.data());
    auto f = (*enc)->Encode(yuv, i == 0, 33);
    if (f && !f->data.empty()) frames.push_back(std::move(f->data));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("viewer_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path;
  {
    auto ivf = talvo::share::NewIVF(dir.string(), "stream", kW, kH);
    for (auto& f : frames) ivf->Write(f);
    ivf->Close();
  }
  for (auto& e : std::filesystem::directory_iterator(dir)) path = e.path().string();

  const auto f0 = Clock::now();
  const int rc = talvo::testsupport::runProgram(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-c:v", "libvpx-vp9", "-i", path, "-f", "null", "-"});
  const double ffmpegMs = ms(Clock::now() - f0) / frames.size();
  std::filesystem::remove_all(dir);
  if (rc != 0) {
    std::fprintf(stderr, "ffmpeg failed (%d)\n", rc);
    return 1;
  }

  talvo::testsupport::Xvfb x("1920x1080x24");
  if (!x.Ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  Player p(frames);
  auto r = talvo::ui::RunGame(p, talvo::ui::WindowOptions{.title = "viewer_bench", .width = kW, .height = kH,
                                                           .vsync = false, .frame_cap = 0, .idle_fps = 1000});
  if (!r && !talvo::ui::IsTermination(r.error())) {
    std::fprintf(stderr, "window: %s\n", r.error().text().c_str());
    return 1;
  }
  const double extra = p.convert.mean() + p.upload.mean();
  std::printf("frames: %zu 1920x1080 VP9, %zu measured\n", frames.size(), p.decode.v.size());
  std::printf("ffmpeg decode (whole run, start-up included): %.2f ms/frame\n", ffmpegMs);
  std::printf("viewer decode:  mean %.2f  median %.2f ms/frame\n", p.decode.mean(), p.decode.median());
  std::printf("viewer convert: mean %.2f  median %.2f ms/frame\n", p.convert.mean(), p.convert.median());
  std::printf("viewer upload:  mean %.2f  median %.2f ms/frame\n", p.upload.mean(), p.upload.median());
  std::printf("viewer total:   %.2f ms/frame = %.2f x ffmpeg\n", p.decode.mean() + extra,
              (p.decode.mean() + extra) / ffmpegMs);
  std::printf("extra cost (convert + upload): %.2f ms/frame (limit 5 ms): %s\n", extra, extra < 5 ? "ok" : "OVER");
  return extra < 5 ? 0 : 2;
}
