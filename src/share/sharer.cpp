/*
 * Serves each display to its viewers through one shared pipeline and plays the viewers' input into
 * this machine. Start, Stop and SetDisplay move subscribers between pipelines under mu_; a
 * pipeline that loses its last one is cancelled and handed to the reaper thread, so the caller
 * needn't wait for its loop to end. Input takes another path: Queue fills a bounded queue per
 * peer, and one input thread empties them in turn, injects the events and records in held_ what is
 * down. Joins and injections run with none of the locks held.
 */
#include "share/sharer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/heap.h"
#include "base/log.h"
#include "inject/inject.h"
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
// Remote events dropped because their peer's queue was full, and when the
// last line about them was written (Unix ns).
std::atomic<int64_t> inDropCount{0};
std::atomic<int64_t> inLastLog{0};

// The units of work of one event: a wheel event is one per step.
int64_t inputCost(const input::Event& ev) {
  // A wheel event with w = -3 and h = 2 costs 5. The widening to 64 bits comes before abs, so the
  // lowest int has a valid absolute value. An event with no steps still costs 1.
  if (ev.t != input::kWheel) return 1;
  return std::max<int64_t>(1, std::abs(static_cast<int64_t>(ev.w)) + std::abs(static_cast<int64_t>(ev.h)));
}

int64_t systemWallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Any name but exactly "h264" becomes "vp9", the empty one and "H264" included.
std::string normCodec(std::string_view name) { return name == "h264" ? "h264" : "vp9"; }

// Shift, Ctrl, Alt and the Windows keys, side-less and by side: keys that
// programs act on when they go down and up with no other key between.
bool isModifier(int vk) { return (vk >= 16 && vk <= 18) || vk == 91 || vk == 92 || (vk >= 160 && vk <= 165); }

constexpr const char* kSessionEnd = "fin de sesión";

}  // namespace

bool DebugInputEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("TALVO_DEBUG_INPUT");
    return v && *v;
  }();
  return on;
}

int64_t HostPriorityDrops() { return hpDropCount.load(); }

// The counter is process-wide: it adds up the drops of all peers and of every Sharer.
int64_t Sharer::InputDrops() { return inDropCount.load(); }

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
  // The defaults must be in place before the threads start at the end of the constructor, since
  // Inject calls wallNanos without checking it.
  if (!deps_.clock) deps_.clock = &base::SystemClock();
  if (!deps_.wallNanos) deps_.wallNanos = systemWallNanos;
  deps_.injector->StartLocalInputMonitor();
  // Zero or less asks for a bitrate chosen from the size of the default display.
  if (bitrate_ <= 0) {
    bitrate_ = AutoBitrate(defaultDisplay_);
    Logf("bitrate auto: %d kbps (pantalla %d)", bitrate_, defaultDisplay_);
  }
  reaper_ = std::jthread([this](std::stop_token st) { reapLoop(st); });
  injector_ = std::jthread([this](std::stop_token st) { inputLoop(st); });
}

// The order matters: the input thread ends first, so no new press can follow the release of held
// keys. Then the pipelines are cancelled and handed over, and the reaper stops last because it has
// to join them.
Sharer::~Sharer() {
  injector_.request_stop();
  // Assigning an empty jthread joins the old one, so an injection under way is finished past this
  // line.
  injector_ = {};
  // What peers still hold down is let go before the engine goes.
  std::vector<std::string> holding;
  {
    // Only names are collected here: releaseHeld takes heldMu_ itself and erases from held_, so it
    // can't be called inside this loop.
    std::lock_guard lock(heldMu_);
    for (const auto& [peer, h] : held_)
      if (h.any()) holding.push_back(peer);
  }
  for (const auto& peer : holding) releaseHeld(peer, kSessionEnd);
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
  retire(gone);
  // The reaper joins what is left before it ends.
  reaper_.request_stop();
  reaper_ = {};
}

