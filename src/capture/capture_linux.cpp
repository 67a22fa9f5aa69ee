// The X11 back end: displays are the server's XRandR monitors (the whole
// screen when it reports none), pictures come from MIT-SHM copies of the root
// window into a segment allocated once, DAMAGE tells a changed screen from a
// static one (a comparison with the previous picture where the server lacks
// it), and XFixes supplies the pointer's image.
//
// The Xlib headers stay in this file: their macros (None, Status, Bool...)
// clash with common names.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/format.h"
#include "capture/capture.h"
#include "capture/pixels.h"

// Last, and their clashing macros undone right after.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#undef Status
#undef None
#undef Bool

namespace talvo::capture {
namespace {

using Clock = std::chrono::steady_clock;

// How often a capturer that draws the pointer looks for its motion while
// the screen stays the same.
constexpr int kPointerPollMs = 10;

const char kConnectionLost[] = "se perdió la conexión con el servidor X";

// ---- Connections ----

// What the error handlers record for one of our connections.
struct connState {
  bool broken = false;  // the connection to the server is gone
  int lastError = 0;    // the error code of the last failed request, 0 if none
};

// Xlib's error handler is process-wide: ours records the errors of our own
// connections and hands every other one to the handler it replaced.
std::mutex registryMu;
std::set<std::pair<Display*, connState*>> registry;
XErrorHandler previousHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(registryMu);
    auto it = registry.lower_bound({d, nullptr});
    if (it != registry.end() && it->first == d) {
      it->second->lastError = e->error_code;
      return 0;
    }
  }
  return previousHandler ? previousHandler(d, e) : 0;
}

bool ours(Display* d) {
  std::lock_guard lock(registryMu);
  auto it = registry.lower_bound({d, nullptr});
  return it != registry.end() && it->first == d;
}

// Likewise for the loss of a connection, which Xlib otherwise ends the
// process for: on our connections the handler returns, Xlib then calls the
// exit handler below instead of exit(), and the calls return failures.
XIOErrorHandler previousIOHandler = nullptr;

int onIOError(Display* d) {
  if (ours(d)) return 0;
  return previousIOHandler ? previousIOHandler(d) : 0;
}

// Marks the connection broken; every later call reports it.
void onIOExit(Display*, void* data) { static_cast<connState*>(data)->broken = true; }

// One connection to the X server named by DISPLAY.
class xConn {
 public:
  static base::Result<std::unique_ptr<xConn>> Open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return base::Fail("no hay servidor X: DISPLAY no está definida");
    static std::once_flag once;
    std::call_once(once, [] {
      previousHandler = XSetErrorHandler(onXError);
      previousIOHandler = XSetIOErrorHandler(onIOError);
    });
    Display* d = XOpenDisplay(name);
    if (!d) return base::Fail(base::Sprintf("no se puede abrir la pantalla X %q", name));
    return std::unique_ptr<xConn>(new xConn(d, name));
  }

  ~xConn() {
    // Still registered while closing: closing may be what finds the server
    // gone, and that must not end the process.
    XCloseDisplay(d_);
    std::lock_guard lock(registryMu);
    registry.erase({d_, st_.get()});
  }
  xConn(const xConn&) = delete;
  xConn& operator=(const xConn&) = delete;

  // Once Broken, no request may be made on the connection any more: Xlib
  // fails them without a request buffer.
  Display* get() const { return d_; }
  Window Root() const { return DefaultRootWindow(d_); }
  const std::string& Name() const { return name_; }
  bool Broken() const { return st_->broken; }
  // Clears the recorded request error; LastError then tells whether the
  // requests issued since (and answered, see XSync) failed.
  void ClearError() { st_->lastError = 0; }
  int LastError() const { return st_->lastError; }

 private:
  xConn(Display* d, std::string name) : d_(d), name_(std::move(name)), st_(std::make_unique<connState>()) {
    XSetIOErrorExitHandler(d_, onIOExit, st_.get());
    std::lock_guard lock(registryMu);
    registry.insert({d_, st_.get()});
  }

  Display* d_;
  std::string name_;
  std::unique_ptr<connState> st_;
};

