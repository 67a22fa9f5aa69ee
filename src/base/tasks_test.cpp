#include "base/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>

namespace talvo::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskSet, EndedTasksAreJoinedAtTheNextSpawn) {
  TaskSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    std::latch done(1);
    set.Spawn([&] {
      ++ran;
      done.count_down();
    });
    done.wait();
  }
  // The last may still be finishing; none of the others is kept.
  EXPECT_LE(set.Size(), 1u);
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_EQ(ran.load(), 300);
}

TEST(TaskSet, JoinAllStopsTasksThatWatchTheirToken) {
  TaskSet set;
  std::latch started(2);
  std::atomic<int> stopped{0};
  for (int i = 0; i < 2; ++i)
    set.Spawn([&](std::stop_token st) {
      started.count_down();
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++stopped;
    });
  started.wait();
  EXPECT_EQ(set.Size(), 2u);
  set.JoinAll();
  EXPECT_EQ(stopped.load(), 2);
}

}  // namespace
}  // namespace talvo::base
