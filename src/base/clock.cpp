#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace talvo::base {

struct Timer::State {
  enum Phase { kPending, kFired, kStopped };
  std::atomic<int> phase{kPending};
  std::function<void()> fn;

  explicit State(std::function<void()> f) : fn(std::move(f)) {}

  // Claims the call for the firing side; false when it was stopped.
  bool Claim() {
    int expected = kPending;
    return phase.compare_exchange_strong(expected, kFired);
  }
  bool pending() const { return phase.load() == kPending; }
};

bool Timer::Stop() {
  if (!s_) return false;
  int expected = State::kPending;
  bool stopped = s_->phase.compare_exchange_strong(expected, State::kStopped);
  if (stopped) s_->fn = nullptr;  // the firing side never touches it now
  s_.reset();
  return stopped;
}

namespace {

// One scheduler task for every timer of the real clock; each due call runs
// on a pool task of its own (the pool grows while every task is busy) so that
// a slow call never delays the others. The scheduler neither allocates nor
// frees memory as it waits and hands calls out: the C library's heap locks,
// which a trim of the heap holds for hundreds of milliseconds, never stand
// between a timer and its call.
class Scheduler {
 public:
  Scheduler() {
    timers_.reserve(kRoom);
    due_.resize(kRoom);
    starting_ = kFirstWorkers;
    for (int i = 0; i < kFirstWorkers; i++) std::thread([this] { work(); }).detach();
    std::thread([this] { spawnLoop(); }).detach();
    std::thread([this] { loop(); }).detach();
  }

  void Add(std::chrono::steady_clock::time_point due, std::shared_ptr<Timer::State> s) {
    {
      std::lock_guard lock(mu_);
      timers_.push_back({due, std::move(s)});
      std::push_heap(timers_.begin(), timers_.end(), later);
    }
    cv_.notify_one();
  }

 private:
  using Entry = std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Timer::State>>;
  // A call handed to the pool; a stopped one only has its state released there.
  struct Call {
    std::shared_ptr<Timer::State> s;
    bool run = false;
  };
  // Room reserved up front: pending timers, and calls not yet taken.
  static constexpr size_t kRoom = 4096;
  static constexpr int kFirstWorkers = 2;

  static bool later(const Entry& a, const Entry& b) { return a.first > b.first; }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = timers_.front().first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::pop_heap(timers_.begin(), timers_.end(), later);
      Call c{std::move(timers_.back().second)};
      timers_.pop_back();
      c.run = c.s->Claim();
      lock.unlock();
      handOut(std::move(c));
      lock.lock();
    }
  }

  void handOut(Call c) {
    {
      std::unique_lock lock(poolMu_);
      // A full ring (thousands of calls at once) waits for room.
      poolCv_.wait(lock, [&] { return queued_ < due_.size(); });
      due_[(head_ + queued_) % due_.size()] = std::move(c);
      queued_++;
    }
    poolCv_.notify_all();
  }

  void work() {
    std::unique_lock lock(poolMu_);
    starting_--;
    for (;;) {
      idle_++;
      poolCv_.wait(lock, [&] { return queued_ > 0; });
      idle_--;
      Call c = std::move(due_[head_]);
      head_ = (head_ + 1) % due_.size();
      queued_--;
      lock.unlock();
      poolCv_.notify_all();
      if (c.run) {
        auto fn = std::move(c.s->fn);
        if (fn) fn();
      }
      c.s.reset();
      lock.lock();
    }
  }

  // Starts a worker whenever calls wait for more of them than are idle or
  // starting. A thread's start allocates, so it happens here, never on the
  // scheduler's task.
  void spawnLoop() {
    std::unique_lock lock(poolMu_);
    for (;;) {
      poolCv_.wait(lock, [&] { return static_cast<size_t>(idle_ + starting_) < queued_; });
      starting_++;
      lock.unlock();
      std::thread([this] { work(); }).detach();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> timers_;  // a heap, the earliest first

  std::mutex poolMu_;
  std::condition_variable poolCv_;  // a call queued or taken
  std::vector<Call> due_;            // a ring of the calls not yet taken
  size_t head_ = 0, queued_ = 0;
  int idle_ = 0;      // workers waiting for a call
  int starting_ = 0;  // workers started that do not wait yet
};

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepFor(std::stop_token st, Duration d) override {
    if (st.stop_requested()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, d, [] { return false; });
    return st.stop_requested();
  }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    auto s = std::make_shared<Timer::State>(std::move(fn));
    scheduler().Add(Now() + d, s);
    return Timer(std::move(s));
  }

 private:
  static Scheduler& scheduler() {
    static Scheduler* s = new Scheduler;  // its task runs until the process ends
    return *s;
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock;
  return *c;
}

// An arbitrary fixed start, far from zero so that subtracting durations
// from Now() stays meaningful.
FakeClock::FakeClock() : now_(TimePoint{} + std::chrono::hours(24 * 365)) {}

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepFor(std::stop_token st, Duration d) {
  std::unique_lock lock(mu_);
  if (st.stop_requested()) return true;
  if (d <= Duration::zero()) return false;
  Sleeper me{now_ + d};
  auto it = sleepers_.emplace(me.due, &me);
  cv_.notify_all();
  cv_.wait(lock, st, [&] { return me.woken; });
  if (me.woken) return false;  // Advance has taken it off the list
  sleepers_.erase(it);
  cv_.notify_all();
  return true;
}

void FakeClock::wakeDueLocked() {
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    sleepers_.begin()->second->woken = true;
    sleepers_.erase(sleepers_.begin());
  }
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>(std::move(fn));
  {
    std::lock_guard lock(mu_);
    timers_.emplace(now_ + std::max(d, Duration::zero()), s);
  }
  cv_.notify_all();
  return Timer(std::move(s));
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Fire the timers one at a time, the time standing at each one's deadline,
  // so that a call which arms a new timer sees the time it expects.
  for (;;) {
    std::shared_ptr<Timer::State> s;
    {
      std::lock_guard lock(mu_);
      while (!timers_.empty() && !timers_.begin()->second->pending()) timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first > target) break;
      if (timers_.begin()->first > now_) now_ = timers_.begin()->first;
      wakeDueLocked();
      s = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    cv_.notify_all();
    if (s->Claim()) {
      auto fn = std::move(s->fn);
      if (fn) fn();
    }
  }
  {
    std::lock_guard lock(mu_);
    if (target > now_) now_ = target;
    wakeDueLocked();
  }
  cv_.notify_all();
}

size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [due, s] : timers_) n += s->pending();
  return n;
}

std::optional<Clock::Duration> FakeClock::NextDue() {
  std::lock_guard lock(mu_);
  std::optional<TimePoint> best;
  if (!sleepers_.empty()) best = sleepers_.begin()->first;
  for (auto& [due, s] : timers_) {
    if (!s->pending()) continue;
    if (!best || due < *best) best = due;
    break;
  }
  if (!best) return std::nullopt;
  return *best - now_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

bool FakeClock::WaitForWaiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = sleepers_.size();
    for (auto& [due, s] : timers_) count += s->pending();
    return count >= n;
  });
}

}  // namespace talvo::base