// Picks kbps by pixel count: 1920x1080 is 2,073,600 pixels and gets 12000, 2560x1440 is 3,686,400
// and gets 18000, 3840x2160 is 8,294,400 and gets 28000. A display with no area gets 15000.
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

// Negative values become 0, which turns host priority off, as Inject checks only for a window
// above 0.
void Sharer::SetHostPriorityMs(int64_t ms) { hostPriorityNs_.store(std::max<int64_t>(ms, 0) * 1'000'000); }

size_t Sharer::Pipelines() {
  std::lock_guard lock(mu_);
  return pipes_.size();
}

// Returns a shared owner, so the subscriber stays valid for the caller even if Stop removes it
// meanwhile; null for an unknown peer.
std::shared_ptr<subscriber> Sharer::subscription(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(peer);
  return it == subs_.end() ? nullptr : it->second;
}

// Needs mu_ held and baseCtx_ set, which Start does before its first call. A second viewer of a
// display joins the running pipeline instead of starting another.
void Sharer::attachLocked(const std::shared_ptr<subscriber>& s) {
  auto it = pipes_.find(s->display);
  if (it == pipes_.end()) {
    // The slot belongs to the display, not to the pipeline: detachLocked leaves it in slots_, so a
    // new pipeline gets the same one even while the retired one is still winding down.
    auto& slot = slots_[s->display];
    if (!slot) slot = std::make_shared<captureSlot>();
    auto p = std::make_shared<pipeline>(*this, s->display, *baseCtx_, slot);
    it = pipes_.emplace(s->display, p).first;
    // The task holds the pipeline by reference: whoever retires it joins the
    // task before letting it go.
    p->task = std::jthread([raw = p.get()] { run(*raw, raw->ctx.token()); });
  }
  it->second->add(s);
}

// Needs mu_ held. With other viewers left the pipeline runs on; otherwise it is cancelled and
// moved to `gone`, which the caller must pass to retire. Once it is out of pipes_, the next attach
// to that display builds a new one.
void Sharer::detachLocked(const std::shared_ptr<subscriber>& s, retired& gone) {
  auto it = pipes_.find(s->display);
  if (it == pipes_.end()) return;
  if (it->second->remove(s->peer) > 0) return;
  it->second->ctx.Cancel();
  gone.push_back(it->second);
  pipes_.erase(it);
}

void Sharer::retire(retired& gone) {
  if (gone.empty()) return;
  {
    std::lock_guard lock(reapMu_);
    for (auto& p : gone) retired_.push_back(std::move(p));
  }
  gone.clear();
  reapCv_.notify_all();
}

// Takes the whole list at once and joins it outside the lock, so retire is never held up by a slow
// pipeline. A stop request ends the loop only when the list is empty, so pipelines handed over
// before the stop are still joined.
void Sharer::reapLoop(std::stop_token st) {
  for (;;) {
    retired batch;
    {
      std::unique_lock lock(reapMu_);
      // Cleared only here, after the previous batch has been joined and dropped; the notify wakes
      // Settle, which waits for this flag.
      reaping_ = false;
      reapCv_.notify_all();
      reapCv_.wait(lock, st, [&] { return !retired_.empty(); });
      if (retired_.empty()) return;  // stopped with nothing left
      batch.swap(retired_);
      // Set under the same lock as the swap, so Settle can't find the list empty while a batch is
      // still waiting to be joined.
      reaping_ = true;
    }
    // Each was cancelled: its loop ends at its next check of the context.
    for (auto& p : batch)
      if (p->task.joinable()) p->task.join();
    batch.clear();
    // Their capturers, encoders and frames are gone.
    base::ReleaseFreeHeapSoon();
  }
}

// Waits first for the reaper and then for the input thread to run out of work. Called from within
// an injection it would wait forever, since injecting_ is true until that injection returns.
void Sharer::Settle() {
  {
    std::unique_lock lock(reapMu_);
    reapCv_.wait(lock, [&] { return retired_.empty() && !reaping_; });
  }
  std::unique_lock lock(inMu_);
  inCv_.wait(lock, [&] { return input_.empty() && release_.empty() && !injecting_; });
}

