/*
 * Turns successive samples of the paint and receive counters into repair steps. Run calls Tick on
 * a schedule; Tick compares each sample with the one kept before, starts or clears the stall time,
 * and takes at most one step per call, while the did flags remember which steps the round has
 * used. These fields have no lock, so ticks must not overlap.
 */
#include "app/video/watchdog.h"

#include <cmath>

#include "base/format.h"
#include "base/log.h"

namespace talvo::app::video {

using namespace std::chrono_literals;

Watchdog::Watchdog(WatchdogHost& host, Pipeline& pipeline, base::Clock& clock)
    : host_(host), pipe_(pipeline), clock_(clock) {}

void Watchdog::Run(std::stop_token st) {
  // Deadlines are absolute, so a tick's own running time does not stretch the period: one due at 1
  // s that ends at 3.5 s is followed by one at 4 s.
  auto next = clock_.Now() + kPeriod;
  while (!clock_.SleepFor(st, next - clock_.Now())) {
    Tick();
    next += kPeriod;
    // A tick that overran skips the missed periods, as a ticker does.
    while (next <= clock_.Now()) next += kPeriod;
  }
}

void Watchdog::reset(const std::string& peer, int64_t paint, int64_t rx) {
  cycle_ = 0;
  didKF_ = didDec_ = didICE_ = false;
  stallSince_ = {};
  curPeer_ = peer;
  lastPaint_ = paint;
  lastRx_ = rx;
}

void Watchdog::Tick() {
  const auto v = host_.State();
  if (v.peer.empty() || v.scene != kViewerScene) {
    reset("", 0, 0);
    return;
  }
  const int64_t paint = host_.FramesCount();
  const int64_t rx = host_.VideoRxStats(v.peer).second;
  // Any difference counts, so a paint counter that was set back to zero also starts afresh.
  if (v.peer != curPeer_ || paint != lastPaint_) {
    reset(v.peer, paint, rx);
    return;
  }
  const auto now = clock_.Now();
  const bool arriving = rx != lastRx_;
  if (!arriving && now - v.lastInput >= kIdleAfter) {
    // Only the stall time is cleared; the round and its used steps stay, so a still screen does
    // not earn a second keyframe request.
    stallSince_ = {};
    return;
  }
  if (stallSince_ == base::Clock::TimePoint{}) {
    // This tick only marks the start, so the thresholds below count from here.
    stallSince_ = now;
    lastRx_ = rx;
    return;
  }
  // Rounding keeps jitter from delaying a step: a tick at 3.98 s counts as 4.
  const int64_t stalled =
      std::llround(std::chrono::duration<double>(now - stallSince_).count());
  const bool vivo = host_.VideoAlive(v.peer);
  const std::string diag = diagnostic(v.peer, stalled, rx, arriving, vivo, paint);
  const std::string& peer = v.peer;

  if (!vivo && !didICE_) {
    base::Logf("visor %s: %s -> track de vídeo muerto, reiniciando ICE", peer, diag);
    host_.RestartICE(peer);
    // Marking all three steps as done leaves only the 40 s branch for this round.
    didICE_ = didKF_ = didDec_ = true;
  } else if (!didKF_ && stalled >= 4) {
    base::Logf("visor %s: %s -> pidiendo keyframe", peer, diag);
    pipe_.requestKeyframe(peer, "imagen congelada");
    didKF_ = true;
  } else if (!didDec_ && stalled >= 10) {
    const bool forced = cycle_ > 0;
    base::Logf("visor %s: %s -> relevando decoder (software=%v)", peer, diag, forced);
    if (pipe_.restartDecoder("imagen congelada", forced)) {
      // The earlier request at 4 s or one from the pipeline may still be holding the limit, and
      // the new decoder needs a keyframe to start from.
      pipe_.clearKeyframeLimit();
      pipe_.requestKeyframe(peer, "decoder relevado");
    }
    // Set on failure too, so the ladder moves on to ICE instead of retrying each second.
    didDec_ = true;
  } else if (!didICE_ && stalled >= 20) {
    base::Logf("visor %s: %s -> reiniciando ICE", peer, diag);
    host_.RestartICE(peer);
    didICE_ = true;
  } else if (didICE_ && stalled >= 40) {
    const int n = cycle_ + 1;
    // cycle_ counts finished rounds from 0: at 2, n is 3 and the session ends.
    if (n >= kRounds) {
      base::Logf("visor %s: %s -> sin recuperación tras %d rondas, cerrando sesión", peer, diag, n);
      host_.GiveUp(peer);
      reset("", 0, 0);
      return;
    }
    base::Logf("visor %s: %s -> ronda agotada, reintentando", peer, diag);
    cycle_ = n;
    didKF_ = didDec_ = didICE_ = false;
    // Starting from now rather than zero saves a tick: the next keyframe comes at 44 s.
    stallSince_ = now;
  }
  lastRx_ = rx;
}

std::string Watchdog::diagnostic(const std::string& peer, int64_t stalled, int64_t rx, bool arriving, bool vivo,
                                 int64_t paint) {
  (void)peer;
  int64_t decoded = 0, queued = 0, dropped = 0;
  bool busy = false;
  std::chrono::nanoseconds running{0};
  const int64_t now = pipe_.nowNanos();
  // Without a runner the counters stay at zero.
  if (auto r = pipe_.current()) {
    decoded = r->decoded.load();
    queued = static_cast<int64_t>(r->ch.size());
    dropped = r->dropped.load();
    busy = r->busy.load();
    if (busy) {
      running = std::chrono::round<std::chrono::milliseconds>(std::chrono::nanoseconds(now - r->busySince.load()));
    }
  }
  std::string prev;
  // A replaced runner is mentioned only while it is still inside a decode.
  if (auto p = pipe_.previous(); p && p->busy.load()) {
    prev = base::Sprintf(" colgado_prev=%v",
                         std::chrono::round<std::chrono::seconds>(std::chrono::nanoseconds(now - p->busySince.load())));
  }
  return base::Sprintf(
      "congelada %v (ronda %d): red_frames=%d llegando=%v track_vivo=%v decodificados=%d pintados=%d cola=%d "
      "descartados=%d decode_en_curso=%v(%v)%s",
      std::chrono::seconds(stalled), cycle_ + 1, rx, arriving, vivo, decoded, paint, queued, dropped, busy, running,
      prev);
}

}  // namespace talvo::app::video
