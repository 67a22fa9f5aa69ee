// Fakes of the machinery the sharing engine drives: a screen with scripted
// displays and pictures, capturers that wait on a fake clock, encoders that
// record every call, video handles and an injector.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/image.h"
#include "base/log.h"
#include "codec/codec.h"
#include "rtc/session.h"
#include "share/platform.h"
#include "yuv/yuv.h"

namespace talvo::share::test {

class FakeVideoOut : public rtc::VideoOut {
 public:
  base::Status Send(std::span<const uint8_t> frame, int durMs) override {
    std::lock_guard lock(mu_);
    if (fail) return base::Fail("conexión cerrada");
    sent.push_back(frame.size());
    sentAt.push_back(std::chrono::steady_clock::now());
    lastDur = durMs;
    return {};
  }
  bool KeyframeRequested() override { return keyRequest.exchange(false); }
  int TargetBitrateKbps() override { return estimate.load(); }
  void OnKeyframeRequest(std::function<void()> f) override {
    std::lock_guard lock(hookMu_);
    hook_ = std::move(f);
  }
  size_t Sent() {
    std::lock_guard lock(mu_);
    return sent.size();
  }
  // When the frames were sent, in real time.
  std::vector<std::chrono::steady_clock::time_point> SentAt() {
    std::lock_guard lock(mu_);
    return sentAt;
  }
  // A request as the real handle notes one from the receiver: the flag that
  // KeyframeRequested reads, then the hook.
  void RequestKeyframe() {
    keyRequest.store(true);
    if (auto f = Hook()) f();
  }
  // The hook set now; empty when none.
  std::function<void()> Hook() {
    std::lock_guard lock(hookMu_);
    return hook_;
  }

  // Pending from the start, as on a session's real handle.
  std::atomic<bool> keyRequest{true};
  std::atomic<int> estimate{0};
  std::atomic<bool> fail{false};
  std::mutex mu_;
  std::vector<size_t> sent;
  std::vector<std::chrono::steady_clock::time_point> sentAt;
  int lastDur = 0;

 private:
  std::mutex hookMu_;
  std::function<void()> hook_;
};

// What the encoders of one test were asked to do.
struct EncoderLog {
  struct Created {
    std::string codec;
    int w, h, kbps, fps, cpuUsed;
    bool chroma444;
  };
  struct Encoded {
    int encoder;  // index into created
    bool forceKey;
    int durMs;
    size_t yuvSize;
    base::Clock::TimePoint at;
    std::optional<std::vector<uint8_t>> active;  // the active map given for it, if any
    bool refining = false;                       // at the refinement's rate control
    int keyCap = 0;                              // the keyframe cap given for it (bytes)
    std::vector<uint8_t> yuv;                    // the picture, when keepYUV
  };
  std::mutex mu;
  std::vector<Created> created;
  std::vector<Encoded> encoded;
  std::vector<int> bitrates;                   // SetBitrate
  std::vector<std::pair<bool, int>> refines;   // SetRefine
  std::vector<bool> crisps;                    // SetCrisp
  int closed = 0;
  base::Clock* clock = nullptr;  // stamps the encodes when set
  // Each encode takes this long on the fake clock (when set).
  base::FakeClock* fakeClock = nullptr;
  std::chrono::milliseconds encodeTime{0};

  // Behaviour of the encoders made from now on.
  bool rich = true;          // offers the optional capabilities
  bool failCreate = false;   // NewEncoder fails
  bool emptyOutput = false;  // every Encode gives no data
  bool failRefineOff = false;
  bool keepYUV = false;  // each Encoded keeps a copy of its picture
  bool failCrisp = false;
  bool needKeyOnRefine = false;
  std::function<void()> onCreate;  // runs as each encoder is made (lock held)
  std::function<void()> whileCreating;  // runs first as each encoder is made (lock not held)
  std::function<size_t(bool key)> frameSize = [](bool key) { return key ? 4000 : 1000; };

