// The tray on Windows: Shell_NotifyIconW with a hidden window and its
// message loop on a thread of its own, the two-item menu, balloons, and
// minimise-to-tray through a subclass of the main window.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ui/appicon.h"
#include "ui/tray.h"
#include "ui/tray_internal.h"

// Windows tells the layouts of these structures apart by the size passed in cbSize, so a build
// with other settings stops here and not at run time.
static_assert(sizeof(NOTIFYICONDATAW) == 976, "NOTIFYICONDATAW of the form with the balloon icon");
static_assert(sizeof(WNDCLASSEXW) == 80);

namespace talvo::ui {

namespace {

// The shell sends the icon's mouse events to the tray window under this number. Values from WM_APP
// up are left to applications, so it can't clash with a system message.
constexpr UINT kCallbackMsg = WM_APP + 1;  // 0x8001
constexpr UINT kIconID = 1;
constexpr wchar_t kClassName[] = L"TalvoTrayWnd";
constexpr wchar_t kWindowTitle[] = L"TalvoTray";

// The one tray of the process, for the window procedures.
std::atomic<sysTray::Impl*> g_tray{nullptr};

// N is deduced from the array itself, so the limit given to copyUTF16 is the field's real length.
template <size_t N>
void copyField(WCHAR (&field)[N], const std::string& text) {
  static_assert(sizeof(WCHAR) == sizeof(char16_t));
  copyUTF16(std::span<char16_t>(reinterpret_cast<char16_t*>(field), N), text);
}

// Declared ahead because Impl takes their addresses as initial values, while their bodies need
// Impl to be complete.
LRESULT CALLBACK trayWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK subclassWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

// The window, the icon and the menu live on the task's thread, which runs run(). Other threads
// reach them through the atomic handles, through mu for calls to the shell, and by posting
// messages to the window.
struct sysTray::Impl {
  std::string tooltip;
  std::function<void()> onQuit;
  WNDPROC wndProc = trayWndProc;
  WNDPROC subclassProc = subclassWndProc;
  HICON hIcon = nullptr;
  // Null until run() has published its window and again after its loop has ended; ready(),
  // notify() and pollWindow() take null to mean there is no tray.
  std::atomic<HWND> trayHwnd{nullptr};
  std::atomic<HWND> mainHwnd{nullptr};
  // The procedure the main window had before. A value here also marks the subclass as installed,
  // so it is not put on twice.
  std::atomic<WNDPROC> origWndProc{nullptr};
  std::mutex mu;  // every Shell_NotifyIconW call, and the two below
  // While the menu is open a balloon would lie over its items: the last one
  // asked for waits here until the menu has closed.
  bool menuOpen = false;
  std::optional<std::pair<std::string, std::string>> heldBalloon;
  std::jthread task;
  // Set by the first start() and not cleared by stop(), so a tray runs once in its life.
  std::atomic<bool> started{false};
  // The window's publication and stop's request, in one order: either stop
  // finds the window and closes it, or the task finds the request and never
  // enters its message loop.
  std::mutex lifeMu;
  bool stopping = false;  // [lifeMu]

