#include "base/thread_rules.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace talvo::base {
namespace {

// The check aborts with the call's name inside a stack callback and with a
// checked lock held, and lets every other wait through.
TEST(ThreadRulesDeathTest, WaitsThatBreakTheRuleFailAtOnceWithTheCallsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
  _putenv_s("TALVO_THREAD_RULES", "fatal");
#else
  ::setenv("TALVO_THREAD_RULES", "fatal", 1);
#endif
  EXPECT_DEATH(
      {
        StackCallbackScope inStack;
        CheckMayWait("Session::Close");
      },
      "hilos: Session::Close espera al hilo de señalización dentro de un callback de la pila");
  EXPECT_DEATH(
      {
        Mutex mu;
        std::lock_guard lock(mu);
        CheckMayWait("Session::RTTms");
      },
      "hilos: Session::RTTms espera al hilo de señalización con 1 cerrojo\\(s\\) tomado\\(s\\)");

  // Outside both, nothing happens; the marks end with their scopes.
  CheckMayWait("Session::Close");
  {
    StackCallbackScope outer;
    {
      StackCallbackScope inner;
    }
    EXPECT_TRUE(InStackCallback());
  }
  EXPECT_FALSE(InStackCallback());
  Mutex mu;
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(LocksHeld(), 1);
    std::condition_variable_any cv;
    cv.wait_for(lock, std::chrono::milliseconds(1));  // released and taken again
    EXPECT_EQ(LocksHeld(), 1);
  }
  EXPECT_EQ(LocksHeld(), 0);
  CheckMayWait("Session::Close");
  // The count is per thread.
  std::lock_guard lock(mu);
  std::thread([] { EXPECT_EQ(LocksHeld(), 0); }).join();
}

}  // namespace
}  // namespace talvo::base