  size_t Encodes() {
    std::lock_guard lock(mu);
    return encoded.size();
  }
  size_t Keys() {
    std::lock_guard lock(mu);
    return std::count_if(encoded.begin(), encoded.end(), [](const Encoded& e) { return e.forceKey; });
  }
  size_t Creates() {
    std::lock_guard lock(mu);
    return created.size();
  }
};

class FakeEncoder : public codec::Encoder {
 public:
  FakeEncoder(std::shared_ptr<EncoderLog> log, int index, int w, int h, bool chroma444)
      : log_(std::move(log)), index_(index), w_(w), h_(h), chroma_(chroma444 ? codec::Chroma444 : codec::Chroma420) {}
  ~FakeEncoder() override { Close(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(log_->mu);
    log_->closed++;
  }
  base::Result<codec::EncodedFrame> Encode(std::span<const uint8_t> yuv, bool forceKey, int durMs) override {
    if (log_->fakeClock && log_->encodeTime.count() > 0) log_->fakeClock->Advance(log_->encodeTime);
    std::lock_guard lock(log_->mu);
    log_->encoded.push_back({index_, forceKey, durMs, yuv.size(), log_->clock ? log_->clock->Now() : base::Clock::TimePoint{},
                             std::move(pendingMap_), refining_});
    log_->encoded.back().keyCap = std::exchange(pendingCap_, 0);
    if (log_->keepYUV) log_->encoded.back().yuv.assign(yuv.begin(), yuv.end());
    pendingMap_.reset();
    if (yuv.size() < codec::PlanarSize(w_, h_, chroma_)) return base::Fail("buffer corto");
    codec::EncodedFrame f;
    if (log_->emptyOutput) return f;
    f.data.assign(log_->frameSize(forceKey), 0x5a);
    f.isKey = forceKey;
    return f;
  }
  int InputChroma() const override { return chroma_; }
  base::Status SetBitrate(int kbps) override {
    std::lock_guard lock(log_->mu);
    log_->bitrates.push_back(kbps);
    return {};
  }
  codec::FrameSize Size() const override { return {w_, h_}; }

 protected:
  std::shared_ptr<EncoderLog> log_;
  int index_;
  int w_, h_, chroma_;
  bool closed_ = false;
  std::optional<std::vector<uint8_t>> pendingMap_;
  int pendingCap_ = 0;
  bool refining_ = false;  // SetRefine(true) was the last
};

class FakeRichEncoder : public FakeEncoder,
                        public codec::Refiner,
                        public codec::Crisper,
                        public codec::QReporter,
                        public codec::RefineKeyframer,
                        public codec::FullRanger,
                        public codec::EncoderNamer,
                        public codec::ActiveMapper,
                        public codec::KeyframeCapper {
 public:
  using FakeEncoder::FakeEncoder;
  void CapNextKeyframe(int bytes) override { pendingCap_ = bytes; }
  void SetActiveBlocks(std::span<const uint8_t> changed) override {
    if (changed.empty())
      pendingMap_.reset();
    else
      pendingMap_.emplace(changed.begin(), changed.end());
  }
  base::Status SetRefine(bool on, int kbps) override {
    std::lock_guard lock(log_->mu);
    log_->refines.emplace_back(on, kbps);
    if (!on && log_->failRefineOff) return base::Fail("rc rechazado");
    refining_ = on;
    return {};
  }
  base::Status SetCrisp(bool on, int) override {
    std::lock_guard lock(log_->mu);
    if (log_->failCrisp) return base::Fail("crisp rechazado");
    log_->crisps.push_back(on);
    return {};
  }
  int LastQ() const override { return 20; }
  bool RefineNeedsKey() const override {
    std::lock_guard lock(log_->mu);
    return log_->needKeyOnRefine;
  }
  bool FullRangeInput() const override { return true; }
  std::string Name() const override { return "falso"; }
};

inline EncoderFactory FakeEncoders(std::shared_ptr<EncoderLog> log) {
  return [log](std::string_view codecName, int w, int h, int kbps, int fps, int cpuUsed,
               bool chroma444) -> base::Result<std::unique_ptr<codec::Encoder>> {
    std::function<void()> first;
    {
      std::lock_guard lock(log->mu);
      first = log->whileCreating;
    }
    if (first) first();
    std::lock_guard lock(log->mu);
    if (log->onCreate) log->onCreate();
    if (log->failCreate) return base::Fail("sin encoder");
    const int index = static_cast<int>(log->created.size());
    log->created.push_back({std::string(codecName), w, h, kbps, fps, cpuUsed, chroma444});
    if (log->rich) return std::make_unique<FakeRichEncoder>(log, index, w, h, chroma444);
    return std::make_unique<FakeEncoder>(log, index, w, h, chroma444);
  };
}

// Displays whose pictures the test sets; each capturer waits its whole
// time-out on the clock (advancing a fake clock), then reports whether the
// display's picture changed since its last frame. A wake ends a capturer's
// wait at once (a sleep on the clock, or the time it would advance).
class FakeScreen : public Screen {
 public:
  explicit FakeScreen(base::Clock& clock, bool advanceClock) : clock_(clock), advance_(advanceClock) {}

