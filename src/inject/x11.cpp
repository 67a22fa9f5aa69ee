#include "inject/x11.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib names its result type with a macro that would hide base::Status.
#undef Status

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "inject/inject.h"
#include "inject/keypos.h"

namespace talvo::inject::internal {

namespace {

constexpr std::array<uint32_t, 256> kKeysyms = [] {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 26; ++i) t[0x41 + i] = XK_a + i;
  for (int i = 0; i < 10; ++i) t[0x30 + i] = XK_0 + i;
  for (int i = 0; i < 10; ++i) t[0x60 + i] = XK_KP_0 + i;
  for (int i = 0; i < 24; ++i) t[0x70 + i] = XK_F1 + i;
  struct Pair {
    int vk;
    uint32_t ks;
  };
  const Pair pairs[] = {
      {0x03, XK_Cancel},     {0x08, XK_BackSpace},   {0x09, XK_Tab},           {0x0C, XK_Clear},
      {0x0D, XK_Return},     {0x10, XK_Shift_L},     {0x11, XK_Control_L},     {0x12, XK_Alt_L},
      {0x13, XK_Pause},      {0x14, XK_Caps_Lock},   {0x1B, XK_Escape},        {0x20, XK_space},
      {0x21, XK_Prior},      {0x22, XK_Next},        {0x23, XK_End},           {0x24, XK_Home},
      {0x25, XK_Left},       {0x26, XK_Up},          {0x27, XK_Right},         {0x28, XK_Down},
      {0x29, XK_Select},     {0x2A, XK_Print},       {0x2B, XK_Execute},       {0x2C, XK_Print},
      {0x2D, XK_Insert},     {0x2E, XK_Delete},      {0x2F, XK_Help},          {0x5B, XK_Super_L},
      {0x5C, XK_Super_R},    {0x5D, XK_Menu},        {0x5F, XF86XK_Sleep},     {0x6A, XK_KP_Multiply},
      {0x6B, XK_KP_Add},     {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract},  {0x6E, XK_KP_Decimal},
      {0x6F, XK_KP_Divide},  {0x90, XK_Num_Lock},    {0x91, XK_Scroll_Lock},   {0xA0, XK_Shift_L},
      {0xA1, XK_Shift_R},    {0xA2, XK_Control_L},   {0xA3, XK_Control_R},     {0xA4, XK_Alt_L},
      {0xA5, XK_Alt_R},      {0xA6, XF86XK_Back},    {0xA7, XF86XK_Forward},   {0xA8, XF86XK_Refresh},
      {0xA9, XF86XK_Stop},   {0xAA, XF86XK_Search},  {0xAB, XF86XK_Favorites}, {0xAC, XF86XK_HomePage},
      {0xAD, XF86XK_AudioMute}, {0xAE, XF86XK_AudioLowerVolume}, {0xAF, XF86XK_AudioRaiseVolume},
      {0xB0, XF86XK_AudioNext}, {0xB1, XF86XK_AudioPrev}, {0xB2, XF86XK_AudioStop},
      {0xB3, XF86XK_AudioPlay}, {0xB4, XF86XK_Mail},  {0xB5, XF86XK_AudioMedia}, {0xB6, XF86XK_MyComputer},
      {0xB7, XF86XK_Calculator}, {0xBA, XK_semicolon}, {0xBB, XK_equal},       {0xBC, XK_comma},
      {0xBD, XK_minus},      {0xBE, XK_period},      {0xBF, XK_slash},         {0xC0, XK_grave},
      {0xDB, XK_bracketleft}, {0xDC, XK_backslash},  {0xDD, XK_bracketright},  {0xDE, XK_apostrophe},
      {0xE2, XK_less},
  };
  for (const Pair& p : pairs) t[p.vk] = p.ks;
  return t;
}();

bool matches(const Injected& ours, const Injected& seen, bool hasX, bool hasY) {
  if (ours.kind != seen.kind) return false;
  if (ours.kind != Injected::kMotion) return ours.detail == seen.detail;
  return (!hasX || ours.x == seen.x) && (!hasY || ours.y == seen.y);
}

// A lost X server ends Xlib's connections with exit(); ours are marked
// broken instead, and the process goes on (other connections keep whatever
// handler the process had).
std::mutex gOursMu;
std::set<Display*> gOurs;
XIOErrorHandler gPrevIOError = nullptr;

int onIOError(Display* d) {
  {
    std::lock_guard lock(gOursMu);
    if (gOurs.count(d)) return 0;
  }
  return gPrevIOError ? gPrevIOError(d) : 0;
}

void onIOErrorExit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void adopt(Display* d, std::atomic<bool>* broken) {
  static std::once_flag once;
  std::call_once(once, [] { gPrevIOError = XSetIOErrorHandler(onIOError); });
  std::lock_guard lock(gOursMu);
  gOurs.insert(d);
  XSetIOErrorExitHandler(d, onIOErrorExit, broken);
}

// Closes a connection of ours; a lost one is left as it is, since closing
// it would write to the lost socket. (Forgotten before it is closed: a
// connection opened later may get the same address.)
void release(Display* d, bool broken) {
  if (!d || broken) return;
  {
    std::lock_guard lock(gOursMu);
    gOurs.erase(d);
  }
  XCloseDisplay(d);
}

}  // namespace

