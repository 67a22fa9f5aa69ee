// The tray on Linux: an icon docked into the freedesktop system tray
// (XEmbed) where a tray host runs, its two-item menu as a popup window of
// our own, and balloons as desktop notifications over D-Bus where a
// notification service runs. Everything X11 and D-Bus runs on the tray's own
// thread with its own display connection.
// Our headers first: Xlib's macros (Status, None) clash with their names.
#include "ui/appicon.h"
#include "ui/font_internal.h"
#include "ui/game.h"
#include "ui/tray.h"
#include "ui/tray_internal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo::ui {

namespace {

constexpr long kRequestDock = 0;
// Index 0 restores the window and index 1 quits: choose() goes by these positions, and the menu's
// drawing and hit tests assume two entries.
const char kMenuItems[2][16] = {"Abrir Talvo", "Salir"};

std::mutex g_hook_mu;
std::function<void()> g_restore_hook;

// Text valid as UTF-8 for D-Bus (which refuses anything else): invalid
// bytes become U+FFFD.
std::string validUTF8(const std::string& s) {
  // dbus_validate_utf8 stops at the first zero, so a zero inside the string has to be looked for
  // separately.
  if (dbus_validate_utf8(s.c_str(), nullptr) && s.find('\0') == std::string::npos) return s;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size() && b != 0;
    for (int k = 1; ok && k < len; k++) ok = (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
    // The byte pattern alone would let overlong forms and surrogates through, so D-Bus judges each
    // sequence as well. After a refusal only one byte is skipped: ED A0 80, an encoded surrogate,
    // becomes three U+FFFD, and a good character right after a broken one is kept.
    if (ok && dbus_validate_utf8(s.substr(i, static_cast<size_t>(len)).c_str(), nullptr)) {
      out.append(s, i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

// Shows a desktop notification; false when no bus or service takes it.
bool sendNotification(const std::string& title, const std::string& text) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) return false;  // never start a bus of our own
  DBusError err;
  dbus_error_init(&err);
  // A private connection belongs to this call alone, so it can be closed at the end without
  // disturbing another user of the bus in the process.
  DBusConnection* c = dbus_connection_open_private(addr, &err);
  if (!c) {
    dbus_error_free(&err);
    return false;
  }
  bool ok = false;
  if (dbus_bus_register(c, &err)) {
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify");
    if (m) {
      std::string t = validUTF8(title), b = validUTF8(text);
      const char* app = "Talvo";
      const char* icon = "";
      const char* tp = t.c_str();
      const char* bp = b.c_str();
      dbus_uint32_t replaces = 0;
      dbus_int32_t timeout = -1;
      DBusMessageIter it, arr;
      // The append order is the signature of Notify, susssasa{sv}i. The two empty containers hold
      // the places of the actions and the hints, which the call needs even when there are none.
      dbus_message_iter_init_append(m, &it);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &tp);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &bp);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
      dbus_message_iter_close_container(&it, &arr);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
      dbus_message_iter_close_container(&it, &arr);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);
      // Blocks the tray's thread for up to 2 s. An error reply comes back as null with err set, so
      // ok means that the service accepted the call.
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 2000, &err);
      if (reply) {
        ok = true;
        dbus_message_unref(reply);
      }
      dbus_message_unref(m);
    }
  }
  if (dbus_error_is_set(&err)) dbus_error_free(&err);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return ok;
}

// An RGBA picture as an X image of the default 24-bit visual.
XImage* toXImage(Display* d, const base::RGBAImage& img) {
  int scr = DefaultScreen(d);
  // From malloc, because XDestroyImage frees the pixel data together with the image; until
  // XCreateImage succeeds the buffer is this function's to free. The caller ends the image with
  // XDestroyImage.
  auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(img.Width()) * img.Height() * 4));
  if (!data) return nullptr;
  for (int y = 0; y < img.Height(); y++)
    for (int x = 0; x < img.Width(); x++) {
      const uint8_t* p = img.At(x, y);
      char* q = data + (static_cast<size_t>(y) * img.Width() + x) * 4;
      // Stored blue first, with the alpha dropped: RGB 200, 220, 245 becomes the bytes 245, 220,
      // 200, 0.
      q[0] = static_cast<char>(p[2]);
      q[1] = static_cast<char>(p[1]);
      q[2] = static_cast<char>(p[0]);
      q[3] = 0;
    }
  XImage* xi = XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, 0, data,
                            static_cast<unsigned>(img.Width()), static_cast<unsigned>(img.Height()), 32, 0);
  if (!xi) std::free(data);
  return xi;
}

}  // namespace

