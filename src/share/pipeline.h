// The records a display's pipeline shares with the engine, and the loop that
// turns one display into one encoded stream for all its viewers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread_rules.h"
#include "codec/codec.h"
#include "dump/dump.h"
#include "rtc/session.h"
#include "share/adapt.h"
#include "share/changes.h"
#include "share/perf_stats.h"
#include "share/platform.h"

namespace talvo::share {

class Sharer;

// One peer receiving this machine's screen.
struct subscriber {
  std::string peer;
  std::shared_ptr<rtc::VideoOut> out;
  int display = 0;  // under the engine's lock
  std::atomic<int32_t> qualCap{0};
  std::atomic<int32_t> frameW{0}, frameH{0};
  std::atomic<bool> needKey{true};
  // The pipeline whose keyframe was last sent to it; set by that pipeline's
  // loop, cleared as it joins one. A viewer without a keyframe of its
  // pipeline is new to its stream: the keyframe it waits for is a whole
  // picture, never the small one of a repair. Compared only, never followed.
  std::atomic<const void*> keyedBy{nullptr};
  std::atomic<int64_t> bytesSent{0}, framesSent{0};
  int64_t prevBytes = 0, prevFrames = 0;  // under the engine's lock
};

using subList = std::vector<std::shared_ptr<subscriber>>;

// What cuts a pipeline's capture wait short: the capturer its loop uses now.
// The viewers' keyframe hooks hold it weakly, so that one that fires after
// the pipeline is gone does nothing; the loop sets the capturer once made
// and clears it before closing it, and Wake is called under the lock only
// because it never blocks. A wake while there is no capturer goes to the
// next one.
class captureWake {
 public:
  void Set(Capturer* c) {
    std::lock_guard lock(mu_);
    cap_ = c;
    if (cap_ && pending_) cap_->Wake();
    pending_ = false;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    rang_ = true;
    if (cap_)
      cap_->Wake();
    else
      pending_ = true;
  }
  // Whether a wake came since the last call.
  bool Rang() {
    std::lock_guard lock(mu_);
    return std::exchange(rang_, false);
  }

 private:
  base::Mutex mu_;
  Capturer* cap_ = nullptr;
  bool pending_ = false;  // for the next capturer
  bool rang_ = false;
};

// The capturers open for one display, across the pipelines that come and go
// for it. A display is duplicated once per process at a time (a second
// duplication of it fails, and the capturer falls back to GDI), while a
// retired pipeline keeps its capturer until its loop ends, up to a send's
// wait later. So a new pipeline waits, on its own task, for the capturers
// before it to close, and reserves the display as the wait ends; the engine
// keeps one slot per display for the life of the engine.
class captureSlot {
 public:
  // One capturer of the display counted as open, from the end of the wait
  // that reserved it until its owner releases it or goes away. Movable; the
  // slot outlives its reservations.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        Release();
        slot_ = std::exchange(o.slot_, nullptr);
      }
      return *this;
    }
    ~Reservation() { Release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // False for one that holds nothing (the wait was cancelled, or released).
    explicit operator bool() const { return slot_ != nullptr; }
    // Gives the display back, once its capturer has closed: the pipelines
    // waiting for it look again.
    void Release();

   private:
    friend class captureSlot;
    explicit Reservation(captureSlot& s) : slot_(&s) {}
    captureSlot* slot_ = nullptr;
  };

  // Waits until no capturer of the display is open or reserved, or until
  // `limit` has passed on the clock, then reserves the display for the
  // caller's capturer under the same lock as the wait's last look, so that no
  // other pipeline opens one in between; `late` tells whether another was
  // still open then. Nothing is reserved (an empty reservation) once ctx ends.
  Reservation Wait(base::Clock& clock, std::stop_token ctx, base::Clock::Duration limit, bool& late);
  // How many are open or reserved now.
  int Open();

 private:
  void release();

  base::Mutex mu_;
  int open_ = 0;
  std::vector<std::stop_source> waiters_;  // stopped when one closes
};

// An encoder for a new picture size, made on a task of its own together with
// the keyframe of its first picture, while the loop goes on with the encoder
// it has: a large encoder takes up to a second to open, and the keyframe of a
// page of text a good part of one to encode, time in which the stream would
// stand still for every viewer. One loop starts it and takes what it made;
// its task touches nothing but what it was given.
class encoderBuild {
 public:
  struct Made {
    // The encoder, or why it could not be made.
    base::Result<std::unique_ptr<codec::Encoder>> enc = std::unique_ptr<codec::Encoder>();
    // The keyframe of the first picture; empty when the encode gave none,
    // with the error in keyError when it failed.
    std::vector<uint8_t> key;
    std::optional<base::Error> keyError;
  };

