#include "share/pipeline.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "share/adapt.h"
#include "share/changes.h"
#include "share/sharer.h"
#include "yuv/yuv.h"

namespace talvo::share {

using namespace std::chrono_literals;
using base::Logf;

namespace {

// No new picture from DXGI for this long means the duplication has stalled.
constexpr auto kStall = 12s;
// A capturer that fell back to GDI is replaced after this long, so that DXGI
// is tried again (the duplication may have been busy or lost at the time);
// each try that ends on GDI again doubles the time, up to the longest. A try
// costs a device's set-up on the loop's task (a quarter of a second under
// Wine, where DXGI never works).
constexpr auto kRetryDXGI = 5s;
constexpr auto kRetryDXGIMax = 60s;
// A new pipeline waits at most this long for the capturer of a retired one
// of its display to close (a send waits up to 2 s).
constexpr auto kHandOver = 2500ms;
// Keyframes forced at most this often.
constexpr auto kKeyGap = 700ms;
// A forced keyframe at least this often while the picture changes, or is static.
constexpr auto kKeyBusy = 8s;
constexpr auto kKeyIdle = 60s;
constexpr int kRefinePasses = 3;
// The size the keyframe of a repair aims at (one asked for by a viewer that
// had a picture of the stream, which is broken now): the stack's error correction
// covers at most 48 packets of a frame (about 1,150 bytes of picture each), so
// that on a lossy path such a keyframe arrives without waiting a round trip
// for retransmissions. Rate control lands about a quarter above its target.
constexpr int kRepairKeyBytes = 40'000;
constexpr int kMaxEncFails = 30;
constexpr auto kPerfEvery = 5s;
constexpr auto kDumpEvery = 3s;
constexpr auto kSendErrEvery = 5s;

// The picture in an encoder's input layout, written into `into`.
std::vector<uint8_t> toPlanar(const base::RGBAView& pic, int chroma, bool fullRange, std::vector<uint8_t> into) {
  if (chroma == codec::Chroma444)
    return fullRange ? yuv::RGBAToI444FullInto(pic, std::move(into)) : yuv::RGBAToI444Into(pic, std::move(into));
  return fullRange ? yuv::RGBAToI420FullInto(pic, std::move(into)) : yuv::RGBAToI420Into(pic, std::move(into));
}

bool wantsFullRange(codec::Encoder& e) {
  const auto* fr = codec::Query<codec::FullRanger>(e);
  return fr && fr->FullRangeInput();
}

base::RGBAImage copyOf(const base::RGBAView& v) {
  auto img = base::RGBAImage::Uninitialized(v.Width(), v.Height());
  for (int y = 0; y < v.Height(); ++y)
    std::memcpy(img.At(0, y), v.At(v.rect.min.x, v.rect.min.y + y), static_cast<size_t>(v.Width()) * 4);
  return img;
}

}  // namespace

encoderBuild::encoderBuild(EncoderFactory factory, std::string codec, base::RGBAImage pic, int kbps, int fps,
                           int cpuUsed, bool chroma444, int durMs)
    : w_(pic.Width()), h_(pic.Height()), codec_(std::move(codec)), kbps_(kbps) {
  task_ = std::jthread([this, factory = std::move(factory), pic = std::move(pic), fps, cpuUsed, chroma444, durMs] {
    made_.enc = factory(codec_, w_, h_, kbps_, fps, cpuUsed, chroma444);
    if (made_.enc && *made_.enc) {
      codec::Encoder& e = **made_.enc;
      const std::vector<uint8_t> yuv = toPlanar(pic.View(), e.InputChroma(), wantsFullRange(e), {});
      if (auto f = e.Encode(yuv, /*forceKey=*/true, durMs))
        made_.key = std::move(f->data);
      else
        made_.keyError = f.error();
    }
    done_.store(true, std::memory_order_release);
  });
}

encoderBuild::Made encoderBuild::Take() {
  task_.join();
  return std::move(made_);
}

captureSlot::Reservation captureSlot::Wait(base::Clock& clock, std::stop_token ctx, base::Clock::Duration limit,
                                           bool& late) {
  const auto deadline = clock.Now() + limit;
  for (;;) {
    std::stop_source freed;
    {
      std::lock_guard lock(mu_);
      if (ctx.stop_requested()) return {};
      late = open_ > 0;
      if (!late || clock.Now() >= deadline) {
        ++open_;
        return Reservation(*this);
      }
      waiters_.push_back(freed);
    }
    {
      std::stop_callback onCancel(ctx, [&freed] { freed.request_stop(); });
      clock.SleepFor(freed.get_token(), deadline - clock.Now());
    }
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const std::stop_source& w) { return w == freed; });
  }
}

void captureSlot::release() {
  std::lock_guard lock(mu_);
  --open_;
  for (auto& w : waiters_) w.request_stop();
}

void captureSlot::Reservation::Release() {
  if (captureSlot* s = std::exchange(slot_, nullptr)) s->release();
}

int captureSlot::Open() {
  std::lock_guard lock(mu_);
  return open_;
}

subList pipeline::snapshot() {
  std::lock_guard lock(mu_);
  subList out;
  out.reserve(subs_.size());
  for (const auto& [_, s] : subs_) out.push_back(s);
  return out;
}

void pipeline::add(const std::shared_ptr<subscriber>& s) {
  s->keyedBy.store(nullptr);
  {
    std::lock_guard lock(mu_);
    subs_[s->peer] = s;
  }
  // A request wakes the capture wait at once, rather than being read when
  // the wait ends up to a frame interval later.
  if (s->out)
    s->out->OnKeyframeRequest([w = std::weak_ptr<captureWake>(wake)] {
      if (auto c = w.lock()) c->Wake();
    });
}

