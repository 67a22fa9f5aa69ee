// The local-input monitor under the real hooks: our own injection and other
// programs' injection leave the time of the last local input alone, input
// from the display server (the person at the machine) moves it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "inject/inject.h"
#include "inject/sendinput.h"

namespace talvo::inject {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Waits up to `d` for the time of the last local input to differ from `from`.
bool movesWithin(Time from, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (LastLocalInput() != from) return true;
    std::this_thread::sleep_for(10ms);
  }
  return LastLocalInput() != from;
}

// Starts a program of the machine running Wine (input from outside Windows).
bool runHostProgram(const std::wstring& cmd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = cmd;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

class Monitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartLocalInputMonitor();
    StartLocalInputMonitor();  // a second call starts nothing more
    std::this_thread::sleep_for(300ms);
  }
};

TEST_F(Monitor, OurOwnInjectionIsNotLocalInput) {
  Time before = LastLocalInput();
  ASSERT_TRUE(Key('A', true));
  ASSERT_TRUE(Key('A', false));
  ASSERT_TRUE(Key(VK_LEFT, true));
  ASSERT_TRUE(Key(VK_LEFT, false));
  ASSERT_TRUE(Wheel(1));
  ASSERT_TRUE(WheelH(-1));
  ASSERT_TRUE(MouseMoveAbs(40, 40));
  // Shift + AltGr + 1, as for "¡" on some layouts.
  for (int vk : {VK_LSHIFT, VK_RMENU, int{'1'}}) ASSERT_TRUE(Key(vk, true));
  for (int vk : {int{'1'}, VK_RMENU, VK_LSHIFT}) ASSERT_TRUE(Key(vk, false));
  EXPECT_FALSE(movesWithin(before, 300ms));
  for (int vk : {VK_SHIFT, VK_MENU, VK_RMENU, VK_LSHIFT, VK_CONTROL, int{'1'}})
    EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << vk;
}

TEST_F(Monitor, AnotherProgramsInjectionIsNotLocalInput) {
  Time before = LastLocalInput();
  INPUT in[2]{};
  in[0].type = INPUT_KEYBOARD;
  in[0].ki.wVk = 'B';
  in[1] = in[0];
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(SendInput(2, in, sizeof(INPUT)), 2u);
  EXPECT_FALSE(movesWithin(before, 300ms));
}

TEST_F(Monitor, InputFromTheDisplayServerIsLocalInput) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display server";
  Time before = LastLocalInput();
  ASSERT_TRUE(runHostProgram(L"/usr/bin/xdotool mousemove_relative -- 7 5"));
  ASSERT_TRUE(movesWithin(before, 3s));
  Time moved = LastLocalInput();
  auto age = std::chrono::system_clock::now() - moved;
  EXPECT_LT(age, 3s);
  EXPECT_GE(age, 0s);

  ASSERT_TRUE(runHostProgram(L"/usr/bin/xdotool key shift"));
  EXPECT_TRUE(movesWithin(moved, 3s));
}

}  // namespace
}  // namespace talvo::inject
