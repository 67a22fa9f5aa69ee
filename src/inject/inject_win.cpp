// Injection with SendInput and the local-input monitor with low-level hooks.
#include <windows.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "inject/inject.h"
#include "inject/local_input.h"
#include "inject/sendinput.h"

namespace talvo::inject {

namespace {

using internal::RawInput;

// Win32Input::SendInput hands RawInput records to the system by casting their pointer, so size and
// field offsets must match INPUT. A mismatch stops the build here instead of sending wrong input.
static_assert(sizeof(INPUT) == sizeof(RawInput));
static_assert(offsetof(INPUT, mi) == offsetof(RawInput, mi));
static_assert(offsetof(INPUT, mi.dwExtraInfo) == offsetof(RawInput, mi.dwExtraInfo));
static_assert(offsetof(INPUT, ki.dwExtraInfo) == offsetof(RawInput, ki.dwExtraInfo));
static_assert(offsetof(INPUT, mi.dwFlags) == offsetof(RawInput, mi.flags));
static_assert(offsetof(INPUT, ki.wScan) == offsetof(RawInput, ki.wScan));
static_assert(MOUSEEVENTF_VIRTUALDESK == internal::mouseeventfVirtualDesk);
static_assert(MOUSEEVENTF_HWHEEL == internal::mouseeventfHWheel);
static_assert(MOUSEEVENTF_XDOWN == internal::mouseeventfXDown);
static_assert(KEYEVENTF_EXTENDEDKEY == internal::keyeventfExtendedKey);
static_assert(KEYEVENTF_SCANCODE == internal::keyeventfScanCode);
static_assert(MAPVK_VK_TO_VSC_EX == internal::mapvkVkToVscEx);
static_assert(MAPVK_VSC_TO_VK_EX == internal::mapvkVscToVkEx);
static_assert(SM_CYVIRTUALSCREEN == internal::smCYVirtualScreen);
static_assert(WH_MOUSE_LL == internal::whMouseLL && WH_KEYBOARD_LL == internal::whKeyboardLL);
static_assert(LLMHF_INJECTED == internal::llmhfInjected && LLKHF_INJECTED == internal::llkhfInjected);

// The system's text for an error code, in UTF-8, without the trailing line break.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // argument, hence the cast; LocalFree below releases it. IGNORE_INSERTS leaves placeholders such
  // as %1 alone, since no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(len > 0 ? len : 0);
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf) LocalFree(buf);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

class Win32Input : public internal::WinInput {
 public:
  int SystemMetric(int index) override { return GetSystemMetrics(index); }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override { return MapVirtualKeyW(code, mapType); }
  uint32_t SendInput(std::span<RawInput> records) override {
    // The leading :: selects the system function; the bare name would find this member. The result
    // is the number of records inserted, which can be less than the number passed.
    return ::SendInput(static_cast<UINT>(records.size()), reinterpret_cast<INPUT*>(records.data()), sizeof(INPUT));
  }
  // Called on the sending thread right after a failed SendInput.
  std::string LastErrorText() override { return errorText(GetLastError()); }
};

// The one injector behind the public functions, built on first use; if threads race, one builds it
// while the others wait. sys is declared first so that it exists before inj is built from it and
// outlives it.
internal::SendInputInjector& injector() {
  static Win32Input sys;
  static internal::SendInputInjector inj(sys, base::SystemClock());
  return inj;
}

LRESULT CALLBACK mouseHook(int code, WPARAM wParam, LPARAM lParam) {
  // A negative code must go straight to the next hook without a look at lParam. The event is
  // passed on in both cases, so the monitor only watches. The system waits for this function, so
  // it must stay short.
  if (code >= 0) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    if (internal::IsLocalEvent(code, m->dwExtraInfo, m->flags, internal::llmhfInjected)) internal::NoteLocalInput();
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK keyboardHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    // Same path as the mouse, but with the keyboard's own injected bit, whose value differs from
    // the mouse's.
    if (internal::IsLocalEvent(code, k->dwExtraInfo, k->flags, internal::llkhfInjected)) internal::NoteLocalInput();
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The monitor's thread: the system calls the hooks on it while it waits for
// messages. The hooks stay installed until the process ends.
void monitorLoop() {
  // Both hooks must be set on this thread, since low-level hooks are called on the thread that
  // installed them. Thread id 0 covers the whole desktop.
  HHOOK mouse = SetWindowsHookExW(internal::whMouseLL, mouseHook, nullptr, 0);
  HHOOK keyboard = SetWindowsHookExW(internal::whKeyboardLL, keyboardHook, nullptr, 0);
  if (!mouse && !keyboard) return;
  MSG msg;
  // Ends on WM_QUIT (0) and on an error (-1). The body is empty because the hooks run inside
  // GetMessageW and the thread has no window to dispatch to.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
}

}  // namespace

base::Status MouseMoveAbs(int x, int y) { return injector().MouseMoveAbs(x, y); }
base::Status MouseButtonAt(int x, int y, int button, bool down) { return injector().MouseButtonAt(x, y, button, down); }
base::Status Wheel(int steps) { return injector().Wheel(steps); }
base::Status WheelH(int steps) { return injector().WheelH(steps); }
base::Status Key(int vk, bool down) { return injector().Key(vk, down); }

void StartLocalInputMonitor() {
  static std::once_flag monitorOnce;
  // Destroying a std::thread that is neither joined nor detached would end the process, and
  // joining would block the caller in the message loop.
  std::call_once(monitorOnce, [] { std::thread(monitorLoop).detach(); });
}

}  // namespace talvo::inject