size_t pipeline::remove(const std::string& peer) {
  std::shared_ptr<subscriber> gone;
  size_t left = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(peer); it != subs_.end()) {
      gone = std::move(it->second);
      subs_.erase(it);
    }
    left = subs_.size();
  }
  if (gone && gone->out) gone->out->OnKeyframeRequest({});
  return left;
}

uint64_t quickHash(const base::RGBAView& pic) {
  const int w = pic.Width(), h = pic.Height();
  if (w <= 0 || h <= 0) return 0;
  const int step = std::max(h / 16, 1);
  uint64_t hash = 0;
  for (int y = 0; y < h; y += step) {
    const uint8_t* row = pic.pix + static_cast<ptrdiff_t>(y) * pic.stride;
    for (int x = 0; x < w; x += 4 * step) {
      const uint8_t* px = row + static_cast<ptrdiff_t>(x) * 4;
      hash = hash * 31 + px[0] + static_cast<uint64_t>(px[1]) * 256 + static_cast<uint64_t>(px[2]) * 65536;
    }
  }
  return hash;
}

void run(pipeline& p, std::stop_token ctx) {
  // The pointer task ends with the context; it is joined after the loop's
  // resources are released.
  std::jthread cursor([&p, ctx] { cursorLoop(p, ctx); });
  displayLoop loop(p, ctx);
  while (loop.turn()) {
  }
}

void cursorLoop(pipeline& p, std::stop_token ctx) {
  Sharer& sh = p.sh;
  if (!sh.cursorOverlay() || !sh.OnCursor) return;
  base::Clock& clock = sh.clock();
  Screen& screen = *sh.deps().screen;
  base::Rect bounds;
  base::Clock::TimePoint boundsAt{};
  bool haveBounds = false;
  CursorPosition last{-1, -1, false};
  auto next = clock.Now() + 16ms;
  while (!clock.SleepFor(ctx, next - clock.Now())) {
    next += 16ms;
    if (const auto now = clock.Now(); next < now) next = now + 16ms;  // fell behind: no burst
    const subList subs = p.snapshot();
    if (subs.empty()) continue;
    const int w = subs.front()->frameW.load(), h = subs.front()->frameH.load();
    if (w <= 0 || h <= 0) continue;
    if (!haveBounds || clock.Now() - boundsAt >= 1s) {
      bounds = screen.Bounds(p.display);
      boundsAt = clock.Now();
      haveBounds = true;
    }
    CursorPosition c = screen.CursorPos(p.display);
    if (bounds.Dx() > 0 && bounds.Dy() > 0) {
      c.x = static_cast<int>(static_cast<int64_t>(w) * c.x / bounds.Dx());
      c.y = static_cast<int>(static_cast<int64_t>(h) * c.y / bounds.Dy());
    }
    if (c == last) continue;
    for (const auto& s : subs) sh.OnCursor(s->peer, c.x, c.y, c.visible);
    last = c;
  }
}

displayLoop::displayLoop(pipeline& p, std::stop_token ctx)
    : p_(p),
      sh_(p.sh),
      ctx_(std::move(ctx)),
      clock_(p.sh.clock()),
      perf_(p.sh.deps().perf),
      busySince_(clock_.Now()),
      curBitrate_(p.sh.bitrate()),
      fps_(p.sh.fps()),
      lastAdapt_(busySince_),
      lastQualUp_(busySince_),
      lastQualDown_(busySince_) {
  Logf("pipeline pantalla %d: iniciada", p_.display);
}

displayLoop::~displayLoop() {
  if (dump_) dump_->Close();
  dump_.reset();
  if (enc_) enc_->Close();
  enc_.reset();
  closeCapturer();
  build_.reset();  // waits for an encoder being made, once the capturer is free for the next pipeline
  Logf("pipeline pantalla %d: detenida", p_.display);
}

void displayLoop::closeCapturer() {
  if (!cap_) return;
  p_.wake->Set(nullptr);
  cap_->Close();
  cap_.reset();
  capSlot_.Release();
}

displayLoop::Duration displayLoop::since(TimePoint t) const { return clock_.Now() - t; }

bool displayLoop::tryKey(TimePoint now) {
  if (lastKey_ == TimePoint{} || now - lastKey_ >= kKeyGap) {
    lastKey_ = now;
    return true;
  }
  return false;
}

void displayLoop::dropEncoder() {
  if (enc_) enc_->Close();
  enc_.reset();
  lastInValid_ = false;
}

void displayLoop::convertFull(const base::RGBAView& pic) {
  yuv_ = toPlanar(pic, encChroma_, encFullRange_, std::move(yuv_));
}

