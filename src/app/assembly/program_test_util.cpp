// The parts of the end-to-end tests' helpers that talk to the X server or
// to the settings.
#include "app/assembly/program_test_util.h"

#include <bit>
#include <cstdlib>

#include "base/format.h"
#include "config/config.h"

// After the settings' headers: Xlib's macros (Status) would clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvo::app::assembly::e2e {

// Every failure returns the shot with w still 0, which showsQuarters takes as no picture; the size
// is set only once the image has been fetched.
shot screenshot(const std::string& display, const std::filesystem::path& file) {
  shot s;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return s;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes wa{};
  XGetWindowAttributes(d, root, &wa);
  XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(wa.width), static_cast<unsigned>(wa.height), AllPlanes,
                          ZPixmap);
  if (img) {
    s.w = wa.width;
    s.h = wa.height;
    s.px.resize(static_cast<size_t>(s.w) * s.h * 3);
    // Each channel from its mask, whatever the server's pixel layout.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      // A zero mask has no lowest set bit, so the shift below would be as wide as the type, which
      // is undefined.
      if (!mask) return 0;
      const int shift = std::countr_zero(mask);
      const unsigned long max = mask >> shift;
      // Scales the channel to 0..255: with mask 0xF800 the shift is 11 and max is 31, so a stored
      // 16 becomes 16 * 255 / 31 = 131.
      return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
    };
    size_t o = 0;
    for (int y = 0; y < s.h; y++)
      for (int x = 0; x < s.w; x++) {
        const unsigned long p = XGetPixel(img, x, y);
        s.px[o++] = static_cast<char>(channel(p, img->red_mask));
        s.px[o++] = static_cast<char>(channel(p, img->green_mask));
        s.px[o++] = static_cast<char>(channel(p, img->blue_mask));
      }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  if (s.w && !file.empty()) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << s.w << " " << s.h << "\n255\n" << s.px;
  }
  return s;
}

// Starts from the given window and moves to its largest viewable direct child, if there is one. On
// failure the returned wid is empty.
area clientArea(const std::string& display, const std::string& wid) {
  area a;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return a;
  Window w = std::stoul(wid);
  Window rootWin = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &rootWin, &parent, &kids, &n)) {
    long best = 0;
    for (unsigned i = 0; i < n; i++) {
      XWindowAttributes ka{};
      if (!XGetWindowAttributes(d, kids[i], &ka) || ka.map_state != IsViewable) continue;
      // Only a strictly larger child replaces the current choice, so the first of equal ones
      // stays.
      if (const long size = static_cast<long>(ka.width) * ka.height; size > best) {
        best = size;
        w = kids[i];
      }
    }
    if (kids) XFree(kids);
  }
  XWindowAttributes wa{};
  Window ignored = 0;
  // A window's own attributes give its position relative to its parent, so its corner (0, 0) is
  // translated to root coordinates instead.
  if (XGetWindowAttributes(d, w, &wa) &&
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &a.x, &a.y, &ignored)) {
    a.wid = std::to_string(w);
    a.w = wa.width;
    a.h = wa.height;
  }
  XCloseDisplay(d);
  return a;
}

// True means that the display opened and the request was sent, not that the window has closed; a
// caller has to wait for that itself.
bool closeWindow(const std::string& display, const std::string& wid) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::stoul(wid);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  // Flushes the queued event and waits until the server has processed it, before the connection
  // goes away.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// Gives one entry per probe, such as "(392,284)=255/0/0 "; a point outside the picture reads as
// 0/0/0.
std::string probed(const shot& s, const std::array<std::pair<int, int>, 4>& probes) {
  std::string t;
  for (auto [x, y] : probes) {
    const rgb c = s.at(x, y);
    t += base::Sprintf("(%d,%d)=%d/%d/%d ", x, y, c.r, c.g, c.b);
  }
  return t;
}

patternInput recorded(const std::filesystem::path& file, int x0, int y0, int x1, int y1) {
  patternInput e;
  std::istringstream es(readAll(file));
  std::string line;
  while (std::getline(es, line)) {
    int b, x, y;
    // The modifier state at the end of the line is left unread. The box excludes its edges, and
    // one hit is enough: later clicks elsewhere don't reset it.
    if (std::sscanf(line.c_str(), "click %d %d %d", &b, &x, &y) == 3 && b == 1)
      e.clicked = e.clicked || (x > x0 && x < x1 && y > y0 && y < y1);
    if (line.starts_with("key ")) e.typed += line.substr(4);
  }
  return e;
}

// The environment belongs to the whole process, so calls must not overlap with each other or with
// other users of APPDATA, which is unset afterwards.
std::string editSettings(const std::filesystem::path& dir, const std::function<void(config::Config&)>& edit) {
  setenv("APPDATA", dir.c_str(), 1);
  std::string failure;
  auto loaded = config::Load();
  // When loading fails, edit is not called and nothing is saved.
  if (!loaded.status) {
    failure = loaded.status.error().text();
  } else {
    config::Config c = loaded.config;
    edit(c);
    if (auto st = config::Save(c); !st) failure = st.error().text();
  }
  unsetenv("APPDATA");
  return failure;
}

std::string writeSettings(const std::filesystem::path& dir, const std::string& id, const std::string& name,
                          const std::string& url, const std::string& password) {
  // Settings not assigned here keep their loaded values. The token follows from the id: "42" gives
  // "token-42".
  return editSettings(dir, [&](config::Config& c) {
    c.self_id = id;
    c.name = name;
    c.token = "token-" + id;
    c.server_url = url;
    c.unattended_password = password;
    c.fps = 15;
  });
}

}  // namespace talvo::app::assembly::e2e
