// The X11 back end against a real X server: injected clicks, wheels and keys
// reach a test window as a person's would, and the monitor tells our own
// injection from another client's input.
#include "inject/x11.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <clocale>
#include <chrono>
#include <optional>
#include <thread>

#include "inject/inject.h"
#include "tests/support/x_text_field.h"
#include "tests/support/xvfb.h"

namespace talvo::inject::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::runProgram;
using testsupport::Xvfb;

// ---- the matching of raw events against our injections ----

TEST(RecentInjections, TakesOursInOrderAndLeavesForeignEvents) {
  base::FakeClock clock;
  RecentInjections r(clock);
  const Injected move{Injected::kMotion, 0, 10, 20};
  const Injected press{Injected::kButtonPress, 1};
  const Injected release{Injected::kButtonRelease, 1};
  r.Add(move);
  r.Add(press);
  r.Add(release);
  EXPECT_FALSE(r.TakeIfOurs({Injected::kMotion, 0, 11, 20}));  // another client's move
  EXPECT_FALSE(r.TakeIfOurs({Injected::kKeyPress, 38}));
  EXPECT_TRUE(r.TakeIfOurs(move));
  EXPECT_FALSE(r.TakeIfOurs({Injected::kButtonPress, 3}));
  EXPECT_TRUE(r.TakeIfOurs(press));
  EXPECT_TRUE(r.TakeIfOurs(release));
  EXPECT_FALSE(r.TakeIfOurs(release)) << "a second release is not ours";
  EXPECT_EQ(r.size(), 0u);
}

TEST(RecentInjections, AnOlderInjectionWithoutEventIsDropped) {
  base::FakeClock clock;
  RecentInjections r(clock);
  r.Add({Injected::kMotion, 0, 5, 5});  // to where the pointer already was: no event
  r.Add({Injected::kKeyPress, 40});
  EXPECT_TRUE(r.TakeIfOurs({Injected::kKeyPress, 40}));
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.TakeIfOurs({Injected::kMotion, 0, 5, 5}));
}

TEST(RecentInjections, MotionComparesTheAxesItCarries) {
  base::FakeClock clock;
  RecentInjections r(clock);
  r.Add({Injected::kMotion, 0, 300, 7});
  EXPECT_FALSE(r.TakeIfOurs({Injected::kMotion, 0, 301, 0}, true, false));
  EXPECT_TRUE(r.TakeIfOurs({Injected::kMotion, 0, 0, 7}, false, true));
}

TEST(RecentInjections, ForgetsOldEntriesAndStaysBounded) {
  base::FakeClock clock;
  RecentInjections r(clock, 2s, 3);
  r.Add({Injected::kKeyPress, 1});
  clock.Advance(2001ms);
  EXPECT_FALSE(r.TakeIfOurs({Injected::kKeyPress, 1})) << "too old to be ours";
  for (int k = 10; k < 15; ++k) r.Add({Injected::kKeyPress, k});
  EXPECT_EQ(r.size(), 3u);
  EXPECT_FALSE(r.TakeIfOurs({Injected::kKeyPress, 10}));
  EXPECT_TRUE(r.TakeIfOurs({Injected::kKeyPress, 12}));
}

TEST(KeyTable, CodesOfTheViewerKeyMapAllHaveSymbols) {
  std::vector<int> codes;
  for (int vk = 65; vk <= 90; ++vk) codes.push_back(vk);
  for (int vk = 48; vk <= 57; ++vk) codes.push_back(vk);
  for (int vk = 96; vk <= 111; ++vk)
    if (vk != 108) codes.push_back(vk);
  for (int vk = 112; vk <= 123; ++vk) codes.push_back(vk);
  for (int vk : {37, 38, 39, 40, 36, 35, 33, 34, 45, 46, 32, 13, 8, 9, 27, 20, 160, 161, 162, 163, 164, 165, 91, 92,
                 188, 190, 191, 186, 222, 219, 221, 220, 189, 187, 192, 17})
    codes.push_back(vk);
  for (int vk : codes) EXPECT_NE(KeysymForVK(vk), 0u) << vk;
  struct Case {
    int vk;
    uint32_t ks;
  };
  const Case kCases[] = {{65, XK_a}, {90, XK_z}, {48, XK_0}, {96, XK_KP_0}, {112, XK_F1}, {135, XK_F24},
                         {187, XK_equal}, {192, XK_grave}, {165, XK_Alt_R}, {163, XK_Control_R}, {46, XK_Delete},
                         {0, 0}, {7, 0}, {255, 0}, {256, 0}, {-1, 0}, {300, 0}};
  for (const auto& c : kCases) EXPECT_EQ(KeysymForVK(c.vk), c.ks) << c.vk;
}