  void AddDisplay(base::Rect r) {
    std::lock_guard lock(mu_);
    displays_.push_back({r, Picture(r.Dx(), r.Dy(), 0), 1});
  }
  // Gives display d a new picture (its pixels a function of seed).
  void Paint(int d, int seed) {
    std::lock_guard lock(mu_);
    auto& disp = displays_.at(d);
    disp.pic = Picture(disp.rect.Dx(), disp.rect.Dy(), seed);
    disp.version++;
    disp.damageAll = true;
  }
  // Gives display d the picture `pic`, of the display's size.
  void Show(int d, const base::RGBAImage& pic) {
    std::lock_guard lock(mu_);
    auto& disp = displays_.at(d);
    disp.pic = pic;
    disp.version++;
    disp.damageAll = true;
  }
  // Fills a rectangle of display d's picture with one colour; a capturer
  // that reports damage (ReportDamage) says where.
  void Fill(int d, const base::Rect& r, uint8_t red, uint8_t green, uint8_t blue) {
    std::lock_guard lock(mu_);
    auto& disp = displays_.at(d);
    const base::Rect in = r.Intersect(disp.pic.Bounds());
    for (int y = in.min.y; y < in.max.y; ++y)
      for (int x = in.min.x; x < in.max.x; ++x) {
        uint8_t* px = disp.pic.At(x, y);
        px[0] = red, px[1] = green, px[2] = blue;
      }
    disp.damage.push_back(r);
    disp.version++;
  }
  // A copy of display d's picture as it is now.
  base::RGBAImage Current(int d) {
    std::lock_guard lock(mu_);
    return displays_.at(d).pic;
  }
  // Damage reported with no change of the pixels (a redraw of the same).
  void Redraw(int d, const base::Rect& r) {
    std::lock_guard lock(mu_);
    displays_.at(d).damage.push_back(r);
  }
  // Each capture takes this long on the fake clock instead of its time-out,
  // as when a change shows before the time-out is over (0: the time-out).
  void SetFrameTime(std::chrono::milliseconds t) {
    std::lock_guard lock(mu_);
    frameTime_ = t;
  }
  // Capturers report where each picture changed; a Paint counts as unknown.
  void ReportDamage(bool on) {
    std::lock_guard lock(mu_);
    reportDamage_ = on;
  }
  // The picture changes but the capturer does not notice it.
  void PaintSilently(int d, int seed) {
    std::lock_guard lock(mu_);
    auto& disp = displays_.at(d);
    disp.pic = Picture(disp.rect.Dx(), disp.rect.Dy(), seed);
  }
  // Display 0 gets a new picture every `period` (the k-th one jitter[k % n]
  // late); its capturers then return as soon as a new picture is there (as
  // DXGI and X11 DAMAGE do), each copy taking `copyTime`.
  void AutoPaint(std::chrono::microseconds period, std::vector<std::chrono::microseconds> jitter,
                 std::chrono::microseconds copyTime) {
    std::lock_guard lock(mu_);
    autoStart_ = clock_.Now();
    autoPeriod_ = period;
    autoJitter_ = std::move(jitter);
    copyTime_ = copyTime;
  }
  void FailFrames(int d, int n) {
    std::lock_guard lock(mu_);
    displays_.at(d).failures += n;
  }
  void SetBackend(std::string b) {
    std::lock_guard lock(mu_);
    backend_ = std::move(b);
  }
  void SetCursor(CursorPosition c) {
    std::lock_guard lock(mu_);
    cursor_ = c;
  }
  // As DXGI does: a display that a DXGI capturer duplicates cannot be
  // duplicated again until it closes, and a capturer made meanwhile falls
  // back to GDI.
  void ExclusiveDuplication(bool on) {
    std::lock_guard lock(mu_);
    exclusive_ = on;
  }
  // The duplication of the next n capturers fails: they fall back to GDI.
  void FailDuplication(int n) {
    std::lock_guard lock(mu_);
    dupFailures_ += n;
  }
  // While on, NewCapturer waits before it opens anything, as the making of
  // a capturer that takes long does, until it is turned off.
  void HoldNewCapturers(bool on) {
    std::lock_guard lock(mu_);
    holdNew_ = on;
    holdCv_.notify_all();
  }
  // Calls of NewCapturer waiting now.
  int HeldNewCapturers() {
    std::lock_guard lock(mu_);
    return heldNew_;
  }
  // The most capturers of display d that were ever open at once.
  int MostOpen(int d) {
    std::lock_guard lock(mu_);
    return mostOpen_[d];
  }
  // The back ends of display d's capturers, in the order they were made.
  std::vector<std::string> Backends(int d) {
    std::lock_guard lock(mu_);
    return backends_[d];
  }
  int Capturers() {
    std::lock_guard lock(mu_);
    return capturers_;
  }
  int OpenCapturers() {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::vector<std::pair<int, bool>> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  // Wakes of display d's capturers so far.
  int Wakes(int d) {
    std::lock_guard lock(mu_);
    auto it = wakes_.find(d);
    return it == wakes_.end() ? 0 : it->second;
  }

  static base::RGBAImage Picture(int w, int h, int seed) {
    base::RGBAImage img(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = img.At(x, y);
        p[0] = static_cast<uint8_t>(x * 3 + seed * 17);
        p[1] = static_cast<uint8_t>(y * 5 + seed * 29);
        p[2] = static_cast<uint8_t>((x ^ y) + seed * 7);
        p[3] = 255;
      }
    return img;
  }

  int NumDisplays() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(displays_.size());
  }
  base::Rect Bounds(int d) override {
    std::lock_guard lock(mu_);
    if (d < 0 || d >= static_cast<int>(displays_.size())) return {};
    return displays_[d].rect;
  }
  std::unique_ptr<Capturer> NewCapturer(int d, bool drawPointer) override;
  std::optional<base::RGBAImage> Downscale(const base::RGBAView& pic, int maxWidth, base::RGBAImage reuse) override {
    const int sw = pic.Width(), sh = pic.Height();
    if (maxWidth <= 0 || maxWidth >= sw || sh == 0) return std::nullopt;
    int dw = maxWidth & ~1;
    int dh = static_cast<int>(static_cast<int64_t>(sh) * dw / sw) & ~1;
    return yuv::BoxScaleRGBAInto(pic, std::max(dw, 2), std::max(dh, 2), std::move(reuse));
  }
  CursorPosition CursorPos(int) override {
    std::lock_guard lock(mu_);
    return cursor_;
  }

