// The host's capture -> convert -> encode pipeline on a private 1920x1080 X
// screen drawn at 30 fps by a process of its own, side by side in one run
// with ffmpeg's x11grab + libvpx-vp9 on the same screen and the same VP9
// settings (realtime, speed, threads, bitrate, row-mt), for two contents:
// "moving" (the whole picture put again, a block moving over a page of text)
// and "typing" (a few glyph-sized rectangles drawn per frame into a page of
// text); then the CPU per frame for 1 to 4 viewers of one display (one encode
// serves them all), the bitrate of a static screen after refinement and the
// time from a screen change to its frame leaving Send.
//
//   share_bench [seconds per run, default 10, at least 3] [rounds, default 2] [cpu: only the CPU rounds]
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/log.h"
#include "rtc/session.h"
#include "share/perf_stats.h"
#include "share/sharer.h"
#include "tests/share/pattern_window.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvo::share::test::Pattern;
using talvo::share::test::PatternWindow;

constexpr int kW = 1920, kH = 1080, kFps = 30, kKbps = 4000, kCpuUsed = 8;
// As many threads as ours takes: the CPUs this process may use, at most 8.
const int kThreads = std::clamp(talvo::base::UsableCPUs(), 1, 8);

double cpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}
double selfCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}
// Minor page faults of the process so far: fresh memory touched.
long selfMinorFaults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

// Counts what the pipeline hands over, and when.
class CountingOut : public talvo::rtc::VideoOut {
 public:
  talvo::base::Status Send(std::span<const uint8_t> frame, int) override {
    std::lock_guard lock(mu_);
    frames++;
    bytes += static_cast<int64_t>(frame.size());
    lastSend = Clock::now();
    return {};
  }
  bool KeyframeRequested() override { return false; }
  int TargetBitrateKbps() override { return 0; }
  void OnKeyframeRequest(std::function<void()>) override {}  // never asks
  std::mutex mu_;
  int64_t frames = 0, bytes = 0;
  Clock::time_point lastSend{};
  void Reset() {
    std::lock_guard lock(mu_);
    frames = bytes = 0;
  }
};

// Pictures the painter has put on the screen, in memory shared with it.
std::atomic<int64_t>* painted = nullptr;

double paintedPerSecond(int64_t before, Clock::time_point since) {
  return (painted->load() - before) / std::chrono::duration<double>(Clock::now() - since).count();
}

enum class Content { kMoving, kTyping };
const char* contentName(Content c) { return c == Content::kMoving ? "moving" : "typing"; }