void setRestoreHookForTest(std::function<void()> f) {
  std::lock_guard l(g_hook_mu);
  g_restore_hook = std::move(f);
}

// State shared between the tray's thread, which executes run(), and the threads that call sysTray.
// tooltip and onQuit are set before the thread starts and only read there; the flags and window
// ids are atomics; balloons needs mu. The pipe in wake lets callers interrupt the thread's poll.
struct sysTray::Impl {
  std::string tooltip;
  std::function<void()> onQuit;
  std::jthread task;
  std::atomic<bool> started{false};
  std::atomic<bool> docked{false};
  std::atomic<bool> hide_set{false};
  std::atomic<unsigned long> icon_win{0};
  std::atomic<unsigned long> menu_win{0};
  int wake[2] = {-1, -1};
  std::mutex mu;  // the queue of balloons
  std::deque<std::pair<std::string, std::string>> balloons;

  ~Impl() {
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  // The byte's value means nothing; its arrival ends the poll in run(). Does nothing when start()
  // got no pipe.
  void poke() {
    if (wake[1] >= 0) {
      char c = 1;
      (void)!write(wake[1], &c, 1);
    }
  }

  void restoreMain() {
    RestoreWindow();
    std::function<void()> h;
    {
      std::lock_guard l(g_hook_mu);
      // Copied so that the hook runs without the lock and may itself call setRestoreHookForTest.
      h = g_restore_hook;
    }
    if (h) h();
  }

  // Owns the display connection and what is made on it. It makes the icon window and the menu's
  // pictures, asks a tray host to adopt the icon, then loops over X events, queued balloons and
  // dock retries until a stop is requested. docked follows from ReparentNotify, not from the
  // request. Without a display it returns at once and ready() stays false.
  void run(std::stop_token st) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    int scr = DefaultScreen(d);
    Window root = RootWindow(d, scr);
    std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(scr);
    Atom trayAtom = XInternAtom(d, sel.c_str(), False);
    Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    Atom xembedInfo = XInternAtom(d, "_XEMBED_INFO", False);
    Atom manager = XInternAtom(d, "MANAGER", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);

    const int size = 24;
    XSetWindowAttributes a{};
    a.background_pixel = 0x1b2430;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask;
    Window icon = XCreateWindow(d, root, 0, 0, size, size, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWEventMask, &a);
    XStoreName(d, icon, "TalvoTrayIcon");
    // Tray hosts size the icon from its size hints.
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
      hints->flags = PMinSize | PBaseSize;
      hints->min_width = hints->base_width = size;
      hints->min_height = hints->base_height = size;
      XSetWMNormalHints(d, icon, hints);
      XFree(hints);
    }
    XChangeProperty(d, icon, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(tooltip.data()),
                    static_cast<int>(tooltip.size()));
    // Format 32 takes an array of long, even where long has 64 bits. The icon is not mapped here:
    // the second value tells the host to map it once embedded.
    long info[2] = {0, 1};  // XEmbed version 0, mapped
    XChangeProperty(d, icon, xembedInfo, xembedInfo, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
    // Selected before the first tryDock(), so that a host appearing just after it is not missed:
    // its MANAGER message goes to those listening on the root window with this mask.
    XSelectInput(d, root, StructureNotifyMask);
    icon_win = icon;
    GC gc = XCreateGC(d, icon, 0, nullptr);

    // The icon: the icon file's first image, centred on the tray's background.
    base::RGBAImage pic;
    if (auto img = iconImage()) pic = std::move(*img);
    int iw = size, ih = size;

    // The menu's items, drawn once.
    Face face(FontStyle::Regular, 14);
    const Color fg{27, 36, 48, 255}, bg{244, 246, 249, 255}, hi{200, 220, 245, 255};
    base::RGBAImage items[2], itemsHi[2];
    int mw = 0;
    for (int i = 0; i < 2; i++) {
      items[i] = renderTextImage(face, kMenuItems[i], fg, bg, 12);
      mw = std::max(mw, items[i].Width());
    }
    const int itemH = items[0].Height() + 10;
    for (int i = 0; i < 2; i++) {
      // Every item as wide as the widest, the text 5 pixels down.
      base::RGBAImage full(mw, itemH), fullHi(mw, itemH);
      for (int y = 0; y < itemH; y++)
        for (int x = 0; x < mw; x++) {
          const bool in = y >= 5 && y - 5 < items[i].Height() && x < items[i].Width();
          auto put = [&](base::RGBAImage& im, Color b, bool hiLit) {
            uint8_t* p = im.At(x, y);
            if (in && !hiLit) std::memcpy(p, items[i].At(x, y - 5), 4);
            else if (in) {
              // Re-blend the text over the highlight.
              const uint8_t* t = items[i].At(x, y - 5);
              // Recovers the text's coverage from the red channel, which runs from 27 (all text)
              // to 244 (all background): 244 gives 0 and shows the highlight, 27 gives 1 and keeps
              // the text colour. This needs fg.r and bg.r to differ.
              float al = 1 - (t[0] - fg.r) / static_cast<float>(bg.r - fg.r);
              al = std::clamp(al, 0.f, 1.f);
              p[0] = static_cast<uint8_t>(fg.r * al + b.r * (1 - al));
              p[1] = static_cast<uint8_t>(fg.g * al + b.g * (1 - al));
              p[2] = static_cast<uint8_t>(fg.b * al + b.b * (1 - al));
              p[3] = 255;
            } else {
              p[0] = b.r, p[1] = b.g, p[2] = b.b, p[3] = 255;
            }
          };
          put(full, bg, false);
          put(fullHi, hi, true);
        }
      // Replaced only after both pictures are done, since put() reads the narrow original for each
      // of them.
      items[i] = std::move(full);
      itemsHi[i] = std::move(fullHi);
    }
    Window menu = 0;
    int menuSel = -1;

    auto drawIcon = [&] {
      base::RGBAImage canvas(iw, ih);
      for (int y = 0; y < ih; y++)
        for (int x = 0; x < iw; x++) {
          uint8_t* p = canvas.At(x, y);
          p[0] = 0x30, p[1] = 0x24, p[2] = 0x1b, p[3] = 255;
          int sx = x - (iw - pic.Width()) / 2, sy = y - (ih - pic.Height()) / 2;
          if (pic.Empty() || sx < 0 || sy < 0 || sx >= pic.Width() || sy >= pic.Height()) continue;
          const uint8_t* s = pic.At(sx, sy);
          float al = s[3] / 255.f;
          for (int k = 0; k < 3; k++) p[k] = static_cast<uint8_t>(s[k] * al + p[k] * (1 - al));
        }
      if (XImage* xi = toXImage(d, canvas)) {
        XPutImage(d, icon, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(iw), static_cast<unsigned>(ih));
        XDestroyImage(xi);
      }
    };
    auto drawMenu = [&] {
      if (!menu) return;
      for (int i = 0; i < 2; i++) {
        if (XImage* xi = toXImage(d, i == menuSel ? itemsHi[i] : items[i])) {
          XPutImage(d, menu, gc, xi, 0, 0, 0, i * itemH, static_cast<unsigned>(mw), static_cast<unsigned>(itemH));
          XDestroyImage(xi);
        }
      }
    };
    auto closeMenu = [&] {
      // Also called with no menu open, from openMenu() and at the end of run(). The flush below
      // releases the grabs at once, because choose() goes on to run callbacks before the loop
      // flushes again.
      if (!menu) return;
      XUngrabPointer(d, CurrentTime);
      XUngrabKeyboard(d, CurrentTime);
      XDestroyWindow(d, menu);
      menu = 0;
      menu_win = 0;
      menuSel = -1;
      XFlush(d);
    };
    auto openMenu = [&](int x, int y) {
      closeMenu();
      XSetWindowAttributes ma{};
      ma.override_redirect = True;
      ma.background_pixel = 0xf4f6f9;
      ma.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
      int sw = DisplayWidth(d, scr), sh = DisplayHeight(d, scr);
      int mh = 2 * itemH;
      // Kept inside the right edge, and opened upwards when there is no room below: on a screen
      // 1080 high, a menu of 60 asked for at 1070 starts at 1010.
      int mx = std::min(x, sw - mw), my = y + mh > sh ? y - mh : y;
      menu = XCreateWindow(d, root, mx, my, static_cast<unsigned>(mw), static_cast<unsigned>(mh), 1, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &ma);
      XStoreName(d, menu, "TalvoTrayMenu");
      XMapRaised(d, menu);
      // The grabs bring presses outside the menu and the Escape key here, which is how the menu
      // gets dismissed. Owner events are on, so events on the icon still name the icon as their
      // window.
      XGrabPointer(d, menu, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                   None, None, CurrentTime);
      XGrabKeyboard(d, menu, True, GrabModeAsync, GrabModeAsync, CurrentTime);
      menu_win = menu;
      XFlush(d);
    };
    auto choose = [&](int item) {
      closeMenu();
      if (item == 0) {
        restoreMain();
      } else if (item == 1) {
        restoreMain();
        if (onQuit) onQuit();
      }
    };
    auto tryDock = [&] {
      // Only asks: the host answers by reparenting the icon, and that event sets docked. Until
      // then the loop repeats the request.
      if (docked) return;
      Window owner = XGetSelectionOwner(d, trayAtom);
      if (owner == None) return;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = owner;
      ev.xclient.message_type = opcode;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = CurrentTime;
      ev.xclient.data.l[1] = kRequestDock;
      ev.xclient.data.l[2] = static_cast<long>(icon);
      XSendEvent(d, owner, False, NoEventMask, &ev);
      XFlush(d);
    };

    tryDock();
    auto lastTry = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        switch (ev.type) {
          case ReparentNotify:
            if (ev.xreparent.window == icon) {
              // A parent other than the root is the host's window. Back on the root means that the
              // host let go of the icon; it is unmapped so as not to lie loose on the desktop, and
              // the timed retries start again.
              docked = ev.xreparent.parent != root;
              if (!docked) XUnmapWindow(d, icon);
            }
            break;
          case ConfigureNotify:
            if (ev.xconfigure.window == icon) {
              iw = std::max(1, ev.xconfigure.width);
              ih = std::max(1, ev.xconfigure.height);
            }
            break;
          case Expose:
            if (ev.xexpose.count == 0) {
              if (ev.xexpose.window == icon) drawIcon();
              else if (ev.xexpose.window == menu) drawMenu();
            }
            break;
          case ClientMessage:
            // A tray host that starts later announces itself.
            if (ev.xclient.message_type == manager && static_cast<Atom>(ev.xclient.data.l[1]) == trayAtom) tryDock();
            break;
          case DestroyNotify:
            break;
          case MotionNotify:
            if (menu) {
              int sel2 = -1;
              if (ev.xmotion.window == menu && ev.xmotion.x >= 0 && ev.xmotion.x < mw && ev.xmotion.y >= 0 &&
                  ev.xmotion.y < 2 * itemH)
                sel2 = ev.xmotion.y / itemH;
              if (sel2 != menuSel) {
                menuSel = sel2;
                drawMenu();
              }
            }
            break;
          case ButtonPress:
            if (menu) {
              bool inside = ev.xbutton.window == menu && ev.xbutton.x >= 0 && ev.xbutton.x < mw && ev.xbutton.y >= 0 &&
                            ev.xbutton.y < 2 * itemH;
              if (!inside) closeMenu();  // a press elsewhere dismisses the menu
            }
            break;
          case ButtonRelease:
            if (menu) {
              if (ev.xbutton.window == menu && ev.xbutton.x >= 0 && ev.xbutton.x < mw && ev.xbutton.y >= 0 &&
                  ev.xbutton.y < 2 * itemH)
                choose(ev.xbutton.y / itemH);
            } else if (ev.xbutton.window == icon) {
              // Acts on the release, so the click that opens the menu is already over and its own
              // release cannot choose an item.
              if (ev.xbutton.button == Button1) restoreMain();
              else if (ev.xbutton.button == Button3) openMenu(ev.xbutton.x_root, ev.xbutton.y_root);
            }
            break;
          case KeyPress:
            if (menu && XLookupKeysym(&ev.xkey, 0) == XK_Escape) closeMenu();
            break;
          default:
            break;
        }
      }
      // Balloons waiting.
      std::deque<std::pair<std::string, std::string>> todo;
      {
        std::lock_guard l(mu);
        // Taken out under the lock and sent without it, since a notification can take 2 s and
        // notify() needs the same mutex.
        todo.swap(balloons);
      }
      for (const auto& [t, b] : todo) sendNotification(t, b);
      if (!docked && std::chrono::steady_clock::now() - lastTry > std::chrono::seconds(2)) {
        tryDock();
        lastTry = std::chrono::steady_clock::now();
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      XFlush(d);
      if (poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
        // Drains up to 64 wake-ups at a time; one is enough to bring the loop round, and bytes
        // left over make the next poll return at once.
        char buf[64];
        (void)!read(wake[0], buf, sizeof buf);
      }
    }
    closeMenu();
    XFreeGC(d, gc);
    XDestroyWindow(d, icon);
    icon_win = 0;
    docked = false;
    XCloseDisplay(d);
  }
};