void displayLoop::toYUV(const base::RGBAView& pic, int srcW, int srcH) {
  changedKnown_ = false;
  const codec::PlanarLayout l = codec::LayoutOf(pic.Width(), pic.Height(), encChroma_);
  const codec::BlockGrid g = codec::BlocksOf(l.w, l.h);
  const bool known = lastInValid_ && lastIn_.size() == l.Size() && l.w == encW_ && l.h == encH_;
  if (!known) {
    convertFull(pic);
    return;
  }
  // The blocks the damage since the last encoded picture may reach; the
  // picture is that one everywhere else.
  changed_.assign(g.Count(), 0);
  damage_.MarkBlocks(srcW, srcH, l.w, l.h, changed_);
  // Damage over most of the picture converts it whole: block by block it
  // would cost a copy more.
  const size_t damaged = static_cast<size_t>(std::count(changed_.begin(), changed_.end(), uint8_t{1}));
  if (staleAll_ || damage_.All() || 2 * damaged > g.Count() || yuv_.size() != l.Size() || stale_.size() != g.Count()) {
    convertFull(pic);
  } else {
    // yuv_ holds the picture before the last encoded one: first the blocks
    // in which the two differ, then the damaged ones converted afresh.
    for (int by = 0; by < g.rows; ++by)
      for (int bx = 0; bx < g.cols; ++bx)
        if (stale_[static_cast<size_t>(by) * g.cols + bx]) copyBlock(l, lastIn_.data(), yuv_.data(), bx, by);
    for (int by = 0; by < g.rows; ++by) {
      int first = -1, last = -1;
      for (int bx = 0; bx < g.cols; ++bx)
        if (changed_[static_cast<size_t>(by) * g.cols + bx]) {
          if (first < 0) first = bx;
          last = bx;
        }
      if (first < 0) continue;
      const int x0 = first * codec::ActiveBlockSize, y0 = by * codec::ActiveBlockSize;
      const int x1 = std::min((last + 1) * codec::ActiveBlockSize, l.w);
      const int y1 = std::min(y0 + codec::ActiveBlockSize, l.h);
      const base::Point o = pic.rect.min;
      convertRect(pic.Sub(base::Rect{{o.x + x0, o.y + y0}, {o.x + x1, o.y + y1}}), l, x0, y0);
    }
  }
  keepChangedBlocks(l, yuv_.data(), lastIn_.data(), changed_);
  changedKnown_ = true;
}

void displayLoop::copyBlock(const codec::PlanarLayout& l, const uint8_t* from, uint8_t* to, int bx, int by) {
  const int x0 = bx * codec::ActiveBlockSize, y0 = by * codec::ActiveBlockSize;
  const int x1 = std::min(x0 + codec::ActiveBlockSize, l.w), y1 = std::min(y0 + codec::ActiveBlockSize, l.h);
  const int sx = l.cw == l.w ? 0 : 1, sy = l.ch == l.h ? 0 : 1;
  auto plane = [&](size_t off, int stride, int px0, int py0, int px1, int py1) {
    for (int y = py0; y < py1; ++y) {
      const size_t at = off + static_cast<size_t>(y) * stride + px0;
      std::memcpy(to + at, from + at, static_cast<size_t>(px1 - px0));
    }
  };
  plane(0, l.w, x0, y0, x1, y1);
  const int cx0 = x0 >> sx, cy0 = y0 >> sy, cx1 = (x1 + sx) >> sx, cy1 = (y1 + sy) >> sy;
  plane(l.UOffset(), l.cw, cx0, cy0, std::min(cx1, l.cw), std::min(cy1, l.ch));
  plane(l.VOffset(), l.cw, cx0, cy0, std::min(cx1, l.cw), std::min(cy1, l.ch));
}

void displayLoop::convertRect(const base::RGBAView& part, const codec::PlanarLayout& l, int x0, int y0) {
  scratch_ = toPlanar(part, encChroma_, encFullRange_, std::move(scratch_));
  const codec::PlanarLayout pl = codec::LayoutOf(part.Width(), part.Height(), encChroma_);
  const int sx = l.cw == l.w ? 0 : 1, sy = l.ch == l.h ? 0 : 1;
  auto plane = [&](size_t from, size_t to, int fw, int fh, int stride, int px, int py) {
    for (int y = 0; y < fh; ++y)
      std::memcpy(yuv_.data() + to + static_cast<size_t>(py + y) * stride + px, scratch_.data() + from + static_cast<size_t>(y) * fw,
                  static_cast<size_t>(fw));
  };
  plane(0, 0, pl.w, pl.h, l.w, x0, y0);
  plane(pl.UOffset(), l.UOffset(), pl.cw, pl.ch, l.cw, x0 >> sx, y0 >> sy);
  plane(pl.VOffset(), l.VOffset(), pl.cw, pl.ch, l.cw, x0 >> sx, y0 >> sy);
}

void displayLoop::activeMap(bool refinePass) {
  mapAll_ = true;
  auto* mapper = codec::Query<codec::ActiveMapper>(*enc_);
  if (!mapper) return;
  // Every block of a keyframe, of a picture that follows no known one, and of
  // a refinement pass while no block is known to be refined.
  if (forceKey_ || !changedKnown_ ||
      (refinePass && (refineMapAll_ || refineMap_.size() != codec::BlocksOf(encW_, encH_).Count()))) {
    mapper->SetActiveBlocks({});
    return;
  }
  mapAll_ = false;
  active_ = refinePass ? refineMap_ : changed_;
  mapper->SetActiveBlocks(active_);
}

void displayLoop::noteRefined(bool isKey, bool refined) {
  const codec::BlockGrid g = codec::BlocksOf(encW_, encH_);
  if (unrefined_.size() != g.Count()) {
    unrefined_.assign(g.Count(), 0);
    unrefinedAll_ = true;
  }
  if (isKey || mapAll_) {
    std::fill(unrefined_.begin(), unrefined_.end(), 0);
    unrefinedAll_ = !refined;
    return;
  }
  if (unrefinedAll_) return;
  if (refined) {
    for (size_t i = 0; i < unrefined_.size(); ++i)
      if (active_[i]) unrefined_[i] = 0;
    return;
  }
  // The loop filter also touches the pixels next to an encoded block: its
  // neighbours need the pass as well.
  for (int y = 0; y < g.rows; ++y)
    for (int x = 0; x < g.cols; ++x) {
      if (!active_[static_cast<size_t>(y) * g.cols + x]) continue;
      for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, g.rows - 1); ++ny)
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, g.cols - 1); ++nx)
          unrefined_[static_cast<size_t>(ny) * g.cols + nx] = 1;
    }
}

