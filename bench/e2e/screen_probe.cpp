// One pixel of an X screen, for the glass-to-glass benchmark.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace e2ebench {

struct screenReader {
  Display* d;
};

screenReader* openScreen(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  return d ? new screenReader{d} : nullptr;
}

void closeScreen(screenReader* r) {
  if (!r) return;
  XCloseDisplay(r->d);
  delete r;
}

int greenAt(screenReader* r, int x, int y) {
  if (!r) return -1;
  XImage* img = XGetImage(r->d, DefaultRootWindow(r->d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return -1;
  const unsigned long px = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return static_cast<int>((px >> 8) & 0xff);
}

}  // namespace e2ebench