 private:
  friend class FakeCapturer;
  struct Display {
    base::Rect rect;
    base::RGBAImage pic;
    int version;
    int failures = 0;
    std::vector<base::Rect> damage;  // since the last frame
    bool damageAll = true;
  };
  bool reportDamage_ = false;
  std::chrono::milliseconds frameTime_{0};
  base::Clock& clock_;
  const bool advance_;
  std::mutex mu_;
  std::vector<Display> displays_;
  std::string backend_ = "DXGI";
  base::Clock::TimePoint autoStart_{};
  std::chrono::microseconds autoPeriod_{0}, copyTime_{0};
  std::vector<std::chrono::microseconds> autoJitter_;
  // When the k-th automatic picture appears.
  base::Clock::TimePoint paintTime(int64_t k) const {
    return autoStart_ + autoPeriod_ * k + (autoJitter_.empty() ? std::chrono::microseconds(0)
                                                               : autoJitter_[k % autoJitter_.size()]);
  }
  CursorPosition cursor_;
  int capturers_ = 0, open_ = 0;
  bool holdNew_ = false;
  int heldNew_ = 0;
  std::condition_variable holdCv_;
  bool exclusive_ = false;
  int dupFailures_ = 0;
  std::map<int, int> openOf_, mostOpen_, duplicating_;
  std::map<int, std::vector<std::string>> backends_;
  std::vector<std::pair<int, bool>> created_;
  std::map<int, int> wakes_;
};

class FakeCapturer : public Capturer {
 public:
  FakeCapturer(FakeScreen& s, int d, std::string backend) : s_(s), d_(d), backend_(std::move(backend)) {}
  ~FakeCapturer() override { Close(); }
  std::string Backend() const override { return backend_; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(s_.mu_);
    s_.open_--;
    s_.openOf_[d_]--;
    if (backend_ == "DXGI") s_.duplicating_[d_]--;
  }
  void Wake() override {
    {
      std::lock_guard lock(wakeMu_);
      woken_ = true;
      sleep_.request_stop();
    }
    std::lock_guard lock(s_.mu_);
    s_.wakes_[d_]++;
  }
  base::Result<CapturedFrame> Frame(int timeoutMs) override {
    // A pending wake ends the wait before it starts; one during a sleep stops it.
    std::stop_token wakeToken;
    bool woken = false;
    {
      std::lock_guard lock(wakeMu_);
      woken = std::exchange(woken_, false);
      sleep_ = std::stop_source();
      wakeToken = sleep_.get_token();
    }
    if (s_.autoPeriod_.count() > 0) return autoFrame(woken ? 0 : std::max(timeoutMs, 1));
    if (!woken && s_.advance_) {
      const auto t = s_.frameTime_.count() > 0 ? s_.frameTime_ : std::chrono::milliseconds(std::max(timeoutMs, 1));
      static_cast<base::FakeClock&>(s_.clock_).Advance(t);
    } else if (!woken) {
      s_.clock_.SleepFor(wakeToken, std::chrono::milliseconds(std::max(timeoutMs, 1)));
      std::lock_guard lock(wakeMu_);
      woken_ = false;  // the wake that ended the sleep, or one that came at its end
    }
    std::lock_guard lock(s_.mu_);
    if (d_ < 0 || d_ >= static_cast<int>(s_.displays_.size()))
      return base::Fail(base::Sprintf("pantalla %d fuera de rango (hay %d)", d_, s_.displays_.size()));
    auto& disp = s_.displays_[d_];
    if (disp.failures > 0) {
      disp.failures--;
      return base::Fail("failed to AcquireNextFrame. acceso perdido");
    }
    copy_ = disp.pic;
    const bool changed = disp.version != seen_;
    seen_ = disp.version;
    CapturedFrame f{copy_.View(), changed};
    damage_.swap(disp.damage);
    disp.damage.clear();
    f.damageKnown = s_.reportDamage_ && !disp.damageAll && !first_;
    if (f.damageKnown) f.damage = damage_;
    disp.damageAll = false;
    first_ = false;
    return f;
  }

