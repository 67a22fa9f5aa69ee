// 1920x1080 capture of a private Xvfb screen: our X11 capturer against
// FFmpeg's own X11 grabber on the same screen in the same run, while a
// drawing task keeps changing the screen, and the cost of a Frame on a
// static screen. Run as is: each benchmark runs three times, interleaved,
// and the last line gives the ratio of the median rates:
//   capture_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/format.h"
#include "capture/capture.h"
#include "tests/support/xvfb.h"

// Last: its macros clash with common names.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace {

using namespace talvo;

constexpr int kFFmpegFrames = 2000;

testsupport::Xvfb* server = nullptr;
double ffmpegFps = 0;  // of the last FFmpeg run

// Keeps a square of the screen changing colour as fast as the server takes
// it, so that every picture asked for is a new one.
class Drawer {
 public:
  Drawer() {
    thread_ = std::jthread([](std::stop_token st) {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      Window root = DefaultRootWindow(d);
      GC gc = XCreateGC(d, root, 0, nullptr);
      for (unsigned long i = 0; !st.stop_requested(); ++i) {
        XSetForeground(d, gc, (i * 0x10305) & 0xffffff);
        XFillRectangle(d, root, gc, 500, 300, 64, 64);
        XSync(d, False);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }

 private:
  std::jthread thread_;
};

void BM_X11FrameChanging(benchmark::State& state) {
  Drawer drawer;
  auto cap = capture::NewCapturer(0, state.range(0) != 0);
  int64_t changed = 0;
  for (auto _ : state) {
    auto f = cap->Frame(100);
    if (!f) {
      state.SkipWithError(f.error().text().c_str());
      return;
    }
    changed += f->changed;
    benchmark::DoNotOptimize(f->picture.pix);
  }
  state.SetItemsProcessed(changed);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(changed), benchmark::Counter::kIsRate);
  state.counters["changed%"] = 100.0 * static_cast<double>(changed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_X11FrameChanging)->ArgName("drawPointer")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_X11FrameStatic(benchmark::State& state) {
  auto cap = capture::NewCapturer(0, false);
  if (auto f = cap->Frame(0); !f) {  // the first picture
    state.SkipWithError(f.error().text().c_str());
    return;
  }
  int64_t changed = 0;
  for (auto _ : state) {
    auto f = cap->Frame(0);
    changed += f && f->changed;
  }
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_X11FrameStatic)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One run of FFmpeg's grabber, asked for more frames per second than it can
// give; its own measure of the run's real time gives the rate.
void BM_FFmpegX11Grab(benchmark::State& state) {
  Drawer drawer;
  for (auto _ : state) {
    const std::string cmd = base::Sprintf(
        "ffmpeg -hide_banner -nostats -benchmark -f x11grab -framerate 1000 -video_size 1920x1080 -i %s "
        "-frames:v %d -f null - 2>&1",
        server->Display(), kFFmpegFrames);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) {
      state.SkipWithError(("ffmpeg failed: " + out).c_str());
      return;
    }
    auto at = out.find("rtime=");
    if (at == std::string::npos) {
      state.SkipWithError("no rtime in ffmpeg's output");
      return;
    }
    const double rtime = std::atof(out.c_str() + at + 6);
    ffmpegFps = rtime > 0 ? kFFmpegFrames / rtime : 0;
  }
  state.counters["fps"] = ffmpegFps;
}
BENCHMARK(BM_FFmpegX11Grab)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Collects the rates of every run of ours (drawPointer=0) and of FFmpeg.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("fps");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      if (name.rfind("BM_X11FrameChanging/drawPointer:0", 0) == 0) ours.push_back(it->second.value);
      if (name.rfind("BM_FFmpegX11Grab", 0) == 0) ffmpeg.push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::vector<double> ours, ffmpeg;
};

}  // namespace

int main(int argc, char** argv) {
  testsupport::Xvfb x("1920x1080x24");
  if (x.Display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  server = &x;
  // Three interleaved runs of each unless told otherwise: the machine's
  // load changes over a run, and both sides should see the same.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3", interleave = "--benchmark_enable_random_interleaving=true";
  bool told = false;
  for (int i = 1; i < argc; ++i) told = told || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!told) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = RateReporter::Median(reporter.ours), ffmpeg = RateReporter::Median(reporter.ffmpeg);
  if (ours > 0 && ffmpeg > 0)
    std::printf("1920x1080 RGBA frames per second (medians): ours %.0f, ffmpeg x11grab %.0f, ratio %.2f\n", ours,
                ffmpeg, ours / ffmpeg);
  return 0;
}
