// A test window for the Windows desktop under Wine: four quarters of known
// colours over the whole primary screen, topmost (Wine's desktop still puts
// windows opened after it above it). The clicks and the typed characters it
// gets are appended to the file named by its argument ("click BUTTON X Y" in
// screen pixels, "key C" in UTF-8).
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cstdio>
#include <string>

namespace {

FILE* g_log = nullptr;

const COLORREF kQuarters[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0)};

void logLine(const std::string& line) {
  if (!g_log) return;
  std::fputs((line + "\n").c_str(), g_log);
  std::fflush(g_log);
}

void click(HWND w, int button, LPARAM lp) {
  POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  ClientToScreen(w, &p);
  logLine("click " + std::to_string(button) + " " + std::to_string(p.x) + " " + std::to_string(p.y));
  SetForegroundWindow(w);
  SetFocus(w);
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      RECT rc;
      GetClientRect(w, &rc);
      const int mx = rc.right / 2, my = rc.bottom / 2;
      const RECT parts[4] = {
          {0, 0, mx, my}, {mx, 0, rc.right, my}, {0, my, mx, rc.bottom}, {mx, my, rc.right, rc.bottom}};
      for (int i = 0; i < 4; i++) {
        HBRUSH b = CreateSolidBrush(kQuarters[i]);
        FillRect(dc, &parts[i], b);
        DeleteObject(b);
      }
      EndPaint(w, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      click(w, 1, lp);
      return 0;
    case WM_RBUTTONDOWN:
      click(w, 3, lp);
      return 0;
    case WM_CHAR: {
      const wchar_t c = static_cast<wchar_t>(wp);
      if (c < 0x20) return 0;
      char utf8[8] = {};
      const int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, utf8, sizeof utf8, nullptr, nullptr);
      logLine("key " + std::string(utf8, n > 0 ? n : 0));
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int main() {
  // The log's name as UTF-16: the narrow arguments are in the ANSI code page.
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    if (argc > 1) g_log = _wfopen(argv[1], L"ab");
    LocalFree(argv);
  }
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"talvo_test_pattern";
  if (!RegisterClassW(&wc)) return 1;
  HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"pattern", WS_POPUP | WS_VISIBLE, 0, 0,
                           GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, inst,
                           nullptr);
  if (!w) return 1;
  SetForegroundWindow(w);
  SetFocus(w);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (g_log) std::fclose(g_log);
  return 0;
}