uint32_t KeysymForVK(int vk) { return vk >= 0 && vk < 256 ? kKeysyms[vk] : 0; }

int XButtonFor(int button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    case 3: return 8;
    case 4: return 9;
  }
  return 0;
}

// ---- RecentInjections ----

void RecentInjections::dropExpiredLocked(base::Clock::TimePoint now) {
  while (!pending_.empty() && now - pending_.front().at > ttl_) pending_.pop_front();
}

void RecentInjections::Add(const Injected& e) {
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  dropExpiredLocked(now);
  if (pending_.size() >= capacity_) pending_.pop_front();
  pending_.push_back({now, e});
}

bool RecentInjections::TakeIfOurs(const Injected& e, bool hasX, bool hasY) {
  std::lock_guard lock(mu_);
  dropExpiredLocked(clock_.Now());
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (matches(pending_[i].ev, e, hasX, hasY)) {
      pending_.erase(pending_.begin(), pending_.begin() + i + 1);
      return true;
    }
  }
  return false;
}

size_t RecentInjections::size() {
  std::lock_guard lock(mu_);
  return pending_.size();
}


// ---- X11Injector ----

constexpr auto kLendSettle = std::chrono::milliseconds(50);

struct X11Injector::Impl {
  Display* d = nullptr;
  RecentInjections* log = nullptr;
  base::Clock& clock;
  std::atomic<bool> broken{false};

  // Lock order: vsMu or keyMu first, then connMu.
  // The connection: every Xlib call on `d` is made under it, and the events
  // of one action are written and flushed under it in one go.
  std::mutex connMu;

  // Root window size, read again when older than 2 s.
  std::mutex vsMu;
  int screenW = 0, screenH = 0;
  std::optional<base::Clock::TimePoint> screenAt;

  // Everything about keys below.
  std::mutex keyMu;

  // Where each virtual key lives on the keyboard map: keycode, and whether
  // its symbol needs Shift. Cleared when the map changes.
  struct Place {
    bool known = false;
    uint8_t keycode = 0;
    bool shift = false;
  };
  std::array<Place, 256> places{};
  // The keycode each virtual key went down with, for its release.
  std::array<uint8_t, 256> downWith{};
  // Keycodes without symbols, lent to symbols absent from the map.
  std::vector<uint8_t> spares;
  std::map<uint32_t, uint8_t> lent;  // keysym -> spare keycode
  std::map<uint8_t, uint64_t> lentAt;  // spare keycode -> use counter
  uint64_t uses = 0;
  uint8_t shiftKeycode = 0;
  // The keyboard map as the server has it: perKc symbols per keycode.
  std::vector<KeySym> map;
  int minKc = 8, maxKc = 255, perKc = 0;
  int xkbEventBase = -1;
  XkbDescPtr xkb = nullptr;  // key types, to know what Shift does on a key

