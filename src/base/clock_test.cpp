/*
 * Tests FakeClock, where time moves only through Advance, and the system clock with short real
 * waits. A sleeper that has to block runs in std::async; on the fake clock the test then calls
 * WaitForSleepers before it advances or stops, as the time could otherwise move before the sleeper
 * has registered its deadline. Fake timers run on the thread that calls Advance, so their results
 * can be read without locks once it returns.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace talvo::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenItsTimeHasCome) {
  FakeClock clock;
  auto start = clock.Now();
  auto woke = std::async(std::launch::async, [&] { return clock.SleepFor({}, 10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDue(), std::optional<Clock::Duration>(10s));

  clock.Advance(9s);
  // A short real wait gives the sleeper a chance to wake too early; the clock stands at 9 s and
  // the deadline is 10 s.
  EXPECT_EQ(woke.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clock.Sleepers(), 1u);

  clock.Advance(1s);
  EXPECT_EQ(clock.Sleepers(), 0u);  // at once, so a test can wait for the next sleeper
  EXPECT_FALSE(woke.get());  // woke by time, not by a stop
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, StoppedSleeperReturnsAtOnce) {
  FakeClock clock;
  std::stop_source stop;
  auto woke = std::async(std::launch::async, [&] { return clock.SleepFor(stop.get_token(), 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(clock.Sleepers(), 0u);

  std::stop_source already;
  already.request_stop();
  // Neither call needs an Advance: a token already stopped and a zero duration both return before
  // a sleeper is registered.
  EXPECT_TRUE(clock.SleepFor(already.get_token(), 1h));
  EXPECT_FALSE(clock.SleepFor({}, 0s));
}

TEST(FakeClockTest, TimersFireInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  auto start = clock.Now();
  std::vector<std::string> fired;
  std::vector<Clock::Duration> at;
  auto record = [&](std::string name) {
    // The name is copied because the parameter is gone by the time the timer runs.
    return [&, name] {
      fired.push_back(name);
      at.push_back(clock.Now() - start);
    };
  };
  Timer late = clock.AfterFunc(3s, record("late"));
  Timer early = clock.AfterFunc(1s, record("early"));
  // Declared out here because a handle local to the callback would stop its timer when the
  // callback ends.
  Timer chained;
  // This call runs with the clock at 2 s, so the 500 ms timer falls due at 2.5 s, ahead of the one
  // at 3 s.
  Timer middle = clock.AfterFunc(2s, [&] {
    record("middle")();
    // Armed from inside a call; due before the end of the same Advance.
    chained = clock.AfterFunc(500ms, record("chained"));
  });
  EXPECT_EQ(clock.PendingTimers(), 3u);

  clock.Advance(5s);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "middle", "chained", "late"}));
  EXPECT_EQ(at, (std::vector<Clock::Duration>{1s, 2s, 2500ms, 3s}));
  EXPECT_EQ(clock.Now() - start, 5s);
  EXPECT_FALSE(early.Stop());  // already ran
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, StoppedDroppedAndDetachedTimers) {
  FakeClock clock;
  int stopped = 0, dropped = 0, detached = 0, zero = 0;
  Timer s = clock.AfterFunc(1s, [&] { ++stopped; });
  { Timer gone = clock.AfterFunc(1s, [&] { ++dropped; }); }
  Timer d = clock.AfterFunc(1s, [&] { ++detached; });
  d.Detach();
  Timer z = clock.AfterFunc(0s, [&] { ++zero; });

  EXPECT_TRUE(s.Stop());
  EXPECT_FALSE(s.Stop());  // only the first stop counts
  // The detached timer and the zero one remain; the stopped and the dropped one no longer count.
  EXPECT_EQ(clock.PendingTimers(), 2u);
  EXPECT_EQ(zero, 0);  // never called from AfterFunc itself
  // The deadline of the zero timer equals the current time, so an Advance that moves nothing still
  // fires it.
  clock.Advance(0s);
  EXPECT_EQ(zero, 1);
  clock.Advance(2s);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(detached, 1);

  Timer empty;
  EXPECT_FALSE(empty.Stop());
  Timer moved = clock.AfterFunc(1s, [&] { ++stopped; });
  moved = clock.AfterFunc(1s, [&] { ++dropped; });  // replacing stops the old call
  clock.Advance(1s);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(dropped, 1);
}

TEST(FakeClockTest, WaitForWaitersCountsTimersAndGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForWaiters(1, 20ms));
  Timer t = clock.AfterFunc(1s, [] {});
  EXPECT_TRUE(clock.WaitForWaiters(1, 20ms));
  // A pending timer is a waiter but not a sleeper, so this runs into its 20 ms limit.
  EXPECT_FALSE(clock.WaitForSleepers(1, 20ms));
  EXPECT_EQ(clock.NextDue(), std::optional<Clock::Duration>(1s));
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(clock.NextDue(), std::nullopt);
}

TEST(SystemClockTest, TimersFireAndStop) {
  Clock& clock = SystemClock();
  std::promise<void> fired;
  auto start = clock.Now();
  Timer t = clock.AfterFunc(20ms, [&] { fired.set_value(); });
  std::atomic<int> never{0};
  Timer s = clock.AfterFunc(20ms, [&] { never++; });
  EXPECT_TRUE(s.Stop());
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(clock.Now() - start, 20ms);
  // Both timers were due at about the same time; the extra wait lets a call that was not really
  // stopped show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(never.load(), 0);
}

TEST(SystemClockTest, SleepEndsEarlyWhenStopped) {
  Clock& clock = SystemClock();
  EXPECT_FALSE(clock.SleepFor({}, 5ms));
  std::stop_source stop;
  auto start = clock.Now();
  auto woke = std::async(std::launch::async, [&] { return clock.SleepFor(stop.get_token(), 1h); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  EXPECT_TRUE(woke.get());
  EXPECT_LT(clock.Now() - start, 5s);
}

// A stop that comes at any moment, before or during the wait, always wakes
// the sleeper: a lost wake-up would sleep for the hour.
TEST(SystemClockTest, EveryStopWakesTheSleeper) {
  Clock& clock = SystemClock();
  auto start = clock.Now();
  // The rounds vary the moment of the stop: at once, after a yield or after 1 ms.
  for (int i = 0; i < 300; ++i) {
    std::stop_source stop;
    auto woke = std::async(std::launch::async, [&] { return clock.SleepFor(stop.get_token(), 1h); });
    if (i % 3 == 1) std::this_thread::yield();
    if (i % 3 == 2) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    ASSERT_EQ(woke.wait_for(5s), std::future_status::ready) << "round " << i;
    EXPECT_TRUE(woke.get());
  }
  EXPECT_LT(clock.Now() - start, 30s);
}

}  // namespace
}  // namespace talvo::base