sysTray::sysTray(std::string tooltip, std::function<void()> onQuit) : impl_(std::make_unique<Impl>()) {
  impl_->tooltip = std::move(tooltip);
  impl_->onQuit = std::move(onQuit);
}

sysTray::~sysTray() { stop(); }

void sysTray::start() {
  // The flag is never reset, so only the first call does anything, even after stop() or a failed
  // pipe.
  if (impl_->started.exchange(true)) return;
  if (pipe(impl_->wake) != 0) {
    impl_->wake[0] = impl_->wake[1] = -1;
    return;
  }
  XInitThreads();
  impl_->task = std::jthread([this](std::stop_token st) { impl_->run(st); });
}

void sysTray::stop() {
  if (!impl_->task.joinable()) return;
  // The stop is requested before the poke: the other way round, the loop could read the byte, see
  // no request and sleep for up to another second.
  impl_->task.request_stop();
  impl_->poke();
  // onQuit runs on the tray's own thread, which cannot join itself when it calls stop(). The loop
  // then ends after the callback returns, and a later stop() from another thread joins.
  if (impl_->task.get_id() != std::this_thread::get_id()) impl_->task.join();
}

void sysTray::notify(const std::string& title, const std::string& text) {
  // Needs a started task, not a docked icon: the balloon goes over D-Bus either way.
  if (!impl_->started || !impl_->task.joinable()) return;
  {
    std::lock_guard l(impl_->mu);
    impl_->balloons.emplace_back(title, text);
  }
  impl_->poke();
}

// docked is tested first, so hide_set is not used up before the icon is in the tray; afterwards
// SetHideOnMinimize runs only once.
void sysTray::pollWindow() {
  // Minimising hides the window once the icon can bring it back.
  if (impl_->docked && !impl_->hide_set.exchange(true)) SetHideOnMinimize(true);
}

void sysTray::restoreMain() { impl_->restoreMain(); }
bool sysTray::ready() const { return impl_->docked.load(); }

// The pointer carries an X window id and must not be followed.
void* trayWindowForTest(const sysTray& t) { return reinterpret_cast<void*>(t.impl_->icon_win.load()); }
void* mainWindowForTest(const sysTray& t) { return reinterpret_cast<void*>(t.impl_->menu_win.load()); }

void* createTrayIcon() { return nullptr; }

}  // namespace talvo::ui
