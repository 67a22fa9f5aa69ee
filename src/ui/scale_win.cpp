// The desktop's scale on Windows: its logical DPI over 96. SDL already sets
// window titles as UTF-16, so there is nothing more to set.
#include <windows.h>

#include "base/path.h"
#include "ui/scale_internal.h"

namespace talvo::ui {

double platformScale() {
  HDC dc = GetDC(nullptr);
  if (!dc) return 0;
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi / 96.0 : 0;
}

FrameSize platformFrame(double scale) {
  // The frame of SDL's resizable window (an overlapped window) at the DPI
  // of that scale; the call of older systems gives it at the system's DPI.
  static const auto forDpi =
      base::SystemProc<decltype(&::AdjustWindowRectExForDpi)>("user32.dll", "AdjustWindowRectExForDpi");
  RECT r{0, 0, 0, 0};
  const DWORD style = WS_OVERLAPPEDWINDOW, ex = WS_EX_APPWINDOW;
  const UINT dpi = static_cast<UINT>(scale > 0 ? scale * 96 + 0.5 : 96);
  if (forDpi ? !forDpi(&r, style, FALSE, ex, dpi) : !AdjustWindowRectEx(&r, style, FALSE, ex)) return {};
  return {static_cast<int>(-r.top), static_cast<int>(-r.left), static_cast<int>(r.bottom), static_cast<int>(r.right)};
}

void setNetWmName(SDL_Window*, const std::string&) {}

}  // namespace talvo::ui
