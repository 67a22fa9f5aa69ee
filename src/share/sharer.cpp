#include "share/sharer.h"

#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "share/adapt.h"
#include "share/pipeline.h"

namespace talvo::share {

using namespace std::chrono_literals;
using base::Logf;

namespace {

// Host priority: remote events dropped since the process started, and when
// the last line about them was written (Unix ns).
std::atomic<int64_t> hpDropCount{0};
std::atomic<int64_t> hpLastLog{0};

int64_t systemWallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string normCodec(std::string_view name) { return name == "h264" ? "h264" : "vp9"; }

}  // namespace

bool DebugInputEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("TALVO_DEBUG_INPUT");
    return v && *v;
  }();
  return on;
}

int64_t HostPriorityDrops() { return hpDropCount.load(); }

std::unique_ptr<Sharer> Sharer::NewWithDeps(Deps deps, int fps, int bitrate, int maxWidth, int cpuUsed,
                                            std::string_view codecName, int defaultDisplay, bool cursorOverlay) {
  return std::unique_ptr<Sharer>(
      new Sharer(std::move(deps), fps, bitrate, maxWidth, cpuUsed, codecName, defaultDisplay, cursorOverlay));
}

Sharer::Sharer(Deps deps, int fps, int bitrate, int maxWidth, int cpuUsed, std::string_view codecName,
               int defaultDisplay, bool cursorOverlay)
    : deps_(std::move(deps)),
      fps_(fps),
      bitrate_(bitrate),
      maxWidth_(maxWidth),
      cpuUsed_(cpuUsed),
      defaultDisplay_(defaultDisplay),
      cursorOverlay_(cursorOverlay),
      codecName_(normCodec(codecName)) {
  if (!deps_.clock) deps_.clock = &base::SystemClock();
  if (!deps_.wallNanos) deps_.wallNanos = systemWallNanos;
  deps_.injector->StartLocalInputMonitor();
  if (bitrate_ <= 0) {
    bitrate_ = AutoBitrate(defaultDisplay_);
    Logf("bitrate auto: %d kbps (pantalla %d)", bitrate_, defaultDisplay_);
  }
}

Sharer::~Sharer() {
  retired gone;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, p] : pipes_) {
      p->ctx.Cancel();
      gone.push_back(p);
    }
    pipes_.clear();
    subs_.clear();
  }
  reap(gone);
}

int Sharer::AutoBitrate(int display) {
  const base::Rect b = deps_.screen->Bounds(display);
  const int64_t p = static_cast<int64_t>(b.Dx()) * b.Dy();
  if (p <= 0) return 15000;
  if (p <= 2'100'000) return 12000;
  if (p <= 3'800'000) return 18000;
  if (p <= 8'900'000) return 28000;
  return 36000;
}

void Sharer::SetCodec(std::string_view name) {
  std::lock_guard lock(mu_);
  codecName_ = normCodec(name);
}

std::string Sharer::currentCodec() {
  std::lock_guard lock(mu_);
  return codecName_;
}

void Sharer::SetChroma444(bool on) { chroma444_.store(on); }

void Sharer::SetHostPriorityMs(int64_t ms) { hostPriorityNs_.store(std::max<int64_t>(ms, 0) * 1'000'000); }

size_t Sharer::Pipelines() {
  std::lock_guard lock(mu_);
  return pipes_.size();
}

std::shared_ptr<subscriber> Sharer::subscription(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(peer);
  return it == subs_.end() ? nullptr : it->second;
}

void Sharer::attachLocked(const std::shared_ptr<subscriber>& s) {
  auto it = pipes_.find(s->display);
  if (it == pipes_.end()) {
    auto p = std::make_shared<pipeline>(*this, s->display, *baseCtx_);
    it = pipes_.emplace(s->display, p).first;
    // The task holds the pipeline by reference: whoever retires it joins the
    // task before letting it go.
    p->task = std::jthread([raw = p.get()] { run(*raw, raw->ctx.token()); });
  }
  it->second->add(s);
}

void Sharer::detachLocked(const std::shared_ptr<subscriber>& s, retired& gone) {
  auto it = pipes_.find(s->display);
  if (it == pipes_.end()) return;
  if (it->second->remove(s->peer) > 0) return;
  it->second->ctx.Cancel();
  gone.push_back(it->second);
  pipes_.erase(it);
}

void Sharer::reap(retired& gone) {
  for (auto& p : gone)
    if (p->task.joinable()) p->task.join();
  gone.clear();
}

void Sharer::Start(std::stop_token ctx, const std::string& peer, std::shared_ptr<rtc::VideoOut> out) {
  retired gone;
  {
    std::lock_guard lock(mu_);
    if (!baseCtx_) baseCtx_ = std::move(ctx);
    if (auto it = subs_.find(peer); it != subs_.end()) {
      detachLocked(it->second, gone);
      subs_.erase(it);
    }
    auto s = std::make_shared<subscriber>();
    s->peer = peer;
    s->out = std::move(out);
    s->display = defaultDisplay_;
    subs_[peer] = s;
    attachLocked(s);
  }
  reap(gone);
}

void Sharer::Stop(const std::string& peer) {
  retired gone;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(peer);
    if (it == subs_.end()) return;
    detachLocked(it->second, gone);
    subs_.erase(it);
  }
  reap(gone);
}

bool Sharer::SetDisplay(const std::string& peer, int display) {
  if (display < 0 || display >= deps_.screen->NumDisplays()) return false;
  retired gone;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(peer);
    if (it == subs_.end()) return false;
    const auto& s = it->second;
    if (s->display == display) return true;
    detachLocked(s, gone);
    s->display = display;
    s->needKey.store(true);
    attachLocked(s);
  }
  reap(gone);
  return true;
}