// Never waits for room: an event that would take the peer's queue over kInputBudget is dropped and
// counted, and those already queued stay. Each peer has its own budget, so a flood from one
// doesn't use up another's.
void Sharer::Queue(const std::string& peer, const input::Event& ev) {
  const int64_t cost = inputCost(ev);
  {
    std::lock_guard lock(inMu_);
    queuedInput& q = input_[peer];
    if (q.cost + cost <= kInputBudget) {
      q.cost += cost;
      q.events.push_back(ev);
      inCv_.notify_all();
      return;
    }
    // operator[] above may have just made this entry. An empty one must not stay, because
    // inputLoop takes the front event of any entry it finds.
    if (q.events.empty()) input_.erase(peer);
  }
  const int64_t n = ++inDropCount;
  const int64_t now = deps_.wallNanos();
  int64_t prev = inLastLog.load();
  // The exchange lets just one of several competing threads write the line, at most once in two
  // seconds.
  if (now - prev > 2'000'000'000 && inLastLog.compare_exchange_strong(prev, now))
    Logf("input remoto de %s descartado: cola llena (%d eventos descartados en total)", peer, n);
}

// Serves one event per peer and turn, in name order, so a peer with a long queue can't starve the
// rest. Pending releases go before events. The lock is open during each injection so that Queue
// can go on meanwhile.
void Sharer::inputLoop(std::stop_token st) {
  std::unique_lock lock(inMu_);
  std::string after;  // the peer served last; the next one in order comes next
  for (;;) {
    injecting_ = false;
    inCv_.notify_all();
    inCv_.wait(lock, st, [&] { return !input_.empty() || !release_.empty(); });
    // Events still queued are abandoned on a stop; the destructor then lets go what is held.
    if (st.stop_requested()) return;
    if (!release_.empty()) {
      // The extracted node owns its name and reason, so both stay valid once the lock is open and
      // release_ can change.
      auto node = release_.extract(release_.begin());
      injecting_ = true;
      lock.unlock();
      releaseHeld(node.key(), node.mapped());
      lock.lock();
      continue;
    }
    // With peers a, b and c, after "a" comes "b"; after "c" nothing is greater, so the search
    // wraps to "a". It also works when the last peer served has left the map.
    auto it = input_.upper_bound(after);
    if (it == input_.end()) it = input_.begin();
    // A copy, because the entry may be erased just below or by askRelease while the lock is open.
    const std::string peer = it->first;
    input::Event ev = std::move(it->second.events.front());
    it->second.events.pop_front();
    // The same function charged the event in Queue, so the cost stays the sum of what is queued.
    it->second.cost -= inputCost(ev);
    if (it->second.events.empty()) input_.erase(it);
    after = peer;
    injecting_ = true;
    lock.unlock();
    Inject(peer, ev);
    lock.lock();
  }
}

// A peer that is already subscribed is replaced: its old subscriber is detached and a fresh one
// starts on the default display.
void Sharer::Start(std::stop_token ctx, const std::string& peer, std::shared_ptr<rtc::VideoOut> out) {
  retired gone;
  {
    std::lock_guard lock(mu_);
    // The first caller's token becomes the base of all pipelines; tokens passed later are ignored.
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
  retire(gone);
}

// Discards what the peer still had queued and leaves the release to the input thread. If one of
// its events is being injected right now, the release comes after it, so a press in flight is let
// go too.
void Sharer::askRelease(const std::string& peer, const char* why) {
  std::lock_guard lock(inMu_);
  input_.erase(peer);
  release_[peer] = why;
  inCv_.notify_all();
}

// Touches input only: the peer keeps its subscription and its video.
void Sharer::Release(const std::string& peer) { askRelease(peer, "conexión perdida"); }

void Sharer::Stop(const std::string& peer) {
  // Comes before the lookup, so held input is let go even for a peer without a subscription.
  askRelease(peer, kSessionEnd);
  retired gone;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(peer);
    if (it == subs_.end()) return;
    detachLocked(it->second, gone);
    subs_.erase(it);
  }
  retire(gone);
}

// False for a display out of range or a peer without a subscription; choosing the current display
// again succeeds and changes nothing.
bool Sharer::SetDisplay(const std::string& peer, int display) {
  if (display < 0 || display >= deps_.screen->NumDisplays()) return false;
  retired gone;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(peer);
    if (it == subs_.end()) return false;
    const auto& s = it->second;
    if (s->display == display) return true;
    // Must come before the display changes, as detachLocked finds the old pipeline by s->display.
    // needKey is set before the attach, so the new pipeline can't meet this viewer without it: a
    // decoder can't pick up another stream in mid-course.
    detachLocked(s, gone);
    s->display = display;
    s->needKey.store(true);
    attachLocked(s);
  }
  retire(gone);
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

// Filters by host priority, maps the peer's coordinates to virtual-screen pixels, injects, and
// gives the outcome to noteHeld.
void Sharer::Inject(const std::string& peer, const input::Event& ev) {
  Injector& inj = *deps_.injector;
  // The release of a key or button whose press went in always goes in too.
  bool releasesHeld = false;
  {
    std::lock_guard lock(heldMu_);
    heldInput& h = held_[peer];
    if (ev.t == input::kKeyUp) releasesHeld = h.keys.count(ev.k) > 0;
    if (ev.t == input::kMouseUp && ev.b >= 0 && ev.b < 32) releasesHeld = (h.buttons >> ev.b) & 1;
  }
  // With a window of 500 ms, an event 200 ms after local input is dropped and one 600 ms after it
  // passes. Releases of held keys and buttons are exempt, or they would stay down on the host.
  if (const int64_t window = hostPriorityNs_.load(); window > 0 && !releasesHeld) {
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

  // Without a subscription the default display applies and the frame size stays 0, so raw
  // coordinates are taken as display pixels.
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
  int64_t x = ev.x, y = ev.y;
  // Normalized coordinates run from 0 to 65535 and win if either is above 0. On a display 1920
  // wide, 32768 gives 960, while 65535 gives 1920, which the clamp brings back to the last column,
  // 1919.
  if (ev.nx > 0 || ev.ny > 0) {
    x = clampInt(static_cast<int>(ev.nx * W / 65535), 0, static_cast<int>(W - 1));
    y = clampInt(static_cast<int>(ev.ny * H / 65535), 0, static_cast<int>(H - 1));
  } else if (fw > 0 && fh > 0) {
    // Coordinates in the received frame are scaled up to the display: x = 640 in a frame 1280 wide
    // gives 1280 on a display 2560 wide.
    x = ev.x * W / fw;
    y = ev.y * H / fh;
  }
  // A peer's raw coordinates may be anything: the sum saturates at the ends
  // of the int range instead of overflowing.
  auto saturate = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  // Adds the display's origin, which is negative for one left of or above the primary: -1920 plus
  // 100 gives -1820.
  const int ax = saturate(b.min.x + x), ay = saturate(b.min.y + y);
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
      // Both axes are tried even if the first fails; the vertical error is the one kept when both
      // do.
      if (st && !h) st = h;
    }
  } else if (ev.t == input::kKeyDown) {
    st = inj.Key(ev.k, true);
  } else if (ev.t == input::kKeyUp) {
    st = inj.Key(ev.k, false);
  }
  if (!st) Logf("inyectar %s: %v", ev.t, st.error());
  noteHeld(peer, ev, static_cast<bool>(st), ax, ay);
}

