#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "rtc/session_impl.h"

namespace talvo::rtc {
namespace {

using namespace std::chrono_literals;

// A connectivity check answered at once is no outage; one answered after a
// second and more unanswered is the path's return: the receiving side reads
// it, and the sending side owes a keyframe at once (its hook wakes the
// sender), whatever the other side asks and whenever its own checks are
// answered.
TEST(PacketWatch, AnAnswerAfterASecondUnansweredIsThePathsReturn) {
  struct Case {
    const char* name;
    std::chrono::milliseconds unanswered;
    bool back;
  };
  const Case kCases[] = {{"answered within a round trip", 30ms, false}, {"a cut of 1.2 s", 1200ms, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sh = std::make_shared<Shared>();
    sh->kf.store(false);
    int woken = 0;
    sh->kfHook = std::make_shared<const std::function<void()>>([&] { ++woken; });
    sh->iceCheck(7, true);
    std::this_thread::sleep_for(c.unanswered / 2);
    sh->iceCheck(7, true);  // sent again, still unanswered
    sh->iceCheck(9, true);  // another pair's check, answered below at once
    sh->iceCheck(9, false);
    EXPECT_FALSE(sh->kf.load()) << "an answer within a round trip";
    std::this_thread::sleep_for(c.unanswered - c.unanswered / 2);
    sh->iceCheck(7, false);
    EXPECT_EQ(sh->kf.load(), c.back);
    EXPECT_EQ(woken, c.back ? 1 : 0);
    EXPECT_EQ(sh->takePathBack(), c.back);
    EXPECT_FALSE(sh->takePathBack()) << "read once";
  }
}

}  // namespace
}  // namespace talvo::rtc