  Impl(base::Clock& c) : clock(c) {}
  ~Impl() {
    // The lent keycodes go back to having no symbol, as they were.
    if (!broken && d) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (auto [kc, at] : lentAt) XChangeKeyboardMapping(d, kc, 2, none, 1);
      XSync(d, False);
    }
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    release(d, broken);
  }

  void note(Injected e) {
    if (log) log->Add(e);
  }

  // The functions named ...Conn need connMu held; ...Keys need keyMu held.
  base::Status flushConn() {
    XFlush(d);
    if (broken) return base::Fail("conexión con la pantalla X perdida");
    return {};
  }

  // The pixel nearest to (x, y) on the screen.
  base::Result<std::pair<int, int>> clamp(int x, int y) {
    std::lock_guard lock(vsMu);
    auto now = clock.Now();
    if (!screenAt || now - *screenAt > std::chrono::seconds(2)) {
      Window root;
      int rx, ry;
      unsigned w = 0, h = 0, bw, depth;
      std::lock_guard conn(connMu);
      if (XGetGeometry(d, DefaultRootWindow(d), &root, &rx, &ry, &w, &h, &bw, &depth)) {
        screenW = static_cast<int>(w);
        screenH = static_cast<int>(h);
      }
      screenAt = now;
    }
    if (screenW <= 1 || screenH <= 1) return base::Fail("dimensiones de escritorio virtual inválidas");
    return std::pair{std::clamp(x, 0, screenW - 1), std::clamp(y, 0, screenH - 1)};
  }

  void moveConn(int x, int y) {
    note({Injected::kMotion, 0, x, y});
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  }

  void buttonConn(int xb, bool down) {
    note({down ? Injected::kButtonPress : Injected::kButtonRelease, xb});
    XTestFakeButtonEvent(d, xb, down ? True : False, CurrentTime);
  }

  void keyConn(uint8_t kc, bool down) {
    note({down ? Injected::kKeyPress : Injected::kKeyRelease, kc});
    XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
  }

  // Takes in the keyboard-map changes announced since the last key (the
  // connection selects no other events).
  void refreshMapKeys() {
    bool changed = false;
    {
      std::lock_guard conn(connMu);
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify || ev.type == xkbEventBase) changed = true;
      }
    }
    if (!changed) return;
    places = {};
    readMapKeys();
  }

  // Reads the keyboard map: its symbols, the keycodes without any (lent to
  // symbols absent from the map) and Shift's keycode.
  void readMapKeys() {
    std::unique_lock conn(connMu);
    XDisplayKeycodes(d, &minKc, &maxKc);
    map.clear();
    perKc = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &perKc);
    if (syms) {
      map.assign(syms, syms + (maxKc - minKc + 1) * perKc);
      XFree(syms);
    }
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    conn.unlock();
    spares.clear();
    for (int kc = minKc; kc <= maxKc; ++kc) {
      bool empty = true;
      for (int i = 0; i < perKc; ++i) empty = empty && symAt(kc, i) == NoSymbol;
      bool ours = lentAt.count(static_cast<uint8_t>(kc)) > 0;
      if (empty || ours) spares.push_back(static_cast<uint8_t>(kc));
    }
    // A lent keycode that someone else has taken since is ours no more.
    for (auto it = lent.begin(); it != lent.end();) {
      if (symAt(it->second, 0) == it->first) {
        ++it;
      } else {
        lentAt.erase(it->second);
        it = lent.erase(it);
      }
    }
    shiftKeycode = 0;
    if (auto p = findKeys(XK_Shift_L); p && !p->shift) shiftKeycode = p->keycode;
  }

  // Whether Shift alone selects the second level of the key (not so for the
  // keypad, where Num Lock does).
  bool shiftGivesLevel2(int kc) const {
    if (!xkb) return true;  // no XKB: the core rule, Shift selects the second symbol
    if (kc < xkb->min_key_code || kc > xkb->max_key_code) return false;
    XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, 0);
    if (!type) return false;
    for (int i = 0; i < type->map_count; ++i) {
      const XkbKTMapEntryRec& e = type->map[i];
      if (e.active && e.mods.mask == ShiftMask && e.level == 1) return true;
    }
    return false;
  }

  KeySym symAt(int kc, int level) const {
    if (kc < minKc || kc > maxKc || level >= perKc) return NoSymbol;
    return map[static_cast<size_t>(kc - minKc) * perKc + level];
  }

  // The keycode that gives `ks` without a modifier, else one that gives it with Shift.
  std::optional<Place> findKeys(uint32_t ks) const {
    for (int kc = minKc; kc <= maxKc; ++kc)
      if (symAt(kc, 0) == ks) return Place{true, static_cast<uint8_t>(kc), false};
    for (int kc = minKc; kc <= maxKc; ++kc)
      if (symAt(kc, 1) == ks && shiftGivesLevel2(kc)) return Place{true, static_cast<uint8_t>(kc), true};
    return std::nullopt;
  }

  // Puts a symbol absent from the map on a spare keycode: first an unused
  // one, else the one lent longest ago that is not held down.
  base::Result<uint8_t> lendKeys(uint32_t ks, int vk) {
    if (auto it = lent.find(ks); it != lent.end()) {
      lentAt[it->second] = ++uses;
      return it->second;
    }
    std::optional<uint8_t> pick;
    for (uint8_t kc : spares) {
      if (!lentAt.count(kc)) {
        pick = kc;
        break;
      }
    }
    if (!pick) {
      uint64_t oldest = UINT64_MAX;
      for (auto [kc, at] : lentAt) {
        bool held = false;
        for (uint8_t h : downWith) held = held || h == kc;
        if (!held && at < oldest) {
          oldest = at;
          pick = kc;
        }
      }
    }
    if (!pick) return base::Fail(base::Errorf("sin tecla libre para la tecla %d", vk));
    for (auto it = lent.begin(); it != lent.end(); ++it) {
      if (it->second == *pick) {
        lent.erase(it);
        break;
      }
    }
    // Keys that were found on this keycode are looked up again.
    for (Place& p : places)
      if (p.keycode == *pick) p = Place{};
    KeySym syms[2] = {ks, ks};
    {
      std::lock_guard conn(connMu);
      XChangeKeyboardMapping(d, *pick, 2, syms, 1);
      XSync(d, False);
    }
    // Clients take in a new map when its notice reaches them; a press right
    // away may still be read with the old one (SDL needs tens of ms). Other
    // keys wait too, so none overtakes this one.
    std::this_thread::sleep_for(kLendSettle);
    lent[ks] = *pick;
    lentAt[*pick] = ++uses;
    return *pick;
  }

  // The key that does nothing: a keycode without any symbol (no client
  // reads it as a key, and XKB gives it no action), the last spare not lent.
  base::Result<uint8_t> noOpKeys() const {
    for (auto it = spares.rbegin(); it != spares.rend(); ++it)
      if (!lentAt.count(*it)) return *it;
    return base::Fail(base::Errorf("sin tecla libre para la tecla %d", kNoOpKey));
  }

  base::Result<Place> placeKeys(int vk, uint32_t ks) {
    Place& p = places[vk];
    if (p.known) {
      if (auto it = lentAt.find(p.keycode); it != lentAt.end()) it->second = ++uses;
      return p;
    }
    Place found;
    if (auto it = lent.find(ks); it != lent.end()) {
      found.keycode = it->second;
    } else if (auto p = findKeys(ks)) {
      found = *p;
    } else {
      auto spare = lendKeys(ks, vk);
      if (!spare) return base::Fail(spare.error());
      found.keycode = *spare;
    }
    found.known = true;
    p = found;
    return p;
  }

  bool shiftDownConn() {
    XkbStateRec st{};
    if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) return false;
    return (st.mods & ShiftMask) != 0;
  }
};

