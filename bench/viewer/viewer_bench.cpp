// The viewer's cost per 1080p VP9 frame: decode, conversion to RGBA and
// upload into the window's texture, against ffmpeg decoding the same stream
// (ffmpeg -c:v libvpx-vp9 -i stream.ivf -f null -) in the same run. The
// stream is screen content scrolling 8 pixels a frame, made by our encoder.
// The frames go through the application object as received frames do: its
// decode task decodes and converts them and hands them to the viewer scene,
// whose drawing uploads them in the real window under a private Xvfb
// (software GL). One frame is sent once the one before has been drawn. The
// minor page faults of the process per frame in that steady state count the
// fresh memory the path touches.
//
//   viewer_bench [frames]   (default 240)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/core/app.h"
#include "app/video/pipeline.h"
#include "codecs/factory.h"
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

// The decode pipeline's own timings of each presented picture.
struct Timings {
  std::mutex mu;
  Stat decode, convert;
  bool on = false;
  long taskFaults0 = -1, taskFaults = 0;  // the decode task's own, from the first measured frame
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(20, std::atoi(argv[1])) : 240;
  const ScreenContent screen(kW, kH, talvo::codec::Chroma420);
  auto enc = talvo::codecs::NewEncoder("vp9", kW, kH, 8000, 30, 6, false);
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

  // The decoder alone, its pictures given back: the faults that are libvpx's own.
  double decoderFaults = 0;
  {
    auto dec = talvo::codecs::NewDecoder("vp9");
    auto* rc = dec ? talvo::codec::Query<talvo::codec::FrameRecycler>(**dec) : nullptr;
    long f0 = 0;
    for (size_t i = 0; dec && i < frames.size(); ++i) {
      if (i == 30) {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        f0 = r.ru_minflt;
      }
      auto pic = (*dec)->Decode(frames[i]);
      if (pic && rc) rc->Recycle(std::move(pic->frame));
    }
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    if (frames.size() > 30) decoderFaults = static_cast<double>(r.ru_minflt - f0) / (frames.size() - 30);
  }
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
  Timings tm;
  talvo::ui::toastManager toasts;
  talvo::app::core::Deps d;
  d.toastList = &toasts;
  d.save = [](talvo::config::Config) -> talvo::base::Status { return {}; };
  d.perf = [&tm](std::chrono::nanoseconds dec, std::chrono::nanoseconds conv, bool presented) {
    std::lock_guard lock(tm.mu);
    if (!tm.on || !presented) return;
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    if (tm.taskFaults0 < 0) tm.taskFaults0 = r.ru_minflt;
    tm.taskFaults = r.ru_minflt - tm.taskFaults0;
    tm.decode.add(std::chrono::duration<double, std::milli>(dec).count());
    tm.convert.add(std::chrono::duration<double, std::milli>(conv).count());
  };
  talvo::config::Config cfg;
  cfg.self_id = "100000001";
  cfg.name = "bench";
  cfg.sharpen = -1;
  talvo::app::core::App app(std::move(d), cfg);
  const std::string peer = "100000002";
  {
    std::lock_guard lock(app.mu_);
    app.viewPeer_ = peer;
    app.scene_ = talvo::app::core::kViewer;
  }
  app.vw().reset(peer);
  if (!app.ensureDecoder("vp9")) {
    std::fprintf(stderr, "no decoder\n");
    return 1;
  }
  constexpr size_t kWarm = 30;  // the first second: textures, decoder buffers, glyphs
  long faults0 = 0, faults = 0;
  Stat draw;
  std::jthread feeder([&](std::stop_token st) {
    auto minflt = [] {
      rusage r{};
      getrusage(RUSAGE_SELF, &r);
      return r.ru_minflt;
    };
    talvo::testsupport::waitForWindow("viewer_bench");
    for (size_t i = 0; i < frames.size() && !st.stop_requested(); ++i) {
      if (i == kWarm) {
        {
          std::lock_guard lock(tm.mu);
          tm.on = true;
        }
        faults0 = minflt();
      }
      const int64_t shown = app.vw().framesCount();
      const long long drawnBefore = talvo::ui::Stats().frames;
      app.submitFrame(peer, std::move(frames[i]));  // each frame is sent once, as received
      // Presented, then drawn: the next frame waits for both.
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (app.vw().framesCount() == shown && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto s0 = talvo::ui::Stats();
      while (talvo::ui::Stats().frames <= std::max(s0.frames, drawnBefore) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i >= kWarm) draw.add(talvo::ui::Stats().last_frame_ms);
    }
    faults = minflt() - faults0;
    app.quit_ = true;
  });
  auto r = talvo::ui::RunGame(app, talvo::ui::WindowOptions{.title = "viewer_bench", .width = kW, .height = kH,
                                                             .vsync = false, .frame_cap = 0});
  feeder.request_stop();
  feeder.join();
  if (!r && !talvo::ui::IsTermination(r.error())) {
    std::fprintf(stderr, "window: %s\n", r.error().text().c_str());
    return 1;
  }
  std::lock_guard lock(tm.mu);
  const size_t measured = frames.size() > kWarm ? frames.size() - kWarm : 0;
  const double extra = tm.convert.mean() + draw.mean();
  std::printf("frames: %zu 1920x1080 VP9, %zu measured (%zu presented)\n", frames.size(), measured, tm.decode.v.size());
  std::printf("ffmpeg decode (whole run, start-up included): %.2f ms/frame\n", ffmpegMs);
  std::printf("viewer decode:  mean %.2f  median %.2f ms/frame = %.2f x ffmpeg\n", tm.decode.mean(), tm.decode.median(),
              tm.decode.mean() / ffmpegMs);
  std::printf("viewer convert: mean %.2f  median %.2f ms/frame\n", tm.convert.mean(), tm.convert.median());
  std::printf("viewer draw (upload included): mean %.2f  median %.2f ms/frame\n", draw.mean(), draw.median());
  std::printf("viewer total:   %.2f ms/frame = %.2f x ffmpeg\n", tm.decode.mean() + extra,
              (tm.decode.mean() + extra) / ffmpegMs);
  std::printf("minor page faults of the decoder alone: %.2f per frame\n", decoderFaults);
  std::printf("minor page faults: %.2f per frame (decode task: %.2f)\n",
              measured ? static_cast<double>(faults) / measured : 0.0,
              measured ? static_cast<double>(tm.taskFaults) / measured : 0.0);
  std::printf("extra cost (convert + draw): %.2f ms/frame (limit 5 ms): %s\n", extra, extra < 5 ? "ok" : "OVER");
  return extra < 5 ? 0 : 2;
}