bool displayLoop::ensureCapturer() {
  const int display = p_.display;
  // A capturer on GDI tries DXGI again from time to time, once no other
  // capturer of the display is open; its first picture is no change.
  if (cap_ && cap_->Backend() == "GDI" && since(capSince_) >= retryGap_ && p_.slot->Open() == 1) {
    closeCapturer();
    suspectStall_ = true;
    retryDXGI_ = true;
  }
  if (cap_) return true;
  // The capturer of a retired pipeline of this display may still be open.
  bool late = false;
  capSlot_ = p_.slot->Wait(clock_, ctx_, kHandOver, late);
  if (!capSlot_) return false;
  if (late)
    Logf("pipeline pantalla %d: la captura anterior sigue abierta tras %v; se abre otra", display,
         Duration(kHandOver));
  cap_ = sh_.deps().screen->NewCapturer(display, !sh_.cursorOverlay());
  p_.wake->Set(cap_.get());
  // A new try that ends on GDI again is not worth a line each time.
  const std::string backend = cap_->Backend();
  if (!retryDXGI_ || backend != capBackend_) Logf("pipeline pantalla %d: captura vía %s", display, backend);
  if (backend != "GDI")
    retryGap_ = kRetryDXGI;
  else if (retryDXGI_)
    retryGap_ = std::min<Duration>(2 * retryGap_, kRetryDXGIMax);
  capBackend_ = backend;
  retryDXGI_ = false;
  capSince_ = clock_.Now();
  lastRealFrame_ = capSince_;
  return true;
}

bool displayLoop::turn() {
  if (ctx_.stop_requested()) return false;
  const subList subs = p_.snapshot();
  if (subs.empty()) return !clock_.SleepFor(ctx_, 20ms);
  if (!ensureCapturer()) return false;

  const Duration frameInterval = Duration(std::chrono::seconds(1)) / std::max(fps_, 1);
  const int durMs = static_cast<int>(frameInterval / 1ms);
  stageTimes times;
  const Duration wait = captureWait(frameInterval);
  if (perf_) times.stage = clock_.Now();
  // A viewer's keyframe request wakes this wait (the handle's hook, set in
  // pipeline::add): the turn then reads it below and encodes the keyframe at
  // once, as forceKey_ does for any turn.
  auto frame = cap_->Frame(static_cast<int>(wait / 1ms));
  bool woken = false;
  TimePoint captured{};
  if (!takeFrame(frame, times, woken, captured)) return true;

  base::RGBAView pic = evenPart(frame->picture);
  const quality q = turnQuality(subs);
  const int srcW = pic.Width(), srcH = pic.Height();
  const base::RGBAView whole = pic;
  scale(pic, q.mc, times);
  bool created = false, handed = false;
  const bool encoding = ensureEncoder(whole, pic, q.est, durMs, created, handed);
  showInput(subs, pic);
  if (!encoding) return true;
  // Creating an encoder takes a while; a pipeline cancelled meanwhile encodes nothing more.
  if (ctx_.stop_requested()) return false;

  const bool repair = takeKeyRequests(subs, created);
  if (handed) sendHandedKey(subs, durMs);
  adapt(q.est, q.mc);

  bool idle = false;
  if (!staticTest(pic, idle)) return true;
  keyPolicy(created, idle, !idle && lastEncode_ != TimePoint{} && since(lastEncode_) >= 2 * frameInterval);
  // A woken turn carries the keyframe or nothing: the follow-up, the
  // refinement passes and the changes keep to the frame rate's turns.
  if (woken && !forceKey_ && !handed) return true;
  bool refinePass = false;
  refineKey_ = false;
  if (idle && !refine(q.est, refinePass)) return true;

  // A keyframe on a still picture is followed at the next turn by a frame of
  // the same picture, a small one: were the keyframe's last packets lost,
  // nothing else would follow them on a still screen, and the viewer could
  // not tell them missing until its stall timer; after this frame it asks for
  // them at once.
  const bool followUp = followUp_ && !forceKey_ && !refinePass;
  if (!frameDue(refinePass, followUp, frameInterval)) return true;

  const bool refinedStill = refinedStillKey(idle, followUp, repair, q.est);
  if (!endRefinementForKey(refinedStill)) return true;
  crispMode();

  convert(pic, srcW, srcH, times);
  activeMap(refinePass);
  if (forceKey_ && repair && !refinedStill) capRepairKey();
  auto encoded = enc_->Encode(yuv_, forceKey_, durMs);
  if (refinedStill && !restoreRate()) {
    refineDone_ = false;
    keyPending_ = true;
    return true;
  }
  if (!encodeGave(encoded, created)) return true;
  keepEncoded(*encoded, refinePass, refinedStill, followUp, times);
  sendAll(subs, encoded->data, durMs, encoded->isKey);
  // A refinement pass is no frame of the grid: a change right after it goes
  // out at once.
  if (!refinePass) keepFrameGrid(captured, frameInterval);
  if (perf_) addPerf(times, static_cast<int64_t>(encoded->data.size()));
  followUp_ = forceKey_ && idle;
  if (forceKey_) repairAsked_ = false;
  dirty_ = false;
  encFails_ = 0;
  return true;
}

displayLoop::Duration displayLoop::captureWait(Duration frameInterval) const {
  Duration wait = frameInterval;
  const Duration sinceEncode = since(lastEncode_);
  if (dirty_)
    wait = std::clamp<Duration>(frameInterval - sinceEncode, 1ms, frameInterval);
  else if (sinceEncode < frameInterval)
    wait = std::max<Duration>(frameInterval - sinceEncode, 1ms);
  return wait;
}