X11Injector::X11Injector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Injector::~X11Injector() = default;

base::Result<std::unique_ptr<X11Injector>> X11Injector::Open(const char* display, RecentInjections* log,
                                                             base::Clock& clock) {
  auto impl = std::make_unique<Impl>(clock);
  impl->log = log;
  impl->d = XOpenDisplay(display);
  if (!impl->d) return base::Fail(base::Errorf("no se pudo abrir la pantalla X %q", XDisplayName(display)));
  adopt(impl->d, &impl->broken);
  int ev, err, major, minor;
  if (!XTestQueryExtension(impl->d, &ev, &err, &major, &minor))
    return base::Fail("la pantalla X no tiene la extensión XTEST");
  // Our own events must not wait for a grab of another client.
  XTestGrabControl(impl->d, True);
  // Changes of the keyboard map are announced as XKB events where XKB is there.
  int op, xkbErr, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion, xkbEv;
  if (XkbQueryExtension(impl->d, &op, &xkbEv, &xkbErr, &xkbMajor, &xkbMinor)) {
    impl->xkbEventBase = xkbEv;
    XkbSelectEvents(impl->d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  impl->readMapKeys();
  return std::unique_ptr<X11Injector>(new X11Injector(std::move(impl)));
}

bool X11Injector::Broken() const { return impl_->broken; }

base::Status X11Injector::MouseMoveAbs(int x, int y) {
  auto p = impl_->clamp(x, y);
  if (!p) return base::Fail(p.error());
  std::lock_guard conn(impl_->connMu);
  impl_->moveConn(p->first, p->second);
  return impl_->flushConn();
}

base::Status X11Injector::MouseButtonAt(int x, int y, int button, bool down) {
  int xb = XButtonFor(button);
  if (xb == 0) return base::Fail(base::Errorf("botón desconocido: %d", button));
  auto p = impl_->clamp(x, y);
  if (!p) return base::Fail(p.error());
  std::lock_guard conn(impl_->connMu);
  impl_->moveConn(p->first, p->second);
  impl_->buttonConn(xb, down);
  return impl_->flushConn();
}

static base::Status wheelClicks(X11Injector::Impl& impl, int steps, int positive, int negative) {
  int xb = steps > 0 ? positive : negative;
  int64_t n = steps > 0 ? int64_t{steps} : -int64_t{steps};
  if (n > kMaxWheelClicks) n = kMaxWheelClicks;
  std::lock_guard conn(impl.connMu);
  for (int64_t i = 0; i < n; ++i) {
    impl.buttonConn(xb, true);
    impl.buttonConn(xb, false);
  }
  return impl.flushConn();
}

base::Status X11Injector::Wheel(int steps) { return wheelClicks(*impl_, steps, kWheelUp, kWheelDown); }
base::Status X11Injector::WheelH(int steps) { return wheelClicks(*impl_, steps, kWheelRight, kWheelLeft); }

base::Status X11Injector::Key(int vk, bool down) {
  // A key with a place on a US keyboard is pressed at that place (its evdev
  // keycode), whatever symbol the map puts there; any other is looked up by
  // its symbol.
  const auto pos = UsKeyPosition(vk);
  uint32_t ks = KeysymForVK(vk);
  if (!pos && ks == 0 && vk != kNoOpKey) return base::Fail(base::Errorf("tecla desconocida: %d", vk));
  if (impl_->broken) return base::Fail("conexión con la pantalla X perdida");
  uint8_t kc = 0;
  uint8_t shiftKc = 0;  // Shift's keycode when the symbol needs Shift
  {
    std::lock_guard keys(impl_->keyMu);
    impl_->refreshMapKeys();
    if (!down && impl_->downWith[vk] != 0) {
      // Released with the keycode it went down with, even if the map changed since.
      kc = impl_->downWith[vk];
      impl_->downWith[vk] = 0;
    } else if (vk == kNoOpKey) {
      auto none = impl_->noOpKeys();
      if (!none) return base::Fail(none.error());
      kc = *none;
      if (down) impl_->downWith[vk] = kc;
    } else if (pos) {
      kc = static_cast<uint8_t>(pos->evdev + 8);
      if (down) impl_->downWith[vk] = kc;
    } else {
      auto place = impl_->placeKeys(vk, ks);
      if (!place) return base::Fail(place.error());
      kc = place->keycode;
      if (down && place->shift) shiftKc = impl_->shiftKeycode;
      if (down) impl_->downWith[vk] = kc;
    }
  }
  std::lock_guard conn(impl_->connMu);
  bool addShift = shiftKc != 0 && !impl_->shiftDownConn();
  if (addShift) impl_->keyConn(shiftKc, true);
  impl_->keyConn(kc, down);
  if (addShift) impl_->keyConn(shiftKc, false);
  return impl_->flushConn();
}

// ---- X11Monitor ----

struct X11Monitor::Impl {
  Display* d = nullptr;
  std::atomic<bool> broken{false};
  int xiOpcode = 0;
  int wake[2] = {-1, -1};
  RecentInjections* ours = nullptr;
  std::function<void()> onLocal;
  std::set<int> xtestDevices;
  std::jthread thread;

  ~Impl() {
    if (thread.joinable()) {
      thread.request_stop();
      char c = 1;
      (void)!write(wake[1], &c, 1);
      thread.join();
    }
    release(d, broken);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  void findXTestDevices() {
    xtestDevices.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      std::string name = info[i].name ? info[i].name : "";
      if (name.find("XTEST") != std::string::npos) xtestDevices.insert(info[i].deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
  }

  void handle(XIRawEvent* raw, int evtype) {
    if (evtype == XI_HierarchyChanged) {
      findXTestDevices();
      return;
    }
    Injected e;
    bool hasX = true, hasY = true;
    switch (evtype) {
      case XI_RawMotion: {
        e.kind = Injected::kMotion;
        hasX = XIMaskIsSet(raw->valuators.mask, 0);
        hasY = XIMaskIsSet(raw->valuators.mask, 1);
        const double* v = raw->raw_values;
        if (hasX) e.x = static_cast<int>(std::lround(*v++));
        if (hasY) e.y = static_cast<int>(std::lround(*v++));
        break;
      }
      case XI_RawButtonPress: e = {Injected::kButtonPress, raw->detail}; break;
      case XI_RawButtonRelease: e = {Injected::kButtonRelease, raw->detail}; break;
      case XI_RawKeyPress: e = {Injected::kKeyPress, raw->detail}; break;
      case XI_RawKeyRelease: e = {Injected::kKeyRelease, raw->detail}; break;
      default: return;
    }
    bool fromXTest = xtestDevices.count(raw->sourceid) > 0;
    if (fromXTest && ours->TakeIfOurs(e, hasX, hasY)) return;
    onLocal();
  }

  void loop(std::stop_token st) {
    int xfd = ConnectionNumber(d);
    while (!st.stop_requested() && !broken) {
      while (!broken && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        XGenericEventCookie* c = &ev.xcookie;
        if (c->type != GenericEvent || c->extension != xiOpcode || !XGetEventData(d, c)) continue;
        handle(static_cast<XIRawEvent*>(c->data), c->evtype);
        XFreeEventData(d, c);
      }
      if (broken) break;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // Let Xlib see the loss (it marks the connection broken).
        XPending(d);
        break;
      }
    }
  }
};

X11Monitor::X11Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Monitor::~X11Monitor() = default;

base::Result<std::unique_ptr<X11Monitor>> X11Monitor::Start(const char* display, RecentInjections& ours,
                                                           std::function<void()> onLocal) {
  auto impl = std::make_unique<Impl>();
  impl->ours = &ours;
  impl->onLocal = std::move(onLocal);
  impl->d = XOpenDisplay(display);
  if (!impl->d) return base::Fail(base::Errorf("no se pudo abrir la pantalla X %q", XDisplayName(display)));
  adopt(impl->d, &impl->broken);
  int ev, err;
  if (!XQueryExtension(impl->d, "XInputExtension", &impl->xiOpcode, &ev, &err))
    return base::Fail("la pantalla X no tiene la extensión XInput");
  int major = 2, minor = 2;
  if (XIQueryVersion(impl->d, &major, &minor) != Success || (major == 2 && minor < 1))
    return base::Fail(base::Errorf("la pantalla X tiene XInput %d.%d; hace falta 2.1", major, minor));

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  for (int t : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease})
    XISetMask(bits, t);
  XISelectEvents(impl->d, DefaultRootWindow(impl->d), &mask, 1);
  unsigned char hbits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask hmask{XIAllDevices, sizeof hbits, hbits};
  XISetMask(hbits, XI_HierarchyChanged);
  XISelectEvents(impl->d, DefaultRootWindow(impl->d), &hmask, 1);
  impl->findXTestDevices();
  XSync(impl->d, False);

  if (pipe2(impl->wake, O_CLOEXEC) != 0) return base::Fail("pipe: no se pudo crear");
  Impl* p = impl.get();
  impl->thread = std::jthread([p](std::stop_token st) { p->loop(st); });
  return std::unique_ptr<X11Monitor>(new X11Monitor(std::move(impl)));
}

}  // namespace talvo::inject::internal