  // Starts making an encoder of pic's size with these settings and encoding
  // pic as its first keyframe, lasting durMs.
  encoderBuild(EncoderFactory factory, std::string codec, base::RGBAImage pic, int kbps, int fps, int cpuUsed,
               bool chroma444, int durMs);
  // Waits for the task.
  ~encoderBuild() = default;
  encoderBuild(const encoderBuild&) = delete;
  encoderBuild& operator=(const encoderBuild&) = delete;

  int Width() const { return w_; }
  int Height() const { return h_; }
  const std::string& Codec() const { return codec_; }
  int Kbps() const { return kbps_; }
  // Whether the task is over; never waits.
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // What the task made; only once Done.
  Made Take();

 private:
  const int w_, h_;
  const std::string codec_;
  const int kbps_;
  Made made_;
  std::atomic<bool> done_{false};
  std::jthread task_;  // last: it runs on what is above
};

// One watched display.
class pipeline {
 public:
  pipeline(Sharer& sh, int display, std::stop_token parent,
           std::shared_ptr<captureSlot> slot = std::make_shared<captureSlot>())
      : sh(sh), display(display), ctx(parent), slot(std::move(slot)) {}

  // The viewers now, copied under the pipeline's lock.
  subList snapshot();
  // Adds the viewer, new to this stream (it has no keyframe of it yet), whose
  // keyframe requests then wake the capture.
  void add(const std::shared_ptr<subscriber>& s);
  // Removes the peer and clears its handle's hook; the number of viewers left.
  size_t remove(const std::string& peer);

  Sharer& sh;
  const int display;
  base::ChildContext ctx;
  // The display's capturers across this pipeline and the ones before it.
  const std::shared_ptr<captureSlot> slot;
  perfStats perf;
  const std::shared_ptr<captureWake> wake = std::make_shared<captureWake>();
  std::jthread task;  // runs `run`; joined once the pipeline is retired

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<subscriber>> subs_;
};

// The pipeline's task: the loop with the pointer task beside it, until ctx ends.
void run(pipeline& p, std::stop_token ctx);
// The pointer task.
void cursorLoop(pipeline& p, std::stop_token ctx);

// A sparse hash of the picture's colours (a grid of about 16 rows).
uint64_t quickHash(const base::RGBAView& pic);

// The state of one pipeline's loop, private to its task.
class displayLoop {
 public:
  using TimePoint = base::Clock::TimePoint;
  using Duration = base::Clock::Duration;

  displayLoop(pipeline& p, std::stop_token ctx);
  // Closes the dump writer, the encoder and the capturer.
  ~displayLoop();
  displayLoop(const displayLoop&) = delete;
  displayLoop& operator=(const displayLoop&) = delete;

  // One turn; false once the context has ended.
  bool turn();

  // For tests.
  int level() const { return level_; }
  int targetFps() const { return fps_; }
  int curBitrate() const { return curBitrate_; }
  bool refining() const { return refining_; }
  bool crisp() const { return crisp_; }
  bool superIdle() const { return superIdle_; }
  bool hasEncoder() const { return enc_ != nullptr; }
  // Whether an encoder for a new size is being made, and whether it is ready.
  bool building() const { return build_ != nullptr; }
  bool buildDone() const { return build_ && build_->Done(); }