// The monitors of the screen in the order the server lists them; the whole
// screen as one monitor when XRandR reports none.
base::Result<std::vector<base::Rect>> monitors(xConn& c) {
  Display* d = c.get();
  std::vector<base::Rect> out;
  int ev = 0, er = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &ev, &er) && !c.Broken() && XRRQueryVersion(d, &major, &minor) && !c.Broken() &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, c.Root(), True, &n);
    for (int i = 0; m && i < n; ++i)
      out.push_back(base::Rect{{m[i].x, m[i].y}, {m[i].x + m[i].width, m[i].y + m[i].height}});
    if (m) XRRFreeMonitors(m);
  }
  if (c.Broken()) return base::Fail(kConnectionLost);
  if (out.empty()) {
    const int s = DefaultScreen(d);
    out.push_back(base::Rect::Sized(DisplayWidth(d, s), DisplayHeight(d, s)));
  }
  return out;
}

// The connection that the stateless functions share, opened on first use and
// again whenever DISPLAY names another server or the server went away.
std::mutex sharedMu;
std::unique_ptr<xConn> shared;

template <class F>
auto withShared(F&& f) -> decltype(f(std::declval<xConn&>())) {
  std::lock_guard lock(sharedMu);
  const char* name = std::getenv("DISPLAY");
  if (shared && (shared->Broken() || !name || shared->Name() != name)) shared.reset();
  // A connection found broken on first use was to a server that has gone
  // since (perhaps replaced by another of the same name): one more try.
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !shared;
    if (!shared) {
      auto c = xConn::Open();
      if (!c) return base::Fail(c.error());
      shared = std::move(*c);
    }
    auto r = f(*shared);
    if (!shared->Broken()) return r;
    shared.reset();
    if (fresh || attempt > 0) return r;
  }
}

base::Result<std::vector<base::Rect>> sharedMonitors() {
  return withShared([](xConn& c) { return monitors(c); });
}

base::Error rangeError(int display, int n) {
  return base::Error(base::Sprintf("pantalla %d fuera de rango (hay %d)", display, n));
}

base::Error displayError(int display, const base::Error& e) {
  return base::Errorf("captura de pantalla %d: %w", display, e);
}

// ---- Copies of the screen ----

// Copies one rectangle of the root window into RGBA pictures, through a
// shared-memory segment made once when the server offers MIT-SHM, else with
// a plain XGetImage per copy.
class grabber {
 public:
  static base::Result<std::unique_ptr<grabber>> New(xConn& c, const base::Rect& r) {
    if (c.Broken()) return base::Fail(kConnectionLost);
    Display* d = c.get();
    const int s = DefaultScreen(d);
    Visual* vis = DefaultVisual(d, s);
    const int depth = DefaultDepth(d, s);
    if ((depth != 24 && depth != 32) || vis->red_mask != 0xff0000 || vis->green_mask != 0xff00 ||
        vis->blue_mask != 0xff)
      return base::Fail(base::Sprintf("formato de pantalla X no admitido (profundidad %d)", depth));
    std::unique_ptr<grabber> g(new grabber(c, r));
    if (XShmQueryExtension(d) && !c.Broken()) g->attachShm(vis, depth);
    if (c.Broken()) return base::Fail(kConnectionLost);
    return g;
  }

  ~grabber() { detachShm(); }
  grabber(const grabber&) = delete;
  grabber& operator=(const grabber&) = delete;

  // Copies only the parts `parts` (in the rectangle's coordinates) into
  // `dst`, rows packed at 4 x width bytes; the rest of `dst` is left as it
  // is. The whole rectangle when the parts do not fit the segment at once.
  base::Status GrabParts(std::span<const base::Rect> parts, uint8_t* dst) {
    if (c_.Broken()) return base::Fail(kConnectionLost);
    size_t bytes = 0;
    for (const base::Rect& p : parts) bytes += static_cast<size_t>(p.Dx()) * static_cast<size_t>(p.Dy()) * 4;
    if (!shm_ || parts.size() > kMaxParts || bytes > static_cast<size_t>(shm_->bytes_per_line) * shm_->height)
      return Grab(dst);
    return copyShm(parts, dst);
  }

