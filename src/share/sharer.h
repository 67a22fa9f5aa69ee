// The host side of every session's video and input: one subscription per
// peer that receives this machine's screen, one capture-and-encode pipeline
// per watched display whose frames go to every viewer of that display,
// remote input injected with host priority, and per-viewer metrics.
//
// Every operation may be called from any task at any time. The engine's lock
// is taken before a pipeline's, never the other way; no lock is held while
// encoding, sending, injecting or calling a handler. No operation waits for a
// pipeline's task: a retired pipeline ends on its own at its next check of
// its context and is joined by the engine's reaper task. Queued remote input
// is injected by the engine's input task.
//
// What a peer holds down stays down for as long as it can still let it go,
// however long it sends nothing, and no remote key or button stays down
// after that: host priority holds back presses but never the release of a
// press it injected, and whatever a peer still holds down is released when
// its session ends (Stop), when its connection or its input channel is lost
// (Release) and when the engine ends. A modifier the engine releases itself
// never reads as a tap of that modifier alone (see releaseHeld).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_rules.h"
#include "control/msg.h"
#include "input/event.h"
#include "rtc/session.h"
#include "share/platform.h"

namespace talvo::share {

struct subscriber;
class pipeline;
class captureSlot;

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
  // Cancels every pipeline and waits for its tasks and the engine's own.
  ~Sharer();
  Sharer(const Sharer&) = delete;
  Sharer& operator=(const Sharer&) = delete;

  // The default bitrate in kbit/s for a display's pixel count.
  int AutoBitrate(int display);

  // Subscribes the peer to the default display (replacing a subscription it
  // has). The first Start's context rules every pipeline, also later ones.
  void Start(std::stop_token ctx, const std::string& peer, std::shared_ptr<rtc::VideoOut> out);
  // Ends the peer's subscription, drops its queued input and has the input
  // task release the keys and buttons it still holds down; its display's
  // pipeline ends with its last viewer, at the pipeline's next check of its
  // context. Returns without waiting for the pipeline.
  void Stop(const std::string& peer);
  // Drops the peer's queued input and has the input task release the keys
  // and buttons it holds down, keeping its subscription: for a peer whose
  // connection or input channel is lost, which can let nothing go until it
  // is back. Its later events are injected as usual.
  void Release(const std::string& peer);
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

  // Injects one input event of a peer into this machine, on the caller's task.
  void Inject(const std::string& peer, const input::Event& ev);
  // Queues one input event of a peer for the engine's input task and returns
  // at once. Each peer may have kInputBudget units of work queued (an event
  // is one unit, a wheel event one per step); what does not fit is dropped.
  void Queue(const std::string& peer, const input::Event& ev);
  static constexpr int64_t kInputBudget = 2048;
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
  // Waits until every retired pipeline has been joined and the queued input
  // injected (tests).
  void Settle();
  // Remote events dropped because their peer's queue was full.
  static int64_t InputDrops();
  std::shared_ptr<subscriber> subscription(const std::string& peer);

 private:
  Sharer(Deps deps, int fps, int bitrate, int maxWidth, int cpuUsed, std::string_view codecName,
         int defaultDisplay, bool cursorOverlay);

  using retired = std::vector<std::shared_ptr<pipeline>>;
  void attachLocked(const std::shared_ptr<subscriber>& s);
  void detachLocked(const std::shared_ptr<subscriber>& s, retired& gone);
  // Hands removed pipelines to the reaper task (no lock held).
  void retire(retired& gone);
  // The reaper task: joins retired pipelines until the engine ends.
  void reapLoop(std::stop_token st);
  // The input task: injects queued events, one per peer in turn, and
  // releases what peers hold down when asked to.
  void inputLoop(std::stop_token st);
  // Drops the peer's queued input and asks the input task for the release
  // of what it holds, for the reason `why` (a log line's).
  void askRelease(const std::string& peer, const char* why);
  // Notes what the peer holds down after one of its events was injected.
  void noteHeld(const std::string& peer, const input::Event& ev, bool injected, int x, int y);
  // Releases the keys and buttons the peer holds down. When a modifier is
  // among them, a key that does nothing goes down and up first, so that no
  // program takes the release for a tap of the modifier alone (Alt opens the
  // menu bar, the Windows key the Start menu).
  void releaseHeld(const std::string& peer, const char* why);

  Deps deps_;
  const int fps_;
  int bitrate_;
  const int maxWidth_;
  const int cpuUsed_;
  const int defaultDisplay_;
  const bool cursorOverlay_;
  std::atomic<bool> chroma444_{false};
  std::atomic<int64_t> hostPriorityNs_{250'000'000};

  base::Mutex mu_;
  std::string codecName_;
  std::optional<std::stop_token> baseCtx_;
  std::map<std::string, std::shared_ptr<subscriber>> subs_;
  std::map<int, std::shared_ptr<pipeline>> pipes_;
  // Per display index, shared by its pipelines old and new: a display's
  // capturers never overlap.
  std::map<int, std::shared_ptr<captureSlot>> slots_;

  // Retired pipelines not yet joined; a lock of its own, innermost.
  base::Mutex reapMu_;
  std::condition_variable_any reapCv_;
  retired retired_;
  bool reaping_ = false;

  // Queued remote input per peer; a lock of its own, innermost.
  struct queuedInput {
    std::deque<input::Event> events;
    int64_t cost = 0;
  };
  base::Mutex inMu_;
  std::condition_variable_any inCv_;
  std::map<std::string, queuedInput> input_;
  // Peers whose held keys and buttons the input task releases next, with
  // the reason for its log line.
  std::map<std::string, const char*> release_;
  bool injecting_ = false;

  // Keys and buttons of each peer whose press was injected and whose release
  // was not; a lock of its own, innermost.
  struct heldInput {
    std::set<int> keys;
    uint32_t buttons = 0;  // bit b: button b
    int x = 0, y = 0;      // where the peer's pointer was put last
    bool any() const { return !keys.empty() || buttons != 0; }
  };
  base::Mutex heldMu_;
  std::map<std::string, heldInput> held_;

  // Last members: started after everything above exists, joined first.
  std::jthread reaper_;
  std::jthread injector_;
};

// Remote events dropped by host priority since the process started.
int64_t HostPriorityDrops();

}  // namespace talvo::share
