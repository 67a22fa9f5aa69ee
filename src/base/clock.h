// The time seam: every component that waits, times out or measures age takes
// a Clock, so production runs on the real clock and tests drive a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace talvo::base {

// One pending call of Clock::AfterFunc. Destroying the handle stops the call
// if it has not started yet (as Stop does); it never waits for a running call.
class Timer {
 public:
  struct State;

  Timer() = default;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      Stop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Prevents the call. True when this stopped it; false when it already ran,
  // is running, was stopped before, or the handle is empty.
  bool Stop();
  // Lets the call happen even after the handle is gone.
  void Detach() { s_.reset(); }

 private:
  std::shared_ptr<State> s_;
};

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current monotonic time.
  virtual TimePoint Now() = 0;
  // Waits `d`, or less when `st` is stopped first. True when stopped.
  virtual bool SleepFor(std::stop_token st, Duration d) = 0;
  // Calls `fn` once, on a task of the clock's own, when `d` has passed
  // (a FakeClock calls it from Advance, even for a zero `d`). A slow call
  // delays no other.
  [[nodiscard]] virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock; lives for the whole process.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake and timers fire (on the
// thread that calls Advance, in deadline order) as the time passes them.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() override;
  bool SleepFor(std::stop_token st, Duration d) override;
  [[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time forward by `d`, firing every timer that falls due and
  // waking every sleeper whose time has come.
  void Advance(Duration d);
  // Tasks blocked in SleepFor; a sleeper whose time has come stops counting
  // when Advance returns, before it has even woken up.
  size_t Sleepers();
  // Timers not yet fired or stopped.
  size_t PendingTimers();
  // How far ahead the earliest sleeper or pending timer is due, if any.
  std::optional<Duration> NextDue();
  // Waits (in real time, at most `timeout`) until at least `n` tasks sleep
  // on this clock. True when they do.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // As WaitForSleepers, counting sleepers and pending timers together.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Sleeper {
    TimePoint due;
    bool woken = false;
  };

  // Takes every sleeper whose time has come off the list and marks it woken.
  void wakeDueLocked();

  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled on every change of time or waiters
  TimePoint now_;
  std::multimap<TimePoint, Sleeper*> sleepers_;
  std::multimap<TimePoint, std::shared_ptr<Timer::State>> timers_;
};

}  // namespace talvo::base
