// The Windows clipboard as CF_UNICODETEXT, opened and closed within each call.
#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "base/path.h"
#include "clip/clip.h"

namespace talvo::clip {
namespace {

constexpr UINT kUnicodeText = 13;  // CF_UNICODETEXT
constexpr UINT kMoveable = 2;      // GMEM_MOVEABLE

// The procedures used, loaded from the system directory on first use.
struct procs {
  BOOL(WINAPI* openClipboard)(HWND) = nullptr;
  BOOL(WINAPI* closeClipboard)() = nullptr;
  BOOL(WINAPI* emptyClipboard)() = nullptr;
  HANDLE(WINAPI* getClipboardData)(UINT) = nullptr;
  HANDLE(WINAPI* setClipboardData)(UINT, HANDLE) = nullptr;
  HGLOBAL(WINAPI* globalAlloc)(UINT, SIZE_T) = nullptr;
  LPVOID(WINAPI* globalLock)(HGLOBAL) = nullptr;
  BOOL(WINAPI* globalUnlock)(HGLOBAL) = nullptr;
  HGLOBAL(WINAPI* globalFree)(HGLOBAL) = nullptr;
  // True only when all nine procedures were found. Get and Set test it before calling through any
  // pointer, and so does the path to `opened`, whose destructor calls closeClipboard unchecked.
  bool ok = false;
};

template <class F>
void load(const char* dll, const char* name, F& f) {
  f = base::SystemProc<F>(dll, name);
}

// Loading runs once per process, and concurrent first callers wait for it to finish. A failed load
// is not retried: `ok` then stays false for every later call.
const procs& api() {
  static procs p;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* user32 = "user32.dll";
    const char* kernel32 = "kernel32.dll";
    load(user32, "OpenClipboard", p.openClipboard);
    load(user32, "CloseClipboard", p.closeClipboard);
    load(user32, "EmptyClipboard", p.emptyClipboard);
    load(user32, "GetClipboardData", p.getClipboardData);
    load(user32, "SetClipboardData", p.setClipboardData);
    load(kernel32, "GlobalAlloc", p.globalAlloc);
    load(kernel32, "GlobalLock", p.globalLock);
    load(kernel32, "GlobalUnlock", p.globalUnlock);
    load(kernel32, "GlobalFree", p.globalFree);
    p.ok = p.openClipboard && p.closeClipboard && p.emptyClipboard && p.getClipboardData && p.setClipboardData &&
           p.globalAlloc && p.globalLock && p.globalUnlock && p.globalFree;
  });
  return p;
}

// Reads the calling thread's last error, so it must run before any cleanup call that could replace
// that value.
base::Error lastError(const char* what) {
  return base::Errorf("%s: error %d", what, static_cast<int>(GetLastError()));
}

// Closes the clipboard when the call ends.
struct opened {
  // Construct one only after openClipboard succeeded; every later return then closes the
  // clipboard.
  ~opened() { api().closeClipboard(); }
};

// `w` must be zero-terminated: the length -1 makes the conversion stop at the terminator and count
// it. For "ñ" `n` is 3, two UTF-8 bytes plus the zero, and the final resize leaves 2. Empty text
// (`n` is 1) and a failed conversion (0) both give an empty string.
std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

}  // namespace

std::optional<std::string> Get() {
  const auto& p = api();
  if (!p.ok || !p.openClipboard(nullptr)) return std::nullopt;
  opened guard;
  // The handle stays the clipboard's, so it is never freed here, and its text is copied out before
  // `guard` closes the clipboard.
  HANDLE h = p.getClipboardData(kUnicodeText);
  if (!h) return std::nullopt;
  auto* w = static_cast<const wchar_t*>(p.globalLock(h));
  if (!w) return std::nullopt;
  std::string text = utf8(w);
  p.globalUnlock(h);
  return text;
}

base::Status Set(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Fail("portapapeles: el texto contiene un carácter nulo");
  std::wstring w;
  // MultiByteToWideChar rejects a zero length, so empty text skips it and goes on as a lone
  // terminator.
  if (!text.empty()) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return base::Fail(lastError("MultiByteToWideChar"));
    w.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  }
  const auto& p = api();
  if (!p.ok) return base::Fail("portapapeles: user32 o kernel32 no disponibles");
  if (!p.openClipboard(nullptr)) return base::Fail(lastError("OpenClipboard"));
  opened guard;
  // The conversion is already done, so text that fails it leaves the old contents in place. From
  // here on they are gone, even if a later step fails.
  p.emptyClipboard();
  // Room for the terminator too: "hola" takes (4 + 1) * 2 = 10 bytes.
  const SIZE_T bytes = (w.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = p.globalAlloc(kMoveable, bytes);
  if (!mem) return base::Fail(lastError("GlobalAlloc"));
  auto* dst = static_cast<wchar_t*>(p.globalLock(mem));
  if (!dst) {
    const auto e = lastError("GlobalLock");
    p.globalFree(mem);
    return base::Fail(e);
  }
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = L'\0';
  p.globalUnlock(mem);
  if (!p.setClipboardData(kUnicodeText, mem)) {
    // The block is still ours after a failure. The error is saved first because globalFree may
    // change it.
    const auto e = lastError("SetClipboardData");
    p.globalFree(mem);
    return base::Fail(e);
  }
  return {};  // the block belongs to the system now
}

}  // namespace talvo::clip
