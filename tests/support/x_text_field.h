// A text field on an X server, for tests of what injected keys type.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <clocale>
#include <string>
#include <thread>

namespace talvo::testsupport {

// A text field of a client of its own on an X server, focused: the text the
// keys typed into it make in the server's layout, composed by Xlib's input
// method as a person's typing is (dead keys included).
class XTextField {
 public:
  explicit XTextField(const std::string& display) {
    setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");  // Xlib's own compose, no input-method server
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
    if (im_)
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w_, XNFocusWindow, w_,
                      nullptr);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    if (ic_) XSetICFocus(ic_);
    XSync(d_, False);
  }
  ~XTextField() {
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    if (d_) XCloseDisplay(d_);
  }
  bool Ok() const { return ic_ != nullptr; }

  // The text typed so far, once it is `want` or `wait` has passed.
  std::string Text(const std::string& want, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (text_ != want && std::chrono::steady_clock::now() < end) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (XFilterEvent(&ev, 0)) continue;  // a dead key waiting for its letter
        if (ev.type != KeyPress) continue;
        char buf[64];
        KeySym ks;
        int status = 0;
        int n = Xutf8LookupString(ic_, &ev.xkey, buf, sizeof buf, &ks, &status);
        if (n > 0 && (status == XLookupChars || status == XLookupBoth)) text_.append(buf, n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text_;
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::string text_;
};

}  // namespace talvo::testsupport
