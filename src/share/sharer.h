// The host side of every session's video and input: one subscription per
// peer that receives this machine's screen, one capture-and-encode pipeline
// per watched display whose frames go to every viewer of that display,
// remote input injected with host priority, and per-viewer metrics.
//
// Every operation may be called from any task at any time. The engine's lock
// is taken before a pipeline's, never the other way; no lock is held while
// encoding, sending, injecting or calling a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "control/msg.h"
#include "input/event.h"
#include "rtc/session.h"
#include "share/platform.h"

namespace talvo::share {

struct subscriber;
class pipeline;

class Sharer {
 public:
  // Pointer changes of a viewer, in its frame's pixels. Set before the first Start.
  std::function<void(const std::string& peer, int x, int y, bool visible)> OnCursor;
  // One viewer's metrics of a report interval. Set before ReportLoop starts.
  std::function<void(const std::string& peer, const control::MetricsInfo&)> OnMetrics;

  // The engine on this machine's displays, injector and codecs. fps frames per
  // second at the best level; bitrate the maximum in kbit/s (AutoBitrate of
  // defaultDisplay when 0 or less); maxWidth the host's width limit (0 none);
  // cpuUsed the VP9 speed; codecName "h264" or anything else for VP9;
  // cursorOverlay: capture without the pointer and report it through OnCursor.
  static std::unique_ptr<Sharer> NewWithCodec(int fps, int bitrate, int maxWidth, int cpuUsed,
                                              std::string_view codecName, int defaultDisplay,
                                              bool cursorOverlay);
  // As above over other machinery (tests).
  static std::unique_ptr<Sharer> NewWithDeps(Deps deps, int fps, int bitrate, int maxWidth, int cpuUsed,
                                             std::string_view codecName, int defaultDisplay,
                                             bool cursorOverlay);
  // Cancels every pipeline and waits for its tasks.
  ~Sharer();
  Sharer(const Sharer&) = delete;
  Sharer& operator=(const Sharer&) = delete;

  // The default bitrate in kbit/s for a display's pixel count.
  int AutoBitrate(int display);

  // Subscribes the peer to the default display (replacing a subscription it
  // has). The first Start's context rules every pipeline, also later ones.
  void Start(std::stop_token ctx, const std::string& peer, std::shared_ptr<rtc::VideoOut> out);
  // Ends the peer's subscription; its display's pipeline ends with its last
  // viewer, and its tasks are gone when Stop returns.
  void Stop(const std::string& peer);
  // Moves the peer to another display; false for an index out of range or a
  // peer without subscription.
  bool SetDisplay(const std::string& peer, int display);
  // The viewer's quality cap: 0 automatic, -1 native, > 0 a maximum width.
  void SetQuality(const std::string& peer, int cap);
  // "h264", or anything else for VP9; taken by the next encoder created.
  void SetCodec(std::string_view name);
  void SetChroma444(bool on);
  // Remote input waits while local input is younger than ms (0 or less: never).
  void SetHostPriorityMs(int64_t ms);

  // Injects one input event of a peer into this machine.
  void Inject(const std::string& peer, const input::Event& ev);
  // Logs and reports every viewer's rates each interval until ctx ends.
  void ReportLoop(std::stop_token ctx, std::chrono::nanoseconds interval);
  // The host's displays, in enumeration order.
  std::vector<control::DisplayInfo> Displays();

  // The engine's settings, for its pipelines.
  int fps() const { return fps_; }
  int bitrate() const { return bitrate_; }
  int maxWidth() const { return maxWidth_; }
  int cpuUsed() const { return cpuUsed_; }
  bool cursorOverlay() const { return cursorOverlay_; }
  bool chroma444() const { return chroma444_.load(); }
  std::string currentCodec();
  const Deps& deps() const { return deps_; }
  base::Clock& clock() const { return *deps_.clock; }

  // The pipelines running now, and a peer's subscription (tests).
  size_t Pipelines();
  std::shared_ptr<subscriber> subscription(const std::string& peer);

 private:
  Sharer(Deps deps, int fps, int bitrate, int maxWidth, int cpuUsed, std::string_view codecName,
         int defaultDisplay, bool cursorOverlay);

  using retired = std::vector<std::shared_ptr<pipeline>>;
  void attachLocked(const std::shared_ptr<subscriber>& s);
  void detachLocked(const std::shared_ptr<subscriber>& s, retired& gone);
  // Waits for the tasks of pipelines that were removed (no lock held).
  static void reap(retired& gone);

  Deps deps_;
  const int fps_;
  int bitrate_;
  const int maxWidth_;
  const int cpuUsed_;
  const int defaultDisplay_;
  const bool cursorOverlay_;
  std::atomic<bool> chroma444_{false};
  std::atomic<int64_t> hostPriorityNs_{250'000'000};

  std::mutex mu_;
  std::string codecName_;
  std::optional<std::stop_token> baseCtx_;
  std::map<std::string, std::shared_ptr<subscriber>> subs_;
  std::map<int, std::shared_ptr<pipeline>> pipes_;
};

// Remote events dropped by host priority since the process started.
int64_t HostPriorityDrops();

}  // namespace talvo::share