// Keeps the record that releaseHeld works from. A press counts only if it was injected, while the
// position is stored either way. Buttons outside 0 to 31 have no bit in the mask and aren't
// tracked.
void Sharer::noteHeld(const std::string& peer, const input::Event& ev, bool injected, int x, int y) {
  std::lock_guard lock(heldMu_);
  heldInput& h = held_[peer];
  const bool button = ev.b >= 0 && ev.b < 32;
  if (ev.t == input::kMouseMove || ev.t == input::kMouseDown || ev.t == input::kMouseUp) {
    h.x = x;
    h.y = y;
  }
  // A release that failed is not tried again: the key counts as let go.
  if (ev.t == input::kKeyDown && injected) h.keys.insert(ev.k);
  if (ev.t == input::kKeyUp) h.keys.erase(ev.k);
  if (ev.t == input::kMouseDown && injected && button) h.buttons |= 1u << ev.b;
  if (ev.t == input::kMouseUp && button) h.buttons &= ~(1u << ev.b);
}

// Takes the peer's record out of held_ before injecting, so heldMu_ is free during the calls and a
// second release finds nothing to do.
void Sharer::releaseHeld(const std::string& peer, const char* why) {
  heldInput h;
  {
    std::lock_guard lock(heldMu_);
    auto it = held_.find(peer);
    if (it == held_.end()) return;
    h = std::move(it->second);
    held_.erase(it);
  }
  if (!h.any()) return;
  Injector& inj = *deps_.injector;
  // A modifier going up with no other key in between can act as a tap: Alt opens a menu, the
  // Windows key the Start menu. The no-op key pressed first prevents that.
  if (std::any_of(h.keys.begin(), h.keys.end(), isModifier)) {
    for (bool down : {true, false})
      if (auto st = inj.Key(inject::kNoOpKey, down); !st) Logf("inyectar %s: %v", down ? "kd" : "ku", st.error());
  }
  for (int vk : h.keys)
    if (auto st = inj.Key(vk, false); !st) Logf("inyectar ku: %v", st.error());
  int buttons = 0;
  for (int b = 0; b < 32; ++b) {
    if (!((h.buttons >> b) & 1)) continue;
    ++buttons;
    // Lets the button go at the last position noted for this peer, so a drag ends where the peer
    // left it.
    if (auto st = inj.MouseButtonAt(h.x, h.y, b, false); !st) Logf("inyectar mu: %v", st.error());
  }
  Logf("input remoto de %s: %d teclas y %d botones que seguían pulsados, soltados (%s)", peer, h.keys.size(), buttons,
       why);
}