bool displayLoop::takeFrame(const base::Result<CapturedFrame>& frame, stageTimes& times, bool& woken,
                            TimePoint& captured) {
  const int display = p_.display;
  if (!frame) {
    Logf("captura pantalla %d: %v", display, frame.error());
    closeCapturer();
    return false;
  }
  // A turn that a wake brought before its time, with nothing new to show.
  woken = p_.wake->Rang() && !frame->changed;
  if (perf_) times.capture = since(times.stage);
  // Frames are paced by the time their pictures were taken, so that the time
  // spent converting, encoding and sending does not stretch the interval.
  captured = clock_.Now();

  // Where the picture changed, gathered until the next encoded frame.
  if (damage_.Width() != frame->picture.Width() || damage_.Height() != frame->picture.Height())
    damage_.Reset(frame->picture.Width(), frame->picture.Height());
  if (!frame->damageKnown)
    damage_.AddAll();
  else
    for (const base::Rect& r : frame->damage) damage_.Add(r);

  if (frame->changed) {
    lastRealFrame_ = clock_.Now();
    if (!suspectStall_) dirty_ = true;
    suspectStall_ = false;
  } else if (cap_->Backend() == "DXGI" && since(lastRealFrame_) >= kStall) {
    Logf("captura pantalla %d: DXGI sin frames reales en %v, reiniciando captura (posible sesión bloqueada, UAC o "
         "monitor apagado)",
         display, Duration(kStall));
    closeCapturer();
    suspectStall_ = true;
    return false;
  }
  return true;
}

base::RGBAView displayLoop::evenPart(base::RGBAView pic) {
  if (pic.Width() % 2 != 0 || pic.Height() % 2 != 0) {
    const base::Point o = pic.rect.min;
    pic = pic.Sub(base::Rect{o, {o.x + (pic.Width() & ~1), o.y + (pic.Height() & ~1)}});
  }
  return pic;
}

quality displayLoop::turnQuality(const subList& subs) {
  quality q = effectiveQuality(subs);
  q.mc = capLimit_.apply(q.mc, clock_.Now());
  if (superIdle_ && dirty_) superIdle_ = false;
  if (!superIdle_ && level_ > 0 && idleSince_ != TimePoint{} && since(idleSince_) >= 1s && q.est >= 4000) {
    Logf("supersample pantalla %d: reposo, resolución de nivel 0 (nivel actual %d)", p_.display, level_);
    superIdle_ = true;
  }
  return q;
}

void displayLoop::scale(base::RGBAView& pic, int mc, stageTimes& times) {
  const int effW = qualityWidth(sh_.maxWidth(), superIdle_ ? 0 : level_, mc);
  if (perf_) times.stage = clock_.Now();
  scaled_ = sh_.deps().screen->Downscale(pic, effW, scaled_ ? std::move(*scaled_) : base::RGBAImage{});
  if (scaled_) pic = scaled_->View();
  if (perf_) times.scale = since(times.stage);
}

void displayLoop::showInput(const subList& subs, const base::RGBAView& pic) {
  const int W = pic.Width(), H = pic.Height();
  const std::string& dumpDir = sh_.deps().dumpDir;
  if (!dumpDir.empty() && (lastDump_ == TimePoint{} || since(lastDump_) >= kDumpEvery)) {
    lastDump_ = clock_.Now();
    dump::DumpPNG(dumpDir, base::Sprintf("enc-in-p%d", p_.display), pic);
  }
  for (const auto& s : subs) {
    s->frameW.store(W);
    s->frameH.store(H);
  }
}

bool displayLoop::takeKeyRequests(const subList& subs, bool created) {
  // Consume every pending request, also once a keyframe is already decided.
  // A request is a repair only from a viewer that has had a keyframe of this
  // stream: the handle of a new session starts with one pending, and a viewer
  // new to the stream waits for its first picture, which is a whole one.
  forceKey_ = created;
  bool newViewer = false;
  for (const auto& s : subs) {
    const bool keyed = s->keyedBy.load() == &p_;
    if (s->out->KeyframeRequested()) {
      forceKey_ = true;
      if (keyed) repairAsked_ = true;
    }
    if (s->needKey.exchange(false)) forceKey_ = true;
    if (!keyed) newViewer = true;
  }
  // The keyframe of a repair: every viewer it goes to has had a picture.
  return repairAsked_ && !newViewer;
}

void displayLoop::sendHandedKey(const subList& subs, int durMs) {
  // The encoder made aside takes over with the keyframe of the picture it
  // was made for, which answers every request taken above. The picture may
  // have changed since: this turn's follows the keyframe at once, whole.
  if (dump_) dump_->Write(handKey_);
  sendAll(subs, handKey_, durMs, /*isKey=*/true);
  handKey_.clear();
  lastKey_ = clock_.Now();
  forceKey_ = keyPending_ = repairAsked_ = false;
  followUp_ = true;
  damage_.AddAll();
}

bool displayLoop::frameDue(bool refinePass, bool followUp, Duration frameInterval) {
  if (!forceKey_ && !refinePass && !followUp && (!dirty_ || since(lastEncode_) < frameInterval)) {
    if (perf_) reportPerf();
    return false;
  }
  return true;
}

bool displayLoop::refinedStillKey(bool idle, bool followUp, bool repair, int est) {
  // A keyframe on a still picture whose refinement is over (a joining viewer,
  // the periodic keyframe) is encoded at the refinement's rate control: it
  // carries the refined picture in one frame, where the normal rate control
  // would need the three passes again. So is the frame that follows it, which
  // then changes nothing. A viewer whose picture is broken asked for it and
  // waits: its keyframe is the normal one, a third of the size, faster to
  // encode, carry and decode, and the passes refine the picture after it.
  if ((forceKey_ || followUp) && idle && refineDone_ && !refining_ && !refineKey_ && !(forceKey_ && repair)) {
    if (auto st = codec::Query<codec::Refiner>(*enc_)->SetRefine(true, refineKbps(est)); !st) {
      Logf("refinado pantalla %d deshabilitado: %v", p_.display, st.error());
      refineBroken_ = true;
    } else {
      return true;
    }
  }
  return false;
}

