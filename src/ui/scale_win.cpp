// The desktop's scale on Windows: its logical DPI over 96. SDL already sets
// window titles as UTF-16, so there is nothing more to set.
#include <windows.h>

#include "ui/scale_internal.h"

namespace talvo::ui {

double platformScale() {
  HDC dc = GetDC(nullptr);
  if (!dc) return 0;
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi / 96.0 : 0;
}

void setNetWmName(SDL_Window*, const std::string&) {}

}  // namespace talvo::ui