// Runs until ctx stops. The interval must be above zero, since rates are divided by it, and only
// one loop may run at a time, because the prev counters in the subscribers are shared.
void Sharer::ReportLoop(std::stop_token ctx, std::chrono::nanoseconds interval) {
  struct peerMetric {
    std::string peer;
    control::MetricsInfo m;
  };
  const double secs = std::chrono::duration<double>(interval).count();
  auto next = clock().Now() + interval;
  while (!clock().SleepFor(ctx, next - clock().Now())) {
    // Advances from the planned time, not from now, so the time spent on a round doesn't add up to
    // a drift.
    next += interval;
    std::vector<peerMetric> out;
    {
      std::lock_guard lock(mu_);
      for (auto& [peer, s] : subs_) {
        const int64_t bytes = s->bytesSent.load(), frames = s->framesSent.load();
        const int64_t db = bytes - s->prevBytes, df = frames - s->prevFrames;
        s->prevBytes = bytes;
        s->prevFrames = frames;
        // 250,000 bytes in 2 seconds give 1000 kbps, and 60 frames give 30 fps.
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
    // Called after mu_ is released, so the callback may call back into the Sharer.
    for (const auto& pm : out) OnMetrics(pm.peer, pm.m);
  }
}

// The index is the number SetDisplay expects, and positions are in virtual-screen pixels.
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
    // Windows puts the primary display's top-left corner at the origin of the virtual screen.
    d.primary = b.min == base::Point{0, 0};
    out.push_back(d);
  }
  return out;
}

}  // namespace talvo::share