// ---- against an X server ----

// A test window of another client, at (kLeft, kTop), with the keyboard focus.
class X11Fixture : public ::testing::Test {
 protected:
  static constexpr int kLeft = 100, kTop = 50;

  static void SetUpTestSuite() { server_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(server_->Display().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(server_->Display().c_str());
    ASSERT_NE(d_, nullptr);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), kLeft, kTop, 400, 300, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    ASSERT_TRUE(next(MapNotify));
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    auto inj = X11Injector::Open(server_->Display().c_str(), &recent_);
    ASSERT_TRUE(inj) << inj.error().text();
    inj_ = std::move(*inj);
  }
  void TearDown() override {
    inj_.reset();
    if (d_) XCloseDisplay(d_);
  }

  // The next event of `type` within two seconds; map changes are taken in on the way.
  std::optional<XEvent> next(int type) {
    auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == type) return ev;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // No event of `type` arrives within 200 ms.
  bool none(int type) {
    auto end = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == type) return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The symbol of a key event as the server's map has it now. (Xlib's own
  // copy of the map in this client may lag behind a change by another
  // client, which is not what these tests are about.)
  KeySym symOf(XKeyEvent& k) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(k.keycode), 1, &per);
    if (!syms) return NoSymbol;
    KeySym lower = syms[0], upper = per > 1 ? syms[1] : NoSymbol;
    XFree(syms);
    if (upper == NoSymbol) XConvertCase(lower, &lower, &upper);
    return (k.state & ShiftMask) ? upper : lower;
  }
  std::pair<int, int> pointer() {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned m;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }
  // The pointer, once it is at (x, y) or a second has passed.
  std::pair<int, int> pointerAt(int x, int y) {
    auto end = std::chrono::steady_clock::now() + 1s;
    auto p = pointer();
    while (p != std::pair(x, y) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
      p = pointer();
    }
    return p;
  }
  // The next key press that is not of a Shift key.
  std::optional<XEvent> nextNonShiftPress() {
    for (;;) {
      auto ev = next(KeyPress);
      if (!ev) return ev;
      KeySym ks = XkbKeycodeToKeysym(d_, ev->xkey.keycode, 0, 0);
      if (ks != XK_Shift_L && ks != XK_Shift_R) return ev;
    }
  }
  unsigned modifiers() {
    XkbStateRec st{};
    XkbGetState(d_, XkbUseCoreKbd, &st);
    return st.mods;
  }

  static Xvfb* server_;
  Display* d_ = nullptr;
  Window w_ = 0;
  RecentInjections recent_{base::SystemClock()};
  std::unique_ptr<X11Injector> inj_;
};

Xvfb* X11Fixture::server_ = nullptr;

TEST_F(X11Fixture, ClicksArriveAtTheirPlaceWithTheirButton) {
  struct Case {
    int button, xButton, x, y;
  };
  const Case kCases[] = {{0, 1, 10, 20}, {1, 3, 399, 299}, {2, 2, 0, 0}, {3, 8, 200, 150}, {4, 9, 37, 260}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(inj_->MouseButtonAt(kLeft + c.x, kTop + c.y, c.button, true));
    ASSERT_TRUE(inj_->MouseButtonAt(kLeft + c.x, kTop + c.y, c.button, false));
    auto press = next(ButtonPress);
    ASSERT_TRUE(press) << c.button;
    EXPECT_EQ(press->xbutton.button, static_cast<unsigned>(c.xButton));
    EXPECT_EQ(press->xbutton.x, c.x) << c.button;
    EXPECT_EQ(press->xbutton.y, c.y) << c.button;
    auto release = next(ButtonRelease);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->xbutton.button, static_cast<unsigned>(c.xButton));
  }
}

TEST_F(X11Fixture, MovesOutsideTheScreenStopAtItsEdge) {
  struct Case {
    int x, y, wantX, wantY;
  };
  const Case kCases[] = {{640, 400, 640, 400}, {-50, 10, 0, 10},   {5000, -7, 1279, 0},
                         {1279, 799, 1279, 799}, {3, 90000, 3, 799}, {INT32_MIN, INT32_MAX, 0, 799}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(inj_->MouseMoveAbs(c.x, c.y));
    EXPECT_EQ(pointerAt(c.wantX, c.wantY), std::pair(c.wantX, c.wantY)) << c.x << "," << c.y;
  }
}

