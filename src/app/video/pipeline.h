// The viewer's video pipeline: one decoder runner per codec with a queue of
// 16 frames and a decode task, conversion of the shown pictures to RGBA,
// rate-limited keyframe requests and the received-bitstream dumps.
//
// Creation, replacement and stop of the runner are serialised by `decMu`,
// which is never taken together with the application lock; the current and
// the last replaced runner are published atomically, so the receive task
// queues frames without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/image.h"
#include "base/queue.h"
#include "base/thread_rules.h"
#include "codec/codec.h"

namespace talvo::dump {
class IVFWriter;
class AnnexBWriter;
}  // namespace talvo::dump

namespace talvo::app::video {

// One queued frame.
struct decJob {
  std::string peer;
  std::vector<uint8_t> data;
  int sharpen = -1;  // the sharpening setting when it arrived: 1..100, or <= 0 for off
};

// The received-bitstream dumper: an IVF file for VP9, an Annex B file for
// H.264, or nothing. Write errors are ignored.
class bsDumper {
 public:
  bsDumper();
  ~bsDumper();
  bsDumper(bsDumper&&) noexcept;
  bsDumper& operator=(bsDumper&&) noexcept;

  void Write(std::span<const uint8_t> frame);
  void Close();
  bool Active() const { return ivf_ || anx_; }

 private:
  friend bsDumper newBSDumper(const std::string& folder, const std::string& codec);
  std::unique_ptr<dump::IVFWriter> ivf_;
  std::unique_ptr<dump::AnnexBWriter> anx_;
};

// Nothing for an empty folder; "dec-bs" Annex B for "h264", else "dec-bs"
// IVF with width and height 0.
bsDumper newBSDumper(const std::string& folder, const std::string& codec);

// One decoder with its queue and task. Counters and flags are read by the
// watchdog without a lock.
struct decRunner {
  base::BoundedQueue<decJob> ch{16};
  std::stop_source quit;
  std::string name;
  bool sw = false;
  std::atomic<int64_t> decoded{0};
  std::atomic<int64_t> dropped{0};
  std::atomic<bool> busy{false};
  std::atomic<int64_t> busySince{0};  // clock nanoseconds when the running decode began
  std::atomic<bool> stale{false};
  bsDumper dump;
};

// What the pipeline needs of the rest of the application.
class Host {
 public:
  virtual ~Host() = default;
  // The viewed peer, read under the application lock; "" when none.
  virtual std::string ViewPeer() = 0;
  // The viewer scene's setter: the newest picture to draw.
  virtual void SetFrame(base::RGBAImage img) = 0;
  // A picture of w x h handed to SetFrame earlier and done with, to convert
  // the next one into; an empty picture when none is spare.
  virtual base::RGBAImage SpareFrame(int w, int h) {
    (void)w;
    (void)h;
    return {};
  }
  // The peer-link manager's keyframe request; false when nothing was sent.
  virtual bool RequestKeyframe(const std::string& peer) = 0;
};

// Makes a decoder for a codec name; `sw` forces software decoding.
using DecoderFactory =
    std::function<base::Result<std::unique_ptr<codec::Decoder>>(const std::string& name, bool sw)>;

// The decoders of the codec factory (codecs::NewDecoder / NewDecoderSW).
DecoderFactory RealDecoders();

// The time of one decode and, for a shown picture, its conversion.
using PerfSink = std::function<void(std::chrono::nanoseconds decode, std::chrono::nanoseconds convert, bool presented)>;

struct Options {
  base::Clock* clock = nullptr;  // the system clock when null
  DecoderFactory decoders;       // RealDecoders() when empty
  std::string dumpDir;           // TALVO_DUMP; empty means no dumps
  PerfSink perf;                 // optional
};

class Pipeline {
 public:
  static constexpr size_t kQueue = 16;
  static constexpr std::chrono::milliseconds kShowEvery{200};
  static constexpr std::chrono::seconds kKeyframeEvery{1};
  static constexpr int kMissesForKeyframe = 30;

  Pipeline(Host& host, Options opts);
  // Stops the current runner and waits for every decode task; a task stuck
  // inside its decoder for more than 2 s is left behind (it touches nothing
  // of the pipeline once its decode returns).
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Keeps a live runner of that codec, else starts one ("códec negociado").
  bool ensureDecoder(const std::string& name);
  // Replaces the current runner with one of the same codec; false without one
  // or when the new decoder cannot be created (the old one keeps running).
  bool restartDecoder(const std::string& reason, bool forceSW);
  void stopDecoder();
  // Queues a frame of the viewed peer without waiting; a full queue drops it
  // and asks for a keyframe ("decode atrasado").
  void submitFrame(decJob job);
  // At most one request per second from every source together.
  void requestKeyframe(const std::string& peer, const std::string& reason);
  // Lets the next keyframe request through whatever the limit says.
  void clearKeyframeLimit() { lastKF_.store(0); }

  std::shared_ptr<decRunner> current() const { return decRun_.load(); }
  std::shared_ptr<decRunner> previous() const { return decPrev_.load(); }
  base::Clock& clock() { return clock_; }
  // Clock time in nanoseconds, the unit of `busySince` and `lastKF`.
  int64_t nowNanos();

 private:
  bool startDecoderLocked(const std::string& name, const std::string& reason, bool forceSW);
  void decodeLoop(std::shared_ptr<decRunner> r, std::unique_ptr<codec::Decoder> dec, std::stop_token st);
  void present(const decJob& job, const codec::DecodedFrame& pic, bool fullRange);

  Host& host_;
  base::Clock& clock_;
  const DecoderFactory decoders_;
  const std::string dumpDir_;
  const PerfSink perf_;

  std::atomic<std::shared_ptr<decRunner>> decRun_;
  base::Mutex decMu_;
  std::atomic<std::shared_ptr<decRunner>> decPrev_;
  std::atomic<int64_t> lastKF_{0};
  base::Mutex dumpMu_;  // guards lastDump: two tasks may present at once
  base::Clock::TimePoint lastDump_{};

  struct task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last act
  };
  base::Mutex tasksMu_;
  std::vector<task> tasks_;
};

// Sharpening strength on a 0..256 scale for a setting of 1..100 (<= 0 is off).
int sharpenStrength(int sharpen);

// The RGBA picture of a decoded frame: 4:4:4 for chroma 1, else 4:2:0; full
// or limited range; sharpened with `strength256` when above 0.
base::RGBAImage toRGBA(const codec::DecodedFrame& pic, bool fullRange, int strength256);
// The same into `dst` when it has the picture's size (see yuv's *Into).
base::RGBAImage toRGBAInto(const codec::DecodedFrame& pic, bool fullRange, int strength256, base::RGBAImage dst);

}  // namespace talvo::app::video