  static constexpr size_t kMaxParts = 64;

  // Copies the rectangle into `dst`, rows packed at 4 x width bytes.
  base::Status Grab(uint8_t* dst) {
    if (c_.Broken()) return base::Fail(kConnectionLost);
    const int w = r_.Dx(), h = r_.Dy();
    if (shm_) return grabShm(dst);
    XImage* img = nullptr;
    {
      img = XGetImage(c_.get(), c_.Root(), r_.min.x, r_.min.y, w, h, AllPlanes, ZPixmap);
      if (!img) return base::Fail(c_.Broken() ? kConnectionLost : "XGetImage falló");
    }
    base::Status st;
    if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst) {
      st = base::Fail(base::Sprintf("formato de imagen X no admitido (%d bits por píxel)", img->bits_per_pixel));
    } else {
      for (int y = 0; y < h; ++y)
        BGRXToRGBA(reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line,
                   dst + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w));
    }
    XDestroyImage(img);
    return st;
  }

 private:
  grabber(xConn& c, const base::Rect& r) : c_(c), r_(r) {}

  // The whole rectangle in bands of rows, so that each band is converted
  // while the server writes the next.
  base::Status grabShm(uint8_t* dst) {
    const int w = r_.Dx(), h = r_.Dy();
    const int rows = (h + kBands - 1) / kBands;
    base::Rect bands[kBands];
    size_t n = 0;
    for (int y = 0; y < h; y += rows) bands[n++] = base::Rect{{0, y}, {w, std::min(y + rows, h)}};
    return copyShm(std::span(bands, n), dst);
  }

  // Asks the server for every part at once, each written into the segment
  // packed after the one before, and converts each into `dst` as soon as its
  // reply is in, while the server writes the next. The parts must fit the
  // segment together and number at most kMaxParts.
  base::Status copyShm(std::span<const base::Rect> parts, uint8_t* dst) {
    if (shm_->bits_per_pixel != 32 || shm_->byte_order != LSBFirst)
      return base::Fail(base::Sprintf("formato de imagen X no admitido (%d bits por píxel)", shm_->bits_per_pixel));
    xcb_connection_t* xc = XGetXCBConnection(c_.get());
    xcb_shm_get_image_cookie_t cookies[kMaxParts];
    size_t offsets[kMaxParts];
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const base::Rect& p = parts[i];
      offsets[i] = at;
      cookies[i] = xcb_shm_get_image(xc, static_cast<xcb_drawable_t>(c_.Root()), static_cast<int16_t>(r_.min.x + p.min.x),
                                     static_cast<int16_t>(r_.min.y + p.min.y), static_cast<uint16_t>(p.Dx()),
                                     static_cast<uint16_t>(p.Dy()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                     static_cast<xcb_shm_seg_t>(info_.shmseg), static_cast<uint32_t>(at));
      at += static_cast<size_t>(p.Dx()) * static_cast<size_t>(p.Dy()) * 4;
    }
    xcb_flush(xc);
    bool ok = true;
    const size_t stride = static_cast<size_t>(r_.Dx()) * 4;
    for (size_t i = 0; i < parts.size(); ++i) {
      xcb_generic_error_t* err = nullptr;
      xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xc, cookies[i], &err);
      ok = ok && reply && !err;
      free(reply);
      free(err);
      if (!ok) continue;  // the remaining replies are still taken
      const base::Rect& p = parts[i];
      const size_t row = static_cast<size_t>(p.Dx()) * 4;
      for (int j = 0; j < p.Dy(); ++j)
        BGRXToRGBA(reinterpret_cast<const uint8_t*>(shm_->data) + offsets[i] + j * row,
                   dst + static_cast<size_t>(p.min.y + j) * stride + static_cast<size_t>(p.min.x) * 4,
                   static_cast<size_t>(p.Dx()));
    }
    if (!ok) return base::Fail(c_.Broken() || xcb_connection_has_error(xc) ? kConnectionLost : "XShmGetImage falló");
    return {};
  }

  static constexpr int kBands = 8;

  void attachShm(Visual* vis, int depth) {
    Display* d = c_.get();
    XImage* img = XShmCreateImage(d, vis, depth, ZPixmap, nullptr, &info_, r_.Dx(), r_.Dy());
    if (!img) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return;
    }
    info_.shmaddr = img->data = static_cast<char*>(addr);
    info_.readOnly = False;
    c_.ClearError();
    const bool attached = XShmAttach(d, &info_);
    if (!c_.Broken()) XSync(d, False);
    // Marked for removal now: the segment goes once both sides detach,
    // whatever becomes of this process.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached || c_.LastError() || c_.Broken()) {  // a server on another machine, for one
      img->data = nullptr;
      XDestroyImage(img);
      shmdt(info_.shmaddr);
      return;
    }
    shm_ = img;
  }

  void detachShm() {
    if (!shm_) return;
    if (!c_.Broken()) {
      XShmDetach(c_.get(), &info_);
      XSync(c_.get(), False);
    }
    shm_->data = nullptr;  // not XDestroyImage's to free
    XDestroyImage(shm_);
    shmdt(info_.shmaddr);
    shm_ = nullptr;
  }

  xConn& c_;
  base::Rect r_;
  XShmSegmentInfo info_{};
  XImage* shm_ = nullptr;
};