TEST_F(X11Fixture, WheelNotchesArriveAsButtonClicks) {
  ASSERT_TRUE(inj_->MouseMoveAbs(kLeft + 50, kTop + 50));
  struct Case {
    bool horizontal;
    int steps;
    unsigned button;
    int clicks;
  };
  const Case kCases[] = {{false, 1, 4, 1}, {false, -2, 5, 2}, {true, 1, 7, 1}, {true, -3, 6, 3}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(c.horizontal ? inj_->WheelH(c.steps) : inj_->Wheel(c.steps));
    for (int i = 0; i < c.clicks; ++i) {
      auto press = next(ButtonPress);
      ASSERT_TRUE(press) << c.steps;
      EXPECT_EQ(press->xbutton.button, c.button) << c.steps;
      ASSERT_TRUE(next(ButtonRelease));
    }
  }
  ASSERT_TRUE(inj_->Wheel(0));
  ASSERT_TRUE(inj_->WheelH(0));
  EXPECT_TRUE(none(ButtonPress));
}

TEST_F(X11Fixture, KeysArriveWithTheirSymbol) {
  struct Case {
    int vk;
    bool withShift;
    KeySym want;
  };
  const Case kCases[] = {
      {65, false, XK_a},         {65, true, XK_A},          {49, true, XK_exclam},    {187, false, XK_equal},
      {13, false, XK_Return},    {37, false, XK_Left},      {191, true, XK_question},
      {96 + 5, false, XK_KP_5},  // the digit also with Num Lock off: Shift would not give it
      {124, false, XK_F13},      // absent from the map: lent a free keycode
      {135, false, XK_F24},      {124, false, XK_F13},      // lent once, pressed again
  };
  for (const auto& c : kCases) {
    if (c.withShift) {
      ASSERT_TRUE(inj_->Key(160, true));
      ASSERT_TRUE(next(KeyPress));
    }
    ASSERT_TRUE(inj_->Key(c.vk, true));
    ASSERT_TRUE(inj_->Key(c.vk, false));
    auto press = nextNonShiftPress();
    ASSERT_TRUE(press) << c.vk;
    EXPECT_EQ(symOf(press->xkey), c.want) << c.vk << (c.withShift ? " with Shift" : "");
    std::optional<XEvent> release;
    do release = next(KeyRelease);
    while (release && release->xkey.keycode != press->xkey.keycode);
    ASSERT_TRUE(release);
    if (c.withShift) {
      ASSERT_TRUE(inj_->Key(160, false));
      ASSERT_TRUE(next(KeyRelease));
    }
    EXPECT_EQ(modifiers() & ShiftMask, 0u);
  }
}

TEST_F(X11Fixture, AKeyGoesToItsPlaceAndAKeyByCodeGetsShiftWhereItsSymbolNeedsIt) {
  // A map where the key of "=" gives "+", and F13 only with Shift on that key.
  KeyCode kc = XKeysymToKeycode(d_, XK_equal);
  ASSERT_EQ(kc, 21) << "evdev keycodes";
  int per = 0;
  KeySym* old = XGetKeyboardMapping(d_, kc, 1, &per);
  KeySym changed[2] = {XK_plus, XK_F13};
  XChangeKeyboardMapping(d_, kc, 2, changed, 1);
  XSync(d_, False);

  // 187 names the key right of 0 on a US keyboard: that key, whatever it gives.
  ASSERT_TRUE(inj_->Key(187, true));
  ASSERT_TRUE(inj_->Key(187, false));
  auto press = nextNonShiftPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xkey.keycode, kc);
  EXPECT_EQ(press->xkey.state & ShiftMask, 0u);
  EXPECT_EQ(symOf(press->xkey), XK_plus);

  // F13 goes by its symbol, found on the Shift level.
  ASSERT_TRUE(inj_->Key(124, true));
  ASSERT_TRUE(inj_->Key(124, false));
  press = nextNonShiftPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->xkey.keycode, kc);
  EXPECT_NE(press->xkey.state & ShiftMask, 0u);
  EXPECT_EQ(symOf(press->xkey), XK_F13);
  EXPECT_EQ(modifiers() & ShiftMask, 0u) << "Shift is released again";

  XChangeKeyboardMapping(d_, kc, per, old, 1);
  XFree(old);
  XSync(d_, False);
}

