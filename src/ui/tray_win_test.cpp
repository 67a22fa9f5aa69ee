// The tray under Wine with a plain Win32 window in place of the program's.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "ui/tray.h"
#include "ui/tray_internal.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;

// Tests the condition before the clock, so it is evaluated at least once. A false result means it
// still failed after the limit.
template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A visible top-level window with a message loop on a thread of its own.
class TestWindow {
 public:
  // Returns once the window exists or the wait runs out. The window must be made on the thread
  // that then serves its messages, hence the work inside the lambda.
  TestWindow() {
    thread_ = std::jthread([this] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      // The default procedure would really minimise the window, so a window that hides instead
      // shows the tray's subclass at work.
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TalvoTestMain";
      // The result is not checked: the class remains from an earlier TestWindow, and the window
      // can be created from it all the same.
      RegisterClassExW(&wc);
      HWND h = CreateWindowExW(0, L"TalvoTestMain", L"Talvo v1.0.14", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                               200, nullptr, nullptr, wc.hInstance, nullptr);
      // Stored before hwnd_, which the constructor waits for, so the destructor finds the thread's
      // id already set.
      tid_ = GetCurrentThreadId();
      hwnd_ = h;
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      // Done here, after the loop, because only the creating thread may destroy the window.
      DestroyWindow(h);
    });
    waitFor([&] { return hwnd_.load() != nullptr; });
  }
  // The quit message ends the loop; the thread_ member then joins as it is destroyed.
  ~TestWindow() { PostThreadMessageW(tid_, WM_QUIT, 0, 0); }
  HWND hwnd() const { return hwnd_; }

 private:
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> tid_{0};
  std::jthread thread_;
};

// The popup menu window while TrackPopupMenu runs.
HWND popupMenu() {
  HWND m = FindWindowW(L"#32768", nullptr);
  // The window is looked up by the system's class for menus. It counts only while visible, so one
  // that exists but is hidden reads as no menu.
  return m && IsWindowVisible(m) ? m : nullptr;
}

// A balloon on the desktop, of any program.
HWND visibleBalloon() {
  struct Search {
    HWND found = nullptr;
  } s;
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (std::wstring_view(cls) != L"tooltips_class32" || !IsWindowVisible(h)) return TRUE;
        // Ordinary tooltips share this window class; only the balloon style tells the two apart.
        if (!(GetWindowLongW(h, GWL_STYLE) & TTS_BALLOON)) return TRUE;
        reinterpret_cast<Search*>(lp)->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

TEST(TrayWin, IconFromTheFirstImage) {
  HICON icon = static_cast<HICON>(createTrayIcon());
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bm{};
  // A monochrome icon has no colour bitmap. The mask serves then, as its width is the same.
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXICON)) << "made at the system icon size";
  // GetIconInfo makes new bitmaps for the caller, who has to delete them apart from the icon.
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
}

// No thread has been started, so there is no window to talk to: each call must return and leave
// the tray not ready.
TEST(TrayWin, NotifyBeforeStartIsDropped) {
  sysTray t("Talvo — escritorio remoto", nullptr);
  t.notify("Talvo — intento de conexión", "123456789 quiere conectarse a tu equipo");
  t.pollWindow();
  t.stop();
  EXPECT_FALSE(t.ready());
}

// Stop right after start, before the task has made its window: the task must
// not enter its message loop with nobody left to close it.
TEST(TrayWin, StopBeforeTheWindowExistsEnds) {
  std::atomic<int> rounds{0};
  // The rounds run on their own thread so that this one can measure them against a time limit.
  std::jthread runs([&] {
    // Whether stop() comes before or after the window is a matter of timing, so many rounds are
    // run to meet both orders.
    for (int i = 0; i < 50; ++i) {
      sysTray t("Talvo — escritorio remoto", nullptr);
      t.start();
      t.stop();
      EXPECT_FALSE(t.ready());
      ++rounds;
    }
  });
  ASSERT_TRUE(waitFor([&] { return rounds.load() == 50; }, 20000ms)) << "hung after " << rounds.load() << " rounds";
}