 private:
  bool tryKey(TimePoint now);
  // Closes and drops the capturer, which no wake reaches any more.
  void closeCapturer();
  // Makes the capturer when there is none, once the display's last one has
  // closed (or 2.5 s have passed), and first replaces one that fell back to
  // GDI when its time to try DXGI again has come. False once the context has
  // ended.
  bool ensureCapturer();
  // The time each stage of a turn took, measured only with perf_; `stage` is
  // when the stage being measured began.
  struct stageTimes {
    TimePoint stage{};
    Duration capture{}, scale{}, yuv{}, encode{}, send{};
  };
  // Step results: true to go on with this turn, false for the next turn.
  // How long this turn's capture waits. While a change waits, only until the
  // next frame is due; right after a frame, only until the one after it is (a
  // capturer that sleeps its whole time-out then still keeps the frame rate);
  // else a whole frame interval.
  Duration captureWait(Duration frameInterval) const;
  // Takes the capture's result: a failed capture, or a DXGI capturer that has
  // shown nothing new for too long, closes the capturer. Else gathers the
  // picture's damage, notes a change, and gives whether a wake brought the
  // turn early with nothing new (`woken`) and when the picture was taken.
  bool takeFrame(const base::Result<CapturedFrame>& frame, stageTimes& times, bool& woken, TimePoint& captured);
  // The part of pic that encoders take: even sizes, the last column or row
  // dropped, sharing the pixels.
  static base::RGBAView evenPart(base::RGBAView pic);
  // The viewers' combined quality with the cap's limit applied; a still
  // screen at a higher level drops to the resolution of level 0 here.
  quality turnQuality(const subList& subs);
  // Scales pic in place to the width of the current level and cap, into the
  // pooled scaled_ picture.
  void scale(base::RGBAView& pic, int mc, stageTimes& times);
  // Writes the encoder's input picture to the dump folder from time to time
  // and tells every viewer its size.
  void showInput(const subList& subs, const base::RGBAView& pic);
  // Consumes every viewer's pending keyframe request into forceKey_ (set
  // anyway for a `created` encoder); whether this turn's keyframe would be a
  // repair.
  bool takeKeyRequests(const subList& subs, bool created);
  // Sends the keyframe of the encoder that took over this turn, which
  // answers every request, and makes this turn's picture follow it whole.
  void sendHandedKey(const subList& subs, int durMs);
  // Whether this turn encodes a frame: a keyframe, a refinement pass, a
  // follow-up, or a change once the frame is due. Without one, the perf
  // figures are reported when their time has come.
  bool frameDue(bool refinePass, bool followUp, Duration frameInterval);
  // Sets the refinement's rate control for a keyframe or follow-up on a
  // still picture already refined; whether it did.
  bool refinedStillKey(bool idle, bool followUp, bool repair, int est);
  // Ends refinement for a keyframe from outside; false when restoring the
  // normal rate control failed and the encoder was dropped.
  bool endRefinementForKey(bool refinedStill);
  // Puts the encoder back on the normal rate control; on failure logs it and
  // drops the encoder, and gives false.
  bool restoreRate();
  // toYUV, timed.
  void convert(const base::RGBAView& pic, int srcW, int srcH, stageTimes& times);
  // Caps the size of the next keyframe, the one of a repair.
  void capRepairKey();
  // Whether the encode gave a frame; else notes what it leaves unknown or
  // owed, and drops the encoder after too many turns without a frame.
  bool encodeGave(const base::Result<codec::EncodedFrame>& encoded, bool created);
  // Keeps account of the frame just encoded: the refined and stale blocks,
  // the encoder's last picture (swapped, not copied), the damage, the size
  // average and the dump.
  void keepEncoded(const codec::EncodedFrame& encoded, bool refinePass, bool refinedStill, bool followUp,
                   stageTimes& times);
  // Moves lastEncode_ to the frame grid's next point, or starts a new grid.
  void keepFrameGrid(TimePoint captured, Duration frameInterval);
  // Adds this frame's stage times and `bytes` to the perf figures.
  void addPerf(stageTimes& times, int64_t bytes);
  // Reports the perf figures when their time has come.
  void reportPerf();
  // Makes sure an encoder takes this turn's picture `pic` (`whole` scaled).
  // While the encoder of a new size is made aside, the running one goes on
  // and pic becomes `whole` at its size; once made, the new one takes over:
  // `handed`, with its keyframe in handKey_, or `created` when it has none yet
  // (this turn makes it), as does one made here.
  bool ensureEncoder(const base::RGBAView& whole, base::RGBAView& pic, int est, int durMs, bool& created,
                     bool& handed);
  // The encoder e, made for w x h pictures with codecName at kbps, takes over.
  void adopt(std::unique_ptr<codec::Encoder> e, const std::string& codecName, int w, int h, int kbps);
  // `whole` at the running encoder's size, when Downscale gives that size.
  std::optional<base::RGBAView> atEncoderSize(const base::RGBAView& whole);
  // Sends an encoded frame to every viewer and counts it.
  void sendAll(const subList& subs, std::span<const uint8_t> data, int durMs, bool isKey);
  bool staticTest(const base::RGBAView& pic, bool& idle);
  void keyPolicy(bool created, bool idle, bool changeAfterPause);
  bool refine(int est, bool& refinePass);
  // The refinement's rate for the estimate `est`.
  int refineKbps(int est) const;
  void crispMode();
  void adapt(int est, int mc);
  // Puts the picture into yuv_, converting only the blocks the damage since
  // the last encoded picture reaches when that picture is known, and finds
  // the blocks that changed (changed_); srcW x srcH is the captured part
  // before scaling.
  void toYUV(const base::RGBAView& pic, int srcW, int srcH);
  void convertFull(const base::RGBAView& pic);
  // Converts `part` into yuv_ (layout l) with its top-left corner at x0, y0.
  void convertRect(const base::RGBAView& part, const codec::PlanarLayout& l, int x0, int y0);
  static void copyBlock(const codec::PlanarLayout& l, const uint8_t* from, uint8_t* to, int bx, int by);
  // Tells an encoder that offers an active map which blocks of the picture
  // in yuv_ differ from its last one, or for a refinement pass which blocks
  // are not refined yet.
  void activeMap(bool refinePass);
  // Keeps account of the blocks a refinement pass must encode after this
  // turn's frame; `refined` when the frame was encoded at the refinement's
  // rate control.
  void noteRefined(bool isKey, bool refined);
  void dropEncoder();
  Duration since(TimePoint t) const;

