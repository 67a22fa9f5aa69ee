/*
 * Tests the bounded queue and the stop-token helpers with real threads. In the blocking cases a
 * helper thread acts after 20 ms, by popping, closing or requesting a stop, while the test thread
 * waits in the call under test. The helpers are jthreads, so they are joined before the objects
 * declared ahead of them are destroyed.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

using namespace std::chrono_literals;

namespace talvo::base {
namespace {

TEST(BoundedQueue, TryPushStopsAtCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoomAndStops) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread t([&] { std::this_thread::sleep_for(20ms), q.TryPop(); });
  EXPECT_TRUE(q.Push(2));  // returns once the other thread made room
  t.join();
  EXPECT_EQ(q.TryPop(), 2);

  ASSERT_TRUE(q.TryPush(1));
  std::stop_source ss;
  std::jthread s([&] { std::this_thread::sleep_for(20ms), ss.request_stop(); });
  // The queue still holds its one element and nobody pops, so only the stop request can end this
  // wait.
  EXPECT_FALSE(q.Push(3, ss.get_token()));
}

TEST(BoundedQueue, CloseWakesAndDrains) {
  BoundedQueue<int> q(4);
  q.TryPush(7);
  std::jthread t([&] { std::this_thread::sleep_for(20ms), q.Close(); });
  // The element pushed earlier is there already, so this returns without waiting for Close.
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);  // woken by Close
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(Context, SleepForAndChild) {
  std::stop_source parent;
  EXPECT_FALSE(SleepFor(parent.get_token(), 5ms));
  ChildContext child(parent.get_token());
  EXPECT_FALSE(child.done());
  auto start = std::chrono::steady_clock::now();
  std::jthread t([&] { std::this_thread::sleep_for(20ms), parent.request_stop(); });
  EXPECT_TRUE(SleepFor(child.token(), 10s));
  // The sleep was for 10 s, so ending within 5 s shows that the parent's stop reached the child
  // and cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(child.done());

  std::stop_source p2;
  ChildContext c2(p2.get_token());
  c2.Cancel();
  EXPECT_TRUE(c2.done());
  EXPECT_FALSE(p2.stop_requested());  // cancelling a child leaves the parent running
}

}  // namespace
}  // namespace talvo::base