 private:
  base::Result<CapturedFrame> autoFrame(int timeoutMs) {
    auto& clock = static_cast<base::FakeClock&>(s_.clock_);
    const auto now = clock.Now();
    // The newest picture already there, else the first one within the time-out.
    int64_t k = (now - s_.autoStart_) / s_.autoPeriod_ + 1;
    while (k > 0 && s_.paintTime(k) > now) --k;
    bool fresh = k > autoSeen_;
    if (!fresh) {
      const auto next = s_.paintTime(autoSeen_ + 1);
      if (next <= now + std::chrono::milliseconds(timeoutMs)) {
        clock.Advance(next - now);
        k = autoSeen_ + 1;
        fresh = true;
      } else {
        clock.Advance(std::chrono::milliseconds(timeoutMs));
      }
    }
    if (fresh) {
      clock.Advance(s_.copyTime_);
      autoSeen_ = k;
      copy_ = FakeScreen::Picture(s_.displays_[d_].rect.Dx(), s_.displays_[d_].rect.Dy(), static_cast<int>(k));
    } else if (copy_.Empty()) {
      copy_ = FakeScreen::Picture(s_.displays_[d_].rect.Dx(), s_.displays_[d_].rect.Dy(), 0);
    }
    return CapturedFrame{copy_.View(), fresh};
  }