  // The window and the id together name the icon, so adding, changing and deleting must all use
  // the same pair. The fields not set here are zero.
  NOTIFYICONDATAW base() {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = trayHwnd.load();
    d.uID = kIconID;
    return d;
  }
  void addIcon() {
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kCallbackMsg;
    d.hIcon = hIcon;
    copyField(d.szTip, tooltip);
    std::lock_guard l(mu);
    Shell_NotifyIconW(NIM_ADD, &d);
  }
  // Called by stop() and again by run() after its loop. Deleting an icon that is already gone just
  // fails, and the result is ignored.
  void removeIcon() {
    if (!trayHwnd.load()) return;
    NOTIFYICONDATAW d = base();
    std::lock_guard l(mu);
    Shell_NotifyIconW(NIM_DELETE, &d);
  }
  void notify(const std::string& title, const std::string& text) {
    if (!trayHwnd.load()) return;
    std::lock_guard l(mu);
    if (menuOpen) {
      // emplace replaces a balloon already waiting, so of two asked for during one menu only the
      // later is shown.
      heldBalloon.emplace(title, text);
      return;
    }
    showBalloonLocked(title, text);
  }
  // The caller holds mu, which is not recursive, so this must not lock it again. Only NIF_INFO is
  // set, which leaves the icon, tooltip and callback as they were.
  void showBalloonLocked(const std::string& title, const std::string& text) {
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = NIIF_INFO;
    copyField(d.szInfoTitle, title);
    copyField(d.szInfo, text);
    Shell_NotifyIconW(NIM_MODIFY, &d);
  }
  void setMenuOpen(bool open) {
    std::lock_guard l(mu);
    menuOpen = open;
    if (open || !heldBalloon) return;
    auto [title, text] = std::move(*heldBalloon);
    // Moving the strings out leaves the optional engaged, so without the reset the next closing
    // menu would show an empty balloon.
    heldBalloon.reset();
    showBalloonLocked(title, text);
  }
  // Does nothing until mainWindow() has found the window. SW_SHOW is enough because the subclass
  // hides the window without minimising it.
  void restoreMain() {
    HWND m = mainHwnd.load();
    if (!m) return;
    ShowWindow(m, SW_SHOW);
    SetForegroundWindow(m);
  }
  void showMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, 1, L"Abrir Talvo");
    AppendMenuW(menu, MF_STRING, 2, L"Salir");
    POINT pt{};
    GetCursorPos(&pt);
    HWND tw = trayHwnd.load();
    // The menu's owner has to be the foreground window, or the menu stays open when the user
    // clicks elsewhere.
    SetForegroundWindow(tw);
    setMenuOpen(true);
    // Blocks in the menu's own message loop until it closes, and notify() holds its balloon back
    // meanwhile. With TPM_RETURNCMD the result is the chosen item's id, or 0 when the menu is
    // dismissed.
    int id = static_cast<int>(TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, pt.x, pt.y, 0, tw, nullptr));
    setMenuOpen(false);
    if (id == 1) {
      restoreMain();
    } else if (id == 2) {
      // The window is shown before onQuit runs. onQuit is called here on the tray's thread, not on
      // the program's main one.
      restoreMain();
      if (onQuit) onQuit();
    }
    DestroyMenu(menu);
  }
  // Finds the program's window by elimination and remembers it. Only a visible window is accepted,
  // so it must be found before it is first hidden; after that the stored handle is used.
  HWND mainWindow() {
    if (HWND m = mainHwnd.load()) return m;
    struct Search {
      HWND tray;
      HWND found;
    } s{trayHwnd.load(), nullptr};
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          auto* s = reinterpret_cast<Search*>(lp);
          DWORD pid = 0;
          GetWindowThreadProcessId(h, &pid);
          if (pid != GetCurrentProcessId() || h == s->tray) return TRUE;
          // An owned window is a dialog or similar, not the main window.
          if (GetWindow(h, GW_OWNER) != nullptr || !IsWindowVisible(h)) return TRUE;
          wchar_t cls[128] = {};
          GetClassNameW(h, cls, 128);
          if (std::wstring_view(cls) == kClassName) return TRUE;
          s->found = h;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (s.found) mainHwnd = s.found;
    return s.found;
  }
  void installSubclass(HWND m) {
    if (origWndProc.load()) return;
    // Zero means that the change failed; nothing is stored then, and the next poll tries again.
    LONG_PTR prev = SetWindowLongPtrW(m, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(subclassProc));
    if (prev) origWndProc = reinterpret_cast<WNDPROC>(prev);
  }
  // A window's messages go to the thread that created it, so creation, message loop and cleanup
  // all happen here.
  void run() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    // The class is not unregistered at the end, so a second tray in the same process finds it
    // there and can use it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    // Created without WS_VISIBLE and never shown: it exists to receive messages and to own the
    // menu.
    HWND h = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    if (!h) return;
    {
      std::lock_guard l(lifeMu);
      if (stopping) {
        DestroyWindow(h);
        return;
      }
      trayHwnd = h;
    }
    hIcon = static_cast<HICON>(createTrayIcon());
    addIcon();
    MSG msg;
    // Zero is WM_QUIT and -1 is an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Has to come before the handle is cleared, because removeIcon() returns early without one.
    removeIcon();
    trayHwnd = nullptr;
    if (hIcon) DestroyIcon(hIcon);
    hIcon = nullptr;
  }
};

