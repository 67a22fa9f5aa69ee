#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/wait.h"

namespace talvo::base {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// The tasks report by polled atomics, not std::latch: mingw's libstdc++ waits
// on atomics without a futex and can lose a wake-up, which hung this test
// under Wine.

TEST(TaskSet, EndedTasksAreJoinedAtTheNextSpawn) {
  TaskSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> done{false};
    set.Spawn([&] {
      ++ran;
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }, 10s, 1ms));
  }
  // The last may still be finishing; none of the others is kept.
  EXPECT_LE(set.Size(), 1u);
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_EQ(ran.load(), 300);
}

TEST(TaskSet, JoinAllStopsTasksThatWatchTheirToken) {
  TaskSet set;
  std::atomic<int> started{0}, stopped{0};
  for (int i = 0; i < 2; ++i)
    set.Spawn([&](std::stop_token st) {
      ++started;
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++stopped;
    });
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }, 10s, 1ms));
  EXPECT_EQ(set.Size(), 2u);
  set.JoinAll();
  EXPECT_EQ(stopped.load(), 2);
}

}  // namespace
}  // namespace talvo::base
