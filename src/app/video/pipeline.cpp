/*
 * Carries received frames from the caller's thread to a decode task and on to the host as RGBA
 * pictures. `submitFrame` pushes into the current runner's queue; `decodeLoop`, on that runner's
 * own thread, pops, dumps and decodes, then passes the picture to `present` or skips it when
 * behind. Replacing or stopping a runner marks it stale and asks it to stop without waiting, so an
 * old and a new task can overlap for a while. The host and the clock are held by reference and
 * must outlive the pipeline.
 */
#include "app/video/pipeline.h"

#include "base/format.h"
#include "base/log.h"
#include "codecs/factory.h"
#include "dump/dump.h"
#include "yuv/yuv.h"

namespace talvo::app::video {

using namespace std::chrono_literals;

// These members are defaulted here and not in the header because `unique_ptr` needs the complete
// writer types, which the header only declares.
bsDumper::bsDumper() = default;
bsDumper::~bsDumper() { Close(); }
bsDumper::bsDumper(bsDumper&&) noexcept = default;
bsDumper& bsDumper::operator=(bsDumper&&) noexcept = default;

void bsDumper::Write(std::span<const uint8_t> frame) {
  if (frame.empty()) return;
  if (ivf_) ivf_->Write(frame);
  if (anx_) anx_->Write(frame);
}

// The writers are kept after closing, so the destructor calls their `Close` again once
// `decodeLoop` has done so; they must accept a second call.
void bsDumper::Close() {
  if (ivf_) ivf_->Close();
  if (anx_) anx_->Close();
}

bsDumper newBSDumper(const std::string& folder, const std::string& codec) {
  bsDumper d;
  if (folder.empty()) return d;
  if (codec == "h264") d.anx_ = dump::NewAnnexB(folder, "dec-bs");
  else d.ivf_ = dump::NewIVF(folder, "dec-bs", 0, 0);
  return d;
}

DecoderFactory RealDecoders() {
  return [](const std::string& name, bool sw) { return sw ? codecs::NewDecoderSW(name) : codecs::NewDecoder(name); };
}

// Integer scaling that rounds down: 50 gives 128, 100 gives 256 and 1 gives 2.
int sharpenStrength(int sharpen) { return sharpen <= 0 ? 0 : sharpen * 256 / 100; }

base::RGBAImage toRGBA(const codec::DecodedFrame& pic, bool fullRange, int strength256) {
  if (pic.cs == codec::Chroma444) {
    return fullRange ? yuv::I444FullToRGBASharpenedN(pic.frame, pic.w, pic.h, strength256)
                     : yuv::I444ToRGBASharpenedN(pic.frame, pic.w, pic.h, strength256);
  }
  return fullRange ? yuv::I420FullToRGBASharpenedN(pic.frame, pic.w, pic.h, strength256)
                   : yuv::I420ToRGBASharpenedN(pic.frame, pic.w, pic.h, strength256);
}

base::RGBAImage toRGBAInto(const codec::DecodedFrame& pic, bool fullRange, int strength256, base::RGBAImage dst) {
  if (pic.cs == codec::Chroma444) {
    return fullRange ? yuv::I444FullToRGBASharpenedInto(pic.frame, pic.w, pic.h, strength256, std::move(dst))
                     : yuv::I444ToRGBASharpenedInto(pic.frame, pic.w, pic.h, strength256, std::move(dst));
  }
  return fullRange ? yuv::I420FullToRGBASharpenedInto(pic.frame, pic.w, pic.h, strength256, std::move(dst))
                   : yuv::I420ToRGBASharpenedInto(pic.frame, pic.w, pic.h, strength256, std::move(dst));
}

Pipeline::Pipeline(Host& host, Options opts)
    : host_(host),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      decoders_(opts.decoders ? std::move(opts.decoders) : RealDecoders()),
      dumpDir_(std::move(opts.dumpDir)),
      perf_(std::move(opts.perf)) {}

Pipeline::~Pipeline() {
  stopDecoder();
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.t.request_stop();
  // One deadline for all tasks together, measured in real time, whatever clock was passed in the
  // options.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (auto& t : tasks) {
    while (!t.done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (t.done->load()) t.t.join();
    else t.t.detach();
  }
}

int64_t Pipeline::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

bool Pipeline::ensureDecoder(const std::string& name) {
  std::lock_guard lock(decMu_);
  auto cur = decRun_.load();
  if (cur && cur->name == name && !cur->stale.load()) return true;
  return startDecoderLocked(name, "códec negociado", false);
}

bool Pipeline::restartDecoder(const std::string& reason, bool forceSW) {
  std::lock_guard lock(decMu_);
  auto cur = decRun_.load();
  if (!cur) return false;
  return startDecoderLocked(cur->name, reason, forceSW);
}

void Pipeline::stopDecoder() {
  std::lock_guard lock(decMu_);
  auto cur = decRun_.load();
  if (!cur) return;
  // Set before the stop request, so a task that is inside `Decode` finds the flag when it returns
  // and drops that picture.
  cur->stale.store(true);
  cur->quit.request_stop();
  decRun_.store(nullptr);
}

// The caller holds `decMu_`. The new decoder is created before the current runner is touched, so a
// failure leaves that one running.
bool Pipeline::startDecoderLocked(const std::string& name, const std::string& reason, bool forceSW) {
  auto dec = decoders_(name, forceSW);
  if (!dec || !*dec) {
    base::Logf("no se pudo crear el decoder %s: %v", name,
               dec ? base::Error("decoder vacío") : dec.error());
    return false;
  }
  if (auto cur = decRun_.load()) {
    cur->stale.store(true);
    cur->quit.request_stop();
    decPrev_.store(cur);
  }
  auto r = std::make_shared<decRunner>();
  r->name = name;
  r->sw = forceSW;
  r->dump = newBSDumper(dumpDir_, name);
  decRun_.store(r);

  std::string desc = "software";
  if (auto* hw = codec::Query<codec::HardwareNamer>(**dec)) {
    if (auto n = hw->HardwareName(); !n.empty()) desc = "hardware (" + n + ")";
  }
  {
    std::lock_guard lock(tasksMu_);
    // Runners that have ended are joined here, so replaced and stopped ones
    // do not pile up; `done` is their last act, so the join does not wait.
    std::erase_if(tasks_, [](const task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The task shares ownership of the runner, which therefore stays valid after it has been
    // replaced or the task detached.
    tasks_.push_back({std::jthread([this, r, done, d = std::move(*dec)](std::stop_token st) mutable {
                        decodeLoop(r, std::move(d), st);
                        done->store(true);
                      }),
                      done});
  }
  base::Logf("decoder %s por %s [%s]", name, desc, reason);
  return true;
}

void Pipeline::submitFrame(decJob job) {
  auto r = decRun_.load();
  if (!r) return;
  // Copied first because `job` is moved into the push, and the peer is still needed if the queue
  // is full.
  std::string peer = job.peer;
  if (r->ch.TryPush(std::move(job))) return;
  r->dropped.fetch_add(1);
  requestKeyframe(peer, "decode atrasado");
}

void Pipeline::requestKeyframe(const std::string& peer, const std::string& reason) {
  const int64_t now = nowNanos();
  int64_t last = lastKF_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kKeyframeEvery).count()) return;
  // When two threads pass the time check together, only the one that swaps the value goes on. The
  // second counts as used even if the host then sends nothing.
  if (!lastKF_.compare_exchange_strong(last, now)) return;
  if (!host_.RequestKeyframe(peer)) return;
  base::Logf("visor: pidiendo keyframe a %s (%s)", peer, reason);
}

void Pipeline::decodeLoop(std::shared_ptr<decRunner> r, std::unique_ptr<codec::Decoder> dec, std::stop_token st) {
  base::Clock::TimePoint lastShown{};
  base::Clock::TimePoint lastErr{};
  bool shownOnce = false, erredOnce = false;
  int mudo = 0;
  // The queue waits on the runner's own stop source, so a stop of the thread has to be forwarded
  // to it.
  std::stop_callback onStop(st, [&] { r->quit.request_stop(); });
  const std::stop_token quit = r->quit.get_token();
  for (;;) {
    auto job = r->ch.Pop(quit);
    if (!job) break;
    // Frames queued before the viewer changed peer are dropped here, before they reach the dump or
    // the decoder.
    if (job->peer != host_.ViewPeer()) continue;
    r->dump.Write(job->data);

    const auto t0 = clock_.Now();
    // Stored before `busy`, so a reader that sees the flag set does not pair it with the start
    // time of an earlier decode.
    r->busySince.store(nowNanos());
    r->busy.store(true);
    auto res = dec->Decode(job->data);
    r->busy.store(false);
    // From here on a stale task must not use the pipeline or the host, as the destructor may have
    // given up waiting for it.
    if (r->stale.load()) break;

    bool miss = false;
    if (!res) {
      const auto now = clock_.Now();
      if (!erredOnce || now - lastErr >= 5s) {
        base::Logf("decode peer %s: frame descartado: %v", job->peer, res.error());
        lastErr = now;
        erredOnce = true;
      }
      miss = true;
    } else if (res->w <= 0 || res->h <= 0 || res->frame.empty()) {
      miss = true;
    }
    if (miss) {
      // Counts misses in a row, since any decoded picture sets it back to 0. The thirtieth asks
      // for a keyframe and starts the count again.
      if (++mudo >= kMissesForKeyframe) {
        requestKeyframe(job->peer, "decoder sin imagen");
        mudo = 0;
      }
      continue;
    }

    r->decoded.fetch_add(1);
    bool full = false;
    if (auto* rr = codec::Query<codec::RangeReporter>(*dec)) full = rr->FullRange();
    const auto t2 = clock_.Now();
    // The picture's bytes go back to the decoder for its next picture.
    auto* recycler = codec::Query<codec::FrameRecycler>(*dec);
    // With more frames waiting, a picture ready less than 200 ms after the last shown one is
    // decoded but not converted. At 200 ms one is shown despite the backlog, so the view keeps
    // moving.
    if (r->ch.size() > 0 && shownOnce && t2 - lastShown < kShowEvery) {
      if (perf_) perf_(t2 - t0, {}, false);
      mudo = 0;
      if (recycler) recycler->Recycle(std::move(res->frame));
      continue;
    }
    present(*job, *res, full);
    if (recycler) recycler->Recycle(std::move(res->frame));
    if (perf_) perf_(t2 - t0, clock_.Now() - t2, true);
    lastShown = t2;
    shownOnce = true;
    mudo = 0;
  }
  r->dump.Close();
  dec->Close();
}

void Pipeline::present(const decJob& job, const codec::DecodedFrame& pic, bool fullRange) {
  // Into a picture the scene is done with: a fresh 8 MB picture per frame
  // costs more in page faults than the conversion itself.
  base::RGBAImage img = toRGBAInto(pic, fullRange, sharpenStrength(job.sharpen), host_.SpareFrame(pic.w, pic.h));
  // A picture whose planes are shorter than its size converts to nothing: it
  // is not shown and not counted as painted.
  if (img.Empty()) return;
  if (!dumpDir_.empty()) {
    bool dumpNow = false;
    {
      std::lock_guard lock(dumpMu_);
      const auto now = clock_.Now();
      // The default time point means that nothing was dumped yet, so the first picture is written
      // at once and later ones at least 3 s apart.
      if (lastDump_ == base::Clock::TimePoint{} || now - lastDump_ >= 3s) {
        lastDump_ = now;
        dumpNow = true;
      }
    }
    if (dumpNow) dump::DumpPNG(dumpDir_, "dec-out", img.View());
  }
  host_.SetFrame(std::move(img));
}

}  // namespace talvo::app::video
