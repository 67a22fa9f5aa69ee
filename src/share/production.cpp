// The engine over this machine: the real capture, injection, codecs and clocks.
#include "capture/capture.h"
#include "codecs/factory.h"
#include "inject/inject.h"
#include "dump/dump.h"
#include "share/perf_stats.h"
#include "share/sharer.h"
#include "yuv/yuv.h"

namespace talvo::share {
namespace {

// Keeps no state of its own: each call goes straight to the capture layer's free functions, so one
// instance can serve all tasks.
class machineScreen : public Screen {
 public:
  int NumDisplays() override { return capture::NumDisplays(); }
  base::Rect Bounds(int display) override { return capture::Bounds(display); }
  std::unique_ptr<Capturer> NewCapturer(int display, bool drawPointer) override {
    return capture::NewCapturer(display, drawPointer);
  }
  std::optional<base::RGBAImage> Downscale(const base::RGBAView& pic, int maxWidth, base::RGBAImage reuse) override {
    // `reuse` is given up here whatever the outcome: on nullopt the caller doesn't get its buffer
    // back.
    capture::Downscaled d = capture::Downscale(pic, maxWidth, std::move(reuse));
    if (!d.Scaled()) return std::nullopt;
    // The explicit move matters: a member of a local isn't moved on return by itself, so the
    // pixels would be copied.
    return std::move(d.image);
  }
  CursorPosition CursorPos(int display) override {
    const capture::CursorPosition c = capture::CursorPos(display);
    return {c.x, c.y, c.visible};
  }
};

class machineInjector : public Injector {
 public:
  base::Status MouseMoveAbs(int x, int y) override { return inject::MouseMoveAbs(x, y); }
  base::Status MouseButtonAt(int x, int y, int button, bool down) override {
    return inject::MouseButtonAt(x, y, button, down);
  }
  base::Status Wheel(int steps) override { return inject::Wheel(steps); }
  base::Status WheelH(int steps) override { return inject::WheelH(steps); }
  base::Status Key(int vk, bool down) override { return inject::Key(vk, down); }
  void StartLocalInputMonitor() override { inject::StartLocalInputMonitor(); }
  int64_t LastLocalInputNano() override {
    const auto t = inject::LastLocalInput();
    // A default time point means that no local input was seen. It becomes 0, which makes
    // Sharer::Inject skip the host priority check.
    if (t == std::chrono::system_clock::time_point{}) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
};

}  // namespace

// wallNanos stays empty here; the Sharer constructor fills it with the system's wall clock. The
// clock is a borrowed pointer that Deps doesn't own.
Deps ProductionDeps() {
  Deps d;
  d.screen = std::make_shared<machineScreen>();
  d.injector = std::make_shared<machineInjector>();
  d.newEncoder = [](std::string_view codecName, int w, int h, int kbps, int fps, int cpuUsed, bool chroma444) {
    return codecs::NewEncoder(codecName, w, h, kbps, fps, cpuUsed, chroma444);
  };
  d.clock = &base::SystemClock();
  d.dumpDir = dump::DumpDir();
  d.perf = PerfEnabled();
  d.debugInput = DebugInputEnabled();
  return d;
}

// Installs the box scaler in the process-wide hook unless one is already set, then builds the
// engine like any other through NewWithDeps.
std::unique_ptr<Sharer> Sharer::NewWithCodec(int fps, int bitrate, int maxWidth, int cpuUsed,
                                             std::string_view codecName, int defaultDisplay, bool cursorOverlay) {
  // Built once at start-up, before any picture is scaled.
  if (!base::ScaleRGBA) base::ScaleRGBA = yuv::BoxScaleRGBAInto;
  return NewWithDeps(ProductionDeps(), fps, bitrate, maxWidth, cpuUsed, codecName, defaultDisplay, cursorOverlay);
}

}  // namespace talvo::share
