// Injection through the real SendInput: the pointer lands where the system
// says, and a test window's procedure sees the clicks, wheels and keys.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inject/inject.h"

namespace talvo::inject {
namespace {

using namespace std::chrono_literals;

struct Seen {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<Seen> gSeen;

LRESULT CALLBACK testProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_XBUTTONDOWN: case WM_XBUTTONUP:
    case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL: case WM_KEYDOWN: case WM_KEYUP: case WM_CHAR:
      gSeen.push_back({msg, wp, lp});
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// Runs the window's messages until `done` holds or a second has passed.
template <class F>
bool pumpUntil(F done) {
  auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

POINT cursor() {
  POINT p{};
  GetCursorPos(&p);
  return p;
}

TEST(InjectWin, AbsoluteMovesLandOnTheRightPixel) {
  int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int cx = GetSystemMetrics(SM_CXVIRTUALSCREEN), cy = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  ASSERT_GT(cx, 1);
  struct Case {
    int x, y, wantX, wantY;
  };
  const Case kCases[] = {
      {vx + 100, vy + 200, vx + 100, vy + 200},
      {vx + cx / 2, vy + cy / 3, vx + cx / 2, vy + cy / 3},
      {vx, vy, vx, vy},
      {vx + cx - 1, vy + cy - 1, vx + cx - 1, vy + cy - 1},
      {vx - 500, vy + 10, vx, vy + 10},           // held at the left edge
      {vx + cx + 500, vy + cy + 9, vx + cx - 1, vy + cy - 1},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(MouseMoveAbs(c.x, c.y));
    POINT p{};
    pumpUntil([&] { p = cursor(); return p.x == c.wantX && p.y == c.wantY; });
    EXPECT_EQ(p.x, c.wantX) << c.x << "," << c.y;
    EXPECT_EQ(p.y, c.wantY) << c.x << "," << c.y;
  }
}

BOOL CALLBACK collectMonitor(HMONITOR, HDC, LPRECT r, LPARAM out) {
  reinterpret_cast<std::vector<RECT>*>(out)->push_back(*r);
  return TRUE;
}

TEST(InjectWin, MovesReachASecondDisplay) {
  std::vector<RECT> monitors;
  EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&monitors));
  if (monitors.size() < 2) GTEST_SKIP() << "one display only";
  for (const RECT& r : monitors) {
    int x = r.left + 7, y = r.bottom - 3;
    ASSERT_TRUE(MouseMoveAbs(x, y));
    POINT p{};
    pumpUntil([&] { p = cursor(); return p.x == x && p.y == y; });
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
  }
}

class InjectWinWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = testProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TalvoInjectTest";
    RegisterClassW(&wc);
    wnd_ = CreateWindowExW(WS_EX_TOPMOST, L"TalvoInjectTest", L"inject", WS_POPUP | WS_VISIBLE, 100, 80, 400, 300,
                           nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(wnd_, nullptr);
    SetForegroundWindow(wnd_);
    SetFocus(wnd_);
    pumpUntil([] { return false; });
    gSeen.clear();
  }
  void TearDown() override {
    if (wnd_) DestroyWindow(wnd_);
  }

  // Moves the pointer to (x, y) until it has stayed there for 150 ms.
  static bool steadyAt(int x, int y) {
    auto end = std::chrono::steady_clock::now() + 5s;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      POINT p = cursor();
      if (p.x != x || p.y != y) {
        if (!MouseMoveAbs(x, y)) return false;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > 150ms) {
        return true;
      }
      pumpUntil([] { return true; });
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Injects until the window sees `msg`: other programs on the same desktop
  // (tests running beside this one) may take the keyboard focus for a moment.
  template <class F>
  bool deliver(F inject, UINT msg) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SetForegroundWindow(wnd_);
      SetFocus(wnd_);
      pumpUntil([&] { return GetForegroundWindow() == wnd_; });
      gSeen.clear();
      inject();
      if (waitFor(msg)) return true;
    }
    return false;
  }
  bool waitFor(UINT msg) {
    return pumpUntil([&] {
      for (const auto& s : gSeen)
        if (s.msg == msg) return true;
      return false;
    });
  }
  const Seen* find(UINT msg) {
    for (const auto& s : gSeen)
      if (s.msg == msg) return &s;
    return nullptr;
  }

  HWND wnd_ = nullptr;
};

TEST_F(InjectWinWindow, ClicksArriveAtTheirPlace) {
  struct Case {
    int button;
    UINT down, up;
    WORD xbutton;
  };
  const Case kCases[] = {
      {0, WM_LBUTTONDOWN, WM_LBUTTONUP, 0},
      {1, WM_RBUTTONDOWN, WM_RBUTTONUP, 0},
      {2, WM_MBUTTONDOWN, WM_MBUTTONUP, 0},
      {3, WM_XBUTTONDOWN, WM_XBUTTONUP, XBUTTON1},
      {4, WM_XBUTTONDOWN, WM_XBUTTONUP, XBUTTON2},
  };
  int i = 0;
  for (const auto& c : kCases) {
    gSeen.clear();
    int x = 100 + 30 + 10 * i, y = 80 + 40 + 5 * i;  // the window starts at (100, 80)
    ++i;
    // Under Wine the display server echoes each pointer warp a little later,
    // which can put the pointer back where the previous case left it: the
    // pointer is brought here first and the clicks move it here again.
    ASSERT_TRUE(steadyAt(x, y)) << c.button;
    gSeen.clear();
    ASSERT_TRUE(MouseButtonAt(x, y, c.button, true));
    ASSERT_TRUE(MouseButtonAt(x, y, c.button, false));
    ASSERT_TRUE(waitFor(c.up)) << c.button;
    const Seen* d = find(c.down);
    ASSERT_NE(d, nullptr) << c.button;
    EXPECT_EQ(static_cast<short>(LOWORD(d->lParam)), x - 100) << c.button;
    EXPECT_EQ(static_cast<short>(HIWORD(d->lParam)), y - 80) << c.button;
    if (c.xbutton) {
      EXPECT_EQ(GET_XBUTTON_WPARAM(d->wParam), c.xbutton);
    }
  }
}