TEST_F(X11Fixture, WithFewFreeKeycodesTheLeastRecentlyUsedIsLentAgain) {
  // Another client takes all free keycodes but two.
  int minKc, maxKc, per = 0;
  XDisplayKeycodes(d_, &minKc, &maxKc);
  KeySym* syms = XGetKeyboardMapping(d_, minKc, maxKc - minKc + 1, &per);
  std::vector<KeyCode> taken;
  int free = 0;
  for (int kc = minKc; kc <= maxKc; ++kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(kc - minKc) * per + i] == NoSymbol;
    if (empty && ++free > 2) taken.push_back(kc);
  }
  XFree(syms);
  ASSERT_EQ(free, static_cast<int>(taken.size()) + 2);
  KeySym other[1] = {XK_F35};
  for (KeyCode kc : taken) XChangeKeyboardMapping(d_, kc, 1, other, 1);
  XSync(d_, False);
  auto inj = X11Injector::Open(server_->Display().c_str(), &recent_);
  ASSERT_TRUE(inj);
  inj_ = std::move(*inj);

  struct Case {
    int vk;
    KeySym want;
  };
  // F13 and F14 take the two; F15 takes F13's, F13 then F14's, F16 F15's.
  const Case kCases[] = {{124, XK_F13}, {125, XK_F14}, {126, XK_F15}, {124, XK_F13}, {127, XK_F16}, {124, XK_F13}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(inj_->Key(c.vk, true));
    ASSERT_TRUE(inj_->Key(c.vk, false));
    auto press = nextNonShiftPress();
    ASSERT_TRUE(press) << c.vk;
    EXPECT_EQ(symOf(press->xkey), c.want) << c.vk;
  }
  // A key held down keeps its keycode (F13 was used last, but F14 is down):
  // F15 gets F13's; with both down, a third symbol has none to get.
  ASSERT_TRUE(inj_->Key(125, true));
  ASSERT_TRUE(inj_->Key(126, true));
  auto held = nextNonShiftPress();
  auto next = nextNonShiftPress();
  ASSERT_TRUE(held && next);
  EXPECT_EQ(symOf(held->xkey), XK_F14);
  EXPECT_EQ(symOf(next->xkey), XK_F15);
  EXPECT_NE(next->xkey.keycode, held->xkey.keycode);
  auto st = inj_->Key(127, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sin tecla libre para la tecla 127");
  // Nor is there a keycode without symbols for the key that does nothing.
  st = inj_->Key(kNoOpKey, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sin tecla libre para la tecla 255");
  ASSERT_TRUE(inj_->Key(125, false));
  ASSERT_TRUE(inj_->Key(126, false));
  ASSERT_TRUE(inj_->Key(127, true)) << "free again once released";
  ASSERT_TRUE(inj_->Key(127, false));

  KeySym none[1] = {NoSymbol};
  for (KeyCode kc : taken) XChangeKeyboardMapping(d_, kc, 1, none, 1);
  XSync(d_, False);
}

// The key that does nothing goes down and up as a keycode without any
// symbol, while Alt is held: Alt stays the only modifier, and the window saw
// a key between Alt's press and its release.
TEST_F(X11Fixture, TheKeyThatDoesNothingIsAKeycodeWithoutSymbols) {
  ASSERT_TRUE(inj_->Key(164, true));
  ASSERT_TRUE(next(KeyPress));
  ASSERT_TRUE(inj_->Key(kNoOpKey, true));
  ASSERT_TRUE(inj_->Key(kNoOpKey, false));
  auto press = next(KeyPress);
  auto release = next(KeyRelease);
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->xkey.keycode, release->xkey.keycode);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(press->xkey.keycode), 1, &per);
  ASSERT_NE(syms, nullptr);
  for (int i = 0; i < per; ++i) EXPECT_EQ(syms[i], static_cast<KeySym>(NoSymbol)) << i;
  XFree(syms);
  EXPECT_EQ(modifiers(), static_cast<unsigned>(Mod1Mask));
  ASSERT_TRUE(inj_->Key(164, false));
  ASSERT_TRUE(next(KeyRelease));
  EXPECT_EQ(modifiers(), 0u);
}

TEST_F(X11Fixture, LentKeycodesAreGivenBackAtTheEnd) {
  ASSERT_TRUE(inj_->Key(130, true));  // F19: absent from the map
  ASSERT_TRUE(inj_->Key(130, false));
  auto press = nextNonShiftPress();
  ASSERT_TRUE(press);
  const KeyCode lent = press->xkey.keycode;
  EXPECT_EQ(symOf(press->xkey), XK_F19);
  inj_.reset();
  XSync(d_, False);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d_, lent, 1, &per);
  ASSERT_NE(syms, nullptr);
  for (int i = 0; i < per; ++i) EXPECT_EQ(syms[i], static_cast<KeySym>(NoSymbol)) << i;
  XFree(syms);
}

