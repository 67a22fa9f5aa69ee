/*
 * Opens its own X connection, lays a screen-sized window over the display, draws pictures or
 * rectangles into it and collects the clicks it receives. Both drawing calls end in XSync, so the
 * server has handled the request when they return. Drawing and reading presses need the open
 * connection, so ok() must be true first.
 */
#include "tests/share/pattern_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvo::share::test {

struct PatternWindow::Impl {
  Display* d = nullptr;
  Window win = 0;
  GC gc{};
  int w = 0, h = 0;
  std::vector<Press> presses;
};

PatternWindow::PatternWindow() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.d = XOpenDisplay(nullptr);
  // The null connection is what ok() reports; width and height then stay 0.
  if (!m.d) return;
  const int s = DefaultScreen(m.d);
  m.w = DisplayWidth(m.d, s);
  m.h = DisplayHeight(m.d, s);
  XSetWindowAttributes a{};
  // Keeps a window manager from moving, resizing or decorating the window, so window pixels match
  // screen pixels.
  a.override_redirect = True;
  a.event_mask = ButtonPressMask | ExposureMask;
  m.win = XCreateWindow(m.d, RootWindow(m.d, s), 0, 0, m.w, m.h, 0, 24, InputOutput, DefaultVisual(m.d, s),
                        CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(m.d, m.win);
  m.gc = XCreateGC(m.d, m.win, 0, nullptr);
  XSync(m.d, False);
}

PatternWindow::~PatternWindow() {
  Impl& m = *impl_;
  if (!m.d) return;
  XFreeGC(m.d, m.gc);
  XDestroyWindow(m.d, m.win);
  XCloseDisplay(m.d);
}

bool PatternWindow::ok() const { return impl_->d != nullptr; }
int PatternWindow::width() const { return impl_->w; }
int PatternWindow::height() const { return impl_->h; }

std::vector<uint8_t> PatternWindow::Pixels(const base::RGBAImage& img) const {
  const Impl& m = *impl_;
  std::vector<uint8_t> bgrx(static_cast<size_t>(m.w) * m.h * 4);
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x) {
      const uint8_t* p = img.At(x, y);
      uint8_t* q = &bgrx[(static_cast<size_t>(y) * m.w + x) * 4];
      // Swaps red and blue and clears the fourth byte: RGBA 220, 40, 40, 255 becomes 40, 40, 220,
      // 0.
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0;
    }
  return bgrx;
}

void PatternWindow::ShowPixels(std::vector<uint8_t>& bgrx) {
  Impl& m = *impl_;
  XImage* xi = XCreateImage(m.d, DefaultVisual(m.d, DefaultScreen(m.d)), 24, ZPixmap, 0,
                            reinterpret_cast<char*>(bgrx.data()), m.w, m.h, 32, m.w * 4);
  XPutImage(m.d, m.win, m.gc, xi, 0, 0, 0, 0, m.w, m.h);
  // XDestroyImage would free the pixel buffer too, but the caller's vector owns it.
  xi->data = nullptr;
  XDestroyImage(xi);
  XSync(m.d, False);
}

void PatternWindow::Fill(int x, int y, int w, int h, uint32_t rgb) {
  Impl& m = *impl_;
  XSetForeground(m.d, m.gc, rgb);
  XFillRectangle(m.d, m.win, m.gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(m.d, False);
}

std::vector<PatternWindow::Press> PatternWindow::Presses() {
  Impl& m = *impl_;
  // Drains what has arrived without blocking. Expose events are dropped, and presses accumulate,
  // so a later call returns the earlier ones again.
  while (XPending(m.d) > 0) {
    XEvent ev;
    XNextEvent(m.d, &ev);
    if (ev.type == ButtonPress) m.presses.push_back({ev.xbutton.button, ev.xbutton.x, ev.xbutton.y});
  }
  return m.presses;
}

}  // namespace talvo::share::test
