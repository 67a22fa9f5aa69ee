// The window title as UTF-8 in _NET_WM_NAME: SDL 2.26 on X11 leaves the
// previous text there when a title is changed while the window is shown.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include <string>

#include "ui/scale_internal.h"

namespace talvo::ui {

void setNetWmName(SDL_Window* w, const std::string& title) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* d = info.info.x11.display;
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, info.info.x11.window, name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  Xutf8SetWMProperties(d, info.info.x11.window, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
  XFlush(d);
}

}  // namespace talvo::ui