TEST_F(X11Fixture, UnknownKeysAndButtonsAreRefused) {
  for (int vk : {0, 7, 254, 256, 300, -1, 1 << 30}) {
    auto st = inj_->Key(vk, true);
    ASSERT_FALSE(st) << vk;
    EXPECT_EQ(st.error().text(), "tecla desconocida: " + std::to_string(vk));
  }
  for (int b : {5, -1, 99}) {
    auto st = inj_->MouseButtonAt(kLeft + 5, kTop + 5, b, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "botón desconocido: " + std::to_string(b));
  }
  EXPECT_TRUE(none(ButtonPress));
  EXPECT_TRUE(none(KeyPress));
}

TEST_F(X11Fixture, ALargeWheelTurnIsCutShort) {
  ASSERT_TRUE(inj_->MouseMoveAbs(kLeft + 50, kTop + 50));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(inj_->Wheel(INT32_MIN));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  XSync(d_, False);
  int presses = 0;
  while (auto ev = next(ButtonPress)) {
    ++presses;
    if (presses == kMaxWheelClicks) break;
  }
  EXPECT_EQ(presses, kMaxWheelClicks);
}

TEST_F(X11Fixture, TasksInjectingAtOnceLoseNothing) {
  // Keys absent from the map too, so that lending runs beside the sends;
  // each task has keys of its own (a key already down cannot go down again).
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int kVKs[] = {65, 124, 66, 125, 67, 126, 68, 127};
        int vk = kVKs[t * 2 + i % 2];
        EXPECT_TRUE(inj_->Key(vk, true));
        EXPECT_TRUE(inj_->Key(vk, false));
        EXPECT_TRUE(inj_->MouseMoveAbs(kLeft + t * 50 + i, kTop + i));
      }
    });
  for (auto& t : tasks) t.join();
  int presses = 0, releases = 0;
  auto end = std::chrono::steady_clock::now() + 3s;
  while ((presses < 100 || releases < 100) && std::chrono::steady_clock::now() < end) {
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      presses += ev.type == KeyPress;
      releases += ev.type == KeyRelease;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(presses, 100);
  EXPECT_EQ(releases, 100);
}

// ---- the monitor ----

class X11MonitorTest : public X11Fixture {
 protected:
  void SetUp() override {
    X11Fixture::SetUp();
    auto m = X11Monitor::Start(server_->Display().c_str(), recent_, [this] { ++local_; });
    ASSERT_TRUE(m) << m.error().text();
    monitor_ = std::move(*m);
  }
  void TearDown() override {
    monitor_.reset();
    X11Fixture::TearDown();
  }
  // Waits until the local count passes `n` or `d` has passed.
  bool localPasses(int n, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end && local_ <= n) std::this_thread::sleep_for(5ms);
    return local_ > n;
  }

  std::atomic<int> local_{0};
  std::unique_ptr<X11Monitor> monitor_;
};

TEST_F(X11MonitorTest, OurInjectionIsNotLocalButAnotherClientsIs) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(inj_->MouseMoveAbs(kLeft + 10 * i, kTop + 5 * i));
    ASSERT_TRUE(inj_->MouseButtonAt(kLeft + 10 * i, kTop + 5 * i, i % 5, true));
    ASSERT_TRUE(inj_->MouseButtonAt(kLeft + 10 * i, kTop + 5 * i, i % 5, false));
    ASSERT_TRUE(inj_->Key(65 + i, true));
    ASSERT_TRUE(inj_->Key(65 + i, false));
  }
  ASSERT_TRUE(inj_->MouseMoveAbs(kLeft + 190, kTop + 95));  // where the pointer already is
  ASSERT_TRUE(inj_->Wheel(2));
  ASSERT_TRUE(inj_->WheelH(-1));
  ASSERT_TRUE(inj_->Key(124, true));  // on a lent keycode
  ASSERT_TRUE(inj_->Key(124, false));
  EXPECT_FALSE(localPasses(0, 300ms)) << local_ << " of our events taken for local input";

  struct Case {
    std::vector<std::string> cmd;
  };
  const Case kCases[] = {
      {{"xdotool", "click", "1"}},
      {{"xdotool", "key", "b"}},
      {{"xdotool", "mousemove_relative", "--", "4", "3"}},
      {{"xdotool", "click", "4"}},
  };
  for (const auto& c : kCases) {
    int before = local_;
    ASSERT_EQ(runProgram(c.cmd), 0) << c.cmd[1];
    EXPECT_TRUE(localPasses(before, 2s)) << c.cmd[1];
  }
}

