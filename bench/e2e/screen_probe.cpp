/*
 * Keeps one X display connection for the object's lifetime and fetches each pixel through it; if
 * the display cannot be opened, reads give -1.
 */
#include "screen_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2ebench {

struct ScreenPixel::conn {
  explicit conn(Display* d) : d(d) {}
  ~conn() { XCloseDisplay(d); }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  Display* d;
};

ScreenPixel::ScreenPixel(const std::string& display) {
  if (Display* d = XOpenDisplay(display.c_str())) c_ = std::make_unique<conn>(d);
}

ScreenPixel::~ScreenPixel() = default;

bool ScreenPixel::ok() const { return c_ != nullptr; }

int ScreenPixel::greenAt(int x, int y) {
  if (!c_) return -1;
  XImage* img = XGetImage(c_->d, DefaultRootWindow(c_->d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return -1;
  const unsigned long px = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  // Takes green from bits 8 to 15, as in a 0xRRGGBB pixel: 0x123456 gives 0x34, or 52.
  return static_cast<int>((px >> 8) & 0xff);
}

}  // namespace e2ebench