bool displayLoop::endRefinementForKey(bool refinedStill) {
  // Any other keyframe from outside ends refinement; the last pass's own
  // keyframe does not. It is encoded at the normal rate control, so the still
  // picture is refined again.
  if (forceKey_ && !refineKey_ && !refinedStill && (refining_ || refineDone_)) {
    if (refining_ && !restoreRate()) {
      refining_ = false;
      refineSent_ = 0;
      refineDone_ = false;
      keyPending_ = true;
      return false;
    }
    refining_ = false;
    refineDone_ = false;
    refineSent_ = 0;
    idleSince_ = clock_.Now();
  }
  return true;
}

bool displayLoop::restoreRate() {
  if (auto st = codec::Query<codec::Refiner>(*enc_)->SetRefine(false, curBitrate_); !st) {
    Logf("refinado pantalla %d: error restaurando rc, recreando encoder: %v", p_.display, st.error());
    dropEncoder();
    return false;
  }
  return true;
}

void displayLoop::convert(const base::RGBAView& pic, int srcW, int srcH, stageTimes& times) {
  if (perf_) times.stage = clock_.Now();
  toYUV(pic, srcW, srcH);
  if (perf_) {
    times.yuv = since(times.stage);
    times.stage = clock_.Now();
  }
}

void displayLoop::capRepairKey() {
  // A viewer whose picture is broken waits for its keyframe: it is made small
  // enough to arrive whole at once, and the passes on a still picture, or the
  // changes that follow, make it sharp again. The first picture of a viewer
  // is never this one.
  if (auto* capper = codec::Query<codec::KeyframeCapper>(*enc_)) capper->CapNextKeyframe(kRepairKeyBytes);
}

bool displayLoop::encodeGave(const base::Result<codec::EncodedFrame>& encoded, bool created) {
  if (encoded && !encoded->data.empty()) return true;
  const int display = p_.display;
  lastInValid_ = false;  // what the encoder holds as its last picture is not known
  if (!encoded) Logf("%s encode pantalla %d: %v", sh_.currentCodec(), display, encoded.error());
  if (forceKey_ || created) keyPending_ = true;
  if (++encFails_ >= kMaxEncFails) {
    Logf("%s encode pantalla %d: %d intentos sin frame, recreando encoder", sh_.currentCodec(), display, encFails_);
    dropEncoder();
    encFails_ = 0;
  }
  return false;
}

void displayLoop::keepEncoded(const codec::EncodedFrame& encoded, bool refinePass, bool refinedStill, bool followUp,
                              stageTimes& times) {
  noteRefined(encoded.isKey, refining_ || refinedStill);
  // After the swap below, yuv_ differs from the encoded picture where this
  // one changed.
  staleAll_ = !changedKnown_;
  if (changedKnown_) stale_ = changed_;
  // The encoder's last picture, for the next active map; the buffer it
  // replaces takes the next conversion.
  yuv_.swap(lastIn_);
  lastInValid_ = true;
  damage_.Clear();
  const auto len = static_cast<int64_t>(encoded.data.size());
  if (!forceKey_ && !refinePass && !followUp) sizeEWMA_ = sizeEWMA_ == 0 ? len : sizeEWMA_ + (len - sizeEWMA_) / 4;
  if (dump_) dump_->Write(encoded.data);
  if (perf_) {
    times.encode = since(times.stage);
    times.stage = clock_.Now();
  }
}

void displayLoop::keepFrameGrid(TimePoint captured, Duration frameInterval) {
  // Keep to the frame grid while pictures come on time (screen updates jitter
  // by a few milliseconds); start a new grid after a late one.
  if (const TimePoint due = lastEncode_ + frameInterval;
      lastEncode_ != TimePoint{} && captured >= due && captured - due < frameInterval / 4)
    lastEncode_ = due;
  else
    lastEncode_ = captured;
}

void displayLoop::addPerf(stageTimes& times, int64_t bytes) {
  times.send = since(times.stage);
  const auto* qr = codec::Query<codec::QReporter>(*enc_);
  p_.perf.add(times.capture, times.scale, times.yuv, times.encode, times.send, qr ? qr->LastQ() : -1, bytes);
  reportPerf();
}

void displayLoop::reportPerf() {
  if (since(lastPerf_) >= kPerfEvery) {
    p_.perf.report(base::Sprintf("pantalla %d", p_.display));
    lastPerf_ = clock_.Now();
  }
}

void displayLoop::sendAll(const subList& subs, std::span<const uint8_t> data, int durMs, bool isKey) {
  const auto len = static_cast<int64_t>(data.size());
  for (const auto& s : subs) {
    if (auto st = s->out->Send(data, durMs); !st) {
      if (lastSendErrLog_ == TimePoint{} || since(lastSendErrLog_) >= kSendErrEvery) {
        Logf("envío pantalla %d a %s: %v", p_.display, s->peer, st.error());
        lastSendErrLog_ = clock_.Now();
      }
      continue;
    }
    s->bytesSent += len;
    s->framesSent += 1;
    if (isKey) s->keyedBy.store(&p_);
  }
  sentBytes_ += len;
}

std::optional<base::RGBAView> displayLoop::atEncoderSize(const base::RGBAView& whole) {
  if (whole.Width() == encW_ && whole.Height() == encH_) return whole;
  kept_ = sh_.deps().screen->Downscale(whole, encW_, kept_ ? std::move(*kept_) : base::RGBAImage{});
  if (!kept_ || kept_->Width() != encW_ || kept_->Height() != encH_) return std::nullopt;
  return kept_->View();
}