TEST_F(InjectWinWindow, WheelsArriveWithTheirDelta) {
  ASSERT_TRUE(steadyAt(300, 200));
  ASSERT_TRUE(deliver([] { ASSERT_TRUE(Wheel(-2)); }, WM_MOUSEWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(find(WM_MOUSEWHEEL)->wParam), -240);
  ASSERT_TRUE(deliver([] { ASSERT_TRUE(WheelH(1)); }, WM_MOUSEHWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(find(WM_MOUSEHWHEEL)->wParam), 120);
}

TEST_F(InjectWinWindow, KeysArriveWithCodeAndExtendedBit) {
  struct Case {
    int vk;
    bool extended;
  };
  const Case kCases[] = {{'A', false}, {VK_LEFT, true}, {VK_DELETE, true}, {VK_RETURN, false}, {'7', false}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(deliver(
        [&] {
          ASSERT_TRUE(Key(c.vk, true));
          ASSERT_TRUE(Key(c.vk, false));
        },
        WM_KEYUP))
        << c.vk;
    const Seen* d = find(WM_KEYDOWN);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->wParam, static_cast<WPARAM>(c.vk));
    EXPECT_EQ(((d->lParam >> 24) & 1) != 0, c.extended) << c.vk;
    EXPECT_NE((d->lParam >> 16) & 0xFF, 0) << "scan code of " << c.vk;
  }
}

// With the Spanish layout on the host, the keys a Spanish viewer sends by
// their US places type what its keys show. (Wine takes its layout from the X
// server's map, and finds it Spanish only in a Latin-1 Spanish locale; its
// injected keys compose no dead key and know no AltGr, so there the letters
// with accents and the euro are left out.)
TEST_F(InjectWinWindow, ASpanishLayoutTypesWhatItsKeysShow) {
  const bool spanish = PRIMARYLANGID(LOWORD(reinterpret_cast<uintptr_t>(GetKeyboardLayout(0)))) == LANG_SPANISH;
  const char* asked = std::getenv("TALVO_WINE_KEYBOARD");  // the desktop was given the Spanish layout
  if (asked && std::string_view(asked) == "es") ASSERT_TRUE(spanish) << "the desktop's layout is not Spanish";
  if (!spanish) GTEST_SKIP() << "the keyboard layout is not Spanish";
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  constexpr int kShift = VK_LSHIFT, kAltGr = VK_RMENU, kAcute = VK_OEM_7;  // the accent key right of ñ
  std::vector<std::vector<int>> keys = {
      {VK_OEM_1},       {kShift, VK_OEM_1},     // ñ Ñ
      {VK_OEM_5},       {VK_OEM_3},             // ç º
      {VK_OEM_PLUS},    {kShift, VK_OEM_PLUS},  // ¡ ¿
  };
  std::wstring want = L"\u00f1\u00d1\u00e7\u00ba\u00a1\u00bf";
  if (!wine) {
    const std::vector<std::vector<int>> more = {
        {kAcute}, {'A'}, {kAcute}, {'E'}, {kAcute}, {'I'}, {kAcute}, {'O'}, {kAcute}, {'U'},
        {kShift, kAcute}, {'U'},  // dead diaeresis, u
        {kAltGr, 'E'},            // €
    };
    keys.insert(keys.end(), more.begin(), more.end());
    want += L"\u00e1\u00e9\u00ed\u00f3\u00fa\u00fc\u20ac";
  }
  const auto& kKeys = keys;
  SetForegroundWindow(wnd_);
  SetFocus(wnd_);
  pumpUntil([&] { return GetForegroundWindow() == wnd_; });
  gSeen.clear();
  for (const auto& chord : kKeys) {
    for (int vk : chord) ASSERT_TRUE(Key(vk, true)) << vk;
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) ASSERT_TRUE(Key(*it, false)) << *it;
  }
  std::wstring typed;
  pumpUntil([&] {
    typed.clear();
    for (const auto& s : gSeen)
      if (s.msg == WM_CHAR) typed += static_cast<wchar_t>(s.wParam);
    return typed == want;
  });
  EXPECT_EQ(typed, want);
  // Nothing stays down.
  for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_RMENU, VK_LSHIFT, int{'E'}, int{'U'}})
    EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << vk;
}

TEST(InjectWin, BadInputIsRefused) {
  auto st = MouseButtonAt(10, 10, 5, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "botón desconocido: 5");
  EXPECT_FALSE(Key(1 << 20, true));
  EXPECT_EQ(LastLocalInput(), std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace talvo::inject