TEST(TrayWin, MinimiseHidesAndALeftClickRestores) {
  TestWindow w;
  sysTray t("Talvo — escritorio remoto", nullptr);
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.ready(); }));
  // Longer than the balloon's fields of 64 and 256 units, so both texts go through the cut to 63
  // and 255.
  t.notify(std::string(70, 't'), std::string(300, 'x'));
  // Finds the test window and subclasses it. Without this call minimising would take its ordinary
  // course and a click would have no window to restore.
  t.pollWindow();
  ASSERT_EQ(mainWindowForTest(t), w.hwnd());
  EXPECT_TRUE(IsWindowVisible(w.hwnd()));
  // SendMessageW returns only when the window has handled the message, so the result can be
  // checked at once without waiting.
  SendMessageW(w.hwnd(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsWindowVisible(w.hwnd())) << "minimising hides the window";
  // Hidden and not minimised: that is why a plain SW_SHOW brings it back.
  EXPECT_FALSE(IsIconic(w.hwnd()));
  HWND tray = static_cast<HWND>(trayWindowForTest(t));
  // The same message the shell sends for the icon: the icon's id 1 in wParam and the mouse event
  // in lParam.
  SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(w.hwnd())) << "a left click on the icon shows it again";
  SendMessageW(w.hwnd(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsWindowVisible(w.hwnd()));
  SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(IsWindowVisible(w.hwnd()));
  // Other system commands still reach the window's own procedure.
  SendMessageW(w.hwnd(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_TRUE(IsZoomed(w.hwnd()));
  t.stop();
  EXPECT_FALSE(t.ready());
}

// The cases use one tray and one window in turn. The first Down marks "Abrir Talvo" and the second
// "Salir", so the number of keys before Return picks the item.
TEST(TrayWin, RightClickMenu) {
  struct Case {
    const char* name;
    std::vector<WPARAM> keys;
    int quits;
  };
  const Case cases[] = {
      {"Salir", {VK_DOWN, VK_DOWN, VK_RETURN}, 1},
      {"Abrir Talvo", {VK_DOWN, VK_RETURN}, 0},
      {"dismissed", {VK_ESCAPE}, 0},
  };
  TestWindow w;
  std::atomic<int> quits{0};
  sysTray t("Talvo — escritorio remoto", [&] { quits++; });
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.ready(); }));
  t.pollWindow();
  HWND tray = static_cast<HWND>(trayWindowForTest(t));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quits = 0;
    // Hidden before each case, so that a visible window afterwards can only come from the menu's
    // choice.
    ShowWindow(w.hwnd(), SW_HIDE);
    // Posted and not sent: the handler stays inside the menu until it closes, and a sent message
    // would block this thread before it could press a key.
    PostMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP);
    ASSERT_TRUE(waitFor([] { return popupMenu() != nullptr; })) << "no menu shown";
    HWND menu = popupMenu();
    EXPECT_EQ(GetMenuItemCount(reinterpret_cast<HMENU>(SendMessageW(menu, 0x01E1 /*MN_GETHMENU*/, 0, 0))), 2);
    for (WPARAM k : c.keys) {
      // The menu's loop reads the queue of the tray's thread, so keys posted to the tray window
      // reach the menu without keyboard focus.
      PostMessageW(tray, WM_KEYDOWN, k, 0);
      std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(waitFor([] { return popupMenu() == nullptr; })) << "menu not closed";
    // The menu disappears before showMenu() acts on the choice, so the window and the quit count
    // need a moment more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(quits.load(), c.quits);
    // Both items show the window; dismissing leaves it hidden.
    EXPECT_EQ(IsWindowVisible(w.hwnd()) != 0, c.keys.size() > 1);
  }
  t.stop();
}

// A balloon asked for while the menu is open would lie over the menu's
// items: it waits until the menu has closed, then shows.
TEST(TrayWin, ABalloonWaitsForTheMenuToClose) {
  TestWindow w;
  sysTray t("Talvo — escritorio remoto", nullptr);
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.ready(); }));
  t.pollWindow();
  // visibleBalloon() can't tell whose balloon it sees, so one left from an earlier test has to
  // fade before the check means anything.
  ASSERT_TRUE(waitFor([] { return visibleBalloon() == nullptr; }, 15000ms)) << "a balloon of an earlier test";
  HWND tray = static_cast<HWND>(trayWindowForTest(t));
  PostMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP);
  ASSERT_TRUE(waitFor([] { return popupMenu() != nullptr; })) << "no menu shown";
  t.notify("Talvo — sesión iniciada", "Portátil (200000011) está controlando tu equipo");
  // The wait is expected to use up its full five seconds without a balloon.
  EXPECT_FALSE(waitFor([] { return visibleBalloon() != nullptr; }, 5000ms)) << "a balloon over the open menu";
  // The menu must still be open here, or the missing balloon would prove nothing.
  ASSERT_NE(popupMenu(), nullptr);
  PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(waitFor([] { return popupMenu() == nullptr; })) << "menu not closed";
  // The held balloon is shown by the closing of the menu, with no second call to notify().
  EXPECT_TRUE(waitFor([] { return visibleBalloon() != nullptr; }, 10000ms)) << "the balloon never came after the menu";
  t.stop();
}

}  // namespace
}  // namespace talvo::ui
