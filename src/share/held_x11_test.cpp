// Remote keys and buttons on a real X server: none stays down on the host
// after host priority held input back or after the peer's session ended, and
// a modifier the engine lets go never reaches a window as a tap.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "inject/x11.h"
#include "share/sharer.h"
#include "tests/share/fakes.h"
#include "tests/support/xvfb.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The machine's injection and local-input monitor, on one X display.
class x11Injector : public Injector {
 public:
  explicit x11Injector(inject::internal::X11Injector& x) : x_(x) {}
  base::Status MouseMoveAbs(int x, int y) override { return x_.MouseMoveAbs(x, y); }
  base::Status MouseButtonAt(int x, int y, int b, bool down) override { return x_.MouseButtonAt(x, y, b, down); }
  base::Status Wheel(int steps) override { return x_.Wheel(steps); }
  base::Status WheelH(int steps) override { return x_.WheelH(steps); }
  base::Status Key(int vk, bool down) override { return x_.Key(vk, down); }
  void StartLocalInputMonitor() override {}
  int64_t LastLocalInputNano() override { return lastLocal.load(); }

  std::atomic<int64_t> lastLocal{0};

 private:
  inject::internal::X11Injector& x_;
};

class HeldInputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ok());
    d_ = XOpenDisplay(server_.Display().c_str());
    ASSERT_NE(d_, nullptr);
    auto x = inject::internal::X11Injector::Open(server_.Display().c_str(), &recent_);
    ASSERT_TRUE(x) << x.error().text();
    x11_ = std::move(*x);
    inj_ = std::make_shared<x11Injector>(*x11_);
    auto m = inject::internal::X11Monitor::Start(server_.Display().c_str(), recent_,
                                                 [this] { inj_->lastLocal = wallNow(); });
    ASSERT_TRUE(m) << m.error().text();
    monitor_ = std::move(*m);
    screen_ = std::make_shared<test::FakeScreen>(base::SystemClock(), false);
    screen_->AddDisplay(base::Rect{{0, 0}, {1280, 800}});
    Deps deps;
    deps.screen = screen_;
    deps.injector = inj_;
    deps.newEncoder = test::FakeEncoders(std::make_shared<test::EncoderLog>());
    sh_ = Sharer::NewWithDeps(deps, 30, 12000, 0, 8, "vp9", 0, true);
  }
  void TearDown() override {
    sh_.reset();
    monitor_.reset();
    x11_.reset();
    if (d_) XCloseDisplay(d_);
  }

  // The keycodes the X server has down.
  std::vector<int> keysNow() {
    char keys[32];
    XQueryKeymap(d_, keys);
    std::vector<int> down;
    for (int kc = 0; kc < 256; ++kc)
      if ((static_cast<unsigned char>(keys[kc / 8]) >> (kc % 8)) & 1) down.push_back(kc);
    return down;
  }
  // Those keycodes once there are `n` of them, or after a second.
  std::vector<int> keysDown(size_t n) {
    auto end = std::chrono::steady_clock::now() + 1s;
    auto down = keysNow();
    while (down.size() != n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      down = keysNow();
    }
    return down;
  }
  // Whether a button is down, once it is `want` or after a second.
  bool buttonDown(bool want) {
    auto end = std::chrono::steady_clock::now() + 1s;
    for (;;) {
      Window r, c;
      int rx, ry, wx, wy;
      unsigned mask = 0;
      XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
      const bool down = (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
      if (down == want || std::chrono::steady_clock::now() > end) return down;
      std::this_thread::sleep_for(5ms);
    }
  }
  void send(const std::string& peer, std::initializer_list<input::Event> evs) {
    for (const auto& ev : evs) sh_->Queue(peer, ev);
    sh_->Settle();
    XSync(x11Display(), 0);
  }
  Display* x11Display() { return d_; }

  testsupport::Xvfb server_;
  Display* d_ = nullptr;
  inject::internal::RecentInjections recent_{base::SystemClock()};
  std::unique_ptr<inject::internal::X11Injector> x11_;
  std::unique_ptr<inject::internal::X11Monitor> monitor_;
  std::shared_ptr<x11Injector> inj_;
  std::shared_ptr<test::FakeScreen> screen_;
  std::unique_ptr<Sharer> sh_;
};

