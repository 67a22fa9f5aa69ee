// The viewer's cost per 1080p VP9 frame: decode, conversion to RGBA and
// upload into the window's texture, against ffmpeg decoding the same stream
// (ffmpeg -c:v libvpx-vp9 -i stream.ivf -f null -, the median of three runs)
// in the same run. The stream is screen content scrolling 8 pixels a frame,
// made by our encoder. The frames go through the application object as received frames do: its
// decode task decodes and converts them and hands them to the viewer scene,
// whose drawing uploads them in the real window under a private Xvfb
// (software GL). One frame is sent once the one before has been drawn. The
// minor page faults of the process per frame count the fresh memory the path
// touches: from frame 30 on, and in the second half of the stream, once the
// decoder holds all the reference pictures the stream makes it keep (libvpx
// adds one when the stream first keeps a third reference picture, about
// 900 faults once, at frame 42 of this stream).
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
#include "dump/dump.h"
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

long minorFaults(int who) {
  rusage r{};
  getrusage(who, &r);
  return r.ru_minflt;
}

// Minor faults counted before each frame (and after the last one).
struct FaultTrace {
  std::vector<long> at;
  void mark(size_t i, long faults) {
    if (at.size() <= i) at.resize(i + 1, -1);
    at[i] = faults;
  }
  // Faults per frame from frame `from` to the last mark.
  double perFrame(size_t from) const {
    if (from + 1 >= at.size() || at[from] < 0) return 0;
    return static_cast<double>(at.back() - at[from]) / static_cast<double>(at.size() - 1 - from);
  }
  // The frame with the most faults, and their number.
  std::pair<size_t, long> worst(size_t from) const {
    std::pair<size_t, long> w{0, 0};
    for (size_t i = from; i + 1 < at.size(); ++i)
      if (at[i] >= 0 && at[i + 1] - at[i] > w.second) w = {i, at[i + 1] - at[i]};
    return w;
  }
};

// The decode pipeline's own timings of each presented picture.
struct Timings {
  std::mutex mu;
  Stat decode, convert;
  bool on = false;
  size_t frame = 0;  // the frame the decode task works on
  FaultTrace task;   // the decode task's own faults after each frame it presented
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
    auto ivf = talvo::dump::NewIVF(dir.string(), "stream", kW, kH);
    for (auto& f : frames) ivf->Write(f);
    ivf->Close();
  }
  for (auto& e : std::filesystem::directory_iterator(dir)) path = e.path().string();

  constexpr size_t kWarm = 30;  // the first second: textures, decoder buffers, glyphs
  const size_t half = frames.size() / 2;

  // The decoder alone, its pictures given back: the faults that are libvpx's own.
  FaultTrace decoderFaults;
  {
    auto dec = talvo::codecs::NewDecoder("vp9");
    auto* rc = dec ? talvo::codec::Query<talvo::codec::FrameRecycler>(**dec) : nullptr;
    for (size_t i = 0; dec && i < frames.size(); ++i) {
      decoderFaults.mark(i, minorFaults(RUSAGE_SELF));
      auto pic = (*dec)->Decode(frames[i]);
      if (pic && rc) rc->Recycle(std::move(pic->frame));
    }
    decoderFaults.mark(frames.size(), minorFaults(RUSAGE_SELF));
  }
  // ffmpeg three times, its median: one run of well under a second swings
  // with whatever else the machine does at that moment.
  std::vector<double> ffmpegRuns;
  for (int k = 0; k < 3; ++k) {
    const auto f0 = Clock::now();
    const int rc = talvo::testsupport::runProgram(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-c:v", "libvpx-vp9", "-i", path, "-f", "null", "-"});
    if (rc != 0) {
      std::filesystem::remove_all(dir);
      std::fprintf(stderr, "ffmpeg failed (%d)\n", rc);
      return 1;
    }
    ffmpegRuns.push_back(ms(Clock::now() - f0) / frames.size());
  }
  std::filesystem::remove_all(dir);
  std::vector<double> sortedRuns = ffmpegRuns;
  std::sort(sortedRuns.begin(), sortedRuns.end());
  const double ffmpegMs = sortedRuns[1];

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
    if (!presented) return;
    tm.task.mark(tm.frame + 1, minorFaults(RUSAGE_THREAD));
    if (!tm.on) return;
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
  FaultTrace faults;
  Stat draw;
  std::jthread feeder([&](std::stop_token st) {
    talvo::testsupport::waitForWindow("viewer_bench");
    for (size_t i = 0; i < frames.size() && !st.stop_requested(); ++i) {
      {
        std::lock_guard lock(tm.mu);
        tm.on = i >= kWarm;
        tm.frame = i;
      }
      // A frame arrives in a vector of its own, as the session's receive task
      // hands it over. (The frames made before the window and ffmpeg were
      // started are shared copy-on-write with those children: freeing them
      // faults once each, which no received frame does.)
      faults.mark(i, minorFaults(RUSAGE_SELF));
      std::vector<uint8_t> received(frames[i]);
      const int64_t shown = app.vw().framesCount();
      const long long drawnBefore = talvo::ui::Stats().frames;
      app.submitFrame(peer, std::move(received));
      // Presented, then drawn: the next frame waits for both.
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (app.vw().framesCount() == shown && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto s0 = talvo::ui::Stats();
      while (talvo::ui::Stats().frames <= std::max(s0.frames, drawnBefore) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i >= kWarm) draw.add(talvo::ui::Stats().last_frame_ms);
    }
    faults.mark(frames.size(), minorFaults(RUSAGE_SELF));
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
  std::printf("ffmpeg decode (whole run, start-up included): %.2f ms/frame (median of %.2f, %.2f, %.2f)\n", ffmpegMs,
              ffmpegRuns[0], ffmpegRuns[1], ffmpegRuns[2]);
  std::printf("viewer decode:  mean %.2f  median %.2f ms/frame = %.2f x ffmpeg\n", tm.decode.mean(), tm.decode.median(),
              tm.decode.mean() / ffmpegMs);
  std::printf("viewer convert: mean %.2f  median %.2f ms/frame\n", tm.convert.mean(), tm.convert.median());
  std::printf("viewer draw (upload included): mean %.2f  median %.2f ms/frame\n", draw.mean(), draw.median());
  std::printf("viewer total:   %.2f ms/frame = %.2f x ffmpeg\n", tm.decode.mean() + extra,
              (tm.decode.mean() + extra) / ffmpegMs);
  for (size_t from : {kWarm, half}) {
    std::printf("minor page faults per frame from frame %zu: %.2f (decode task: %.2f, decoder alone: %.2f)\n", from,
                faults.perFrame(from), tm.task.perFrame(from), decoderFaults.perFrame(from));
  }
  const auto [worstAt, worst] = faults.worst(kWarm);
  std::printf("most faults in one frame from frame %zu: %ld, at frame %zu\n", kWarm, worst, worstAt);
  std::printf("extra cost (convert + draw): %.2f ms/frame (limit 5 ms): %s\n", extra, extra < 5 ? "ok" : "OVER");
  return extra < 5 ? 0 : 2;
}