namespace {

// Closing runs in a chain: WM_CLOSE destroys the window, WM_DESTROY posts the quit message, and
// that ends the loop in run().
LRESULT CALLBACK trayWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  sysTray::Impl* t = g_tray.load();
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case kCallbackMsg:
      if (t) {
        UINT ev = static_cast<UINT>(LOWORD(lp));
        if (ev == WM_LBUTTONUP || ev == WM_LBUTTONDBLCLK) t->restoreMain();
        else if (ev == WM_RBUTTONUP) t->showMenu();
      }
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

LRESULT CALLBACK subclassWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  sysTray::Impl* t = g_tray.load();
  WNDPROC orig = t ? t->origWndProc.load() : nullptr;
  // The system uses the low four bits of wParam itself, so they are masked off: 0xF022 still
  // counts as SC_MINIMIZE, 0xF020.
  if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_MINIMIZE) {
    ShowWindow(h, SW_HIDE);
    return 0;
  }
  if (!orig) return DefWindowProcW(h, msg, wp, lp);
  return CallWindowProcW(orig, h, msg, wp, lp);
}

}  // namespace

// Gives null when the icon data has no first image. The caller owns the icon and must destroy it,
// as run() does.
void* createTrayIcon() {
  auto png = firstIcoImage(icoData());
  if (png.empty()) return nullptr;
  return CreateIconFromResource(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()), TRUE, 0x30000);
}

sysTray::sysTray(std::string tooltip, std::function<void()> onQuit) : impl_(std::make_unique<Impl>()) {
  impl_->tooltip = std::move(tooltip);
  impl_->onQuit = std::move(onQuit);
  g_tray = impl_.get();
}

sysTray::~sysTray() {
  stop();
  if (impl_->task.joinable()) impl_->task.join();
  sysTray::Impl* self = impl_.get();
  // Clears the pointer only if it still names this tray, so a tray made later keeps its
  // registration.
  g_tray.compare_exchange_strong(self, nullptr);
}

void sysTray::start() {
  if (impl_->started.exchange(true)) return;
  impl_->task = std::jthread([this] { impl_->run(); });
}

// Takes the icon away at once and lets the window's own thread do the rest, then waits for it.
// onQuit runs on that thread, so a stop() called from there must skip the join, or the thread
// would wait for itself.
void sysTray::stop() {
  HWND h;
  {
    std::lock_guard l(impl_->lifeMu);
    impl_->stopping = true;
    h = impl_->trayHwnd.load();
  }
  if (h) {
    impl_->removeIcon();
    // Posted, because DestroyWindow works only on the thread that created the window.
    PostMessageW(h, WM_CLOSE, 0, 0);
  }
  // Without a window yet the task sees the request and ends by itself.
  if (impl_->task.joinable() && impl_->task.get_id() != std::this_thread::get_id()) impl_->task.join();
}

void sysTray::notify(const std::string& title, const std::string& text) { impl_->notify(title, text); }

// Meant to be called repeatedly: it does nothing until the tray has its window, then looks for the
// main window until one is found and subclassed.
void sysTray::pollWindow() {
  if (!impl_->trayHwnd.load()) return;
  if (HWND m = impl_->mainWindow()) impl_->installSubclass(m);
}

void sysTray::restoreMain() { impl_->restoreMain(); }
bool sysTray::ready() const { return impl_->trayHwnd.load() != nullptr; }

void* trayWindowForTest(const sysTray& t) { return t.impl_->trayHwnd.load(); }
void* mainWindowForTest(const sysTray& t) { return t.impl_->mainHwnd.load(); }

}  // namespace talvo::ui