bool displayLoop::ensureEncoder(const base::RGBAView& whole, base::RGBAView& pic, int est, int durMs, bool& created,
                                bool& handed) {
  const int w = pic.Width(), h = pic.Height();
  const TimePoint now = clock_.Now();
  if (build_ && build_->Done()) {
    const std::unique_ptr<encoderBuild> b = std::move(build_);
    if (b->Width() == w && b->Height() == h && (!enc_ || encW_ != w || encH_ != h)) {
      encoderBuild::Made m = b->Take();
      if (!m.enc) {
        Logf("%s encoder: %v", b->Codec(), m.enc.error());
        encRetryAt_ = now + 1s;
      } else {
        dropEncoder();
        kept_.reset();
        adopt(std::move(*m.enc), b->Codec(), w, h, b->Kbps());
        if (m.keyError) Logf("%s encode pantalla %d: %v", b->Codec(), p_.display, *m.keyError);
        handKey_ = std::move(m.key);
        handed = !handKey_.empty();
        created = !handed;  // no keyframe of its own: this turn makes it
        return true;
      }
    }
    // One made for a size no longer wanted goes.
  }
  if (enc_ && (encW_ != w || encH_ != h)) {
    // The running encoder goes on at its size while the new size's is made
    // aside, as long as the picture can be had at its size.
    if (auto kept = atEncoderSize(whole)) {
      if (!build_ && (encRetryAt_ == TimePoint{} || now >= encRetryAt_))
        build_ = std::make_unique<encoderBuild>(sh_.deps().newEncoder, sh_.currentCodec(), copyOf(pic),
                                                encBitrate(est, sh_.bitrate()), fps_, sh_.cpuUsed(), sh_.chroma444(),
                                                durMs);
      pic = *kept;
      return true;
    }
    dropEncoder();
  }
  kept_.reset();
  if (enc_) return true;
  if (encRetryAt_ != TimePoint{} && now < encRetryAt_) return false;
  const std::string codecName = sh_.currentCodec();
  const int start = encBitrate(est, sh_.bitrate());
  auto e = sh_.deps().newEncoder(codecName, w, h, start, fps_, sh_.cpuUsed(), sh_.chroma444());
  if (!e) {
    Logf("%s encoder: %v", codecName, e.error());
    encRetryAt_ = now + 1s;
    return false;
  }
  adopt(std::move(*e), codecName, w, h, start);
  created = true;
  return true;
}

void displayLoop::adopt(std::unique_ptr<codec::Encoder> e, const std::string& codecName, int w, int h, int kbps) {
  const TimePoint now = clock_.Now();
  enc_ = std::move(e);
  lastInValid_ = false;
  encChroma_ = enc_->InputChroma();
  encFullRange_ = wantsFullRange(*enc_);
  std::string suffix;
  if (const auto* n = codec::Query<codec::EncoderNamer>(*enc_)) {
    if (std::string name = n->Name(); !name.empty()) suffix = ", " + name;
  }
  Logf("encoder %s %dx%d pantalla %d (chroma %s, %s%s)", codecName, w, h, p_.display,
       encChroma_ == codec::Chroma444 ? "4:4:4" : "4:2:0", encFullRange_ ? "full-range" : "rango limitado", suffix);
  const std::string& dumpDir = sh_.deps().dumpDir;
  if (!dumpDir.empty() && codecName == "vp9") {
    if (dump_) dump_->Close();
    dump_ = dump::NewIVF(dumpDir, base::Sprintf("enc-bs-p%d", p_.display), w, h);
  }
  encW_ = w;
  encH_ = h;
  curBitrate_ = kbps;
  refining_ = refineDone_ = refineBroken_ = crisp_ = false;
  refineSent_ = 0;
  unrefinedAll_ = true;
  sizeEWMA_ = 0;
  encFails_ = 0;
  encRetryAt_ = TimePoint{};
  idleSince_ = now - 200ms;  // a picture that stays static is refined at once
}

bool displayLoop::staticTest(const base::RGBAView& pic, bool& idle) {
  idle = !dirty_;
  if (!dirty_) {
    // The capturer may miss a change; a sparse hash catches most of them. A
    // picture of another size (a new width limit) says nothing about a missed
    // change: taken as a change, entering supersampling would end it at once.
    const uint64_t h = quickHash(pic);
    if (h != prevHash_ && pic.Width() == prevHashW_ && pic.Height() == prevHashH_) {
      idle = false;
      dirty_ = true;
      damage_.AddAll();  // a change the capturer did not see: no telling where
    }
    prevHash_ = h;
    prevHashW_ = pic.Width();
    prevHashH_ = pic.Height();
  }
  if (!idle) {
    if (refining_) {
      if (auto st = codec::Query<codec::Refiner>(*enc_)->SetRefine(false, curBitrate_); !st) {
        Logf("refinado pantalla %d: error restaurando rc, recreando encoder: %v", p_.display, st.error());
        dropEncoder();
        refining_ = false;
        return false;
      }
    }
    if (idleSince_ != TimePoint{}) busySince_ = clock_.Now();
    idleSince_ = TimePoint{};
    refining_ = false;
    refineSent_ = 0;
    refineDone_ = false;
    superIdle_ = false;
  } else if (idleSince_ == TimePoint{}) {
    idleSince_ = clock_.Now();
  }
  return true;
}

void displayLoop::keyPolicy(bool created, bool idle, bool changeAfterPause) {
  const TimePoint now = clock_.Now();
  const Duration periodic = idle ? Duration(kKeyIdle) : Duration(kKeyBusy);
  bool due = false;
  if (lastKey_ == TimePoint{} || now - lastKey_ >= periodic) keyPending_ = due = true;
  if (created) {
    lastKey_ = now;
    keyPending_ = false;
    return;
  }
  if (!forceKey_ && !keyPending_) return;
  // A periodic keyframe that falls due on a change after a pause (a key
  // typed, a click) would hold that change back for a whole keyframe's
  // encode, many times a small frame's: the change goes out at once, and the
  // keyframe stays owed for the next turn, a frame later. Only once: a
  // picture that keeps changing has no pause, and its keyframe comes on time.
  if (due && changeAfterPause && !forceKey_) return;
  if (tryKey(now)) {
    forceKey_ = true;
    keyPending_ = false;
  } else {
    forceKey_ = false;
    keyPending_ = true;
  }
}