// ---- The pointer ----

// The pointer's image and where it is, as XFixes reports them.
struct pointerImage {
  int x = 0, y = 0;  // top-left corner on the root window
  int hotX = 0, hotY = 0;
  int w = 0, h = 0;
  std::vector<uint32_t> argb;  // premultiplied, row by row

  // Draws the pointer over `img`, whose top-left is at `origin` on the root.
  void DrawOver(base::RGBAImage& img, base::Point origin) const {
    for (int j = 0; j < h; ++j) {
      const int ty = y - origin.y + j;
      if (ty < 0 || ty >= img.Height()) continue;
      for (int i = 0; i < w; ++i) {
        const int tx = x - origin.x + i;
        if (tx < 0 || tx >= img.Width()) continue;
        const uint32_t p = argb[static_cast<size_t>(j) * w + i];
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* t = img.At(tx, ty);
        const uint32_t rest = 255 - a;
        t[0] = static_cast<uint8_t>(((p >> 16) & 0xff) + (t[0] * rest + 127) / 255);
        t[1] = static_cast<uint8_t>(((p >> 8) & 0xff) + (t[1] * rest + 127) / 255);
        t[2] = static_cast<uint8_t>((p & 0xff) + (t[2] * rest + 127) / 255);
        t[3] = 255;
      }
    }
  }
};

// ---- The capturer ----

