// Remote keys on the real Windows input: none stays down on the host after
// host priority held input back or after the peer's session ended, and an
// Alt the engine lets go opens no program's menu.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "inject/inject.h"
#include "share/sharer.h"
#include "tests/share/fakes.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

// The machine's injection; the test says when the person at the host last
// used it.
class winInjector : public Injector {
 public:
  base::Status MouseMoveAbs(int x, int y) override { return inject::MouseMoveAbs(x, y); }
  base::Status MouseButtonAt(int x, int y, int b, bool down) override { return inject::MouseButtonAt(x, y, b, down); }
  base::Status Wheel(int steps) override { return inject::Wheel(steps); }
  base::Status WheelH(int steps) override { return inject::WheelH(steps); }
  base::Status Key(int vk, bool down) override { return inject::Key(vk, down); }
  void StartLocalInputMonitor() override {}
  int64_t LastLocalInputNano() override { return lastLocal.load(); }
  std::atomic<int64_t> lastLocal{0};
};

// The virtual keys down now, among those the test uses.
std::vector<int> keysDown() {
  std::vector<int> down;
  for (int vk : {VK_LSHIFT, VK_RSHIFT, VK_LMENU, VK_RMENU, VK_LCONTROL, VK_RCONTROL, int{'1'}, int{'A'}})
    if (GetAsyncKeyState(vk) & 0x8000) down.push_back(vk);
  return down;
}

// The keys down once the injected input has gone through (Wine hands it to
// the desktop's keyboard state a moment after SendInput returns): waits up
// to 2 s for `want`, and returns what was down last.
std::vector<int> keysDownSettled(size_t want) {
  std::vector<int> down;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((down = keysDown()).size() != want && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return down;
}

class HeldInputWin : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_shared<test::FakeScreen>(base::SystemClock(), false);
    screen_->AddDisplay(base::Rect{{0, 0}, {1280, 1024}});
    Deps deps;
    deps.screen = screen_;
    deps.injector = inj_;
    deps.newEncoder = test::FakeEncoders(std::make_shared<test::EncoderLog>());
    sh_ = Sharer::NewWithDeps(deps, 30, 12000, 0, 8, "vp9", 0, true);
  }
  void send(std::initializer_list<input::Event> evs) {
    for (const auto& ev : evs) sh_->Queue("viewer", ev);
    sh_->Settle();
  }
  std::shared_ptr<winInjector> inj_ = std::make_shared<winInjector>();
  std::shared_ptr<test::FakeScreen> screen_;
  std::unique_ptr<Sharer> sh_;
};

TEST_F(HeldInputWin, ReleasesInTheHostPriorityWindowGoIn) {
  sh_->SetHostPriorityMs(10'000);
  send({{.t = "kd", .k = 160}, {.t = "kd", .k = 165}, {.t = "kd", .k = '1'}});
  ASSERT_EQ(keysDownSettled(3).size(), 3u);
  inj_->lastLocal = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  send({{.t = "ku", .k = '1'}, {.t = "ku", .k = 165}, {.t = "ku", .k = 160}});
  EXPECT_EQ(keysDownSettled(0), std::vector<int>{});
}

TEST_F(HeldInputWin, WhatAPeerHoldsGoesUpWhenItsSessionEnds) {
  send({{.t = "kd", .k = 164}, {.t = "kd", .k = 'A'}});
  ASSERT_EQ(keysDownSettled(2).size(), 2u);
  sh_->Stop("viewer");
  sh_->Settle();
  EXPECT_EQ(keysDownSettled(0), std::vector<int>{});
}

// What a program's main window with a menu bar was told: the menu asked
// for from the keyboard (Alt pressed and released alone, SC_KEYMENU) and the
// characters typed. The menu is not opened, so that its loop does not stop
// the test's own; the request is what opens it.
struct menuWindow {
  static inline int menuAsked = 0;
  static inline std::wstring typed;

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_KEYMENU) {
      ++menuAsked;
      return 0;
    }
    if (msg == WM_CHAR) typed += static_cast<wchar_t>(wp);
    return DefWindowProcW(w, msg, wp, lp);
  }

  menuWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TalvoHeldMenuTest";
    RegisterClassW(&wc);
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 1, L"&Salir");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"&Archivo");
    wnd = CreateWindowExW(0, L"TalvoHeldMenuTest", L"menu", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 80, 400, 300,
                          nullptr, bar, wc.hInstance, nullptr);
  }
  ~menuWindow() {
    if (wnd) DestroyWindow(wnd);
  }

  // Runs the window's messages until `done` holds or two seconds have passed.
  template <class F>
  bool pumpUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  bool focused() {
    SetForegroundWindow(wnd);
    SetFocus(wnd);
    return pumpUntil([&] { return GetForegroundWindow() == wnd && GetFocus() == wnd; });
  }

  HWND wnd = nullptr;
};

// Alt held by the viewer when its session ends: the engine lets it go, and
// the program in front neither opens its menu nor loses the next key typed.
TEST_F(HeldInputWin, AnAltLetGoByTheEngineOpensNoMenu) {
  menuWindow win;
  ASSERT_NE(win.wnd, nullptr);
  ASSERT_TRUE(win.focused());
  // An Alt tap of the viewer's own opens it, as a person's at the host would.
  send({{.t = "kd", .k = 164}, {.t = "ku", .k = 164}});
  ASSERT_TRUE(win.pumpUntil([] { return menuWindow::menuAsked > 0; })) << "no menu from an Alt tap";
  menuWindow::menuAsked = 0;

  send({{.t = "kd", .k = 164}});
  ASSERT_EQ(keysDownSettled(1), std::vector<int>{VK_LMENU});
  win.pumpUntil([] { return false; });
  sh_->Stop("viewer");
  sh_->Settle();
  EXPECT_EQ(keysDownSettled(0), std::vector<int>{});
  win.pumpUntil([] { return menuWindow::menuAsked > 0; });
  EXPECT_EQ(menuWindow::menuAsked, 0) << "the release read as an Alt tap";
  // The next key typed goes to the program.
  menuWindow::typed.clear();
  ASSERT_TRUE(inj_->Key('A', true));
  ASSERT_TRUE(inj_->Key('A', false));
  EXPECT_TRUE(win.pumpUntil([] { return menuWindow::typed == L"a"; })) << "typed: " << menuWindow::typed.size();
}

}  // namespace
}  // namespace talvo::share