int displayLoop::refineKbps(int est) const {
  int kbps = std::min(2 * sh_.bitrate(), 30000);
  if (est > 0) kbps = std::min(kbps, est * 3 / 2);
  return kbps;
}

bool displayLoop::refine(int est, bool& refinePass) {
  const int display = p_.display;
  auto* refiner = codec::Query<codec::Refiner>(*enc_);
  if (refining_ && refineSent_ >= kRefinePasses) {
    if (auto st = refiner->SetRefine(false, curBitrate_); !st) {
      Logf("refinado pantalla %d: error restaurando rc, recreando encoder: %v", display, st.error());
      dropEncoder();
      refineDone_ = true;
      refining_ = false;
      return false;
    }
    refining_ = false;
    refineDone_ = true;
  }
  if (!refining_ && !refineDone_ && !refineBroken_ && since(idleSince_) >= 200ms) {
    if (refiner) {
      const int kbps = refineKbps(est);
      if (auto st = refiner->SetRefine(true, kbps); !st) {
        Logf("refinado pantalla %d deshabilitado: %v", display, st.error());
        refineBroken_ = true;
      } else {
        Logf("refinado pantalla %d: %d pasadas a %d kbps", display, kRefinePasses, kbps);
        refineMap_ = unrefined_;
        refineMapAll_ = unrefinedAll_;
        refining_ = true;
        refineSent_ = 0;
        refineTick_ = 0;
      }
    } else {
      refineBroken_ = true;  // not tried again until the next encoder
    }
  }
  refinePass = refining_ && refineSent_ < kRefinePasses && refineTick_ % 2 == 0;
  ++refineTick_;
  if (refinePass && !forceKey_) {
    if (refineSent_ == kRefinePasses - 1) {
      const auto* rk = codec::Query<codec::RefineKeyframer>(*enc_);
      if (rk && rk->RefineNeedsKey()) {
        if (tryKey(clock_.Now())) {
          forceKey_ = true;
          keyPending_ = false;
          refineKey_ = true;
        } else {
          keyPending_ = true;
        }
      }
    }
    ++refineSent_;
  }
  return true;
}

void displayLoop::crispMode() {
  auto* crisper = codec::Query<codec::Crisper>(*enc_);
  if (!crisper || refining_ || sizeEWMA_ <= 0) return;
  const int64_t budget = static_cast<int64_t>(curBitrate_) * 1000 / 8 / std::max(fps_, 1);
  bool want = crisp_;
  if (sizeEWMA_ * 100 < budget * 33)
    want = true;
  else if (sizeEWMA_ * 100 > budget * 66)
    want = false;
  if (want == crisp_) return;
  if (auto st = crisper->SetCrisp(want, curBitrate_); !st) {
    Logf("modo nítido pantalla %d: %v", p_.display, st.error());
    return;
  }
  if (perf_) Logf("modo nítido pantalla %d: %v (frame medio %d B de %d B)", p_.display, want, sizeEWMA_, budget);
  crisp_ = want;
}

void displayLoop::adapt(int est, int mc) {
  if (refining_ || superIdle_ || since(lastAdapt_) < 1s || est <= 0) return;
  const TimePoint now = clock_.Now();
  const Duration elapsed = now - lastAdapt_;
  const int64_t ms = elapsed / 1ms;
  const int64_t sentKbps = elapsed > 1ms ? sentBytes_ * 8 / ms : 0;
  if (perf_) p_.perf.setRates(est, sentKbps);
  const bool saturated = sentKbps * 4 >= static_cast<int64_t>(est) * 3;
  const int bitrate = sh_.bitrate();
  const int target = encBitrate(est, bitrate);
  if ((target > curBitrate_ || saturated) && pctDiff(target, curBitrate_) >= 10) {
    if (enc_->SetBitrate(target)) {
      Logf("bitrate pantalla %d: %d -> %d kbps (estimación %d, enviado %d)", p_.display, curBitrate_, target, est,
           sentKbps);
      curBitrate_ = target;
    }
  }
  const int desired = desiredLevel(est, bitrate, level_);
  if (desired > level_ && saturated) {
    if (lowSince_ == TimePoint{}) lowSince_ = now;
  } else {
    lowSince_ = TimePoint{};
  }
  const bool degradeOK =
      lowSince_ != TimePoint{} && now - lowSince_ >= 2s && now - busySince_ >= 1500ms && now - lastQualDown_ >= 4s;
  int newLevel = level_;
  if (mc < 0) {
    newLevel = 0;
  } else if (desired > level_ && degradeOK) {
    newLevel = level_ + 1;
    lastQualDown_ = now;
    lowSince_ = TimePoint{};
  } else if (desired < level_ && now - lastQualUp_ >= 1500ms) {
    newLevel = desired;
    lastQualUp_ = now;
  }
  if (newLevel != level_) {
    fps_ = fpsForLevel(sh_.fps(), newLevel);
    Logf("calidad pantalla %d: nivel %d (ancho≤%d, %d fps, estimación %d kbps)", p_.display, newLevel,
         qualityWidth(sh_.maxWidth(), newLevel, mc), fps_, est);
  }
  level_ = newLevel;
  lastAdapt_ = now;
  sentBytes_ = 0;
}

}  // namespace talvo::share