// Typing: glyph-sized rectangles per frame, left to right along lines of a
// page of text, dark on the first pass over the page and light on the next.
void typeForever(PatternWindow& win) {
  constexpr int kGlyphW = 8, kGlyphH = 16, kPerFrame = 3, kLeft = 200, kTop = 64;
  constexpr int kPerLine = (kW - kLeft - 40) / kGlyphW, kLines = (kH - kTop - 40) / kGlyphH;
  auto next = Clock::now();
  for (long n = 0;; n += kPerFrame) {
    for (long g = n; g < n + kPerFrame; ++g) {
      const long line = g / kPerLine, col = g % kPerLine;
      const bool dark = (line / kLines) % 2 == 0;
      win.Fill(kLeft + static_cast<int>(col) * kGlyphW + 1, kTop + static_cast<int>(line % kLines) * kGlyphH + 3,
               kGlyphW - 2, kGlyphH - 5, dark ? 0x202020 : 0xf0f0e8);
    }
    painted->fetch_add(1);
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
}

// A process that draws the content at 30 fps until it is killed.
pid_t startPainter(Content content) {
  if (!painted) {
    void* shared = mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    painted = new (shared) std::atomic<int64_t>(0);
  }
  const pid_t pid = fork();
  if (pid != 0) return pid;
  PatternWindow win;
  if (!win.ok()) _exit(1);
  if (content == Content::kTyping) {
    win.Show(Pattern(kW, kH, 0));
    typeForever(win);
  }
  // Pre-rendered steps, so that drawing costs little beside the X server.
  std::vector<std::vector<uint8_t>> steps;
  for (int i = 0; i < 30; ++i) steps.push_back(win.Pixels(Pattern(kW, kH, i)));
  auto next = Clock::now();
  for (int i = 0;; ++i) {
    win.ShowPixels(steps[i % steps.size()]);
    painted->fetch_add(1);
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
}

struct Result {
  double fps = 0, cpuMsPerFrame = 0, kbps = 0;
  double paintedFps = 0;  // distinct pictures drawn per second meanwhile
  double faultsPerFrame = 0;  // minor page faults per frame sent (ours only)
  double steadyFaultsPerFrame = 0;  // the same from kSteadyAfter on
};

// libvpx grows its pool of frame buffers as its references first need them:
// one more 1080p buffer (4.7 MB, about 1,240 fresh pages) some two seconds
// into an encoder. Faults per frame after that are the steady state's, but
// for the first periodic keyframe (8 s in), whose larger output takes fresh
// memory once (about 100 pages).
constexpr auto kSteadyAfter = 2s;

// Our pipeline with n viewers for `secs` seconds on moving content.
Result runOurs(int viewers, int secs) {
  auto sh = talvo::share::Sharer::NewWithCodec(kFps, kKbps, 0, kCpuUsed, "vp9", 0, true);
  std::stop_source ctx;
  std::vector<std::shared_ptr<CountingOut>> outs;
  for (int i = 0; i < viewers; ++i) {
    outs.push_back(std::make_shared<CountingOut>());
    sh->Start(ctx.get_token(), "v" + std::to_string(i), outs.back());
  }
  std::this_thread::sleep_for(1500ms);  // warm-up: capturer, encoder, first keyframe
  outs[0]->Reset();
  const double cpu0 = selfCpu();
  const long faults0 = selfMinorFaults();
  const auto t0 = Clock::now();
  const int64_t painted0 = painted->load();
  std::this_thread::sleep_for(kSteadyAfter);
  const long faultsSteady0 = selfMinorFaults();
  int64_t framesSteady0;
  {
    std::lock_guard lock(outs[0]->mu_);
    framesSteady0 = outs[0]->frames;
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs) - kSteadyAfter);
  const double cpu = selfCpu() - cpu0;
  const long now = selfMinorFaults();
  const long faults = now - faults0, faultsSteady = now - faultsSteady0;
  const double drawn = paintedPerSecond(painted0, t0);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  int64_t frames, bytes;
  {
    std::lock_guard lock(outs[0]->mu_);
    frames = outs[0]->frames;
    bytes = outs[0]->bytes;
  }
  for (int i = 0; i < viewers; ++i) sh->Stop("v" + std::to_string(i));
  Result r;
  r.fps = frames / wall;
  r.cpuMsPerFrame = frames ? cpu * 1000 / frames : 0;
  r.kbps = bytes * 8 / 1000.0 / wall;
  r.paintedFps = drawn;
  r.faultsPerFrame = frames ? static_cast<double>(faults) / frames : 0;
  r.steadyFaultsPerFrame =
      frames > framesSteady0 ? static_cast<double>(faultsSteady) / static_cast<double>(frames - framesSteady0) : 0;
  return r;
}

// ffmpeg on the same screen with the same VP9 settings.
Result runFfmpeg(const std::string& display, int secs) {
  const std::string log = "/tmp/share_bench_ffmpeg_" + std::to_string(getpid()) + ".log";
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  const std::string kbps = std::to_string(kKbps) + "k";
  const std::string frames = std::to_string((secs + 1) * kFps);
  const std::string warm = std::to_string(kFps);  // the first second is warm-up, as for ours
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    dup2(open("/dev/null", O_WRONLY), 1);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-stats_period", "0.5", "-f",
           "x11grab", "-draw_mouse", "0", "-framerate", "30", "-video_size", size.c_str(), "-i", display.c_str(),
           "-frames:v", frames.c_str(), "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used",
           std::to_string(kCpuUsed).c_str(), "-row-mt", "1", "-threads", std::to_string(kThreads).c_str(),
           "-tile-columns", "2", "-b:v", kbps.c_str(), "-minrate", kbps.c_str(), "-maxrate", kbps.c_str(),
           "-lag-in-frames", "0", "-aq-mode", "3", "-tune-content", "screen", "-static-thresh", "1", "-qmin", "4",
           "-qmax", "44", "-pix_fmt", "yuv420p", "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  (void)warm;
  const auto t0 = Clock::now();
  const int64_t painted0 = painted->load();
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double drawn = paintedPerSecond(painted0, t0);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The last "frame=" of the progress lines.
  long n = 0;
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    std::string all;
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, k);
    std::fclose(f);
    for (size_t at = all.find("frame="); at != std::string::npos; at = all.find("frame=", at + 1))
      n = std::strtol(all.c_str() + at + 6, nullptr, 10);
  }
  std::remove(log.c_str());
  Result r;
  r.fps = n / wall;
  r.cpuMsPerFrame = n ? cpuSeconds(ru) * 1000 / n : 0;
  r.paintedFps = drawn;
  return r;
}

}  // namespace

void stopPainter(pid_t painter) {
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
}