class x11Capturer : public Capturer {
 public:
  x11Capturer(int display, bool drawPointer)
      : display_(display), drawPointer_(drawPointer), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (auto st = setUp(); !st) err_ = st.error();
  }
  ~x11Capturer() override {
    Close();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  std::string Backend() const override { return "X11"; }

  void Close() override {
    if (conn_ && !conn_->Broken()) {
      if (damage_) XDamageDestroy(conn_->get(), damage_);
    }
    damage_ = 0;
    grab_.reset();
    conn_.reset();
    if (!err_) err_ = displayError(display_, base::Error("el capturador está cerrado"));
  }

  base::Result<FrameResult> Frame(int timeoutMs) override {
    if (err_) {
      // A capturer that cannot work waits like a working one would, so that
      // its owner does not spin on it.
      waitForWake(timeoutMs);
      return base::Fail(*err_);
    }
    auto r = damage_ ? frameByDamage(timeoutMs) : frameByComparison(timeoutMs);
    if (!r) return base::Fail(displayError(display_, r.error()));
    return r;
  }

  // The eventfd's counter only grows, so the write does not block (short of
  // 2^64 - 2 wakes that no Frame took); Frame's read empties it, so any
  // number of wakes before it counts once.
  void Wake() override {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

 private:
  // Takes a pending wake; true when there was one.
  bool takeWake() {
    uint64_t n = 0;
    return wakeFd_ >= 0 && read(wakeFd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n);
  }

  // Waits up to `ms` milliseconds (not at all for 0 or less) for a wake and
  // takes it; true when woken. Without an eventfd it only sleeps (poll skips
  // a negative descriptor).
  bool waitForWake(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{wakeFd_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
      if (n > 0 && (p.revents & POLLIN)) return takeWake();
      if (n >= 0 || left <= 0) return false;  // a time-out; else interrupted, so again
    }
  }

  base::Status setUp() {
    auto c = xConn::Open();
    if (!c) return base::Fail(displayError(display_, c.error()));
    conn_ = std::move(*c);
    auto mons = monitors(*conn_);
    if (!mons) return base::Fail(displayError(display_, mons.error()));
    const int n = static_cast<int>(mons->size());
    if (display_ < 0 || display_ >= n) return base::Fail(rangeError(display_, n));
    bounds_ = (*mons)[display_];
    auto g = grabber::New(*conn_, bounds_);
    if (!g) return base::Fail(displayError(display_, g.error()));
    grab_ = std::move(*g);
    buf_ = base::RGBAImage(bounds_.Dx(), bounds_.Dy());

    Display* d = conn_->get();
    int er = 0, major = 0, minor = 0;
    auto lost = [this] { return conn_->Broken(); };
    hasXFixes_ = XFixesQueryExtension(d, &xfixesEvent_, &er) && !lost() && XFixesQueryVersion(d, &major, &minor) &&
                 !lost() && major >= 2;
    if (hasXFixes_ && drawPointer_) XFixesSelectCursorInput(d, conn_->Root(), XFixesDisplayCursorNotifyMask);
    if (!lost() && XDamageQueryExtension(d, &damageEvent_, &er) && !lost() &&
        XDamageQueryVersion(d, &major, &minor) && !lost()) {
      // Each report names the rectangle newly damaged, so telling whether
      // it touches this display costs no request of its own.
      damage_ = XDamageCreate(d, conn_->Root(), XDamageReportDeltaRectangles);
      // The server reports the whole screen once for a new damage object;
      // the first frame takes that report along with its picture.
      if (!lost()) XSync(d, False);
    } else {
      last_ = base::RGBAImage(bounds_.Dx(), bounds_.Dy());
    }
    if (conn_->Broken()) return base::Fail(displayError(display_, base::Error(kConnectionLost)));
    return {};
  }

  // Whether the pointer moved or changed its image since the last picture.
  // The image is fetched again only when the server reported a new one.
  bool pointerChanged() {
    if (!drawPointer_ || !hasXFixes_ || conn_->Broken()) return false;
    Display* d = conn_->get();
    const int oldX = pointer_.x, oldY = pointer_.y;
    bool changed = false;
    if (cursorChanged_ || pointer_.argb.empty()) {
      XFixesCursorImage* ci = XFixesGetCursorImage(d);
      if (!ci) return false;
      cursorChanged_ = false;
      changed = true;
      pointer_.hotX = ci->xhot;
      pointer_.hotY = ci->yhot;
      pointer_.w = ci->width;
      pointer_.h = ci->height;
      pointer_.argb.resize(static_cast<size_t>(ci->width) * ci->height);
      // XFixes hands the pixels as unsigned long, one per pixel.
      for (size_t i = 0; i < pointer_.argb.size(); ++i) pointer_.argb[i] = static_cast<uint32_t>(ci->pixels[i]);
      pointer_.x = ci->x - ci->xhot;
      pointer_.y = ci->y - ci->yhot;
      XFree(ci);
    } else {
      Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(d, conn_->Root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
        pointer_.x = rx - pointer_.hotX;
        pointer_.y = ry - pointer_.hotY;
      }
    }
    return changed || pointer_.x != oldX || pointer_.y != oldY;
  }

  // Puts back the pixels that the drawn pointer covers in buf_.
  void erasePointer() {
    if (!drawn_) return;
    const size_t row = static_cast<size_t>(under_.rect.Dx()) * 4;
    for (int y = under_.rect.min.y; y < under_.rect.max.y; ++y)
      std::memcpy(buf_.At(under_.rect.min.x, y), under_.pix.data() + (y - under_.rect.min.y) * row, row);
    drawn_ = false;
  }

  // Draws the pointer over buf_, keeping the pixels it covers.
  void drawPointer() {
    if (!drawPointer_ || pointer_.argb.empty()) return;
    const base::Rect at{{pointer_.x - bounds_.min.x, pointer_.y - bounds_.min.y},
                        {pointer_.x - bounds_.min.x + pointer_.w, pointer_.y - bounds_.min.y + pointer_.h}};
    under_.rect = at.Intersect(buf_.Bounds());
    const size_t row = static_cast<size_t>(under_.rect.Dx()) * 4;
    under_.pix.resize(row * static_cast<size_t>(under_.rect.Dy()));
    for (int y = under_.rect.min.y; y < under_.rect.max.y; ++y)
      std::memcpy(under_.pix.data() + (y - under_.rect.min.y) * row, buf_.At(under_.rect.min.x, y), row);
    pointer_.DrawOver(buf_, bounds_.min);
    drawn_ = true;
  }

  // Takes the pending reports of the server; true when damage touched this
  // display. A new pointer image is noted for pointerChanged.
  bool takeEvents() {
    Display* d = conn_->get();
    bool damaged = false, any = false;
    while (!conn_->Broken() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_ && ev.type == damageEvent_ + XDamageNotify) {
        any = true;
        const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        const base::Rect r{{a.x, a.y}, {a.x + a.width, a.y + a.height}};
        if (const base::Rect in = r.Intersect(bounds_); !in.Empty()) {
          damaged = true;
          noteDamage(base::Rect{{in.min.x - bounds_.min.x, in.min.y - bounds_.min.y},
                                {in.max.x - bounds_.min.x, in.max.y - bounds_.min.y}});
        }
      } else if (hasXFixes_ && ev.type == xfixesEvent_ + XFixesCursorNotify) {
        cursorChanged_ = true;
      }
    }
    // Emptied so that the next drawing is reported again; a request without
    // a reply.
    if (any && !conn_->Broken()) XDamageSubtract(d, damage_, 0, 0);
    return damaged;
  }

  // Notes damage for the next picture; past kMaxDamage rectangles its
  // place is taken as unknown.
  void noteDamage(const base::Rect& r) {
    if (damageOverflow_ || r.Empty()) return;
    if (damageRects_.size() >= kMaxDamage) {
      damageOverflow_ = true;
      damageRects_.clear();
      return;
    }
    damageRects_.push_back(r);
  }

  // The picture with the damage noted since the previous Frame.
  FrameResult result(bool changed, bool damageKnown) {
    FrameResult r{buf_.View(), changed};
    r.damageKnown = damageKnown && !damageOverflow_;
    if (r.damageKnown) r.damage = damageRects_;
    return r;
  }

  // Waits up to the time-out, or until a wake, for a change reported by the
  // server; a time-out of 0 or less only looks at what was reported already.
  // A wake leaves a change reported meanwhile to be taken along.
  base::Result<FrameResult> frameByDamage(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    damageRects_.clear();
    damageOverflow_ = false;
    bool woken = false;
    for (;;) {
      const bool first = !have_;
      const bool damaged = takeEvents() || first;
      const bool moved = pointerChanged();
      if (conn_->Broken()) return base::Fail(kConnectionLost);
      const base::Rect pointerWas = drawn_ ? under_.rect : base::Rect{};
      if (damaged) {
        // Only the damage is copied when it is known: the rest of the last
        // picture stands, without the pointer.
        erasePointer();
        auto st = first || damageOverflow_ ? grab_->Grab(buf_.Pix()) : grab_->GrabParts(damageRects_, buf_.Pix());
        if (!st) return base::Fail(st.error());
        have_ = true;
      }
      if (damaged || moved) {
        erasePointer();
        drawPointer();
        // A pointer drawn again where it was changes nothing.
        if (moved) {
          noteDamage(pointerWas);
          if (drawn_) noteDamage(under_.rect);
        }
        takeWake();  // the change answers it as well
        return result(true, !first);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || woken) return result(false, true);
      // Pointer motion makes no report: while it is drawn, look again now and then.
      pollfd p[2] = {{ConnectionNumber(conn_->get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(drawPointer_ ? std::min<int64_t>(left, kPointerPollMs) : left)) > 0 &&
          (p[1].revents & POLLIN))
        woken = takeWake();
    }
  }

  // Without DAMAGE: waits the whole time-out (or until a wake), copies the
  // screen and compares it with the last picture delivered as changed.
  base::Result<FrameResult> frameByComparison(int timeoutMs) {
    waitForWake(timeoutMs);
    if (auto st = grab_->Grab(last_.Pix()); !st) return base::Fail(st.error());
    takeEvents();
    const bool moved = pointerChanged();
    erasePointer();  // buf_ is the last picture without the pointer again
    const bool same = have_ && std::memcmp(last_.Pix(), buf_.Pix(), buf_.Size()) == 0;
    have_ = true;
    if (!same) last_.swap(buf_);
    drawPointer();
    return result(!same || moved, false);
  }

  static constexpr size_t kMaxDamage = 256;

  const int display_;
  const bool drawPointer_;
  const int wakeFd_;  // an eventfd that Wake signals; -1 when none could be made
  std::optional<base::Error> err_;  // why the capturer cannot work, when it cannot
  std::unique_ptr<xConn> conn_;
  base::Rect bounds_;
  std::unique_ptr<grabber> grab_;
  base::RGBAImage buf_;   // the delivered picture
  base::RGBAImage last_;  // the newest copy, for the comparison without DAMAGE
  struct {
    base::Rect rect;           // in buf_
    std::vector<uint8_t> pix;  // rows packed
  } under_;                    // what the drawn pointer covers
  bool drawn_ = false;         // the pointer is drawn into buf_
  bool have_ = false;      // a first picture was taken
  bool hasXFixes_ = false;
  int xfixesEvent_ = 0;
  bool cursorChanged_ = false;  // the server reported a new pointer image
  int damageEvent_ = 0;
  Damage damage_ = 0;
  pointerImage pointer_;
  std::vector<base::Rect> damageRects_;  // since the previous Frame, picture coordinates
  bool damageOverflow_ = false;          // too many to keep: unknown
};

}  // namespace

