/*
 * Finds the X11 desktop's scale: a positive GDK_SCALE wins, then the X server's Xft.dpi resource
 * over 96, then 1. The result is 0 only when GDK_SCALE gives nothing and no display opens.
 */
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/scale_internal.h"

namespace talvo::ui {

double platformScale() {
  if (const char* g = std::getenv("GDK_SCALE")) {
    double v = std::atof(g);
    if (v > 0) return v;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  double scale = 0;
  if (char* rm = XResourceManagerString(d)) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(rm);
    if (db) {
      char* type = nullptr;
      XrmValue v{};
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &v) && v.addr) {
        // The resource value is text: "144" gives 144 / 96 = 1.5.
        double dpi = std::atof(v.addr);
        if (dpi > 0) scale = dpi / 96.0;
      }
      XrmDestroyDatabase(db);
    }
  }
  if (scale <= 0) scale = 1;  // an X screen without a scale setting is at 100 %
  XCloseDisplay(d);
  return scale;
}

FrameSize platformFrame(double) { return {}; }

}  // namespace talvo::ui