void Sharer::SetQuality(const std::string& peer, int cap) {
  std::shared_ptr<subscriber> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(peer); it != subs_.end()) s = it->second;
  }
  if (s) s->qualCap.store(static_cast<int32_t>(cap));
}

void Sharer::Inject(const std::string& peer, const input::Event& ev) {
  Injector& inj = *deps_.injector;
  if (const int64_t window = hostPriorityNs_.load(); window > 0) {
    if (const int64_t last = inj.LastLocalInputNano(); last != 0) {
      const int64_t now = deps_.wallNanos();
      if (const int64_t ago = now - last; ago < window) {
        const int64_t n = ++hpDropCount;
        int64_t prev = hpLastLog.load();
        if (now - prev > 2'000'000'000 && hpLastLog.compare_exchange_strong(prev, now)) {
          const auto ms = std::chrono::round<std::chrono::milliseconds>(std::chrono::nanoseconds(ago));
          Logf("input remoto en pausa por prioridad de host: %d eventos ignorados (último input local hace %v)", n,
               ms);
        }
        return;
      }
    }
  }

  int display = defaultDisplay_, fw = 0, fh = 0;
  {
    std::shared_ptr<subscriber> s;
    {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(peer); it != subs_.end()) {
        s = it->second;
        display = s->display;
      }
    }
    if (s) {
      fw = s->frameW.load();
      fh = s->frameH.load();
    }
  }

  const base::Rect b = deps_.screen->Bounds(display);
  const int64_t W = b.Dx(), H = b.Dy();
  int x = ev.x, y = ev.y;
  if (ev.nx > 0 || ev.ny > 0) {
    x = clampInt(static_cast<int>(ev.nx * W / 65535), 0, static_cast<int>(W - 1));
    y = clampInt(static_cast<int>(ev.ny * H / 65535), 0, static_cast<int>(H - 1));
  } else if (fw > 0 && fh > 0) {
    x = static_cast<int>(ev.x * W / fw);
    y = static_cast<int>(ev.y * H / fh);
  }
  const int ax = b.min.x + x, ay = b.min.y + y;
  if (deps_.debugInput && ev.t != input::kMouseMove) {
    Logf("inject %s: remoto(%d,%d) frame=%dx%d pantalla=%v -> abs(%d,%d) botón=%d tecla=%d", ev.t, ev.x, ev.y, fw, fh,
         base::Sprintf("(%d,%d)-(%d,%d)", b.min.x, b.min.y, b.max.x, b.max.y), ax, ay, ev.b, ev.k);
  }

  base::Status st;
  if (ev.t == input::kMouseMove) {
    st = inj.MouseMoveAbs(ax, ay);
  } else if (ev.t == input::kMouseDown) {
    st = inj.MouseButtonAt(ax, ay, ev.b, true);
  } else if (ev.t == input::kMouseUp) {
    st = inj.MouseButtonAt(ax, ay, ev.b, false);
  } else if (ev.t == input::kWheel) {
    if (ev.w != 0) st = inj.Wheel(ev.w);
    if (ev.h != 0) {
      auto h = inj.WheelH(ev.h);
      if (st && !h) st = h;
    }
  } else if (ev.t == input::kKeyDown) {
    st = inj.Key(ev.k, true);
  } else if (ev.t == input::kKeyUp) {
    st = inj.Key(ev.k, false);
  }
  if (!st) Logf("inyectar %s: %v", ev.t, st.error());
}

void Sharer::ReportLoop(std::stop_token ctx, std::chrono::nanoseconds interval) {
  struct peerMetric {
    std::string peer;
    control::MetricsInfo m;
  };
  const double secs = std::chrono::duration<double>(interval).count();
  auto next = clock().Now() + interval;
  while (!clock().SleepFor(ctx, next - clock().Now())) {
    next += interval;
    std::vector<peerMetric> out;
    {
      std::lock_guard lock(mu_);
      for (auto& [peer, s] : subs_) {
        const int64_t bytes = s->bytesSent.load(), frames = s->framesSent.load();
        const int64_t db = bytes - s->prevBytes, df = frames - s->prevFrames;
        s->prevBytes = bytes;
        s->prevFrames = frames;
        const double kbps = static_cast<double>(db) * 8 / 1000 / secs;
        const double fps = static_cast<double>(df) / secs;
        if (db > 0) Logf("métrica %s: %.0f kbps, %.1f fps", peer, kbps, fps);
        if (OnMetrics) {
          control::MetricsInfo m;
          m.fps = static_cast<int>(fps + 0.5);
          m.bitrate = static_cast<int>(kbps + 0.5);
          m.width = s->frameW.load();
          m.height = s->frameH.load();
          out.push_back({peer, std::move(m)});
        }
      }
    }
    for (const auto& pm : out) OnMetrics(pm.peer, pm.m);
  }
}

std::vector<control::DisplayInfo> Sharer::Displays() {
  std::vector<control::DisplayInfo> out;
  const int n = deps_.screen->NumDisplays();
  for (int i = 0; i < n; ++i) {
    const base::Rect b = deps_.screen->Bounds(i);
    control::DisplayInfo d;
    d.index = i;
    d.x = b.min.x;
    d.y = b.min.y;
    d.w = b.Dx();
    d.h = b.Dy();
    d.primary = b.min == base::Point{0, 0};
    out.push_back(d);
  }
  return out;
}

}  // namespace talvo::share