int NumDisplays() {
  auto m = sharedMonitors();
  return m ? static_cast<int>(m->size()) : 0;
}

base::Rect Bounds(int display) {
  auto m = sharedMonitors();
  if (!m || display < 0 || display >= static_cast<int>(m->size())) return {};
  return (*m)[display];
}

std::unique_ptr<Capturer> NewCapturer(int display, bool drawPointer) {
  return std::make_unique<x11Capturer>(display, drawPointer);
}

base::Result<base::RGBAImage> Capture(int display) {
  bool reached = false;
  auto r = withShared([display, &reached](xConn& c) -> base::Result<base::RGBAImage> {
    reached = true;
    auto mons = monitors(c);
    if (!mons) return base::Fail(displayError(display, mons.error()));
    const int n = static_cast<int>(mons->size());
    if (display < 0 || display >= n) return base::Fail(rangeError(display, n));
    const base::Rect b = (*mons)[display];
    auto g = grabber::New(c, b);
    if (!g) return base::Fail(displayError(display, g.error()));
    base::RGBAImage img = base::RGBAImage::Uninitialized(b.Dx(), b.Dy());
    if (auto st = (*g)->Grab(img.Pix()); !st) return base::Fail(displayError(display, st.error()));
    return img;
  });
  if (!r && !reached) return base::Fail(displayError(display, r.error()));
  return r;
}

CursorPosition CursorPos(int display) {
  auto r = withShared([display](xConn& c) -> base::Result<CursorPosition> {
    auto mons = monitors(c);
    if (!mons) return base::Fail(mons.error());
    if (display < 0 || display >= static_cast<int>(mons->size())) return CursorPosition{};
    const base::Rect b = (*mons)[display];
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (c.Broken() || !XQueryPointer(c.get(), c.Root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return CursorPosition{};
    if (rx < b.min.x || rx >= b.max.x || ry < b.min.y || ry >= b.max.y) return CursorPosition{};
    return CursorPosition{rx - b.min.x, ry - b.min.y, true};
  });
  return r ? *r : CursorPosition{};
}

}  // namespace talvo::capture