  pipeline& p_;
  Sharer& sh_;
  std::stop_token ctx_;
  base::Clock& clock_;
  const bool perf_;

  // The display reserved for cap_: declared first, so that the capturer
  // closes before the display is given back.
  captureSlot::Reservation capSlot_;
  std::unique_ptr<Capturer> cap_;
  TimePoint capSince_{};     // when cap_ was made
  std::string capBackend_;   // the back end of the last capturer made
  bool retryDXGI_ = false;   // the next capturer is a new try of DXGI after GDI
  Duration retryGap_ = std::chrono::seconds(5);  // how long a GDI capturer is kept before the next try
  std::unique_ptr<codec::Encoder> enc_;
  std::unique_ptr<encoderBuild> build_;  // the encoder of a new size, being made
  std::vector<uint8_t> handKey_;         // the keyframe of the encoder that took over this turn
  std::optional<base::RGBAImage> kept_;  // the picture scaled to enc_'s size while build_ runs
  int encW_ = 0, encH_ = 0;
  int encChroma_ = 0;
  bool encFullRange_ = false;
  bool dirty_ = false;
  bool suspectStall_ = false;
  TimePoint lastRealFrame_{};
  uint64_t prevHash_ = 0;
  int prevHashW_ = 0, prevHashH_ = 0;
  TimePoint idleSince_{};
  TimePoint busySince_;
  TimePoint lastKey_{};
  bool keyPending_ = false;
  TimePoint lastEncode_{};
  int encFails_ = 0;
  TimePoint encRetryAt_{};
  bool refining_ = false;
  int refineSent_ = 0;
  int refineTick_ = 0;
  bool refineDone_ = false;
  bool refineBroken_ = false;
  bool refineKey_ = false;  // this turn's keyframe is the last refine pass's
  bool crisp_ = false;
  int64_t sizeEWMA_ = 0;
  std::vector<uint8_t> yuv_;
  std::vector<uint8_t> lastIn_;  // the last picture the encoder took
  bool lastInValid_ = false;     // ... and the encoder holds it as its last
  damageTiles damage_;           // reported since the last encoded frame
  std::vector<uint8_t> changed_;  // the blocks of yuv_ that differ from lastIn_
  bool changedKnown_ = false;     // ... when lastIn_ is known
  // The blocks in which yuv_ (the picture before the last encoded one)
  // differs from lastIn_; every block when staleAll_.
  std::vector<uint8_t> stale_;
  bool staleAll_ = true;
  std::vector<uint8_t> scratch_;  // a converted part of the picture
  std::vector<uint8_t> active_;   // the map given with this frame
  bool mapAll_ = true;            // this frame's map leaves every block active
  // The blocks encoded at the normal rate control since a refinement pass
  // last encoded them (every block when unrefinedAll_), and the blocks the
  // passes of the current static period encode. Skipped blocks keep their
  // refined pixels, so a pass need not encode them again.
  std::vector<uint8_t> unrefined_;
  bool unrefinedAll_ = true;
  std::vector<uint8_t> refineMap_;
  bool refineMapAll_ = true;
  std::optional<base::RGBAImage> scaled_;  // the last scaled picture, scaled into again
  std::unique_ptr<dump::IVFWriter> dump_;
  TimePoint lastDump_{}, lastPerf_{}, lastSendErrLog_{};
  bool forceKey_ = false;
  // The last frame was a keyframe on a still picture, or that of an encoder
  // made aside (of an older picture).
  bool followUp_ = false;
  bool repairAsked_ = false;  // a viewer with a picture of this stream asked for a keyframe not sent yet

  // Adaptation.
  capLimiter capLimit_;
  int level_ = 0;
  int curBitrate_;
  int fps_;
  bool superIdle_ = false;
  int64_t sentBytes_ = 0;
  TimePoint lastAdapt_, lastQualUp_, lastQualDown_;
  TimePoint lowSince_{};
};

}  // namespace talvo::share