  std::mutex wakeMu_;
  bool woken_ = false;        // a wake no Frame took yet
  std::stop_source sleep_;    // stopped by a wake during this Frame's sleep
  int64_t autoSeen_ = 0;
  FakeScreen& s_;
  const int d_;
  const std::string backend_;
  base::RGBAImage copy_;
  int seen_ = 0;
  bool closed_ = false;
  bool first_ = true;
  std::vector<base::Rect> damage_;
};

inline std::unique_ptr<Capturer> FakeScreen::NewCapturer(int d, bool drawPointer) {
  std::unique_lock lock(mu_);
  if (holdNew_) {
    ++heldNew_;
    holdCv_.wait(lock, [&] { return !holdNew_; });
    --heldNew_;
  }
  capturers_++;
  open_++;
  mostOpen_[d] = std::max(mostOpen_[d], ++openOf_[d]);
  created_.emplace_back(d, drawPointer);
  std::string backend = backend_;
  if (backend == "DXGI" && (dupFailures_ > 0 || (exclusive_ && duplicating_[d] > 0))) {
    if (dupFailures_ > 0) dupFailures_--;
    backend = "GDI";
  }
  if (backend == "DXGI") duplicating_[d]++;
  backends_[d].push_back(backend);
  return std::make_unique<FakeCapturer>(*this, d, backend);
}

class FakeInjector : public Injector {
 public:
  base::Status MouseMoveAbs(int x, int y) override { return note(base::Sprintf("move %d,%d", x, y)); }
  base::Status MouseButtonAt(int x, int y, int b, bool down) override {
    return note(base::Sprintf("button %d %s at %d,%d", b, down ? "down" : "up", x, y));
  }
  base::Status Wheel(int steps) override { return note(base::Sprintf("wheel %d", steps)); }
  base::Status WheelH(int steps) override { return note(base::Sprintf("wheelh %d", steps)); }
  base::Status Key(int vk, bool down) override { return note(base::Sprintf("key %d %s", vk, down ? "down" : "up")); }
  void StartLocalInputMonitor() override { monitorStarts++; }
  int64_t LastLocalInputNano() override { return lastLocal.load(); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::atomic<int64_t> lastLocal{0};
  std::atomic<int> monitorStarts{0};
  std::atomic<bool> fail{false};

 private:
  base::Status note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (fail) return base::Fail("SendInput devolvió 0: acceso denegado");
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace talvo::share::test