TEST_F(X11MonitorTest, ALostServerEndsNeitherTheProcessNorTheStop) {
  ASSERT_TRUE(inj_->Key(65, true));
  ASSERT_TRUE(inj_->Key(65, false));
  XCloseDisplay(d_);
  d_ = nullptr;
  server_->Stop();
  std::this_thread::sleep_for(100ms);
  auto st = inj_->MouseMoveAbs(10, 10);
  for (int i = 0; i < 5 && st; ++i) st = inj_->Key(65, i % 2 == 0);
  EXPECT_FALSE(st);
  EXPECT_TRUE(inj_->Broken());
  monitor_.reset();  // returns: the monitor's task has ended
  // The next suite gets a server of its own.
  delete server_;
  server_ = new Xvfb();
}

// ---- a Spanish keyboard on both ends ----

TEST(InjectX11Spanish, TheKeysOfASpanishKeyboardTypeWhatTheyShow) {
  Xvfb server;
  ASSERT_TRUE(server.Ok());
  ASSERT_EQ(runProgram({"setxkbmap", "-display", server.Display(), "es"}), 0);
  testsupport::XTextField field(server.Display());
  ASSERT_TRUE(field.Ok()) << "no input method";
  auto inj = X11Injector::Open(server.Display().c_str(), nullptr);
  ASSERT_TRUE(inj) << inj.error().text();

  // What a viewer with the Spanish layout sends for each key: the code of
  // the key's place on a US keyboard, modifiers held around it.
  constexpr int kShift = 160, kAltGr = 165, kAcute = 222;  // the accent key right of ñ
  const std::vector<std::vector<int>> kKeys = {
      {186},          {kShift, 186},  // ñ Ñ
      {220},          {192},          // ç º
      {187},          {kShift, 187},  // ¡ ¿
      {kAcute}, {'A'}, {kAcute}, {'E'}, {kAcute}, {'I'}, {kAcute}, {'O'}, {kAcute}, {'U'},
      {kShift, kAcute}, {'U'},        // dead diaeresis, u
      {kAltGr, 'E'},                  // €
  };
  for (const auto& chord : kKeys) {
    for (int vk : chord) ASSERT_TRUE((*inj)->Key(vk, true)) << vk;
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) ASSERT_TRUE((*inj)->Key(*it, false)) << *it;
  }
  EXPECT_EQ(field.Text("ñÑçº¡¿áéíóúü€"), "ñÑçº¡¿áéíóúü€");
}

// ---- inject.h over $DISPLAY ----

TEST(InjectX11, PublicFunctionsDriveTheDisplayInDisplay) {
  Xvfb server;
  ASSERT_FALSE(server.Display().empty());
  Display* d = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(d, nullptr);

  EXPECT_EQ(LastLocalInput(), std::chrono::system_clock::time_point{});
  StartLocalInputMonitor();
  StartLocalInputMonitor();
  std::this_thread::sleep_for(100ms);

  ASSERT_TRUE(MouseMoveAbs(300, 200));
  ASSERT_TRUE(MouseButtonAt(301, 202, 1, true));
  ASSERT_TRUE(MouseButtonAt(301, 202, 1, false));
  ASSERT_TRUE(Wheel(-1));
  ASSERT_TRUE(WheelH(1));
  ASSERT_TRUE(Key(65, true));
  ASSERT_TRUE(Key(65, false));
  EXPECT_FALSE(MouseButtonAt(1, 1, 5, true));
  Window r, c;
  int rx, ry, wx, wy;
  unsigned m;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &m);
  EXPECT_EQ(rx, 301);
  EXPECT_EQ(ry, 202);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(LastLocalInput(), std::chrono::system_clock::time_point{}) << "our own input";

  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(runProgram({"xdotool", "key", "x"}), 0);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (LastLocalInput() == std::chrono::system_clock::time_point{} && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  auto last = LastLocalInput();
  EXPECT_GE(last, before);
  EXPECT_LE(last, std::chrono::system_clock::now());
  XCloseDisplay(d);
}

}  // namespace
}  // namespace talvo::inject::internal