TEST_F(HeldInputX11, ReleasesInTheHostPriorityWindowGoIn) {
  sh_->SetHostPriorityMs(10'000);
  // "¡" on a Spanish keyboard typed as Shift + AltGr + the key right of 0,
  // as in the session that left Alt held.
  send("viewer", {{.t = "kd", .k = 160}, {.t = "kd", .k = 165}, {.t = "kd", .k = 187}});
  ASSERT_EQ(keysDown(3).size(), 3u);
  ASSERT_EQ(inj_->lastLocal.load(), 0) << "our own keys are not local input";
  // The person at the host moves the mouse; the viewer lets the keys go.
  ASSERT_EQ(testsupport::xdo({"mousemove_relative", "--", "3", "2"}), 0);
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (inj_->lastLocal.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_NE(inj_->lastLocal.load(), 0);
  const int64_t drops = HostPriorityDrops();
  send("viewer", {{.t = "ku", .k = 187}, {.t = "ku", .k = 165}, {.t = "kd", .k = 'A'}, {.t = "ku", .k = 160}});
  EXPECT_EQ(HostPriorityDrops() - drops, 1) << "the press in the window was held back";
  EXPECT_EQ(keysDown(0), std::vector<int>{});
}

TEST_F(HeldInputX11, WhatAPeerHoldsGoesUpWhenItsSessionEnds) {
  send("viewer", {{.t = "kd", .k = 164}, {.t = "kd", .k = 'A'}, {.t = "md", .x = 100, .y = 100, .b = 0}});
  ASSERT_EQ(keysDown(2).size(), 2u);
  ASSERT_TRUE(buttonDown(true));
  sh_->Stop("viewer");
  sh_->Settle();
  XSync(d_, 0);
  EXPECT_EQ(keysDown(0), std::vector<int>{});
  EXPECT_FALSE(buttonDown(false));
}

// The key presses and releases a focused window of its own receives, by keysym.
class keyWindow {
 public:
  explicit keyWindow(Display* d) : d_(d) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    for (XEvent ev;;) {
      XNextEvent(d_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~keyWindow() { XDestroyWindow(d_, w_); }

  struct key {
    bool press;
    KeySym sym;  // NoSymbol for a keycode without any
  };
  // What arrived until `n` events came or a second passed.
  std::vector<key> Take(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (got_.size() < n && std::chrono::steady_clock::now() < end) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease)
          got_.push_back({ev.type == KeyPress, XkbKeycodeToKeysym(d_, ev.xkey.keycode, 0, 0)});
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::exchange(got_, {});
  }

 private:
  Display* d_;
  Window w_;
  std::vector<key> got_;
};

// The modifiers whose press and release came with no other key pressed between.
std::vector<KeySym> tapped(const std::vector<keyWindow::key>& keys) {
  std::vector<KeySym> taps;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].press || !IsModifierKey(keys[i].sym)) continue;
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[j].press) break;
      if (keys[j].sym == keys[i].sym) {
        taps.push_back(keys[i].sym);
        break;
      }
    }
  }
  return taps;
}

TEST_F(HeldInputX11, AModifierLetGoByTheEngineIsNoTap) {
  keyWindow win(d_);
  send("viewer", {{.t = "kd", .k = 164}, {.t = "kd", .k = 91}});
  auto keys = win.Take(2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].sym, static_cast<KeySym>(XK_Alt_L));
  EXPECT_EQ(keys[1].sym, static_cast<KeySym>(XK_Super_L));
  sh_->Stop("viewer");
  sh_->Settle();
  XSync(d_, 0);
  for (const auto& k : win.Take(4)) keys.push_back(k);
  // Alt and the Windows key down, a key without a symbol down and up, then
  // both up: neither went down and up alone.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_TRUE(keys[2].press);
  EXPECT_EQ(keys[2].sym, static_cast<KeySym>(NoSymbol));
  EXPECT_EQ(tapped(keys), std::vector<KeySym>{});
  EXPECT_EQ(keysDown(0), std::vector<int>{});
  // The key that does nothing changed no modifier.
  XkbStateRec st{};
  XkbGetState(d_, XkbUseCoreKbd, &st);
  EXPECT_EQ(st.mods, 0);
}

}  // namespace
}  // namespace talvo::share