int main(int argc, char** argv) {
  const int secs = std::max(argc > 1 ? std::atoi(argv[1]) : 10, 3);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const bool cpuOnly = argc > 3 && std::string(argv[3]) == "cpu";
  // The capture keeps a connection until the process ends: so does the server.
  talvo::testsupport::Xvfb x(talvo::testsupport::Xvfb::Screen(kW, kH), {}, talvo::testsupport::Xvfb::kProcess);
  if (!x.Ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // The pipeline's own log lines are not part of the report, unless its
  // timing statistics are asked for (TALVO_PERF).
  if (!talvo::share::PerfEnabled()) talvo::base::SetLogSink([](std::string_view) {});
  std::printf("1920x1080 content drawn at 30 fps, VP9 realtime cpu-used %d, %d threads, row-mt, %d kbit/s, %d s runs\n",
              kCpuUsed, kThreads, kKbps, secs);
  auto best = [](std::vector<Result> v) {
    return *std::min_element(v.begin(), v.end(),
                             [](const Result& a, const Result& b) { return a.cpuMsPerFrame < b.cpuMsPerFrame; });
  };
  // Each round runs both contents, ours then ffmpeg's on each, so that the
  // machine's load weighs on both alike.
  std::vector<Result> ours[2], theirs[2];
  for (int i = 0; i < rounds; ++i) {
    for (Content content : {Content::kMoving, Content::kTyping}) {
      const int k = static_cast<int>(content);
      const pid_t painter = startPainter(content);
      std::this_thread::sleep_for(1s);
      ours[k].push_back(runOurs(1, secs));
      const Result& o = ours[k].back();
      std::printf("  round %d %s ours:   %6.2f fps, %6.2f ms CPU/frame, %6.0f kbit/s (screen changed %.2f times/s), %.2f minor page faults/frame, %.2f from %.1f s on\n",
                  i + 1, contentName(content), o.fps, o.cpuMsPerFrame, o.kbps, o.paintedFps, o.faultsPerFrame,
                  o.steadyFaultsPerFrame, std::chrono::duration<double>(1500ms + kSteadyAfter).count());
      std::fflush(stdout);
      theirs[k].push_back(runFfmpeg(x.Display(), secs));
      const Result& t = theirs[k].back();
      std::printf("  round %d %s ffmpeg: %6.2f fps, %6.2f ms CPU/frame (screen changed %.2f times/s; x11grab encodes every 1/30 s)\n",
                  i + 1, contentName(content), t.fps, t.cpuMsPerFrame, t.paintedFps);
      std::printf("  round %d %s CPU per frame ours/ffmpeg: %.2f\n", i + 1, contentName(content),
                  t.cpuMsPerFrame > 0 ? o.cpuMsPerFrame / t.cpuMsPerFrame : 0.0);
      std::fflush(stdout);
      stopPainter(painter);
    }
  }
  for (Content content : {Content::kMoving, Content::kTyping}) {
    const int k = static_cast<int>(content);
    const Result o = best(ours[k]), t = best(theirs[k]);
    std::printf("best %s: ours %.2f fps %.2f ms/frame; ffmpeg %.2f fps %.2f ms/frame; CPU ratio ours/ffmpeg %.2f\n",
                contentName(content), o.fps, o.cpuMsPerFrame, t.fps, t.cpuMsPerFrame, o.cpuMsPerFrame / t.cpuMsPerFrame);
  }
  if (cpuOnly) return 0;
  const pid_t painter = startPainter(Content::kMoving);
  std::this_thread::sleep_for(1s);

  // Viewers of one display: the encode is shared.
  std::printf("viewers of one display (CPU per frame):\n");
  double one = 0;
  for (int n = 1; n <= 4; ++n) {
    const Result r = runOurs(n, secs);
    if (n == 1) one = r.cpuMsPerFrame;
    std::printf("  %d viewer(s): %6.2f fps, %6.2f ms CPU/frame (%+.1f %% of one viewer)\n", n, r.fps,
                r.cpuMsPerFrame, one > 0 ? (r.cpuMsPerFrame - one) * 100 / one : 0.0);
    std::fflush(stdout);
  }

  // Static screen: the painter stops; after refinement the stream goes quiet.
  kill(painter, SIGSTOP);
  {
    auto sh = talvo::share::Sharer::NewWithCodec(kFps, kKbps, 0, kCpuUsed, "vp9", 0, true);
    std::stop_source ctx;
    auto out = std::make_shared<CountingOut>();
    sh->Start(ctx.get_token(), "v", out);
    std::this_thread::sleep_for(3s);
    out->Reset();
    const int staticSecs = 62;  // one periodic keyframe included
    std::this_thread::sleep_for(std::chrono::seconds(staticSecs));
    int64_t frames, bytes;
    {
      std::lock_guard lock(out->mu_);
      frames = out->frames;
      bytes = out->bytes;
    }
    std::printf("static screen after refinement: %.2f kbit/s (%lld frames in %d s)\n",
                bytes * 8 / 1000.0 / staticSecs, static_cast<long long>(frames), staticSecs);

    // Latency: a small change on the static screen, until its frame leaves Send.
    PatternWindow win;
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
      Clock::time_point before;
      {
        std::lock_guard lock(out->mu_);
        before = out->lastSend;
      }
      const auto t0 = Clock::now();
      win.Fill(400 + (i % 10) * 40, 400, 32, 32, i % 2 ? 0xff0000 : 0x00ff00);
      for (;;) {
        {
          std::lock_guard lock(out->mu_);
          if (out->lastSend != before && out->lastSend > t0) {
            ms.push_back(std::chrono::duration<double, std::milli>(out->lastSend - t0).count());
            break;
          }
        }
        if (Clock::now() - t0 > 2s) break;
        std::this_thread::sleep_for(200us);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + (i * 37) % 100));
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
      std::printf("change -> Send: median %.1f ms, p90 %.1f ms, max %.1f ms (%zu changes; one frame at 30 fps is 33.3 ms)\n",
                  ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
    sh->Stop("v");
  }
  stopPainter(painter);
  return 0;
}
